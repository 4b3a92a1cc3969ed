// A Google Benchmark console reporter that also keeps each run's items
// per second, for the ratios a benchmark prints at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zenmar::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Items per second by benchmark name ("BM_X/64/real_time").
  std::map<std::string, double> rates;
};

}  // namespace zenmar::bench
