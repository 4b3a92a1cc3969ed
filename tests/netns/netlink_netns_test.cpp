// The netlink layer against the real kernel, in a namespace of its own:
// generic netlink family resolution, a nested-attribute request the kernel
// must accept (ethtool link modes on a TUN interface), and route netlink
// dumps and errors.
#include <gtest/gtest.h>
#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include "netlink/socket.h"
#include "netlink/genl.h"
#include "netlink/route.h"
#include "netns_fixture.h"

namespace zenmar::netlink {
namespace {

using zenmar::testing::Netns;

class NetlinkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Netns::available(&why)) GTEST_SKIP() << why;
    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
  }
  std::optional<Netns> ns_;
};

TEST_F(NetlinkNetns, GenericFamilies) {
  ASSERT_EQ(ns_->ip("tuntap add mode tun name zmtun0"), "");
  auto result = ns_->run([] {
    std::vector<std::string> out;
    auto conn = Socket::open(NETLINK_GENERIC);
    if (!conn) return std::vector<std::string>{"open: " + conn.error().text()};
    EXPECT_TRUE(conn->set_strict_check(true));
    auto ctrl = resolve_family(*conn, "nlctrl");
    out.push_back(ctrl ? std::to_string(*ctrl) : ctrl.error().text());
    // Names longer than 15 bytes are refused (EINVAL) under strict checking;
    // this one is short enough to reach the lookup.
    auto missing = resolve_family(*conn, "zm-nofamily");
    out.push_back(missing ? "found?" : (base::is(missing.error(), std::errc::no_such_file_or_directory) ? "ENOENT" : missing.error().text()));

    // ethtool: advertise "speed unknown" on the TUN interface; the kernel
    // parses our nested header attribute to find the device.
    auto ethtool = resolve_family(*conn, "ethtool");
    if (!ethtool) {
      out.push_back("no ethtool: " + ethtool.error().text());
      return out;
    }
    auto req = genl_request(*ethtool, NLM_F_REQUEST | NLM_F_ACK, ETHTOOL_MSG_LINKMODES_SET, 1);
    auto hdr = req.begin_nested(ETHTOOL_A_LINKMODES_HEADER);
    req.attr_string(ETHTOOL_A_HEADER_DEV_NAME, "zmtun0");
    req.end_nested(hdr);
    req.attr_u32(ETHTOOL_A_LINKMODES_SPEED, 0xffffffff);
    auto st = conn->execute(req);
    out.push_back(st ? "set" : st.error().text());

    // The same request naming a device that does not exist is refused.
    auto bad = genl_request(*ethtool, NLM_F_REQUEST | NLM_F_ACK, ETHTOOL_MSG_LINKMODES_SET, 1);
    auto bh = bad.begin_nested(ETHTOOL_A_LINKMODES_HEADER);
    bad.attr_string(ETHTOOL_A_HEADER_DEV_NAME, "zm-nodev0");
    bad.end_nested(bh);
    bad.attr_u32(ETHTOOL_A_LINKMODES_SPEED, 0xffffffff);
    auto bst = conn->execute(bad);
    out.push_back(bst ? "accepted?" : (base::is(bst.error(), std::errc::no_such_device) ? "ENODEV" : bst.error().text()));
    return out;
  });
  ASSERT_GE(result.size(), 3u);
  EXPECT_EQ(result[0], std::to_string(GENL_ID_CTRL));
  EXPECT_EQ(result[1], "ENOENT");
  ASSERT_EQ(result.size(), 4u) << result[2];
  EXPECT_EQ(result[2], "set");
  EXPECT_EQ(result[3], "ENODEV");
}

TEST_F(NetlinkNetns, RouteDumpsAndErrors) {
  ASSERT_EQ(ns_->ip("tuntap add mode tun name zmtun0"), "");
  ns_->run([] {
    auto conn = Socket::open(NETLINK_ROUTE);
    ASSERT_TRUE(conn);
    auto link = link_by_name(*conn, "zmtun0");
    ASSERT_TRUE(link) << link.error().text();
    auto again = link_by_index(*conn, link->index);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, "zmtun0");
    EXPECT_TRUE(base::is(link_by_name(*conn, "zm-nodev0").error(), std::errc::no_such_device));

    ASSERT_TRUE(set_link_up(*conn, link->index, true));
    ASSERT_TRUE(set_link_mtu(*conn, link->index, 1280));
    ASSERT_TRUE(replace_addr(*conn, link->index, *netip::Prefix::parse("10.9.0.1/24")));
    // Replacing again is no error; adding a rule twice is EEXIST.
    ASSERT_TRUE(replace_addr(*conn, link->index, *netip::Prefix::parse("10.9.0.1/24")));
    Rule rule;
    rule.family = AF_INET;
    rule.priority = 4242;
    rule.has_priority = true;
    rule.table = 52;
    rule.action = 1;  // FR_ACT_TO_TBL
    ASSERT_TRUE(add_rule(*conn, rule));
    auto dup = add_rule(*conn, rule);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(base::is(dup.error(), std::errc::file_exists));

    // A thousand routes (about 60 KiB of answers) make the dump span several
    // datagrams: the kernel fills at most 32 KiB per datagram.
    for (int i = 0; i < 1000; ++i) {
      Route r;
      r.dst = *netip::Prefix::parse("10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + ".0/24");
      r.oif = link->index;
      r.table = 52;
      ASSERT_TRUE(replace_route(*conn, r));
    }
    auto routes = list_routes(*conn, AF_INET);
    ASSERT_TRUE(routes);
    int in52 = 0;
    for (const auto& r : *routes)
      if (r.table == 52) ++in52;
    EXPECT_EQ(in52, 1000);
    Route gone;
    gone.dst = *netip::Prefix::parse("10.200.0.0/24");
    gone.oif = link->index;
    gone.table = 52;
    EXPECT_TRUE(base::is(delete_route(*conn, gone).error(), std::errc::no_such_process));

    auto rules = list_rules(*conn, AF_INET);
    ASSERT_TRUE(rules);
    bool found = false;
    for (const auto& r : *rules) found |= r.priority == 4242 && r.table == 52;
    EXPECT_TRUE(found);
    ASSERT_TRUE(delete_rule(*conn, rule));
    EXPECT_TRUE(base::is(delete_rule(*conn, rule).error(), std::errc::no_such_file_or_directory));

    auto addrs = list_addrs(*conn, AF_INET);
    ASSERT_TRUE(addrs);
    int ours = 0;
    for (const auto& a : *addrs) ours += a.index == link->index && a.prefix.String() == "10.9.0.1/24";
    EXPECT_EQ(ours, 1);

    auto via = route_get(*conn, *netip::Addr::parse("10.9.0.7"));
    ASSERT_TRUE(via) << via.error().text();
    ASSERT_EQ(via->size(), 1u);
    EXPECT_EQ(via->front().oif, link->index);
  });
  EXPECT_NE(ns_->ip("link show zmtun0").find("mtu 1280"), std::string::npos);
}

}  // namespace
}  // namespace zenmar::netlink
