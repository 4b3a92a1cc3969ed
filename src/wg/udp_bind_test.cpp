/*
 * Tests UdpBind against plain loopback sockets: endpoint parsing, send batches that mix a run of
 * equal sizes with odd sizes, receive batches the kernel may coalesce, and Close waking blocked
 * receivers. The offload tests run twice through a bool parameter, once with GSO and GRO asked for
 * and once with both off. Each datagram carries its sequence number in its first four bytes, so a
 * lost, merged or reordered datagram fails at its own index.
 */
#include "wg/udp_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/errc.h"

namespace zenmar::wg {
namespace {

using namespace std::chrono_literals;

// Each accepted text must print back in canonical form and report its address width. It must also
// serialize to the address plus two port bytes: 32 bits gives 4 + 2 = 6 bytes, and 128 bits gives
// 18. The refused texts lack a port, name a host, exceed 65535 or are empty.
TEST(UdpBindParse, EndpointTexts) {
  UdpBind bind;
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
    int bits;
  } cases[] = {
      {"127.0.0.1:51820", "127.0.0.1:51820", 32},
      {"[::1]:5", "[::1]:5", 128},
      {"[::ffff:1.2.3.4]:7", "1.2.3.4:7", 32},  // mapped addresses go out over IPv4
      {"[2001:db8::1]:65535", "[2001:db8::1]:65535", 128},
      {"1.2.3.4", nullptr, 0},
      {"example.org:1", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"1.2.3.4:65536", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto ep = bind.ParseEndpoint(c.text);
    if (!c.want) {
      EXPECT_FALSE(ep) << c.text;
      continue;
    }
    ASSERT_TRUE(ep) << c.text;
    EXPECT_EQ((*ep)->DstToString(), c.want);
    EXPECT_EQ((*ep)->DstIP().bit_len(), c.bits) << c.text;
    EXPECT_EQ((*ep)->DstToBytes().size(), std::size_t(c.bits / 8 + 2)) << c.text;
  }
}

// Binds to an ephemeral loopback port and writes that port to *port. The five-second receive
// timeout turns a lost datagram into a failed recv instead of a hang.
int plain_socket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Room for a whole test burst: nothing may be dropped before it is read.
  int size = 4 << 20;
  // SO_RCVBUFFORCE goes past the system limit but needs privilege; without privilege the plain
  // option is capped by the sysctl maximum.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

std::vector<uint8_t> datagram(std::size_t size, uint32_t seq) {
  std::vector<uint8_t> d(size);
  // Fills the buffer with a pattern shifted by seq, then overwrites the first four bytes with seq
  // in host byte order; for seq 2, byte 10 is 10 + 62 = 72.
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i + seq * 31);
  std::memcpy(d.data(), &seq, 4);
  return d;
}

class UdpBindOffload : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Offload, UdpBindOffload, ::testing::Values(true, false));

// Runs of equal sizes leave as segmented sends; the receiver must still see
// every datagram with its own boundary, in order.
TEST_P(UdpBindOffload, SendKeepsDatagramBoundaries) {
  UdpBind bind(UdpBind::Options{GetParam(), GetParam()});
  ASSERT_TRUE(bind.Open(0));
  uint16_t port;
  int rx = plain_socket(&port);
  auto ep = bind.ParseEndpoint("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(ep);
  std::vector<std::vector<uint8_t>> sent;
  // Sizes: 70 datagrams of 1200 bytes (one run that can leave as a segmented send), one of 300,
  // then 871 to 899 bytes, each different, so none of the last 29 can share a send.
  for (uint32_t i = 0; i < 100; ++i) sent.push_back(datagram(i < 70 ? 1200 : (i < 71 ? 300 : 800 + i), i));
  std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
  ASSERT_TRUE(bind.Send(spans, **ep));
  for (uint32_t i = 0; i < sent.size(); ++i) {
    uint8_t buf[2048];
    ssize_t n = recv(rx, buf, sizeof buf, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sent[i].size())) << "datagram " << i;
    ASSERT_EQ(0, std::memcmp(buf, sent[i].data(), n)) << "datagram " << i;
  }
  // With offload off, GSO must stay off; with it on, the loopback send must not have made the
  // binding give it up.
  EXPECT_EQ(bind.gso_enabled(), GetParam());
  close(rx);
}

// A burst from one sender is coalesced by the kernel when UDP_GRO is on;
// the receive function hands out the original datagrams.
TEST_P(UdpBindOffload, ReceiveSplitsCoalescedBuffers) {
  UdpBind bind(UdpBind::Options{GetParam(), GetParam()});
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->receive.size(), 2u);  // IPv4 and IPv6 on one port
  EXPECT_EQ(bind.gro_enabled(), GetParam());
  uint16_t tx_port;
  int tx = plain_socket(&tx_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(opened->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr uint32_t kCount = 300;
  for (uint32_t i = 0; i < kCount; ++i) {
    // Every fiftieth datagram is 100 bytes, so runs of 1200-byte datagrams are broken by a short
    // one whose boundary the split must keep.
    auto d = datagram(i % 50 == 49 ? 100 : 1200, i);
    ASSERT_EQ(sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(d.size()));
  }
  std::vector<std::vector<uint8_t>> storage(UdpBind::kBatchSize, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(bufs.size());
  std::vector<EndpointPtr> eps(bufs.size());
  uint32_t next = 0;
  const std::string from = "127.0.0.1:" + std::to_string(tx_port);
  // One call can return fewer than kCount datagrams, so receive is repeated. The test relies on
  // receive[0] serving IPv4, the family the datagrams are sent over.
  while (next < kCount) {
    auto n = opened->receive[0](bufs, sizes, eps);
    ASSERT_TRUE(n) << n.error().text();
    for (std::size_t i = 0; i < *n; ++i) {
      auto want = datagram(next % 50 == 49 ? 100 : 1200, next);
      ASSERT_EQ(sizes[i], want.size()) << "datagram " << next;
      ASSERT_EQ(0, std::memcmp(bufs[i].data(), want.data(), want.size())) << "datagram " << next;
      ASSERT_TRUE(eps[i]);
      EXPECT_EQ(eps[i]->DstToString(), from);
      ++next;
    }
  }
  close(tx);
}

TEST(UdpBind, CloseWakesBlockedReceiversAndAllowsReopen) {
  UdpBind bind;
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened);
  std::vector<std::thread> threads;
  std::atomic<int> closed_errors{0};
  // One thread per receive function; each copy of fn blocks in its own receive until Close.
  for (auto& fn : opened->receive) {
    threads.emplace_back([&closed_errors, fn] {
      std::vector<uint8_t> storage(2048);
      std::span<uint8_t> bufs[1] = {storage};
      std::size_t sizes[1];
      EndpointPtr eps[1];
      auto n = fn(bufs, sizes, eps);
      if (!n && is(n.error(), base::ErrNetClosed())) ++closed_errors;
    });
  }
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(bind.Close());
  for (auto& t : threads) t.join();
  // Both receivers, IPv4 and IPv6, must have ended with the closed-network error rather than some
  // other failure.
  EXPECT_EQ(closed_errors.load(), 2);
  auto ep = bind.ParseEndpoint("127.0.0.1:9");
  uint8_t byte = 0;
  std::span<const uint8_t> one[1] = {{&byte, 1}};
  // ParseEndpoint still works after Close, but Send has no sockets left and fails.
  EXPECT_FALSE(bind.Send(one, **ep));
  // The same port can be bound again once the old sockets are gone.
  opened->receive.clear();
  // Dropping the receive functions just above lets the old sockets go, so the same port is free
  // for this Open.
  auto again = bind.Open(opened->port);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->port, opened->port);
}

}  // namespace
}  // namespace zenmar::wg
