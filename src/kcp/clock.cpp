/*
 * Produces millisecond readings as wrapping 32-bit counters. One is a process-wide steady clock
 * counted from its first use; the other, BaseClockMs, adds a fixed start to the time elapsed on a
 * base::Clock since an origin.
 */
#include "kcp/clock.h"

#include <chrono>

namespace zenmar::kcp {
namespace {

class ProcessClock final : public MsClock {
 public:
  uint32_t now_ms() const override {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Going through uint64_t makes the narrowing a plain wrap modulo 2^32.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

const MsClock& process_clock() {
  static const ProcessClock clock;
  return clock;
}

uint32_t BaseClockMs::now_ms() const {
  auto elapsed = clock_.now() - origin_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return start_ + static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

}  // namespace zenmar::kcp
