/*
 * Exercises TimerQueue in both drive modes. Manual queues are stepped by hand, with
 * FakeClock::advance followed by run_due, to check run order, cancellation, callbacks that change
 * the queue, and close. Driven queues on a FakeClock and on the system clock check that the
 * driving task wakes on an advance, is re-armed by an earlier timer, and is joined by close. A
 * stress test shows that every timer either ran once or was cancelled.
 */
#include "base/timer_queue.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueueManual, RunsInDueOrderThenAddOrderAndNeverEarly) {
  FakeClock clock;
  TimerQueue q(clock, TimerQueue::Drive::Manual);
  std::string ran;
  q.add_after(3s, [&] { ran += "c"; });
  q.add_after(1s, [&] { ran += "a"; });
  q.add_after(2s, [&] { ran += "b1"; });
  q.add_after(2s, [&] { ran += "b2"; });
  q.add_after(0s, [&] { ran += "0"; });

  struct Step {
    std::chrono::milliseconds advance;
    const char* want;
  };
  // The clock totals are 0, 999, 1000, 1999, 2000, 2999 and 3000 ms. The 1 s timer is absent at
  // 999 ms and present at exactly 1000 ms, so take_due runs timers due at or before now. b1 and b2
  // share a due time, and their keys differ only by sequence number, so they run in the order they
  // were added.
  const Step steps[] = {{0ms, "0"},    {999ms, "0"},      {1ms, "0a"},      {999ms, "0a"},
                        {1ms, "0ab1b2"}, {999ms, "0ab1b2"}, {1ms, "0ab1b2c"}};
  for (const auto& s : steps) {
    clock.advance(s.advance);
    q.run_due();
    EXPECT_EQ(ran, s.want) << "after advancing " << s.advance.count() << "ms";
  }
  EXPECT_EQ(q.pending(), 0u);
  EXPECT_EQ(q.run_due(), 0u);
}

TEST(TimerQueueManual, CancelBeforeAndAfterRunning) {
  FakeClock clock;
  TimerQueue q(clock, TimerQueue::Drive::Manual);
  int a = 0, b = 0;
  auto ida = q.add_after(1s, [&] { ++a; });
  auto idb = q.add_after(1s, [&] { ++b; });
  EXPECT_EQ(q.next_due(), clock.now() + 1s);
  EXPECT_TRUE(q.cancel(ida));
  EXPECT_FALSE(q.cancel(ida)) << "a second cancel finds nothing";
  EXPECT_FALSE(q.cancel(TimerQueue::TimerId{})) << "the empty id names no timer";
  clock.advance(1s);
  EXPECT_EQ(q.run_due(), 1u);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(q.cancel(idb)) << "a timer that ran cannot be cancelled";
  EXPECT_FALSE(q.next_due().has_value());
}

TEST(TimerQueueManual, CallbacksMayAddAndCancelTimers) {
  FakeClock clock;
  TimerQueue q(clock, TimerQueue::Drive::Manual);
  std::vector<std::string> ran;
  TimerQueue::TimerId victim;
  q.add_after(1s, [&] {
    ran.push_back("first");
    // victim has the same due time but a higher sequence number. take_due extracts one timer at a
    // time, so victim is still in the map while first runs.
    EXPECT_TRUE(q.cancel(victim)) << "a due timer not yet taken can still be cancelled";
    q.add_after(0s, [&] { ran.push_back("added-now"); });
    q.add_after(1s, [&] { ran.push_back("added-later"); });
  });
  victim = q.add_after(1s, [&] { ran.push_back("victim"); });
  clock.advance(1s);
  // Two callbacks run: first, and added-now. added-now is due at the current time, and the same
  // run_due loop reads the clock again and takes it. victim was cancelled, and added-later is due
  // 1 s on.
  EXPECT_EQ(q.run_due(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "added-now"}));
  clock.advance(1s);
  EXPECT_EQ(q.run_due(), 1u);
  EXPECT_EQ(ran.back(), "added-later");
}

TEST(TimerQueueManual, CloseDropsPendingTimersAndRefusesNewOnes) {
  FakeClock clock;
  TimerQueue q(clock, TimerQueue::Drive::Manual);
  auto owned = std::make_shared<int>(0);
  q.add_after(1s, [owned] { ++*owned; });
  q.close();
  // close swaps the map into a local that is destroyed before it returns. The callback's copy of
  // the shared_ptr is therefore gone.
  EXPECT_EQ(owned.use_count(), 1) << "the dropped callback released what it held";
  // After close, add_at returns a default TimerId, and its operator bool is false.
  EXPECT_FALSE(q.add_after(0s, [] { ADD_FAILURE() << "ran after close"; }));
  clock.advance(2s);
  EXPECT_EQ(q.run_due(), 0u);
  EXPECT_EQ(*owned, 0);
  q.close();  // idempotent
}

TEST(TimerQueueDriven, FakeClockAdvanceFiresAndEarlierTimerRearms) {
  FakeClock clock;
  TimerQueue q(clock);
  std::promise<void> late_fired, early_fired;
  std::atomic<bool> late_ran{false};
  q.add_after(10s, [&] {
    late_ran = true;
    late_fired.set_value();
  });
  // The driver is asleep until +10 s; the new earliest timer must wake it.
  ASSERT_TRUE(testing::wait_for_sleepers(clock, 1));
  // The 1 s timer becomes timers_.begin(), so add_at cancels wake_. That ends the driver's sleep
  // until +10 s, and the driver sleeps again until the new earliest due time.
  q.add_after(1s, [&] { early_fired.set_value(); });
  clock.advance(1s);
  EXPECT_EQ(early_fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(late_ran.load());
  // Waiting for the driver to sleep again before advancing keeps the 9 s advance from being
  // missed. The total of 1 + 9 s reaches the late timer's due time.
  ASSERT_TRUE(testing::wait_for_sleepers(clock, 1)) << "the driver sleeps again, until +10 s";
  EXPECT_FALSE(late_ran.load());
  clock.advance(9s);
  EXPECT_EQ(late_fired.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TimerQueueDriven, SystemClockFiresAndCloseJoins) {
  TimerQueue q(system_clock());
  std::promise<void> fired;
  q.add_after(5ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  q.add_after(1h, [] { ADD_FAILURE() << "ran after close"; });
  // close cancels stop_, which ends the driver's sleep on the 1 h timer. It drops that timer
  // without running it and joins the driver.
  q.close();
  EXPECT_EQ(q.pending(), 0u);
}

// Many threads add and cancel at once while the driver fires: every timer
// either runs exactly once or was cancelled, never both.
TEST(TimerQueueDriven, ConcurrentAddCancelAndFireAccountForEveryTimer) {
  FakeClock clock;
  TimerQueue q(clock);
  constexpr int kThreads = 4, kPerThread = 500;
  // There is one counter per timer, indexed by n = t * 500 + i: 2000 in all.
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::atomic<int> cancelled{0};
  std::atomic<bool> stop{false};
  std::thread advancer([&] {
    while (!stop) {
      clock.advance(1ms);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        // Delays cycle through 0 to 6 ms. The cancel of every third id succeeds only if neither
        // the driver nor a run_due has taken that timer yet.
        auto id = q.add_after(std::chrono::milliseconds(i % 7), [&runs, n] { runs[n]++; });
        if (i % 3 == 0 && q.cancel(id)) cancelled++;
        // Every fifth iteration takes due timers on this thread, so several threads race in
        // take_due.
        if (i % 5 == 0) q.run_due();  // a second thread taking due timers
      }
    });
  }
  for (auto& th : threads) th.join();
  while (q.pending() > 0) clock.advance(1ms), std::this_thread::yield();
  stop = true;
  advancer.join();
  q.close();  // waits for a callback still running on the driver
  int ran = 0;
  for (auto& r : runs) {
    EXPECT_LE(r.load(), 1);
    ran += r.load();
  }
  // A timer counts as run once or as cancelled, never both.
  EXPECT_EQ(ran + cancelled.load(), kThreads * kPerThread);
  // Each thread tries 167 cancels (the i % 3 == 0 cases), so some must succeed.
  EXPECT_GT(cancelled.load(), 0);
}

}  // namespace
}  // namespace zenmar::base
