#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 5 s.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(TaskListTest, SequentialTasksReuseOneWorker) {
  TaskList tl;
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    tl.Go([&] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      done.set_value();
    });
    done.get_future().wait();
    // The worker goes back to idle just after the body; wait for it so the
    // next Go finds it.
    ASSERT_TRUE(eventually([&] { return tl.Size() == 0; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(tl.Workers(), 1u);
  tl.JoinAll();
  EXPECT_EQ(tl.Workers(), 0u);
}

TEST(TaskListTest, BlockedTasksNeverStallAnother) {
  // Every task blocks until all of them have started: with fewer threads
  // than tasks this would hang.
  constexpr int kTasks = 16;
  TaskList tl;
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < kTasks; ++i) {
    tl.Go([&, gate] {
      started.fetch_add(1);
      gate.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == kTasks; }));
  EXPECT_EQ(tl.Size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(tl.Workers(), static_cast<std::size_t>(kTasks));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return tl.Size() == 0; }));
  // The burst's workers are kept for the next burst, which starts none.
  for (int i = 0; i < kTasks; ++i) tl.Go([] {});
  ASSERT_TRUE(eventually([&] { return tl.Size() == 0; }));
  EXPECT_EQ(tl.Workers(), static_cast<std::size_t>(kTasks));
}

TEST(TaskListTest, JoinAllWaitsForTasksStartedByTasks) {
  TaskList tl;
  std::atomic<int> ran{0};
  // A chain: each task starts the next one after a pause, from inside the
  // list; JoinAll must not return between two links.
  std::function<void(int)> link = [&](int left) {
    std::this_thread::sleep_for(5ms);
    ran.fetch_add(1);
    if (left > 0) tl.Go([&, left] { link(left - 1); });
  };
  tl.Go([&] { link(9); });
  tl.JoinAll();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(tl.Size(), 0u);
  EXPECT_EQ(tl.Workers(), 0u);
  // Usable again after JoinAll.
  tl.Go([&] { ran.fetch_add(1); });
  tl.JoinAll();
  EXPECT_EQ(ran.load(), 11);
}

TEST(TaskListTest, CapturesAreReleasedWhenJoinAllReturns) {
  TaskList tl;
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  tl.Go([token = std::move(token)] { std::this_thread::sleep_for(20ms); });
  tl.JoinAll();
  EXPECT_TRUE(watch.expired());
}

TEST(TaskListTest, IdleWorkersRetireAndAreReplaced) {
  TaskList tl(50ms);
  for (int i = 0; i < 4; ++i) {
    tl.Go([] { std::this_thread::sleep_for(20ms); });
  }
  EXPECT_EQ(tl.Workers(), 4u);
  ASSERT_TRUE(eventually([&] { return tl.Workers() == 0; }));
  // A task after the retirement gets a fresh worker.
  std::promise<void> done;
  tl.Go([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  tl.JoinAll();
  EXPECT_EQ(tl.Workers(), 0u);
}

TEST(TaskListTest, DestructorJoinsRunningTasks) {
  std::atomic<bool> finished{false};
  {
    TaskList tl;
    tl.Go([&] {
      std::this_thread::sleep_for(30ms);
      finished.store(true);
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(TaskListTest, ConcurrentGoFromManyThreads) {
  TaskList tl(5ms);  // short retirement so reuse and retirement interleave
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        tl.Go([&] { ran.fetch_add(1); });
        if (i % 50 == 0) std::this_thread::sleep_for(10ms);
      }
    });
  }
  for (auto& c : callers) c.join();
  tl.JoinAll();
  EXPECT_EQ(ran.load(), 800);
}

// Joining a list on one of its own tasks would wait for itself: the list
// says so and aborts, for the list itself and for a group built on it.
TEST(TaskListDeathTest, JoinedOnItsOwnTaskAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* tl = new TaskList();
        std::promise<void> done;
        tl->Go([&] {
          delete tl;
          done.set_value();
        });
        done.get_future().wait();
      },
      "TaskList: joined or destroyed on one of its own tasks");
  EXPECT_DEATH(
      {
        auto* group = new TaskGroup(Context::background());
        std::promise<void> done;
        group->spawn([&]() -> Status {
          (void)group->wait();
          done.set_value();
          return ok();
        });
        done.get_future().wait();
      },
      "TaskList: joined or destroyed on one of its own tasks");
}

}  // namespace
}  // namespace zenmar::base
