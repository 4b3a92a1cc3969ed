#include "kcp/sched.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/buffer_pool.h"

namespace zenmar::kcp {

TimedSched::TimedSched(int workers, base::Clock& clock) : clock_(clock) {
  workers = std::max(workers, 1);
  for (int i = 0; i < workers; ++i) workers_.push_back(base::go([this] { worker(); }));
  handover_ = base::go([this] { handover(); });
}

TimedSched::~TimedSched() {
  {
    std::scoped_lock lock(prependLock_, task_mu_);
    die_ = true;
  }
  prepend_cv_.notify_all();
  task_cv_.notify_all();
  taken_cv_.notify_all();
  handover_.join();
  for (auto& w : workers_) w.join();
}

void TimedSched::Put(std::function<void()> fn, clock::time_point due) {
  {
    std::lock_guard lock(prependLock_);
    prependTasks_.push_back(TimedFunc{std::move(fn), due});
    prepend_notify_ = true;
  }
  prepend_cv_.notify_one();
}

void TimedSched::handover() {
  std::vector<TimedFunc> batch;  // reused: keeps its capacity between rounds
  for (;;) {
    {
      std::unique_lock lock(prependLock_);
      prepend_cv_.wait(lock, [&] { return prepend_notify_ || die_; });
      if (die_) return;
      prepend_notify_ = false;
      batch.clear();
      batch.reserve(prependTasks_.size());
      std::move(prependTasks_.begin(), prependTasks_.end(), std::back_inserter(batch));
      prependTasks_.clear();
    }
    std::unique_lock lock(task_mu_);
    for (auto& t : batch) {
      taken_cv_.wait(lock, [&] { return !slot_ || die_; });
      if (die_) return;
      slot_.emplace(std::move(t));
      task_cv_.notify_one();
    }
    // The hand-off is unbuffered: the last task is taken before the next
    // batch is gathered.
    taken_cv_.wait(lock, [&] { return !slot_ || die_; });
    if (die_) return;
  }
}

void TimedSched::worker() {
  std::vector<TimedFunc> heap;
  std::unique_lock lock(task_mu_);
  for (;;) {
    if (die_) return;
    if (slot_) {
      TimedFunc t = std::move(*slot_);
      slot_.reset();
      taken_cv_.notify_all();
      if (clock_.now() >= t.due) {
        lock.unlock();
        t.fn();
        t.fn = nullptr;  // captured state goes away outside the lock
        lock.lock();
      } else {
        heap.push_back(std::move(t));
        std::push_heap(heap.begin(), heap.end(), Later{});
      }
      continue;
    }
    if (!heap.empty()) {
      const auto fired = clock_.now();
      if (heap.front().due <= fired) {
        lock.unlock();
        while (!heap.empty() && heap.front().due <= fired) {
          std::pop_heap(heap.begin(), heap.end(), Later{});
          TimedFunc t = std::move(heap.back());
          heap.pop_back();
          t.fn();
        }
        lock.lock();
        continue;
      }
      if (clock_.steady()) {
        task_cv_.wait_until(lock, heap.front().due);
        continue;
      }
      // Another clock (a FakeClock in tests): a call on it wakes us.
      auto rang = std::make_shared<bool>(false);  // under task_mu_
      lock.unlock();  // the call may run at once, and takes task_mu_
      base::Alarm alarm = clock_.call_at(heap.front().due, [this, rang] {
        std::lock_guard l(task_mu_);
        *rang = true;
        task_cv_.notify_all();
      });
      lock.lock();
      task_cv_.wait(lock, [&] { return *rang || slot_ || die_; });
      lock.unlock();  // withdrawing waits for a running call, which takes task_mu_
      alarm.reset();
      lock.lock();
    } else {
      task_cv_.wait(lock);
    }
  }
}

TimedSched& SystemTimedSched() {
  // Session updates running on the workers use the packet pool: made
  // first, it is destroyed after the workers stopped at exit. (The system
  // clock is never destroyed.)
  (void)base::packet_pool();
  static TimedSched sched(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return sched;
}

}  // namespace zenmar::kcp
