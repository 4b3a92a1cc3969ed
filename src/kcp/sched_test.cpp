#include "kcp/sched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zenmar::kcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until pred holds; the machine may be loaded.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(TimedSched, RunsEachTaskNotBeforeItsDueTimeAndInDueOrderPerWorker) {
  TimedSched sched(1);  // one worker: the heap alone decides the order
  std::mutex mu;
  std::vector<int> order;
  std::vector<Clock::duration> lateness(5);
  const auto base = Clock::now() + 20ms;
  // Handed in out of order; due at base + offsets.
  const int offsets[] = {40, 0, 30, 10, 20};
  for (int i = 0; i < 5; ++i) {
    const auto due = base + std::chrono::milliseconds(offsets[i]);
    sched.Put(
        [&, i, due] {
          std::lock_guard lock(mu);
          lateness[static_cast<std::size_t>(i)] = Clock::now() - due;
          order.push_back(offsets[i]);
        },
        due);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 5;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 30, 40}));
  for (auto l : lateness) EXPECT_GE(l, Clock::duration::zero());
}

TEST(TimedSched, ManyProducersEveryTaskRunsExactlyOnce) {
  TimedSched sched(2);
  constexpr int kThreads = 4, kPer = 2000;
  std::vector<std::atomic<int>> ran(kThreads * kPer);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // Half due now, half a little later: both paths of a worker.
        const auto due = Clock::now() + ((i % 2) ? 3ms : 0ms);
        sched.Put([&ran, k = t * kPer + i] { ran[static_cast<std::size_t>(k)].fetch_add(1); }, due);
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(eventually([&] {
    for (auto& r : ran)
      if (r.load() == 0) return false;
    return true;
  }));
  std::this_thread::sleep_for(20ms);
  for (auto& r : ran) ASSERT_EQ(r.load(), 1);
}

TEST(TimedSched, TaskReschedulesItselfLikeASessionUpdate) {
  TimedSched sched(2);
  std::atomic<int> runs{0};
  std::function<void()> tick;
  tick = [&] {
    if (runs.fetch_add(1) + 1 < 10) sched.Put(tick, Clock::now() + 1ms);
  };
  sched.Put(tick, Clock::now());
  ASSERT_TRUE(eventually([&] { return runs.load() == 10; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 10);
}

TEST(TimedSched, DestructionDropsPendingTasksPromptly) {
  std::atomic<int> ran{0};
  const auto start = Clock::now();
  {
    TimedSched sched(2);
    for (int i = 0; i < 100; ++i) sched.Put([&] { ran.fetch_add(1); }, Clock::now() + 1h);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(TimedSched, EarlierTaskArrivingLaterStillRunsFirst) {
  base::FakeClock clock;
  TimedSched sched(1, clock);
  std::atomic<int> first{0};
  std::atomic<int> count{0};
  auto task = [&](int id) {
    return [&, id] {
      int expected = 0;
      first.compare_exchange_strong(expected, id);
      count.fetch_add(1);
    };
  };
  sched.Put(task(2), clock.now() + 300ms);
  // The worker sleeps until +300 ms: its wake-up is set on the clock.
  ASSERT_TRUE(eventually([&] { return clock.alarms() == 1; }));
  sched.Put(task(1), clock.now() + 20ms);
  clock.advance(20ms);
  ASSERT_TRUE(eventually([&] { return count.load() == 1; }));
  EXPECT_EQ(first.load(), 1);
  clock.advance(280ms);
  ASSERT_TRUE(eventually([&] { return count.load() == 2; }));
}

// On a FakeClock, tasks come due only as fake time passes their due time.
// The fake time lies far in the steady clock's past, so a worker that read
// the steady clock would run every task at once.
TEST(TimedSched, OnAFakeClockTasksComeDueAsTheClockAdvances) {
  base::FakeClock clock;
  TimedSched sched(2, clock);
  std::mutex mu;
  std::vector<int> ran;
  auto ran_now = [&] {
    std::lock_guard lock(mu);
    return ran;
  };
  const auto t0 = clock.now();
  for (int ms : {30, 0, 20, 10, 1000}) {
    sched.Put(
        [&, ms] {
          std::lock_guard lock(mu);
          ran.push_back(ms);
        },
        t0 + std::chrono::milliseconds(ms));
  }
  ASSERT_TRUE(eventually([&] { return ran_now().size() == 1; }));
  EXPECT_EQ(ran_now(), std::vector<int>{0});
  clock.advance(10ms);
  ASSERT_TRUE(eventually([&] { return ran_now().size() == 2; }));
  EXPECT_EQ(ran_now(), (std::vector<int>{0, 10}));
  clock.advance(20ms);
  ASSERT_TRUE(eventually([&] { return ran_now().size() == 4; }));
  auto got = ran_now();
  std::sort(got.begin() + 2, got.end());  // two workers: no order between them
  EXPECT_EQ(got, (std::vector<int>{0, 10, 20, 30}));
  // The task due in 1 s stays pending; destruction drops it and returns.
}

}  // namespace
}  // namespace zenmar::kcp
