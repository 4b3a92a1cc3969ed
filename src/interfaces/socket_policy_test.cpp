/*
 * Checks the socket policy against real kernel sockets. The Socket helper opens a UDP descriptor
 * and reads back its SO_MARK and SO_BINDTODEVICE, so each case can see which of the two was
 * applied. Address parsing and the local-destination shortcut run as any user. Cases that set
 * marks or bind devices are skipped unless the effective user is root, and the non-root fallback
 * is checked in a child process after switching to another user id.
 */
#include "interfaces/socket_policy.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zenmar::interfaces {
namespace {

// Owns one UDP descriptor and closes it on destruction. getsockopt results go unchecked, so a
// failed read shows as mark 0 or an empty device name.
struct Socket {
  Socket() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Socket() { ::close(fd); }
  uint32_t mark() const {
    uint32_t m = 0;
    socklen_t len = sizeof m;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &m, &len);
    return m;
  }
  std::string device() const {
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof name;
    ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
    return std::string(name);
  }
  int fd;
};

TEST(SocketPolicy, Localhost) {
  struct Case {
    const char* address;
    bool local;
  };
  std::vector<Case> cases = {
      {"localhost:5000", true}, {"[::1]:80", true},         {"127.0.0.1", true},     {"127.8.9.1:53", true},
      {"ip6-localhost", true},  {"localhost6:1", true},     {"ip6-loopback:7", true}, {"[::ffff:127.0.0.1]:1", true},
      {"::1", true},            {"192.168.1.1:5351", false}, {"example.com:80", false}, {"[fe80::1%eth0]:5", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalhost(c.address), c.local) << c.address;
}

TEST(SocketPolicy, LocalDestinationsAreNeitherMarkedNorBound) {
  for (const char* addr : {"localhost:5000", "[::1]:80"}) {
    Socket s;
    SocketPolicy marks{true, true, [] { return Result<std::string>("lo"); }};
    ASSERT_TRUE(control_with(marks, addr, s.fd));
    SocketPolicy binds{false, true, [] { return Result<std::string>("lo"); }};
    ASSERT_TRUE(control_with(binds, addr, s.fd));
    // Both policies ran on the same socket. Neither left a mark or a device, because a local
    // address returns before the descriptor is touched.
    EXPECT_EQ(s.mark(), 0u) << addr;
    EXPECT_EQ(s.device(), "") << addr;
  }
}

TEST(SocketPolicy, MarkOrBindAndTheRootOnlyErrorRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "SO_MARK and SO_BINDTODEVICE need root";
  {
    Socket s;
    // An empty default_interface is enough here: with use_mark set it is never called.
    ASSERT_TRUE(control_with({true, true, {}}, "192.168.1.1:5351", s.fd));
    EXPECT_EQ(s.mark(), kBypassMark);
    EXPECT_EQ(s.device(), "");
  }
  {
    Socket s;
    ASSERT_TRUE(control_with({false, true, [] { return Result<std::string>("lo"); }}, "192.168.1.1:5351", s.fd));
    EXPECT_EQ(s.mark(), 0u);
    EXPECT_EQ(s.device(), "lo");
  }
  {
    // No default route: "lo".
    Socket s;
    // A failing lookup falls back to "lo", which the bind accepts, so the call still succeeds.
    ASSERT_TRUE(control_with({false, true, [] { return Result<std::string>(fail(Error("no default route found"))); }},
                             "192.168.1.1:5351", s.fd));
    EXPECT_EQ(s.device(), "lo");
  }
  // An interface name that does not exist makes SO_BINDTODEVICE fail with no_such_device, driving
  // the error path.
  auto missing = [] { return Result<std::string>("zm-no-such0"); };
  {
    Socket s;
    auto st = control_with({false, true, missing}, "192.168.1.1:5351", s.fd);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("setting SO_BINDTODEVICE: ")) << st.error().text();
    EXPECT_TRUE(base::is(st.error(), std::errc::no_such_device));
  }
  {
    // The same failure is ignored for a process that is not root.
    Socket s;
    EXPECT_TRUE(control_with({false, false, missing}, "192.168.1.1:5351", s.fd));
  }
  // As root the probe's mark succeeds, so marks are used.
  EXPECT_TRUE(UseSocketMark());
}

// A process that is not root: the kernel refuses SO_MARK, so the probe
// answers false, sockets fall back to the device binding, and its failure is
// ignored. Runs in a re-executed child (threadsafe death test), so the probe
// is computed there afresh, after the user id changed.
TEST(SocketPolicy, NonRootFallsBackAndIgnoresFailures) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each _Exit code identifies the first check that failed, so a nonzero exit points straight at
  // it.
  EXPECT_EXIT(
      {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::_Exit(10);
        if (!ignoreErrors()) std::_Exit(11);
        if (UseSocketMark()) std::_Exit(12);
        Socket s;
        if (setBypassMark(s.fd)) std::_Exit(13);
        if (!controlC("udp4", "192.168.1.1:5351", s.fd)) std::_Exit(14);
        if (s.mark() != 0) std::_Exit(15);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SocketPolicy, UnreachableHandle) {
  // Localhost is tested first, so the bad descriptor is reported only for a non-local address like
  // this one.
  auto st = control_with({true, true, {}}, "192.168.1.1:1", -1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "RawConn.Control on int: " + std::error_code(EBADF, std::generic_category()).message());
}

}  // namespace
}  // namespace zenmar::interfaces
