// Counter: packets per second, for one node's relay traffic in one
// direction. Add() is called once per packet from the packet path; PPS()
// gives the count of the last completed second that had packets (it keeps
// that figure until the next Add opens a new second).
//
// The Add that opens a new second is not itself counted: the running count
// restarts at 0, not 1 (the figure the control service has always seen).
//
// Thread safety: Add and PPS from any thread (each field is atomic); Clear
// resets without coordination, so a concurrent Add may survive it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace zenmar::pps {

class Counter {
 public:
  explicit Counter(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}

  void Add();
  void Clear();
  uint32_t PPS() const { return pps_.load(std::memory_order_relaxed); }

 private:
  const base::Clock* clock_;
  std::atomic<uint32_t> pps_{0};
  std::atomic<int64_t> window_{0};  // whole Unix second of the latest Add
  std::atomic<uint32_t> count_{0};  // events counted in that second
};

}  // namespace zenmar::pps
