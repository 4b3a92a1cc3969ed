#include "logger/periodic_file_sink.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <regex>
#include <system_error>

#include "base/format.h"

namespace zenmar::logger {

namespace {

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

PeriodicFileSink::PeriodicFileSink(std::filesystem::path path, Period period, int keep, TimeSource now)
    : path_(std::move(path)),
      stem_(path_.stem().string()),
      extension_(path_.extension().string()),
      period_(period),
      keep_(keep),
      now_(now ? std::move(now) : TimeSource([] { return Clock::now(); })) {}

base::Result<std::shared_ptr<PeriodicFileSink>> PeriodicFileSink::Open(std::filesystem::path path, Period period,
                                                                        int keep, TimeSource now) {
  if (keep < 1) return base::fail(base::errorf("log retention must be at least 1, got %d", keep));
  std::shared_ptr<PeriodicFileSink> sink(new PeriodicFileSink(std::move(path), period, keep, std::move(now)));
  std::lock_guard lock(sink->mutex_);
  const auto now_time = sink->now_();
  sink->period_start_ = sink->period_floor(now_time);
  sink->next_rotation_ = sink->period_next(sink->period_start_);

  // A file left by an earlier run in an earlier period is rotated under the
  // period of its last write, so the fresh file holds one period only.
  struct stat info {};
  if (::stat(sink->path_.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto mtime = Clock::from_time_t(info.st_mtime);
    const auto file_period = sink->period_floor(mtime);
    if (file_period < sink->period_start_) sink->rename_active_locked(file_period);
  }
  if (auto opened = sink->open_file(); !opened) return base::fail(opened.error());
  sink->purge_locked(now_time);
  return sink;
}

PeriodicFileSink::~PeriodicFileSink() {
  if (file_) std::fclose(file_);
}

PeriodicFileSink::Clock::time_point PeriodicFileSink::period_floor(Clock::time_point t) const {
  std::tm tm = local_tm(Clock::to_time_t(t));
  tm.tm_min = 0;
  tm.tm_sec = 0;
  if (period_ == Period::Day) tm.tm_hour = 0;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

PeriodicFileSink::Clock::time_point PeriodicFileSink::period_next(Clock::time_point start) const {
  // Calendar arithmetic through mktime, so a day is a calendar day also
  // across daylight-saving changes.
  std::tm tm = local_tm(Clock::to_time_t(start));
  if (period_ == Period::Day) {
    tm.tm_mday += 1;
    tm.tm_hour = 0;
  } else {
    tm.tm_hour += 1;
  }
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  auto next = Clock::from_time_t(std::mktime(&tm));
  // Hours that repeat when clocks go back: never return a point at or
  // before the start.
  if (next <= start) next = start + std::chrono::hours(1);
  return next;
}

std::string PeriodicFileSink::rotated_name(Clock::time_point period_start) const {
  std::tm tm = local_tm(Clock::to_time_t(period_start));
  char stamp[32];
  if (period_ == Period::Day) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d", &tm);
  } else {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H", &tm);
  }
  return stem_ + "." + stamp + extension_;
}

base::Status PeriodicFileSink::open_file() {
  file_ = std::fopen(path_.c_str(), "ae");
  if (!file_) return base::fail(base::Error::from_errno(errno, "open " + path_.string()));
  return base::ok();
}

void PeriodicFileSink::rename_active_locked(Clock::time_point period_start) {
  const auto dir = path_.parent_path();
  const std::string base_name = rotated_name(period_start);
  auto target = dir / base_name;
  // Never overwrite an earlier rotated file (a restart within the same hour).
  for (int n = 1; std::filesystem::exists(target) && n < 1000; ++n) {
    target = dir / (base_name.substr(0, base_name.size() - extension_.size()) + "." + std::to_string(n) +
                    extension_);
  }
  std::error_code ec;
  std::filesystem::rename(path_, target, ec);  // a vanished file is no reason to stop logging
}

void PeriodicFileSink::rotate_locked(Clock::time_point now) {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  rename_active_locked(period_start_);
  period_start_ = period_floor(now);
  next_rotation_ = period_next(period_start_);
  (void)open_file();  // retried at the next message when it fails
  purge_locked(now);
}

void PeriodicFileSink::purge_locked(Clock::time_point now) {
  // stem.YYYY-MM-DD[-HH][.N]ext, nothing else.
  static const std::regex kStamp(R"(^(\d{4})-(\d{2})-(\d{2})(?:-(\d{2}))?(?:\.\d+)?$)");
  const std::string prefix = stem_ + ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(path_.parent_path().empty() ? "." : path_.parent_path(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() + extension_.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - extension_.size(), extension_.size(), extension_) != 0) continue;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - extension_.size());
    std::smatch m;
    if (!std::regex_match(middle, m, kStamp)) continue;
    if (!entry.is_regular_file(ec)) continue;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    const bool hourly = m[4].matched;
    tm.tm_hour = hourly ? std::stoi(m[4]) : 0;
    tm.tm_isdst = -1;
    const auto start = Clock::from_time_t(std::mktime(&tm));
    // The file's last write happened before the end of its period.
    const auto end = start + (hourly ? std::chrono::hours(1) : std::chrono::hours(24));
    const auto retention = (period_ == Period::Day ? std::chrono::hours(24) : std::chrono::hours(1)) * keep_;
    if (now - end >= retention) std::filesystem::remove(entry.path(), ec);
  }
}

void PeriodicFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto now = now_();
  if (now >= next_rotation_) rotate_locked(now);
  if (!file_ && !open_file()) return;  // no file: the message is lost, the caller never learns
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::fwrite(formatted.data(), 1, formatted.size(), file_);
  // Errors reach the disk at once: they are what is read after a crash.
  if (msg.level >= spdlog::level::err) std::fflush(file_);
}

void PeriodicFileSink::flush_() {
  if (file_) std::fflush(file_);
  {
    std::lock_guard lock(flush_mutex_);
    ++flushes_;
  }
  flush_cv_.notify_all();
}

uint64_t PeriodicFileSink::flushes() const {
  std::lock_guard lock(flush_mutex_);
  return flushes_;
}

bool PeriodicFileSink::wait_flushes(uint64_t target, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(flush_mutex_);
  return flush_cv_.wait_for(lock, timeout, [&] { return flushes_ >= target; });
}

void PeriodicFileSink::close() {
  std::lock_guard lock(mutex_);
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
}

}  // namespace zenmar::logger
