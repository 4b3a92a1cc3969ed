// Tasks: concurrent activities on threads of their own.
//
// go(fn) runs fn on a new thread with a small stack (kTaskStackSize) and
// returns a Task handle. A Task is joined, never detached: the handle joins
// on destruction, so an activity cannot outlive the object that owns it.
//
// TaskGroup is a set of tasks working for one purpose (Go's errgroup with a
// context): the first task that fails cancels the group's context with its
// error; wait() joins every task and returns that first error.
//
// Thread safety: a Task handle belongs to one owner. TaskGroup::spawn may be
// called from any thread, including from the group's own tasks; wait() from
// one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <pthread.h>

#include "base/context.h"
#include "base/error.h"

namespace zenmar::base {

// 256 KiB: a 32-bit router has little address space for hundreds of
// threads. Sanitizer builds get four times as much, since their
// instrumentation inflates every frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kTaskStackSize = 1024 * 1024;
#else
inline constexpr std::size_t kTaskStackSize = 256 * 1024;
#endif

class Task {
 public:
  Task() = default;
  Task(Task&& other) noexcept;
  // Joins the task this handle held before taking the other one.
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  bool joinable() const { return joinable_; }
  // Waits for the task to end. Joining from the task itself is a
  // programming error.
  void join();

 private:
  friend Task go(std::function<void()> fn);
  pthread_t thread_{};
  bool joinable_ = false;
};

// Starts fn on a new thread with a stack of kTaskStackSize. Throws
// std::system_error when the system has no thread left to give (like
// std::thread).
Task go(std::function<void()> fn);

class TaskGroup {
 public:
  explicit TaskGroup(Context parent);
  // Cancels the group's context unless wait() returned, then joins.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Cancelled on the first failure, and once wait() has returned.
  const Context& context() const { return ctx_; }

  // Runs fn on a task of its own. fn returns Status and takes either
  // nothing or the group's context (const Context&).
  template <class Fn>
  void spawn(Fn fn) {
    if constexpr (std::is_invocable_v<Fn&, const Context&>) {
      start([this, fn = std::move(fn)]() mutable -> Status { return fn(ctx_); });
    } else {
      start(std::function<Status()>(std::move(fn)));
    }
  }

  // Joins every task (also those spawned while waiting) and returns the
  // first failure; then cancels the group's context.
  Status wait();

 private:
  void start(std::function<Status()> fn);
  void record(Error err);

  Context ctx_;
  std::mutex mu_;
  std::list<Task> tasks_;
  std::optional<Error> first_;
};

}  // namespace zenmar::base

namespace zenmar {
using base::go;
using base::Task;
using base::TaskGroup;
}  // namespace zenmar
