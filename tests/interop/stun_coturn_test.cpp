// Our STUN codec and NAT probe against a real STUN server: Debian's coturn
// (turnserver in STUN-only mode) listening on loopback addresses only
// (127.0.0.1, 127.0.0.2 and ::1, on a port picked free at start). Skipped
// when turnserver is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/timer_queue.h"
#include "netcheck/netcheck.h"
#include "netip/addr_port.h"
#include "stun/stun.h"

namespace zenmar::stun {
namespace {

using namespace std::chrono_literals;
using netip::AddrPort;

// A UDP socket bound to a loopback address, closed on destruction.
struct Udp {
  int fd = -1;
  AddrPort local;
  explicit Udp(const char* bind_to) {
    auto addr = *AddrPort::parse(bind_to);
    sockaddr_storage ss{};
    socklen_t len = addr.to_sockaddr(&ss);
    fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return;
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    local = AddrPort::from_sockaddr(ss);
  }
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
  Result<std::size_t> send(std::span<const uint8_t> b, const AddrPort& dst) const {
    sockaddr_storage ss{};
    socklen_t len = dst.to_sockaddr(&ss);
    ssize_t n = ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (n < 0) return base::fail(Error::from_errno(errno));
    return static_cast<std::size_t>(n);
  }
  // One datagram within `wait`, or none.
  std::optional<std::pair<std::vector<uint8_t>, AddrPort>> recv(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(1500);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::make_pair(buf, AddrPort::from_sockaddr(ss));
  }
};

uint16_t free_udp_port() {
  Udp probe("127.0.0.1:0");
  return probe.local.port();
}

class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "turnserver (coturn) is not installed";
    port_ = free_udp_port();
    char dir[] = "/tmp/zenmar-stun-interop-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string port = std::to_string(port_), pidfile = dir_ + "/turnserver.pid";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/turnserver", "turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-L", "127.0.0.2", "-L",
              "::1", "-p", port.c_str(), "--no-cli", "--no-tls", "--no-dtls", "--log-file", "stdout",
              "--simple-log", "--pidfile", pidfile.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  AddrPort server(const char* ip) const { return AddrPort(*netip::Addr::parse(ip), port_); }

  // Sends our binding request until the server answers (it takes a moment
  // to start); returns the answer.
  std::optional<std::vector<uint8_t>> exchange(const Udp& sock, const AddrPort& to, const TxID& tx) const {
    const auto req = Request(tx);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (!sock.send(req, to)) return std::nullopt;
      if (auto got = sock.recv(100ms)) {
        if (got->second == to) return got->first;
      }
    }
    return std::nullopt;
  }

  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
};

TEST_F(CoturnTest, BindingRequestIsAnsweredWithOurAddressOverIPv4AndIPv6) {
  struct Case {
    const char* bind_to;
    const char* server;
  };
  for (const Case c : {Case{"127.0.0.1:0", "127.0.0.1"}, Case{"[::1]:0", "::1"}}) {
    Udp sock(c.bind_to);
    if (!sock.ok()) {
      ADD_FAILURE() << "cannot bind " << c.bind_to;
      continue;
    }
    const TxID tx = NewTxID();
    auto answer = exchange(sock, server(c.server), tx);
    ASSERT_TRUE(answer) << "no answer from coturn at " << server(c.server).String();
    EXPECT_TRUE(Is(*answer));
    auto res = ParseResponse(*answer);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->tx, tx);
    EXPECT_EQ(res->addr, sock.local) << res->addr.String() << " vs " << sock.local.String();
    // coturn answers a request that carried a FINGERPRINT with one of its
    // own: the same checksum, computed by another implementation.
    ASSERT_GE(answer->size(), 28u);
    const std::size_t n = answer->size();
    const uint32_t theirs = (uint32_t{(*answer)[n - 4]} << 24) | (uint32_t{(*answer)[n - 3]} << 16) |
                            (uint32_t{(*answer)[n - 2]} << 8) | (*answer)[n - 1];
    EXPECT_EQ(detail::fingerPrint(std::span<const uint8_t>(*answer).first(n - 8)), theirs);
    // The answer is not mistaken for our own hairpinned request.
    EXPECT_FALSE(ParseBindingRequest(*answer));
  }
}

TEST_F(CoturnTest, NetcheckReportFromThreeListeners) {
  Udp v4("127.0.0.1:0"), v6("[::1]:0");
  ASSERT_TRUE(v4.ok() && v6.ok());
  // Wait until every listener answers before the real run: the probe sends
  // exactly one request per server.
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) ASSERT_TRUE(exchange(v4, server(ip), NewTxID())) << ip;
  ASSERT_TRUE(exchange(v6, server("::1"), NewTxID()));

  base::TimerQueue timers(base::system_clock());
  netcheck::Client client(
      [&](std::span<const uint8_t> b, const AddrPort& dst) { return dst.addr().is_4() ? v4.send(b, dst) : v6.send(b, dst); },
      timers);
  // The binding's receive path, reduced to what the probe needs.
  std::atomic<bool> stop{false};
  auto reader = [&](const Udp& sock) {
    while (!stop) {
      if (auto got = sock.recv(20ms); got && Is(got->first)) client.ReceiveSTUNPacket(got->first, got->second);
    }
  };
  std::thread r4(reader, std::cref(v4)), r6(reader, std::cref(v6));
  const std::vector<AddrPort> servers = {server("127.0.0.1"), server("127.0.0.2"), server("::1")};
  auto rep = client.GetReport(Context::background().with_timeout(5s), servers);
  stop = true;
  r4.join();
  r6.join();
  ASSERT_TRUE(rep) << rep.error().text();
  EXPECT_EQ(rep->NatType, define::NatType4787::EndpointIndependent) << rep->String();
  EXPECT_EQ(rep->GlobalV4, v4.local.String());
  EXPECT_EQ(rep->GlobalV6, v6.local.String());
}

}  // namespace
}  // namespace zenmar::stun
