#include "base/clock.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "base/task.h"

namespace zenmar::base {

namespace detail {

// Calls by due time; the system clock's timer thread and every FakeClock
// keep theirs in one. Shared with the Alarms handed out, which may outlive
// a FakeClock.
class AlarmQueue {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  std::mutex mu;  // before a FakeClock's own mutex, never after it

  // Under mu.
  Key add_locked(Clock::time_point t, std::function<void()> fn) {
    Key key{t, ++seq_};
    due_.emplace(key, std::move(fn));
    return key;
  }
  bool empty_locked() const { return due_.empty(); }
  Clock::time_point first_locked() const { return due_.begin()->first.first; }
  std::size_t size_locked() const { return due_.size(); }

  // Runs the earliest call when it is due at `now`, with mu released around
  // it; `lock` holds mu. False when none is due.
  bool run_first(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    auto first = due_.begin();
    if (first == due_.end() || first->first.first > now) return false;
    auto fn = std::move(first->second);
    const Running me{first->first.second, std::this_thread::get_id()};
    due_.erase(first);
    running_.push_back(me);
    lock.unlock();
    fn();
    fn = nullptr;  // what it holds goes away outside the lock
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), me));
    finished_.notify_all();
    return true;
  }

  // Removes the call, or waits until it finished when it runs on another
  // thread right now.
  void withdraw(const Key& key) {
    std::function<void()> fn;  // destroyed after the lock is released
    std::unique_lock lock(mu);
    if (auto it = due_.find(key); it != due_.end()) {
      fn = std::move(it->second);
      due_.erase(it);
      return;
    }
    const auto self = std::this_thread::get_id();
    finished_.wait(lock, [&] {
      return std::none_of(running_.begin(), running_.end(),
                          [&](const Running& r) { return r.seq == key.second && r.thread != self; });
    });
  }

  static Alarm handle(const std::shared_ptr<AlarmQueue>& queue, const Key& key) {
    return Alarm([weak = std::weak_ptr<AlarmQueue>(queue), key] {
      if (auto q = weak.lock()) q->withdraw(key);
    });
  }

 private:
  struct Running {
    uint64_t seq;
    std::thread::id thread;
    bool operator==(const Running&) const = default;
  };
  std::condition_variable finished_;
  std::map<Key, std::function<void()>> due_;
  std::vector<Running> running_;
  uint64_t seq_ = 0;
};

}  // namespace detail

namespace {

// The one process-wide thread that runs the system clock's calls (every
// Context deadline among them). It is created on first use and never
// destroyed: contexts may be released by static destructors in any order,
// and the thread sleeps when idle.
class SystemAlarms {
 public:
  static SystemAlarms& instance() {
    static SystemAlarms* alarms = new SystemAlarms();
    return *alarms;
  }

  Alarm add(Clock::time_point t, std::function<void()> fn) {
    detail::AlarmQueue::Key key;
    {
      std::lock_guard lock(queue_->mu);
      key = queue_->add_locked(t, std::move(fn));
      if (queue_->first_locked() == t) cv_.notify_one();
    }
    return detail::AlarmQueue::handle(queue_, key);
  }

 private:
  SystemAlarms() : thread_(go([this] { run(); })) {}

  void run() {
    std::unique_lock lock(queue_->mu);
    for (;;) {
      if (queue_->empty_locked()) {
        cv_.wait(lock);
        continue;
      }
      // A copy: the entry may be withdrawn while this thread waits.
      const auto when = queue_->first_locked();
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      queue_->run_first(lock, when);
    }
  }

  std::shared_ptr<detail::AlarmQueue> queue_ = std::make_shared<detail::AlarmQueue>();
  std::condition_variable cv_;  // with queue_->mu: an earlier call arrived
  Task thread_;
};

}  // namespace

Alarm Clock::call_at(time_point t, std::function<void()> fn) {
  if (now() >= t) {
    fn();
    return Alarm();
  }
  struct Call {
    Context stop = Context::background().child();
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;             // under mu
    std::thread::id runner;            // under mu
  };
  // Never destroyed, like the system clock's timer thread; idle threads
  // retire by themselves.
  static TaskList* const sleepers = new TaskList();
  auto call = std::make_shared<Call>();
  sleepers->Go([this, call, t, fn = std::move(fn)] {
    {
      std::lock_guard lock(call->mu);
      call->runner = std::this_thread::get_id();
    }
    if (sleep_until(call->stop, t) && !call->stop.done()) fn();
    std::lock_guard lock(call->mu);
    call->finished = true;
    call->cv.notify_all();
  });
  return Alarm([call] {
    call->stop.cancel();
    std::unique_lock lock(call->mu);
    if (call->runner == std::this_thread::get_id()) return;  // dropped by fn itself
    call->cv.wait(lock, [&] { return call->finished; });
  });
}

Status SystemClock::sleep_until(const Context& ctx, time_point t) {
  auto left = t - now();
  if (left <= duration::zero()) return ok();  // the time has come, whatever the context
  if (ctx.wait_for(left)) return fail(ctx.err());
  return ok();
}

Alarm SystemClock::call_at(time_point t, std::function<void()> fn) {
  if (t <= now()) {
    fn();
    return Alarm();
  }
  return SystemAlarms::instance().add(t, std::move(fn));
}

SystemClock& system_clock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

// 2024-01-01T00:00:00Z.
constexpr Clock::wall_time kFakeWallStart{std::chrono::seconds(1704067200)};

FakeClock::FakeClock() : FakeClock(time_point(std::chrono::seconds(1000)), kFakeWallStart) {}

FakeClock::FakeClock(time_point start) : FakeClock(start, kFakeWallStart) {}

FakeClock::FakeClock(time_point start, wall_time wall_start)
    : now_(start), wall_(wall_start), alarms_(std::make_shared<detail::AlarmQueue>()) {}

FakeClock::~FakeClock() = default;

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::wall_time FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Status FakeClock::sleep_until(const Context& ctx, time_point t) {
  // Registered before taking mu_: the callback may run at once, and it
  // takes mu_ to order its wake-up after our check of done().
  auto wakeup = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (now_ >= t) return ok();
  ++sleepers_;
  cv_.wait(lock, [&] { return now_ >= t || ctx.done(); });
  --sleepers_;
  if (now_ >= t) return ok();
  return fail(ctx.err());
}

Alarm FakeClock::call_at(time_point t, std::function<void()> fn) {
  std::unique_lock lock(alarms_->mu);
  // Read under alarms_->mu: an advance() past t either came before (fn
  // runs here) or runs its due calls after this one is queued.
  if (now() >= t) {
    lock.unlock();
    fn();
    return Alarm();
  }
  const auto key = alarms_->add_locked(t, std::move(fn));
  lock.unlock();
  return detail::AlarmQueue::handle(alarms_, key);
}

void FakeClock::advance(duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<wall_time::duration>(d);
  }
  cv_.notify_all();
  // No lock of ours is held while a call runs: it may schedule or withdraw
  // calls, or end contexts whose callbacks take mu_.
  std::unique_lock lock(alarms_->mu);
  while (alarms_->run_first(lock, now())) {
  }
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

std::size_t FakeClock::alarms() const {
  std::lock_guard lock(alarms_->mu);
  return alarms_->size_locked();
}

}  // namespace zenmar::base
