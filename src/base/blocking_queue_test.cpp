#include "base/blocking_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "base/errc.h"
#include "base/format.h"
#include "base/task.h"

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, PassesAValueOnlyBetweenAPushAndAPopThatMeet) {
  BlockingQueue<int> q;
  EXPECT_TRUE(is(q.try_pop().error(), base::ErrWouldBlock()));
  EXPECT_TRUE(is(q.try_push(1).error(), base::ErrWouldBlock()));  // no popper: dropped
  // Popper first, then pusher; then pusher first, then popper.
  auto popped = std::async(std::launch::async, [&] { return q.pop(Context::background()); });
  ASSERT_EQ(popped.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(q.push(Context::background(), 2));
  EXPECT_EQ(*popped.get(), 2);
  auto pushed = std::async(std::launch::async, [&] { return q.push(Context::background(), 3); });
  ASSERT_EQ(pushed.wait_for(50ms), std::future_status::timeout);  // waits for its popper
  EXPECT_EQ(*q.pop(Context::background()), 3);
  EXPECT_TRUE(pushed.get());
}

TEST(BlockingQueue, ContextEndWithdrawsTheValueAndCloseEndsEveryWaiter) {
  BlockingQueue<int> q;
  auto st = q.push(Context::background().with_timeout(30ms), 7);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), base::ErrDeadlineExceeded())) << st.error().text();
  EXPECT_FALSE(q.try_pop());  // withdrawn, nobody will see it
  auto ctx = Context::background().child();
  auto p = std::async(std::launch::async, [&] { return q.pop(ctx); });
  ASSERT_EQ(p.wait_for(30ms), std::future_status::timeout);
  ctx.cancel();
  ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(p.get());

  // close() wakes a waiting popper, or a waiting pusher, with its cause.
  for (bool popper : {true, false}) {
    SCOPED_TRACE(popper ? "popper" : "pusher");
    BlockingQueue<int> h;
    auto waiter = std::async(std::launch::async, [&]() -> Status {
      if (popper) {
        auto v = h.pop(Context::background());
        return v ? base::ok() : base::fail(v.error());
      }
      return h.push(Context::background(), 9);
    });
    ASSERT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
    h.close(Error("shut down"));
    h.close(Error("second cause"));
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto st = waiter.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "shut down");
    EXPECT_EQ(h.push(Context::background(), 1).error().text(), "shut down");
    EXPECT_TRUE(h.closed());
  }
}

TEST(BlockingQueue, BufferedStoresUpToItsCapacityOldestFirst) {
  BlockingQueue<int> q(4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(q.push(Context::background(), i));  // no popper needed
  EXPECT_TRUE(is(q.try_push(5).error(), base::ErrWouldBlock()));
  auto st = q.push(Context::background().with_timeout(30ms), 6);
  ASSERT_FALSE(st);  // full: waited, then withdrawn
  EXPECT_TRUE(is(st.error(), base::ErrDeadlineExceeded())) << st.error().text();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(*q.try_pop(), i);
  EXPECT_TRUE(is(q.try_pop().error(), base::ErrWouldBlock()));
  // A waiting popper is handed the next value directly.
  auto popped = std::async(std::launch::async, [&] { return q.pop(Context::background()); });
  ASSERT_EQ(popped.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(q.try_push(7));
  EXPECT_EQ(*popped.get(), 7);
}

// A pusher waiting on a full queue is let in once poppers have taken it
// down to half, not at the first pop.
TEST(BlockingQueue, FullQueueLetsAWaitingPusherInAtHalf) {
  BlockingQueue<int> q(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.try_push(i));
  auto pushed = std::async(std::launch::async, [&] { return q.push(Context::background(), 8); });
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(pushed.wait_for(30ms), std::future_status::timeout) << "after " << i << " pops";
    EXPECT_EQ(*q.pop(Context::background()), i);
  }
  ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready);  // 4 left: in
  EXPECT_TRUE(pushed.get());
  for (int i = 4; i <= 8; ++i) EXPECT_EQ(*q.try_pop(), i);
}

TEST(BlockingQueue, CloseDropsStoredValuesAndEraseIfKeepsTheOrderOfTheRest) {
  auto tracked = std::make_shared<int>(0);
  {
    BlockingQueue<std::shared_ptr<int>> q(4);
    ASSERT_TRUE(q.try_push(tracked));
    ASSERT_TRUE(q.try_push(tracked));
    EXPECT_EQ(tracked.use_count(), 3);
    q.close(Error("shut down"));
    EXPECT_EQ(tracked.use_count(), 1);
    EXPECT_EQ(q.try_pop().error().text(), "shut down");
  }
  BlockingQueue<int> q(6);
  for (int v : {1, 2, 3, 4, 5, 6}) ASSERT_TRUE(q.try_push(v));
  auto pushed = std::async(std::launch::async, [&] { return q.push(Context::background(), 7); });
  ASSERT_EQ(pushed.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(q.erase_if([](int v) { return v % 2 == 0 || v == 5; }), 4u);  // 1 and 3 left: the pusher is in
  ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
  for (int v : {1, 3, 7}) EXPECT_EQ(*q.try_pop(), v);
  EXPECT_FALSE(q.try_pop());
}

// Many pushers and poppers, some giving up on a deadline: every value that
// a push reported delivered reaches exactly one popper, none other does,
// and each popper sees each pusher's values in the order they were pushed.
TEST(BlockingQueue, EveryDeliveredValueReachesExactlyOnePopper) {
  for (std::size_t capacity : {0, 1, 8}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    BlockingQueue<int> q(capacity);
    constexpr int kPushers = 4, kEach = 2500;
    std::vector<std::vector<int>> delivered(kPushers), got(3);
    std::vector<base::Task> tasks;
    for (int p = 0; p < kPushers; ++p) {
      tasks.push_back(base::go([&, p] {
        for (int i = 0; i < kEach; ++i) {
          const int v = p * kEach + i;
          // Every 50th push may give up at once when it cannot be placed.
          auto ctx = i % 50 == 0 ? Context::background().with_timeout(0ms) : Context::background();
          if (q.push(ctx, v)) delivered[p].push_back(v);
        }
      }));
    }
    std::atomic<bool> stop{false};
    std::vector<base::Task> poppers;
    for (int c = 0; c < 3; ++c) {
      poppers.push_back(base::go([&, c] {
        while (!stop) {
          if (auto v = q.pop(Context::background().with_timeout(20ms))) got[c].push_back(*v);
        }
      }));
    }
    for (auto& t : tasks) t.join();
    stop = true;
    for (auto& t : poppers) t.join();
    while (auto v = q.try_pop()) got[0].push_back(*v);  // what the store still held
    std::vector<int> want, all;
    for (auto& d : delivered) want.insert(want.end(), d.begin(), d.end());
    for (auto& g : got) {
      std::vector<int> last(kPushers, -1);
      for (int v : g) {
        EXPECT_GT(v, last[v / kEach]);
        last[v / kEach] = v;
      }
      all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(want.begin(), want.end());
    std::sort(all.begin(), all.end());
    EXPECT_GE(want.size(), static_cast<std::size_t>(kPushers * (kEach - kEach / 50)));
    EXPECT_EQ(all, want);
  }
}

TEST(BlockingQueue, CloseWithErrorFailsTheWaitingPopperAndLaterCalls) {
  auto ctx = Context::background();
  BlockingQueue<std::vector<uint8_t>> q;
  const Error reason("connection closed by node");
  Result<std::vector<uint8_t>> popped = std::vector<uint8_t>{};
  Task waiter = go([&] { popped = q.pop(ctx); });
  std::this_thread::sleep_for(10ms);
  q.close(errorf("queue: %w", reason));
  waiter.join();
  ASSERT_FALSE(popped);
  EXPECT_TRUE(is(popped.error(), reason));
  EXPECT_TRUE(is(q.push(ctx, {1}).error(), reason));
  EXPECT_TRUE(is(q.pop(ctx).error(), reason));
}

}  // namespace
}  // namespace zenmar::base
