// Exec: runs one function on demand, at most once per interval.
//
// The status view repaints the physical terminal through it, so that a burst
// of redraws (one per pass, one per second while starting, Ctrl+R, resizes)
// costs at most one repaint every two seconds on a slow serial console.
//
// One task serves the triggers. After every run it stays quiet for the
// interval; triggers that arrive while it runs or is quiet are folded into a
// single run at the end of the quiet time, so the latest state always reaches
// the screen (a dropped trigger could leave the last pass of the agent
// invisible until the next key press).
//
// Time comes from the injected Clock (FakeClock in tests).
//
// Thread safety: Trigger() may be called from any thread, also from the
// function itself. Close() (also run by the destructor) cancels the task and
// joins it; it must not be called from the function.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"

namespace zenmar::limiter {

class Exec {
 public:
  // Starts the task; it ends when ctx ends or on Close().
  Exec(const Context& ctx, base::Clock::duration interval, std::function<void()> fn,
       base::Clock& clock = base::system_clock());
  ~Exec();
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;

  // Asks for one run without waiting. Returns false once the task has
  // stopped (the trigger does nothing then).
  bool Trigger();

  // Stops the task and waits for it; idempotent.
  void Close();

  // Number of completed runs (for tests and diagnostics).
  std::size_t runs() const;

 private:
  void loop();

  Context ctx_;
  const base::Clock::duration interval_;
  std::function<void()> fn_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  bool stopped_ = false;
  std::size_t runs_ = 0;

  Task task_;  // last member: started after everything it uses
};

}  // namespace zenmar::limiter
