// TermView: the full-screen status view on the terminal (ncursesw).
//
// NewTermView opens the screen and starts three tasks: the drawing loop
// (lays the current view model out into ncurses' buffer: once a second with
// the animated "Starting" line until the first Update, then after every
// Update and resize), the input loop (Ctrl+C, Ctrl+R, resize) and the
// repaint limiter (copies the buffer to the physical screen at most once
// per 2 s).
//
// Ctrl+C shuts the view down (screen cleared, terminal restored) and only
// then calls on_quit, on the input task; the agent's shutdown goes there.
// The terminal is restored however the view ends: Ctrl+C, Shutdown(), the
// end of the context given to NewTermView, or destruction.
//
// Thread safety: Update, Shutdown and closed may be called from any thread.
// Shutdown and the destructor must not be called from on_quit (they wait
// for the task that runs it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "limiter/limiter.h"
#include "term/view_model.h"

namespace zenmar::term {

class TermView {
 public:
  ~TermView();
  TermView(const TermView&) = delete;
  TermView& operator=(const TermView&) = delete;

  // The figures of the latest pass; the view redraws from them. A model
  // with started == false keeps the "Starting" line.
  void Update(ViewModel vm);

  // Shuts the view down once and waits until the terminal is restored;
  // later calls (and calls after Ctrl+C) only wait for that.
  void Shutdown();
  bool closed() const { return closed_.load(); }

  struct Impl;

 private:
  friend Result<std::unique_ptr<TermView>> NewTermView(const Context&, std::function<void()>);
  TermView() = default;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

// Fails, with the error also printed as "%v\n" to standard error, when
// standard output is not a terminal, TERM is unset or names no usable
// terminal. on_quit runs after Ctrl+C, once the terminal is restored.
Result<std::unique_ptr<TermView>> NewTermView(const Context& ctx, std::function<void()> on_quit);

}  // namespace zenmar::term
