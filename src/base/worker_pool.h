// WorkerPool: a fixed number of tasks running short jobs from one queue, so
// that work started per probe, per offer or per received packet costs a
// queue entry instead of a thread (a thread is 256 KiB of stack on a
// router, and a subnet of a few hundred members starts thousands of such
// jobs every ten seconds).
//
// Jobs run in the order they were posted, several at once (one per worker).
// A job that blocks holds its worker; jobs that wait for a network answer
// should instead start the request and finish from a TimerQueue callback or
// from the receive path.
//
// post() refuses jobs once the queue holds `max_queued` jobs (the caller
// drops or handles the work itself: a flood of probes must not grow memory
// without bound) and after close().
//
// Thread safety: post(), queued() and close() may be called from any thread,
// jobs included (except close() from a job, which would join its own
// thread). close() runs the jobs already accepted, then joins the workers;
// the destructor closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/task.h"

namespace zenmar::base {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // workers >= 1 (0 is taken as 1).
  explicit WorkerPool(std::size_t workers, std::size_t max_queued = 4096);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and the job dropped) when the queue is full or the
  // pool is closed.
  bool post(Job job);

  // Jobs waiting for a worker (not those running).
  std::size_t queued() const;
  std::size_t workers() const { return tasks_.size(); }

  // Idempotent. Stops accepting jobs, lets the workers finish every job
  // already accepted, and joins them.
  void close();

 private:
  void work();

  const std::size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::mutex close_mu_;  // serialises the joins of concurrent close() calls
  std::vector<Task> tasks_;
};

}  // namespace zenmar::base

namespace zenmar {
using base::WorkerPool;
}  // namespace zenmar
