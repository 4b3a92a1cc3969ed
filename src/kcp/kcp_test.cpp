/*
 * Unit tests for one KCP engine: each case builds a fresh Fixture, feeds it datagrams made with
 * one or put_segment, and moves time only through set_ms or advance. It then checks the queues
 * through accessors and checks the segments that flush (or Input with ack-nodelay) hands to the
 * Captured output. The cases cover fragmentation and stream joining, reassembly and Recv, rejected
 * input, duplicate and out-of-window pushes, acks and una, and fast, early and timeout retransmit.
 * They also cover window probing, the round-trip estimate, the congestion window, datagram
 * packing, setting bounds, and returning buffers to the packet pool.
 */
#include "kcp/kcp.h"

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kcp/kcp_test_util.h"

namespace zenmar::kcp {
namespace {

constexpr uint32_t kConv = 0x11223344;

// Byte i is seed + 7i + i/256, cut to 8 bits; the i/256 term makes byte 256 differ from byte 0
// (seed + 1 against seed), so a block shifted by a multiple of 256 is still noticed.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// One datagram holding a single encoded segment, for Input.
std::vector<uint8_t> one(SegmentHeader h, std::span<const uint8_t> data = {}) {
  std::vector<uint8_t> d;
  put_segment(d, h, data);
  return d;
}

struct Fixture {
  // Members are built in declaration order, so clock and out exist before k takes out.output() and
  // the clock.
  explicit Fixture(uint32_t start = 0) : clock(at_ms(start)), k(kConv, out.output(), clock) {}
  base::FakeClock clock;
  Captured out;
  KCP k;

  // Takes and clears all captured output and keeps the sn of each push, so a second call sees only
  // newer output.
  std::vector<uint32_t> pushed_sns() {
    std::vector<uint32_t> sns;
    for (auto& s : out.take()) {
      if (s.h.cmd == kCmdPush) sns.push_back(s.h.sn);
    }
    return sns;
  }
};

// ---- Send: fragmentation and stream appends --------------------------------

struct SendCase {
  const char* name;
  bool stream;
  std::vector<std::size_t> writes;
  int last_ret;
  std::vector<uint32_t> lens;  // queued segment lengths
  std::vector<uint8_t> frgs;
};

// Default mss is 1376 (mtu 1400 less the 24-byte header). In message mode frg counts the fragments
// still to follow: 3000 bytes give 1376, 1376, 248 with frg 2, 1, 0. In stream mode a write first
// tops up the last queued segment to mss (1000 + 500 gives 1376 and 124), and frg stays 0. An
// empty write returns -1, and one needing more than 255 fragments returns -2.
TEST(KCPSend, FragmentsAndStreamAppends) {
  const SendCase cases[] = {
      {"one byte", false, {1}, 0, {1}, {0}},
      {"exactly mss", false, {1376}, 0, {1376}, {0}},
      {"mss plus one", false, {1377}, 0, {1376, 1}, {1, 0}},
      {"3000-byte message", false, {3000}, 0, {1376, 1376, 248}, {2, 1, 0}},
      {"two messages stay apart", false, {1000, 100}, 0, {1000, 100}, {0, 0}},
      {"empty write refused", false, {0}, -1, {}, {}},
      {"256 fragments refused", false, {255 * 1376 + 1}, -2, {}, {}},
      {"stream: 100 after 1000 joins it", true, {1000, 100}, 0, {1100}, {0}},
      {"stream: 500 after 1000 fills then splits", true, {1000, 500}, 0, {1376, 124}, {0, 0}},
      {"stream: large write has frg 0 throughout", true, {3000}, 0, {1376, 1376, 248}, {0, 0, 0}},
      {"stream: full segment is not topped up", true, {1376, 10}, 0, {1376, 10}, {0, 0}},
      {"stream: exact top-up adds no segment", true, {1000, 376}, 0, {1376}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.k.SetStreamMode(c.stream);
    std::vector<uint8_t> all;
    int ret = 0;
    uint8_t seed = 1;
    for (std::size_t n : c.writes) {
      auto data = pattern(n, seed++);
      ret = f.k.Send(data);
      // Only accepted writes join the expected bytes, so a refused write must leave the queue as
      // it was.
      if (ret == 0) all.insert(all.end(), data.begin(), data.end());
    }
    EXPECT_EQ(ret, c.last_ret);
    const auto& q = f.k.snd_queue();
    ASSERT_EQ(q.size(), c.lens.size());
    std::vector<uint8_t> queued;
    for (std::size_t i = 0; i < q.size(); ++i) {
      EXPECT_EQ(q[i].h.len, c.lens[i]) << "segment " << i;
      EXPECT_EQ(q[i].h.frg, c.frgs[i]) << "segment " << i;
      queued.insert(queued.end(), q[i].bytes().begin(), q[i].bytes().end());
    }
    // Read front to back, the queued segments must hold exactly the accepted bytes in order.
    EXPECT_EQ(queued, all);
  }
}

TEST(KCPSend, TwoHundredFiftyFiveFragmentsIsTheLimit) {
  Fixture f;
  // 255 * 1376 bytes need exactly 255 segments, the most frg can number: the first carries 254 and
  // the last 0.
  EXPECT_EQ(f.k.Send(pattern(255 * 1376)), 0);
  ASSERT_EQ(f.k.snd_queue().size(), 255u);
  EXPECT_EQ(f.k.snd_queue().front().h.frg, 254);
  EXPECT_EQ(f.k.snd_queue().back().h.frg, 0);
  EXPECT_EQ(f.k.WaitSnd(), 255);
}

// ---- Receive: reassembly, PeekSize, Recv ------------------------------------

TEST(KCPRecv, MessageDeliveredOnlyWhenAllFragmentsAreIn) {
  Fixture a, b;
  a.k.NoDelay(-1, -1, -1, 1);  // whole message in one flush
  auto msg = pattern(3000);
  ASSERT_EQ(a.k.Send(msg), 0);
  a.k.flush(false);
  auto segs = a.out.take();
  ASSERT_EQ(segs.size(), 3u);

  // Fragments arrive last first. sn 2 waits in rcv_buf (queue 0), then sn 0 moves to rcv_queue
  // (1). Then sn 1 closes the gap, so all three move over and PeekSize reports 3000 instead of -1.
  const int order[] = {2, 0, 1};
  const int peek_after[] = {-1, -1, 3000};
  const std::size_t queue_after[] = {0, 1, 3};
  for (int step = 0; step < 3; ++step) {
    auto& s = segs[static_cast<std::size_t>(order[step])];
    ASSERT_EQ(b.k.Input(one(s.h, s.data), true, false), 0);
    EXPECT_EQ(b.k.PeekSize(), peek_after[step]) << "step " << step;
    EXPECT_EQ(b.k.rcv_queue().size(), queue_after[step]) << "step " << step;
  }
  std::vector<uint8_t> small(2999), buf(4000);
  // Recv returns -2 when the buffer is smaller than the whole message, and -1 once the queue is
  // empty.
  EXPECT_EQ(b.k.Recv(small), -2);
  EXPECT_EQ(b.k.PeekSize(), 3000);  // refused read changes nothing
  ASSERT_EQ(b.k.Recv(buf), 3000);
  buf.resize(3000);
  EXPECT_EQ(buf, msg);
  EXPECT_EQ(b.k.Recv(buf), -1);
  // rcv_nxt is one past the last in-order sn taken from rcv_buf.
  EXPECT_EQ(b.k.rcv_nxt(), 3u);
}

// ---- Input: rejected datagrams ----------------------------------------------

struct RejectCase {
  const char* name;
  std::vector<uint8_t> datagram;
  int ret;
  std::size_t rcv_queue;
  std::size_t acks;
};

TEST(KCPInput, RejectsMalformedDatagrams) {
  // Each push is one datagram with a 5-byte payload; cat joins datagrams so that later segments
  // follow a good one.
  auto push = [](uint32_t conv, uint8_t cmd, uint32_t sn) { return one(hdr(conv, cmd, sn), pattern(5)); };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> beyond = push(kConv, kCmdPush, 0);
  beyond[20] = 6;  // claims 6 data bytes, 5 follow
  // Pool buffers hold at most 1500 bytes (mtu 1501 is ignored below), so this length is refused
  // even though all its bytes are present.
  std::vector<uint8_t> huge = one(hdr(kConv, kCmdPush, 0), std::vector<uint8_t>(2000, 1));

  // The codes are -1 for a datagram that is too short or belongs to another conversation, -2 for a
  // length that the bytes or a buffer cannot hold, and -3 for an unknown command. Segments before
  // the bad one stay processed (one queued, one ack). A tail shorter than a header is ignored, and
  // Input returns 0.
  const RejectCase cases[] = {
      {"shorter than a header", std::vector<uint8_t>(23, 0), -1, 0, 0},
      {"empty", {}, -1, 0, 0},
      {"foreign conversation", push(kConv + 1, kCmdPush, 0), -1, 0, 0},
      {"length beyond the datagram", beyond, -2, 0, 0},
      {"length beyond a pool buffer", huge, -2, 0, 0},
      {"command 80", push(kConv, 80, 0), -3, 0, 0},
      {"command 85", push(kConv, 85, 0), -3, 0, 0},
      {"good push then unknown command", cat(push(kConv, kCmdPush, 0), push(kConv, 99, 1)), -3, 1, 1},
      {"good push then foreign conv", cat(push(kConv, kCmdPush, 0), push(7, kCmdPush, 1)), -1, 1, 1},
      {"trailing bytes shorter than a header", cat(push(kConv, kCmdPush, 0), std::vector<uint8_t>(23, 9)), 0, 1,
       1},
      {"two pushes", cat(push(kConv, kCmdPush, 0), push(kConv, kCmdPush, 1)), 0, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(f.k.Input(c.datagram, true, false), c.ret);
    EXPECT_EQ(f.k.rcv_queue().size(), c.rcv_queue);
    EXPECT_EQ(f.k.acklist_size(), c.acks);
  }
}

// ---- Input: duplicate and out-of-window pushes ------------------------------

struct PushCase {
  const char* name;
  std::vector<uint32_t> sns;  // one push per datagram, in this order
  std::size_t acks;
  std::size_t rcv_buf;
  std::size_t rcv_queue;
  std::vector<uint32_t> acks_sent;  // acknowledgements in the next flush
};

TEST(KCPInput, DuplicateAndOutOfWindowPushes) {
  const PushCase cases[] = {
      {"in order: acks below rcv_nxt collapse into the last", {0, 1}, 2, 0, 2, {1}},
      {"duplicate stored once", {0, 0}, 2, 0, 1, {0}},
      {"gap waits in rcv_buf", {3}, 1, 1, 0, {3}},
      {"duplicate in rcv_buf stored once", {3, 3}, 2, 1, 0, {3, 3}},
      {"first beyond window: not acknowledged", {4}, 0, 0, 0, {}},
      {"beyond window among others", {5, 2, 9}, 1, 1, 0, {2}},
      {"delivered again is acknowledged, not stored", {0, 1, 0}, 3, 0, 2, {0}},
      {"reordered fill", {2, 1, 0}, 3, 0, 3, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Receive window 4 from rcv_nxt 0: sn 0..3 are taken and acknowledged, while sn 4 and above
    // are dropped with no ack.
    f.k.WndSize(-1, 4);
    // Every push carries ts 77, which each ack must echo.
    for (uint32_t sn : c.sns) ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdPush, sn, 77), pattern(3)), true, false), 0);
    EXPECT_EQ(f.k.acklist_size(), c.acks);
    EXPECT_EQ(f.k.rcv_buf().size(), c.rcv_buf);
    EXPECT_EQ(f.k.rcv_queue().size(), c.rcv_queue);
    f.k.flush(true);
    // Acks for sn below rcv_nxt collapse into the last such entry: {0, 1, 0} sends only the final
    // 0, while {3, 3} above rcv_nxt sends both.
    std::vector<uint32_t> acked;
    for (auto& s : f.out.take()) {
      ASSERT_EQ(s.h.cmd, kCmdAck);
      EXPECT_EQ(s.h.ts, 77u);
      EXPECT_EQ(s.h.una, f.k.rcv_nxt());
      acked.push_back(s.h.sn);
    }
    EXPECT_EQ(acked, c.acks_sent);
    EXPECT_EQ(f.k.acklist_size(), 0u);
  }
}

// ---- Acknowledgements and the send buffer -----------------------------------

TEST(KCPInput, OutOfOrderAckStaysUntilUnaPassesIt) {
  Fixture f;
  f.k.NoDelay(-1, -1, -1, 1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(f.k.Send(pattern(10)), 0);
  f.k.flush(false);
  ASSERT_EQ(f.pushed_sns(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));

  // The ack for sn 2 marks it and frees its data, but the buffer keeps the entry, and snd_una
  // stays 0 while sn 0 is outstanding.
  ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdAck, 2, 0, 0)), true, false), 0);
  ASSERT_EQ(f.k.snd_buf().size(), 5u);
  EXPECT_TRUE(f.k.snd_buf()[2].acked);
  EXPECT_FALSE(f.k.snd_buf()[2].data);  // data released at once
  EXPECT_EQ(f.k.snd_una(), 0u);

  // An ack outside snd_una..snd_nxt marks nothing.
  ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdAck, 9, 0, 0)), true, false), 0);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(f.k.snd_buf()[i].acked, i == 2) << i;

  // A window tell with una 3 drops sn 0..2 from the front, including the already acknowledged 2.
  ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdWindowTell, 0, 0, 3)), true, false), 0);
  ASSERT_EQ(f.k.snd_buf().size(), 2u);
  EXPECT_EQ(f.k.snd_una(), 3u);
  EXPECT_EQ(f.k.snd_buf().front().h.sn, 3u);

  // una beyond snd_nxt empties the buffer; snd_una becomes snd_nxt.
  ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdWindowTell, 0, 0, 100)), true, false), 0);
  EXPECT_EQ(f.k.snd_buf().size(), 0u);
  EXPECT_EQ(f.k.snd_una(), 5u);
  EXPECT_EQ(f.k.WaitSnd(), 0);
}

// ---- Fast and early retransmit ----------------------------------------------

struct ResendCase {
  const char* name;
  int fastresend;
  bool new_data;       // a new message is queued before the flush
  uint32_t ack_ts;     // ts echoed by the acks of sn 1, 2, 3 (segments sent at 5)
  std::vector<uint32_t> pushed;
};

TEST(KCPFlush, FastAndEarlyRetransmit) {
  const ResendCase cases[] = {
      {"fastresend 2: three skips resend sn 0", 2, true, 5, {0, 5}},
      {"fastresend 3: exactly the threshold", 3, true, 5, {0, 5}},
      {"fastresend 4: below the threshold", 4, true, 5, {5}},
      {"fastresend 0 with new data: no fast retransmit", 0, true, 5, {5}},
      {"fastresend 0, nothing new: early retransmit", 0, false, 5, {0}},
      {"acks older than the segment do not count", 2, true, 4, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(0);
    f.k.NoDelay(0, 100, c.fastresend, 1);
    // Five 10-byte messages leave at 5 ms as sn 0..4.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(f.k.Send(pattern(10)), 0);
    set_ms(f.clock, 5);
    f.k.flush(false);
    ASSERT_EQ(f.pushed_sns().size(), 5u);

    // One datagram acknowledging 3, 1 and 2 (not 0 and 4); una stays 0.
    std::vector<uint8_t> acks;
    // The acks for 1, 2 and 3 each pass over the unacknowledged sn 0, three skips in all, while sn
    // 4 is above them all. With fastresend n, sn 0 is resent once its skips reach n, so 2 and 3
    // resend it and 4 does not. Acks echoing ts 4, before the send time 5, add no skip.
    for (uint32_t sn : {3u, 1u, 2u}) put_segment(acks, hdr(kConv, kCmdAck, sn, c.ack_ts, 0));
    ASSERT_EQ(f.k.Input(acks, true, false), 0);

    // The new message becomes sn 5; with nothing new queued and fastresend 0, the skipped sn 0 is
    // resent early instead.
    if (c.new_data) {
      ASSERT_EQ(f.k.Send(pattern(10)), 0);
    }
    set_ms(f.clock, 15);  // well before any timeout (rto >= 100)
    f.k.flush(false);
    EXPECT_EQ(f.pushed_sns(), c.pushed);
  }
}

TEST(KCPFlush, TimeoutResendBacksOff) {
  struct Case {
    int nodelay;
    std::vector<uint32_t> resend_at;  // ms after the first send
  };
  // rto 200: normal mode doubles (+200 each), no-delay mode adds half (+100).
  const Case cases[] = {{0, {200, 600, 1200}}, {1, {200, 500, 900}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodelay);
    Fixture f(1000);
    f.k.NoDelay(c.nodelay, 10, 0, 1);
    ASSERT_EQ(f.k.Send(pattern(10)), 0);
    f.k.flush(false);
    ASSERT_EQ(f.pushed_sns().size(), 1u);
    std::vector<uint32_t> at;
    // Flushes every ms for 1.3 s and records the ms at which a push goes out, that is, each
    // timeout resend.
    for (uint32_t t = 1; t <= 1300; ++t) {
      set_ms(f.clock, 1000 + t);
      f.k.flush(false);
      if (!f.pushed_sns().empty()) at.push_back(t);
    }
    EXPECT_EQ(at, c.resend_at);
    // xmit counts the first send plus three resends.
    EXPECT_EQ(f.k.snd_buf().front().xmit, 4u);
  }
}

TEST(KCPFlush, ReturnsTimeUntilNextNeed) {
  struct Case {
    int interval;
    uint32_t at;  // ms after the segment was first sent
    uint32_t want;
  };
  const Case cases[] = {
      {100, 0, 100},    // resend due in 200: the interval comes first
      {5000, 0, 200},   // resend due before the interval
      {5000, 150, 50},
      {5000, 200, 400},  // resent now with rto 200 + 200
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << "@" << c.at);
    Fixture f(0);
    f.k.NoDelay(0, c.interval, 0, 1);
    ASSERT_EQ(f.k.Send(pattern(10)), 0);
    // flush returns the ms until it next has work: the smaller of the interval and the time left
    // before the resend, e.g. interval 5000 at 150 ms leaves 200 - 150 = 50.
    uint32_t next = f.k.flush(false);
    if (c.at) {
      set_ms(f.clock, c.at);
      next = f.k.flush(false);
    }
    EXPECT_EQ(next, c.want);
  }
  Fixture idle;
  EXPECT_EQ(idle.k.flush(false), 100u);  // nothing in flight: the interval
}

// ---- Window probing ---------------------------------------------------------

TEST(KCPFlush, WindowProbeBackOff) {
  // Gaps between window probes after the peer's window closed at t0.
  const std::vector<uint32_t> want = {7000, 10500, 15750, 23625, 35437, 53155, 79732, 119598, 120000, 120000};
  // The second start lies 20 s before the clock wraps, so the later probes fall after the wrap.
  for (uint32_t start : {0u, 0xFFFFFFFFu - 20000u}) {
    SCOPED_TRACE(start);
    Fixture f(start);
    // wnd 0 in a window tell closes the peer's window, which starts probing.
    ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdWindowTell, 0, 0, 0, /*wnd=*/0)), true, false), 0);
    ASSERT_EQ(f.k.rmt_wnd(), 0u);
    std::vector<uint32_t> gaps;
    uint32_t last = 0;
    uint32_t total = std::accumulate(want.begin(), want.end(), 0u);
    // The first probe comes 7000 ms after the window closed. Each gap then grows by half,
    // truncated (35437 * 1.5 = 53155.5 gives 53155), until it is capped at 120000.
    for (uint32_t t = 0; t <= total; ++t) {
      set_ms(f.clock, start + t);
      f.k.flush(false);
      for (auto& s : f.out.take()) {
        ASSERT_EQ(s.h.cmd, kCmdWindowAsk);
        gaps.push_back(t - last);
        last = t;
      }
    }
    EXPECT_EQ(gaps, want);

    // The peer reopens its window: probing stops and its state resets.
    ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdWindowTell, 0, 0, 0, 5)), true, false), 0);
    f.k.flush(false);
    EXPECT_EQ(f.k.probe_wait(), 0u);
    EXPECT_EQ(f.k.ts_probe(), 0u);
  }
}

TEST(KCPFlush, WindowCommands) {
  // A window probe from the peer is answered by our window size.
  Fixture f;
  ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdWindowAsk, 0)), true, false), 0);
  f.k.flush(false);
  auto segs = f.out.take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].h.cmd, kCmdWindowTell);
  // With no settings the receive window is 32.
  EXPECT_EQ(segs[0].h.wnd, 32);

  // A reader that drains a full receive queue announces the reopened window.
  Fixture g;
  g.k.WndSize(-1, 2);
  // Two pushes fill the receive queue of 2, so the acks announce window 0.
  for (uint32_t sn = 0; sn < 2; ++sn) ASSERT_EQ(g.k.Input(one(hdr(kConv, kCmdPush, sn), pattern(4)), true, false), 0);
  g.k.flush(false);
  for (auto& s : g.out.take()) EXPECT_EQ(s.h.wnd, 0) << "full queue announces 0";
  std::vector<uint8_t> buf(16);
  // Reading one message frees a slot: the next flush sends one window tell with 1, and the flush
  // after that sends nothing.
  ASSERT_EQ(g.k.Recv(buf), 4);
  g.k.flush(false);
  segs = g.out.take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].h.cmd, kCmdWindowTell);
  EXPECT_EQ(segs[0].h.wnd, 1);
  // Only once.
  g.k.flush(false);
  EXPECT_TRUE(g.out.take().empty());

  // Reading from a queue that was not full announces nothing.
  Fixture h;
  h.k.WndSize(-1, 4);
  for (uint32_t sn = 0; sn < 2; ++sn) ASSERT_EQ(h.k.Input(one(hdr(kConv, kCmdPush, sn), pattern(4)), true, false), 0);
  h.k.flush(false);
  // Drops the acks, so only output caused by the Recv is checked.
  h.out.take();
  ASSERT_EQ(h.k.Recv(buf), 4);
  h.k.flush(false);
  EXPECT_TRUE(h.out.take().empty());
}

// ---- Round-trip estimate ----------------------------------------------------

struct RttCase {
  const char* name;
  int nodelay;
  int interval;
  std::vector<int32_t> samples;
  int32_t srtt, rttvar;
  uint32_t rto;
};

TEST(KCPUpdateAck, Figures) {
  // rto = srtt + max(interval, 4 * rttvar), clamped between minrto and 60000. A first sample 100
  // sets srtt 100 and rttvar 50, giving 100 + 200 = 300. For 100 then 200, rttvar = (3 * 50 + 100)
  // / 4 = 62 and srtt = (7 * 100 + 200) / 8 = 112, giving 112 + 248 = 360. A zero sample is
  // ignored.
  const RttCase cases[] = {
      {"first sample", 0, 100, {100}, 100, 50, 300},
      {"100 then 60", 0, 100, {100, 60}, 95, 47, 283},
      {"100 then 60, interval above 4 rttvar", 0, 500, {100, 60}, 95, 47, 595},
      {"fast sample moves rttvar by 1/32", 0, 100, {100, 200, 20}, 100, 62, 348},
      {"slow then 200", 0, 100, {100, 200}, 112, 62, 360},
      {"lower bound 100", 0, 10, {10}, 10, 5, 100},
      {"lower bound 30 in no-delay mode", 1, 10, {10}, 10, 5, 30},
      {"upper bound 60000", 0, 100, {70000}, 70000, 35000, 60000},
      {"zero sample keeps srtt unset", 0, 100, {0, 80}, 80, 40, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Only nodelay and interval change here; -1 leaves resend and nc as they are.
    f.k.NoDelay(c.nodelay, c.interval, -1, -1);
    for (int32_t s : c.samples) f.k.update_ack(s);
    EXPECT_EQ(f.k.rx_srtt(), c.srtt);
    EXPECT_EQ(f.k.rx_rttvar(), c.rttvar);
    EXPECT_EQ(f.k.rx_rto(), c.rto);
  }
}

TEST(KCPInput, RoundTripSampleFromAck) {
  struct Case {
    const char* name;
    bool regular;
    uint32_t ack_ts_back;  // how far before now the echoed ts lies (wrapping)
    int32_t srtt;
  };
  const Case cases[] = {
      {"regular ack", true, 60, 60},
      {"rebuilt ack gives no sample", false, 60, 0},
      {"ts from the future gives no sample", true, static_cast<uint32_t>(-40), 0},
  };
  // The second start makes the 100 ms advance cross the 2^32 clock wrap.
  for (uint32_t start : {1000u, 0xFFFFFFF0u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Fixture f(start);
      ASSERT_EQ(f.k.Send(pattern(10)), 0);
      f.k.flush(false);  // cwnd opens
      f.k.flush(false);
      ASSERT_EQ(f.k.snd_buf().size(), 1u);
      f.clock.advance(std::chrono::milliseconds(100));
      // ts is now minus ack_ts_back in wrapping arithmetic, so -40 puts it 40 ms in the future,
      // which yields no sample.
      uint32_t ts = now_ms(f.clock) - c.ack_ts_back;
      ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdAck, 0, ts, 0)), c.regular, false), 0);
      EXPECT_EQ(f.k.rx_srtt(), c.srtt);
    }
  }
}

TEST(KCPInput, RegularFlagControlsRemoteWindow) {
  Fixture f;
  // Input not marked regular leaves rmt_wnd at its default 32.
  ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdWindowTell, 0, 0, 0, 9)), false, false), 0);
  EXPECT_EQ(f.k.rmt_wnd(), 32u);
  ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdWindowTell, 0, 0, 0, 9)), true, false), 0);
  EXPECT_EQ(f.k.rmt_wnd(), 9u);
}

TEST(KCPInput, AckNoDelayFlushesAcknowledgementsAtOnce) {
  for (bool nodelay : {false, true}) {
    Fixture f;
    // With the last argument true, Input sends the ack itself; otherwise the ack waits for the
    // next flush.
    ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdPush, 0), pattern(4)), true, nodelay), 0);
    auto segs = f.out.take();
    ASSERT_EQ(segs.size(), nodelay ? 1u : 0u);
    if (nodelay) {
      EXPECT_EQ(segs[0].h.cmd, kCmdAck);
    }
  }
}

// ---- Congestion window ------------------------------------------------------

TEST(KCPCongestion, GrowthCapAndLoss) {
  Fixture f(0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(f.k.Send(pattern(10)), 0);
  // The first flush only opens cwnd from 0 to 1 with incr one mss; the second one sends sn 0.
  f.k.flush(false);
  EXPECT_TRUE(f.pushed_sns().empty()) << "cwnd starts at 0";
  EXPECT_EQ(f.k.cwnd(), 1u);
  EXPECT_EQ(f.k.incr(), 1376u);
  f.k.flush(false);
  EXPECT_EQ(f.pushed_sns(), (std::vector<uint32_t>{0}));

  struct Step {
    uint32_t una;
    uint16_t wnd;
    uint32_t cwnd, incr;
    std::vector<uint32_t> pushed;  // sent by the flush the sliding window triggers
  };
  // In the third step, incr grows by 1376^2 / 3526 = 536 plus 86, reaching 4148.
  const Step steps[] = {
      {1, 128, 2, 2752, {1, 2}},        // slow start: cwnd < ssthresh 2
      {3, 128, 2, 3526, {3, 4}},        // incr += 1376^2/2752 + 1376/16 = 688 + 86
      {5, 3, 3, 4128, {5, 6, 7}},       // 4148 would give cwnd 4: capped by rmt_wnd 3
      {8, 3, 3, 4128, {8, 9, 10}},      // cwnd == rmt_wnd: no growth
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.una);
    // Each window tell's una retires acknowledged segments and its wnd sets rmt_wnd; the newly
    // allowed pushes go out with no explicit flush.
    ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdWindowTell, 0, 0, s.una, s.wnd)), true, false), 0);
    EXPECT_EQ(f.k.cwnd(), s.cwnd);
    EXPECT_EQ(f.k.incr(), s.incr);
    EXPECT_EQ(f.pushed_sns(), s.pushed);
  }

  // Timeout: ssthresh = window / 2 (at least 2), cwnd back to 1.
  set_ms(f.clock, 1000);
  f.k.flush(false);
  EXPECT_EQ(f.pushed_sns(), (std::vector<uint32_t>{8, 9, 10}));
  EXPECT_EQ(f.k.ssthresh(), 2u);
  EXPECT_EQ(f.k.cwnd(), 1u);
  EXPECT_EQ(f.k.incr(), 1376u);
}

TEST(KCPCongestion, RetransmitChangeUsesWrappingSum) {
  struct Case {
    uint32_t inflight;
    int fastresend;
    uint32_t ssthresh, cwnd;
  };
  const Case cases[] = {
      {10, 0, 5, 4},  // fast retransmit off: 5 + 0xFFFFFFFF wraps to 4
      {10, 2, 5, 7},  // early retransmit (fastack 1 < 2), threshold 2 added
      {10, 1, 5, 6},  // fast retransmit
      {2, 0, 2, 1},   // ssthresh at least 2; 2 - 1
      {3, 1, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inflight << "/" << c.fastresend);
    Fixture f(0);
    f.k.NoDelay(-1, -1, c.fastresend, 1);
    for (uint32_t i = 0; i < c.inflight; ++i) ASSERT_EQ(f.k.Send(pattern(10)), 0);
    f.k.flush(false);
    ASSERT_EQ(f.pushed_sns().size(), c.inflight);
    // The ack for sn 1 leaves sn 0 as the only skipped segment. Its resend sets ssthresh from the
    // in-flight count and cwnd = ssthresh + fastresend, e.g. 10 in flight with fastresend 1 gives
    // 5 + 1 = 6.
    ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdAck, 1, 0, 0)), true, false), 0);
    f.k.NoDelay(-1, -1, -1, 0);  // congestion control back on for the rule
    set_ms(f.clock, 10);
    f.k.flush(false);
    EXPECT_EQ(f.pushed_sns(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(f.k.ssthresh(), c.ssthresh);
    EXPECT_EQ(f.k.cwnd(), c.cwnd);
    // incr follows cwnd at one mss per unit.
    EXPECT_EQ(f.k.incr(), c.cwnd * 1376u);
  }
}

// ---- Output staging ---------------------------------------------------------

TEST(KCPFlush, DatagramsRespectMtuAndReservedPrefix) {
  // Each datagram starts with reserve bytes, which parse_datagram skips.
  for (int reserve : {0, 8}) {
    SCOPED_TRACE(reserve);
    Fixture f;
    ASSERT_TRUE(f.k.ReserveBytes(reserve));
    f.k.SetMtu(500);
    // Receive window 1000 lets all 100 pushes in, giving 100 acks of 24 bytes.
    f.k.WndSize(-1, 1000);
    f.k.NoDelay(-1, -1, -1, 1);
    // 100 pushes to acknowledge (2400 bytes of acks) plus 3000 bytes of data.
    std::vector<uint8_t> in;
    // Data-less pushes sn 0..99, with ts equal to sn, in one datagram.
    for (uint32_t sn = 0; sn < 100; ++sn) put_segment(in, hdr(kConv, kCmdPush, sn, sn));
    ASSERT_EQ(f.k.Input(in, true, false), 0);
    auto msg = pattern(3000);
    ASSERT_EQ(f.k.Send(msg), 0);
    f.k.flush(false);
    std::vector<uint32_t> acked;
    std::vector<uint8_t> data;
    for (auto& d : f.out.datagrams) {
      EXPECT_LE(d.size(), 500u);
      EXPECT_GT(d.size(), static_cast<std::size_t>(reserve));
      std::size_t used = reserve;
      for (auto& s : parse_datagram(d, static_cast<std::size_t>(reserve))) {
        used += kOverhead + s.data.size();
        if (s.h.cmd == kCmdAck) acked.push_back(s.h.sn);
        if (s.h.cmd == kCmdPush) data.insert(data.end(), s.data.begin(), s.data.end());
      }
      EXPECT_EQ(used, d.size()) << "datagram holds whole segments only";
    }
    ASSERT_EQ(acked.size(), 1u) << "acks below rcv_nxt collapse into the last";
    EXPECT_EQ(acked[0], 99u);
    EXPECT_EQ(data, msg);
    // mss = mtu - 24 - reserve: 476 with no reserve, 468 with 8.
    EXPECT_EQ(f.k.mss(), 500u - 24u - static_cast<uint32_t>(reserve));
  }
}

// ---- Settings ---------------------------------------------------------------

TEST(KCPSettings, MtuReserveNoDelayWindowBounds) {
  struct Case {
    const char* name;
    std::function<void(KCP&)> apply;
    uint32_t mtu, mss, reserved, interval, minrto, snd_wnd, rcv_wnd;
  };
  // A new mtu must lie in 50..1500 and leave mss = mtu - 24 - reserved at least 1, or it is
  // ignored; reserve 40 with mtu 60 would leave -4. ReserveBytes takes 0..1375 at mtu 1400.
  // interval is clamped to 10..5000, no-delay lowers minrto from 100 to 30, and window sizes below
  // 1 are ignored.
  const Case cases[] = {
      {"defaults", [](KCP&) {}, 1400, 1376, 0, 100, 100, 32, 32},
      {"mtu 49 ignored", [](KCP& k) { k.SetMtu(49); }, 1400, 1376, 0, 100, 100, 32, 32},
      {"mtu 50", [](KCP& k) { k.SetMtu(50); }, 50, 26, 0, 100, 100, 32, 32},
      {"mtu 1350", [](KCP& k) { k.SetMtu(1350); }, 1350, 1326, 0, 100, 100, 32, 32},
      {"mtu 1500", [](KCP& k) { k.SetMtu(1500); }, 1500, 1476, 0, 100, 100, 32, 32},
      {"mtu 1501 beyond the pool buffers", [](KCP& k) { k.SetMtu(1501); }, 1400, 1376, 0, 100, 100, 32, 32},
      {"reserve 8", [](KCP& k) { EXPECT_TRUE(k.ReserveBytes(8)); }, 1400, 1368, 8, 100, 100, 32, 32},
      {"reserve 8 then mtu 1350", [](KCP& k) { k.ReserveBytes(8); k.SetMtu(1350); }, 1350, 1318, 8, 100, 100, 32,
       32},
      {"reserve 1375 (largest)", [](KCP& k) { EXPECT_TRUE(k.ReserveBytes(1375)); }, 1400, 1, 1375, 100, 100, 32,
       32},
      {"reserve 1376 refused", [](KCP& k) { EXPECT_FALSE(k.ReserveBytes(1376)); }, 1400, 1376, 0, 100, 100, 32, 32},
      {"reserve -1 refused", [](KCP& k) { EXPECT_FALSE(k.ReserveBytes(-1)); }, 1400, 1376, 0, 100, 100, 32, 32},
      {"reserve 40 then mtu 60 refused", [](KCP& k) { k.ReserveBytes(40); k.SetMtu(60); }, 1400, 1336, 40, 100,
       100, 32, 32},
      {"interval clamped up", [](KCP& k) { k.NoDelay(-1, 5, -1, -1); }, 1400, 1376, 0, 10, 100, 32, 32},
      {"interval clamped down", [](KCP& k) { k.NoDelay(-1, 6000, -1, -1); }, 1400, 1376, 0, 5000, 100, 32, 32},
      {"no-delay on", [](KCP& k) { k.NoDelay(1, 20, 2, 1); }, 1400, 1376, 0, 20, 30, 32, 32},
      {"no-delay off again", [](KCP& k) { k.NoDelay(1, -1, -1, -1); k.NoDelay(0, -1, -1, -1); }, 1400, 1376, 0, 100,
       100, 32, 32},
      {"windows", [](KCP& k) { k.WndSize(32768, 32768); }, 1400, 1376, 0, 100, 100, 32768, 32768},
      {"window 0 and -1 ignored", [](KCP& k) { k.WndSize(0, -1); }, 1400, 1376, 0, 100, 100, 32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.apply(f.k);
    EXPECT_EQ(f.k.mtu(), c.mtu);
    EXPECT_EQ(f.k.mss(), c.mss);
    EXPECT_EQ(f.k.reserved(), c.reserved);
    EXPECT_EQ(f.k.interval(), c.interval);
    EXPECT_EQ(f.k.rx_minrto(), c.minrto);
    EXPECT_EQ(f.k.snd_wnd(), c.snd_wnd);
    EXPECT_EQ(f.k.rcv_wnd(), c.rcv_wnd);
  }
}

TEST(KCPSettings, WideReceiveWindowAnnouncedAsMaximum) {
  Fixture f;
  // 70000 cannot fit the 16-bit wnd field, so the announced window saturates at 0xFFFF.
  f.k.WndSize(-1, 70000);
  ASSERT_EQ(f.k.Input(one(hdr(kConv, kCmdWindowAsk, 0)), true, false), 0);
  f.k.flush(false);
  auto segs = f.out.take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].h.wnd, 0xFFFF);
}

// ---- Buffers ----------------------------------------------------------------

TEST(KCPBuffers, ReleaseTXReturnsEveryBuffer) {
  auto& pool = base::packet_pool();
  { auto a = pool.get(), b = pool.get(), c = pool.get(), d = pool.get(); }  // warm the pool
  std::size_t before = pool.free_count();
  Fixture f;
  f.k.NoDelay(-1, -1, -1, 1);
  ASSERT_EQ(f.k.Send(pattern(3000)), 0);  // 3 segments
  f.k.flush(false);                        // ... now in snd_buf
  ASSERT_EQ(f.k.Send(pattern(10)), 0);     // ... and one queued
  EXPECT_EQ(f.k.WaitSnd(), 4);
  // Each of the four segments holds one pool buffer, whether in snd_buf or snd_queue.
  EXPECT_EQ(pool.free_count(), before - 4);
  // ReleaseTX empties both send queues and returns their buffers.
  f.k.ReleaseTX();
  EXPECT_EQ(f.k.WaitSnd(), 0);
  EXPECT_EQ(pool.free_count(), before);
}

}  // namespace
}  // namespace zenmar::kcp
