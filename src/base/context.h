// Context: a copyable handle on a node of a cancellation tree.
//
// Cancelling a node (with a cause; the first cause wins) cancels all of its
// descendants. A node may carry a deadline: it cancels itself when the
// deadline passes (one process-wide timer thread), and a child never
// outlives its parent's deadline. A deadline may also be set on an injected
// base::Clock, so that it passes when a FakeClock is advanced past it. A few
// typed values ride along.
//
// Every blocking wait in the project takes a Context and ends when it is
// done. A blocked poll() is woken through wake_fd(): an eventfd that becomes
// readable once the context is done.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <typeindex>

#include "base/error.h"

namespace zenmar::base {

class Clock;

// Identities of the two causes a context ends with when nobody gave one.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root of a new tree; never done unless cancelled.
  static Context background();

  // A new child node; cancelled with this node, or on its own.
  Context child() const;
  // A child that also cancels itself at the deadline (or the parent's, if
  // earlier), with ErrDeadlineExceeded().
  Context with_deadline(Clock::time_point deadline) const;
  Context with_timeout(Clock::duration timeout) const;
  // The same on `clock` (base::Clock, not the steady clock named Clock
  // here): the child ends with ErrDeadlineExceeded() once clock.now()
  // reaches the deadline; on a FakeClock, during the advance() that passes
  // it. On the system clock these are the two above. deadline() reports
  // only steady-clock deadlines, so a deadline on another clock does not
  // show there (its time points do not compare with the steady clock's).
  Context with_deadline(base::Clock& clock, Clock::time_point deadline) const;
  Context with_timeout(base::Clock& clock, Clock::duration timeout) const;
  // A child that carries a value of type T (looked up by type along the
  // chain of parents).
  template <class T>
  Context with_value(std::shared_ptr<const T> value) const {
    return with_value_erased(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<const T> value() const {
    return std::static_pointer_cast<const T>(value_erased(std::type_index(typeid(T))));
  }

  // Cancels this node and its descendants; the first cause is kept.
  void cancel(Error cause = ErrCanceled()) const;

  bool done() const;
  // The cause once done (ErrCanceled(), ErrDeadlineExceeded() or the one
  // given to cancel(); a child cancelled through its parent has the
  // parent's cause). Only meaningful once done() is true: before that it is
  // a plain "context not done" error with no identity.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until done, or until `timeout` passed; returns done().
  bool wait_for(Clock::duration timeout) const;
  void wait() const;

  // Runs fn once when the context is done (at once, on this thread, if it
  // already is). The callback is unregistered when the returned handle is
  // destroyed; it must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<void> impl_;
  };
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

  // An eventfd that polls readable once the context is done (owned by the
  // node; valid while any handle to it lives; created on first call; -1
  // when the process is out of file descriptors). Never read it: it stays
  // readable for every poller.
  int wake_fd() const;

  std::stop_token stop_token() const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Context with_value_erased(std::type_index type, std::shared_ptr<const void> value) const;
  std::shared_ptr<const void> value_erased(std::type_index type) const;
  std::shared_ptr<Node> node_;
};

}  // namespace zenmar::base

namespace zenmar {
using base::Context;
}  // namespace zenmar
