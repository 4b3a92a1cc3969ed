#include "base/task.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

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

namespace {
// The list whose worker this thread is (null on other threads).
thread_local const TaskList* t_owner = nullptr;

[[noreturn]] void owner_on_own_task(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  // Where it happened, for the bug report: the owner's caller is the fault.
  void* frames[48];
  backtrace_symbols_fd(frames, backtrace(frames, 48), 2);
  std::abort();
}
}  // namespace

void TaskList::Go(std::function<void()> fn) {
  reap();
  std::unique_lock lock(mu_);
  ++running_;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->fn = std::move(fn);
    // Notified after unlocking, so the worker does not wake into a held
    // lock. `notifying` keeps it from ending (and being freed) before this
    // notify is done.
    w->notifying.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    w->cv.notify_one();
    w->notifying.fetch_sub(1, std::memory_order_release);
    return;
  }
  auto owned = std::make_unique<Worker>();
  Worker* w = owned.get();
  w->fn = std::move(fn);
  workers_.push_back(std::move(owned));
  w->self = std::prev(workers_.end());
  // Started under the lock: the worker takes the lock before it touches the
  // list, so its handle is stored by then.
  try {
    w->thread = go([this, w] { run(w); });
  } catch (...) {
    workers_.erase(w->self);
    --running_;
    throw;
  }
}

void TaskList::run(Worker* w) {
  t_owner = this;
  loop(w);
  // A Go that handed this worker its last task may still be inside
  // notify_one on its condition variable.
  while (w->notifying.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void TaskList::loop(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (w->fn) {
      auto fn = std::move(w->fn);
      w->fn = nullptr;
      lock.unlock();
      fn();
      fn = nullptr;  // captures go before JoinAll can return
      lock.lock();
      if (--running_ == 0) idle_cv_.notify_all();
      idle_.push_back(w);
    }
    if (w->stop) return;  // JoinAll took it out of both lists
    bool woken = w->cv.wait_for(lock, idle_retire_, [w] { return w->fn || w->stop; });
    if (!woken) {
      // Retire: leave the idle stack; whoever calls Go or JoinAll next joins
      // this thread, which ends as soon as it unlocks.
      idle_.erase(std::find(idle_.begin(), idle_.end(), w));
      retired_.splice(retired_.end(), workers_, w->self);
      return;
    }
  }
}

void TaskList::reap() {
  std::list<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  // `done` joins here, outside the lock: those threads are past their loop.
}

void TaskList::JoinAll() {
  if (t_owner == this) owner_on_own_task("base::TaskList: joined or destroyed on one of its own tasks");
  std::list<std::unique_ptr<Worker>> all;
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return running_ == 0; });
    // Nothing runs, so every worker is idle and nobody inside can call Go.
    for (Worker* w : idle_) {
      w->stop = true;
      w->cv.notify_one();
    }
    idle_.clear();
    all.swap(workers_);
    all.splice(all.end(), retired_);
  }
  for (auto& w : all) w->thread.join();
}

std::size_t TaskList::Size() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t TaskList::Workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}


TaskGroup::TaskGroup(Context parent) : ctx_(parent.child()) {}

TaskGroup::~TaskGroup() {
  if (tasks_.Size() != 0) ctx_.cancel();
  (void)wait();
}

void TaskGroup::start(std::function<Status()> fn) {
  tasks_.Go([this, fn = std::move(fn)] {
    if (auto st = fn(); !st) record(st.error());
  });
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
  tasks_.JoinAll();
  ctx_.cancel();
  std::lock_guard lock(mu_);
  if (first_) return fail(*first_);
  return ok();
}

}  // namespace zenmar::base
