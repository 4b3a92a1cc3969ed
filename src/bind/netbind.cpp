/*
 * Connects a WireGuard-style device to a mesh of peers over UDP sockets and a relay link. Open
 * creates the IPv4 and IPv6 main and express sockets and returns one receive function per socket
 * plus one for the relay. Received batches pass through sort_batch, which hands STUN replies to
 * netcheck, forwards or unwraps relay frames, queues pings, and maps the rest to per-peer
 * endpoints. Send uses the peer's best address over a socket, or the relay link when there is no
 * address. A series of address updates (UpdateAddress, run_update, determineAddress) collects STUN
 * and port-mapping results into the mesh; sockets, the batch pool and the series each have their
 * own mutex, and deferred jobs hold only weak pointers.
 */
#include "bind/netbind.h"

#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/errc.h"
#include "base/format.h"
#include "logger/logger.h"
#include "mac/hardware_addr.h"
#include "ping/probe.h"
#include "portmapper/portmapper.h"
#include "relay/header.h"
#include "stun/stun.h"

namespace zenmar::bind {

namespace {

// A probe job that has not run within this long is stale: the pinger's
// deadline (5 s) has passed.
constexpr auto kProbeJobTimeout = std::chrono::seconds(5);
// Discovery: the NAT probe's deadline, the pause between the runs of a
// series, and how many STUN servers are enough.
constexpr auto kReportDeadline = std::chrono::seconds(2);
constexpr auto kUpdatePause = std::chrono::seconds(1);
constexpr std::size_t kMaxStunServers = 5;

// Lets callers skip building debug strings, such as String() results, when Debug logging is off.
bool is_debug() { return logger::Enabled(logger::Level::Debug); }

// Relay::Is logs every refusal; on the socket most datagrams are not relay
// frames, so the binding checks the prefix first and asks it quietly.
const logger::Logs& quiet() {
  // A function-local static, so one discarding sink is made once and shared by every caller.
  static const logger::Logs l = logger::Logs::Discard();
  return l;
}

// Packs the last four bytes of the hardware address big-endian into the low 32 bits; for example
// bytes 2..5 of 00 00 01 02 give 258. It is only used to log a forward target that was not found.
uint64_t peer_id_of(const relay::MacBytes& m) {
  return (uint64_t{m[2]} << 24) | (uint64_t{m[3]} << 16) | (uint64_t{m[4]} << 8) | uint64_t{m[5]};
}

// Splits at the last colon so that a bracketed IPv6 literal keeps its inner colons: "[::1]:3478"
// gives host "::1" and port "3478". The family hint limits the lookup to AF_INET or AF_INET6, and
// only the first result is used.
Result<netip::AddrPort> resolve_real(const std::string& hostport, int family) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return base::fail(Error("missing port"));
  std::string host = hostport.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = hostport.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res)
    return base::fail(Error(gai_strerror(rc)));
  sockaddr_storage ss{};
  // The copy is capped at the storage size, and the length is read before the list is freed,
  // because res points into memory that freeaddrinfo releases.
  std::memcpy(&ss, res->ai_addr, std::min<std::size_t>(res->ai_addrlen, sizeof ss));
  socklen_t len = res->ai_addrlen;
  freeaddrinfo(res);
  return FromSockaddr(ss, len);
}

}  // namespace

// ---- Endpoint ----

Endpoint::Endpoint(std::shared_ptr<p2p::MeshPeer> peer)
    : peer_(std::move(peer)), text_(std::to_string(peer_->id())), uni_(uniaddr::ParsePeerIDPort(peer_->id(), 1)) {
  // Writes the peer id big-endian into the eight bytes: id 0x0102 sets bytes_[6] to 0x01 and
  // bytes_[7] to 0x02 and leaves the rest zero. text_ is the decimal id, the form ParseEndpoint
  // reads back.
  uint64_t id = peer_->id();
  for (int i = 7; i >= 0; --i, id >>= 8) bytes_[static_cast<std::size_t>(i)] = static_cast<uint8_t>(id);
}

// Follows the peer's current best entry, so the result changes whenever the mesh picks another
// address.
netip::Addr Endpoint::DstIP() const { return peer_->Best().Addr.addr(); }

// Attaches the retry error as a cause only when there is one. Send resets its first error before
// retrying, so any cause here comes from the second round.
Error ErrUDPGSODisabled(const std::string& onLaddr, const std::optional<Error>& retry) {
  std::string text = base::sprintf("disabled UDP GSO on %s, NIC(s) may not support checksum offload", onLaddr);
  if (retry) return Error(std::move(text), {*retry});
  return Error(std::move(text));
}

// Rejects invalid and loopback addresses, addresses inside the own IPv4 or IPv6 prefix (when that
// prefix is valid), and exact address-and-port duplicates. Because the first type added wins, the
// call order in determineAddress sets the priority: PortMap, then STUN, then STUNLocalPort, then
// Local.
bool AddressBookBuilder::add(const netip::AddrPort& ap, define::AddressType type) {
  const netip::Addr a = ap.addr();
  if (!a.is_valid() || a.is_loopback()) return false;
  if (own4_.is_valid() && own4_.contains(a)) return false;
  if (own6_.is_valid() && own6_.contains(a)) return false;
  for (const auto& ab : book_)
    if (ab.Addr == ap) return false;
  book_.push_back(define::AddressBook{ap, type});
  return true;
}

// ---- creation ----

std::shared_ptr<NetBind> NetBind::create(Deps deps) {
  // init uses weak_from_this, which works only once a shared_ptr owns the object, so it cannot run
  // inside the constructor.
  std::shared_ptr<NetBind> b(new NetBind(std::move(deps)));
  b->init();
  return b;
}

NetBind::NetBind(Deps deps) : d_(std::move(deps)) {}

void NetBind::init() {
  // Missing dependencies get working defaults, so later code calls resolve, local_addresses and
  // set_local_port without checks.
  if (!d_.resolve) d_.resolve = resolve_real;
  if (!d_.local_addresses) d_.local_addresses = [] { return interfaces::LocalAddresses(); };
  std::weak_ptr<NetBind> weak = weak_from_this();
  // When no port mapping is supplied, the binding owns a port mapper client. The mapper's change
  // callback restarts discovery through a weak pointer. The two dependency lambdas hold a raw
  // pointer into port_mapper_, which lives as long as the binding.
  if (!d_.port_mapping) {
    Context ctx = d_.ctx;
    port_mapper_ = std::make_unique<portmapper::Client>(interfaces::LikelyHomeRouterIP, [weak, ctx] {
      if (auto b = weak.lock()) b->ReSTUN(ctx);
    });
    d_.port_mapping = [pm = port_mapper_.get()] { return pm->GetCachedMappingOrStartCreatingOne(); };
    d_.set_local_port = [pm = port_mapper_.get()](uint16_t p) { pm->SetLocalPort(p); };
  }
  if (!d_.set_local_port) d_.set_local_port = [](uint16_t) {};

  // Both queues capture this raw; the destructor closes them so that their callbacks cannot run
  // after the binding is gone.
  direct_ping_ = std::make_unique<DirectPingQueue>(
      [this](std::span<const uint8_t> p, const netip::AddrPort& dst) { return sendUDP(p, dst); }, *d_.timers);
  relay_ping_ = std::make_unique<RelayPingQueue>(
      [this](std::span<const uint8_t> p, const ping::PeerNode& dst) { return relay_send(p, dst); }, *d_.timers);

  if (d_.link_mode == "single") {
    logger::Info("use signle link");
  } else {
    logger::Info("use multi link");
  }
  // The link is built here without a mesh; SetMesh builds it again once a mesh is set.
  make_link();

  // netcheck gets a null port mapper when the dependencies supplied their own port_mapping.
  netcheck_ = std::make_unique<netcheck::Client>(
      [this](std::span<const uint8_t> p, const netip::AddrPort& dst) { return sendUDP(p, dst); }, *d_.timers,
      port_mapper_.get());
}

// Close's error is dropped because a destructor has nowhere to report it.
NetBind::~NetBind() {
  (void)Close();
  // The queues' pending callbacks must not outlive what they reach.
  direct_ping_->Close();
  relay_ping_->Close();
}

void NetBind::SetMesh(std::shared_ptr<p2p::Mesh> mesh) {
  mesh_ = std::move(mesh);
  // Nothing has used the link yet: it is made again around the mesh.
  if (link_) (void)link_->Close();
  // The new link is built first and only then handed to the mesh, so the mesh never receives the
  // closed one.
  make_link();
  if (mesh_) mesh_->SetLink(link_);
}

void NetBind::make_link() {
  // The single link is always built. In multi mode it is wrapped by a MultiLink, and multi_ keeps
  // a raw pointer to that MultiLink; otherwise multi_ is null.
  const bool multi = d_.link_mode != "single";
  SingleLink::Deps ld;
  ld.mesh = mesh_;
  ld.relays = d_.relays;
  ld.ping = relay_ping_.get();
  ld.self_id = [this] { return self_id(); };
  ld.post = link_post();
  // Only in multi mode does the single link run its work asynchronously through the post function.
  ld.async = multi;
  auto single = std::make_shared<SingleLink>(std::move(ld));
  if (!multi) {
    link_ = std::move(single);
    multi_ = nullptr;
    return;
  }
  MultiLink::Deps md;
  md.single = std::move(single);
  std::weak_ptr<p2p::Mesh> weak = mesh_;
  // Both lookups hold the mesh weakly, so once the mesh is gone they answer "not registered" and
  // nullopt instead of keeping it alive.
  md.registered = [weak](uint64_t id) {
    auto m = weak.lock();
    return m && m->LookupPeer(id) != nullptr;
  };
  md.member_of = [weak](const mac::HardwareAddr& hw) -> std::optional<uint64_t> {
    auto m = weak.lock();
    auto p = m ? m->LookupPeerByHardwareAddr(hw.bytes()) : nullptr;
    if (!p) return std::nullopt;
    return p->id();
  };
  auto ml = std::make_shared<MultiLink>(std::move(md));
  multi_ = ml.get();
  link_ = std::move(ml);
}

PostFn NetBind::link_post() {
  // The link's probe jobs reach the link and the relay ping queue, which
  // this binding owns: a job that runs after the binding is gone does
  // nothing, and one that runs holds the binding alive.
  std::weak_ptr<NetBind> weak = weak_from_this();
  // The binding is checked twice: when the job is posted, and again when it runs, since it may be
  // destroyed in between.
  return [weak](std::function<void()> job) {
    auto b = weak.lock();
    if (!b) return;
    b->post([weak, job = std::move(job)] {
      if (auto alive = weak.lock()) job();
    });
  };
}

// Without a post dependency the job runs inline on the caller's thread, so callers must allow it
// to run before post returns.
void NetBind::post(std::function<void()> fn) {
  if (d_.post)
    d_.post(std::move(fn));
  else
    fn();
}

// ---- the prober over the two ping queues ----

namespace {
// A successful result becomes Ok with the round trip converted to p2p::Duration. A
// deadline-exceeded error becomes Timeout and any other error becomes Failed; in both cases the
// error text is kept.
void finish(const p2p::ProbeDone& done, const Result<base::Clock::duration>& r) {
  p2p::ProbeResult out;
  if (r) {
    out.outcome = p2p::ProbeOutcome::Ok;
    out.rtt = std::chrono::duration_cast<p2p::Duration>(*r);
  } else {
    out.outcome = base::is(r.error(), base::ErrDeadlineExceeded()) ? p2p::ProbeOutcome::Timeout
                                                                     : p2p::ProbeOutcome::Failed;
    out.error = r.error().text();
  }
  done(std::move(out));
}
}  // namespace

void NetBind::PingProber::ping_direct(const netip::AddrPort& dst, uint64_t self, base::Clock::time_point deadline,
                                      p2p::ProbeDone done) {
  // The remaining time is measured on the timer clock; a deadline already past gives a zero or
  // negative timeout, which is passed on unchanged.
  auto timeout = deadline - b_->d_.timers->clock().now();
  auto st = b_->direct_ping_->StartPing(dst, self, timeout,
                                        [done](Result<base::Clock::duration> r) { finish(done, r); });
  // A start the queue refuses is reported through done with the refusal's error, so the prober
  // still gets an answer.
  if (!st) finish(done, base::fail(st.error()));
}

void NetBind::PingProber::ping_relay(const p2p::PeerNode& dst, uint64_t self, base::Clock::time_point deadline,
                                     p2p::ProbeDone done) {
  auto timeout = deadline - b_->d_.timers->clock().now();
  auto st = b_->relay_ping_->StartPing(ping::PeerNode{dst.NodeID, dst.PeerID}, self, timeout,
                                       [done](Result<base::Clock::duration> r) { finish(done, r); });
  if (!st) finish(done, base::fail(st.error()));
}

// The node must be known and its relay open before writing. A failed write marks that node as
// unusable for the destination peer. The returned count includes the relay header: a 100-byte
// packet reports 100 plus kHeaderSize.
Result<std::size_t> NetBind::relay_send(std::span<const uint8_t> packet, const ping::PeerNode& dst) {
  if (!d_.relays->HasNode(dst.NodeID)) return base::fail(Error("node not found"));
  if (!d_.relays->RelayOpen(dst.NodeID)) return base::fail(relay::ErrRelayNotEnabled());
  auto n = d_.relays->RelayWrite(dst.NodeID, packet, uniaddr::ParsePeerIDPort(dst.PeerID, 1));
  if (!n) {
    if (mesh_)
      if (auto p = mesh_->LookupPeer(dst.PeerID)) p->MarkNode(dst.NodeID, false);
    return base::fail(n.error());
  }
  return packet.size() + relay::kHeaderSize;
}

Result<std::size_t> NetBind::sendUDP(std::span<const uint8_t> datagram, const netip::AddrPort& dst) {
  const netip::Addr a = dst.addr().unmap();
  Sockets s = sockets();
  const SocketPtr& sock = a.is_4() ? s.udp4 : s.udp6;
  if (!sock) {
    return base::fail(Error(a.is_4() ? "uninitialized ipv4 udp listener" : "uninitialized ipv6 udp listener"));
  }
  sockaddr_storage ss{};
  socklen_t len = netip::AddrPort(a, dst.port()).to_sockaddr(&ss);
  // The use guard keeps the descriptor open during sendto; once the socket is closed it fails and
  // the call reports net-closed.
  auto u = sock->use();
  if (!u) return base::fail(base::ErrNetClosed());
  ssize_t n = ::sendto(u.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) return base::fail(Error::from_errno(errno, "sendto"));
  return static_cast<std::size_t>(n);
}

// ---- sockets ----

NetBind::Sockets NetBind::sockets() const {
  std::lock_guard lock(mu_);
  return s_;
}

// Reports only the IPv4 socket's port, and 0 when there is no IPv4 socket, even if IPv6 is open.
uint16_t NetBind::LocalPort() const {
  auto s = sockets();
  return s.udp4 ? s.udp4->LocalAddr().port() : 0;
}

// Reuses the most recently returned batch, or makes a new one. The pool has no cap, so it grows to
// the largest number of sends that were in flight at once.
std::unique_ptr<MsgBatch> NetBind::take_batch() {
  {
    std::lock_guard lock(batches_mu_);
    if (!batches_.empty()) {
      auto b = std::move(batches_.back());
      batches_.pop_back();
      return b;
    }
  }
  return std::make_unique<MsgBatch>();
}

void NetBind::give_batch(std::unique_ptr<MsgBatch> b) {
  std::lock_guard lock(batches_mu_);
  batches_.push_back(std::move(b));
}

std::unique_ptr<NetBind::SortCache> NetBind::new_sort_cache() const { return std::make_unique<SortCache>(); }

namespace {
// One socket's receive loop state.
struct Receiver {
  // The receive function for this socket shares this state. rx selects the coalescing backlog
  // path, sources receives the sender of each datagram, and cache remembers the last source and
  // its peer.
  SocketPtr sock;
  std::shared_ptr<std::atomic<bool>> closed;
  bool rx = false;
  std::unique_ptr<GroBacklog> backlog;  // with receive coalescing
  MsgBatch batch;
  std::array<netip::AddrPort, kBatch> sources;
  std::unique_ptr<NetBind::SortCache> cache;
};
}  // namespace

// The open check runs twice: before listening, to fail early, and again under the lock before
// storing, because another Open may have stored its sockets in the meantime. The port argument is
// ignored.
Result<wg::OpenResult> NetBind::Open(uint16_t /*port*/) {
  {
    std::lock_guard lock(mu_);
    if (s_.udp4 || s_.udp6) return base::fail(Error("bind is already open"));
  }
  // The system picks the port: members learn it through discovery.
  auto l = Listen(0);
  if (!l) return base::fail(l.error());
  Sockets s;
  s.udp4 = l->udp4;
  s.udp6 = l->udp6;
  if (s.udp4) {
    // Offload detection is done per socket: tx allows coalesced sends and rx selects the
    // coalescing receive path.
    auto o = DetectOffload(*s.udp4);
    s.tx4 = o.tx;
    s.rx4 = o.rx;
  }
  if (s.udp6) {
    auto o = DetectOffload(*s.udp6);
    s.tx6 = o.tx;
    s.rx6 = o.rx;
  }
  for (auto [main, express] : {std::pair{s.udp4, &s.express4}, std::pair{s.udp6, &s.express6}}) {
    if (!main) continue;
    // Express sockets are optional; a failure to create one is only logged.
    auto e = ListenExpress(*main);
    if (e) *express = *e;
    else logger::Debug("no express socket for small datagrams: %v", e.error());
  }
  {
    std::lock_guard lock(mu_);
    if (s_.udp4 || s_.udp6) return base::fail(Error("bind is already open"));
    s_ = s;
  }
  // Set only after s_ is stored; read_relay polls this flag to notice Close.
  open_.store(true);
  wg::OpenResult r;
  std::weak_ptr<NetBind> weak = weak_from_this();
  // Receive functions: IPv4's main socket, its express socket, IPv6's
  // two, the relays; absent sockets leave no gap.
  for (auto [sock, rx] : {std::pair{s.udp4, s.rx4}, std::pair{s.express4, false}, std::pair{s.udp6, s.rx6},
                          std::pair{s.express6, false}}) {
    if (!sock) continue;
    auto rcv = std::make_shared<Receiver>();
    rcv->sock = sock;
    rcv->rx = rx;
    if (rx) rcv->backlog = std::make_unique<GroBacklog>();
    rcv->cache = new_sort_cache();
    // The socket must still belong to the binding both before and after the blocking receive, so
    // data that arrives across a Close is reported as net-closed.
    r.receive.push_back([weak, rcv](std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                    std::span<wg::EndpointPtr> eps) -> Result<std::size_t> {
      auto b = weak.lock();
      if (!b) return base::fail(base::ErrNetClosed());
      {
        std::lock_guard lock(b->mu_);
        if (!b->s_.holds(rcv->sock)) return base::fail(base::ErrNetClosed());
      }
      // The binding is not held across the wait: Close must be able to end it.
      b.reset();
      // Express sockets always have rx false, so they always use the plain batch receive.
      auto n = rcv->backlog ? rcv->backlog->Receive(*rcv->sock, bufs, sizes, rcv->sources)
                            : ReceiveBatch(*rcv->sock, rcv->batch, {}, bufs, sizes, rcv->sources);
      b = weak.lock();
      if (!b) return base::fail(base::ErrNetClosed());
      {
        std::lock_guard lock(b->mu_);
        if (!b->s_.holds(rcv->sock)) return base::fail(base::ErrNetClosed());
      }
      if (!n) return n;
      b->sort_batch(bufs, sizes, eps, rcv->sources, *n, *rcv->cache);
      return n;
    });
  }
  // The relay receive function is appended last and is present whether or not any socket exists.
  r.receive.push_back([weak](std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                             std::span<wg::EndpointPtr> eps) -> Result<std::size_t> {
    auto b = weak.lock();
    if (!b) return base::fail(base::ErrNetClosed());
    return b->receive_relay(bufs, sizes, eps);
  });
  // The reported port is IPv4's, and 0 when only IPv6 is open.
  r.port = s.udp4 ? s.udp4->LocalAddr().port() : 0;
  d_.set_local_port(r.port);
  Context ctx = d_.ctx;
  // Bringing the mesh up is deferred through post; UpdateAddress with 3 starts a series of four
  // discovery runs.
  post([weak, ctx] {
    auto b = weak.lock();
    if (!b) return;
    if (b->mesh_) b->mesh_->Up();
  });
  UpdateAddress(ctx, 3);
  return r;
}

// Swapping s_ out under the lock makes new receives and sends see no sockets. Every socket is
// closed even after one fails, and the first error is returned. A second Close finds nothing to
// close and returns ok.
Status NetBind::Close() {
  Sockets s;
  {
    std::lock_guard lock(mu_);
    std::swap(s, s_);
  }
  open_.store(false);
  // All sockets first wake their blocked receivers (which then find their
  // socket gone); each close waits only for calls already in progress.
  const std::array<SocketPtr, 4> all{s.udp4, s.udp6, s.express4, s.express6};
  for (const SocketPtr& sock : all)
    if (sock) sock->shutdown();
  std::optional<Error> first;
  for (const SocketPtr& sock : all)
    if (sock)
      if (auto st = sock->close(); !st && !first) first = st.error();
  if (first) return base::fail(*first);
  return base::ok();
}

// Only the two main sockets are marked, not the express ones. The loop stops at the first failure,
// leaving earlier sockets marked; a socket whose use guard fails gives invalid argument.
Status NetBind::SetMark(uint32_t mark) {
  Sockets s = sockets();
  for (const SocketPtr& sock : {s.udp4, s.udp6}) {
    if (!sock) continue;
    auto u = sock->use();
    if (!u || u.fd() < 0) return base::fail(Error(std::make_error_code(std::errc::invalid_argument)));
    if (setsockopt(u.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return base::fail(Error::from_errno(errno, "SO_MARK"));
  }
  return base::ok();
}

// ---- sorting ----

wg::EndpointPtr NetBind::endpoint_of(const std::shared_ptr<p2p::MeshPeer>& peer) {
  if (auto ep = endpoints_.load(peer->id())) {
    if (static_cast<Endpoint&>(**ep).peer() == peer) return *ep;
  }
  wg::EndpointPtr ep = std::make_shared<Endpoint>(peer);
  endpoints_.store(peer->id(), ep);
  return ep;
}

// For each of the n datagrams this sets sizes[i] and eps[i]. A size of 0 means the datagram was
// consumed or dropped; a nonzero size with a null endpoint means the sender is unknown. The
// forwarding setting and this node's hardware address are looked up at most once per batch.
void NetBind::sort_batch(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::span<wg::EndpointPtr> eps, std::span<const netip::AddrPort> sources, std::size_t n,
                         SortCache& cache) {
  const uint64_t self = self_id();
  std::optional<int64_t> ipforward;
  std::optional<mac::HardwareAddr> self_hw;  // made at the first relay frame
  for (std::size_t i = 0; i < n; ++i) {
    // A size beyond the buffer is never trusted.
    std::span<uint8_t> d = bufs[i].first(std::min(sizes[i], bufs[i].size()));
    sizes[i] = d.size();
    // Clearing the endpoint first keeps an endpoint left over from an earlier batch from being
    // attached to this datagram.
    eps[i].reset();
    if (d.empty()) {
      sizes[i] = 0;
      continue;
    }
    const netip::AddrPort& src = sources[i];
    // STUN replies go to netcheck and never reach the device.
    if (stun::Is(d)) {
      netcheck_->ReceiveSTUNPacket(d, src);
      sizes[i] = 0;
      continue;
    }
    std::optional<relay::MacBytes> relayed_from;
    // The two-byte prefix check is cheap and rules out most datagrams before relay::Is parses the
    // header.
    if (d.size() >= relay::kHeaderSize && d[0] == mac::kPrefix0 && d[1] == mac::kPrefix1) {
      if (auto h = relay::Is(d, quiet())) {
        if (!ipforward) ipforward = d_.self().IPForward;
        // Forwarding is checked before the destination, so with IPForward other than 1 even frames
        // addressed to this node are dropped.
        if (*ipforward != 1) {
          logger::Info("ip forward disabled");
          sizes[i] = 0;
          continue;
        }
        if (!self_hw) self_hw = mac::FromPeerID(self);
        // A frame for another node is sent on whole, header included, through that peer's
        // endpoint, and is never delivered locally.
        if (!std::equal(h->dst.begin(), h->dst.end(), self_hw->bytes().begin())) {
          auto peer = mesh_ ? mesh_->LookupPeerByHardwareAddr(h->dst) : nullptr;
          if (!peer) {
            logger::Error("lookup forword peer fail, peer_id: %d", peer_id_of(h->dst));
          } else {
            std::span<const uint8_t> whole = d;
            auto ep = endpoint_of(peer);
            if (auto st = Send({&whole, 1}, *ep); !st) logger::Error("forword fail, err: %v", st.error());
          }
          sizes[i] = 0;
          continue;
        }
        relayed_from = h->src;
        // The header is removed in place by moving the payload to the buffer's start; a frame of
        // kHeaderSize plus 148 bytes leaves 148.
        std::memmove(d.data(), d.data() + relay::kHeaderSize, d.size() - relay::kHeaderSize);
        d = d.first(d.size() - relay::kHeaderSize);
        sizes[i] = d.size();
        if (d.empty()) continue;  // a frame with nothing inside carries no datagram
      }
    }
    // Pings, whether direct or unwrapped from a relay frame, are handled off the receive path. The
    // packet is copied because the buffer is reused, and the job is bounded by kProbeJobTimeout. A
    // ping that decodes marks its sender with the source as a Ping address.
    if (ping::Is(d)) {
      if (is_debug()) logger::Debug("receive ping msg from: %s, buf: %x", src.String(), std::span<const uint8_t>(d));
      std::array<uint8_t, ping::kPacketSize> copy;
      std::copy_n(d.begin(), ping::kPacketSize, copy.begin());
      std::weak_ptr<NetBind> weak = weak_from_this();
      post([weak, copy, src, self] {
        auto b = weak.lock();
        if (!b) return;
        const Context ctx = b->d_.ctx.with_timeout(kProbeJobTimeout);
        auto r = b->direct_ping_->ReceivePkt(ctx, copy, src, self);
        if (!r) logger::Warn("receive fail, err: %v\n", r.error());
        auto p = ping::Decode(copy);
        if (!p || !b->mesh_) return;
        p2p::SDP sdp;
        sdp.Address.push_back(define::AddressBook{src, define::AddressType::Ping});
        b->mesh_->MarkPeer(p->sender, sdp);
      });
      sizes[i] = 0;
      continue;
    }
    if (is_debug()) logger::Debug("recv wg msg from ip: %s", src.String());
    // For relayed data the endpoint comes from the frame's source hardware address, not from the
    // UDP source, which is the relaying node; an unknown sender leaves a null endpoint.
    if (relayed_from) {
      if (auto peer = mesh_ ? mesh_->LookupPeerByHardwareAddr(*relayed_from) : nullptr) eps[i] = endpoint_of(peer);
      continue;
    }
    // The cache hits only when the source matches the last one and is still that peer's best
    // address; otherwise the mesh is asked and the cache is refilled.
    if (cache.peer && cache.last == src && cache.peer->IsBest(src)) {
      eps[i] = cache.ep;
      continue;
    }
    auto peer = mesh_ ? mesh_->LookupPeer(src) : nullptr;
    // An unknown source keeps its size with a null endpoint.
    if (!peer) continue;
    cache.last = src;
    cache.peer = peer;
    cache.ep = endpoint_of(peer);
    eps[i] = cache.ep;
  }
}

// The single link's reader ends when the agent closes its receive queue;
// the multi link's waits for frames of its sessions, which outlive a
// closed binding, so it looks every 200 ms whether the binding was closed
// (the device's Close waits for this reader to return).
Result<ReadResult> NetBind::read_relay(std::span<uint8_t> buf) {
  // Only timeouts loop; data or any other error is returned at once. After Close, the next timeout
  // ends the loop with ErrClosedPipe.
  auto* multi = dynamic_cast<MultiLink*>(link_.get());
  if (!multi) return link_->ReadFrom(buf);
  for (;;) {
    auto r = multi->ReadFor(buf, std::chrono::milliseconds(200));
    if (r || !base::is(r.error(), base::ErrTimeout())) return r;
    if (!open_.load()) return base::fail(ErrClosedPipe());
  }
}

Result<std::size_t> NetBind::receive_relay(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                           std::span<wg::EndpointPtr> eps) {
  // At most one frame is read per call, into the first buffer. The sender is found from the
  // frame's hardware address, and an unknown sender is an error rather than a datagram without an
  // endpoint.
  if (bufs.empty() || sizes.empty() || eps.empty()) return std::size_t{0};
  auto r = read_relay(bufs[0]);
  if (!r) return base::fail(r.error());
  sizes[0] = r->n;
  auto peer = mesh_ ? mesh_->LookupPeerByHardwareAddr(r->addr.HardwareAddr().bytes()) : nullptr;
  if (!peer) {
    logger::Warn("src peer not found: %d", r->addr.PeerID());
    eps[0].reset();
    return base::fail(Error("src peer not found"));
  }
  eps[0] = endpoint_of(peer);
  return std::size_t{1};
}

// ---- sending ----

Status NetBind::Send(std::span<const std::span<const uint8_t>> bufs, wg::Endpoint& wep) {
  // Only this binding's Endpoint type is accepted.
  auto* ep = dynamic_cast<Endpoint*>(&wep);
  if (!ep) return base::fail(Error("endpoint of another binding"));
  const auto& peer = ep->peer();
  (void)peer->DstIP();
  if (is_debug()) logger::Debug("send wg to peer id: %d %s", peer->id(), peer->DstIP().String());
  std::unique_ptr<MsgBatch> batch;
  std::optional<Error> first_err;
  bool second = false;
  std::string laddr;
  // There are at most two rounds; the second runs only after a coalesced send fails with an I/O
  // error in round one. The best address is read again each round.
  for (int round = 0; round < 2; ++round) {
    const p2p::AddressBook best = peer->Best();
    const netip::Addr ip = best.Addr.addr().unmap();
    if (is_debug()) logger::Debug("send wg to: %s %d", ip.String(), best.Addr.port());
    SocketPtr sock;
    bool tx = false;
    std::size_t max_payload = kMaxPayload4;
    // With no valid best address, or an IPv6 address and no IPv6 socket, sock stays null and every
    // buffer goes through the link to the peer's relay address. IPv4 without a socket fails with
    // EAFNOSUPPORT.
    if (ip.is_valid()) {
      std::lock_guard lock(mu_);
      if (ip.is_4()) {
        if (!s_.udp4) return base::fail(Error::from_errno(EAFNOSUPPORT, "send"));
        sock = s_.udp4;
        tx = s_.tx4;
      } else {
        sock = s_.udp6;
        tx = s_.tx6;
        max_payload = kMaxPayload6;
      }
    }
    if (!sock) {
      for (const auto& b : bufs) {
        auto w = link_->WriteTo(b, ep->uni());
        if (!w) {
          logger::Error("send by relay fail, pid: %d,err: %v", peer->id(), w.error());
          if (batch) give_batch(std::move(batch));
          return base::fail(w.error());
        }
      }
      if (batch) give_batch(std::move(batch));
      return base::ok();
    }
    if (!batch) batch = take_batch();
    sockaddr_storage dst{};
    const socklen_t dstlen = netip::AddrPort(ip, best.Addr.port()).to_sockaddr(&dst);
    const std::string dst_text = is_debug() ? best.Addr.String() : std::string();
    if (!tx) {
      // Without offload every datagram is its own message; a batch takes
      // at most kBatch of them.
      for (std::size_t at = 0; at < bufs.size() && !first_err; at += kBatch) {
        auto part = bufs.subspan(at, std::min(kBatch, bufs.size() - at));
        const std::size_t m = PlainMessages(*batch, dst, dstlen, part);
        if (auto st = SendMessages(*sock, *batch, m, dst_text); !st) first_err = st.error();
      }
      break;
    }
    // Coalescing packs consecutive buffers into fewer messages, each held to max_payload, which is
    // kMaxPayload4 for IPv4 and kMaxPayload6 for IPv6.
    const std::size_t m = CoalesceMessages(*batch, dst, dstlen, bufs, max_payload);
    auto st = SendMessages(*sock, *batch, m, dst_text);
    if (st) break;
    first_err = st.error();
    // An I/O error in the first round turns off send offload for that address family in s_, so
    // this and later sends use plain messages; the result is then wrapped in ErrUDPGSODisabled.
    if (round == 0 && base::is(st.error(), std::errc::io_error)) {
      {
        std::lock_guard lock(mu_);
        if (ip.is_4()) s_.tx4 = false;
        else s_.tx6 = false;
      }
      laddr = sock->LocalAddr().String();
      first_err.reset();
      second = true;
      continue;
    }
    break;
  }
  // Every path that took a batch returns it to the pool.
  if (batch) give_batch(std::move(batch));
  if (second) return base::fail(ErrUDPGSODisabled(laddr, first_err));
  if (first_err) return base::fail(*first_err);
  return base::ok();
}

Result<wg::EndpointPtr> NetBind::ParseEndpoint(std::string_view text) {
  uint64_t id = 0;
  // The whole text must be a decimal peer id: "12a" fails with invalid syntax and an overflowing
  // number with from_chars's error, both joined after "peer not found". The endpoint made here is
  // not cached, unlike in endpoint_of.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    Error parse = ec != std::errc() ? Error(std::make_error_code(ec), base::sprintf("parse %q", text))
                                    : base::errorf("parse %q: invalid syntax", text);
    return base::fail(base::join({Error("peer not found"), parse}));
  }
  auto peer = mesh_ ? mesh_->LookupPeer(id) : nullptr;
  if (!peer) return base::fail(Error("peer not found"));
  return wg::EndpointPtr(std::make_shared<Endpoint>(peer));
}

// ---- own addresses ----

void NetBind::ReSTUN(const Context& ctx) {
  // Triggered by the port mapper's callback; starts or extends a series of four runs.
  logger::Debug("+++++++++++++++++++++++++++++++++++++restun");
  UpdateAddress(ctx, 3);
}

void NetBind::UpdateAddress(const Context& ctx, int repeats) {
  {
    std::lock_guard lock(update_mu_);
    // Requests merge: the counter takes the larger value, so repeats 3 gives four runs and a
    // negative count gives one. The newest context replaces the older one, and only the caller
    // that finds the series idle posts run_update.
    update_left_ = std::max(update_left_, std::max(repeats, 0) + 1);
    update_ctx_ = ctx;
    if (update_busy_) return;  // the run in progress or the pending pause carries on with it
    update_busy_ = true;
  }
  std::weak_ptr<NetBind> weak = weak_from_this();
  post([weak] {
    if (auto b = weak.lock()) b->run_update();
  });
}

int NetBind::pending_updates() const {
  std::lock_guard lock(update_mu_);
  return update_left_;
}

// One run of the series; schedules the next one a pause later, or ends the
// series. Only ever one at a time (update_busy_).
void NetBind::run_update() {
  int repeats = 0;
  Context ctx = Context::background();
  {
    std::lock_guard lock(update_mu_);
    ctx = update_ctx_;
    // A cancelled context or an empty counter ends the series and clears the busy flag, so the
    // next UpdateAddress starts a new series.
    if (ctx.done() || update_left_ <= 0) {
      update_left_ = 0;
      update_busy_ = false;
      return;
    }
    repeats = --update_left_;
  }
  logger::Debug("starting endpoint update (%d)", repeats);
  // A failed run is only logged; the series goes on.
  auto r = determineAddress(ctx);
  if (!r) {
    logger::Warn("endpoint update (%d) failed: %v", repeats, r.error());
  } else if (mesh_) {
    mesh_->SaveAddress(r->nat, r->book);
    mesh_->BroadcastAddress(ctx);
  }
  {
    std::lock_guard lock(update_mu_);
    // The counter is read again because UpdateAddress may have raised it during the run.
    if (update_left_ <= 0) {
      update_busy_ = false;
      return;
    }
  }
  std::weak_ptr<NetBind> weak = weak_from_this();
  // The timer posts the next run rather than running it on the timer thread.
  auto timer = d_.timers->add_after(kUpdatePause, [weak] {
    auto b = weak.lock();
    if (!b) return;
    b->post([weak] {
      if (auto b2 = weak.lock()) b2->run_update();
    });
  });
  if (!timer) {  // the timer queue is closed: the agent is going away
    std::lock_guard lock(update_mu_);
    update_left_ = 0;
    update_busy_ = false;
  }
}

Result<NetBind::Determined> NetBind::determineAddress(const Context& ctx) {
  std::vector<netip::AddrPort> servers;
  auto listed = [&](const netip::AddrPort& ap) { return std::find(servers.begin(), servers.end(), ap) != servers.end(); };
  // Each relay node gives at most one IPv4 and one IPv6 server: the resolved address, or else the
  // node's public address with its STUN port. Loopback entries, duplicates and, for IPv6,
  // IPv4-in-IPv6 addresses are skipped. A host containing a colon is bracketed so resolve_real
  // splits at the right colon.
  for (const define::Node& node : d_.relays->Nodes()) {
    if (servers.size() > kMaxStunServers) break;
    const std::string host =
        node.Host.find(':') != std::string::npos ? "[" + node.Host + "]" : node.Host;
    const std::string text = host + ":" + std::to_string(node.STUNPort);
    logger::Debug("check stun addr: %s", text);
    netip::AddrPort v4;
    if (auto r = d_.resolve(text, AF_INET)) v4 = *r;
    else if (node.PublicIPv4.is_valid()) v4 = netip::AddrPort(node.PublicIPv4, node.STUNPort);
    v4 = netip::AddrPort(v4.addr().unmap(), v4.port());
    logger::Info("check stun v4 addr port is: %s, %v, %v", v4.String(), v4.is_valid(), v4.addr().is_loopback());
    if (v4.is_valid() && !v4.addr().is_loopback() && !listed(v4)) servers.push_back(v4);
    netip::AddrPort v6;
    if (auto r = d_.resolve(text, AF_INET6)) v6 = *r;
    else if (node.PublicIPv6.is_valid()) v6 = netip::AddrPort(node.PublicIPv6, node.STUNPort);
    logger::Info("check stun v6 addr port is: %s, %v, %v, %v", v6.String(), v6.is_valid(), v6.addr().is_loopback(),
                 v6.addr().is_4in6());
    if (v6.is_valid() && !v6.addr().is_loopback() && !v6.addr().is_4in6() && !listed(v6)) servers.push_back(v6);
  }
  // The mapping is asked for before the report and again afterwards if it was missing, since the
  // first call may only start creating one.
  auto mapping = d_.port_mapping();
  auto report = netcheck_->GetReport(ctx.with_timeout(kReportDeadline), servers);
  if (!report) {
    logger::Warn("get report fail: %v", report.error());
    return base::fail(report.error());
  }
  if (is_debug()) {
    std::string list;
    for (const auto& s : servers) list += (list.empty() ? "" : " ") + s.String();
    logger::Debug("get report from stun: %v, %v", "[" + list + "]", report->String());
  }
  const define::Peer self = d_.self();
  AddressBookBuilder book(self.IPv4, self.IPv6);
  if (!mapping) mapping = d_.port_mapping();
  if (mapping) book.add(*mapping, define::AddressType::PortMap);
  const uint16_t local_port = LocalPort();
  for (const std::string& g : {report->GlobalV4, report->GlobalV6}) {
    if (g.empty()) continue;
    auto ap = netip::AddrPort::parse(g);
    if (!ap) continue;
    book.add(*ap, define::AddressType::STUN);
    book.add(netip::AddrPort(ap->addr(), local_port), define::AddressType::STUNLocalPort);
  }
  Sockets s = sockets();
  for (const SocketPtr& sock : {s.udp4, s.udp6}) {
    if (!sock) continue;
    const netip::AddrPort la = sock->LocalAddr();
    // A wildcard-bound socket is expanded into every regular local address with the socket's port;
    // a failed interface listing fails the whole run.
    if (la.addr().is_unspecified()) {
      auto locals = d_.local_addresses();
      if (!locals) return base::fail(locals.error());
      if (is_debug()) {
        std::string list;
        for (const auto& a : locals->regular) list += (list.empty() ? "" : " ") + a.String();
        logger::Debug("local address: %v", "[" + list + "]");
      }
      for (const auto& a : locals->regular) book.add(netip::AddrPort(a, la.port()), define::AddressType::Local);
    } else {
      book.add(la, define::AddressType::Local);
    }
  }
  if (logger::Enabled(logger::Level::Info)) {
    std::string list;
    for (const auto& ab : book.book()) list += (list.empty() ? "" : " ") + ab.String();
    logger::Info("determine address is: %v", "[" + list + "]");
  }
  // Returns the report's NAT type together with the addresses in the order they were added.
  return Determined{report->NatType, book.book()};
}

}  // namespace zenmar::bind
