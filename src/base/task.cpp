#include "base/task.h"

#include <cstdlib>
#include <memory>
#include <system_error>

namespace zenmar::base {

namespace {
void* run_task(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

Task go(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStackSize);
  auto* arg = new std::function<void()>(std::move(fn));
  Task task;
  int rc = pthread_create(&task.thread_, &attr, run_task, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    throw std::system_error(rc, std::generic_category(), "go: pthread_create");
  }
  task.joinable_ = true;
  return task;
}

Task::Task(Task&& other) noexcept : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Task::~Task() { join(); }

void Task::join() {
  if (!joinable_) return;
  joinable_ = false;
  if (pthread_equal(thread_, pthread_self())) std::abort();  // a task cannot wait for itself
  pthread_join(thread_, nullptr);
}

TaskGroup::TaskGroup(Context parent) : ctx_(parent.child()) {}

TaskGroup::~TaskGroup() {
  bool idle;
  {
    std::lock_guard lock(mu_);
    idle = tasks_.empty();
  }
  if (!idle) ctx_.cancel();
  (void)wait();
}

void TaskGroup::start(std::function<Status()> fn) {
  std::lock_guard lock(mu_);
  tasks_.push_back(go([this, fn = std::move(fn)] {
    if (auto st = fn(); !st) record(st.error());
  }));
}

void TaskGroup::record(Error err) {
  {
    std::lock_guard lock(mu_);
    if (first_) return;
    first_ = err;
  }
  ctx_.cancel(std::move(err));
}

Status TaskGroup::wait() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) break;
      batch.swap(tasks_);
    }
    for (auto& task : batch) task.join();
  }
  ctx_.cancel();
  std::lock_guard lock(mu_);
  if (first_) return fail(*first_);
  return ok();
}

}  // namespace zenmar::base
