// BlockingQueue<T>: an unbuffered hand-off point (the agent's shared relay
// receive and send queues, a bridge request's reply). A value passes only
// from a push() to a pop() that meet:
//   - push() returns once a popper took the value; when the pusher's
//     context ends first the value is withdrawn and push() fails with the
//     context's error. A popper whose context ends just as a value was handed
//     to it still returns the value: nothing is lost in between.
//   - close(err) (idempotent, first cause wins) makes every waiting and
//     later operation fail with err.
//   - try_push()/try_pop() never block; without a partner they fail with
//     ErrWouldBlock() (a failed try_push drops the value).
//
// Tuned for one hand-off per relayed packet: waiters are linked in place on
// their stacks (nothing is allocated), and a hand-off wakes its partner
// after releasing the lock, so the woken thread does not run straight into
// the lock its waker still holds (on this 2-core target that contention
// cost more than the wake-up itself). Pushers and poppers sleep on separate
// condition variables; the side that is woken is usually a single thread.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/context.h"
#include "base/errc.h"
#include "base/error.h"

namespace zenmar::base {

// Waiters link their own stack frames into the queue and always unlink
// (or are unlinked by their partner) before they return; GCC cannot see
// that across the wait.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

template <class T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  Status push(const Context& ctx, T value) {
    Waiter me;
    me.value = &value;
    std::optional<std::stop_callback<Wake>> wake;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    if (closed_) return fail(*closed_);
    if (give_locked(value)) return wake_poppers(lock);
    if (ctx.done()) return fail(ctx.err());
    lock.unlock();
    wake.emplace(ctx.stop_token(), Wake{this, &pushers_cv_});
    lock.lock();
    if (closed_) return fail(*closed_);
    if (give_locked(value)) return wake_poppers(lock);
    pushers_.append(&me);
    pushers_cv_.wait(lock, [&] { return me.done || closed_ || ctx.done(); });
    if (me.done) return ok();
    pushers_.remove(&me);
    if (closed_) return fail(*closed_);
    return fail(ctx.err());
  }

  Result<T> pop(const Context& ctx) {
    Waiter me;
    std::optional<std::stop_callback<Wake>> wake;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    if (auto v = take_locked()) return wake_pushers(lock, std::move(*v));
    if (closed_) return fail(*closed_);
    if (ctx.done()) return fail(ctx.err());
    lock.unlock();
    wake.emplace(ctx.stop_token(), Wake{this, &poppers_cv_});
    lock.lock();
    if (auto v = take_locked()) return wake_pushers(lock, std::move(*v));
    if (closed_) return fail(*closed_);
    poppers_.append(&me);
    poppers_cv_.wait(lock, [&] { return me.done || closed_ || ctx.done(); });
    if (me.done) return std::move(*me.got);
    poppers_.remove(&me);
    if (closed_) return fail(*closed_);
    return fail(ctx.err());
  }

  Status try_push(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return fail(*closed_);
    if (give_locked(value)) return wake_poppers(lock);
    return fail(ErrWouldBlock());
  }

  Result<T> try_pop() {
    std::unique_lock lock(mu_);
    if (auto v = take_locked()) return wake_pushers(lock, std::move(*v));
    if (closed_) return fail(*closed_);
    return fail(ErrWouldBlock());
  }

  void close(Error cause = ErrChanClosed()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = std::move(cause);
    }
    pushers_cv_.notify_all();
    poppers_cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_.has_value();
  }

 private:
  struct Waiter {
    T* value = nullptr;       // a pusher's value
    std::optional<T> got;     // what a popper was handed
    bool done = false;        // handed over
    Waiter *prev = nullptr, *next = nullptr;
  };
  // Waiters in arrival order, linked through the waiters themselves.
  struct List {
    Waiter *head = nullptr, *tail = nullptr;
    void append(Waiter* w) {
      w->prev = tail;
      w->next = nullptr;
      (tail ? tail->next : head) = w;
      tail = w;
    }
    void remove(Waiter* w) {
      (w->prev ? w->prev->next : head) = w->next;
      (w->next ? w->next->prev : tail) = w->prev;
      w->prev = w->next = nullptr;
    }
    Waiter* pop_front() {
      Waiter* w = head;
      if (w) remove(w);
      return w;
    }
  };
  // Wakes one waiter when its context ends; taking the lock orders the
  // wake-up after the waiter's check of done().
  struct Wake {
    BlockingQueue* q;
    std::condition_variable* cv;
    void operator()() const noexcept {
      { std::lock_guard lock(q->mu_); }
      cv->notify_all();
    }
  };

  // To the oldest waiting popper.
  bool give_locked(T& value) {
    Waiter* w = poppers_.pop_front();
    if (!w) return false;
    w->got.emplace(std::move(value));
    w->done = true;
    return true;
  }

  // From the oldest waiting pusher.
  std::optional<T> take_locked() {
    std::optional<T> out;
    if (Waiter* w = pushers_.pop_front()) {
      out.emplace(std::move(*w->value));
      w->done = true;
    }
    return out;
  }

  // Wake-ups after a hand-off, outside the lock. Every waiter of that side
  // is woken (each checks its own `done`); the condition variables belong
  // to the queue, so a waiter that has already returned is no hazard.
  Status wake_poppers(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    poppers_cv_.notify_all();
    return ok();
  }
  Result<T> wake_pushers(std::unique_lock<std::mutex>& lock, T v) {
    lock.unlock();
    pushers_cv_.notify_all();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable pushers_cv_, poppers_cv_;
  List pushers_, poppers_;
  std::optional<Error> closed_;
};

#pragma GCC diagnostic pop

}  // namespace zenmar::base
