/*
 * Tests Prefix parsing, masking and membership, and AddrPort parsing, printing and conversion to
 * and from socket addresses. Tables of texts are parsed and their printed or masked forms compared
 * with expected text. The sockaddr test also depends on the host having an interface at index 1.
 */
#include "netip/prefix.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include "netip/addr_port.h"

namespace zenmar::netip {
namespace {

TEST(PrefixTest, KeepsTheAddressAsGiven) {
  struct Case {
    const char* in;
    const char* out;
    const char* masked;
  };
  const Case cases[] = {
      {"10.1.0.0/16", "10.1.0.0/16", "10.1.0.0/16"},
      {"10.1.0.5/16", "10.1.0.5/16", "10.1.0.0/16"},
      {"10.1.0.5/32", "10.1.0.5/32", "10.1.0.5/32"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::5/64", "fd00::5/64", "fd00::/64"},
      {"FD00:0::5/120", "fd00::5/120", "fd00::/120"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"10.255.255.255/9", "10.255.255.255/9", "10.128.0.0/9"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::parse(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().text();
    EXPECT_EQ(p->String(), c.out);
    EXPECT_EQ(p->masked().String(), c.masked) << c.in;
  }
}

TEST(PrefixTest, RejectsMalformedTexts) {
  const char* bad[] = {"10.1.0.0", "10.1.0.0/", "10.1.0.0/33", "10.1.0.0/016", "10.1.0.0/+8", "10.1.0.0/-1",
                       "fd00::/129", "fe80::1%eth0/64", "/16", "10.1.0/16", "10.1.0.0/8/8", "10.1.0.0/1a"};
  for (const char* s : bad) EXPECT_FALSE(Prefix::parse(s)) << s;
  EXPECT_EQ(Prefix().String(), "");
  EXPECT_FALSE(Prefix(Addr::parse("1.2.3.4").value(), 33).is_valid());
}

TEST(PrefixTest, ContainsRespectsFamilyAndZone) {
  auto p4 = Prefix::parse("10.1.0.5/16").value();
  auto p6 = Prefix::parse("fe80::/64").value();
  EXPECT_TRUE(p4.contains(Addr::parse("10.1.255.1").value()));
  EXPECT_FALSE(p4.contains(Addr::parse("10.2.0.1").value()));
  // The mapped address is IPv6, so it lies outside the IPv4 prefix even though its last four bytes
  // match.
  EXPECT_FALSE(p4.contains(Addr::parse("::ffff:10.1.0.1").value()));
  EXPECT_FALSE(p4.contains(Addr()));
  EXPECT_TRUE(p6.contains(Addr::parse("fe80::6aa3:ff:fe00:b").value()));
  EXPECT_FALSE(p6.contains(Addr::parse("fe80::1%eth0").value()));
  EXPECT_TRUE(p4.overlaps(Prefix::parse("10.0.0.0/8").value()));
  EXPECT_FALSE(p4.overlaps(Prefix::parse("10.2.0.0/16").value()));
}

TEST(AddrPortTest, ParsesAndPrints) {
  struct Case {
    const char* in;
    const char* out;
    uint16_t port;
  };
  const Case cases[] = {
      {"1.2.3.4:5", "1.2.3.4:5", 5},
      {"1.2.3.4:41641", "1.2.3.4:41641", 41641},
      {"1.2.3.4:065535", "1.2.3.4:65535", 65535},
      {"[fd00::1]:5", "[fd00::1]:5", 5},
      {"[fe80::6aa3:ff:fe00:b]:1", "[fe80::6aa3:ff:fe00:b]:1", 1},
      {"[fe80::1%eth0]:0", "[fe80::1%eth0]:0", 0},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80", 80},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::parse(c.in);
    ASSERT_TRUE(ap) << c.in << ": " << ap.error().text();
    EXPECT_EQ(ap->String(), c.out);
    EXPECT_EQ(ap->port(), c.port);
  }
  // In "[fd00::1]" the last colon falls inside the brackets, so the port text "1]" is refused;
  // "[]:5" fails because the address inside is empty.
  const char* bad[] = {"1.2.3.4",     "1.2.3.4:",   ":5",         "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:+5",
                       "fd00::1:5",   "[1.2.3.4]:5", "[fd00::1:5", "[fd00::1]",     "[]:5",       "x:5"};
  for (const char* s : bad) EXPECT_FALSE(AddrPort::parse(s)) << s;
  EXPECT_EQ(AddrPort().String(), "");
}

TEST(AddrPortTest, SockaddrRoundTrip) {
  // The mapped case comes back as IPv6 because from_sockaddr builds every AF_INET6 address with
  // from16; "%1" leaves as index 1 and returns as that interface's name.
  for (const char* text : {"127.0.0.1:4242", "[::1]:65535", "[fe80::1%1]:7", "[::ffff:1.2.3.4]:9"}) {
    auto ap = AddrPort::parse(text).value();
    sockaddr_storage ss;
    socklen_t len = ap.to_sockaddr(&ss);
    ASSERT_GT(len, 0u) << text;
    auto back = AddrPort::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    // Index 1 is the loopback interface, which comes back by name.
    if (std::string(text) == "[fe80::1%1]:7") {
      char name[IF_NAMESIZE] = {};
      ASSERT_NE(if_indextoname(1, name), nullptr);
      EXPECT_EQ(back.addr().zone(), name);
      EXPECT_EQ(back.port(), 7);
      continue;
    }
    EXPECT_EQ(back, ap) << text;
  }
  auto v4 = AddrPort::parse("10.0.0.1:80").value();
  sockaddr_storage ss;
  ASSERT_EQ(v4.to_sockaddr(&ss), sizeof(sockaddr_in));
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 80);
  // The address is stored in network order, so ntohl gives 0x0a000001 for 10.0.0.1.
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x0a000001u);
  EXPECT_EQ(AddrPort().to_sockaddr(&ss), 0u);
  // A short length or a foreign family gives the absent value.
  EXPECT_FALSE(AddrPort::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), 4).is_valid());
}

}  // namespace
}  // namespace zenmar::netip
