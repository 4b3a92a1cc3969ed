// Capture: a log function that keeps every formatted line, for tests that
// check what code under test logged. Lines may come from several threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
  // Valid while the Capture lives. Every line starts with `tag` (so that
  // one Capture can take several levels, each with a tag of its own).
  Logf logf(std::string tag = {}) {
    return Logf([this, tag](const SourceLocation&, std::string_view f, std::span<const base::FormatArg> a) {
      std::string line = tag + base::vformat(f, a);
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
      }
      added_.notify_all();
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
  // The lines that start with `prefix`, in order.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // Waits until at least n lines start with `prefix`; false after `limit`.
  bool wait(std::string_view prefix, int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, limit, [&] {
      return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }) >= n;
    });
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
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace zenmar::logger
