// Ring<T>: a growable circular queue with indexed access.
//
// The engine's queues (send queue, send buffer, receive buffer, receive
// queue) and the FEC decoder's packet list are rings: removing n entries
// from the front costs n moves at most, and the storage is reused, so a
// queue that has reached its working size never allocates again. Capacity
// is a power of two and only grows (doubling), never shrinks.
//
// Thread safety: none.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>

namespace zenmar::kcp {

template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }

  T& operator[](std::size_t i) {
    assert(i < size_);
    return slots_[(head_ + i) & (cap_ - 1)];
  }
  const T& operator[](std::size_t i) const {
    assert(i < size_);
    return slots_[(head_ + i) & (cap_ - 1)];
  }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T value) {
    reserve(size_ + 1);
    slots_[(head_ + size_) & (cap_ - 1)] = std::move(value);
    ++size_;
  }

  // Inserts before index pos (pos == size() appends), shifting the shorter
  // side's entries by one.
  void insert(std::size_t pos, T value) {
    assert(pos <= size_);
    reserve(size_ + 1);
    if (pos < size_ / 2) {
      head_ = (head_ + cap_ - 1) & (cap_ - 1);
      for (std::size_t i = 0; i < pos; ++i) slot(i) = std::move(slot(i + 1));
    } else {
      for (std::size_t i = size_; i > pos; --i) slot(i) = std::move(slot(i - 1));
    }
    slot(pos) = std::move(value);
    ++size_;
  }

  // Removes n entries from the front; their values are reset to T{} so that
  // resources they hold (pool buffers) go back at once.
  void pop_front(std::size_t n = 1) {
    assert(n <= size_);
    for (std::size_t i = 0; i < n; ++i) slot(i) = T{};
    head_ = (head_ + n) & (cap_ ? cap_ - 1 : 0);
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

  // Removes n entries starting at index first, moving the shorter side.
  void erase(std::size_t first, std::size_t n) {
    assert(first + n <= size_);
    if (n == 0) return;
    if (first == 0) {
      pop_front(n);
      return;
    }
    std::size_t after = size_ - first - n;
    if (first < after) {
      for (std::size_t i = first; i > 0; --i) slot(i - 1 + n) = std::move(slot(i - 1));
      pop_front(n);
    } else {
      for (std::size_t i = 0; i < after; ++i) slot(first + i) = std::move(slot(first + n + i));
      for (std::size_t i = size_ - n; i < size_; ++i) slot(i) = T{};
      size_ -= n;
    }
  }

  void clear() { pop_front(size_); }

  void reserve(std::size_t want) {
    if (want <= cap_) return;
    std::size_t cap = cap_ ? cap_ : 8;
    while (cap < want) cap *= 2;
    auto slots = std::make_unique<T[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move(slot(i));
    slots_ = std::move(slots);
    cap_ = cap;
    head_ = 0;
  }

 private:
  T& slot(std::size_t i) { return slots_[(head_ + i) & (cap_ - 1)]; }

  std::unique_ptr<T[]> slots_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zenmar::kcp
