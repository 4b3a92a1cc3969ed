// TaskList: the tasks an object starts and must join before it goes away
// (command bodies and reply deliveries of a connection, pings of a
// heartbeat).
//
// Every task gets a thread of its own for as long as it runs, so a handler
// that blocks (a pipe being dialled, a reply being awaited) never stalls
// another one. The threads are pooled: a finished task's thread waits for
// the next task for kIdleRetire and ends after that, so a burst of commands
// costs one thread start each only once, and a quiet owner holds no
// threads. A new thread starts only when no idle one is left.
//
// Thread safety: Go may be called from any thread, including from one of
// the list's own tasks. JoinAll must not be called from one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/task.h"

namespace zenmar::bridge {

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
  // tasks), then ends and joins every worker thread.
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
    base::Task thread;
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

}  // namespace zenmar::bridge
