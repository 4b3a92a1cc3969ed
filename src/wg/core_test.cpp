// The handshake functions on their own, message codecs, the replay window
// and the allowed-IPs table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "wg/allowed_ips.h"
#include "wg/handshake.h"
#include "wg/message.h"
#include "wg/replay.h"

namespace zenmar::wg {
namespace {

using std::chrono::steady_clock;

TEST(Handshake, BothSidesDeriveMatchingKeys) {
  // The whole exchange runs once without and once with a preshared key.
  for (bool with_psk : {false, true}) {
    Identity a = Identity::from_private(generate_private());
    Identity b = Identity::from_private(generate_private());
    Key psk{};
    if (with_psk) random_bytes(psk);
    PeerKeys a_sees_b = PeerKeys::make(a, b.public_key, psk);
    PeerKeys b_sees_a = PeerKeys::make(b, a.public_key, psk);
    // Static-static DH agrees from both sides.
    EXPECT_EQ(a_sees_b.static_static, b_sees_a.static_static);

    Handshake ha, hb;
    Initiation init;
    ASSERT_TRUE(create_initiation(a, a_sees_b, ha, 11, tai64n(std::chrono::system_clock::now()), init));
    // The responder finds the sender's PeerKeys by the static key it decrypted; an unknown key
    // yields nullptr.
    auto consumed = consume_initiation(b, init, [&](const Key& k) { return k == a.public_key ? &b_sees_a : nullptr; });
    ASSERT_TRUE(consumed);
    EXPECT_EQ(consumed->remote_static, a.public_key);
    EXPECT_EQ(consumed->sender, 11u);
    accept_initiation(hb, *consumed, steady_clock::now());
    Response resp;
    ASSERT_TRUE(create_response(b_sees_a, hb, 22, resp));
    // The response is addressed to the initiator's sender index 11.
    EXPECT_EQ(resp.receiver, 11u);
    ASSERT_TRUE(consume_response(a, a_sees_b, ha, resp));
    // Matching transcript hashes show that both sides processed the same messages.
    EXPECT_EQ(ha.hash, hb.hash);
    auto ka = derive_transport_keys(ha);
    auto kb = derive_transport_keys(hb);
    ASSERT_TRUE(ka && kb);
    // One side's sending key is the other's receiving key.
    EXPECT_EQ(ka->send, kb->receive);
    EXPECT_EQ(ka->receive, kb->send);
    EXPECT_NE(ka->send, ka->receive);
    // Derivation wipes the handshake secrets.
    EXPECT_TRUE(is_zero(ha.chaining_key));
    EXPECT_TRUE(is_zero(hb.local_ephemeral));
    // Each handshake keeps its own index and learns the other's: a has 11 and b has 22.
    EXPECT_EQ(ha.local_index, 11u);
    EXPECT_EQ(ha.remote_index, 22u);
  }
}

TEST(Handshake, FailuresLeaveStateAlone) {
  Identity a = Identity::from_private(generate_private());
  Identity b = Identity::from_private(generate_private());
  Identity c = Identity::from_private(generate_private());
  PeerKeys a_sees_b = PeerKeys::make(a, b.public_key, {});
  PeerKeys b_sees_a = PeerKeys::make(b, a.public_key, {});
  Handshake ha;
  Initiation init;
  ASSERT_TRUE(create_initiation(a, a_sees_b, ha, 1, tai64n(std::chrono::system_clock::now()), init));
  auto find = [&](const Key& k) { return k == a.public_key ? &b_sees_a : nullptr; };
  // Not addressed to c; unknown static at b; a flipped bit anywhere sealed.
  EXPECT_FALSE(consume_initiation(c, init, [&](const Key&) { return &b_sees_a; }));
  EXPECT_FALSE(consume_initiation(b, init, [](const Key&) { return nullptr; }));
  // Changes one bit in the sealed static key, the sealed timestamp or the ephemeral key in turn.
  for (int which = 0; which < 3; ++which) {
    Initiation bad = init;
    if (which == 0) bad.sealed_static[3] ^= 0x40;
    if (which == 1) bad.sealed_timestamp[3] ^= 0x40;
    if (which == 2) bad.ephemeral[3] ^= 0x40;
    EXPECT_FALSE(consume_initiation(b, bad, find)) << which;
  }
  auto consumed = consume_initiation(b, init, find);
  ASSERT_TRUE(consumed);
  Handshake hb;
  accept_initiation(hb, *consumed, steady_clock::now());
  Response resp;
  ASSERT_TRUE(create_response(b_sees_a, hb, 2, resp));
  // Snapshot for showing that rejected responses change nothing.
  Handshake before = ha;
  Response bad = resp;
  bad.sealed_empty[0] ^= 1;
  EXPECT_FALSE(consume_response(a, a_sees_b, ha, bad));
  bad = resp;
  // 99 is not a's local index 1.
  bad.receiver = 99;
  EXPECT_FALSE(consume_response(a, a_sees_b, ha, bad));
  EXPECT_EQ(ha.state, HandshakeState::InitiationCreated);
  EXPECT_EQ(ha.chaining_key, before.chaining_key);
  // The untouched response still succeeds after the rejected ones.
  EXPECT_TRUE(consume_response(a, a_sees_b, ha, resp));
  // A second response to the same initiation is refused.
  EXPECT_FALSE(consume_response(a, a_sees_b, ha, resp));
}

TEST(Message, RoundTripsAndRejectsWrongShapes) {
  Initiation i;
  i.sender = 0x01020304;
  random_bytes(i.ephemeral);
  random_bytes(i.mac2);
  std::array<uint8_t, kInitiationSize> ib;
  encode(i, ib);
  EXPECT_EQ(ib[0], 1);
  EXPECT_EQ(ib[4], 0x04);  // little-endian sender
  auto back = decode_initiation(ib);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sender, i.sender);
  EXPECT_EQ(back->ephemeral, i.ephemeral);
  EXPECT_EQ(back->mac2, i.mac2);

  TransportHeader h{7, 0x1122334455667788ull};
  std::array<uint8_t, 32> tb{};
  // The header fills the first 16 bytes; the rest of the buffer stays zero.
  encode_transport_header(h, std::span<uint8_t, 16>(tb.data(), 16));
  auto th = decode_transport_header(tb);
  ASSERT_TRUE(th);
  EXPECT_EQ(th->receiver, 7u);
  EXPECT_EQ(th->counter, h.counter);

  struct Case {
    uint8_t type;
    std::size_t size;
    bool ok;
  };
  // Handshake types 1, 2 and 3 must have exactly 148, 92 and 64 bytes. Type 4 needs at least 32.
  // Types 0, 5 and 255, an empty buffer and a 3-byte one are refused.
  const Case cases[] = {
      {1, 147, false}, {1, 148, true},  {1, 149, false}, {2, 91, false}, {2, 92, true},   {2, 93, false},
      {3, 63, false},  {3, 64, true},   {3, 65, false},  {4, 31, false}, {4, 32, true},   {4, 1500, true},
      {0, 148, false}, {5, 148, false}, {255, 32, false}, {1, 0, false}, {4, 3, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.size, 0);
    if (!d.empty()) d[0] = c.type;
    EXPECT_EQ(classify(d).has_value(), c.ok) << int(c.type) << " " << c.size;
    // Only accepted shapes are changed, and only when byte 2 exists.
    if (c.ok && c.size > 3) {
      d[2] = 1;  // reserved bytes must be zero
      EXPECT_FALSE(classify(d).has_value());
    }
  }
}

TEST(Replay, WindowTable) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // Table 2 uses W directly, so the cases follow the filter's window size.
  const uint64_t W = ReplayFilter::kWindow;
  const std::vector<std::vector<Step>> tables = {
      // in order, duplicates, a reordered one inside the window
      {{0, true}, {1, true}, {1, false}, {3, true}, {2, true}, {2, false}, {0, false}},
      // a jump, then the far edge of the window: W behind is in, W+1 behind is out
      {{20000, true}, {20000 - W, true}, {20000 - W - 1, false}, {19999, true}, {20000, false}},
      // a jump far beyond the ring clears every block
      {{10, true}, {100000, true}, {10, false}, {100000 - 64, true}, {100000 - 64, false}},
      // the message limit
      {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {UINT64_MAX, false}},
  };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    ReplayFilter f;
    // Each table starts with a fresh filter, so the steps are cumulative only within a table.
    for (const auto& s : tables[t]) EXPECT_EQ(f.accept(s.counter), s.accepted) << "table " << t << " counter " << s.counter;
  }
  // Every counter of a shuffled block within the window is accepted exactly once.
  ReplayFilter f;
  std::vector<uint64_t> order;
  for (uint64_t i = 0; i < 3000; ++i) order.push_back(i);
  for (std::size_t i = 0; i + 7 < order.size(); i += 7) std::swap(order[i], order[i + 7]);
  for (uint64_t c : order) EXPECT_TRUE(f.accept(c)) << c;
  // A second pass over the same counters refuses every one as a duplicate.
  for (uint64_t c : order) EXPECT_FALSE(f.accept(c)) << c;
  EXPECT_GE(W, 2048u);
}

// Helpers that dereference the parse result, so they only suit literals known to parse.
netip::Prefix P(std::string_view s) { return *netip::Prefix::parse(s); }
netip::Addr A(std::string_view s) { return *netip::Addr::parse(s); }

TEST(AllowedIPs, LongestPrefixTable) {
  AllowedIPs t;
  t.insert(P("0.0.0.0/0"), 1);
  t.insert(P("10.0.0.0/8"), 2);
  t.insert(P("10.1.0.0/16"), 3);
  t.insert(P("10.1.2.3/32"), 4);
  t.insert(P("10.1.7.9/24"), 5);  // stored masked: 10.1.7.0/24
  t.insert(P("fd00::/8"), 6);
  t.insert(P("fd00:1::/32"), 7);
  t.insert(P("fd00:1::1/128"), 8);
  struct Case {
    const char* addr;
    std::optional<uint64_t> peer;
  };
  const Case cases[] = {
      {"8.8.8.8", 1},      {"10.9.9.9", 2},   {"10.1.9.9", 3},     {"10.1.2.3", 4},  {"10.1.2.4", 3},
      {"10.1.7.200", 5},   {"fd00::5", 6},    {"fd00:1::1", 8},    {"fd00:1::2", 7}, {"fe80::1", std::nullopt},
      {"::ffff:10.1.2.3", std::nullopt},  // a mapped address is IPv6, not IPv4
  };
  for (const auto& c : cases) EXPECT_EQ(t.lookup(A(c.addr)), c.peer) << c.addr;

  // Moving a prefix to another owner; removal only by the owner; removal of a peer.
  t.insert(P("10.1.0.0/16"), 9);
  // Reinserting the /16 for peer 9 moves it instead of adding a second entry.
  EXPECT_EQ(t.lookup(A("10.1.9.9")), 9u);
  // Peer 3 no longer owns the /16, so its removal is refused.
  EXPECT_FALSE(t.remove(P("10.1.0.0/16"), 3));
  EXPECT_TRUE(t.remove(P("10.1.0.0/16"), 9));
  // With the /16 gone, the /8 of peer 2 is the longest match again.
  EXPECT_EQ(t.lookup(A("10.1.9.9")), 2u);
  t.remove_peer(2);
  EXPECT_EQ(t.lookup(A("10.1.9.9")), 1u);
  EXPECT_EQ(t.prefixes_of(5), std::vector<netip::Prefix>{P("10.1.7.0/24")});
  t.insert(P("::/0"), 10);
  EXPECT_EQ(t.lookup(A("2001:db8::1")), 10u);
  t.remove_peer(1);
  EXPECT_EQ(t.lookup(A("8.8.8.8")), std::nullopt);
  // A span of neither 4 nor 16 bytes is rejected before any lookup.
  EXPECT_EQ(t.lookup(std::span<const uint8_t>()), std::nullopt);
}


// The nanoseconds field is rounded down to a multiple of 2^24. 16777215 ns gives 0 and 16777216
// gives 0x01000000. 123456789 ns gives 7 × 16777216, hence 07000000, and 999999999 gives 59 ×
// 16777216, hence 3b000000.
TEST(Handshake, InitiationTimestampIsRoundedDown) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1704067200));
  struct Case {
    int64_t ns;
    const char* hex_nanos;  // the last 4 bytes of the TAI64N label
  };
  const Case cases[] = {
      {0, "00000000"},         {1, "00000000"},         {16777215, "00000000"},
      {16777216, "01000000"},  {123456789, "07000000"}, {999999999, "3b000000"},
  };
  for (const auto& c : cases) {
    // The nanoseconds are converted to the clock's own duration before being added to the
    // whole-second base.
    Timestamp ts = initiation_timestamp(base + duration_cast<system_clock::duration>(nanoseconds(c.ns)));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", ts[8], ts[9], ts[10], ts[11]);
    EXPECT_STREQ(hex, c.hex_nanos) << c.ns;
    // The seconds stay exact.
    Timestamp exact = tai64n(base);
    // Only the nanoseconds lose precision: the first 8 bytes equal those of tai64n(base).
    EXPECT_TRUE(std::equal(ts.begin(), ts.begin() + 8, exact.begin())) << c.ns;
  }
}
}  // namespace
}  // namespace zenmar::wg
