/*
 * Tests Queue on a fake clock whose timers run only by hand. Two queues, a and b, stand for
 * members 7 and 9, and each has a Wire that records what it sends. Each test passes those packets
 * to the other queue's ReceivePkt itself. It therefore controls when pongs arrive and when
 * deadlines fire, so round-trip times come out exact. The last test instead uses a real timer
 * thread and a worker pool to check that every ping completes exactly once when many threads ping
 * at once.
 */
#include "ping/queue.h"

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "logger/testing/capture.h"
#include "netip/addr_port.h"

namespace zenmar::ping {
namespace {

using namespace std::chrono_literals;
using netip::AddrPort;
using Bytes = std::vector<uint8_t>;

// Unwraps the parse result without a check, so it is only for literal test addresses.
AddrPort ap(const char* text) { return *AddrPort::parse(text); }

// Records what a queue sends; fails sends while `fail` is set.
template <class Dest>
struct Wire {
  struct Sent {
    Bytes packet;
    Dest dst;
  };
  std::mutex mu;
  std::deque<Sent> sent;
  std::optional<Error> fail;
  std::function<void(const Bytes&, const Dest&)> on_send;  // runs inside the send

  typename Queue<Dest>::SendFn fn() {
    return [this](std::span<const uint8_t> p, const Dest& d) -> Result<std::size_t> {
      // The copy is taken because the span only lasts for the send call, while the packet is kept
      // in `sent` and passed to on_send.
      Bytes copy(p.begin(), p.end());
      {
        std::lock_guard lock(mu);
        // A failed send records nothing, so a pop on that wire would find the deque empty.
        if (fail) return base::fail(*fail);
        sent.push_back({copy, d});
      }
      // on_send runs outside mu so that it can reenter a queue, as the loopback test does, without
      // holding the wire's lock.
      if (on_send) on_send(copy, d);
      return p.size();
    };
  }
  // The ping is registered before it is sent: a test thread that saw it
  // outstanding waits here for the send itself (at most 10 s).
  void wait_sent() {
    // 10000 tries of 1 ms give the 10 s bound; on timeout it returns silently, and the following
    // pop's expectation reports the failure.
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard lock(mu);
        if (!sent.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Sent pop() {
    std::lock_guard lock(mu);
    EXPECT_FALSE(sent.empty());
    // After the failed expectation an empty Sent is returned, so the test goes on instead of
    // reading past an empty deque.
    if (sent.empty()) return {};
    Sent s = sent.front();
    sent.pop_front();
    return s;
  }
};

// Counts how often done runs, so tests can check that it runs exactly once; got keeps the last
// result.
struct Outcome {
  int calls = 0;
  std::optional<Result<base::Clock::duration>> got;
  auto fn() {
    return [this](Result<base::Clock::duration> r) {
      ++calls;
      got = std::move(r);
    };
  }
};

struct Fixture : ::testing::Test {
  base::FakeClock clock;
  // Manual drive means deadlines fire only when a test calls run_due after advancing the fake
  // clock.
  base::TimerQueue timers{clock, base::TimerQueue::Drive::Manual};
  logger::Capture log;
  Wire<AddrPort> wire_a, wire_b;
  // Both queues share one timer queue and one log capture.
  Queue<AddrPort> a{wire_a.fn(), timers, log.logf()};  // member 7 at 192.0.2.7:7
  Queue<AddrPort> b{wire_b.fn(), timers, log.logf()};  // member 9 at 192.0.2.9:9
  const AddrPort addr_a = ap("192.0.2.7:7"), addr_b = ap("192.0.2.9:9");
};

// The ping is built at t=0, the clock moves 30 ms before b answers and 12 ms more before a gets
// the pong, so done sees 42 ms.
TEST_F(Fixture, PingAnsweredByPongCarriesResponderAndRoundTrip) {
  Outcome out;
  ASSERT_TRUE(a.StartPing(addr_b, 7, 5s, out.fn()));
  auto ping = wire_a.pop();
  EXPECT_EQ(ping.dst, addr_b);
  // Only the first eight packet bytes are matched, because the transaction identifier that follows
  // them is random.
  EXPECT_EQ(log.count("send ping to: 192.0.2.9:9, 0000f09f918b0000"), 1) << log.all();

  clock.advance(30ms);
  // b answers as member 9, and ReceivePkt returns the sender id read from the ping, which is 7.
  auto from = b.ReceivePkt(Context::background(), ping.packet, addr_a, 9);
  ASSERT_TRUE(from);
  EXPECT_EQ(*from, 7u) << "a ping returns the pinger's id";
  EXPECT_TRUE(log.has("receive ping send pong to 192.0.2.7:7"));
  auto pong = wire_b.pop();
  EXPECT_EQ(pong.dst, addr_a);
  auto pp = Decode(pong.packet);
  ASSERT_TRUE(pp);
  EXPECT_TRUE(pp->is_pong());
  EXPECT_EQ(pp->tx, Decode(ping.packet)->tx);
  EXPECT_EQ(pp->sender, 9u);

  clock.advance(12ms);
  EXPECT_EQ(out.calls, 0);
  auto back = a.ReceivePkt(Context::background(), pong.packet, addr_b, 7);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 9u) << "a pong returns the responder's id";
  ASSERT_EQ(out.calls, 1);
  ASSERT_TRUE(*out.got);
  EXPECT_EQ(**out.got, 42ms) << "from before the ping was built until the pong was handed over";
  EXPECT_EQ(a.Outstanding(), 0u);
  EXPECT_EQ(timers.pending(), 0u) << "the deadline timer went with the ping";
}

TEST_F(Fixture, ConcurrentPingsMatchByIdentifierAndForeignPongsChangeNothing) {
  Outcome first, second;
  // Each ping gets its own fresh identifier, which is the only thing that matches a pong to its
  // waiter.
  ASSERT_TRUE(a.StartPing(addr_b, 7, 5s, first.fn()));
  ASSERT_TRUE(a.StartPing(addr_b, 7, 5s, second.fn()));
  auto p1 = wire_a.pop(), p2 = wire_a.pop();
  ASSERT_NE(Decode(p1.packet)->tx, Decode(p2.packet)->tx);

  // A pong with an unknown identifier matches no waiter; it is logged, otherwise ignored, and
  // ReceivePkt still succeeds.
  auto foreign = Encode(Kind::Pong, stun::NewTxID(), 9);
  ASSERT_TRUE(a.ReceivePkt(Context::background(), foreign, addr_b, 7));
  EXPECT_EQ(log.count("txid not found: "), 1);
  EXPECT_EQ(first.calls + second.calls, 0);
  EXPECT_EQ(a.Outstanding(), 2u);

  clock.advance(10ms);
  // The second ping is answered first, at 10 ms, and completes alone; the first completes at 20
  // ms, so arrival order does not matter.
  ASSERT_TRUE(b.ReceivePkt(Context::background(), p2.packet, addr_a, 9));
  ASSERT_TRUE(a.ReceivePkt(Context::background(), wire_b.pop().packet, addr_b, 7));
  EXPECT_EQ(first.calls, 0);
  ASSERT_EQ(second.calls, 1);
  EXPECT_EQ(**second.got, 10ms);
  clock.advance(10ms);
  ASSERT_TRUE(b.ReceivePkt(Context::background(), p1.packet, addr_a, 9));
  ASSERT_TRUE(a.ReceivePkt(Context::background(), wire_b.pop().packet, addr_b, 7));
  ASSERT_EQ(first.calls, 1);
  EXPECT_EQ(**first.got, 20ms);
}

TEST_F(Fixture, DeadlinePassesAndLatePongCompletesNothing) {
  Outcome timed, later;
  ASSERT_TRUE(a.StartPing(addr_b, 7, 5s, timed.fn()));
  auto ping = wire_a.pop();
  // At 4999 ms the 5 s deadline is not yet due; the extra 1 ms makes run_due fire it.
  clock.advance(4999ms);
  timers.run_due();
  EXPECT_EQ(timed.calls, 0);
  clock.advance(1ms);
  timers.run_due();
  ASSERT_EQ(timed.calls, 1);
  ASSERT_FALSE(*timed.got);
  EXPECT_TRUE(is(timed.got->error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(a.Outstanding(), 0u);

  ASSERT_TRUE(a.StartPing(addr_b, 7, 5s, later.fn()));
  // The timed-out ping's pong arrives late, finds its identifier already removed, and leaves the
  // new ping outstanding.
  ASSERT_TRUE(b.ReceivePkt(Context::background(), ping.packet, addr_a, 9));
  ASSERT_TRUE(a.ReceivePkt(Context::background(), wire_b.pop().packet, addr_b, 7));
  EXPECT_EQ(log.count("txid not found: "), 1);
  EXPECT_EQ(timed.calls, 1);
  EXPECT_EQ(later.calls, 0) << "a late pong does not complete a later ping";
  // Without this, a's destructor would call done after `later` has been destroyed at the end of
  // the test body.
  a.Close();  // completes `later` while it still exists
  EXPECT_EQ(later.calls, 1);
}

TEST_F(Fixture, FailuresAreReportedWithTheirTexts) {
  // From here on every send from a fails, whether for StartPing, Ping or a pong.
  wire_a.fail = Error("network is unreachable");
  Outcome out;
  auto st = a.StartPing(addr_b, 7, 5s, out.fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "network is unreachable");
  // The waiter and its timer are withdrawn when the send fails, so nothing is left to fire.
  EXPECT_EQ(a.Outstanding(), 0u);
  EXPECT_EQ(timers.pending(), 0u);
  // The blocking form also returns the send error itself, not a context error.
  auto blocking = a.Ping(Context::background(), addr_b, 7);
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().text(), "network is unreachable");
  EXPECT_EQ(out.calls, 0) << "done never runs when StartPing failed";

  // The pong to a ping cannot be sent.
  auto ping = Encode(Kind::Ping, stun::NewTxID(), 9);
  auto got = a.ReceivePkt(Context::background(), ping, addr_b, 7);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "send packet fail, err: network is unreachable");
  // The send error is wrapped with %w, so is() still finds the original error through the added
  // text.
  EXPECT_TRUE(is(got.error(), *wire_a.fail));

  // 20 bytes is short of 28, so Decode fails, and its error follows the packet's hex in the text.
  auto shortp = a.ReceivePkt(Context::background(), std::span<const uint8_t>(ping).first(20), addr_b, 7);
  ASSERT_FALSE(shortp);
  EXPECT_EQ(shortp.error().text(), "read packet fail, pkt: " + base::sprintf("%x", std::span<const uint8_t>(ping).first(20)) +
                                       ", err: unexpected EOF");
}

TEST_F(Fixture, PongArrivingBeforeTheSendReturnsStillCompletes) {
  // A peer on loopback can answer before our send call has returned.
  wire_a.on_send = [&](const Bytes& p, const AddrPort&) {
    auto ping = Decode(p);
    auto pong = Encode(Kind::Pong, ping->tx, 9);
    ASSERT_TRUE(a.ReceivePkt(Context::background(), pong, addr_b, 7));
  };
  Outcome out;
  ASSERT_TRUE(a.StartPing(addr_b, 7, 5s, out.fn()));
  // done has already run on this thread, during StartPing.
  ASSERT_EQ(out.calls, 1);
  EXPECT_TRUE(*out.got);
  EXPECT_EQ(log.count("txid not found"), 0);
}

TEST_F(Fixture, BlockingPingReturnsRoundTripOrContextError) {
  std::promise<Result<base::Clock::duration>> result;
  // Ping blocks, so it runs on its own thread; the test waits first for the waiter and then for
  // the send, since registration comes before sending.
  std::thread pinger([&] { result.set_value(a.Ping(Context::background(), addr_b, 7)); });
  while (a.Outstanding() == 0) std::this_thread::yield();
  wire_a.wait_sent();
  auto ping = wire_a.pop();
  // These 25 ms on the fake clock become the round trip returned to the pinger.
  clock.advance(25ms);
  ASSERT_TRUE(b.ReceivePkt(Context::background(), ping.packet, addr_a, 9));
  ASSERT_TRUE(a.ReceivePkt(Context::background(), wire_b.pop().packet, addr_b, 7));
  pinger.join();
  auto got = result.get_future().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 25ms);
  EXPECT_EQ(timers.pending(), 0u) << "the blocking form uses no timer";

  // The child context is cancelled while the ping waits, so Ping withdraws its waiter and returns
  // the context's error.
  auto ctx = Context::background().child();
  std::promise<Result<base::Clock::duration>> cancelled;
  std::thread waiter([&] { cancelled.set_value(a.Ping(ctx, addr_b, 7)); });
  while (a.Outstanding() == 0) std::this_thread::yield();
  ctx.cancel();
  waiter.join();
  auto c = cancelled.get_future().get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), base::ErrCanceled()));
  EXPECT_EQ(a.Outstanding(), 0u);
}

TEST_F(Fixture, CloseCompletesOutstandingPingsAndRefusesNewOnes) {
  Outcome out;
  ASSERT_TRUE(a.StartPing(addr_b, 7, 5s, out.fn()));
  // Close completes the outstanding ping with ErrQueueClosed and cancels its deadline timer.
  a.Close();
  ASSERT_EQ(out.calls, 1);
  EXPECT_TRUE(is(out.got->error(), ErrQueueClosed()));
  EXPECT_EQ(timers.pending(), 0u);
  // A later StartPing fails at once without calling done, so calls stays at 1.
  EXPECT_TRUE(is(a.StartPing(addr_b, 7, 5s, out.fn()).error(), ErrQueueClosed()));
  EXPECT_EQ(out.calls, 1);
}

TEST(PingQueueShutdown, ClosedTimerQueueRefusesPingsWithADeadline) {
  base::FakeClock clock;
  base::TimerQueue timers(clock, base::TimerQueue::Drive::Manual);
  Wire<AddrPort> wire;
  Outcome out;
  Queue<AddrPort> q(wire.fn(), timers, logger::Logf());
  // With the timer queue closed, add_after yields no timer, and start removes the waiter before
  // anything is sent.
  timers.close();
  auto st = q.StartPing(ap("192.0.2.9:9"), 7, 5s, out.fn());
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrQueueClosed()));
  EXPECT_EQ(q.Outstanding(), 0u);
  EXPECT_TRUE(wire.sent.empty()) << "nothing is sent for a ping that cannot time out";
}

TEST(PingQueueRelay, PeerNodeDestinationsAndTheirLogText) {
  base::FakeClock clock;
  base::TimerQueue timers(clock, base::TimerQueue::Drive::Manual);
  logger::Capture log;
  Wire<PeerNode> wire;
  Outcome out;  // outlives the queue, whose destructor completes the ping
  Queue<PeerNode> q(wire.fn(), timers, log.logf());
  ASSERT_TRUE(q.StartPing(PeerNode{3, 9}, 7, 5s, out.fn()));
  EXPECT_EQ(wire.pop().dst, (PeerNode{3, 9}));
  // The log shows a PeerNode destination as {3 9}, node id first.
  EXPECT_EQ(log.count("send ping to: {3 9}, "), 1) << log.all();
}

// Two members ping each other from several threads at once over a wire
// that delivers through a worker pool, with deadlines on a real timer
// thread: every ping completes exactly once (run under TSan too).
TEST(PingQueueConcurrency, ManyPingsFromManyThreads) {
  base::TimerQueue timers(base::system_clock());
  base::WorkerPool wire(2);
  std::unique_ptr<Queue<std::string>> a, b;
  // Each send posts a copy of the packet to the pool, which passes it to the other queue's
  // ReceivePkt; target is captured by reference so it can be set after both queues exist.
  auto deliver = [&](Queue<std::string>*& target, std::string from, uint64_t self) {
    return [&target, &wire, from, self](std::span<const uint8_t> p, const std::string&) -> Result<std::size_t> {
      Bytes copy(p.begin(), p.end());
      wire.post([&target, copy, from, self] { (void)target->ReceivePkt(Context::background(), copy, from, self); });
      return p.size();
    };
  };
  Queue<std::string>* pa = nullptr;
  Queue<std::string>* pb = nullptr;
  // a's packets reach b, arriving from "a", and b answers as member 9; b's packets reach a, which
  // answers as 7.
  a = std::make_unique<Queue<std::string>>(deliver(pb, "a", 9), timers, logger::Logf());
  b = std::make_unique<Queue<std::string>>(deliver(pa, "b", 7), timers, logger::Logf());
  // The pointers are set before any thread pings, so no delivery sees a null target.
  pa = a.get();
  pb = b.get();
  constexpr int kThreads = 4, kPings = 200;
  std::atomic<int> ok{0}, failed{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads ping from a as member 7 and even threads from b as member 9, all at once, so
      // both queues send and receive together.
      Queue<std::string>& q = (t % 2) ? *a : *b;
      for (int i = 0; i < kPings; ++i) {
        // The 10 s deadline leaves room for every pong; a ping that times out is counted as
        // failed.
        auto st = q.StartPing("peer", t % 2 ? 7 : 9, 10s, [&](Result<base::Clock::duration> r) {
          ++calls;
          (r ? ok : failed)++;
        });
        EXPECT_TRUE(st);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Pongs are posted from the pool's own jobs: close it only once every
  // ping has completed (or timed out, which the counts below would show).
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (calls.load() < kThreads * kPings && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  wire.close();
  EXPECT_EQ(calls.load(), kThreads * kPings);
  // ok reaches the total only if no ping timed out or failed to send.
  EXPECT_EQ(ok.load(), kThreads * kPings);
  EXPECT_EQ(a->Outstanding() + b->Outstanding(), 0u);
}

}  // namespace
}  // namespace zenmar::ping
