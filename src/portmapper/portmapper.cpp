/*
 * Keeps one port mapping at the home gateway for the client's local UDP port, obtained in
 * background tasks over NAT-PMP and, when the gateway answers in PCP, over PCP.
 * GetCachedMappingOrStartCreatingOne starts at most one attempt through maybeStartMappingLocked.
 * createMapping runs createOrGetMapping, which reads the gateway, sends requests on a fresh UDP
 * socket and waits for the answers. store_mapping keeps the result only if the client is still
 * open and still on the same port. A change of gateway, address or port, and Close, drop the
 * mapping under mu_ and release it at the gateway once the lock is gone.
 */
#include "portmapper/portmapper.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace zenmar::portmapper {
namespace {

// Bytes as two-digit hexadecimal values separated by spaces ("00 81 00 00").
std::string spaced_hex(std::span<const uint8_t> b) {
  std::string s;
  s.reserve(b.size() * 3);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += base::sprintf("%02x", b[i]);
  }
  return s;
}

}  // namespace

// clock_ is declared before opts_, so it reads opts.clock before the parameter is moved into
// opts_.
Client::Client(IpAndGatewayFn ipAndGateway, std::function<void()> onChange, ClientOptions opts)
    : ipAndGateway_(std::move(ipAndGateway)),
      onChange_(std::move(onChange)),
      clock_(opts.clock ? *opts.clock : base::system_clock()),
      opts_(std::move(opts)),
      root_(Context::background().child()) {}

// Close runs first so that the running attempt is cancelled and closed_ blocks new attempts;
// JoinAll then waits for the tasks already started.
Client::~Client() {
  (void)Close();
  tasks_.JoinAll();
}

std::optional<netip::AddrPort> Client::GetCachedMappingOrStartCreatingOne() {
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  // A mapping counts only until GoodUntil. Past RenewAfter it is still handed out while a renewal
  // starts. With 7200 s granted at t=0, a call at t=4000 s returns the address and starts an
  // attempt, and a call at t=7300 s returns nothing.
  if (mapping_ && now < mapping_->GoodUntil()) {
    if (now > mapping_->RenewAfter()) maybeStartMappingLocked();
    return mapping_->External();
  }
  maybeStartMappingLocked();
  return std::nullopt;
}

void Client::maybeStartMappingLocked() {
  // runningCreate_ is cleared only at the end of createMapping, so calls made while an attempt
  // runs start nothing more.
  if (runningCreate_ || closed_) return;
  runningCreate_ = true;
  tasks_.Go([this] { createMapping(); });
}

void Client::createMapping() {
  // The attempt's context derives from root_ with a 5 s bound, so either Close or the timeout ends
  // it.
  auto ctx = root_.with_timeout(kCreateMappingTimeout);
  auto res = createOrGetMapping(ctx);
  // closed_ is read again after the network exchange because Close may have run meanwhile; a
  // closed client neither notifies nor logs.
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (res) {
    // onChange runs as its own task, so this attempt clears runningCreate_ without waiting for the
    // callback.
    if (!closed && onChange_) tasks_.Go(onChange_);
  } else if (!IsNoMappingError(res.error()) && !closed) {
    opts_.logf("createOrGetMapping: %v", res.error());
  }
  std::lock_guard lock(mu_);
  runningCreate_ = false;
}

interfaces::HomeRouter Client::gatewayAndSelfIP() {
  // A missing gateway function counts as no gateway found. The addresses are then cleared and, by
  // the test below, the mapping is always dropped.
  auto hr = ipAndGateway_ ? ipAndGateway_() : interfaces::HomeRouter{};
  if (!hr.found) {
    hr.gateway = {};
    hr.own = {};
  }
  std::shared_ptr<mapping> old;
  {
    std::lock_guard lock(mu_);
    if (hr.gateway != lastGW_ || hr.own != lastMyIP_ || !hr.found) {
      lastMyIP_ = hr.own;
      lastGW_ = hr.gateway;
      old = invalidateMappingsLocked();
    }
  }
  // The release uses the background context and runs outside the lock, so it is not cut short by
  // an attempt's cancellation and is not made while holding mu_.
  if (old) old->Release(Context::background());
  return hr;
}

std::shared_ptr<mapping> Client::invalidateMappingsLocked() {
  // Clearing the services seen makes the next attempt ask for the public address again rather than
  // reuse one learnt from the old gateway.
  auto old = std::move(mapping_);
  mapping_.reset();
  pmpPubIP_ = {};
  pmpPubIPTime_ = {};
  pcpSawTime_ = {};
  return old;
}

bool Client::sawPMPRecentlyLocked(time_point now) const {
  return pmpPubIP_.is_valid() && pmpPubIPTime_ > now - kServiceSeenRecently;
}

bool Client::sawPCPRecentlyLocked(time_point now) const {
  return pcpSawTime_ != time_point{} && pcpSawTime_ > now - kServiceSeenRecently;
}

void Client::SetLocalPort(uint16_t port) {
  std::shared_ptr<mapping> old;
  {
    std::lock_guard lock(mu_);
    // Setting the same port again keeps the mapping.
    if (localPort_ == port) return;
    localPort_ = port;
    old = invalidateMappingsLocked();
  }
  if (old) old->Release(Context::background());
}

Status Client::Close() {
  std::shared_ptr<mapping> old;
  {
    std::lock_guard lock(mu_);
    // A second Close returns at once without cancelling or releasing again.
    if (closed_) return base::ok();
    closed_ = true;
    old = invalidateMappingsLocked();
  }
  // Cancelling root_ ends a running attempt, whose socket is then closed through its
  // ContextCloser.
  root_.cancel();
  if (old) old->Release(Context::background());
  return base::ok();
}

bool Client::attempt_running() const {
  std::lock_guard lock(mu_);
  return runningCreate_;
}

bool Client::have_mapping() const {
  std::lock_guard lock(mu_);
  return mapping_ != nullptr;
}

std::optional<Client::MappingInfo> Client::current_mapping() const {
  std::lock_guard lock(mu_);
  if (!mapping_) return std::nullopt;
  // The pcp flag tells the two mapping kinds apart by their dynamic type.
  return MappingInfo{mapping_->External(), mapping_->GoodUntil(), mapping_->RenewAfter(),
                     dynamic_cast<const pcpMapping*>(mapping_.get()) != nullptr};
}

bool Client::store_mapping(std::shared_ptr<mapping> m, uint16_t for_port) {
  {
    std::lock_guard lock(mu_);
    // for_port is the local port the attempt read before asking. If SetLocalPort changed it since,
    // storing would hand out a mapping for the wrong port.
    if (!closed_ && localPort_ == for_port) {
      // Only NAT-PMP mappings carry an epoch to remember.
      if (auto* pm = dynamic_cast<const pmpMapping*>(m.get())) pmpLastEpoch_ = pm->epoch;
      mapping_ = std::move(m);
      return true;
    }
  }
  // Closed or re-pointed to another local port while we asked: this
  // mapping is nobody's any more.
  m->Release(Context::background());
  return false;
}

Result<netip::AddrPort> Client::createOrGetMapping(const Context& ctx) {
  auto hr = gatewayAndSelfIP();
  // Both cases are NoMappingErrors, which createMapping does not log.
  if (!hr.found) return base::fail(NoMappingError(ErrGatewayRange()));
  if (hr.gateway.is_6()) return base::fail(NoMappingError(ErrGatewayIPv6()));

  const netip::AddrPort gw(hr.gateway, opts_.gateway_port);
  auto m = std::make_shared<pmpMapping>();
  uint16_t localPort = 0;
  uint16_t prev_port = 0;
  netip::Addr prev_external;
  {
    std::lock_guard lock(mu_);
    localPort = localPort_;
    auto now = clock_.now();
    if (mapping_) {
      // Another caller may already have renewed the mapping, and one not yet due is returned with
      // no network traffic. A due mapping supplies its port and address as suggestions for the new
      // request.
      if (mapping_->RenewAfter() > now) return mapping_->External();
      prev_port = mapping_->External().port();
      prev_external = mapping_->External().addr();
    }
    m->c = this;
    m->gw = gw;
    m->internal = netip::AddrPort(hr.own, localPort);
    // A public address seen within kServiceSeenRecently is filled in ahead with port 0, and the
    // public address request below is then skipped.
    if (sawPMPRecentlyLocked(now)) m->external = netip::AddrPort(pmpPubIP_, 0);
  }

  auto sock = opts_.listen(ctx, "udp4", ":0");
  if (!sock) return base::fail(sock.error());
  PacketSocket& uc = **sock;
  ContextCloser closer(ctx, uc);
  // The read deadline uses the real steady clock, not clock_, so a test clock does not stretch the
  // 250 ms wait.
  uc.set_read_deadline(std::chrono::steady_clock::now() + kPmpReadTimeout);

  auto send_failure = [](const Error& err) -> Error {
    // A host firewall refusing our datagrams: as good as no service.
    if (base::is(err, std::errc::operation_not_permitted)) return NoMappingError(ErrNoServices());
    return err;
  };
  if (!m->external.addr().is_valid()) {
    if (auto st = uc.send_to(build_pmp_request_public_addr(), gw); !st) return base::fail(send_failure(st.error()));
  }
  if (auto st = uc.send_to(build_pmp_request_mapping_packet(localPort, prev_port, kPmpMapLifetimeSec), gw); !st) {
    return base::fail(send_failure(st.error()));
  }

  // Set once we asked in PCP: a PCP answer counts only if it echoes it.
  std::optional<PcpNonce> nonce;
  std::array<uint8_t, 1500> buf{};
  // All answers share one read deadline: each recv_from waits only for what is left of the 250 ms.
  // A failed read becomes a NoMappingError unless the context has ended, in which case the read's
  // own error is returned.
  for (;;) {
    auto got = uc.recv_from(buf);
    if (!got) {
      if (ctx.done()) return base::fail(got.error());
      return base::fail(NoMappingError(ErrNoServices()));
    }
    auto [n, src] = *got;
    // Datagrams from any address or port other than the gateway's are dropped.
    if (src != gw) continue;
    std::span<const uint8_t> pkt(buf.data(), n);
    if (pkt.empty()) {
      // No version byte to sort it by: nothing to learn from it.
      opts_.logf("unexpected PMP response: %s", spaced_hex(pkt));
      continue;
    }
    switch (pkt[0]) {
      case kPmpVersion: {
        auto pres = parse_pmp_response(pkt);
        if (!pres) {
          opts_.logf("unexpected PMP response: %s", spaced_hex(pkt));
          continue;
        }
        // Any non-OK result ends the attempt as a NoMappingError, whichever of the two requests it
        // answers.
        if (pres->ResultCode != PmpResultCode::OK) {
          return base::fail(NoMappingError(base::errorf("PMP response Op=0x%x,Res=0x%x", pres->OpCode,
                                                        static_cast<uint16_t>(pres->ResultCode))));
        }
        auto now = clock_.now();
        if (pres->OpCode == (kPmpOpReply | kPmpOpMapPublicAddr)) {
          m->external = netip::AddrPort(pres->PublicAddr, m->external.port());
        }
        if (pres->OpCode == (kPmpOpReply | kPmpOpMapUDP)) {
          auto lifetime = std::chrono::seconds(pres->MappingValidSeconds);
          m->external = netip::AddrPort(m->external.addr(), pres->ExternalPort);
          m->goodUntil = now + lifetime;
          // Renewal falls due halfway through the lifetime: 7200 s granted gives renewAfter at
          // 3600 s and goodUntil at 7200 s.
          m->renewAfter = now + lifetime / 2;
          m->epoch = pres->SecondsSinceEpoch;
        }
        // The address and the port come in separate answers, in either order, and the mapping is
        // stored only once both are known. A mapping answer with port 41641 that arrives alone
        // waits for the public address answer.
        if (m->external.addr().is_valid() && m->external.port() != 0) {
          auto external = m->external;
          if (!store_mapping(m, localPort)) return base::fail(NoMappingError(Error("local port changed")));
          return external;
        }
        continue;
      }
      case kPcpVersion: {
        // With no nonce yet, the first PCP datagram is logged and triggers a single PCP MAP
        // request. After that, only an answer echoing its nonce gets past this check; others are
        // logged and skipped.
        if (!nonce || !is_pcp_map_answer_to(pkt, *nonce)) {
          opts_.logf("unexpected PCP response: %s", spaced_hex(pkt));
          if (!nonce) {
            // A gateway answering NAT-PMP in PCP speaks PCP (RFC 6887
            // section 9): ask it once in PCP, within the same read window.
            nonce = new_pcp_nonce();
            auto req = build_pcp_request_mapping_packet(hr.own, localPort, prev_port, kPmpMapLifetimeSec, prev_external,
                                                        *nonce);
            if (auto st = uc.send_to(req, gw); !st) return base::fail(send_failure(st.error()));
          }
          continue;
        }
        auto pres = parse_pcp_map_response(pkt);
        if (!pres) {
          opts_.logf("failed to get PCP mapping: %v", pres.error());
          // A matching PCP answer that fails to parse or is refused ends the attempt as having no
          // service, after the reason is logged.
          return base::fail(NoMappingError(ErrNoServices()));
        }
        auto now = clock_.now();
        auto lifetime = std::chrono::seconds(pres->lifetime_sec);
        auto pm = std::make_shared<pcpMapping>();
        pm->c = this;
        pm->gw = gw;
        // The PCP mapping reuses the internal address and port set on the NAT-PMP one, and its
        // renewal point follows the same halfway rule.
        pm->internal = m->internal;
        pm->external = pres->external;
        pm->goodUntil = now + lifetime;
        pm->renewAfter = now + lifetime / 2;
        auto external = pm->external;
        if (!store_mapping(pm, localPort)) return base::fail(NoMappingError(Error("local port changed")));
        return external;
      }
      default:
        opts_.logf("unknown PMP/PCP version number: %d %v", pkt[0], pkt);
        // A version byte that is neither NAT-PMP's 0 nor PCP's 2 ends the attempt.
        return base::fail(NoMappingError(ErrNoServices()));
    }
  }
}

// Sends lifetime 0 from a fresh socket, which deletes the mapping at the gateway. A failed listen
// or send is ignored, and no answer is awaited.
void pmpMapping::Release(const Context& ctx) {
  auto sock = c->opts_.listen(ctx, "udp4", ":0");
  if (!sock) return;
  (void)(*sock)->send_to(build_pmp_request_mapping_packet(internal.port(), external.port(), 0), gw);
  (*sock)->close();
}

// The PCP release repeats the mapping with lifetime 0 and suggests the granted external address
// and port; the builder supplies a fresh nonce.
void pcpMapping::Release(const Context& ctx) {
  auto sock = c->opts_.listen(ctx, "udp4", ":0");
  if (!sock) return;
  (void)(*sock)->send_to(
      build_pcp_request_mapping_packet(internal.addr(), internal.port(), external.port(), 0, external.addr()), gw);
  (*sock)->close();
}

}  // namespace zenmar::portmapper
