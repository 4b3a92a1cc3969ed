/*
 * Tests UdpOverTcpConn against a loopback UDP socket that plays the service, speaking the frame
 * format by hand on the stream side. The tests cover frame and datagram boundaries in both
 * directions and empty and largest datagrams. They also cover how send failures and close() end
 * the adapter, and how close_write keeps answers flowing. Others cover the choice between the last
 * source and the connected socket, and check that closing mid-flow leaves no tasks or descriptors
 * behind.
 */
#include "wrapper/udp_over_tcp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/errc.h"
#include "base/task.h"
#include "proto/frame.h"

namespace zenmar::wrapper {
namespace {

using namespace std::chrono_literals;

// A UDP socket bound to loopback that plays the local service.
struct Service {
  int fd = -1;
  SockAddr addr;
  explicit Service(int family = AF_INET) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    } else {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    }
    // addr records the ephemeral port the kernel picked, so tests can dial it or send to it.
    addr.len = sizeof addr.ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr.ss), &addr.len);
    timeval tv{5, 0};  // a lost datagram fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Service() { ::close(fd); }
  // Receives one datagram; returns its bytes and remembers the sender.
  std::vector<uint8_t> recv(SockAddr* from = nullptr) {
    // Sized for the largest datagram, so none is truncated.
    std::vector<uint8_t> buf(65536);
    SockAddr src;
    src.len = sizeof src.ss;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src.ss), &src.len);
    EXPECT_GE(n, 0) << "service received nothing";
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    if (from) *from = src;
    return buf;
  }
  void send_to(const SockAddr& to, std::span<const uint8_t> data) {
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to.ss), to.len),
              static_cast<ssize_t>(data.size()));
  }
};

std::unique_ptr<UdpOverTcpConn> dial(const Service& svc) {
  auto sock = DialUDP(svc.addr.String());
  EXPECT_TRUE(sock) << (sock ? "" : sock.error().text());
  // The larger receive buffer keeps bursts in the echo and flood tests from being dropped before
  // the socket pump reads them.
  int big = 1 << 20;
  ::setsockopt((*sock)->native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return std::make_unique<UdpOverTcpConn>(std::move(*sock));
}

// Returns the adapter's local socket address, which the service sends to in order to reach the
// socket pump.
SockAddr local_of(UdpOverTcpConn& c) {
  SockAddr a;
  a.len = sizeof a.ss;
  ::getsockname(c.native_handle(), reinterpret_cast<sockaddr*>(&a.ss), &a.len);
  return a;
}

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Reads one frame from the stream side: (identifier, payload).
std::pair<uint32_t, std::vector<uint8_t>> read_frame(base::Conn& c) {
  uint8_t h[8];
  auto ctx = Context::background().with_timeout(5s);
  EXPECT_TRUE(base::read_full(ctx, c, h));
  // Identifier in bytes 0 to 3 and length in bytes 4 and 5, both big-endian, then the length XOR
  // 0xFFFF as a check. A 1200-byte frame has length bytes 04 B0 and check bytes FB 4F.
  const uint32_t id = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
  const std::size_t len = (std::size_t(h[4]) << 8) | h[5];
  EXPECT_EQ(((h[6] << 8) | h[7]) ^ 0xFFFF, static_cast<int>(len)) << "length check";
  std::vector<uint8_t> body(len);
  if (len) {
    EXPECT_TRUE(base::read_full(ctx, c, body));
  }
  return {id, body};
}

// Header and payload are written separately, so the stream pump must rebuild the frame across
// writes; an empty payload needs only the header.
void write_frame(base::Conn& c, std::span<const uint8_t> payload) {
  auto h = proto::Header(0, payload.size());
  ASSERT_TRUE(h);
  ASSERT_TRUE(c.write(*h));
  if (!payload.empty()) {
    ASSERT_TRUE(c.write(payload));
  }
}

TEST(UdpOverTcp, DatagramFromServiceIsOneFrameWithIdentifierZero) {
  Service svc;
  auto c = dial(svc);
  const auto data = pattern(1200, 1);
  svc.send_to(local_of(*c), data);
  auto [id, got] = read_frame(*c);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(got, data);
}

TEST(UdpOverTcp, FrameWrittenInPiecesIsOneDatagram) {
  Service svc;
  auto c = dial(svc);
  const auto data = pattern(3000, 2);
  auto h = proto::Header(0, data.size());
  ASSERT_TRUE(c->write(*h));
  // The 3000 bytes arrive in two writes after the header, yet must leave as one datagram.
  ASSERT_TRUE(c->write(std::span(data).first(1500)));
  ASSERT_TRUE(c->write(std::span(data).subspan(1500)));
  EXPECT_EQ(svc.recv(), data);
}

TEST(UdpOverTcp, EmptyDatagramAndEmptyFrame) {
  Service svc;
  auto c = dial(svc);
  // The empty datagram also gives the service the adapter's address. The service answers it with
  // an empty datagram, which must come back as a zero-length frame.
  write_frame(*c, {});
  SockAddr from;
  EXPECT_TRUE(svc.recv(&from).empty());
  svc.send_to(from, {});
  auto [id, got] = read_frame(*c);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(got.empty());
}

// The service echoes every datagram; a batch of mixed sizes comes back as
// the same frames in the same order, up to the largest datagram each
// family carries (IPv4: 65535 - 20 - 8; IPv6 without jumbograms: 65535 - 8).
TEST(UdpOverTcp, EchoKeepsBoundariesUpToTheLargestDatagram) {
  struct Case {
    int family;
    std::size_t largest;
  };
  for (const Case& tc : {Case{AF_INET, 65507}, Case{AF_INET6, 65527}}) {
    SCOPED_TRACE(tc.family == AF_INET ? "IPv4" : "IPv6");
    Service svc(tc.family);
    auto c = dial(svc);
    // The sizes include 0 and each family's largest, and no neighbouring sizes are equal.
    const std::vector<std::size_t> sizes = {1, 0, 100, 1500, tc.largest, 9000, 3};
    // Answers each datagram to its sender, once per size, then ends.
    Task echo = go([&] {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        SockAddr from;
        auto d = svc.recv(&from);
        svc.send_to(from, d);
      }
    });
    // Written and read on separate tasks: the pipes hand over synchronously.
    Task writer = go([&] {
      for (std::size_t i = 0; i < sizes.size(); ++i) write_frame(*c, pattern(sizes[i], uint8_t(i)));
    });
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto [id, got] = read_frame(*c);
      EXPECT_EQ(id, 0u);
      EXPECT_EQ(got, pattern(sizes[i], uint8_t(i))) << "datagram " << i << " of " << sizes[i] << " bytes";
    }
    writer.join();
    echo.join();
  }
}

// A frame carries up to 65535 bytes, more than an IPv4 datagram can: the
// kernel refuses the send and the adapter closes.
TEST(UdpOverTcp, FrameTooLargeForTheSocketClosesTheAdapter) {
  Service svc;
  auto c = dial(svc);
  // The payload write may fail once the adapter has closed, so both results are ignored; only the
  // read below decides the test.
  Task writer = go([&] { (void)c->write(*proto::Header(0, 65535)), (void)c->write(pattern(65535, 3)); });
  uint8_t b[1];
  // The failed send closes the adapter, which ends this read with ErrNetClosed.
  auto n = c->read(Context::background().with_timeout(5s), b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), base::ErrNetClosed())) << n.error().text();
  writer.join();
}

TEST(UdpOverTcp, CloseEndsAWaitingRead) {
  Service svc;
  auto c = dial(svc);
  std::optional<Result<std::size_t>> got;
  Task reader = go([&] {
    uint8_t b[16];
    got = c->read(Context::background().with_timeout(5s), b);
  });
  std::this_thread::sleep_for(20ms);  // lets the read block first (it fails the same way if it does not)
  EXPECT_TRUE(c->close());
  reader.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(is(got->error(), base::ErrNetClosed())) << got->error().text();
  EXPECT_TRUE(c->close()) << "a second close is a no-op";
  uint8_t b[1];
  // Writes after close fail as well.
  EXPECT_FALSE(c->write(b));
}

// Counts this process's threads by their /proc/self/task entries, skipping the dot entries.
std::size_t count_threads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The directory opened for counting is itself a descriptor, but it is open in both the baseline
// and the final count, so the two stay comparable.
std::size_t count_fds() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Closing in the middle of a flood in both directions: every task ends and
// every descriptor is released.
TEST(UdpOverTcp, CloseWhilePumpingLeavesNothingBehind) {
  Service svc;
  // The baseline is taken after the service socket exists, so only what each round creates must be
  // gone at the end.
  const auto threads = count_threads();
  const auto fds = count_fds();
  for (int round = 0; round < 5; ++round) {
    auto c = dial(svc);
    const SockAddr to = local_of(*c);
    std::atomic<bool> stop{false};
    Task flood = go([&] {
      const auto d = pattern(1000, 4);
      // MSG_DONTWAIT keeps the flood from blocking on a full buffer, so it keeps checking stop.
      while (!stop) {
        ::sendto(svc.fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
        std::this_thread::yield();
      }
    });
    Task writer = go([&] {
      const auto d = pattern(500, 5);
      while (true) {
        auto h = proto::Header(0, d.size());
        // Writes fail once the adapter closes, which ends the writer.
        if (!c->write(*h) || !c->write(d)) break;
      }
    });
    (void)read_frame(*c);
    (void)read_frame(*c);
    // The two frames read above show the socket pump is running under the flood when close()
    // lands.
    EXPECT_TRUE(c->close());
    writer.join();
    stop = true;
    flood.join();
    // Destroying the adapter joins both pumps, so their threads are gone before the counts are
    // taken.
    c.reset();
  }
  EXPECT_EQ(count_threads(), threads);
  EXPECT_EQ(count_fds(), fds);
}

TEST(UdpOverTcp, ServiceThatIsNotListeningEndsTheStream) {
  Service svc;
  const SockAddr gone = svc.addr;
  ::close(svc.fd);
  // Closing the service leaves its port with nobody listening; the fresh unbound socket gives the
  // destructor a descriptor to close.
  svc.fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // the port is free again
  auto sock = DialUDP(gone.String());
  ASSERT_TRUE(sock);
  UdpOverTcpConn c(std::move(*sock));
  // On a connected UDP socket, the refusal of this datagram surfaces as an error on a later
  // receive or send, which ends a pump and closes the adapter.
  write_frame(c, pattern(10, 6));
  uint8_t b[1];
  auto n = c.read(Context::background().with_timeout(5s), b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), base::ErrNetClosed())) << n.error().text();
}

// After close_write the answers to datagrams already sent still arrive.
TEST(UdpOverTcp, CloseWriteKeepsTheReadDirection) {
  Service svc;
  auto c = dial(svc);
  write_frame(*c, pattern(50, 7));
  // Only the sending direction ends; the socket pump keeps delivering.
  ASSERT_TRUE(c->close_write());
  SockAddr from;
  auto d = svc.recv(&from);
  svc.send_to(from, d);
  auto [id, got] = read_frame(*c);
  EXPECT_EQ(got, pattern(50, 7));
}

// An unconnected socket answers the last source it heard from.
TEST(UdpOverTcp, UnconnectedSocketAnswersTheLastSource) {
  Service svc;
  // The socket is bound but never connected, so remote_address is empty and the adapter can only
  // answer through WriteTo.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  auto sock = UdpSocket::Adopt(fd);
  ASSERT_TRUE(sock);
  UdpOverTcpConn c(std::move(*sock));
  EXPECT_EQ(c.remote_address(), "");
  svc.send_to(local_of(c), pattern(20, 8));
  (void)read_frame(c);
  // Reading one frame first ensures the source is recorded before the next frame needs a
  // destination.
  EXPECT_EQ(c.LastSource().String(), svc.addr.String());
  write_frame(c, pattern(30, 9));
  EXPECT_EQ(svc.recv(), pattern(30, 9));
}

// Checks the already_connected error that the stream pump relies on to fall back from WriteTo to
// Write.
TEST(UdpOverTcp, ConnectedSocketRefusesWriteTo) {
  Service svc;
  auto sock = DialUDP(svc.addr.String());
  ASSERT_TRUE(sock);
  auto st = (*sock)->WriteTo(Context::background(), pattern(3, 0), svc.addr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), std::errc::already_connected));
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:53", "127.0.0.1", "53", true}, {"[::1]:9", "::1", "9", true}, {"name:7", "name", "7", true},
      {"127.0.0.1", "", "", false},             {"::1:9", "", "", false},     {"[::1]", "", "", false},
  };
  // An unbracketed IPv6 address with a port is refused, as are texts without a port.
  for (const auto& tc : cases) {
    auto r = SplitHostPort(tc.in);
    EXPECT_EQ(bool(r), tc.ok) << tc.in;
    if (r && tc.ok) {
      EXPECT_EQ(r->first, tc.host);
      EXPECT_EQ(r->second, tc.port);
    }
  }
}

}  // namespace
}  // namespace zenmar::wrapper
