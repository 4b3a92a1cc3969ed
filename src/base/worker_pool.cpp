/*
 * Runs jobs on a fixed set of worker tasks that share one deque under mu_. post appends a job and
 * wakes one worker. close sets closed_ and wakes all of them. Workers keep draining the deque
 * after close, and close then joins them.
 */
#include "base/worker_pool.h"

#include <utility>

namespace zenmar::base {

WorkerPool::WorkerPool(std::size_t workers, std::size_t max_queued) : max_queued_(max_queued) {
  if (workers == 0) workers = 1;
  tasks_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) tasks_.push_back(go([this] { work(); }));
}

WorkerPool::~WorkerPool() { close(); }

bool WorkerPool::post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || jobs_.size() >= max_queued_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void WorkerPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      // The wait ends on closed_ or on a non-empty deque, and a worker returns only when the deque
      // is empty. Jobs accepted before close therefore still run.
      if (jobs_.empty()) return;  // closed and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void WorkerPool::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // A second concurrent close blocks here until the first has finished its joins.
  std::lock_guard join_lock(close_mu_);
  for (auto& t : tasks_) t.join();
}

}  // namespace zenmar::base
