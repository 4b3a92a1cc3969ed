// TaskList: the tasks an object starts and must join before it goes away
// (command bodies and reply deliveries of a connection, pings of a
// heartbeat). Finished tasks are joined as new ones start, so a long-lived
// owner does not accumulate handles.
//
// Thread safety: Go may be called from any thread, including from one of
// the list's own tasks. JoinAll must not be called from one of them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/task.h"

namespace zenmar::bridge {

class TaskList {
 public:
  TaskList() = default;
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;
  ~TaskList() { JoinAll(); }

  void Go(std::function<void()> fn);
  // Joins every task, also those started meanwhile.
  void JoinAll();
  // Tasks not joined yet (finished or not).
  std::size_t Size() const;

 private:
  struct Entry {
    base::Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::list<Entry> tasks_;
};

}  // namespace zenmar::bridge
