#include "pps/counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zenmar::pps {
namespace {

using namespace std::chrono_literals;

// Each row: the calls to Add within consecutive whole seconds (starting
// exactly on a second), then the PPS that follows.
TEST(Counter, CountsTheLastCompletedSecond) {
  struct Case {
    const char* name;
    std::vector<int> adds_per_second;
    uint32_t want;
  } cases[] = {
      {"nothing yet", {}, 0},
      {"first second still open", {5}, 0},
      {"five then one: the opening Add is not counted", {5, 1}, 4},
      {"one then one", {1, 1}, 0},
      {"a busy second is replaced by the next completed one", {10, 3, 1}, 2},
      {"an idle second in between keeps nothing of it", {7, 0, 1}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;  // starts on a whole second
    Counter counter(clock);
    for (int n : c.adds_per_second) {
      for (int i = 0; i < n; ++i) counter.Add();
      clock.advance(1s);
    }
    EXPECT_EQ(counter.PPS(), c.want);
  }
}

TEST(Counter, ClearResetsTheFigureAndTheRunningCount) {
  base::FakeClock clock;
  Counter counter(clock);
  for (int i = 0; i < 5; ++i) counter.Add();
  clock.advance(1s);
  counter.Add();
  ASSERT_EQ(counter.PPS(), 4u);
  counter.Add();
  counter.Add();
  counter.Clear();
  EXPECT_EQ(counter.PPS(), 0u);
  clock.advance(1s);
  counter.Add();  // opens a new second: the cleared count (0) becomes the figure
  EXPECT_EQ(counter.PPS(), 0u);
}

}  // namespace
}  // namespace zenmar::pps
