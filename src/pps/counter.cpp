#include "pps/counter.h"

#include <chrono>

namespace zenmar::pps {

void Counter::Add() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  const int64_t prev = window_.exchange(now, std::memory_order_relaxed);
  if (prev != now) {
    pps_.store(count_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    return;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Counter::Clear() {
  pps_.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
}

}  // namespace zenmar::pps
