/*
 * Checks go() and TaskGroup. A Task runs on a thread whose stack is near kTaskStackSize, and its
 * handle joins both on destruction and when it is move-assigned over. A TaskGroup's first failure
 * cancels its context, and wait() returns that same error. A group that succeeds is still
 * cancelled with ErrCanceled once wait() returns. Cancelling the parent context reaches the
 * group's tasks, and a group destroyed without wait() cancels its tasks and joins them.
 */
#include "base/task.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, RunsOnASmallStackAndJoinsOnDestruction) {
  std::size_t stack = 0;
  std::atomic<bool> finished{false};
  {
    Task t = go([&] {
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(finished.load());  // the handle's destructor waited
  // The stack must hold at least the requested size, but less than twice it, since the system may
  // round the size up.
  EXPECT_GE(stack, kTaskStackSize);
  EXPECT_LT(stack, 2 * kTaskStackSize);
}

TEST(TaskTest, MoveAssignmentJoinsTheOldTask) {
  std::atomic<int> order{0};
  int first_done = -1;
  // first_done is a plain int written on the task's thread; reading it after the assignment is
  // only race-free because that assignment joins the first task.
  Task t = go([&] {
    std::this_thread::sleep_for(20ms);
    first_done = order++;
  });
  t = go([] {});
  EXPECT_EQ(first_done, 0);  // joined by the assignment: visible without a race
  Task moved(std::move(t));
  // A moved-from handle holds no thread, so its destructor must not join anything.
  EXPECT_FALSE(t.joinable());  // NOLINT(bugprone-use-after-move)
  moved.join();
  EXPECT_FALSE(moved.joinable());
}

TEST(TaskGroupTest, FirstFailureCancelsTheOthers) {
  auto parent = Context::background();
  TaskGroup group(parent);
  std::atomic<int> saw_cancel{0};
  for (int i = 0; i < 3; ++i) {
    group.spawn([&](const Context& ctx) -> Status {
      // wait_for returns false if the context is still live after 10 s, so a group that never
      // cancels fails the test instead of hanging.
      if (!ctx.wait_for(10s)) return fail(Error("never cancelled"));
      if (is(ctx.err(), Error("x"))) return ok();
      saw_cancel++;
      // These wrapped failures come after the first one, so wait() must not return them.
      return fail(errorf("worker: %w", ctx.err()));
    });
  }
  const Error boom("boom");
  // This task fails after 10 ms, once the three waiters are blocked, which makes its error the
  // first one.
  group.spawn([&]() -> Status {
    std::this_thread::sleep_for(10ms);
    return fail(boom);
  });
  auto st = group.wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().same(boom));  // the first failure, not the workers' wraps of it
  EXPECT_EQ(saw_cancel.load(), 3);
  EXPECT_TRUE(group.context().done());
  EXPECT_TRUE(is(group.context().err(), boom));
  // The group's context is derived from the parent, so cancelling the group must not reach the
  // parent.
  EXPECT_FALSE(parent.done());
}

TEST(TaskGroupTest, SuccessWaitsForAllThenCancels) {
  auto parent = Context::background();
  TaskGroup group(parent);
  std::atomic<int> ran{0};
  group.spawn([&]() -> Status {
    // A task may add tasks to its own group while wait() runs.
    group.spawn([&]() -> Status {
      std::this_thread::sleep_for(20ms);
      ran++;
      return ok();
    });
    ran++;
    return ok();
  });
  EXPECT_TRUE(group.wait());
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(group.context().done());
  EXPECT_TRUE(is(group.context().err(), ErrCanceled()));
}

TEST(TaskGroupTest, ParentCancellationAndDestructorEndTasks) {
  auto parent = Context::background();
  std::atomic<int> ended{0};
  {
    TaskGroup group(parent);
    group.spawn([&](const Context& ctx) -> Status {
      ctx.wait();
      ended++;
      return ok();
    });
    TaskGroup other(parent);
    other.spawn([&](const Context& ctx) -> Status {
      ctx.wait();
      ended++;
      return fail(ctx.err());
    });
    // A single parent cancellation must end tasks in both groups; each group context carries the
    // parent's error, which `other` returns unchanged.
    parent.cancel(Error("agent stopping"));
    auto st = other.wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "agent stopping");
  }
  EXPECT_EQ(ended.load(), 2);

  // Destroyed without wait(): the group cancels its tasks and joins them.
  {
    TaskGroup group(Context::background());
    group.spawn([&](const Context& ctx) -> Status {
      ctx.wait();
      ended++;
      return ok();
    });
  }
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace zenmar::base
