// BlockingQueue<T>: a hand-off point between threads (the agent's shared
// relay receive and send queues, a bridge request's reply).
//
// Unbuffered (capacity 0, the default), a value passes only from a push()
// to a pop() that meet:
//   - push() returns once a popper took the value; when the pusher's
//     context ends first the value is withdrawn and push() fails with the
//     context's error. A popper whose context ends just as a value was handed
//     to it still returns the value: nothing is lost in between.
// Buffered (capacity N > 0), push() also returns once the value is stored
// among the N a popper takes first, oldest first; a pusher waits only
// while N values are stored, and is let in when poppers have taken them
// down to half (so a producer that outruns its consumer sleeps once per
// N/2 values, not once per value). The store is made with the queue.
// Either way:
//   - close(err) (idempotent, first cause wins) makes every waiting and
//     later operation fail with err; stored values are dropped.
//   - try_push()/try_pop() never block; without a partner (or room) they
//     fail with ErrWouldBlock() (a failed try_push drops the value).
//
// Tuned for one hand-off per relayed packet: waiters are linked in place on
// their stacks (nothing is allocated), and a hand-off wakes its partner
// after releasing the lock, so the woken thread does not run straight into
// the lock its waker still holds (on this 2-core target that contention
// cost more than the wake-up itself). Pushers and poppers sleep on separate
// condition variables; the side that is woken is usually a single thread.
//
// For a general channel between tasks, whose buffered values outlive
// close(), use Chan (base/chan.h).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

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
  explicit BlockingQueue(std::size_t capacity = 0) : store_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  Status push(const Context& ctx, T value) {
    Waiter me;
    me.value = &value;
    std::optional<std::stop_callback<Wake>> wake;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    if (closed_) return fail(*closed_);
    if (give_locked(value)) return wake_poppers(lock);
    if (store_locked(value)) return ok();
    if (ctx.done()) return fail(ctx.err());
    lock.unlock();
    wake.emplace(ctx.stop_token(), Wake{this, &pushers_cv_});
    lock.lock();
    if (closed_) return fail(*closed_);
    if (give_locked(value)) return wake_poppers(lock);
    if (store_locked(value)) return ok();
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
    if (store_locked(value)) return ok();
    return fail(ErrWouldBlock());
  }

  Result<T> try_pop() {
    std::unique_lock lock(mu_);
    if (auto v = take_locked()) return wake_pushers(lock, std::move(*v));
    if (closed_) return fail(*closed_);
    return fail(ErrWouldBlock());
  }

  void close(Error cause = ErrChanClosed()) {
    std::vector<std::optional<T>> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = std::move(cause);
      for (; count_ > 0; --count_, first_ = (first_ + 1) % store_.size()) {
        dropped.push_back(std::move(store_[first_]));
        store_[first_].reset();
      }
    }
    pushers_cv_.notify_all();
    poppers_cv_.notify_all();
  }

  // Drops the stored values (not those of waiting pushers) for which
  // pred(value) holds; keeps the others in order. Returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    std::vector<T> dropped;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      auto& slot = store_[(first_ + i) % store_.size()];
      if (pred(std::as_const(*slot))) {
        dropped.push_back(std::move(*slot));
        slot.reset();
      } else if (kept++ != i) {
        store_[(first_ + kept - 1) % store_.size()] = std::move(slot);
        slot.reset();
      }
    }
    count_ = kept;
    let_pushers_in_locked();
    const bool wake = moved_in_;
    moved_in_ = false;
    lock.unlock();
    if (wake) pushers_cv_.notify_all();
    return dropped.size();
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

  // Into the store, when no popper waits (it would have been given the
  // value) and there is room.
  bool store_locked(T& value) {
    if (count_ == store_.size()) return false;
    store_[(first_ + count_) % store_.size()].emplace(std::move(value));
    ++count_;
    return true;
  }

  // Once the store is down to half, waiting pushers' values move in (those
  // pushers are to be woken).
  void let_pushers_in_locked() {
    if (count_ > store_.size() / 2) return;
    while (pushers_.head && count_ < store_.size()) {
      Waiter* w = pushers_.pop_front();
      store_[(first_ + count_) % store_.size()].emplace(std::move(*w->value));
      ++count_;
      w->done = true;
      moved_in_ = true;
    }
  }

  // The oldest stored value, else the oldest waiting pusher's.
  std::optional<T> take_locked() {
    std::optional<T> out;
    if (count_ > 0) {
      out.emplace(std::move(*store_[first_]));
      store_[first_].reset();
      first_ = (first_ + 1) % store_.size();
      --count_;
      let_pushers_in_locked();
    } else if (Waiter* w = pushers_.pop_front()) {
      out.emplace(std::move(*w->value));
      w->done = true;
      moved_in_ = true;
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
    const bool wake = moved_in_;
    moved_in_ = false;
    lock.unlock();
    if (wake) pushers_cv_.notify_all();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable pushers_cv_, poppers_cv_;
  List pushers_, poppers_;
  std::vector<std::optional<T>> store_;  // ring of count_ values from first_
  std::size_t first_ = 0, count_ = 0;
  bool moved_in_ = false;  // a pusher was served by the last take
  std::optional<Error> closed_;
};

#pragma GCC diagnostic pop

}  // namespace zenmar::base
