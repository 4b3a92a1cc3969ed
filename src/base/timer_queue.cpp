#include "base/timer_queue.h"

#include <vector>

namespace zenmar::base {

TimerQueue::TimerQueue(Clock& clock, Drive drive) : clock_(clock) {
  if (drive == Drive::Thread) driver_ = go([this] { drive_loop(); });
}

TimerQueue::~TimerQueue() { close(); }

TimerQueue::TimerId TimerQueue::add_at(time_point due, Callback fn) {
  std::optional<Context> rearm;
  TimerId id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    id = TimerId{due, next_seq_++};
    auto it = timers_.emplace(Key{due, id.seq}, std::move(fn)).first;
    // Only a new earliest timer can make the driver's current sleep too long.
    if (it == timers_.begin() && wake_) rearm = *wake_;
  }
  if (rearm) rearm->cancel();
  return id;
}

bool TimerQueue::cancel(TimerId id) {
  if (!id) return false;
  Callback dropped;  // destroyed after the lock is released: it may own anything
  std::lock_guard lock(mu_);
  auto it = timers_.find(Key{id.due, id.seq});
  if (it == timers_.end()) return false;
  dropped = std::move(it->second);
  timers_.erase(it);
  return true;
}

std::optional<TimerQueue::Callback> TimerQueue::take_due(time_point now) {
  std::lock_guard lock(mu_);
  if (timers_.empty() || timers_.begin()->first.first > now) return std::nullopt;
  auto node = timers_.extract(timers_.begin());
  return std::move(node.mapped());
}

std::size_t TimerQueue::run_due() {
  std::size_t ran = 0;
  // The clock is read once per callback, so a callback that takes time
  // does not let a later timer run before its due time on a real clock.
  while (auto fn = take_due(clock_.now())) {
    (*fn)();
    ++ran;
  }
  return ran;
}

std::size_t TimerQueue::pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

std::optional<TimerQueue::time_point> TimerQueue::next_due() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

void TimerQueue::drive_loop() {
  for (;;) {
    run_due();
    std::optional<time_point> due;
    Context sleep = stop_;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // A fresh node per sleep: add_at cancels it to re-arm, and a
      // cancelled context cannot be reset.
      wake_ = stop_.child();
      sleep = *wake_;
      if (!timers_.empty()) due = timers_.begin()->first.first;
    }
    if (due) {
      (void)clock_.sleep_until(sleep, *due);
    } else {
      sleep.wait();
    }
  }
}

void TimerQueue::close() {
  std::map<Key, Callback> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(timers_);
  }
  stop_.cancel();
  std::lock_guard join_lock(close_mu_);
  driver_.join();
}

}  // namespace zenmar::base
