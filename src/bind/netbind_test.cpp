#include "bind/netbind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <net/if.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <thread>

#include "base/timer_queue.h"
#include "bind/bind_test_util.h"
#include "ping/probe.h"
#include "relay/header.h"
#include "stun/stun.h"

namespace zenmar::bind {
namespace {

using testing::FakeRelays;
using testing::MeshKit;

netip::AddrPort ap(const std::string& s) { return *netip::AddrPort::parse(s); }

struct BindFixture : ::testing::Test {
  MeshKit kit;
  FakeRelays relays;
  base::TimerQueue timers{kit.clock, base::TimerQueue::Drive::Manual};
  std::shared_ptr<NetBind> bind;

  void SetUp() override {
    NetBind::Deps d;
    d.ctx = Context::background();
    d.self = [this] { return kit.self; };
    d.link_mode = "single";
    d.relays = &relays;
    d.timers = &timers;
    d.port_mapping = [] { return std::optional<netip::AddrPort>(); };
    d.local_addresses = [] { return Result<interfaces::LocalAddrs>(interfaces::LocalAddrs{}); };
    bind = NetBind::create(std::move(d));
    bind->SetMesh(kit.mesh);
  }

  // Sorts one batch of datagrams as if they came from `srcs`.
  struct Sorted {
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::size_t> sizes;
    std::vector<wg::EndpointPtr> eps;
  };
  Sorted sort(std::vector<std::vector<uint8_t>> in, std::vector<netip::AddrPort> srcs) {
    Sorted s;
    std::vector<std::vector<uint8_t>> store(in.size(), std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs;
    for (std::size_t i = 0; i < in.size(); ++i) {
      std::copy(in[i].begin(), in[i].end(), store[i].begin());
      bufs.emplace_back(store[i]);
      s.sizes.push_back(in[i].size());
    }
    s.eps.resize(in.size());
    auto cache = bind->new_sort_cache();
    bind->sort_batch(bufs, s.sizes, s.eps, srcs, in.size(), *cache);
    for (std::size_t i = 0; i < in.size(); ++i) s.data.emplace_back(store[i].begin(), store[i].begin() + s.sizes[i]);
    return s;
  }
};

std::vector<uint8_t> wgmsg(uint8_t tag) { return {4, 0, 0, 0, tag, tag, tag, tag, tag, tag, tag, tag, tag, tag, tag, tag}; }
// A transport-data message larger than kSmallDatagram.
std::vector<uint8_t> bigmsg(uint8_t tag) {
  std::vector<uint8_t> m(400, tag);
  m[0] = 4, m[1] = m[2] = m[3] = 0;
  return m;
}

std::vector<uint8_t> framed(uint64_t dst, uint64_t src, std::vector<uint8_t> payload) {
  relay::MacBytes d, s;
  auto hd = mac::FromPeerID(dst).bytes(), hs = mac::FromPeerID(src).bytes();
  std::copy(hd.begin(), hd.end(), d.begin());
  std::copy(hs.begin(), hs.end(), s.begin());
  auto h = relay::BuildHeader(d, s);
  std::vector<uint8_t> out(h.size() + payload.size());
  std::copy(h.begin(), h.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(h.size()));
  return out;
}

TEST_F(BindFixture, StunBetweenTwoWireGuardDatagrams) {
  kit.add(7, {"6|192.0.2.7:4000"});
  auto stun_answer = stun::Request(stun::NewTxID());  // any STUN message is taken out
  auto s = sort({wgmsg(1), {stun_answer.begin(), stun_answer.end()}, wgmsg(2)},
                {ap("192.0.2.7:4000"), ap("198.51.100.1:3478"), ap("192.0.2.7:4000")});
  EXPECT_EQ(s.sizes, (std::vector<std::size_t>{16, 0, 16}));
  ASSERT_TRUE(s.eps[0] && s.eps[2]);
  EXPECT_EQ(s.eps[0]->DstToString(), "7");
  EXPECT_EQ(s.eps[2]->DstToString(), "7");
  EXPECT_FALSE(s.eps[1]);
  EXPECT_EQ(s.data[2], wgmsg(2));
}

TEST_F(BindFixture, UnknownSenderGetsNoEndpoint) {
  kit.add(7, {"6|192.0.2.7:4000"});
  auto s = sort({wgmsg(1)}, {ap("192.0.2.99:4000")});
  EXPECT_EQ(s.sizes[0], 16u);
  EXPECT_FALSE(s.eps[0]);
}

TEST_F(BindFixture, DirectPingTeachesTypeFiveAddress) {
  auto p = kit.add(7);
  auto pkt = ping::Encode(ping::Kind::Ping, stun::NewTxID(), 7);
  auto s = sort({{pkt.begin(), pkt.end()}}, {ap("192.0.2.44:5555")});
  EXPECT_EQ(s.sizes[0], 0u);
  auto list = p->AddressList();
  EXPECT_EQ(list.count(define::AddressBook{ap("192.0.2.44:5555"), define::AddressType::Ping}), 1u);
}

TEST_F(BindFixture, RelayFramesFollowIPForward) {
  kit.add(7);
  kit.add(8);
  struct Case {
    int64_t forward;
    uint64_t dst;
    std::size_t size;        // what reaches the device
    std::size_t forwarded;   // datagrams sent on to member 8 through the link
    const char* ep;
  } cases[] = {
      {0, 1, 0, 0, ""},
      {1, 1, 16, 0, "7"},
      {0, 8, 0, 0, ""},
      {1, 8, 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "forward " << c.forward << " dst " << c.dst);
    relays.writes.clear();
    kit.self.IPForward = c.forward;
    auto frame = framed(c.dst, 7, wgmsg(3));
    auto s = sort({frame}, {ap("192.0.2.7:4000")});
    EXPECT_EQ(s.sizes[0], c.size);
    if (c.size) {
      EXPECT_EQ(s.data[0], wgmsg(3)) << "the header is stripped";
    }
    EXPECT_EQ(s.eps[0] ? s.eps[0]->DstToString() : "", c.ep);
    ASSERT_EQ(relays.writes.size(), c.forwarded);
    if (c.forwarded) {
      EXPECT_EQ(relays.writes[0].packet, frame) << "forwarded unchanged, header included";
      EXPECT_EQ(relays.writes[0].dst, 8u);
    }
  }
}

// Found by fuzzing: a relay frame to us with nothing after its header is
// no datagram, and a size larger than its buffer is cut to the buffer.
TEST_F(BindFixture, EmptyRelayFrameAndOversizeAreNotDelivered) {
  kit.add(7, {"6|192.0.2.7:4000"});
  kit.self.IPForward = 1;
  auto header_only = framed(1, 7, wgmsg(0));
  header_only.resize(relay::kHeaderSize);
  auto s = sort({header_only}, {ap("192.0.2.7:4000")});
  EXPECT_EQ(s.sizes[0], 0u);
  EXPECT_FALSE(s.eps[0]);

  std::vector<uint8_t> store(32, 7);
  std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(store)};
  std::vector<std::size_t> sizes{5000};
  std::vector<wg::EndpointPtr> eps(1);
  std::vector<netip::AddrPort> srcs{ap("192.0.2.7:4000")};
  auto cache = bind->new_sort_cache();
  bind->sort_batch(bufs, sizes, eps, srcs, 1, *cache);
  EXPECT_EQ(sizes[0], 32u);
  ASSERT_TRUE(eps[0]);
  EXPECT_EQ(eps[0]->DstToString(), "7");
}

TEST_F(BindFixture, MemberWithoutBestAddressIsRelayedInOrder) {
  kit.add(7);
  auto ep = bind->ParseEndpoint("7");
  ASSERT_TRUE(ep);
  std::vector<std::vector<uint8_t>> d = {wgmsg(1), wgmsg(2), wgmsg(3)};
  std::vector<std::span<const uint8_t>> bufs(d.begin(), d.end());
  ASSERT_TRUE(bind->Send(bufs, **ep));
  ASSERT_EQ(relays.writes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(relays.writes[i].packet, d[i]);
    EXPECT_EQ(relays.writes[i].dst, 7u);
  }
}

// Relayed traffic of members whose ids are past 2^32: the frame's and the
// relay channel's hardware addresses lead to the member's full id, and a
// frame is ours only when its whole hardware address is ours. Frames carry
// only addresses starting 68:a3 (ids with bits 32..47 zero), the others are
// no relay frames at all.
TEST_F(BindFixture, RelayedTrafficOfWideIdsFindsTheMember) {
  constexpr uint64_t kWideSelf = 0x12'0000'0001;        // low 32 bits are member 1's
  constexpr uint64_t kHugeSelf = 0x0100'0000'0000'0002;  // hardware address 68:a3:00:00:00:02
  kit.self.ID = kWideSelf;
  kit.self.IPForward = 1;
  for (uint64_t id : {uint64_t{1}, uint64_t{7}, testing::kWideId, testing::kHugeId}) kit.add(id);
  struct Case {
    uint64_t self, dst, src;
    std::size_t size;       // what reaches the device
    const char* ep;         // its endpoint
    uint64_t forwarded_to;  // 0: nothing forwarded
  } cases[] = {
      {kWideSelf, 1, 7, 0, "", 1},  // not ours though the low 32 bits match
      {kHugeSelf, kHugeSelf, testing::kHugeId, 16, "859624579578989347", 0},
      {kHugeSelf, kHugeSelf, 7, 16, "7", 0},
      {kHugeSelf, testing::kHugeId, 7, 0, "", testing::kHugeId},
      {kHugeSelf, testing::kWideId, 7, 30, "", 0},  // 68:b3:...: not a relay frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "self " << c.self << " dst " << c.dst << " src " << c.src);
    kit.self.ID = c.self;
    relays.writes.clear();
    auto frame = framed(c.dst, c.src, wgmsg(5));
    auto s = sort({frame}, {ap("192.0.2.7:4000")});
    EXPECT_EQ(s.sizes[0], c.size);
    EXPECT_EQ(s.eps[0] ? s.eps[0]->DstToString() : "", c.ep);
    if (!c.forwarded_to) {
      EXPECT_TRUE(relays.writes.empty());
      continue;
    }
    ASSERT_EQ(relays.writes.size(), 1u);
    EXPECT_EQ(relays.writes[0].packet, frame);
    EXPECT_EQ(relays.writes[0].to.HardwareAddr(), mac::FromPeerID(c.forwarded_to));
  }

  // From the relay channel.
  for (uint64_t id : {uint64_t{7}, testing::kWideId, testing::kHugeId}) {
    SCOPED_TRACE(id);
    relays.inbox.push_back({3, id, wgmsg(6)});
    std::vector<uint8_t> store(2048);
    std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(store)};
    std::vector<std::size_t> sizes(1);
    std::vector<wg::EndpointPtr> eps(1);
    auto n = bind->receive_relay(bufs, sizes, eps);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(sizes[0], 16u);
    ASSERT_TRUE(eps[0]);
    EXPECT_EQ(eps[0]->DstToString(), std::to_string(id));
  }
  relays.inbox.push_back({3, testing::kWideId & 0xFFFFFFFF, wgmsg(6)});
  std::vector<uint8_t> store(2048);
  std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(store)};
  std::vector<std::size_t> sizes(1);
  std::vector<wg::EndpointPtr> eps(1);
  EXPECT_FALSE(bind->receive_relay(bufs, sizes, eps)) << "no member has that hardware address";
}

TEST_F(BindFixture, ParseEndpoint) {
  kit.add(7);
  EXPECT_EQ((*bind->ParseEndpoint("7"))->DstToString(), "7");
  auto unknown = bind->ParseEndpoint("17");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "peer not found");
  for (const char* bad : {"", "x7", "-1", "7 ", "18446744073709551616"}) {
    auto r = bind->ParseEndpoint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("peer not found"), std::string::npos) << bad;
  }
}

TEST(AddressBookBuilderTest, AddRule) {
  AddressBookBuilder b(*netip::Prefix::parse("100.64.0.1/10"), *netip::Prefix::parse("fd00::1/64"));
  struct Case {
    const char* addr;
    define::AddressType type;
    bool added;
  } cases[] = {
      {"203.0.113.5:500", define::AddressType::PortMap, true},
      {"203.0.113.5:500", define::AddressType::STUN, false},  // first type wins
      {"203.0.113.5:501", define::AddressType::STUNLocalPort, true},
      {"127.0.0.1:501", define::AddressType::Local, false},
      {"[::1]:501", define::AddressType::Local, false},
      {"100.64.9.9:501", define::AddressType::Local, false},  // inside our subnet
      {"[fd00::9]:501", define::AddressType::Local, false},
      {"[2001:db8::1]:501", define::AddressType::STUN, true},
      {"192.168.1.10:501", define::AddressType::Local, true},
  };
  for (const auto& c : cases) EXPECT_EQ(b.add(ap(c.addr), c.type), c.added) << c.addr;
  EXPECT_FALSE(b.add(netip::AddrPort(), define::AddressType::Local));
  ASSERT_EQ(b.book().size(), 4u);
  EXPECT_EQ(b.book()[0].Type, define::AddressType::PortMap);
}

// Own-address discovery on a queued job runner and a manual timer queue:
// each run asks the port mapping once (it is ready), so the asks count runs.
struct DiscoveryRig {
  base::FakeClock clock;
  base::TimerQueue timers{clock, base::TimerQueue::Drive::Manual};
  FakeRelays relays;
  std::deque<std::function<void()>> jobs;
  int runs = 0;
  std::function<void(int)> during;  // called inside run n (1-based)
  std::shared_ptr<NetBind> bind;

  DiscoveryRig() {
    NetBind::Deps d;
    d.self = [] { return testing::member(1); };
    d.link_mode = "single";
    d.relays = &relays;
    d.timers = &timers;
    d.post = [this](std::function<void()> fn) { jobs.push_back(std::move(fn)); };
    d.port_mapping = [this] {
      ++runs;
      if (during) during(runs);
      return std::optional<netip::AddrPort>(ap("203.0.113.9:4000"));
    };
    d.local_addresses = [] { return Result<interfaces::LocalAddrs>(interfaces::LocalAddrs{}); };
    bind = NetBind::create(std::move(d));
  }
  void drain() {
    while (!jobs.empty()) {
      auto fn = std::move(jobs.front());
      jobs.pop_front();
      fn();
    }
  }
  // One second later: due pauses end, their runs go.
  void tick() {
    clock.advance(std::chrono::seconds(1));
    timers.run_due();
    drain();
  }
};

TEST(DiscoveryTest, RequestsCoalesceIntoOneSeries) {
  const Context bg = Context::background();
  struct Case {
    const char* name;
    // extra requests made inside run n (0: none)
    int inside_run;
    int inside_repeats;
    int inside_count;
    // extra requests made during the pause after run 1
    int pause_repeats;
    int pause_count;
    bool cancel_after_first;
    int want_runs;
  } cases[] = {
      {"one ReSTUN: four runs", 0, 0, 0, -1, 0, false, 4},
      {"ReSTUN during the first run: four more after it", 1, 3, 1, -1, 0, false, 5},
      {"three ReSTUNs during the last run", 4, 3, 3, -1, 0, false, 8},
      {"many ReSTUNs in the pause join the series", 0, 0, 0, 3, 10, false, 5},
      {"a shorter request in the pause adds nothing", 0, 0, 0, 0, 3, false, 4},
      {"an ended context ends the series", 0, 0, 0, -1, 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryRig rig;
    const Context ctx = bg.child();
    std::vector<std::size_t> queued_inside;
    rig.during = [&](int n) {
      if (n != c.inside_run) return;
      for (int i = 0; i < c.inside_count; ++i) rig.bind->UpdateAddress(ctx, c.inside_repeats);
      queued_inside.push_back(rig.jobs.size());
    };
    rig.bind->ReSTUN(ctx);
    rig.drain();
    ASSERT_EQ(rig.runs, 1);
    for (int i = 0; i < c.pause_count; ++i) rig.bind->UpdateAddress(ctx, c.pause_repeats);
    EXPECT_TRUE(rig.jobs.empty()) << "a request in the pause started a run of its own";
    if (c.cancel_after_first) ctx.cancel();
    int before = rig.runs;
    for (int t = 0; t < 12; ++t) {
      rig.tick();
      EXPECT_LE(rig.runs - before, 1) << "two runs within one pause, at tick " << t;
      before = rig.runs;
    }
    EXPECT_EQ(rig.runs, c.want_runs);
    EXPECT_EQ(rig.bind->pending_updates(), 0);
    // A request inside a run never queues a second, overlapping run.
    for (auto q : queued_inside) EXPECT_EQ(q, 0u);
    // Idle again: the next request starts at once.
    rig.bind->UpdateAddress(bg, 0);
    rig.drain();
    EXPECT_EQ(rig.runs, c.want_runs + 1);
  }
}

// Requests from many threads on a real worker pool: runs never overlap,
// so the NAT probe never sees a second report while one is in progress.
TEST(DiscoveryTest, RunsNeverOverlapUnderConcurrentRequests) {
  base::FakeClock clock;
  base::TimerQueue timers{clock, base::TimerQueue::Drive::Manual};
  FakeRelays relays;
  std::atomic<int> inside{0}, most{0}, runs{0};
  std::mutex jobs_mu;
  std::vector<std::thread> workers;
  NetBind::Deps d;
  d.self = [] { return testing::member(1); };
  d.link_mode = "single";
  d.relays = &relays;
  d.timers = &timers;
  d.post = [&](std::function<void()> fn) {
    std::lock_guard l(jobs_mu);
    workers.emplace_back(std::move(fn));
  };
  d.port_mapping = [&] {
    const int now = ++inside;
    int m = most.load();
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
    return std::optional<netip::AddrPort>(ap("203.0.113.9:4000"));
  };
  d.local_addresses = [] { return Result<interfaces::LocalAddrs>(interfaces::LocalAddrs{}); };
  auto bind = NetBind::create(std::move(d));
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        bind->ReSTUN(Context::background());
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto& t : callers) t.join();
  // Let the series run out: pauses end on the manual clock.
  for (int i = 0; i < 400 && (bind->pending_updates() > 0 || runs.load() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    clock.advance(std::chrono::seconds(1));
    timers.run_due();
  }
  {
    std::lock_guard l(jobs_mu);
    for (auto& w : workers) w.join();
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(runs.load(), 4);
  // 200 requests, coalesced: far fewer runs than the 800 they asked for.
  EXPECT_LT(runs.load(), 200);
  EXPECT_EQ(bind->pending_updates(), 0);
}

// The mesh never takes a loopback address for a member, so a member on
// 127.0.0.1 would get no endpoint. These tests run in a network namespace
// of their own whose lo also carries kMemberIP: a member address the mesh
// accepts that still never leaves the namespace.
constexpr const char* kMemberIP = "198.51.100.7";

// Runs body on a thread of its own inside a new network namespace (sockets
// belong to the namespace of the thread that creates them). Returns why
// the namespace could not be set up, or an empty text once body ran.
std::string InPrivateLoopback(const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, kMemberIP, &sin->sin_addr);
    const bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &up) == 0 && (up.ifr_flags |= IFF_UP, true) &&
                    ioctl(fd, SIOCSIFFLAGS, &up) == 0 && ioctl(fd, SIOCSIFADDR, &alias) == 0;
    if (!ok) why = std::string("setting up lo: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (ok) body();
  });
  t.join();
  return why;
}

// A member's socket: bound to kMemberIP, with a receive timeout so that a
// datagram that never comes fails the test instead of hanging it.
struct MemberSocket {
  MemberSocket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, kMemberIP, &sa.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~MemberSocket() {
    if (fd >= 0) ::close(fd);
  }
  std::string addr() const { return std::string(kMemberIP) + ":" + std::to_string(port); }
  // Sends payload to the binding at `to_port`, cut into segments of `seg`
  // bytes by the kernel (UDP_SEGMENT) when seg is not 0.
  bool send(uint16_t to_port, const std::vector<uint8_t>& payload, uint16_t seg = 0) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, kMemberIP, &to.sin_addr);
    to.sin_port = htons(to_port);
    return testing::send_segmented(fd, to, payload, seg);
  }
  std::vector<uint8_t> recv() const {
    std::vector<uint8_t> b(65536);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return b;
  }
  int fd = -1;
  uint16_t port = 0;
};

// What one receive function delivered: size and endpoint text per datagram.
struct Delivered {
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::string> eps;
};

// Calls the receive function until `want` datagrams came (taken-out ones
// included, as size 0).
Delivered ReceiveN(const wg::ReceiveFunc& fn, std::size_t want) {
  std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(4096));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(kBatch);
  std::vector<wg::EndpointPtr> eps(kBatch);
  Delivered d;
  while (d.data.size() < want) {
    // As the device does: its own buffers again for every call, the
    // datagrams read where the receive function pointed the spans.
    bufs.assign(store.begin(), store.end());
    auto n = fn(bufs, sizes, eps);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      return d;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      d.data.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
      d.eps.push_back(eps[i] ? eps[i]->DstToString() : "");
    }
  }
  return d;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Waits (bounded) until thread `tid` of this process sits in recvmmsg.
bool BlockedInRecvmmsg(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const std::string want = std::to_string(SYS_recvmmsg) + " ";
  for (int i = 0; i < 100000; ++i) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    if (line.rfind(want, 0) == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

// Real sockets: a member sends WireGuard datagrams around a STUN answer and
// a segmented burst that arrives coalesced where the kernel does that; the
// binding sends to the member's best address directly; Close wakes a
// receive function blocked in the kernel.
TEST_F(BindFixture, LoopbackReceiveAndSend) {
  std::string why = InPrivateLoopback([&] {
    MemberSocket member;
    ASSERT_NE(member.port, 0) << std::strerror(errno);
    // The filter at work: a loopback best address is refused.
    auto on_lo = kit.add(8, {"6|127.0.0.1:" + std::to_string(member.port)});
    EXPECT_FALSE(on_lo->Best().Addr.is_valid());
    auto p = kit.add(7, {"6|" + member.addr()});
    ASSERT_EQ(p->Best().Addr.String(), member.addr());

    auto opened = bind->Open(0);
    ASSERT_TRUE(opened) << opened.error().text();
    // IPv4's main and express sockets, at least the relays after them.
    ASSERT_GE(opened->receive.size(), 3u);
    EXPECT_FALSE(bind->Open(0)) << "bind is already open";
    EXPECT_EQ(bind->LocalPort(), opened->port);
    const auto& receive4 = opened->receive[0];
    const auto& express4 = opened->receive[1];

    // Small datagrams come through the express socket, sorted the same way.
    auto stun_msg = stun::Request(stun::NewTxID());
    for (auto d : {wgmsg(1), std::vector<uint8_t>(stun_msg.begin(), stun_msg.end()), wgmsg(2)})
      ASSERT_TRUE(member.send(opened->port, d));
    auto got = ReceiveN(express4, 3);
    EXPECT_EQ(got.data, (std::vector<std::vector<uint8_t>>{wgmsg(1), {}, wgmsg(2)}));
    EXPECT_EQ(got.eps, (std::vector<std::string>{"7", "", "7"}));

    // Large ones through the main socket: three full segments and a short
    // last one, sent as one message.
    const std::vector<uint8_t> tail = {4, 0, 0, 0, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(member.send(opened->port, concat({bigmsg(3), bigmsg(4), bigmsg(5), tail}), 400))
        << std::strerror(errno);
    got = ReceiveN(receive4, 4);
    // The backlog hands the small tail out before the bulk.
    EXPECT_EQ(got.data, (std::vector<std::vector<uint8_t>>{tail, bigmsg(3), bigmsg(4), bigmsg(5)}));
    EXPECT_EQ(got.eps, (std::vector<std::string>{"7", "7", "7", "7"}));

    // Direct send, offloaded where the kernel can: the member sees each
    // datagram on its own, in order.
    auto ep = bind->ParseEndpoint("7");
    ASSERT_TRUE(ep);
    std::vector<std::vector<uint8_t>> out = {wgmsg(6), wgmsg(7), tail, wgmsg(8)};
    std::vector<std::span<const uint8_t>> obufs(out.begin(), out.end());
    ASSERT_TRUE(bind->Send(obufs, **ep));
    for (const auto& want : out) EXPECT_EQ(member.recv(), want);
    EXPECT_TRUE(relays.writes.empty()) << "nothing went through the relay";

    // Close ends a receive function blocked in the kernel.
    std::atomic<pid_t> tid{0};
    Result<std::size_t> blocked = std::size_t{0};
    std::thread reader([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      std::vector<uint8_t> store(4096);
      std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(store)};
      std::vector<std::size_t> sizes(1);
      std::vector<wg::EndpointPtr> eps(1);
      blocked = receive4(bufs, sizes, eps);
    });
    while (tid == 0) std::this_thread::yield();
    EXPECT_TRUE(BlockedInRecvmmsg(tid)) << "the reader never reached recvmmsg";
    EXPECT_TRUE(bind->Close());
    reader.join();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(base::is(blocked.error(), base::ErrNetClosed())) << blocked.error().text();
    EXPECT_EQ(bind->LocalPort(), 0);
  });
  if (!why.empty()) GTEST_SKIP() << "needs a network namespace of its own: " << why;
}

}  // namespace
}  // namespace zenmar::bind
