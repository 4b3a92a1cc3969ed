/*
 * Runs fn_ on one task. Trigger sets pending_ and wakes it; the loop clears pending_, calls fn_
 * outside the lock and then sleeps the interval. When cancelled, it marks itself stopped so later
 * triggers return false.
 */
#include "limiter/limiter.h"

#include <utility>

namespace zenmar::limiter {

Exec::Exec(const Context& ctx, base::Clock::duration interval, std::function<void()> fn, base::Clock& clock)
    : ctx_(ctx.child()), interval_(interval), fn_(std::move(fn)), clock_(clock) {
  task_ = go([this] { loop(); });
}

Exec::~Exec() { Close(); }

bool Exec::Trigger() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  pending_ = true;
  cv_.notify_all();
  return true;
}

void Exec::Close() {
  ctx_.cancel();
  if (task_.joinable()) task_.join();
}

std::size_t Exec::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

void Exec::loop() {
  std::stop_token stop = ctx_.stop_token();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Wakes on a trigger or on cancellation of ctx_; a pending trigger is dropped when the
      // context is done.
      cv_.wait(lock, stop, [&] { return pending_; });
      if (ctx_.done()) break;
      pending_ = false;
    }
    fn_();
    {
      std::lock_guard lock(mu_);
      ++runs_;
    }
    // Quiet time: triggers meanwhile only set pending_ and are served
    // together right after it.
    if (!clock_.sleep_for(ctx_, interval_)) break;
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  pending_ = false;
}

}  // namespace zenmar::limiter
