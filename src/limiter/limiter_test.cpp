#include "limiter/limiter.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"

namespace zenmar::limiter {
namespace {

using namespace std::chrono_literals;

// Waits (real time, bounded) for a condition another task brings about;
// only synchronisation, never a timing assertion.
template <class Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Fixture {
  base::FakeClock clock;
  Context ctx = Context::background().child();
  std::atomic<int> calls{0};
  Exec exec{ctx, 2s, [this] { ++calls; }, clock};

  // The task has run n times and now sits in its quiet time.
  void expect_quiet_after(int n) {
    ASSERT_TRUE(eventually([&] { return exec.runs() == static_cast<std::size_t>(n); }));
    ASSERT_TRUE(base::testing::wait_for_sleepers(clock, 1));
    EXPECT_EQ(calls.load(), n);
  }
};

TEST(Exec, RunsAtMostOncePerIntervalAndFoldsTriggers) {
  Fixture f;
  EXPECT_EQ(f.calls.load(), 0);  // nothing runs without a trigger
  ASSERT_TRUE(f.exec.Trigger());
  f.expect_quiet_after(1);

  // A burst during the quiet time: no run before the 2 s are over...
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.exec.Trigger());
  f.clock.advance(1999ms);
  ASSERT_TRUE(base::testing::wait_for_sleepers(f.clock, 1));
  EXPECT_EQ(f.calls.load(), 1);
  // ...then exactly one run for the whole burst.
  f.clock.advance(1ms);
  f.expect_quiet_after(2);
  f.clock.advance(2s);
  // Idle again: no trigger, no run.
  ASSERT_TRUE(eventually([&] { return f.clock.sleepers() == 0; }));
  EXPECT_EQ(f.calls.load(), 2);

  // A trigger once the interval has passed runs at once.
  ASSERT_TRUE(f.exec.Trigger());
  f.expect_quiet_after(3);
}

TEST(Exec, TriggerFromTheFunctionRunsAfterTheInterval) {
  base::FakeClock clock;
  Context ctx = Context::background().child();
  std::atomic<int> calls{0};
  Exec* self = nullptr;
  Exec exec(ctx, 2s, [&] { if (++calls == 1) self->Trigger(); }, clock);
  self = &exec;
  exec.Trigger();
  ASSERT_TRUE(eventually([&] { return exec.runs() == 1; }));
  ASSERT_TRUE(base::testing::wait_for_sleepers(clock, 1));
  EXPECT_EQ(calls.load(), 1);
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return exec.runs() == 2; }));
}

TEST(Exec, StopsWithItsContext) {
  struct Case {
    const char* name;
    bool stop_while_quiet;  // else while idle
  };
  for (const Case& c : {Case{"idle", false}, Case{"quiet", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.stop_while_quiet) {
      f.exec.Trigger();
      f.expect_quiet_after(1);
    }
    int before = f.calls.load();
    f.ctx.cancel();
    ASSERT_TRUE(eventually([&] { return !f.exec.Trigger(); }));
    f.clock.advance(10s);
    f.exec.Close();  // joins: the task has really ended
    EXPECT_EQ(f.calls.load(), before);
    EXPECT_FALSE(f.exec.Trigger());
  }
}

TEST(Exec, CloseIsIdempotentAndEndsTheTask) {
  Fixture f;
  f.exec.Close();
  f.exec.Close();
  EXPECT_FALSE(f.exec.Trigger());
  EXPECT_EQ(f.calls.load(), 0);
}

}  // namespace
}  // namespace zenmar::limiter
