// Chan<T>: a closable channel between tasks, unbuffered or buffered.
//
// Unbuffered (capacity 0) it is a hand-off: send() returns only once a
// receiver took the value. When the sender's context ends first the value is
// withdrawn (no receiver will ever see it) and send() fails with the
// context's error. A receiver whose context ends at the moment a value was
// handed to it still returns the value: a value is never lost in between.
//
// Buffered (capacity n) send() blocks only while n values wait.
//
// close() (idempotent; the first cause wins) wakes every waiter. Senders then
// fail with the cause; receivers first drain the buffered values, then fail
// with the cause. The default cause is ErrChanClosed().
//
// try_send()/try_recv() never block: they fail with ErrWouldBlock() when no
// partner (or no buffer room/value) is there. A failed try_send drops the
// value.
//
// Chan or BlockingQueue (base/blocking_queue.h)? Chan is the general
// channel between tasks: values buffered at close() are still delivered.
// BlockingQueue is the per-packet hand-off of the data path: nothing
// allocated per operation, and close() drops what is stored.
//
// Thread safety: every member may be called from any thread. T needs only to
// be movable.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/context.h"
#include "base/errc.h"
#include "base/error.h"

namespace zenmar::base {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t capacity() const { return cap_; }

  Status send(const Context& ctx, T value) {
    Wakeup wakeup;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    if (closed_) return fail(*closed_);
    if (deliver_locked(value)) return ok();
    if (ctx.done()) return fail(ctx.err());
    lock.unlock();
    wake_on(wakeup, ctx);
    lock.lock();
    if (closed_) return fail(*closed_);
    if (deliver_locked(value)) return ok();

    SendWaiter me{&value};
    senders_.push_back(&me);
    cv_.wait(lock, [&] { return me.taken || closed_ || ctx.done(); });
    if (me.taken) return ok();
    senders_.erase(std::find(senders_.begin(), senders_.end(), &me));
    if (closed_) return fail(*closed_);
    return fail(ctx.err());
  }

  Result<T> recv(const Context& ctx) {
    Wakeup wakeup;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    if (auto v = take_locked()) return std::move(*v);
    if (closed_) return fail(*closed_);
    if (ctx.done()) return fail(ctx.err());
    lock.unlock();
    wake_on(wakeup, ctx);
    lock.lock();
    if (auto v = take_locked()) return std::move(*v);
    if (closed_) return fail(*closed_);

    RecvWaiter me;
    receivers_.push_back(&me);
    cv_.wait(lock, [&] { return me.got.has_value() || closed_ || ctx.done(); });
    if (me.got) return std::move(*me.got);
    receivers_.erase(std::find(receivers_.begin(), receivers_.end(), &me));
    if (closed_) return fail(*closed_);
    return fail(ctx.err());
  }

  Status try_send(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return fail(*closed_);
    if (deliver_locked(value)) return ok();
    return fail(ErrWouldBlock());
  }

  Result<T> try_recv() {
    std::lock_guard lock(mu_);
    if (auto v = take_locked()) return std::move(*v);
    if (closed_) return fail(*closed_);
    return fail(ErrWouldBlock());
  }

  void close(Error cause = ErrChanClosed()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = std::move(cause);
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_.has_value();
  }
  // Values waiting in the buffer.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }

 private:
  struct SendWaiter {
    T* value;
    bool taken = false;
  };
  struct RecvWaiter {
    std::optional<T> got;
  };

  // Wakes the waiters when a context ends. Taking the lock orders the
  // wake-up after a waiter's check of done(). Held in place (a stop
  // callback on the waiter's stack), so a blocking send or recv allocates
  // nothing.
  struct Wake {
    Chan* chan;
    void operator()() const noexcept {
      std::lock_guard lock(chan->mu_);
      chan->cv_.notify_all();
    }
  };
  using Wakeup = std::optional<std::stop_callback<Wake>>;
  void wake_on(Wakeup& w, const Context& ctx) { w.emplace(ctx.stop_token(), Wake{this}); }

  // Hands the value to a waiting receiver or into the buffer.
  bool deliver_locked(T& value) {
    if (!receivers_.empty()) {
      RecvWaiter* r = receivers_.front();
      receivers_.pop_front();
      r->got.emplace(std::move(value));
      cv_.notify_all();
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // Takes the oldest value: from the buffer (refilling it from a waiting
  // sender) or straight from a waiting sender.
  std::optional<T> take_locked() {
    std::optional<T> out;
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      if (!senders_.empty()) {
        SendWaiter* s = senders_.front();
        senders_.pop_front();
        buf_.push_back(std::move(*s->value));
        s->taken = true;
        cv_.notify_all();
      }
    } else if (!senders_.empty()) {
      SendWaiter* s = senders_.front();
      senders_.pop_front();
      out.emplace(std::move(*s->value));
      s->taken = true;
      cv_.notify_all();
    }
    return out;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> buf_;
  std::deque<SendWaiter*> senders_;
  std::deque<RecvWaiter*> receivers_;
  std::optional<Error> closed_;
};

}  // namespace zenmar::base

namespace zenmar {
using base::Chan;
}  // namespace zenmar
