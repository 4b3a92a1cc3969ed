#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/errc.h"
#include "kcp/kcp_test_util.h"
#include "kcp/sess.h"
#include "kcp/sess_test_util.h"

namespace zenmar::kcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void message_mode(UDPSession& s) {
  s.SetStreamMode(false);
  s.SetNoDelay(1, 10, 2, 1);
  s.SetWindowSize(128, 128);
}

// Reads one whole message with a large buffer.
std::vector<uint8_t> read_message(UDPSession& s) {
  std::vector<uint8_t> buf(64 * 1024);
  s.SetReadDeadline(Clock::now() + 10s);
  auto n = s.Read(buf);
  EXPECT_TRUE(n) << (n ? "" : n.error().what());
  buf.resize(n ? *n : 0);
  return buf;
}

TEST(UDPSession, PartialReadsHandOutTheRestOfAMessage) {
  struct Case {
    std::size_t message, buffer;
  };
  // Write cuts messages at mss (1376 here): larger ones come from a peer
  // that sends whole messages (Listener.LargeMessageFromARawPeer).
  const Case cases[] = {{1000, 100}, {1000, 999}, {1000, 1000}, {1376, 1375}, {1, 1}};
  Pair p;
  auto [c, s] = p.connect(message_mode);
  ASSERT_TRUE(s);
  uint32_t seed = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.message << " in " << tc.buffer);
    auto msg = pattern(tc.message, seed++);
    ASSERT_TRUE(c->Write(msg));
    // Followed by a marker message, which must not mix into the first.
    const uint8_t marker[3] = {7, 7, 7};
    ASSERT_TRUE(c->Write(marker));
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(tc.buffer);
    s->SetReadDeadline(Clock::now() + 10s);
    while (got.size() < tc.message) {
      auto n = s->Read(buf);
      ASSERT_TRUE(n) << n.error().what();
      ASSERT_LE(*n, tc.buffer);
      // Every read but the last fills the buffer.
      if (got.size() + *n < tc.message) {
        ASSERT_EQ(*n, tc.buffer);
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, msg);
    auto m = read_message(*s);
    EXPECT_EQ(m, std::vector<uint8_t>(marker, marker + 3));
  }
}

TEST(UDPSession, WritesAreCutIntoSegmentsOfAtMostMss) {
  // Message mode: every chunk becomes its own message, so the receiver sees
  // the cut.
  struct Case {
    int mtu;
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> messages;
  };
  const Case cases[] = {
      {1350, {5000}, {1326, 1326, 1326, 1022}},
      {1350, {1326}, {1326}},
      {1350, {1327}, {1326, 1}},
      {500, {1000}, {476, 476, 48}},
      {1350, {100, 2000}, {100, 1326, 674}},  // WriteBuffers: each piece cut on its own
      {1350, {0, 10}, {10}},
  };
  Pair p;
  auto [c, s] = p.connect(message_mode);
  ASSERT_TRUE(s);
  uint32_t seed = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "mtu " << tc.mtu << " pieces " << tc.pieces.size());
    ASSERT_TRUE(c->SetMtu(tc.mtu));
    EXPECT_EQ(c->mss(), static_cast<uint32_t>(tc.mtu) - 24);
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::span<const uint8_t>> spans;
    for (auto n : tc.pieces) data.push_back(pattern(n, seed++));
    for (auto& d : data) spans.emplace_back(d);
    auto n = c->WriteBuffers(spans);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, std::accumulate(tc.pieces.begin(), tc.pieces.end(), std::size_t{0}));
    std::vector<uint8_t> all, joined;
    for (auto& d : data) joined.insert(joined.end(), d.begin(), d.end());
    for (auto want : tc.messages) {
      auto m = read_message(*s);
      EXPECT_EQ(m.size(), want);
      all.insert(all.end(), m.begin(), m.end());
    }
    EXPECT_EQ(all, joined);
  }
}

TEST(UDPSession, StreamModeWritesFillTheLastQueuedSegment) {
  // Nothing is flushed before the timer: the sessions run on a fake clock
  // that stays put, and write delay holds the data in the send queue.
  base::FakeClock clock;
  TimedSched sched(1, clock);
  Pair p({}, 10, 0, sched);
  auto [c, existed] = p.client->OpenConn(std::make_shared<MemAddr>("nobody"));
  p.sessions.push_back(c);
  c->SetStreamMode(true);
  c->SetWriteDelay(true);
  c->SetNoDelay(0, 5000, 0, 0);
  c->SetMtu(1350);
  // The session's first update runs at once; the worker then waits on the
  // clock for the next.
  ASSERT_TRUE(eventually([&] { return clock.alarms() == 1; }));
  auto five = pattern(5000, 1);
  auto small = pattern(200, 2);
  ASSERT_TRUE(c->Write(five));
  EXPECT_EQ(c->queued_segment_sizes(), (std::vector<std::size_t>{1326, 1326, 1326, 1022}));
  ASSERT_TRUE(c->Write(small));
  EXPECT_EQ(c->queued_segment_sizes(), (std::vector<std::size_t>{1326, 1326, 1326, 1222}));
}

// Protocol time is the scheduler's clock: segments are stamped with it, and
// one nobody acknowledges goes out again once it passes the retransmission
// timeout (200 ms at first), however little real time went by.
TEST(UDPSession, StampsAndRetransmissionsFollowTheSchedulersClock) {
  base::FakeClock clock{at_ms(5000)};
  TimedSched sched(1, clock);
  Pair p({}, 10, 0, sched);
  auto peer = p.net->Listen("peer");  // reads raw datagrams, never acknowledges
  auto [c, existed] = p.client->OpenConn(std::make_shared<MemAddr>("peer"));
  p.sessions.push_back(c);
  std::vector<uint8_t> buf(2048);
  auto next_push = [&]() -> std::optional<SegmentHeader> {
    peer->SetReadDeadline(Clock::now() + 10s);
    for (;;) {
      auto r = peer->ReadFrom(buf);
      if (!r) return std::nullopt;
      for (auto& seg : parse_datagram({buf.data(), r->n}))
        if (seg.h.cmd == kCmdPush) return seg.h;
    }
  };
  const uint8_t msg[3] = {1, 2, 3};
  ASSERT_TRUE(c->Write(msg));  // no write delay: flushed at once
  auto first = next_push();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ts, 5000u);
  // The update that sent it (or the first one) has set the next on the
  // clock before time moves.
  ASSERT_TRUE(eventually([&] { return clock.alarms() == 1; }));
  clock.advance(200ms);  // the next update runs at 5200 ms and finds it due
  auto again = next_push();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sn, first->sn);
  EXPECT_EQ(again->ts, 5200u);
}

TEST(UDPSession, SetMtuBounds) {
  struct Case {
    int mtu;
    bool result;
    uint32_t after;  // mtu afterwards, starting from 1350
  };
  const Case cases[] = {
      {1501, false, 1350}, {40, true, 1350}, {49, true, 1350}, {50, true, 50},
      {1500, true, 1500},  {1350, true, 1350}, {-1, true, 1350}, {100000, false, 1350},
  };
  Pair p;
  auto [c, existed] = p.client->OpenConn(std::make_shared<MemAddr>("nobody"));
  p.sessions.push_back(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mtu);
    ASSERT_TRUE(c->SetMtu(1350));
    EXPECT_EQ(c->SetMtu(tc.mtu), tc.result);
    EXPECT_EQ(c->mtu(), tc.after);
    EXPECT_EQ(c->mss(), tc.after - 24);
  }
}

TEST(UDPSession, CloseRules) {
  Pair p;
  auto [c, s] = p.connect();
  ASSERT_TRUE(s);
  // A reader blocked without a deadline is released by Close.
  s->SetReadDeadline({});
  std::atomic<bool> done{false};
  base::Result<std::size_t> blocked = 0;
  std::thread reader([&] {
    uint8_t buf[16];
    blocked = s->Read(buf);
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(s->Close());
  reader.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), ErrClosedPipe()));
  EXPECT_EQ(blocked.error().text(), "io: read/write on closed pipe");

  auto again = s->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrClosedPipe()));
  uint8_t b[4] = {};
  auto r = s->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrClosedPipe()));
  auto w = s->Write(b);
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), ErrClosedPipe()));
  // Gone from the table: the address is free for a new conversation.
  EXPECT_EQ(p.server->lookup("client"), nullptr);
  EXPECT_EQ(p.server->session_count(), 0u);
}

// Close does not take back what already arrived: the rest of a partly
// read message and a whole message still in the engine are read out first,
// then reads fail with the closed-pipe error.
TEST(UDPSession, ReadAfterCloseDeliversWhatArrivedFirst) {
  Pair p;
  auto [c, s] = p.connect(message_mode);
  ASSERT_TRUE(s);
  const auto first = pattern(1000, 21), second = pattern(300, 22);
  ASSERT_TRUE(c->Write(first));
  ASSERT_TRUE(c->Write(second));
  std::vector<uint8_t> got(100);
  s->SetReadDeadline(Clock::now() + 10s);
  auto n = s->Read(got);
  ASSERT_TRUE(n && *n == 100);
  // The second message is in the engine, the rest of the first in the
  // session's overflow buffer.
  ASSERT_TRUE(eventually([&] { return s->PeekSize() == 300; }));
  ASSERT_TRUE(s->Close());

  std::vector<uint8_t> buf(100);
  while (got.size() < first.size()) {
    auto r = s->Read(buf);
    ASSERT_TRUE(r) << r.error().text();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  EXPECT_EQ(got, first);
  std::vector<uint8_t> whole(1000);
  auto r = s->Read(whole);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(*r)), second);
  r = s->Read(whole);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrClosedPipe()));
}

TEST(UDPSession, ClosedSessionIsReleasedByTheScheduler) {
  Pair p;
  std::weak_ptr<UDPSession> weak;
  {
    auto [c, existed] = p.client->OpenConn(std::make_shared<MemAddr>("server"));
    weak = c;
    c->SetNoDelay(0, 10, 0, 1);
    ASSERT_TRUE(c->Close());
  }
  // The update drops its reference at its next run.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(UDPSession, ReadDeadline) {
  Pair p;
  auto [c, s] = p.connect();
  ASSERT_TRUE(s);
  uint8_t buf[8];
  // Already passed.
  s->SetReadDeadline(Clock::now() - 1ms);
  auto r = s->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timeout");
  EXPECT_TRUE(is(r.error(), base::ErrTimeout()));

  // Passing while blocked.
  const auto start = Clock::now();
  s->SetReadDeadline(start + 50ms);
  r = s->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadline()));
  EXPECT_GE(Clock::now() - start, 50ms);

  // Moved into the past by another thread while a read waits without one.
  s->SetReadDeadline({});
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    s->SetReadDeadline(Clock::now() - 1ms);
  });
  r = s->Read(buf);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadline()));

  // Data that arrives before the deadline wins.
  s->SetReadDeadline(Clock::now() + 10s);
  const uint8_t x[3] = {1, 2, 3};
  ASSERT_TRUE(c->Write(x));
  r = s->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
}

TEST(UDPSession, WriteBlocksOnAFullWindowUntilDeadline) {
  // A peer that never answers: the remote window stays at its initial 32
  // segments and nothing is acknowledged.
  Pair p;
  auto [c, existed] = p.client->OpenConn(std::make_shared<MemAddr>("nobody"));
  p.sessions.push_back(c);
  c->SetWindowSize(4, 4);
  c->SetMtu(100);
  auto big = pattern(76 * 4, 3);  // exactly the window: 4 segments
  ASSERT_TRUE(c->Write(big));     // never partial: passes the check, queues all
  EXPECT_EQ(c->WaitSnd(), 4);
  c->SetWriteDeadline(Clock::now() + 50ms);
  auto w = c->Write(big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "timeout");
  EXPECT_EQ(c->WaitSnd(), 4);
  // A blocked writer is released by Close.
  c->SetWriteDeadline({});
  base::Result<std::size_t> blocked = 0;
  std::thread t([&] { blocked = c->Write(big); });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(c->Close());
  t.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), ErrClosedPipe()));
}

TEST(UDPSession, WriteErrorIsStoredAndReadsGoOn) {
  Pair p;
  auto [c, s] = p.connect();
  ASSERT_TRUE(s);
  c->SetWriteDelay(false);
  // The server's data is waiting before the client's connection breaks.
  const uint8_t x[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(s->Write(x));
  uint8_t buf[8];
  c->SetReadDeadline(Clock::now() + 10s);
  ASSERT_TRUE(eventually([&] { return s->WaitSnd() == 0; }));  // the client has it
  // Closing the connection fails every later packet write. The first write
  // after it is queued and its flush fails (unless the timer's flush
  // found the broken connection first); from then on writes fail.
  ASSERT_TRUE(p.cconn->Close());
  (void)c->Write(x);
  auto second = c->Write(x);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), base::ErrNetClosed()));
  // Reads still deliver what was received, then the connection's read
  // error reaches the session.
  auto r = c->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5u);
  r = c->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), base::ErrNetClosed()));
}

TEST(UDPSession, DeliversALongStreamOverALossyReorderingDuplicatingLink) {
  struct Case {
    uint64_t seed;
    double loss, duplicate, reorder;
  };
  const Case cases[] = {{1, 0.10, 0.05, 0.10}, {7, 0.03, 0.20, 0.30}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.seed);
    MemOptions o;
    o.seed = tc.seed;
    o.loss = tc.loss;
    o.duplicate = tc.duplicate;
    o.reorder = tc.reorder;
    Pair p(o);
    // The handshake message may be lost too: connect() relies on
    // retransmission.
    auto [c, s] = p.connect(multi_link_settings);
    ASSERT_TRUE(s);
    const auto data = pattern(1 << 20, static_cast<uint32_t>(tc.seed));
    std::thread writer([&, c = c] {
      std::mt19937 rng(static_cast<uint32_t>(tc.seed));
      std::size_t off = 0;
      while (off < data.size()) {
        // Writes of 1 .. 3000 bytes, some as two pieces.
        std::size_t n = std::min<std::size_t>(data.size() - off, 1 + rng() % 3000);
        std::span<const uint8_t> all(data.data() + off, n);
        base::Result<std::size_t> w = 0;
        if (n > 1 && rng() % 2) {
          const std::span<const uint8_t> two[2] = {all.first(n / 2), all.subspan(n / 2)};
          w = c->WriteBuffers(two);
        } else {
          w = c->Write(all);
        }
        ASSERT_TRUE(w);
        ASSERT_EQ(*w, n);
        off += n;
      }
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(777);  // odd size: reads cut across segments
    s->SetReadDeadline(Clock::now() + 60s);
    while (got.size() < data.size()) {
      auto r = s->Read(buf);
      ASSERT_TRUE(r) << r.error().what();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    writer.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    auto st = p.net->stats();
    EXPECT_GT(st.lost, 0u);
    EXPECT_GT(st.duplicated, 0u);
    EXPECT_GT(st.reordered, 0u);
  }
}

}  // namespace
}  // namespace zenmar::kcp
