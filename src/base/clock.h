// Clock: where time comes from, so that timing rules can be tested exactly.
//
// Code whose behaviour depends on time (heartbeats, path selection, KCP,
// port-mapping lifetimes, the session loop) takes a Clock&. Production code
// passes system_clock(); tests pass a FakeClock and move time by hand with
// advance(), so a 60-second rule is checked in microseconds.
//
// Context deadlines always follow the real steady clock; with a FakeClock,
// sleep_for()/sleep_until() end when fake time reaches the target or when
// the context ends, whichever comes first.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace zenmar::base {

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
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  wall_time wall_now() const override { return std::chrono::system_clock::now(); }
  Status sleep_until(const Context& ctx, time_point t) override;
};

// The process's real clock.
SystemClock& system_clock();

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point (1000 s after the steady epoch, so
  // subtracting small intervals never underflows) and at wall time
  // 2024-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  FakeClock(time_point start, wall_time wall_start);

  time_point now() const override;
  wall_time wall_now() const override;
  Status sleep_until(const Context& ctx, time_point t) override;

  // Moves both times forward and wakes the sleepers whose time came.
  void advance(duration d);
  // Sleepers blocked right now.
  std::size_t sleepers() const;
  // Test helper: waits (real time, at most `timeout`) until at least n
  // tasks sleep on this clock; returns whether they do.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  time_point now_;
  wall_time wall_;
  std::size_t sleepers_ = 0;
};

}  // namespace zenmar::base
