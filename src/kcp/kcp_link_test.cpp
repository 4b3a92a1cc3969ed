// Two engines joined by a seeded in-memory link that loses, duplicates and
// reorders datagrams: a long stream (or message sequence) must arrive
// intact and in order, also across the 2^32 wrap of sequence numbers and
// clock values.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kcp/kcp.h"
#include "kcp/kcp_test_util.h"

namespace zenmar::kcp {
namespace {

// Simulated one-way channel: send decides loss and duplication, and gives each copy a due time of
// now plus delay plus a jitter below jitter_. deliver later feeds the copies that are due into the
// receiving engine. The seed makes a case repeat the same losses and delays.
class Link {
 public:
  Link(uint32_t seed, int loss_pct, int dup_pct, uint32_t delay, uint32_t jitter)
      : rng_(seed), loss_(loss_pct), dup_(dup_pct), delay_(delay), jitter_(jitter) {}

  void send(std::span<const uint8_t> d, uint32_t now) {
    ++sent_;
    // A roll of 0..99 below loss_ drops the datagram after it is counted, so loss 10 drops about
    // one in ten, and sent() includes drops.
    if (static_cast<int>(rng_() % 100) < loss_) return;
    int copies = static_cast<int>(rng_() % 100) < dup_ ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      // Jitter 0 skips the modulo, which would divide by zero; due may wrap past 2^32 near the
      // clock wrap.
      uint32_t due = now + delay_ + (jitter_ ? static_cast<uint32_t>(rng_() % jitter_) : 0);
      // order_ breaks ties between equal due times, so copies due in the same ms arrive in send
      // order.
      queue_.push_back({due, order_++, {d.begin(), d.end()}});
    }
  }

  // Hands every datagram due by now to the engine, earliest first.
  void deliver(uint32_t now, KCP& to) {
    std::vector<Item> due;
    // Items whose due time is still ahead stay in front in their order; the due ones gather at the
    // tail, which is moved out and erased.
    auto split = std::stable_partition(queue_.begin(), queue_.end(),
                                       [now](const Item& it) { return diff32(now, it.due) < 0; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(queue_.end()));
    queue_.erase(split, queue_.end());
    // Wrapping order: for due values 0xFFFFFFF0 and 0x10, diff32 puts 0xFFFFFFF0 first, which
    // plain < would not.
    std::sort(due.begin(), due.end(), [](const Item& a, const Item& b) {
      return diff32(a.due, b.due) < 0 || (a.due == b.due && a.order < b.order);
    });
    for (auto& it : due) ASSERT_EQ(to.Input(it.bytes, true, false), 0);
  }

  uint64_t sent() const { return sent_; }

 private:
  struct Item {
    uint32_t due;
    uint64_t order;
    std::vector<uint8_t> bytes;
  };
  std::mt19937 rng_;
  int loss_, dup_;
  uint32_t delay_, jitter_;
  std::vector<Item> queue_;
  uint64_t order_ = 0;
  uint64_t sent_ = 0;
};

struct LinkCase {
  const char* name;
  bool stream;
  int loss_pct, dup_pct;
  uint32_t jitter;  // ms of random extra delay (reordering)
  int nodelay, interval, resend, nc;
  uint32_t start_sn, start_clock;
  uint32_t seed;
};

class KCPLink : public testing::TestWithParam<LinkCase> {};

TEST_P(KCPLink, DeliversLongStreamIntact) {
  const LinkCase& c = GetParam();
  base::FakeClock clock{at_ms(c.start_clock)};
  // Both directions use a 20 ms delay; different seeds make each direction lose and reorder
  // different datagrams.
  Link ab(c.seed, c.loss_pct, c.dup_pct, 20, c.jitter);
  Link ba(c.seed + 1, c.loss_pct, c.dup_pct, 20, c.jitter);
  KCP a(0xC0FFEE, [&](std::span<const uint8_t> d) { ab.send(d, now_ms(clock)); }, clock);
  KCP b(0xC0FFEE, [&](std::span<const uint8_t> d) { ba.send(d, now_ms(clock)); }, clock);
  KCPTestAccess::start_at(a, c.start_sn);
  KCPTestAccess::start_at(b, c.start_sn);
  for (KCP* k : {&a, &b}) {
    k->SetStreamMode(c.stream);
    k->NoDelay(c.nodelay, c.interval, c.resend, c.nc);
    k->WndSize(128, 128);
  }

  // What the writer sends: 1 MB in writes of random size.
  std::mt19937 rng(c.seed);
  std::vector<std::vector<uint8_t>> writes;
  std::size_t total = 0;
  // Writes of 1 to 5000 random bytes until at least 1 MiB; the last may overshoot, so total is the
  // exact count to expect.
  while (total < (1u << 20)) {
    std::size_t n = 1 + rng() % 5000;
    std::vector<uint8_t> w(n);
    for (auto& x : w) x = static_cast<uint8_t>(rng());
    total += n;
    writes.push_back(std::move(w));
  }

  std::vector<uint8_t> got_stream;
  std::vector<std::vector<uint8_t>> got_messages;
  std::vector<uint8_t> buf(1 << 16);
  std::size_t next_write = 0, received = 0;
  // next_a and next_b hold the step at which each engine flushes again, from the delay its last
  // flush returned.
  uint32_t t = 0, next_a = 0, next_b = 0;
  const uint32_t limit = 600000;  // ms of simulated time
  for (; t < limit && received < total; ++t) {
    set_ms(clock, c.start_clock + t);
    uint32_t now = now_ms(clock);
    ab.deliver(now, b);
    ba.deliver(now, a);
    // Keeps a's waiting segments (queued plus in flight) below 256, so the writer follows the
    // link's pace.
    while (next_write < writes.size() && a.WaitSnd() < 256) {
      ASSERT_EQ(a.Send(writes[next_write]), 0);
      ++next_write;
    }
    // Reads until Recv has nothing; the 64 KiB buffer exceeds any single write, so every message
    // fits.
    for (int n; (n = b.Recv(buf)) > 0;) {
      received += static_cast<std::size_t>(n);
      if (c.stream) {
        got_stream.insert(got_stream.end(), buf.begin(), buf.begin() + n);
      } else {
        got_messages.emplace_back(buf.begin(), buf.begin() + n);
      }
    }
    if (t == next_a) next_a = t + a.flush(false);
    if (t == next_b) next_b = t + b.flush(false);
  }
  ASSERT_EQ(received, total) << "stalled after " << t << " ms";
  RecordProperty("simulated_ms", static_cast<int>(t));
  RecordProperty("datagrams", static_cast<int>(ab.sent() + ba.sent()));
  // The wrap cases must really cross the wrap of both counters.
  if (c.start_sn > 0xF0000000u) {
    EXPECT_LT(a.snd_nxt(), c.start_sn) << "sequence numbers did not wrap";
  }
  if (c.start_clock > 0xF0000000u) {
    EXPECT_LT(now_ms(clock), c.start_clock) << "clock did not wrap";
  }

  if (c.stream) {
    std::vector<uint8_t> want;
    for (auto& w : writes) want.insert(want.end(), w.begin(), w.end());
    EXPECT_TRUE(got_stream == want);
  } else {
    EXPECT_TRUE(got_messages == writes);
  }
  EXPECT_EQ(b.rcv_nxt(), a.snd_nxt());
  EXPECT_EQ(b.rcv_nxt() - c.start_sn, a.snd_nxt() - c.start_sn);

  // Let the last acknowledgements through: the sender's buffer drains.
  for (uint32_t end = t + 30000; t < end && a.WaitSnd() > 0; ++t) {
    set_ms(clock, c.start_clock + t);
    ab.deliver(now_ms(clock), b);
    ba.deliver(now_ms(clock), a);
    if (t >= next_a) next_a = t + a.flush(false);
    if (t >= next_b) next_b = t + b.flush(false);
  }
  EXPECT_EQ(a.WaitSnd(), 0);
  EXPECT_TRUE(b.rcv_buf().empty());
}

// nc 0 keeps congestion control on; the wrap cases start sequence numbers and clock just below
// 2^32.
INSTANTIATE_TEST_SUITE_P(
    Links, KCPLink,
    testing::Values(
        LinkCase{"clean_stream", true, 0, 0, 0, 0, 10, 0, 1, 0, 0, 1},
        LinkCase{"lossy_reordering_duplicating_stream", true, 10, 5, 30, 0, 10, 0, 1, 0, 0, 2},
        LinkCase{"lossy_messages", false, 20, 5, 30, 0, 10, 0, 1, 0, 0, 3},
        LinkCase{"congestion_control_on", true, 10, 5, 30, 0, 20, 0, 0, 0, 0, 4},
        LinkCase{"nodelay_fast_resend", false, 15, 10, 40, 1, 10, 2, 1, 0, 0, 5},
        LinkCase{"wrap_sequence_and_clock", true, 10, 5, 30, 0, 10, 0, 1, 0xFFFFFE00u, 0xFFFFFF00u, 6},
        LinkCase{"wrap_messages_congestion", false, 5, 5, 30, 0, 10, 2, 0, 0xFFFFFF80u, 0xFFFFFF80u, 7}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zenmar::kcp
