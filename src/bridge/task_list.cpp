#include "bridge/task_list.h"

#include <algorithm>
#include <thread>

namespace zenmar::bridge {

void TaskList::Go(std::function<void()> fn) {
  reap();
  std::unique_lock lock(mu_);
  ++running_;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->fn = std::move(fn);
    // Notified after unlocking, so the worker does not wake into a held
    // lock. `notifying` keeps it from ending (and being freed) before this
    // notify is done.
    w->notifying.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    w->cv.notify_one();
    w->notifying.fetch_sub(1, std::memory_order_release);
    return;
  }
  auto owned = std::make_unique<Worker>();
  Worker* w = owned.get();
  w->fn = std::move(fn);
  workers_.push_back(std::move(owned));
  w->self = std::prev(workers_.end());
  // Started under the lock: the worker takes the lock before it touches the
  // list, so its handle is stored by then.
  try {
    w->thread = base::go([this, w] { run(w); });
  } catch (...) {
    workers_.erase(w->self);
    --running_;
    throw;
  }
}

void TaskList::run(Worker* w) {
  loop(w);
  // A Go that handed this worker its last task may still be inside
  // notify_one on its condition variable.
  while (w->notifying.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void TaskList::loop(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (w->fn) {
      auto fn = std::move(w->fn);
      w->fn = nullptr;
      lock.unlock();
      fn();
      fn = nullptr;  // captures go before JoinAll can return
      lock.lock();
      if (--running_ == 0) idle_cv_.notify_all();
      idle_.push_back(w);
    }
    if (w->stop) return;  // JoinAll took it out of both lists
    bool woken = w->cv.wait_for(lock, idle_retire_, [w] { return w->fn || w->stop; });
    if (!woken) {
      // Retire: leave the idle stack; whoever calls Go or JoinAll next joins
      // this thread, which ends as soon as it unlocks.
      idle_.erase(std::find(idle_.begin(), idle_.end(), w));
      retired_.splice(retired_.end(), workers_, w->self);
      return;
    }
  }
}

void TaskList::reap() {
  std::list<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  // `done` joins here, outside the lock: those threads are past their loop.
}

void TaskList::JoinAll() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return running_ == 0; });
    // Nothing runs, so every worker is idle and nobody inside can call Go.
    for (Worker* w : idle_) {
      w->stop = true;
      w->cv.notify_one();
    }
    idle_.clear();
    all.swap(workers_);
    all.splice(all.end(), retired_);
  }
  for (auto& w : all) w->thread.join();
}

std::size_t TaskList::Size() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t TaskList::Workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace zenmar::bridge
