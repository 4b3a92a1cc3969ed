#include "base/clock.h"

namespace zenmar::base {

Status SystemClock::sleep_until(const Context& ctx, time_point t) {
  auto left = t - now();
  if (left <= duration::zero()) return ok();  // the time has come, whatever the context
  if (ctx.wait_for(left)) return fail(ctx.err());
  return ok();
}

SystemClock& system_clock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

FakeClock::FakeClock()
    : FakeClock(time_point(std::chrono::seconds(1000)), wall_time(std::chrono::seconds(1704067200))) {}

FakeClock::FakeClock(time_point start, wall_time wall_start) : now_(start), wall_(wall_start) {}

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::wall_time FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Status FakeClock::sleep_until(const Context& ctx, time_point t) {
  // Registered before taking mu_: the callback may run at once, and it
  // takes mu_ to order its wake-up after our check of done().
  auto wakeup = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (now_ >= t) return ok();
  ++sleepers_;
  cv_.notify_all();  // for wait_for_sleepers
  cv_.wait(lock, [&] { return now_ >= t || ctx.done(); });
  --sleepers_;
  if (now_ >= t) return ok();
  return fail(ctx.err());
}

void FakeClock::advance(duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<wall_time::duration>(d);
  }
  cv_.notify_all();
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace zenmar::base
