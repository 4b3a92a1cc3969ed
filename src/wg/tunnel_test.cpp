// Two running devices joined by UdpBind over loopback, each on an
// in-memory TUN: handshakes, batches both ways, a long ordered burst, the
// configuration dump, peer removal, Down/Up and Close under traffic.
#include "wg/tunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "base/format.h"
#include "wg/testing/fake_tun.h"
#include "wg/udp_bind.h"

namespace zenmar::wg {
namespace {

// A UDP port free on both families right now, other than `not_this`; 0 when
// none was found.
uint16_t free_udp_port(uint16_t not_this) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin6_port);
    ::close(fd);
    if (port != 0 && port != not_this) return port;
  }
  return 0;
}

using namespace std::chrono_literals;
using testing::FakeTun;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// An IPv4 UDP packet 10.0.0.<src> -> 10.0.0.<dst> whose payload carries a
// flow number and a sequence number, padded to `size` bytes in total.
std::vector<uint8_t> packet(uint8_t src, uint8_t dst, uint32_t flow, uint32_t seq, std::size_t size = 200) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  uint8_t s[4] = {10, 0, 0, src}, d[4] = {10, 0, 0, dst};
  std::memcpy(&p[12], s, 4);
  std::memcpy(&p[16], d, 4);
  std::memcpy(&p[28], &flow, 4);
  std::memcpy(&p[32], &seq, 4);
  for (std::size_t i = 36; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + seq);
  return p;
}

uint32_t field(const std::vector<uint8_t>& p, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, &p[at], 4);
  return v;
}

std::map<std::string, std::string> first_peer_fields(const std::string& dump) {
  std::map<std::string, std::string> out;
  bool in_peer = false;
  std::size_t pos = 0;
  while (pos < dump.size()) {
    auto nl = dump.find('\n', pos);
    std::string line = dump.substr(pos, nl - pos);
    pos = nl + 1;
    auto eq = line.find('=');
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") {
      if (in_peer) break;
      in_peer = true;
    }
    out.emplace(k, v);
  }
  return out;
}

struct Side {
  key::Private priv = key::Private::New();
  FakeTun* tun = nullptr;
  std::unique_ptr<Tunnel> dev;
  uint16_t port = 0;
};

class TunnelPair : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    threads_before_ = thread_count();
    for (Side* s : {&a_, &b_}) {
      auto tun = std::make_unique<FakeTun>();
      s->tun = tun.get();
      s->dev = std::make_unique<Tunnel>(std::move(tun), std::make_unique<UdpBind>(), logger::Logs::Discard());
      s->dev->DisableRoaming();
      ASSERT_TRUE(s->dev->IpcSet(base::sprintf("private_key=%s\nlisten_port=0\n", s->priv.String())));
      ASSERT_TRUE(s->dev->Up());
      s->port = s->dev->with_core([](Device& d) { return d.listen_port(); });
      ASSERT_NE(s->port, 0);
    }
    configure(a_, b_, 2);
    configure(b_, a_, 1);
  }

  // Peer `other` on `self`, owning 10.0.0.<other_ip>/32, at loopback.
  void configure(Side& self, Side& other, int other_ip) {
    std::string host = GetParam();
    std::string ep = host == "::1" ? base::sprintf("[::1]:%d", other.port) : base::sprintf("%s:%d", host, other.port);
    ASSERT_TRUE(self.dev->IpcSet(base::sprintf("public_key=%s\nendpoint=%s\nallowed_ip=10.0.0.%d/32\n",
                                               other.priv.Public().String(), ep, other_ip)));
  }

  void TearDown() override {
    a_.dev->Close();
    b_.dev->Close();
    a_.dev.reset();
    b_.dev.reset();
    // Idle workers of the process-wide task lists (clock calls) come and go
    // on their own: what counts is that the devices add none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (thread_count() > threads_before_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(thread_count(), threads_before_) << "a device left a thread behind";
  }

  Side a_, b_;
  std::size_t threads_before_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Loopback, TunnelPair, ::testing::Values("127.0.0.1", "::1"));

TEST_P(TunnelPair, HandshakeThenBatchesBothWays) {
  // The first packet waits for the handshake, then arrives intact.
  auto first = packet(1, 2, 0, 0);
  a_.tun->inject(first);
  ASSERT_TRUE(b_.tun->wait_written(1, 5s));
  auto got = b_.tun->take_written();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], first);

  // Batches of mixed sizes both ways (64 each, injected at once so the
  // reader takes them as batches and the binding segments runs of one size).
  std::vector<std::vector<uint8_t>> to_b, to_a;
  for (uint32_t i = 0; i < 64; ++i) {
    std::size_t size = i % 3 == 0 ? 1420 : 60 + i * 13;
    to_b.push_back(packet(1, 2, 1, i, size));
    to_a.push_back(packet(2, 1, 1, i, 1420 - i));
  }
  for (auto& p : to_b) a_.tun->inject(p);
  for (auto& p : to_a) b_.tun->inject(p);
  ASSERT_TRUE(b_.tun->wait_written(1 + 64, 5s));
  ASSERT_TRUE(a_.tun->wait_written(64, 5s));
  EXPECT_EQ(b_.tun->take_written(), to_b);
  EXPECT_EQ(a_.tun->take_written(), to_a);
}

TEST_P(TunnelPair, TenThousandPacketsArriveInOrderPerFlow) {
  constexpr uint32_t kPackets = 10000, kFlows = 4;
  // The handshake first (as a TCP connection's SYN would do): packets that
  // wait for a session are bounded (128 per peer), as everywhere.
  a_.tun->inject(packet(2, 2, 9, 0));  // a source B refuses: only the handshake counts
  ASSERT_TRUE(a_.tun->wait_drained(0, 5s));
  for (int i = 0; i < 500 && !a_.dev->with_core([&](Device& d) { return d.current_session(b_.priv.Public()).has_value(); }); ++i)
    std::this_thread::sleep_for(2ms);
  // Sent like a TCP sender with a window: never more than 1024 packets in
  // flight, so socket buffers cannot overflow on a loaded machine.
  std::thread sender([&] {
    for (uint32_t i = 0; i < kPackets; ++i) {
      a_.tun->inject(packet(1, 2, i % kFlows, i / kFlows, 1420 - (i % kFlows) * 100));
      if (i % 128 == 127) {
        while (i + 1 > b_.tun->written_count() + 1024) std::this_thread::sleep_for(1ms);
      }
    }
  });
  sender.join();
  ASSERT_TRUE(b_.tun->wait_written(kPackets, 30s)) << "arrived: " << b_.tun->written_count();
  auto got = b_.tun->take_written();
  ASSERT_EQ(got.size(), kPackets);
  std::vector<uint32_t> next(kFlows, 0);
  for (const auto& p : got) {
    uint32_t flow = field(p, 28), seq = field(p, 32);
    ASSERT_LT(flow, kFlows);
    ASSERT_EQ(seq, next[flow]) << "flow " << flow;
    ASSERT_EQ(p, packet(1, 2, flow, seq, 1420 - flow * 100));
    ++next[flow];
  }
}

TEST_P(TunnelPair, DumpCountsTrafficAndHandshake) {
  auto before = std::chrono::system_clock::now();
  for (uint32_t i = 0; i < 10; ++i) a_.tun->inject(packet(1, 2, 0, i, 1000));
  ASSERT_TRUE(b_.tun->wait_written(10, 5s));
  b_.tun->inject(packet(2, 1, 0, 0, 500));
  ASSERT_TRUE(a_.tun->wait_written(1, 5s));

  auto a = first_peer_fields(a_.dev->IpcGet());
  EXPECT_EQ(a["listen_port"], std::to_string(a_.port));
  EXPECT_EQ(a["public_key"], b_.priv.Public().String());
  EXPECT_EQ(a["allowed_ip"], "10.0.0.2/32");
  EXPECT_EQ(a["protocol_version"], "1");
  // Ten 1000-byte packets (padded to 1008 plus 32 bytes of header and tag)
  // and a 148-byte initiation at least.
  EXPECT_GE(std::stoull(a["tx_bytes"]), 10 * (1008 + 32) + 148u);
  // The response (92 bytes) and the 500-byte packet (512 + 32).
  EXPECT_GE(std::stoull(a["rx_bytes"]), 92 + 512 + 32u);
  long long sec = std::stoll(a["last_handshake_time_sec"]);
  long long now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  long long then = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(sec, then);
  EXPECT_LE(sec, now);
  auto b = first_peer_fields(b_.dev->IpcGet());
  EXPECT_EQ(b["rx_bytes"], a["tx_bytes"]) << "nothing lost on loopback";
}

TEST_P(TunnelPair, BadLineStopsTheRestOfTheBody) {
  auto third = key::Private::New().Public().String();
  auto st = a_.dev->IpcSet(base::sprintf("fwmark=7\nlisten_port=notaport\nfwmark=9\n"));
  EXPECT_FALSE(st);
  EXPECT_EQ(a_.dev->with_core([](Device& d) { return d.fwmark(); }), 7u);
  // An endpoint the binding cannot parse is a bad line too.
  EXPECT_FALSE(a_.dev->IpcSet(base::sprintf("public_key=%s\nendpoint=not-an-address\n", third)));
  auto dump = a_.dev->IpcGet();
  EXPECT_NE(dump.find("public_key=" + third), std::string::npos);
  EXPECT_EQ(dump.find("not-an-address"), std::string::npos);
}

TEST_P(TunnelPair, RemovedPeerGetsNothingUntilAddedAgain) {
  a_.tun->inject(packet(1, 2, 0, 0));
  ASSERT_TRUE(b_.tun->wait_written(1, 5s));
  ASSERT_TRUE(a_.dev->IpcSet(base::sprintf("public_key=%s\nremove=true\n", b_.priv.Public().String())));
  EXPECT_EQ(a_.dev->IpcGet().find("public_key="), std::string::npos);
  for (uint32_t i = 1; i <= 5; ++i) a_.tun->inject(packet(1, 2, 0, i));
  ASSERT_TRUE(a_.tun->wait_drained(0, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b_.tun->written_count(), 1u);

  configure(a_, b_, 2);
  auto again = packet(1, 2, 0, 99);
  a_.tun->inject(again);
  ASSERT_TRUE(b_.tun->wait_written(2, 5s));
  EXPECT_EQ(b_.tun->take_written().back(), again);
}

TEST_P(TunnelPair, DownDropsAndUpResumesOnANewPort) {
  a_.tun->inject(packet(1, 2, 0, 0));
  ASSERT_TRUE(b_.tun->wait_written(1, 5s));
  ASSERT_TRUE(b_.dev->Down());
  EXPECT_FALSE(b_.dev->is_up());
  // A new listen port while down is taken at the next Up; A learns it by configuration.
  ASSERT_TRUE(b_.dev->IpcSet("listen_port=0\n"));
  ASSERT_TRUE(b_.dev->Up());
  b_.port = b_.dev->with_core([](Device& d) { return d.listen_port(); });
  configure(a_, b_, 2);
  auto p = packet(1, 2, 0, 1);
  a_.tun->inject(p);
  ASSERT_TRUE(b_.tun->wait_written(2, 5s));
  EXPECT_EQ(b_.tun->take_written().back(), p);
  // Changing the port while up rebinds at once. An explicit free port: a
  // second bind to port 0 may be given the port just released.
  uint16_t old = b_.port;
  uint16_t wanted = free_udp_port(old);
  ASSERT_NE(wanted, 0);
  ASSERT_TRUE(b_.dev->IpcSet(base::sprintf("listen_port=%d\n", wanted)));
  b_.port = b_.dev->with_core([](Device& d) { return d.listen_port(); });
  EXPECT_EQ(b_.port, wanted);
  configure(a_, b_, 2);
  a_.tun->inject(packet(1, 2, 0, 2));
  ASSERT_TRUE(b_.tun->wait_written(3, 5s));
}

TEST_P(TunnelPair, ConfiguredEndpointIsNotReplacedBySource) {
  a_.tun->inject(packet(1, 2, 0, 0));
  ASSERT_TRUE(b_.tun->wait_written(1, 5s));
  std::string configured = first_peer_fields(b_.dev->IpcGet())["endpoint"];
  // A moves to another port without telling B: its packets still arrive,
  // from the new source, but B keeps the endpoint it was given.
  ASSERT_TRUE(a_.dev->IpcSet("listen_port=0\n"));
  ASSERT_NE(a_.dev->with_core([](Device& d) { return d.listen_port(); }), a_.port);
  a_.tun->inject(packet(1, 2, 0, 1));
  ASSERT_TRUE(b_.tun->wait_written(2, 5s));
  EXPECT_EQ(first_peer_fields(b_.dev->IpcGet())["endpoint"], configured);
}

TEST_P(TunnelPair, CloseUnderTrafficEndsEveryThread) {
  a_.tun->inject(packet(1, 2, 0, 0));
  ASSERT_TRUE(b_.tun->wait_written(1, 5s));
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      a_.tun->inject(packet(1, 2, 0, i, 1400));
      b_.tun->inject(packet(2, 1, 0, i, 1400));
      if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
  });
  std::this_thread::sleep_for(200ms);
  a_.dev->Close();
  b_.dev->Close();
  stop = true;
  pump.join();
  EXPECT_TRUE(a_.dev->is_closed());
  a_.dev->Close();  // idempotent
  EXPECT_FALSE(a_.dev->Up());
  // TearDown checks the thread count.
}

TEST(Tunnel, VanishedInterfaceIsReportedAndTunEventsDriveUpDown) {
  auto tun = std::make_unique<FakeTun>();
  FakeTun* t = tun.get();
  std::atomic<int> removed{0};
  Tunnel dev(std::move(tun), std::make_unique<UdpBind>(), logger::Logs::Discard(), [&] { ++removed; });
  t->emit(tun::Event::Up);
  for (int i = 0; i < 500 && !dev.is_up(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(dev.is_up());
  t->emit(tun::Event::Down);
  for (int i = 0; i < 500 && dev.is_up(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(dev.is_up());
  t->fail_reads(Error::from_errno(EBADFD, "read"));
  for (int i = 0; i < 500 && removed.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(removed.load(), 1);
  dev.Close();
}

}  // namespace
}  // namespace zenmar::wg
