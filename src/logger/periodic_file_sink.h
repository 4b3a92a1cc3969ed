// An spdlog sink that writes to a file of a fixed name ("debug.log") and
// rotates it by the clock: at the first write after an hour (or day)
// boundary the active file is renamed to a name carrying the period it
// covered ("debug.2024-05-01-13.log", daily "debug.2024-05-01.log"; ".1",
// ".2" ... before the extension if that name is taken) and a fresh file is
// opened under the fixed name. Rotated files whose period ended `keep`
// periods ago or earlier are deleted at each rotation; only names of exactly
// that shape are touched. Periods follow local time.
//
// spdlog's own hourly sink puts the date into the active file's name; tools
// that follow "debug.log" need the name to stay put.
//
// The time source is injected so that rotation and retention can be driven
// without waiting. Thread safety: as any base_sink<std::mutex>; the async
// logger's worker is its only writer in the agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "base/error.h"

namespace zenmar::logger {

class PeriodicFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  enum class Period { Hour, Day };
  using Clock = std::chrono::system_clock;
  using TimeSource = std::function<Clock::time_point()>;

  // Opens (appends to) `path`. A non-empty file left from an earlier period
  // (by its modification time) is rotated away first. `keep` >= 1.
  static base::Result<std::shared_ptr<PeriodicFileSink>> Open(std::filesystem::path path, Period period,
                                                              int keep, TimeSource now);

  ~PeriodicFileSink() override;

  // Number of completed flush_() calls; Flush() of the front waits on it.
  uint64_t flushes() const;
  // Waits until flushes() >= target or the timeout passed.
  bool wait_flushes(uint64_t target, std::chrono::milliseconds timeout) const;

  // Closes the file (after a flush); later messages reopen it.
  void close();

  // The name the file covering `period_start` gets on rotation (without the
  // collision suffix). Exposed for tests.
  std::string rotated_name(Clock::time_point period_start) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  PeriodicFileSink(std::filesystem::path path, Period period, int keep, TimeSource now);

  Clock::time_point period_floor(Clock::time_point t) const;
  Clock::time_point period_next(Clock::time_point start) const;
  base::Status open_file();
  void rotate_locked(Clock::time_point now);
  void rename_active_locked(Clock::time_point period_start);
  void purge_locked(Clock::time_point now);

  const std::filesystem::path path_;
  const std::string stem_;       // "debug"
  const std::string extension_;  // ".log"
  const Period period_;
  const int keep_;
  const TimeSource now_;

  std::FILE* file_ = nullptr;
  Clock::time_point period_start_{};
  Clock::time_point next_rotation_{};

  mutable std::mutex flush_mutex_;
  mutable std::condition_variable flush_cv_;
  uint64_t flushes_ = 0;
};

}  // namespace zenmar::logger
