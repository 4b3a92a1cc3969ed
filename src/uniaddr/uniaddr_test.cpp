/*
 * Checks that one peer id yields a consistent hardware address, IPv6 text, port and peer id.
 */
#include "uniaddr/uniaddr.h"

#include <gtest/gtest.h>

namespace zenmar::uniaddr {
namespace {

TEST(UniAddrTest, BuildsFromPeerId) {
  struct Case {
    uint64_t id;
    uint16_t port;
    const char* text;
    const char* mac;
  };
  // Id 11 shows up as the last hardware byte 0b and as :b in the IPv6 text, and 258 as 01:02.
  // Ports 0 and 65535 are the ends of the range.
  const Case cases[] = {
      {11, 1, "[fe80::6aa3:ff:fe00:b]:1", "68:a3:00:00:00:0b"},
      {258, 1, "[fe80::6aa3:ff:fe00:102]:1", "68:a3:00:00:01:02"},
      {0, 0, "[fe80::6aa3:ff:fe00:0]:0", "68:a3:00:00:00:00"},
      {42, 65535, "[fe80::6aa3:ff:fe00:2a]:65535", "68:a3:00:00:00:2a"},
  };
  for (const auto& c : cases) {
    UniAddr u = ParsePeerIDPort(c.id, c.port);
    EXPECT_EQ(u.String(), c.text);
    EXPECT_EQ(u.HardwareAddr().String(), c.mac);
    EXPECT_EQ(u.AddrPort().port(), c.port);
    EXPECT_EQ(u.AddrPort().addr(), u.HardwareAddr().ToIPv6());
    EXPECT_EQ(u.PeerID(), c.id);
    EXPECT_STREQ(u.Network(), "udp");
  }
  EXPECT_EQ(ParsePeerID(11).String(), "[fe80::6aa3:ff:fe00:b]:0");
  EXPECT_EQ(ParsePeerID(11), ParsePeerIDPort(11, 0));
  // Equality includes the port, so the same id with ports 0 and 1 compares unequal.
  EXPECT_FALSE(ParsePeerID(11) == ParsePeerIDPort(11, 1));
}

}  // namespace
}  // namespace zenmar::uniaddr
