#include "pps/counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zenmar::pps {
namespace {

using namespace std::chrono_literals;

// Each row: the calls to Add within consecutive whole seconds (starting
// exactly on a second), then `now` calls within the following second, after
// which PPS is read. The figure is always the second just before the read.
TEST(Counter, ReportsTheSecondBeforeTheRead) {
  struct Case {
    const char* name;
    std::vector<int> adds_per_second;
    int now;
    uint32_t want;
  } cases[] = {
      {"nothing yet", {}, 0, 0},
      {"first second still open", {}, 5, 0},
      {"every packet counts, also the one opening a second", {5}, 1, 5},
      {"a completed second read before the next packet", {5}, 0, 5},
      {"one packet per second", {1}, 1, 1},
      {"the latest completed second replaces older ones", {10, 3}, 1, 3},
      {"a quiet second reads 0 after traffic stopped", {10, 0}, 0, 0},
      {"a quiet second reads 0 when traffic resumes", {7, 0}, 4, 0},
      {"long after the last packet", {9, 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;  // starts on a whole second
    Counter counter(clock);
    for (int n : c.adds_per_second) {
      for (int i = 0; i < n; ++i) counter.Add();
      clock.advance(1s);
    }
    for (int i = 0; i < c.now; ++i) counter.Add();
    EXPECT_EQ(counter.PPS(), c.want);
  }
}

TEST(Counter, FigureFollowsTheClockWithoutFurtherPackets) {
  base::FakeClock clock;
  Counter counter(clock);
  clock.advance(300ms);
  for (int i = 0; i < 8; ++i) counter.Add();
  EXPECT_EQ(counter.PPS(), 0u);  // the second is still running
  clock.advance(800ms);
  EXPECT_EQ(counter.PPS(), 8u);
  clock.advance(999ms);  // 2.099 s: the second before the read was quiet
  EXPECT_EQ(counter.PPS(), 0u);
}

TEST(Counter, ClearResetsTheFigureAndTheRunningCount) {
  base::FakeClock clock;
  Counter counter(clock);
  for (int i = 0; i < 5; ++i) counter.Add();
  clock.advance(1s);
  counter.Add();
  ASSERT_EQ(counter.PPS(), 5u);
  counter.Add();
  counter.Clear();
  EXPECT_EQ(counter.PPS(), 0u);
  clock.advance(1s);
  EXPECT_EQ(counter.PPS(), 0u);  // the two packets before Clear are gone
  counter.Add();
  EXPECT_EQ(counter.PPS(), 0u);
}

}  // namespace
}  // namespace zenmar::pps
