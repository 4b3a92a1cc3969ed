// Tasks: concurrent activities on threads of their own, always joined by
// their owner.
//
// go(fn) runs fn on a new thread with a small stack (kTaskStackSize) and
// returns a Task handle. A Task is joined, never detached: the handle joins
// on destruction, so an activity cannot outlive the object that owns it.
//
// TaskList is the set of tasks an object starts and joins before it goes
// away (command bodies and reply deliveries of a connection, pings of a
// heartbeat, a port mapper's requests). Its threads are pooled.
//
// TaskGroup is a TaskList working for one purpose (Go's errgroup with a
// context): the first task that fails cancels the group's context with its
// error; wait() joins every task and returns that first error.
//
// An owner must never be joined or destroyed on one of its own tasks (that
// would wait for itself): TaskList and TaskGroup report it on standard error
// and abort.
//
// Thread safety: a Task handle belongs to one owner. TaskList::Go and
// TaskGroup::spawn may be called from any thread, including from the owner's
// own tasks; TaskList::JoinAll and TaskGroup::wait from one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

// Every task gets a thread of its own for as long as it runs, so a task
// that blocks (a pipe being dialled, a reply being awaited) never stalls
// another one. The threads are pooled: a finished task's thread waits for
// the next task for the idle retirement time and ends after that, so a burst
// of tasks costs one thread start each only once, and a quiet owner holds no
// threads. A new thread starts only when no idle one is left.
class TaskList {
 public:
  // How long an idle worker waits for the next task before it ends: long
  // enough to span the gap between two heartbeat pings or a client's
  // back-to-back commands, short enough that a quiet connection gives its
  // stacks back within a minute.
  static constexpr std::chrono::milliseconds kIdleRetire{10000};

  explicit TaskList(std::chrono::milliseconds idle_retire = kIdleRetire) : idle_retire_(idle_retire) {}
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;
  ~TaskList() { JoinAll(); }

  // Runs fn on an idle worker, or on a new one when none is idle. fn's
  // captures are destroyed on the worker once fn returns.
  void Go(std::function<void()> fn);
  // Waits until no task runs (also those started meanwhile by running
  // tasks), then ends and joins every worker thread. The list is usable
  // again afterwards. Aborts when called on one of the list's own tasks.
  void JoinAll();
  // Tasks running now.
  std::size_t Size() const;
  // Worker threads alive now (running or idle).
  std::size_t Workers() const;

 private:
  struct Worker {
    std::function<void()> fn;  // the task handed over; empty while idle
    bool stop = false;         // JoinAll ends this worker
    std::condition_variable cv;
    std::atomic<int> notifying{0};  // Go calls still inside cv.notify_one
    std::list<std::unique_ptr<Worker>>::iterator self;  // position in workers_
    Task thread;
  };

  void run(Worker* w);
  void loop(Worker* w);
  // Joins the threads of workers that retired on their own.
  void reap();

  const std::chrono::milliseconds idle_retire_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // signalled when running_ drops to 0
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // most recently idle last: reused first
  std::list<std::unique_ptr<Worker>> retired_;
  std::size_t running_ = 0;
};

class TaskGroup {
 public:
  explicit TaskGroup(Context parent);
  // Cancels the group's context while a task runs, then joins. Aborts when
  // called on one of the group's own tasks.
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
  std::optional<Error> first_;
  TaskList tasks_;  // last: joined before the rest goes
};

}  // namespace zenmar::base

namespace zenmar {
using base::go;
using base::Task;
using base::TaskGroup;
using base::TaskList;
}  // namespace zenmar
