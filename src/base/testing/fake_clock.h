// Helpers for tests that drive a FakeClock from another thread.
//
// A test that wants a task to be blocked on the clock before it advances
// time waits here first; otherwise the advance may come before the sleep
// and be missed. Only tests link this (zenmar::base_testing).
#pragma once

#include <chrono>
#include <cstddef>

#include "base/clock.h"

namespace zenmar::base::testing {

// Waits (real time, at most `timeout`) until at least n tasks sleep on
// clock; returns whether they do.
bool wait_for_sleepers(const FakeClock& clock, std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zenmar::base::testing
