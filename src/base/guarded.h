// Guarded<T>: a value reachable only under its lock.
//
//   Guarded<Table> table;
//   table.with([&](Table& t) { t.add(row); });
//   int n = table.read([](const Table& t) { return t.size(); });
//
// The lock's scope is the lambda's: keep it short. Inside: no I/O, no
// callbacks into other components, no second lock, no waiting on a Context.
// With Mutex = std::shared_mutex, read() takes the lock shared, so readers
// run side by side (the per-member reader/writer lock of the mesh registry).
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace zenmar::base {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Exclusive access.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(value_);
  }

  // Read-only access; shared when the mutex allows it.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(mu_);
      return std::forward<Fn>(fn)(std::as_const(value_));
    } else {
      std::lock_guard lock(mu_);
      return std::forward<Fn>(fn)(std::as_const(value_));
    }
  }

  T copy() const {
    return read([](const T& v) { return v; });
  }
  void set(T value) {
    with([&](T& v) { v = std::move(value); });
  }

 private:
  mutable Mutex mu_;
  T value_;
};

}  // namespace zenmar::base

namespace zenmar {
using base::Guarded;
}  // namespace zenmar
