// Fakes shared by the binding's tests: a mesh on a fake clock whose jobs
// run on the test thread, and relay plumbing that records what it is asked.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bind/relays.h"
#include "p2p/mesh.h"

#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace zenmar::bind::testing {

// Sends `payload` from `fd` to `to` in one sendmsg, cut into datagrams of
// `seg` bytes by the kernel (UDP_SEGMENT) when seg is not 0.
inline bool send_segmented(int fd, const sockaddr_in& to, std::span<const uint8_t> payload, uint16_t seg) {
  iovec iov{const_cast<uint8_t*>(payload.data()), payload.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in*>(&to);
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (seg) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  }
  return sendmsg(fd, &m, 0) == static_cast<ssize_t>(payload.size());
}

struct InlineScheduler : p2p::Scheduler {
  void after(base::Clock::duration, std::function<void()>) override {}  // no mesh rounds in these tests
  void post(std::function<void()> fn) override { fn(); }
};
struct NoProber : p2p::Prober {
  void ping_direct(const netip::AddrPort&, uint64_t, base::Clock::time_point, p2p::ProbeDone) override {}
  void ping_relay(const p2p::PeerNode&, uint64_t, base::Clock::time_point, p2p::ProbeDone) override {}
};
struct ScriptedSignaling : p2p::SignalingSender {
  Result<std::string> request(const Context&, uint64_t, std::string_view) override {
    if (answer.empty()) return base::fail(Error("request timeout"));
    return answer;
  }
  std::string answer;
};
// Every node is connected with an open relay channel unless listed in
// `state` (set by the test before the mesh runs).
struct FakeNodeDirectory : p2p::NodeDirectory {
  p2p::NodeState node_state(uint64_t n) override {
    auto it = state.find(n);
    return it == state.end() ? p2p::NodeState::Ready : it->second;
  }
  std::map<uint64_t, p2p::NodeState> state;
};
struct NullWg : p2p::WgDevice {
  Status ipc_set(std::string_view) override { return base::ok(); }
};

struct FakeRelays : Relays {
  struct Write {
    uint64_t node;
    std::vector<uint8_t> packet;
    uint64_t dst;            // the 32-bit PeerID() of the address
    uniaddr::UniAddr to = {};  // the address itself
  };
  bool HasNode(uint64_t n) override { return n != 0 && !unknown.count(n); }
  bool RelayOpen(uint64_t n) override { return !closed.count(n); }
  Result<std::size_t> RelayWrite(uint64_t n, std::span<const uint8_t> p, const uniaddr::UniAddr& dst) override {
    std::lock_guard l(mu);
    writes.push_back({n, {p.begin(), p.end()}, dst.PeerID(), dst});
    return p.size();
  }
  Status Enqueue(std::span<const uint8_t> p, const uniaddr::UniAddr& dst) override {
    std::lock_guard l(mu);
    queued.push_back({0, {p.begin(), p.end()}, dst.PeerID(), dst});
    return base::ok();
  }
  Result<RelayRead> Receive(std::span<uint8_t> buf) override {
    std::lock_guard l(mu);
    if (inbox.empty()) return base::fail(Error("closed"));
    auto [node, from, bytes] = inbox.front();
    inbox.pop_front();
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    RelayRead r;
    r.node = node;
    r.reply.N = bytes.size();
    r.reply.Addr = std::make_shared<uniaddr::UniAddr>(uniaddr::ParsePeerIDPort(from, 1));
    return r;
  }
  void CountWrite(uint64_t n) override { ++wcount[n]; }
  void CountRead(uint64_t n) override { ++rcount[n]; }
  std::vector<define::Node> Nodes() override { return {}; }

  std::mutex mu;
  std::set<uint64_t> unknown, closed;
  std::vector<Write> writes, queued;
  std::deque<std::tuple<uint64_t, uint64_t, std::vector<uint8_t>>> inbox;  // node, sender, bytes
  std::map<uint64_t, int> wcount, rcount;
};

// Addresses from the id's low byte (ids past 255 share them).
inline define::Peer member(uint64_t id) {
  define::Peer p;
  p.ID = id;
  p.IPv4 = *netip::Prefix::parse("100.64.0." + std::to_string(id & 0xFF) + "/10");
  p.IPv6 = *netip::Prefix::parse("fd00::" + std::to_string(id & 0xFF) + "/64");
  p.Online = true;
  return p;
}

// Member ids past 2^32 and 2^53: a relayed datagram names them only by a
// hardware address that keeps 48 of their bits. kHugeId has the same
// hardware address as its low 32 bits (bits 32..47 are zero).
inline constexpr uint64_t kWideId = 0x12'0000'0009;
inline constexpr uint64_t kHugeId = 859624579578989347;

// A mesh whose own id is 1, with relay nodes 3, 4 and 5.
struct MeshKit {
  base::FakeClock clock;
  InlineScheduler sched;
  NoProber prober;
  ScriptedSignaling signaling;
  FakeNodeDirectory nodes;
  NullWg wg;
  define::Peer self = member(1);
  std::shared_ptr<p2p::Mesh> mesh;

  explicit MeshKit(p2p::Prober* probe = nullptr) {
    p2p::MeshEnv env;
    env.clock = &clock;
    env.scheduler = &sched;
    env.prober = probe ? probe : &prober;
    env.signaling = &signaling;
    env.nodes = &nodes;
    env.wg = &wg;
    env.self = [this] { return self; };
    env.subnet.Nodes = {3, 4, 5};
    env.private_key = [] { return key::Private::New(); };
    env.draw = [] { return 0; };
    mesh = p2p::Mesh::create(std::move(env));
  }
  ~MeshKit() { mesh->Close(); }
  // A member whose answer names `addrs` ("6|127.0.0.1:9" is taken as best).
  std::shared_ptr<p2p::MeshPeer> add(uint64_t id, std::vector<std::string> addrs = {}) {
    p2p::SDP sdp;
    sdp.PublicKey = *key::Public::parse(std::string(64, 'b'));
    sdp.NatType = define::NatType4787::EndpointIndependent;
    for (auto& a : addrs) sdp.Address.push_back(*define::AddressBook::parse(a));
    signaling.answer = p2p::encode_sdp(sdp);
    return mesh->StorePeer(member(id)).first;
  }
};

}  // namespace zenmar::bind::testing
