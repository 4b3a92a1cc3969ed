// Interface discovery against veth interfaces in namespaces of our own.
// The routing file is read as /proc/thread-self/net/route: /proc/net is the
// main thread's view, and the code runs on a thread inside the namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include "interfaces/home_router.h"
#include "interfaces/interfaces.h"
#include "interfaces/route_file.h"
#include "interfaces/socket_policy.h"
#include "netns_fixture.h"

namespace zenmar::interfaces {
namespace {

using zenmar::testing::Netns;

class InterfacesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Netns::available(&why)) GTEST_SKIP() << why;
    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
  }
  void ip(const std::string& args) {
    int rc = 0;
    auto out = ns_->ip(args, &rc);
    ASSERT_EQ(rc, 0) << "ip " << args << ": " << out;
  }
  // A veth pair stands in for a physical interface (this kernel has no
  // dummy driver): NAME and its peer NAMEp, the peer up so NAME has carrier
  // once it is set up.
  void veth(const std::string& name) {
    ip("link add " + name + " type veth peer name " + name + "p");
    ip("link set " + name + "p up");
  }
  std::optional<Netns> ns_;
};

std::vector<std::string> texts(const std::vector<netip::Addr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST_F(InterfacesNetns, LinkLocalFallbackAndLoopback) {
  veth("dummy0");
  ip("addr add 169.254.3.4/16 dev dummy0");
  ip("link set dummy0 up");
  auto r = ns_->run([] { return LocalAddresses(); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(texts(r->regular), (std::vector<std::string>{"169.254.3.4"}));
  // lo carries 127.0.0.1 and, with IPv6 on, ::1.
  ASSERT_FALSE(r->loopback.empty());
  EXPECT_EQ(r->loopback.front().String(), "127.0.0.1");
  for (const auto& a : r->loopback) EXPECT_TRUE(a.is_loopback()) << a.String();
}

TEST_F(InterfacesNetns, RegularAddressesSkipCgnatUlaAndZt) {
  veth("eth0");
  ip("addr add 192.168.1.20/24 dev eth0");
  ip("addr add 100.101.102.103/10 dev eth0");
  ip("addr add fd00::5/64 dev eth0 nodad");
  ip("link set eth0 up");
  veth("zt0");
  ip("addr add 10.1.2.3/8 dev zt0");
  ip("link set zt0 up");
  veth("down0");
  ip("addr add 10.9.9.9/8 dev down0");
  auto r = ns_->run([] { return LocalAddresses(); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(texts(r->regular), (std::vector<std::string>{"192.168.1.20"}));

  // ForeachInterface gives eth0's prefixes sorted by address; the address
  // walk sees every address of every interface, the down one's included.
  auto seen = ns_->run([] {
    std::vector<std::string> eth0;
    int addresses = 0;
    bool down_seen = false;
    EXPECT_TRUE(ForeachInterface([&](const Interface& ifc, const std::vector<netip::Prefix>& ps) {
      if (ifc.Interface.Name != "eth0") return;
      EXPECT_TRUE(ifc.IsUp());
      EXPECT_FALSE(ifc.IsLoopback());
      for (const auto& p : ps)
        if (!p.addr().is_link_local_unicast()) eth0.push_back(p.String());
    }));
    EXPECT_TRUE(ForeachInterfaceAddress([&](const Interface& ifc, const netip::Prefix&) {
      ++addresses;
      if (ifc.Interface.Name == "down0") down_seen = !ifc.IsUp();
    }));
    EXPECT_TRUE(down_seen);
    EXPECT_GE(addresses, 6);
    return eth0;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"100.101.102.103/10", "192.168.1.20/24", "fd00::5/64"}));
}

TEST_F(InterfacesNetns, DefaultRouteFromFileAndNetlink) {
  // No default route yet.
  auto none = ns_->run([] {
    return std::make_pair(default_route_interface_from_file("/proc/thread-self/net/route"), DefaultRouteFromNetlink());
  });
  ASSERT_FALSE(none.first);
  EXPECT_EQ(none.first.error().text(), "no default route found");
  ASSERT_FALSE(none.second);
  EXPECT_EQ(none.second.error().text(), "no default route found");

  veth("wg0");
  ip("link set wg0 up");
  ip("addr add 10.77.0.2/24 dev wg0");
  ip("route add default via 10.77.0.1 dev wg0 metric 5");
  veth("eth0");
  ip("link set eth0 up");
  ip("addr add 192.168.1.20/24 dev eth0");
  ip("route add default via 192.168.1.1 dev eth0 metric 10");
  auto both = ns_->run([] {
    return std::make_pair(default_route_interface_from_file("/proc/thread-self/net/route"), DefaultRouteFromNetlink());
  });
  ASSERT_TRUE(both.first) << both.first.error().text();
  EXPECT_EQ(*both.first, "eth0");  // wg0's default route is ignored in the file
  ASSERT_TRUE(both.second) << both.second.error().text();
  EXPECT_EQ(*both.second, "wg0");  // the netlink dump takes the first default route

  // The home router: gateway from the kernel's file (host byte order),
  // own address from the gateway's interface.
  auto home = ns_->run([] {
    HomeRouterGuess g("/proc/thread-self/net/route", std::endian::native, GetInterfaceList);
    return g.likely();
  });
  EXPECT_TRUE(home.found);
  EXPECT_EQ(home.gateway.String(), "10.77.0.1");  // first private gateway in file order
  EXPECT_EQ(home.own.String(), "10.77.0.2");

  // Binding to the default route's interface, as the socket policy does
  // where marks are refused.
  auto dev = ns_->run([] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto st = control_with({false, true, DefaultRouteFromNetlink}, "192.168.1.1:5351", fd);
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof name;
    ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
    ::close(fd);
    return st ? std::string(name) : st.error().text();
  });
  EXPECT_EQ(dev, "wg0");
}

}  // namespace
}  // namespace zenmar::interfaces
