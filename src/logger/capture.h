// Capture: a log function that keeps every formatted line, for tests that
// check what code under test logged. Lines may come from several threads.
#pragma once

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "logger/logger.h"

namespace zenmar::logger {

class Capture {
 public:
  // Valid while the Capture lives.
  Logf logf() {
    return Logf([this](const SourceLocation&, std::string_view f, std::span<const base::FormatArg> a) {
      std::string line = base::vformat(f, a);
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Lines that start with `prefix`.
  int count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // Every line, each ending in a line feed (for failure messages).
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zenmar::logger
