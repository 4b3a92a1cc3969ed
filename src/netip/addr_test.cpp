/*
 * Exercises Addr through its public interface, each test driving a table of texts or values
 * through parse and checking printed forms, predicates or container behaviour. The tables double
 * as worked examples of the canonical text rules and of which inputs parse refuses.
 */
#include "netip/addr.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_set>

namespace zenmar::netip {
namespace {

TEST(AddrTest, ParsesAndPrintsCanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
    int bits;
  };
  // The expected outputs show the compression rules: "1:2:3:4:5:6:7::" prints with a trailing ":0"
  // because one zero group is never compressed, and an embedded IPv4 prints as hex unless the
  // address is IPv4-mapped.
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"10.1.0.5", "10.1.0.5", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"fd00::5", "fd00::5", 128},
      {"FD00:0:0:0:0:0:0:5", "fd00::5", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},   // first of two equal runs
      {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0", 128},     // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // a single zero group stays
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
      {"fe80::6aa3:ff:fe00:b", "fe80::6aa3:ff:fe00:b", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
  };
  for (const auto& c : cases) {
    auto a = Addr::parse(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().text();
    EXPECT_EQ(a->String(), c.out) << c.in;
    EXPECT_EQ(a->bit_len(), c.bits) << c.in;
    // The printed form parses back to the same address.
    auto again = Addr::parse(a->String());
    ASSERT_TRUE(again) << c.out;
    EXPECT_EQ(*again, *a) << c.in;
  }
}

TEST(AddrTest, RejectsMalformedTexts) {
  const char* bad[] = {
      "",          "1.2.3",      "1.2.3.4.5",     "1.2.3.256",      "01.2.3.4",  "1.2.3.04",
      "1..3.4",    "1.2.3.4.",   " 1.2.3.4",      "1.2.3.4 ",       "1.2.3.-4",  "abc",
      "%eth0",     ":",          ":::",           "1::2::3",        "1:2:3:4:5:6:7:8:9",
      "12345::",   "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::", "::1%",     "fe80::1:",  ":1::",
      "::ffff:1.2.3", "1.2.3.4::", "::1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4", "g::1",
  };
  for (const char* s : bad) {
    auto a = Addr::parse(s);
    EXPECT_FALSE(a) << "accepted " << s << " as " << (a ? a->String() : "");
    if (!a) {
      // Every failure comes through parse_error, whose message starts with "ParseAddr(".
      EXPECT_NE(a.error().text().find("ParseAddr"), std::string::npos);
    }
  }
}

TEST(AddrTest, AbsentAddressIsEmptyText) {
  Addr a;
  EXPECT_FALSE(a.is_valid());
  EXPECT_EQ(a.String(), "");
  EXPECT_EQ(a.bit_len(), 0);
  EXPECT_FALSE(a.is_4());
  EXPECT_FALSE(a.is_6());
}

TEST(AddrTest, Classification) {
  struct Case {
    const char* in;
    bool loopback, priv, link_local, unspecified, multicast, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"10.1.2.3", false, true, false, false, false, true},
      {"172.16.0.1", false, true, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"192.168.1.1", false, true, false, false, false, true},
      {"fd00::5", false, true, false, false, false, true},
      {"169.254.1.1", false, false, true, false, false, false},
      {"fe80::1", false, false, true, false, false, false},
      {"0.0.0.0", false, false, false, true, false, false},
      {"::", false, false, false, true, false, false},
      {"224.0.0.1", false, false, false, false, true, false},
      {"ff02::1", false, false, false, false, true, false},
      {"8.8.8.8", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto a = Addr::parse(c.in).value();
    EXPECT_EQ(a.is_loopback(), c.loopback) << c.in;
    EXPECT_EQ(a.is_private(), c.priv) << c.in;
    EXPECT_EQ(a.is_link_local_unicast(), c.link_local) << c.in;
    EXPECT_EQ(a.is_unspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.is_multicast(), c.multicast) << c.in;
    EXPECT_EQ(a.is_global_unicast(), c.global) << c.in;
  }
}

TEST(AddrTest, MappedAddressesStaySixUntilUnmapped) {
  auto mapped = Addr::parse("::ffff:10.0.0.1").value();
  auto plain = Addr::parse("10.0.0.1").value();
  EXPECT_TRUE(mapped.is_6());
  EXPECT_TRUE(mapped.is_4in6());
  // The mapped and plain addresses share their as16 bytes but differ in kind, so they compare
  // unequal until unmap.
  EXPECT_NE(mapped, plain);
  EXPECT_EQ(mapped.unmap(), plain);
  EXPECT_EQ(plain.unmap(), plain);
  EXPECT_EQ(plain.as16(), mapped.as16());
  EXPECT_EQ(plain.with_zone("eth0").zone(), "");  // IPv4 takes no zone
}

TEST(AddrTest, OrderingAndHashingServeAsMapKeys) {
  std::vector<std::string> texts = {"fe80::1%b", "fe80::1%a", "fe80::1", "::1", "10.0.0.2", "10.0.0.1", ""};
  std::set<Addr> ordered;
  std::unordered_set<Addr> hashed;
  for (const auto& t : texts) {
    Addr a = t.empty() ? Addr() : Addr::parse(t).value();
    ordered.insert(a);
    hashed.insert(a);
    // Inserting twice checks that equal values hash alike and collapse; the final size of 7 shows
    // that addresses differing only in zone stay distinct.
    hashed.insert(a);
  }
  EXPECT_EQ(hashed.size(), texts.size());
  std::vector<std::string> got;
  for (const auto& a : ordered) got.push_back(a.String());
  // Absent first, then IPv4, then IPv6 by value, zone last.
  EXPECT_EQ(got, (std::vector<std::string>{"", "10.0.0.1", "10.0.0.2", "::1", "fe80::1", "fe80::1%a", "fe80::1%b"}));
}

TEST(AddrTest, FromSliceChoosesFamilyByLength) {
  const uint8_t four[4] = {1, 2, 3, 4};
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(Addr::from_slice(four).String(), "1.2.3.4");
  // Five bytes match neither family length, so from_slice returns the absent address.
  EXPECT_FALSE(Addr::from_slice(five).is_valid());
  EXPECT_EQ(Addr::ipv6_loopback().String(), "::1");
}

}  // namespace
}  // namespace zenmar::netip
