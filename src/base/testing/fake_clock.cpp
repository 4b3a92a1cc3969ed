#include "base/testing/fake_clock.h"

#include <thread>

namespace zenmar::base::testing {

bool wait_for_sleepers(const FakeClock& clock, std::size_t n, std::chrono::milliseconds timeout) {
  // Polled: FakeClock announces no change of its sleepers, and a test that
  // waits here for a thread to block has nothing tighter to go by.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (clock.sleepers() >= n) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace zenmar::base::testing
