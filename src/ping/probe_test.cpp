/*
 * Checks the probe's exact byte layout, its encode and decode round trip, the 28-byte minimum, and
 * the classifier's bounds on the first byte and the magic.
 */
#include "ping/probe.h"

#include <vector>

#include <gtest/gtest.h>

namespace zenmar::ping {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PingProbe, LayoutIsLittleEndianAndRoundTrips) {
  const TxID tx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto pong = Encode(Kind::Pong, tx, 0x0102030405060708ull);
  // The sender 0x0102030405060708 appears as bytes 8 down to 1, which proves little-endian order;
  // bytes 6 and 7 are the zero reserved field.
  const Bytes want = {0, 1, 0xF0, 0x9F, 0x91, 0x8B, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                      8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(Bytes(pong.begin(), pong.end()), want);
  auto p = Decode(pong);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_pong());
  EXPECT_EQ(p->tx, tx);
  EXPECT_EQ(p->sender, 0x0102030405060708ull);
  EXPECT_EQ(p->magic, kMagic);
  auto ping = Decode(Encode(Kind::Ping, tx, 7));
  ASSERT_TRUE(ping);
  EXPECT_FALSE(ping->is_pong());
  EXPECT_EQ(ping->sender, 7u);
  // Longer datagrams decode their first 28 bytes.
  Bytes longer(pong.begin(), pong.end());
  longer.push_back(0xEE);
  EXPECT_TRUE(Decode(longer));
  // 27 bytes is one short of kPacketSize, so the final sender field cannot be read.
  auto shortp = Decode(std::span<const uint8_t>(pong).first(27));
  ASSERT_FALSE(shortp);
  EXPECT_TRUE(is(shortp.error(), ErrShortPacket()));
}

TEST(PingProbe, Classifier) {
  auto good = Encode(Kind::Ping, stun::NewTxID(), 1);
  Bytes ok(good.begin(), good.end());
  Bytes short27(good.begin(), good.begin() + 27);
  // 0x40 is 64, the first rejected value, while 0x3F is the last one accepted.
  Bytes high = ok;
  high[0] = 0x40;
  Bytes below = ok;
  below[0] = 0x3F;
  Bytes bad_magic = ok;
  bad_magic[5] ^= 1;
  // A real STUN request must be rejected, since its bytes 2..5 never equal the magic.
  auto req = stun::Request(stun::NewTxID());
  Bytes stun_req(req.begin(), req.end());
  struct Case {
    const char* name;
    Bytes datagram;
    bool want;
  };
  const Case cases[] = {{"probe", ok, true},           {"27 bytes", short27, false}, {"first byte 0x40", high, false},
                        {"first byte 0x3f", below, true}, {"bad magic", bad_magic, false}, {"STUN request", stun_req, false}};
  for (const auto& c : cases) EXPECT_EQ(Is(c.datagram), c.want) << c.name;
}

}  // namespace
}  // namespace zenmar::ping
