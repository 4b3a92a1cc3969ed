// Snapshot<T>: a copy-on-write value for tables read on the packet path.
//
// Readers take the current version with load() (a reference count taken
// under a lock held for just that) and keep using it as long as they hold
// the pointer; writers install a whole new version. Writers are serialized
// among themselves, so update() runs its function exactly once on the latest
// version.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12's load() releases its
// internal lock bit with a relaxed store, so its read of the stored pointer
// is not ordered before a concurrent store's write (ThreadSanitizer reports
// it, and weakly ordered CPUs such as MIPS may pair a new pointer with the
// old control block). A plain mutex around the pointer costs about the same.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zenmar::base {

template <class T>
class Snapshot {
 public:
  Snapshot() : current_(std::make_shared<const T>()) {}
  explicit Snapshot(T initial) : current_(std::make_shared<const T>(std::move(initial))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Never null.
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(ptr_mu_);
    return current_;
  }

  void store(T value) {
    std::shared_ptr<const T> next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(write_mu_);
    swap_in(next);
  }  // the old version is released here, outside ptr_mu_

  // Installs fn(copy of the current value), where fn edits the copy in
  // place: update([](Table& t) { t.erase(id); }). Returns the new version.
  template <class Fn>
  std::shared_ptr<const T> update(Fn&& fn) {
    std::lock_guard lock(write_mu_);
    T copy = *load();
    std::forward<Fn>(fn)(copy);
    std::shared_ptr<const T> next = std::make_shared<const T>(std::move(copy));
    std::shared_ptr<const T> out = next;
    swap_in(next);
    return out;
  }

 private:
  // Leaves the previous version in `next`, to be released by the caller
  // without the lock.
  void swap_in(std::shared_ptr<const T>& next) {
    std::lock_guard lock(ptr_mu_);
    current_.swap(next);
  }

  mutable std::mutex ptr_mu_;  // guards current_ only; never held across user code
  std::shared_ptr<const T> current_;
  std::mutex write_mu_;        // serializes store() and update()
};

}  // namespace zenmar::base

namespace zenmar {
using base::Snapshot;
}  // namespace zenmar
