// Fuzzes the transport binding's receive path after the system call
// (NetBind::sort_batch): one batch of datagrams as they come off the shared
// UDP socket, sorted into STUN answers, ping probes, relay frames (passed on
// or unwrapped) and WireGuard datagrams attributed to members. Everything
// runs on this thread: jobs run inline, the mesh's scheduler runs posts
// inline, there are no sockets (sends fail at once) and no timers fire.
//
// Input: one flags byte (bit 0: our IPForward is 1), then datagrams, each
//   u8  shape   low 3 bits: 0-2 raw bytes, 3 relay frame to us, 4 relay
//               frame to another member, 5 ping probe, 6 STUN message,
//               7 raw bytes with a size larger than the buffer holds;
//               high 5 bits: the source (a member's best address, a
//               probed address, a stranger, IPv6 ...)
//   u8  len     payload length (shapes 3 and 4: after the header)
//   len bytes   payload (ping: the sender id is taken from its first byte)
// Checks: a size never grows and never exceeds its buffer; a taken-out
// datagram has no endpoint; an endpoint names a member of the mesh; a
// datagram from a member's best address that stays WireGuard is
// attributed to that member; a stripped relay frame is exactly 14 bytes
// shorter and holds the bytes that followed the header; a datagram the
// sorting keeps as it is keeps its bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/timer_queue.h"
#include "bind/bind_test_util.h"
#include "bind/netbind.h"
#include "mac/hardware_addr.h"
#include "ping/probe.h"
#include "relay/header.h"
#include "stun/stun.h"

using namespace zenmar;

namespace {

constexpr uint64_t kSelf = 1;
constexpr std::size_t kBufSize = 256;
constexpr std::size_t kMaxDatagrams = 32;

// Member 7 has its best address on IPv4, member 9 on IPv6 (no IPv6
// socket: sends to it are relayed), member 8 has none.
const std::array<std::string, 6> kSources = {
    "203.0.113.7:4000", "203.0.113.8:5000", "198.51.100.99:1", "[2001:db8::9]:6000", "203.0.113.7:4001", "0.0.0.0:0",
};
const std::array<uint64_t, 3> kMembers = {7, 8, 9};

// Built once; every input meets it in the same state (restore() undoes
// what an input may change: addresses learned from probes, recorded
// relay writes).
struct World {
  World() {
    bind::NetBind::Deps d;
    d.self = [this] { return self; };
    d.link_mode = "single";
    d.relays = &relays;
    d.timers = &timers;
    d.port_mapping = [] { return std::optional<netip::AddrPort>(); };
    d.local_addresses = [] { return Result<interfaces::LocalAddrs>(interfaces::LocalAddrs{}); };
    bind = bind::NetBind::create(std::move(d));
    p2p::MeshEnv env;
    env.clock = &clock;
    env.scheduler = &sched;
    env.prober = &bind->prober();
    env.signaling = &signaling;
    env.nodes = &nodes;
    env.wg = &wg;
    env.self = [this] { return self; };
    env.subnet.Nodes = {3, 4};
    env.private_key = [] { return key::Private(); };
    env.draw = [] { return 0; };
    mesh = p2p::Mesh::create(std::move(env));
    bind->SetMesh(mesh);
    restore();
  }
  void restore() {
    relays.writes.clear();
    relays.queued.clear();
    relays.wcount.clear();
    const std::array<std::pair<uint64_t, std::vector<std::string>>, 3> base = {{
        {7, {"6|203.0.113.7:4000"}},
        {8, {}},
        {9, {"6|[2001:db8::9]:6000"}},
    }};
    for (const auto& [id, addrs] : base) {
      auto p = mesh->LookupPeer(id);
      if (!p) {
        add(id, addrs);
        continue;
      }
      if (p->AddressList().size() == addrs.size()) continue;
      // A full SDP prunes what probes taught: never reached, so stale.
      mesh->MarkPeer(id, sdp_of(addrs));
    }
  }
  static p2p::SDP sdp_of(const std::vector<std::string>& addrs) {
    p2p::SDP sdp;
    sdp.PublicKey = *key::Public::parse(std::string(64, 'b'));
    sdp.NatType = define::NatType4787::EndpointIndependent;
    for (auto& a : addrs) sdp.Address.push_back(*define::AddressBook::parse(a));
    return sdp;
  }
  void add(uint64_t id, const std::vector<std::string>& addrs) {
    signaling.answer = p2p::encode_sdp(sdp_of(addrs));
    mesh->StorePeer(bind::testing::member(id));
  }

  base::FakeClock clock;
  base::TimerQueue timers{clock, base::TimerQueue::Drive::Manual};
  bind::testing::InlineScheduler sched;
  bind::testing::ScriptedSignaling signaling;
  bind::testing::FakeNodeDirectory nodes;
  bind::testing::NullWg wg;
  bind::testing::FakeRelays relays;
  define::Peer self = bind::testing::member(kSelf);
  std::shared_ptr<bind::NetBind> bind;
  std::shared_ptr<p2p::Mesh> mesh;
};

std::vector<uint8_t> relay_frame(uint64_t dst, uint64_t src, const uint8_t* payload, std::size_t n) {
  relay::MacBytes d, s;
  auto hd = mac::FromPeerID(dst).bytes(), hs = mac::FromPeerID(src).bytes();
  std::copy(hd.begin(), hd.end(), d.begin());
  std::copy(hs.begin(), hs.end(), s.begin());
  auto h = relay::BuildHeader(d, s);
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload, payload + n);
  return out;
}

bool is_relay(std::span<const uint8_t> d) {
  static const logger::Logs quiet = logger::Logs::Discard();
  return relay::Is(d, quiet).has_value();
}

uint64_t dst_of(std::span<const uint8_t> d) {
  static const logger::Logs quiet = logger::Logs::Discard();
  auto h = relay::Is(d, quiet);
  return (uint64_t{h->dst[2]} << 24) | (uint64_t{h->dst[3]} << 16) | (uint64_t{h->dst[4]} << 8) | h->dst[5];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static World& w = *new World;  // never destroyed: no work at exit
  w.self.IPForward = (data[0] & 1) ? 1 : 0;
  std::size_t at = 1;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };

  std::vector<std::vector<uint8_t>> store;
  std::vector<std::vector<uint8_t>> in;  // what each buffer held before sorting
  std::vector<std::size_t> sizes;
  std::vector<netip::AddrPort> sources;
  while (at < size && store.size() < kMaxDatagrams) {
    const uint8_t shape = next();
    const std::size_t len = next();
    const std::size_t avail = std::min(len, size - at);
    const uint8_t* payload = data + at;
    at += avail;
    std::vector<uint8_t> d;
    switch (shape & 7) {
      case 3:
        d = relay_frame(kSelf, kMembers[shape % 3], payload, avail);
        break;
      case 4:
        d = relay_frame(kMembers[(shape >> 3) % 3], kMembers[shape % 3], payload, avail);
        break;
      case 5: {
        stun::TxID tx{};
        for (std::size_t i = 0; i < tx.size() && i < avail; ++i) tx[i] = payload[i];
        auto p = ping::Encode((shape & 8) ? ping::Kind::Pong : ping::Kind::Ping, tx, avail ? payload[0] % 12 : 7);
        d.assign(p.begin(), p.end());
        break;
      }
      case 6: {
        stun::TxID tx{};
        for (std::size_t i = 0; i < tx.size() && i < avail; ++i) tx[i] = payload[i];
        auto s = stun::Request(tx);
        d.assign(s.begin(), s.end());
        break;
      }
      default:
        d.assign(payload, payload + avail);
    }
    if (d.size() > kBufSize) d.resize(kBufSize);
    std::vector<uint8_t> buf(kBufSize);
    std::copy(d.begin(), d.end(), buf.begin());
    store.push_back(buf);
    in.push_back(d);
    // Shape 7 claims more than the buffer holds (never from the kernel,
    // but the sorting must not trust it).
    sizes.push_back((shape & 7) == 7 ? kBufSize + 1 + avail : d.size());
    sources.push_back(*netip::AddrPort::parse(kSources[(shape >> 3) % kSources.size()]));
  }
  const std::size_t n = store.size();
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<wg::EndpointPtr> eps(n);
  const std::vector<std::size_t> sizes_in = sizes;
  auto cache = w.bind->new_sort_cache();
  w.bind->sort_batch(bufs, sizes, eps, sources, n, *cache);

  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t held = std::min(sizes_in[i], kBufSize);
    if (sizes[i] > sizes_in[i] || sizes[i] > kBufSize) std::abort();
    if (sizes[i] == 0 && eps[i]) std::abort();
    if (eps[i]) {
      uint64_t id = std::stoull(eps[i]->DstToString());
      if (!w.mesh->LookupPeer(id)) std::abort();
    }
    std::span<const uint8_t> orig(in[i].data(), std::min(held, in[i].size()));
    if (sizes_in[i] > in[i].size()) continue;  // the tail of the claimed size is zeros we did not record
    if (stun::Is(orig)) {
      if (sizes[i] != 0) std::abort();
      continue;
    }
    if (orig.size() >= relay::kHeaderSize && is_relay(orig)) {
      if (w.self.IPForward != 1 || dst_of(orig) != kSelf) {
        if (sizes[i] != 0) std::abort();
        continue;
      }
      auto inner = orig.subspan(relay::kHeaderSize);
      if (ping::Is(inner)) {
        if (sizes[i] != 0) std::abort();
        continue;
      }
      if (sizes[i] != inner.size()) std::abort();
      if (!std::equal(inner.begin(), inner.end(), store[i].begin())) std::abort();
      continue;
    }
    if (ping::Is(orig)) {
      if (sizes[i] != 0) std::abort();
      continue;
    }
    if (sizes[i] != orig.size()) std::abort();
    if (!std::equal(orig.begin(), orig.end(), store[i].begin())) std::abort();
    // A WireGuard datagram from member 7's best address is member 7's.
    if (!orig.empty() && sources[i] == *netip::AddrPort::parse(kSources[0]) &&
        (!eps[i] || eps[i]->DstToString() != "7"))
      std::abort();
  }
  // Undone within the same input, so that an input allocates no more than
  // it frees (the leak check runs only on inputs that do).
  w.restore();
  return 0;
}
