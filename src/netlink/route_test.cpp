#include "netlink/route.h"

#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "base/bytes.h"
#include "netlink/genl.h"

namespace zenmar::netlink {
namespace {

std::vector<uint8_t> payload_of(const MessageBuilder& b) {
  auto m = MessageBuilder(b).finish(1);
  return std::vector<uint8_t>(m.begin() + kHeaderLen, m.end());
}

netip::Prefix P(const char* s) { return *netip::Prefix::parse(s); }
netip::Addr A(const char* s) { return *netip::Addr::parse(s); }

TEST(RouteParse, RouteRecords) {
  // A default route via a gateway in table 254, as the kernel sends it.
  MessageBuilder def(RTM_NEWROUTE, 0);
  for (uint8_t v : {uint8_t(AF_INET), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(254), uint8_t(RTPROT_BOOT),
                    uint8_t(RT_SCOPE_UNIVERSE), uint8_t(RTN_UNICAST)})
    def.u8(v);
  def.u32(0);
  def.attr_u32(RTA_TABLE, 254);
  def.attr(RTA_GATEWAY, std::vector<uint8_t>{192, 168, 1, 1});
  def.attr_u32(RTA_OIF, 3);
  auto r = parse_route(payload_of(def));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->dst.is_valid());
  EXPECT_EQ(r->gateway, A("192.168.1.1"));
  EXPECT_EQ(r->oif, 3);
  EXPECT_EQ(r->table, 254u);

  // Our own request parses back to the same route (table above 255 goes
  // into RTA_TABLE only).
  Route want;
  want.dst = P("fd7a:1::/48");
  want.oif = 9;
  want.table = 1000;
  auto back = parse_route(payload_of(route_request(RTM_NEWROUTE, 0, want)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->family, AF_INET6);
  EXPECT_EQ(back->dst, P("fd7a:1::/48"));
  EXPECT_EQ(back->oif, 9);
  EXPECT_EQ(back->table, 1000u);
  EXPECT_EQ(back->scope, RT_SCOPE_LINK);
  auto del = parse_route(payload_of(route_request(RTM_DELROUTE, 0, want)));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->scope, RT_SCOPE_NOWHERE);

  // Malformed: destination of the wrong size for the family, short header.
  MessageBuilder bad(RTM_NEWROUTE, 0);
  for (int i = 0; i < 8; ++i) bad.u8(i == 0 ? AF_INET : (i == 1 ? 24 : 0));
  bad.u32(0);
  bad.attr(RTA_DST, std::vector<uint8_t>{10, 0, 0});
  EXPECT_FALSE(parse_route(payload_of(bad)));
  EXPECT_FALSE(parse_route(std::vector<uint8_t>(11, 0)));
  // Prefix length beyond the family's size.
  MessageBuilder longlen(RTM_NEWROUTE, 0);
  for (int i = 0; i < 8; ++i) longlen.u8(i == 0 ? AF_INET : (i == 1 ? 40 : 0));
  longlen.u32(0);
  longlen.attr(RTA_DST, std::vector<uint8_t>{10, 0, 0, 0});
  EXPECT_FALSE(parse_route(payload_of(longlen)));
}

TEST(RouteParse, RuleRequestsRoundTripAndLayout) {
  Rule rule;
  rule.family = AF_INET;
  rule.priority = 5210;
  rule.has_priority = true;
  rule.table = 254;
  rule.action = FR_ACT_TO_TBL;
  rule.mark = 0x80000;
  rule.mask = 0xff0000;
  rule.has_mark = true;
  auto payload = payload_of(rule_request(RTM_NEWRULE, 0, rule));
  // fib_rule_hdr: family, dst_len, src_len, tos, table, res1, res2, action, flags.
  ASSERT_GE(payload.size(), 12u);
  EXPECT_EQ(payload[0], AF_INET);
  EXPECT_EQ(payload[4], 254);
  EXPECT_EQ(payload[7], FR_ACT_TO_TBL);
  auto back = parse_rule(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->priority, 5210u);
  EXPECT_TRUE(back->has_mark);
  EXPECT_EQ(back->mark, 0x80000u);
  EXPECT_EQ(back->mask, 0xff0000u);
  EXPECT_EQ(back->table, 254u);

  // A deletion that matches any mark sends no FRA_FWMARK at all.
  Rule any = rule;
  any.has_mark = false;
  auto t = parse_attrs(std::span<const uint8_t>(payload_of(rule_request(RTM_DELRULE, 0, any))).subspan(12), FRA_FWMASK);
  ASSERT_TRUE(t);
  EXPECT_FALSE((*t)[FRA_FWMARK]);
  EXPECT_FALSE((*t)[FRA_FWMASK]);
  EXPECT_TRUE((*t)[FRA_PRIORITY]);

  EXPECT_FALSE(parse_rule(std::vector<uint8_t>(8, 0)));
}

TEST(RouteParse, AddressesPreferLocalOverPeer) {
  // Point-to-point IPv4: IFA_ADDRESS is the peer, IFA_LOCAL our own.
  MessageBuilder p2p(RTM_NEWADDR, 0);
  p2p.u8(AF_INET);
  p2p.u8(32);
  p2p.u8(0);
  p2p.u8(0);
  p2p.u32(4);
  p2p.attr(IFA_ADDRESS, std::vector<uint8_t>{10, 0, 0, 2});
  p2p.attr(IFA_LOCAL, std::vector<uint8_t>{10, 0, 0, 1});
  auto a = parse_addr(payload_of(p2p));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->prefix, P("10.0.0.1/32"));
  EXPECT_EQ(a->index, 4);

  // IPv6 sends IFA_ADDRESS only; our own request parses back.
  auto v6 = parse_addr(payload_of(addr_request(RTM_NEWADDR, 0, 7, P("fd00::5/64"))));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->prefix, P("fd00::5/64"));
  EXPECT_EQ(v6->index, 7);

  // No address at all, or a mismatched size: skipped by the caller.
  MessageBuilder none(RTM_NEWADDR, 0);
  none.u8(AF_INET);
  none.u8(24);
  none.u8(0);
  none.u8(0);
  none.u32(1);
  EXPECT_FALSE(parse_addr(payload_of(none)));
  none.attr(IFA_LOCAL, std::vector<uint8_t>(16, 1));
  EXPECT_FALSE(parse_addr(payload_of(none)));
}

TEST(RouteParse, Links) {
  MessageBuilder b(RTM_NEWLINK, 0);
  b.u8(AF_UNSPEC);
  b.u8(0);
  b.u16(1);
  b.u32(12);
  b.u32(IFF_UP | IFF_LOOPBACK);
  b.u32(0);
  b.attr_string(IFLA_IFNAME, "eth0");
  b.attr_u32(IFLA_MTU, 1500);
  b.attr(IFLA_ADDRESS, std::vector<uint8_t>{0x68, 0xa3, 1, 2, 3, 4});
  auto l = parse_link(payload_of(b));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->index, 12);
  EXPECT_EQ(l->name, "eth0");
  EXPECT_EQ(l->mtu, 1500u);
  EXPECT_EQ(l->flags, unsigned(IFF_UP | IFF_LOOPBACK));
  EXPECT_EQ(l->hardware_addr.size(), 6u);

  // An attribute length that runs past the payload makes the record unusable.
  auto bytes = payload_of(b);
  ByteWriter(std::span<uint8_t>(bytes).subspan(16, 2)).u16ne(200);
  EXPECT_FALSE(parse_link(bytes));
}

TEST(Genl, FamilyIdAndRequestHeader) {
  MessageBuilder ans(0x10, 0);
  ans.u8(1);  // CTRL_CMD_NEWFAMILY
  ans.u8(2);
  ans.u16(0);
  ans.attr_u16(1, 0x1c);          // CTRL_ATTR_FAMILY_ID
  ans.attr_string(2, "ethtool");  // CTRL_ATTR_FAMILY_NAME
  EXPECT_EQ(parse_family_id(payload_of(ans)), 0x1c);
  EXPECT_FALSE(parse_family_id(std::vector<uint8_t>{1, 2}));

  auto nf = payload_of(nfnl_request(10, 1, 0, 2, 0x1234));
  EXPECT_EQ((std::vector<uint8_t>(nf.begin(), nf.begin() + 4)), (std::vector<uint8_t>{2, 0, 0x12, 0x34}));
}

}  // namespace
}  // namespace zenmar::netlink
