// TimedSched: runs short functions at given times on a few worker threads.
//
// Every KCP session schedules its own periodic update here (every 10 ms in
// the multi link's setting), so the process runs a handful of threads for
// any number of sessions instead of one timer per session.
//
// Put() only appends to a shared list under a short lock; a hand-over
// thread moves the list in batches to whichever worker is free (an
// unbuffered hand-off), and each worker keeps its own min-heap of pending
// tasks ordered by due time and sleeps until the earliest. A task whose due
// time has passed runs at once when a worker takes it.
//
// Due times are on the scheduler's base::Clock (the system clock unless
// given): on a FakeClock, tasks come due as the test advances it, and the
// sessions scheduled here take their protocol time from the same clock.
//
// Tasks run on the worker threads: they must not block for long, and must
// not wait for the scheduler's destruction. Destruction stops the threads;
// tasks still pending are dropped (not run).
//
// Thread safety: Put() may be called from any thread, also from a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/task.h"

namespace zenmar::kcp {

class TimedSched {
 public:
  using clock = std::chrono::steady_clock;

  // NewTimedSched: `workers` worker threads (at least one) plus the
  // hand-over thread. The clock must outlive the scheduler.
  explicit TimedSched(int workers, base::Clock& clock = base::system_clock());
  ~TimedSched();
  TimedSched(const TimedSched&) = delete;
  TimedSched& operator=(const TimedSched&) = delete;

  void Put(std::function<void()> fn, clock::time_point due);
  // The clock due times are read on.
  base::Clock& Clock() const { return clock_; }

 private:
  struct TimedFunc {
    std::function<void()> fn;
    clock::time_point due;
  };
  // Orders a std heap with the earliest due time on top.
  struct Later {
    bool operator()(const TimedFunc& a, const TimedFunc& b) const { return a.due > b.due; }
  };

  void handover();
  void worker();

  // prependTasks and its wake-up (chPrependNotify: one pending signal).
  std::mutex prependLock_;
  std::condition_variable prepend_cv_;
  std::vector<TimedFunc> prependTasks_;
  bool prepend_notify_ = false;

  // chTask: the slot a task waits in until a worker takes it.
  std::mutex task_mu_;
  std::condition_variable task_cv_;   // workers: a task is offered, or die
  std::condition_variable taken_cv_;  // hand-over: the slot was emptied
  std::optional<TimedFunc> slot_;

  bool die_ = false;  // under both locks once set
  base::Clock& clock_;
  std::vector<base::Task> workers_;
  base::Task handover_;
};

// The scheduler of every session in the process: one worker per processor.
TimedSched& SystemTimedSched();

}  // namespace zenmar::kcp
