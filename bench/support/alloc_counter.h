// Heap allocation counting for benchmarks: a binary that links
// zenmar_bench_support has every operator new counted (count and bytes).
#pragma once

#include <cstdint>

namespace zenmar::bench {

struct Allocations {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

// Totals since the program started; take two and subtract.
Allocations AllocationsSoFar();

}  // namespace zenmar::bench
