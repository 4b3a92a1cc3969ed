#include "kcp/udp_conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace zenmar::kcp {
namespace {

using namespace std::chrono_literals;

// A burst far larger than a default receive buffer, sent before the
// receiver reads anything, must arrive whole: a KCP window without
// congestion control arrives exactly like this.
TEST(UdpDatagramConnTest, LargeReceiveBufferHoldsABurst) {
  if (::geteuid() != 0) GTEST_SKIP() << "forcing socket buffers needs root";
  constexpr int kBurst = 2000;                 // 2.7 MB of payload
  constexpr std::size_t kDatagram = 1350;      // the sessions' MTU
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto rx = UdpDatagramConn::Listen(host, 0);
    if (!rx && std::string(host) == "::1") GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_TRUE(rx) << rx.error().text();
    auto tx = UdpDatagramConn::Listen(host, 0);
    ASSERT_TRUE(tx) << tx.error().text();
    const std::vector<uint8_t> payload(kDatagram, 0x5a);
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE((*tx)->WriteTo(payload, *(*rx)->LocalAddr()));

    std::vector<uint8_t> buf(1500);
    int got = 0;
    (*rx)->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
    while (got < kBurst) {
      auto p = (*rx)->ReadFrom(buf);
      if (!p) break;  // the deadline: nothing more is coming
      EXPECT_EQ(p->n, kDatagram);
      ++got;
    }
    EXPECT_EQ(got, kBurst);
  }
}

}  // namespace
}  // namespace zenmar::kcp
