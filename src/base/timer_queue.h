// TimerQueue: one-shot timers on a Clock, so that thousands of short waits
// (a ping's deadline, a STUN probe's deadline) cost a map entry each instead
// of a sleeping thread each.
//
// A timer is a callback and a due time on the queue's clock. It runs once,
// when the clock reaches its due time, unless it was cancelled before.
// Timers due at the same time run in the order they were added.
//
// Two ways to drive the queue:
//   - Driven (the default): the queue owns one task that sleeps on the clock
//     until the earliest due time (re-armed when an earlier timer arrives)
//     and runs the due callbacks. With a FakeClock the task wakes when the
//     test advances the clock past a due time.
//   - Manual (Drive::Manual, for tests): no task; run_due() runs on the
//     calling thread every callback due at clock.now(), so a test does
//     `clock.advance(5s); timers.run_due();` and sees the effects at once.
// run_due() may also be called on a driven queue; each callback still runs
// exactly once, on whichever thread took it.
//
// Callbacks run on the driving thread (or run_due()'s caller) with no lock
// of the queue held: they may add and cancel timers, including their own.
// They must be short and must not block: the next timer waits for them.
// Longer work goes to a WorkerPool.
//
// Thread safety: add(), cancel(), run_due(), pending(), next_due() and
// close() may be called from any thread, callbacks included (except close()
// from a callback of a driven queue, which would join its own thread).
// The destructor closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"

namespace zenmar::base {

class TimerQueue {
 public:
  using time_point = Clock::time_point;
  using duration = Clock::duration;
  using Callback = std::function<void()>;

  enum class Drive { Thread, Manual };

  // Names one added timer; a default-constructed id names none.
  struct TimerId {
    time_point due{};
    uint64_t seq = 0;  // 0: no timer
    explicit operator bool() const { return seq != 0; }
    auto operator<=>(const TimerId&) const = default;
  };

  explicit TimerQueue(Clock& clock, Drive drive = Drive::Thread);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Clock& clock() const { return clock_; }

  // Runs fn once the clock reaches `due` (at the next run if it already
  // has). After close() nothing is added and the id names no timer.
  TimerId add_at(time_point due, Callback fn);
  TimerId add_after(duration delay, Callback fn) { return add_at(clock_.now() + delay, std::move(fn)); }

  // Removes a timer that has not started to run; true when it was removed
  // (its callback will never run). False when it ran, is running right now
  // on another thread, was cancelled already, or id names none. It does not
  // wait for a running callback.
  bool cancel(TimerId id);

  // Runs every callback due at clock.now(), in due order, on this thread;
  // returns how many ran. Timers a callback adds for a time already passed
  // run in the same call.
  std::size_t run_due();

  std::size_t pending() const;
  // Due time of the earliest pending timer.
  std::optional<time_point> next_due() const;

  // Idempotent. Drops every pending timer without running it, stops and
  // joins the driving task; waits for a callback that task is running.
  void close();

 private:
  using Key = std::pair<time_point, uint64_t>;
  // Takes the earliest timer due by `now`, if any.
  std::optional<Callback> take_due(time_point now);
  void drive_loop();

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<Key, Callback> timers_;
  uint64_t next_seq_ = 1;
  bool closed_ = false;
  Context stop_ = Context::background().child();  // ends the driving task
  std::optional<Context> wake_;  // the driving task's current sleep; cancelled to re-arm
  std::mutex close_mu_;  // serialises the join of concurrent close() calls
  Task driver_;
};

}  // namespace zenmar::base

namespace zenmar {
using base::TimerQueue;
}  // namespace zenmar
