/*
 * Tests the bounded buffer pool and both clocks. The BufferPool cases check that released slabs
 * return to a free list capped at the pool's bound, that a buffer may outlive its pool and that
 * concurrent holders never share a slab. The FakeClock cases check that advance() wakes only due
 * sleepers and runs alarms in time order, and the system_clock() cases check the same promises
 * against real time.
 */
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/buffer_pool.h"
#include "base/clock.h"
#include "base/task.h"
#include "base/testing/fake_clock.h"

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

TEST(BufferPoolTest, ReusesUpToTheBound) {
  // A pool of 1500-byte slabs that keeps at most two free; the counts below follow from these two
  // numbers.
  BufferPool pool(1500, 2);
  EXPECT_EQ(pool.slab_size(), 1500u);
  uint8_t* first;
  {
    auto a = pool.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.size(), 1500u);
    a.span()[1499] = 7;  // the whole slab is usable
    first = a.data();
  }
  // Leaving the scope released `a`, so its slab sits on the free list.
  EXPECT_EQ(pool.free_count(), 1u);
  auto again = pool.get();
  EXPECT_EQ(again.data(), first);  // the same memory came back
  EXPECT_EQ(pool.free_count(), 0u);

  {
    std::vector<Buffer> many;
    // Five buffers are held at once, more than the free list can keep, so their release at the end
    // of the block tests the cap.
    for (int i = 0; i < 5; ++i) many.push_back(pool.get());
  }
  EXPECT_EQ(pool.free_count(), 2u);  // the rest was freed

  // Moving leaves `again` empty with size zero; resetting the moved-to buffer returns its slab,
  // yet the count stays 2 because the list is already full.
  Buffer moved = std::move(again);
  EXPECT_FALSE(again);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(again.size(), 0u);
  moved.reset();
  EXPECT_FALSE(moved);
  EXPECT_EQ(pool.free_count(), 2u);
}

TEST(BufferPoolTest, BuffersMayOutliveTheirPool) {
  Buffer kept;
  {
    BufferPool pool(64, 4);
    kept = pool.get();
  }
  kept.span()[0] = 1;
  kept.reset();  // returns to a free list nobody can reach; no crash, no leak under ASan
}

TEST(BufferPoolTest, SharedPoolsAndConcurrentUse) {
  EXPECT_EQ(packet_pool().slab_size(), 1500u);
  EXPECT_EQ(splice_pool().slab_size(), 20480u);
  EXPECT_EQ(large_pool().slab_size(), 65536u);

  BufferPool pool(256, 8);
  // Counts bytes that another task overwrote between fill and check, which happens only if two
  // tasks got the same slab.
  std::atomic<int> clashes{0};
  {
    std::vector<Task> tasks;
    for (int t = 0; t < 4; ++t)
      tasks.push_back(go([&, t] {
        for (int i = 0; i < 500; ++i) {
          auto b = pool.get();
          std::fill(b.span().begin(), b.span().end(), static_cast<uint8_t>(t));
          std::this_thread::yield();
          for (uint8_t x : b.span())
            if (x != t) clashes++;  // two holders of one buffer
        }
      }));
  }
  EXPECT_EQ(clashes.load(), 0);
  // However the four tasks interleave, the free list never grows past its bound of 8.
  EXPECT_LE(pool.free_count(), 8u);
}

TEST(FakeClockTest, AdvanceWakesOnlyDueSleepers) {
  FakeClock clock;
  auto ctx = Context::background();
  const auto start = clock.now();
  const auto wall = clock.wall_now();
  std::atomic<int> woke_short{0}, woke_long{0};
  Task short_sleeper = go([&] {
    EXPECT_TRUE(clock.sleep_for(ctx, 10s));
    woke_short = 1;
  });
  Task long_sleeper = go([&] {
    EXPECT_TRUE(clock.sleep_until(ctx, start + 60s));
    woke_long = 1;
  });
  // Advancing before both tasks are registered as sleepers would let a sleep start after the
  // advance and miss it.
  ASSERT_TRUE(testing::wait_for_sleepers(clock, 2));

  clock.advance(9s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke_short.load(), 0);  // one second early
  clock.advance(1s);
  short_sleeper.join();
  EXPECT_EQ(woke_short.load(), 1);
  EXPECT_EQ(woke_long.load(), 0);
  EXPECT_EQ(clock.sleepers(), 1u);

  clock.advance(50s);
  long_sleeper.join();
  // Both clocks moved by exactly the sum advanced: 9 s + 1 s + 50 s = 60 s.
  EXPECT_EQ(clock.now() - start, 60s);
  EXPECT_EQ(clock.wall_now() - wall, 60s);

  // A time already reached returns at once, even on a done context.
  auto done = Context::background();
  done.cancel();
  EXPECT_TRUE(clock.sleep_until(done, start));
  EXPECT_TRUE(clock.sleep_for(ctx, 0s));
}

TEST(FakeClockTest, ContextEndsASleep) {
  FakeClock clock;
  auto ctx = Context::background();
  Status st = ok();
  Task sleeper = go([&] { st = clock.sleep_for(ctx, 1h); });
  ASSERT_TRUE(testing::wait_for_sleepers(clock, 1));
  // The error given to cancel becomes the sleep's failure text.
  ctx.cancel(Error("stopping"));
  sleeper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stopping");
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClockTest, CallsRunInDueOrderDuringAdvanceUnlessWithdrawn) {
  FakeClock clock;
  const auto t0 = clock.now();
  std::vector<std::string> ran;
  auto at = [&](Clock::duration d, const char* name) {
    return clock.call_at(t0 + d, [&ran, name] { ran.push_back(name); });
  };
  Alarm c = at(3s, "c");
  Alarm a = at(1s, "a");
  Alarm b = at(2s, "b");
  Alarm withdrawn = at(2s, "withdrawn");
  Alarm later = at(10s, "later");
  // Resetting the handle withdraws the alarm before it is due, leaving four of the five
  // registered.
  withdrawn.reset();
  EXPECT_EQ(clock.alarms(), 4u);
  clock.advance(999ms);
  EXPECT_TRUE(ran.empty());
  clock.advance(2001ms);  // to 3 s: three calls due, earliest first
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  {
    Alarm past = at(0s, "past");  // already due: runs on this thread at once
    EXPECT_EQ(ran.back(), "past");
  }
  Alarm dropped = at(5s, "dropped");
  dropped = Alarm();  // replacing the handle withdraws too
  clock.advance(1h);
  // "later" at 10 s runs during the 1 h advance, "dropped" does not, and no alarms remain.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "past", "later"}));
  EXPECT_EQ(clock.alarms(), 0u);
}

TEST(SystemClockTest, CallAtRunsOnTheTimerThreadOrAtOnce) {
  auto& clock = system_clock();
  std::atomic<int> ran{0};
  auto ctx = Context::background().child();
  // This call ends the wait below by cancelling ctx; the next one is withdrawn before its 10 ms
  // are up.
  Alarm soon = clock.call_at(clock.now() + 5ms, [&] {
    ++ran;
    ctx.cancel();
  });
  Alarm never = clock.call_at(clock.now() + 10ms, [&] { ran += 100; });
  never.reset();
  EXPECT_TRUE(ctx.wait_for(10s));
  // A time already passed runs the call before call_at returns, so ran is 1 + 10 = 11 at the next
  // check.
  Alarm past = clock.call_at(clock.now() - 1s, [&] { ran += 10; });
  EXPECT_EQ(ran.load(), 11);
  auto until = Context::background().with_timeout(30ms);
  until.wait();  // the withdrawn call's time has passed
  EXPECT_EQ(ran.load(), 11);
}

TEST(SystemClockTest, SleepsOrEndsWithContext) {
  auto& clock = system_clock();
  auto ctx = Context::background();
  auto t0 = clock.now();
  EXPECT_TRUE(clock.sleep_for(ctx, 15ms));
  EXPECT_GE(clock.now() - t0, 15ms);
  auto short_ctx = ctx.with_timeout(10ms);
  // The context's 10 ms deadline ends the 1 h sleep with a deadline-exceeded error.
  auto st = clock.sleep_for(short_ctx, 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrDeadlineExceeded()));
  auto wall = clock.wall_now();
  EXPECT_GT(wall.time_since_epoch(), std::chrono::hours(24 * 365 * 50));  // after 2020
}

}  // namespace
}  // namespace zenmar::base
