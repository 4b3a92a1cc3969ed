// The KCP clock: milliseconds in 32 bits.
//
// The engine and the FEC decoder stamp segments and packets with this clock
// and compare two readings only through their signed 32-bit difference, so
// the value may wrap past 2^32 (every 49.7 days) without harm. They never
// read a system clock themselves: whoever drives them passes an MsClock,
// which tests replace with a ManualClock.
//
// Thread safety: now_ms() may be called from any thread; ManualClock's
// setters are for the single thread of a test.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace zenmar::kcp {

class MsClock {
 public:
  virtual ~MsClock() = default;
  virtual uint32_t now_ms() const = 0;
};

// Milliseconds on the steady clock since the first call in this process,
// truncated to 32 bits.
const MsClock& process_clock();

// Milliseconds elapsed on a base::Clock since this adapter was made, plus
// an optional start value (so tests can start just below the wrap).
class BaseClockMs final : public MsClock {
 public:
  explicit BaseClockMs(const base::Clock& clock, uint32_t start = 0)
      : clock_(clock), origin_(clock.now()), start_(start) {}
  uint32_t now_ms() const override;

 private:
  const base::Clock& clock_;
  base::Clock::time_point origin_;
  uint32_t start_;
};

// A clock that moves only when told to.
class ManualClock final : public MsClock {
 public:
  explicit ManualClock(uint32_t start = 0) : now_(start) {}
  uint32_t now_ms() const override { return now_.load(std::memory_order_relaxed); }
  void set(uint32_t ms) { now_.store(ms, std::memory_order_relaxed); }
  void advance(uint32_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> now_;
};

// Signed distance from b to a on a wrapping 32-bit counter: > 0 when a is
// later than b. Sequence numbers and clock readings are compared only so.
inline int32_t diff32(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace zenmar::kcp
