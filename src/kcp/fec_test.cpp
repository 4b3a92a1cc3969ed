#include "kcp/fec.h"

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kcp/fec_test_util.h"

namespace zenmar::kcp {
namespace {

std::vector<std::vector<uint8_t>> datagrams(std::mt19937& rng, int n) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> d(24 + rng() % 1300);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<RebuiltShard> feed(FecDecoder& dec, const std::vector<uint8_t>& pkt) {
  std::vector<RebuiltShard> out;
  dec.decode(pkt, out);
  return out;
}

TEST(FecPacket, Classification) {
  EXPECT_TRUE(is_fec_packet(std::vector<uint8_t>{0, 0, 0, 0, 0xF1, 0x00, 2, 0}));
  EXPECT_TRUE(is_fec_packet(std::vector<uint8_t>{0, 0, 0, 0, 0xF2, 0x00}));
  EXPECT_FALSE(is_fec_packet(std::vector<uint8_t>{0, 0, 0, 0, 0xF1, 0x01, 2, 0}));
  EXPECT_FALSE(is_fec_packet(std::vector<uint8_t>{0, 0, 0, 0, 81, 0, 0, 0}));  // KCP push, frg 0
  EXPECT_FALSE(is_fec_packet(std::vector<uint8_t>{0, 0, 0, 0, 0xF1}));

  struct Case {
    std::vector<uint8_t> shard;
    std::vector<uint8_t> payload;
  };
  const Case cases[] = {
      {{5, 0, 'a', 'b', 'c', 0, 0}, {'a', 'b', 'c'}},  // padding after size ignored
      {{2, 0, 'a'}, {}},
      {{1, 0, 'a'}, {}},       // size below its own field
      {{9, 0, 'a', 'b'}, {}},  // size beyond the shard
      {{5}, {}},
  };
  for (const auto& c : cases) {
    auto p = rebuilt_payload(c.shard);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()), c.payload);
  }
}

struct GroupCase {
  const char* name;
  std::set<int> lost;  // shard indices (0..9 data, 10..12 parity) not delivered
  bool shuffle;
  std::set<int> rebuilt;
  std::size_t rx_after;  // packets still stored after the group
};

TEST(FecDecoder, RebuildsLostDataShardsOfAGroup) {
  const GroupCase cases[] = {
      {"all data, no parity", {10, 11, 12}, false, {}, 0},
      {"everything", {}, false, {}, 3},
      {"one data lost, one parity", {4, 11, 12}, false, {4}, 0},
      {"first data lost", {0}, false, {0}, 2},
      {"three data lost", {1, 5, 9}, false, {1, 5, 9}, 0},
      {"three data lost, shuffled", {0, 2, 3}, true, {0, 2, 3}, 0},
      {"two data and a parity lost", {7, 8, 10}, true, {7, 8}, 0},
      {"four lost: cannot rebuild", {1, 2, 3, 10}, false, {}, 9},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock{at_ms(500)};
    auto dec = FecDecoder::create(10, 3, clock);
    ASSERT_TRUE(dec);
    const uint32_t first = 13 * 1000;
    auto data = datagrams(rng, 10);
    auto packets = fec_group(first, data, 3);
    std::vector<int> order;
    for (int i = 0; i < 13; ++i) {
      if (!c.lost.count(i)) order.push_back(i);
    }
    if (c.shuffle) std::shuffle(order.begin(), order.end(), rng);

    std::vector<RebuiltShard> got;
    for (int i : order) {
      auto out = feed(*dec, packets[static_cast<std::size_t>(i)]);
      for (auto& s : out) got.push_back(std::move(s));
    }
    ASSERT_EQ(got.size(), c.rebuilt.size());
    // Each rebuilt shard is the lost packet from offset 6 on: its size
    // field, then the datagram, then zeros up to the group's longest.
    std::set<int> matched;
    for (auto& s : got) {
      auto payload = rebuilt_payload(s.bytes());
      for (int i : c.rebuilt) {
        const auto& pkt = packets[static_cast<std::size_t>(i)];
        if (std::equal(pkt.begin() + 6, pkt.end(), s.bytes().begin()) &&
            std::vector<uint8_t>(payload.begin(), payload.end()) == data[static_cast<std::size_t>(i)]) {
          matched.insert(i);
          for (std::size_t k = pkt.size() - 6; k < s.len; ++k) ASSERT_EQ(s.bytes()[k], 0);
        }
      }
    }
    EXPECT_EQ(matched, c.rebuilt);
    // Complete or rebuilt groups are released; parity arriving after that
    // waits alone (for the limit or the expiry).
    EXPECT_EQ(dec->rx_size(), c.rx_after);
  }
}

// The decoder of a (10, 3) group rebuilds whichever three data shards are
// lost, from the seven others and the three parity shards.
TEST(FecDecoder, TenThreeRebuildsAnyThreeLostDataShards) {
  base::FakeClock clock{at_ms(0)};
  auto dec = FecDecoder::create(10, 3, clock);
  std::mt19937 rng(21);
  uint32_t group = 0;
  int combos = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = a + 1; b < 10; ++b) {
      for (int c = b + 1; c < 10; ++c) {
        auto data = datagrams(rng, 10);
        auto pk = fec_group(13 * group++, data, 3);
        std::vector<RebuiltShard> out;
        for (int i = 0; i < 13; ++i) {
          if (i != a && i != b && i != c) dec->decode(pk[static_cast<std::size_t>(i)], out);
        }
        ASSERT_EQ(out.size(), 3u);
        const int lost[] = {a, b, c};
        for (int k = 0; k < 3; ++k) {
          auto p = rebuilt_payload(out[static_cast<std::size_t>(k)].bytes());
          ASSERT_EQ(std::vector<uint8_t>(p.begin(), p.end()), data[static_cast<std::size_t>(lost[k])]);
        }
        ASSERT_EQ(dec->rx_size(), 0u);
        ++combos;
      }
    }
  }
  EXPECT_EQ(combos, 120);
}

TEST(FecDecoder, AdoptsTheSendersShapeFromSamples) {
  base::FakeClock clock{at_ms(0)};
  auto dec = FecDecoder::create(1, 1, clock);
  ASSERT_TRUE(dec);
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> all;
  std::vector<std::vector<std::vector<uint8_t>>> payloads;
  for (int g = 0; g < 4; ++g) {
    payloads.push_back(datagrams(rng, 10));
    auto pk = fec_group(static_cast<uint32_t>(13 * g), payloads.back(), 3);
    all.insert(all.end(), pk.begin(), pk.end());
  }
  int adopted_at = -1;
  std::vector<RebuiltShard> out;
  for (int i = 0; i < static_cast<int>(all.size()); ++i) {
    // Group 2 loses its data shard 6 (seqid 32).
    if (i == 32) continue;
    dec->decode(all[static_cast<std::size_t>(i)], out);
    if (adopted_at < 0) {
      if (dec->data_shards() == 10) {
        adopted_at = i;
      } else {
        EXPECT_EQ(dec->rx_size(), 0u) << "stored before the shape was known, packet " << i;
      }
    }
  }
  // Edges needed: parity 12 -> data 13 and data 22 -> parity 23.
  EXPECT_EQ(adopted_at, 23);
  EXPECT_EQ(dec->data_shards(), 10);
  EXPECT_EQ(dec->parity_shards(), 3);
  EXPECT_EQ(dec->rx_limit(), 39u);
  EXPECT_FALSE(dec->should_tune());
  ASSERT_EQ(out.size(), 1u);
  auto p = rebuilt_payload(out[0].bytes());
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()), payloads[2][6]);
}

// Losses among the first packets, while the decoder still learns the
// shape: what it rebuilds must be what was sent. (Losing packet 0 once made
// an unsampled slot look like a parity packet before packet 1, and the
// decoder took 9 data shards a group, rebuilding parity as data.)
TEST(FecDecoder, LossesWhileLearningTheShapeRebuildNothingFalse) {
  const std::vector<std::set<uint32_t>> cases = {{0}, {0, 12}, {0, 1}, {10}, {0, 13}, {0, 25, 26}};
  for (const auto& lost : cases) {
    SCOPED_TRACE(::testing::PrintToString(lost));
    base::FakeClock clock{at_ms(0)};
    auto dec = FecDecoder::create(1, 1, clock);
    ASSERT_TRUE(dec);
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> sent;  // data payloads by seqid (parity: empty)
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t g = 0; g < 8; ++g) {
      auto payloads = datagrams(rng, 10);
      auto pk = fec_group(13 * g, payloads, 3);
      packets.insert(packets.end(), pk.begin(), pk.end());
      sent.insert(sent.end(), payloads.begin(), payloads.end());
      sent.insert(sent.end(), 3, {});
    }
    std::set<uint32_t> drop = lost;
    drop.insert(13 * 7 + 4);  // and a data shard of the last group
    std::vector<RebuiltShard> out;
    std::size_t rebuilt = 0;
    for (uint32_t i = 0; i < packets.size(); ++i) {
      if (drop.count(i)) continue;
      out.clear();
      dec->decode(packets[i], out);
      for (auto& r : out) {
        auto p = rebuilt_payload(r.bytes());
        const std::vector<uint8_t> got(p.begin(), p.end());
        // A rebuilt shard is one of the dropped data packets.
        bool known = false;
        for (uint32_t d : drop) known = known || (!sent[d].empty() && sent[d] == got);
        EXPECT_TRUE(known) << "rebuilt " << got.size() << " bytes nobody lost, after packet " << i;
        ++rebuilt;
      }
    }
    EXPECT_EQ(dec->data_shards(), 10);
    EXPECT_EQ(dec->parity_shards(), 3);
    EXPECT_GE(rebuilt, 1u);  // at least the last group's
  }
}

// Sequences of sender shapes, with and without one stray packet of a
// foreign shape (a parity shard where the sender's shape has a data shard).
// Whatever came before, the decoder must settle on the sender's last shape
// and rebuild the data shard lost from the last group.
TEST(FecDecoder, SettlesOnTheSendersShapeAfterShapeChangesAndStrays) {
  struct Step {
    int data, parity, groups;
  };
  struct Case {
    const char* name;
    int start_data, start_parity;
    std::vector<Step> steps;
    int stray_before;  // group index (over all steps) the stray precedes; -1: none
    int want_data, want_parity;
  };
  const Case cases[] = {
      {"steady 10+3", 10, 3, {{10, 3, 6}}, -1, 10, 3},
      {"steady 10+3, a stray", 10, 3, {{10, 3, 6}}, 3, 10, 3},
      {"1+1 learns 10+3, then a stray", 1, 1, {{10, 3, 6}}, 4, 10, 3},
      {"a stray before anything was learned", 1, 1, {{10, 3, 6}}, 0, 10, 3},
      {"sender moves 10+3 to 4+2", 10, 3, {{10, 3, 3}, {4, 2, 50}}, -1, 4, 2},
      {"4+2 then 10+3, a stray at the end", 1, 1, {{4, 2, 50}, {10, 3, 25}}, 72, 10, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock{at_ms(0)};
    auto dec = FecDecoder::create(c.start_data, c.start_parity, clock);
    ASSERT_TRUE(dec);
    std::mt19937 rng(11);
    std::vector<RebuiltShard> out;
    uint32_t next = 0;
    int group = 0, total = 0;
    for (const auto& st : c.steps) total += st.groups;
    std::vector<uint8_t> lost;  // payload of the last group's data shard 2
    for (const auto& st : c.steps) {
      const uint32_t size = static_cast<uint32_t>(st.data + st.parity);
      for (int g = 0; g < st.groups; ++g, ++group) {
        const uint32_t start = (next + size - 1) / size * size;  // groups start on a multiple of their size
        next = start + size;
        if (group == c.stray_before) {
          std::vector<uint8_t> stray = fec_group(0, datagrams(rng, 1), 1)[1];  // a parity packet
          stray[0] = static_cast<uint8_t>(start + 1);  // seqid: a data slot of the group to come
          stray[1] = static_cast<uint8_t>((start + 1) >> 8);
          dec->decode(stray, out);
        }
        auto payloads = datagrams(rng, st.data);
        auto packets = fec_group(start, payloads, st.parity);
        const bool last = group == total - 1;
        if (last) out.clear();
        for (std::size_t i = 0; i < packets.size(); ++i) {
          if (last && i == 2) continue;
          dec->decode(packets[i], out);
        }
        if (last) lost = payloads[2];
      }
    }
    EXPECT_EQ(dec->data_shards(), c.want_data);
    EXPECT_EQ(dec->parity_shards(), c.want_parity);
    EXPECT_FALSE(dec->should_tune());
    ASSERT_EQ(out.size(), 1u);
    auto got = rebuilt_payload(out[0].bytes());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), lost);
  }
}

TEST(FecDecoder, DuplicatesShapeMismatchAndMalformedPacketsYieldNothing) {
  base::FakeClock clock{at_ms(0)};
  auto dec = FecDecoder::create(10, 3, clock);
  std::mt19937 rng(9);
  auto pk = fec_group(0, datagrams(rng, 10), 3);
  std::vector<RebuiltShard> out;

  dec->decode(pk[0], out);
  EXPECT_EQ(dec->rx_size(), 1u);
  dec->decode(pk[0], out);  // duplicate
  EXPECT_EQ(dec->rx_size(), 1u);
  EXPECT_TRUE(out.empty());

  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  };
  std::vector<uint8_t> big(1501, 0);
  big[4] = 0xF1;
  big[0] = 1;
  std::vector<uint8_t> wrong_flag = pk[1];
  wrong_flag[5] = 0x01;  // 0x01F1
  const Case cases[] = {
      {"empty", {}},
      {"shorter than 8", {1, 0, 0, 0, 0xF1, 0, 2}},
      {"flag not FEC", wrong_flag},
      {"larger than a pool buffer", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dec->decode(c.pkt, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(dec->rx_size(), 1u);
    EXPECT_FALSE(dec->should_tune());
  }

  // A parity packet where the assumed shape has a data shard: the shape is
  // in doubt, the packet is not stored and nothing is rebuilt until the
  // samples show a shape (one group of 13 cannot: no edge back to data).
  std::vector<uint8_t> misplaced = pk[11];
  misplaced[0] = 5;  // seqid 5, a data position of (10, 3)
  dec->decode(misplaced, out);
  EXPECT_TRUE(dec->should_tune());
  EXPECT_EQ(dec->rx_size(), 1u);
  for (int i = 1; i < 13; ++i) dec->decode(pk[static_cast<std::size_t>(i)], out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(dec->rx_size(), 1u);
}

TEST(FecDecoder, LimitAndExpiryBoundWhatWaits) {
  base::FakeClock clock{at_ms(0xFFFFFFFFu - 30000)};  // expiry across the clock wrap
  auto dec = FecDecoder::create(10, 3, clock);
  std::mt19937 rng(13);
  std::vector<RebuiltShard> out;
  // One data shard from each of 60 groups: none can complete.
  std::size_t peak = 0;
  for (uint32_t g = 0; g < 60; ++g) {
    auto pk = fec_group(13 * g, datagrams(rng, 10), 3);
    dec->decode(pk[3], out);
    peak = std::max(peak, dec->rx_size());
  }
  EXPECT_EQ(peak, 39u);
  EXPECT_EQ(dec->rx_size(), 39u);

  // Ages: at +60000 nothing is older than 60 s yet; at +60001 all are.
  auto late = fec_group(13 * 100, datagrams(rng, 10), 3);
  clock.advance(std::chrono::milliseconds(60000));
  dec->decode(late[0], out);
  EXPECT_EQ(dec->rx_size(), 39u);  // one in, the oldest out by the limit
  clock.advance(std::chrono::milliseconds(1));
  dec->decode(late[1], out);
  EXPECT_EQ(dec->rx_size(), 2u);  // only the two fresh ones remain
  EXPECT_TRUE(out.empty());
}

TEST(FecDecoder, GroupBelowSequenceWrap) {
  base::FakeClock clock{at_ms(0)};
  auto dec = FecDecoder::create(10, 3, clock);
  std::mt19937 rng(17);
  const uint32_t first = (0xFFFFFFFFu / 13) * 13 - 13;  // last whole group before 2^32
  auto before = fec_group(first - 13, datagrams(rng, 10), 3);
  auto data = datagrams(rng, 10);
  auto pk = fec_group(first, data, 3);
  std::vector<RebuiltShard> out;
  dec->decode(before[2], out);  // an older entry ahead of the group in rx
  for (int i = 0; i < 13; ++i) {
    if (i != 9) dec->decode(pk[static_cast<std::size_t>(i)], out);
  }
  ASSERT_EQ(out.size(), 1u);
  auto p = rebuilt_payload(out[0].bytes());
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()), data[9]);
}

TEST(FecDecoder, CreateNeedsBothCounts) {
  EXPECT_FALSE(FecDecoder::create(10, 0));
  EXPECT_FALSE(FecDecoder::create(0, 3));
  EXPECT_FALSE(FecDecoder::create(250, 10));
  EXPECT_TRUE(FecDecoder::create(1, 1));
}

}  // namespace
}  // namespace zenmar::kcp
