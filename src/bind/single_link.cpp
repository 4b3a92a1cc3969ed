#include "bind/single_link.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/errc.h"
#include "base/format.h"
#include "logger/logger.h"
#include "ping/probe.h"

namespace zenmar::bind {

const Error& ErrClosedPipe() {
  static const Error e(base::ErrClosedPipe().text(), {base::ErrClosedPipe(), base::ErrNetClosed()});
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF", {base::ErrEOF()});
  return e;
}

namespace {
// A relayed probe that has not been answered within this long is stale:
// the pinger's own deadline (5 s) has passed.
constexpr auto kProbeJobTimeout = std::chrono::seconds(5);
}  // namespace

SingleLink::SingleLink(Deps deps) : d_(std::move(deps)) {}

uniaddr::UniAddr SingleLink::LocalAddr() const { return uniaddr::ParsePeerIDPort(d_.self_id(), 1); }

Result<std::size_t> SingleLink::WriteTo(std::span<const uint8_t> datagram, const uniaddr::UniAddr& addr) {
  // The address holds the member's hardware address, not its full id.
  auto peer = d_.mesh->LookupPeerByHardwareAddr(addr.HardwareAddr().bytes());
  if (!peer) {
    logger::Warn("write to: peer not found: %d", addr.PeerID());
    return base::fail(errorf("mw: peer not found: %w", ErrClosedPipe()));
  }
  auto node = peer->Node();
  if (!node) {
    logger::Error("no valid node, continue after 1 second, addr: %s", addr.String());
    return base::fail(errorf("mw: no valid node: %w", ErrClosedPipe()));
  }
  d_.relays->CountWrite(*node);
  if (d_.async) {
    if (auto st = d_.relays->Enqueue(datagram, addr); !st) return base::fail(st.error());
    return datagram.size();
  }
  if (!d_.relays->RelayOpen(*node)) {
    logger::Error("write to: get node %d relay fail: %v", *node, relay::ErrRelayNotEnabled());
    return base::fail(errorf("mw: %w: %w", ErrClosedPipe(), relay::ErrRelayNotEnabled()));
  }
  auto n = d_.relays->RelayWrite(*node, datagram, addr);
  if (!n) {
    logger::Error("write to %s fail: nodeid: %d %v", addr.String(), *node, n.error());
    return base::fail(errorf("mesh write to fail: %w", n.error()));
  }
  return *n;
}

Result<ReadResult> SingleLink::ReadFrom(std::span<uint8_t> buf, std::size_t* partial) {
  for (;;) {
    auto got = d_.relays->Receive(buf);
    if (!got) return base::fail(ErrClosedPipe());
    const relay::MsgReply& r = got->reply;
    if (r.Err) {
      logger::Error("read from fail: %v", *r.Err);
      if (partial) *partial = r.N;
      return base::fail(ErrUnexpectedEOF());
    }
    const std::size_t n = std::min(r.N, buf.size());
    if (autoPing(buf.first(n), got->node, r.Addr)) {
      if (logger::Enabled(logger::Level::Debug)) logger::Debug("receive ping from %s", r.Addr ? r.Addr->String() : "");
      continue;
    }
    if (d_.relays->HasNode(got->node)) d_.relays->CountRead(got->node);
    ReadResult out;
    out.n = n;
    if (r.Addr) out.addr = *r.Addr;
    return out;
  }
}

bool SingleLink::autoPing(std::span<const uint8_t> datagram, uint64_t node, const relay::AddrPtr& from) {
  if (!ping::Is(datagram)) return false;
  // The probe's fields all sit in its first 28 bytes; a copy of those is
  // all the job needs, and it lives inside the job itself.
  std::array<uint8_t, ping::kPacketSize> copy;
  std::copy_n(datagram.begin(), ping::kPacketSize, copy.begin());
  auto job = [this, copy, node, from] {
    if (!from) {
      logger::Warn("not a uniaddr: %s", "<nil>");
      return;
    }
    const Context ctx = Context::background().with_timeout(kProbeJobTimeout);
    // The reply goes back to the member's full id; the address keeps only
    // part of it.
    auto peer = d_.mesh ? d_.mesh->LookupPeerByHardwareAddr(from->HardwareAddr().bytes()) : nullptr;
    ping::PeerNode src{node, peer ? peer->id() : from->PeerID()};
    if (auto r = d_.ping->ReceivePkt(ctx, copy, src, d_.self_id()); !r) logger::Warn("receive fail, err: %v\n", r.error());
  };
  if (d_.post)
    d_.post(std::move(job));
  else
    job();
  return true;
}

}  // namespace zenmar::bind
