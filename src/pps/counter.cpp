#include "pps/counter.h"

#include <chrono>

namespace zenmar::pps {

int64_t Counter::now_second() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
}

void Counter::Add() {
  const int64_t now = now_second();
  const int64_t prev = window_.exchange(now, std::memory_order_relaxed);
  if (prev != now) {
    // This packet opens a new second and is its first one; the closed
    // second's total is kept for PPS() to report during the second after it.
    const uint32_t closed = count_.exchange(1, std::memory_order_relaxed);
    done_count_.store(closed, std::memory_order_relaxed);
    done_window_.store(prev, std::memory_order_relaxed);
    return;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

uint32_t Counter::PPS() const {
  const int64_t last = now_second() - 1;
  // No Add since the last second ended: its running count is complete.
  if (window_.load(std::memory_order_relaxed) == last) return count_.load(std::memory_order_relaxed);
  // The current second has begun with packets: the figure closed by its
  // first Add belongs to the last second only if that second had traffic.
  if (done_window_.load(std::memory_order_relaxed) == last) return done_count_.load(std::memory_order_relaxed);
  return 0;
}

void Counter::Clear() {
  count_.store(0, std::memory_order_relaxed);
  done_count_.store(0, std::memory_order_relaxed);
}

}  // namespace zenmar::pps
