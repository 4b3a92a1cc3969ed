/*
 * Tests the peer id mapping in both directions and through IPv6, the parser on accepted and
 * rejected notations with its exact error text, and UnmarshalText on storage of several sizes.
 */
#include "mac/hardware_addr.h"

#include <gtest/gtest.h>

namespace zenmar::mac {
namespace {

TEST(HardwareAddrTest, PeerIdMapping) {
  struct Case {
    uint64_t id;
    const char* text;
    uint64_t back;
    const char* ipv6;
  };
  // PeerID returns only the low 32 bits, so ids with higher bits set come back smaller, as the
  // last two cases show.
  const Case cases[] = {
      {0, "68:a3:00:00:00:00", 0, "fe80::6aa3:ff:fe00:0"},
      {11, "68:a3:00:00:00:0b", 11, "fe80::6aa3:ff:fe00:b"},
      {258, "68:a3:00:00:01:02", 258, "fe80::6aa3:ff:fe00:102"},
      {0xFFFFFFFF, "68:a3:ff:ff:ff:ff", 0xFFFFFFFF, "fe80::6aa3:ffff:feff:ffff"},
      // Bit 32 lands on bit 0 of byte 1, which 0xA3 already sets.
      {(uint64_t{1} << 32) + 5, "68:a3:00:00:00:05", 5, "fe80::6aa3:ff:fe00:5"},
      // Bits 32..47 are ORed into the prefix, bits 48..63 dropped.
      {0xABCD'1234'0000'0007ull, "7a:b7:00:00:00:07", 7, "fe80::78b7:ff:fe00:7"},
  };
  for (const auto& c : cases) {
    HardwareAddr hw = FromPeerID(c.id);
    EXPECT_EQ(hw.String(), c.text) << c.id;
    EXPECT_EQ(hw.PeerID(), c.back) << c.id;
    EXPECT_EQ(hw.ToIPv6().String(), c.ipv6) << c.id;
  }
  // PeerID reads bytes 2..5 only, so an address without the 68:a3 prefix still yields 258.
  EXPECT_EQ(HardwareAddr::Parse("00:00:00:00:01:02").value().PeerID(), 258u);
  EXPECT_EQ(HardwareAddr::Parse("68:a3:00:00:01:02").value().PeerID(), 258u);
  EXPECT_EQ(HardwareAddr::Parse("68:a3:00:00:00:0b").value().ToIPv6().String(), "fe80::6aa3:ff:fe00:b");
}

TEST(HardwareAddrTest, ParsesTheUsualNotations) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"68:a3:00:00:00:0b", "68:a3:00:00:00:0b"},
      {"68:A3:00:00:00:0B", "68:a3:00:00:00:0b"},
      {"68-a3-00-00-00-0b", "68:a3:00:00:00:0b"},
      {"68a3.0000.000b", "68:a3:00:00:00:0b"},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
      {"0200.5e10.0000.0001", "02:00:5e:10:00:00:00:01"},
      {"68a3.0000.000b.0000", "68:a3:00:00:00:0b:00:00"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
  };
  for (const auto& c : cases) {
    auto hw = HardwareAddr::Parse(c.in);
    ASSERT_TRUE(hw) << c.in << ": " << hw.error().text();
    EXPECT_EQ(hw->String(), c.out);
  }
  // Each rejection comes from one check. "" and the 12- and 13-character inputs fail the
  // 14-character minimum. 5 and 7 bytes fail the allowed lengths. The trailing separator breaks
  // the length count. "68a3:0000.000b" and the spaced form have neither ':' or '-' at index 2 nor
  // '.' at index 4.
  const char* bad[] = {"",
                       "68:a3:00:00:00",            // 5 bytes
                       "68:a3:00:00:00:00:00",      // 7 bytes
                       "68:a3:00-00:00:0b",         // mixed separators
                       "68:a3:00:00:00:0g",         // not hex
                       "68:a3:00:00:00:0b:",        // trailing separator
                       "68a3.0000.000",             // short group
                       "68a3.0000.00x0",            // not hex
                       "68a3:0000.000b",            // wrong separator
                       "68a30000000b",              // no separators
                       "68 a3 00 00 00 0b"};
  for (const char* s : bad) {
    auto hw = HardwareAddr::Parse(s);
    ASSERT_FALSE(hw) << s;
    EXPECT_EQ(hw.error().text(), std::string("address ") + s + ": invalid MAC address");
  }
}

TEST(HardwareAddrTest, UnmarshalTextFillsExistingStorage) {
  HardwareAddr six(std::vector<uint8_t>(6, 0xEE));
  ASSERT_TRUE(six.UnmarshalText("68:a3:00:00:00:0b"));
  EXPECT_EQ(six.String(), "68:a3:00:00:00:0b");

  // Only as many bytes as the address already holds are overwritten: four keeps the first four
  // parsed bytes, and eight keeps its last two 0xEE bytes.
  HardwareAddr four(std::vector<uint8_t>(4, 0xEE));
  ASSERT_TRUE(four.UnmarshalText("68:a3:00:00:00:0b"));
  EXPECT_EQ(four.String(), "68:a3:00:00");

  HardwareAddr eight(std::vector<uint8_t>(8, 0xEE));
  ASSERT_TRUE(eight.UnmarshalText("68:a3:00:00:00:0b"));
  EXPECT_EQ(eight.String(), "68:a3:00:00:00:0b:ee:ee");

  HardwareAddr empty;
  ASSERT_TRUE(empty.UnmarshalText("68:a3:00:00:00:0b"));
  EXPECT_TRUE(empty.empty());

  // A failed parse leaves the earlier bytes as they were.
  EXPECT_FALSE(six.UnmarshalText("nonsense"));
  EXPECT_EQ(six.String(), "68:a3:00:00:00:0b");
  EXPECT_EQ(HardwareAddr().String(), "");
  EXPECT_EQ(FromPeerID(11).MarshalText(), "68:a3:00:00:00:0b");
}

}  // namespace
}  // namespace zenmar::mac
