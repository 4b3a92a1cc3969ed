// Clock: where time comes from, so that timing rules can be tested exactly.
//
// Code whose behaviour depends on time (heartbeats, path selection, KCP,
// port-mapping lifetimes, the session loop) takes a Clock&. Production code
// passes system_clock(); tests pass a FakeClock and move time by hand with
// advance(), so a 60-second rule is checked in microseconds.
//
// A deadline on a Clock is Context::with_deadline(clock, t) (or
// with_timeout(clock, d)): on a FakeClock it passes when the test advances
// the clock past it. Context::with_deadline(t) without a clock follows the
// real steady clock. With a FakeClock, sleep_for()/sleep_until() end when
// fake time reaches the target or when the context ends, whichever comes
// first.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace zenmar::base {

namespace detail {
class AlarmQueue;
}  // namespace detail

// The handle of a call scheduled with Clock::call_at. Dropping it (or
// reset()) withdraws the call; when the call is running on another thread
// right now, it waits for it to finish (a call may drop its own Alarm). So
// never drop an Alarm while holding a lock its call takes.
class Alarm {
 public:
  Alarm() = default;
  explicit Alarm(std::function<void()> withdraw) : withdraw_(std::move(withdraw)) {}
  Alarm(Alarm&& o) noexcept : withdraw_(std::exchange(o.withdraw_, nullptr)) {}
  Alarm& operator=(Alarm&& o) noexcept {
    if (this != &o) {
      reset();
      withdraw_ = std::exchange(o.withdraw_, nullptr);
    }
    return *this;
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { reset(); }

  void reset() {
    if (auto withdraw = std::exchange(withdraw_, nullptr)) withdraw();
  }

 private:
  std::function<void()> withdraw_;
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  using wall_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for intervals and timeouts.
  virtual time_point now() const = 0;
  // Calendar time, for logs and timestamps shown to people.
  virtual wall_time wall_now() const = 0;
  // Waits until now() >= t: ok() (also when t has already passed), or the
  // context's error when it ends first.
  virtual Status sleep_until(const Context& ctx, time_point t) = 0;
  Status sleep_for(const Context& ctx, duration d) { return sleep_until(ctx, now() + d); }
  // Runs fn once now() >= t: on a thread of the clock's (the system clock's
  // timer thread; for a FakeClock, the thread calling advance()), or at
  // once on this thread when t has already passed. fn must be short and
  // must not block: later calls wait for it. The default, for clocks that
  // only know how to sleep, runs fn on a pooled task that sleeps on this
  // clock until t (one task per pending call); such a clock must outlive
  // the calls pending on it.
  [[nodiscard]] virtual Alarm call_at(time_point t, std::function<void()> fn);
  // True when now() is the steady clock's, so its time points may be
  // waited for directly (condition variables, poll timeouts).
  virtual bool steady() const { return false; }
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  wall_time wall_now() const override { return std::chrono::system_clock::now(); }
  Status sleep_until(const Context& ctx, time_point t) override;
  Alarm call_at(time_point t, std::function<void()> fn) override;
  bool steady() const override { return true; }
};

// The process's real clock.
SystemClock& system_clock();

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point (1000 s after the steady epoch, so
  // subtracting small intervals never underflows) and at wall time
  // 2024-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(time_point start);
  FakeClock(time_point start, wall_time wall_start);
  ~FakeClock() override;

  time_point now() const override;
  wall_time wall_now() const override;
  Status sleep_until(const Context& ctx, time_point t) override;
  // Due calls run on the thread of advance(), in due order.
  Alarm call_at(time_point t, std::function<void()> fn) override;

  // Moves both times forward, wakes the sleepers whose time came and runs
  // the calls that came due (deadlines on this clock among them) before it
  // returns.
  void advance(duration d);
  // Sleepers blocked right now.
  std::size_t sleepers() const;
  // Calls scheduled and not yet run or withdrawn.
  std::size_t alarms() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  time_point now_;
  wall_time wall_;
  std::size_t sleepers_ = 0;
  std::shared_ptr<detail::AlarmQueue> alarms_;
};

}  // namespace zenmar::base
