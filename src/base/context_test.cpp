#include "base/context.h"

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/fake_clock.h"

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for "happens soon" on a loaded machine.
constexpr auto kSoon = 10s;

TEST(ContextTest, FirstCauseWinsAndReachesEveryDescendant) {
  auto root = Context::background();
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  const Error first("first cause"), second("second cause");

  EXPECT_FALSE(root.done());
  child.cancel(first);
  child.cancel(second);
  root.cancel(second);  // reaches child no more: it already has a cause

  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(child.err(), first));
  EXPECT_TRUE(is(grandchild.err(), first));
  EXPECT_FALSE(is(grandchild.err(), second));
  EXPECT_TRUE(is(sibling.err(), second));
  EXPECT_TRUE(is(root.err(), second));

  // A child made after the cancellation starts done, with the cause.
  auto late = root.child().child();
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(is(late.err(), second));
}

TEST(ContextTest, CancellingAChildLeavesParentAndSiblingsRunning) {
  auto root = Context::background();
  auto a = root.child(), b = root.child();
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(is(a.err(), ErrCanceled()));
  EXPECT_FALSE(is(a.err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(b.done());
  EXPECT_FALSE(is(root.err(), ErrCanceled()));  // not done: no cancellation identity
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto root = Context::background();
  auto ctx = root.with_timeout(30ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  auto grandchild = ctx.child().child();
  EXPECT_EQ(grandchild.deadline(), ctx.deadline());
  EXPECT_TRUE(grandchild.wait_for(kSoon));
  EXPECT_TRUE(Context::Clock::now() >= *ctx.deadline());
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(is(grandchild.err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.deadline().has_value());
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParents) {
  auto root = Context::background();
  auto parent = root.with_timeout(40ms);
  auto later = parent.with_timeout(1h);
  auto earlier = parent.with_timeout(5ms);
  EXPECT_EQ(later.deadline(), parent.deadline());
  EXPECT_LT(*earlier.deadline(), *parent.deadline());

  EXPECT_TRUE(earlier.wait_for(kSoon));
  EXPECT_TRUE(is(earlier.err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(later.wait_for(kSoon));
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(is(later.err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto root = Context::background();
  auto ctx = root.with_deadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded()));
  // Cancelled before its deadline: the earlier cause stays.
  auto cancelled = root.with_timeout(20ms);
  cancelled.cancel(Error("gone"));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(cancelled.err().text(), "gone");
  // Huge timeouts saturate rather than overflow.
  auto forever = root.with_timeout(Context::Clock::duration::max());
  EXPECT_FALSE(forever.done());
}

TEST(ContextTest, ContextsDroppedBeforeTheirDeadline) {
  // The timer must not touch nodes that are gone (ASan/TSan would see it).
  auto root = Context::background();
  for (int i = 0; i < 200; ++i) (void)root.with_timeout(std::chrono::microseconds(i * 50));
  auto last = root.with_timeout(15ms);
  EXPECT_TRUE(last.wait_for(kSoon));
}

// Deadlines on an injected clock follow that clock alone. A FakeClock
// starts far in the steady clock's past, so a deadline taken for a steady
// one would end at once and fail the "not yet" checks.
TEST(ContextTest, DeadlineOnAFakeClock) {
  struct Case {
    const char* name;
    std::optional<Clock::duration> parent_deadline;  // on the same clock
    bool cancel_parent_first;
    Clock::duration deadline;  // from the clock's now
    Clock::duration done_at;   // fake time until the child is done; 0: at once
    const char* err;
  };
  const Case cases[] = {
      {"deadline passes", std::nullopt, false, 4s, 4s, "context deadline exceeded"},
      {"parent cancelled first", std::nullopt, true, 4s, 0s, "gone"},
      {"deadline already past", std::nullopt, false, -1s, 0s, "context deadline exceeded"},
      {"deadline is now", std::nullopt, false, 0s, 0s, "context deadline exceeded"},
      {"parent's earlier deadline", 2s, false, 4s, 2s, "context deadline exceeded"},
      {"parent's later deadline", 9s, false, 4s, 4s, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto parent = Context::background().child();
    if (c.parent_deadline) parent = parent.with_timeout(clock, *c.parent_deadline);
    if (c.cancel_parent_first) parent.cancel(Error("gone"));
    auto ctx = parent.with_deadline(clock, clock.now() + c.deadline);
    auto grandchild = ctx.child();
    EXPECT_FALSE(ctx.deadline().has_value());  // not a steady-clock time
    if (c.done_at > 0s) {
      clock.advance(c.done_at - 1ms);
      EXPECT_FALSE(ctx.done());
      clock.advance(1ms);  // done by the time advance() returns
    }
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(grandchild.done());
    EXPECT_EQ(ctx.err().text(), c.err);
    clock.advance(1h);  // the first cause stays
    EXPECT_EQ(ctx.err().text(), c.err);
    EXPECT_EQ(clock.alarms(), 0u);
  }
}

TEST(ContextTest, FakeClockDeadlineEndsWaitsAndIsWithdrawnWhenDropped) {
  FakeClock clock;
  auto root = Context::background();
  // A sleep on the clock beyond the deadline, and a plain wait, end when
  // the clock passes the deadline.
  auto ctx = root.with_timeout(clock, 5s);
  Status slept = ok();
  bool waited = false;
  Task sleeper = go([&] { slept = clock.sleep_for(ctx, 1h); });
  Task waiter = go([&] { waited = ctx.wait_for(kSoon); });
  ASSERT_TRUE(testing::wait_for_sleepers(clock, 1));
  clock.advance(5s);
  sleeper.join();
  waiter.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(is(slept.error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(waited);

  // A context dropped before its deadline leaves nothing on the clock.
  { auto dropped = root.with_timeout(clock, 1s); EXPECT_EQ(clock.alarms(), 1u); }
  EXPECT_EQ(clock.alarms(), 0u);
  // A context may outlive its clock (ASan watches the withdrawal).
  auto owned = std::make_unique<FakeClock>();
  auto outliving = root.with_timeout(*owned, 1s);
  owned.reset();
  EXPECT_FALSE(outliving.done());
  // On the system clock it is a steady-clock deadline.
  auto steady = root.with_timeout(system_clock(), 1h);
  EXPECT_TRUE(steady.deadline().has_value());
}

TEST(ContextTest, ValuesAlongTheChain) {
  auto root = Context::background();
  auto a = root.with_value<int>(std::make_shared<const int>(7));
  auto b = a.child().with_value<std::string>(std::make_shared<const std::string>("peer"));
  auto c = b.with_value<int>(std::make_shared<const int>(9)).with_timeout(1h);

  EXPECT_EQ(root.value<int>(), nullptr);
  EXPECT_EQ(*a.value<int>(), 7);
  EXPECT_EQ(a.value<std::string>(), nullptr);
  EXPECT_EQ(*b.value<int>(), 7);
  EXPECT_EQ(*b.value<std::string>(), "peer");
  EXPECT_EQ(*c.value<int>(), 9);  // nearest wins
  EXPECT_EQ(*c.value<std::string>(), "peer");
  EXPECT_EQ(c.value<double>(), nullptr);
}

TEST(ContextTest, WaitForTimesOutOrSeesCancelFromAnotherThread) {
  auto ctx = Context::background();
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.wait_for(20ms));
  EXPECT_GE(Context::Clock::now() - start, 20ms);

  Task canceller = go([ctx] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel(Error("stop"));
  });
  EXPECT_TRUE(ctx.wait_for(kSoon));
  ctx.wait();  // returns at once when done
  EXPECT_EQ(ctx.err().text(), "stop");
}

TEST(ContextTest, OnDoneRunsOnceAndUnregisters) {
  auto ctx = Context::background();
  std::atomic<int> ran{0}, dropped{0};
  auto reg = ctx.on_done([&] { ran++; });
  {
    auto gone = ctx.on_done([&] { dropped++; });
  }
  EXPECT_EQ(ran.load(), 0);
  ctx.cancel();
  ctx.cancel(Error("again"));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 0);

  // Already done: runs at once, on this thread.
  auto self = std::this_thread::get_id();
  std::thread::id where;
  auto late = ctx.on_done([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, self);

  // A callback sees the cause.
  auto child = Context::background().child();
  std::string seen;
  auto cause = child.on_done([&] { seen = child.err().text(); });
  child.cancel(Error("why"));
  EXPECT_EQ(seen, "why");
}

TEST(ContextTest, RegistrationOutlivingItsContext) {
  Context::Registration reg;
  std::atomic<int> ran{0};
  {
    auto ctx = Context::background().child();
    reg = ctx.on_done([&] { ran++; });
  }
  reg = Context::Registration();  // unregistering after the node is gone
  EXPECT_EQ(ran.load(), 0);

  {
    Context::Registration kept;
    {
      auto ctx = Context::background();
      kept = ctx.on_done([&] { ran++; });
      ctx.cancel();
    }
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(ContextTest, WakeFdInterruptsABlockedPoll) {
  auto ctx = Context::background().child();
  int fd = ctx.wake_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd, ctx.wake_fd());
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // not yet readable

  Task canceller = go([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  int rc = ::poll(&p, 1, 10'000);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(p.revents & POLLIN);
  EXPECT_TRUE(ctx.done());
  // Stays readable for every later poller.
  EXPECT_EQ(::poll(&p, 1, 0), 1);

  // Asked for only after the end: readable at once.
  auto done = Context::background();
  done.cancel();
  pollfd q{done.wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 1);

  // A deadline wakes it too.
  auto timed = Context::background().with_timeout(10ms);
  pollfd t{timed.wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&t, 1, 10'000), 1);
}

TEST(ContextTest, StopTokenFollowsCancellation) {
  auto parent = Context::background();
  auto ctx = parent.child();
  auto token = ctx.stop_token();
  EXPECT_FALSE(token.stop_requested());
  parent.cancel();
  EXPECT_TRUE(token.stop_requested());
}

TEST(ContextTest, ConcurrentCancelAndChildChurn) {
  // Children created, waited on and dropped while the parent is cancelled
  // from several threads: every child ends with the single winning cause.
  for (int round = 0; round < 20; ++round) {
    auto root = Context::background();
    std::atomic<int> done_children{0};
    std::vector<Task> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.push_back(go([&, t] {
        for (int i = 0; i < 20; ++i) (void)root.child().with_value<int>(std::make_shared<const int>(i));
        auto mine = root.child().child();
        if (mine.wait_for(kSoon) && mine.err().text().rfind("cause ", 0) == 0) done_children++;
        (void)t;
      }));
    }
    std::vector<Task> cancellers;
    for (int c = 0; c < 3; ++c) cancellers.push_back(go([&, c] { root.cancel(Error("cause " + std::to_string(c))); }));
    cancellers.clear();
    tasks.clear();
    EXPECT_EQ(done_children.load(), 4);
  }
}

}  // namespace
}  // namespace zenmar::base
