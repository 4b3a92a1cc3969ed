// KCP time: milliseconds in 32 bits, read off a base::Clock.
//
// The engine and the FEC decoder stamp segments and packets with now_ms()
// and compare two readings only through their signed 32-bit difference, so
// the value may wrap past 2^32 (every 49.7 days) without harm. They never
// read a system clock themselves: whoever makes them passes a base::Clock,
// which tests replace with a FakeClock (started just below a multiple of
// 2^32 ms to cross the wrap).
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace zenmar::kcp {

// The clock's time since its epoch in milliseconds, truncated to 32 bits.
inline uint32_t now_ms(const base::Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

// A FakeClock start whose now_ms() is `ms`: tests begin near the wrap so.
inline base::Clock::time_point at_ms(uint32_t ms) {
  return base::Clock::time_point(std::chrono::milliseconds(ms));
}

// Signed distance from b to a on a wrapping 32-bit counter: > 0 when a is
// later than b. Sequence numbers and clock readings are compared only so.
inline int32_t diff32(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace zenmar::kcp
