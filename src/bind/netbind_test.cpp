#include "bind/netbind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
    auto cache = bind->newSortCache();
    bind->sortBatch(bufs, s.sizes, s.eps, srcs, in.size(), *cache);
    for (std::size_t i = 0; i < in.size(); ++i) s.data.emplace_back(store[i].begin(), store[i].begin() + s.sizes[i]);
    return s;
  }
};

std::vector<uint8_t> wgmsg(uint8_t tag) { return {4, 0, 0, 0, tag, tag, tag, tag, tag, tag, tag, tag, tag, tag, tag, tag}; }

std::vector<uint8_t> framed(uint64_t dst, uint64_t src, std::vector<uint8_t> payload) {
  relay::MacBytes d, s;
  auto hd = mac::FromPeerID(dst).bytes(), hs = mac::FromPeerID(src).bytes();
  std::copy(hd.begin(), hd.end(), d.begin());
  std::copy(hs.begin(), hs.end(), s.begin());
  auto h = relay::BuildHeader(d, s);
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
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

// Real sockets: a loopback sender, a batch with a STUN answer between two
// WireGuard datagrams, through the binding's own receive function; and a
// direct send to a member's best address.
TEST_F(BindFixture, DISABLED_LoopbackReceiveAndSend) {
  int peer_fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer_fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(peer_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t peer_port = ntohs(sa.sin_port);
  kit.add(7, {"6|127.0.0.1:" + std::to_string(peer_port)});

  auto opened = bind->Open(0);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_GE(opened->receive.size(), 2u);
  EXPECT_FALSE(bind->Open(0)) << "bind is already open";
  EXPECT_EQ(bind->LocalPort(), opened->port);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(opened->port);
  auto stun_msg = stun::Request(stun::NewTxID());
  for (auto d : {wgmsg(1), std::vector<uint8_t>(stun_msg.begin(), stun_msg.end()), wgmsg(2)})
    ASSERT_GT(sendto(peer_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(4096));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(kBatch);
  std::vector<wg::EndpointPtr> eps(kBatch);
  std::vector<std::size_t> got_sizes;
  std::vector<std::string> got_eps;
  while (got_sizes.size() < 3) {
    auto n = opened->receive[0](bufs, sizes, eps);
    ASSERT_TRUE(n) << n.error().text();
    for (std::size_t i = 0; i < *n; ++i) {
      got_sizes.push_back(sizes[i]);
      got_eps.push_back(eps[i] ? eps[i]->DstToString() : "");
    }
  }
  EXPECT_EQ(got_sizes, (std::vector<std::size_t>{16, 0, 16}));
  EXPECT_EQ(got_eps, (std::vector<std::string>{"7", "", "7"}));

  auto ep = bind->ParseEndpoint("7");
  std::vector<std::vector<uint8_t>> out = {wgmsg(5), wgmsg(6)};
  std::vector<std::span<const uint8_t>> obufs(out.begin(), out.end());
  ASSERT_TRUE(bind->Send(obufs, **ep));
  for (int i = 5; i <= 6; ++i) {
    std::vector<uint8_t> rb(100);
    ssize_t n = recv(peer_fd, rb.data(), rb.size(), 0);
    ASSERT_EQ(n, 16);
    rb.resize(16);
    EXPECT_EQ(rb, wgmsg(static_cast<uint8_t>(i)));
  }
  ::close(peer_fd);

  // Close ends a blocked receive function.
  std::thread reader([&] {
    auto n = opened->receive[0](bufs, sizes, eps);
    EXPECT_FALSE(n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(bind->Close());
  reader.join();
  EXPECT_EQ(bind->LocalPort(), 0);
}

}  // namespace
}  // namespace zenmar::bind
