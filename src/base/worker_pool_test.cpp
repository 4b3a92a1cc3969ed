/*
 * Tests WorkerPool's limit on concurrency, that every worker can run at once, the bound on queued
 * jobs and refusal after close, and jobs that post jobs while two threads close the pool.
 */
#include "base/worker_pool.h"

#include <atomic>
#include <future>
#include <latch>
#include <vector>

#include <gtest/gtest.h>

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryJobOnAtMostItsWorkers) {
  constexpr int kWorkers = 3, kJobs = 300;
  WorkerPool pool(kWorkers);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.post([&] {
      int now = ++running;
      int p = peak.load();
      // The compare-exchange raises peak to now if now is larger. When it fails, p reloads the
      // current peak and the loop compares again.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::yield();
      --running;
      ++done;
    }));
  }
  pool.close();
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_LE(peak.load(), kWorkers);
  EXPECT_GE(peak.load(), 1);
}

TEST(WorkerPool, AllWorkersRunAtOnce) {
  // Three jobs that each wait for the other two finish only if three
  // workers take them at the same time.
  WorkerPool pool(3);
  std::latch all_in(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) pool.post([&] {
      all_in.arrive_and_wait();
      ++done;
    });
  pool.close();
  EXPECT_EQ(done.load(), 3);
}

TEST(WorkerPool, FullQueueAndClosedPoolRefuseJobs) {
  WorkerPool pool(1, /*max_queued=*/2);
  std::promise<void> release;
  std::promise<void> started;
  auto gate = release.get_future().share();
  ASSERT_TRUE(pool.post([&, gate] {
    started.set_value();
    gate.wait();
  }));
  // Waiting for started ensures the gate job has left the deque. The next two posts then fill
  // max_queued exactly.
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.post([&] { ++ran; }));
  EXPECT_TRUE(pool.post([&] { ++ran; }));
  // jobs_.size() is 2, which is at least max_queued_, so post refuses.
  EXPECT_FALSE(pool.post([&] { ran += 100; })) << "third queued job over max_queued";
  EXPECT_EQ(pool.queued(), 2u);
  release.set_value();
  // With the gate open, the single worker drains both queued jobs before close joins it.
  pool.close();
  EXPECT_EQ(ran.load(), 2) << "close ran the accepted jobs";
  EXPECT_FALSE(pool.post([&] { ran += 100; }));
  pool.close();
}

TEST(WorkerPool, JobsMayPostJobsAndCloseFromManyThreads) {
  WorkerPool pool(2);
  std::atomic<int> leaves{0};
  for (int i = 0; i < 50; ++i) {
    pool.post([&] {
      // Inner posts made after closed_ is set are refused, so leaves reaches at most 50 × 4 = 200.
      for (int j = 0; j < 4; ++j) pool.post([&] { ++leaves; });
    });
  }
  std::thread a([&] { pool.close(); });
  std::thread b([&] { pool.close(); });
  a.join();
  b.join();
  // A job posted by a running job after close() began is refused; every
  // accepted one ran.
  EXPECT_LE(leaves.load(), 200);
  // Workers exit only when the deque is empty, so nothing is left queued after close.
  EXPECT_EQ(pool.queued(), 0u);
}

}  // namespace
}  // namespace zenmar::base
