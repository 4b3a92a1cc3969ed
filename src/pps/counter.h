// Counter: packets per second, for one node's relay traffic in one
// direction. Add() is called once per packet from the packet path; PPS()
// gives the number of packets of the whole second just before the current
// one, so a second without packets reads 0 and the figure of a burst does
// not linger after the traffic has stopped.
//
// Thread safety: Add and PPS from any thread (each field is atomic, without
// a lock on the packet path); a packet racing with the turn of a second may
// be counted in the neighbouring second. Clear resets without coordination,
// so a concurrent Add may survive it.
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
  uint32_t PPS() const;

 private:
  int64_t now_second() const;

  const base::Clock* clock_;
  std::atomic<int64_t> window_{0};       // whole Unix second of the latest Add
  std::atomic<uint32_t> count_{0};       // packets counted in that second
  std::atomic<int64_t> done_window_{0};  // the second before it that had packets
  std::atomic<uint32_t> done_count_{0};  // packets counted in done_window_
};

}  // namespace zenmar::pps
