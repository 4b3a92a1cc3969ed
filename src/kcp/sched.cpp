#include "kcp/sched.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/buffer_pool.h"
#include "kcp/clock.h"

namespace zenmar::kcp {

TimedSched::TimedSched(int workers) {
  workers = std::max(workers, 1);
  for (int i = 0; i < workers; ++i) workers_.push_back(base::go([this] { worker(); }));
  handover_ = base::go([this] { handover(); });
}

TimedSched::~TimedSched() {
  {
    std::scoped_lock lock(prependLock_, taskMu_);
    die_ = true;
  }
  prependCv_.notify_all();
  taskCv_.notify_all();
  takenCv_.notify_all();
  handover_.join();
  for (auto& w : workers_) w.join();
}

void TimedSched::Put(std::function<void()> fn, clock::time_point due) {
  {
    std::lock_guard lock(prependLock_);
    prependTasks_.push_back(TimedFunc{std::move(fn), due});
    prependNotify_ = true;
  }
  prependCv_.notify_one();
}

void TimedSched::handover() {
  std::vector<TimedFunc> batch;  // reused: keeps its capacity between rounds
  for (;;) {
    {
      std::unique_lock lock(prependLock_);
      prependCv_.wait(lock, [&] { return prependNotify_ || die_; });
      if (die_) return;
      prependNotify_ = false;
      batch.clear();
      batch.reserve(prependTasks_.size());
      std::move(prependTasks_.begin(), prependTasks_.end(), std::back_inserter(batch));
      prependTasks_.clear();
    }
    std::unique_lock lock(taskMu_);
    for (auto& t : batch) {
      takenCv_.wait(lock, [&] { return !slot_ || die_; });
      if (die_) return;
      slot_.emplace(std::move(t));
      taskCv_.notify_one();
    }
    // The hand-off is unbuffered: the last task is taken before the next
    // batch is gathered.
    takenCv_.wait(lock, [&] { return !slot_ || die_; });
    if (die_) return;
  }
}

void TimedSched::worker() {
  std::vector<TimedFunc> heap;
  std::unique_lock lock(taskMu_);
  for (;;) {
    if (die_) return;
    if (slot_) {
      TimedFunc t = std::move(*slot_);
      slot_.reset();
      takenCv_.notify_all();
      if (clock::now() >= t.due) {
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
      const auto fired = clock::now();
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
      taskCv_.wait_until(lock, heap.front().due);
    } else {
      taskCv_.wait(lock);
    }
  }
}

TimedSched& SystemTimedSched() {
  // Session updates running on the workers use the KCP clock and the
  // packet pool: made first, they are destroyed after the workers stopped
  // at exit.
  (void)process_clock();
  (void)base::packet_pool();
  static TimedSched sched(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return sched;
}

}  // namespace zenmar::kcp
