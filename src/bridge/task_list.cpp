#include "bridge/task_list.h"

namespace zenmar::bridge {

void TaskList::Go(std::function<void()> fn) {
  std::list<Entry> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Entry{base::go([fn = std::move(fn), done] {
                             fn();
                             done->store(true, std::memory_order_release);
                           }),
                           done});
  }
  // `finished` joins here, outside the lock: those tasks are past their body.
}

void TaskList::JoinAll() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& e : all) e.task.join();
  }
}

std::size_t TaskList::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace zenmar::bridge
