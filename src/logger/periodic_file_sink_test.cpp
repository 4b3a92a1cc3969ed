/*
 * Tests for PeriodicFileSink drive the sink's clock through the injected time source, so rotation
 * and retention happen at chosen instants without waiting. Each test gets a fresh temporary
 * directory and a UTC local time zone. It wraps the sink in an spdlog logger that writes bare
 * messages, then checks the directory listing and file contents. Rotation and purge run inside the
 * log call itself, so files() shows them as soon as info() returns.
 */
#include "logger/periodic_file_sink.h"

#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

namespace zenmar::logger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// timegm reads the fields as UTC, and SetUp pins TZ to UTC, so this is the same instant the sink's
// local-time arithmetic sees: utc(2024,5,1,10,30) floors to 10:00 and next rotates at 11:00.
Clock::time_point utc(int year, int month, int day, int hour, int min, int sec = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return Clock::from_time_t(timegm(&tm));
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void touch(const fs::path& path, std::string_view content = "old\n") {
  std::ofstream(path) << content;
}

class PeriodicFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Periods follow local time; pin it so the expected names are fixed.
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp rewrites the XXXXXX in place, hence a writable array rather than a literal.
    char tmpl[] = "/tmp/zenmar-sink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<spdlog::logger> open(PeriodicFileSink::Period period, int keep) {
    // The lambda reads now_ at each call, so assigning now_ later moves the sink's clock.
    auto sink = PeriodicFileSink::Open(dir_ / "debug.log", period, keep, [this] { return now_; });
    EXPECT_TRUE(sink.has_value()) << (sink ? "" : sink.error().text());
    if (!sink) return nullptr;
    auto log = std::make_shared<spdlog::logger>("sink-test", *sink);
    // "%v" leaves only the message plus spdlog's line ending, which is why contents compare as
    // "first\nsecond\n".
    log->set_pattern("%v");
    return log;
  }

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  Clock::time_point now_ = utc(2024, 5, 1, 10, 30);
};

TEST_F(PeriodicFileSinkTest, HourlyRotationKeepsActiveNameAndNamesRotatedFileByItsHour) {
  auto log = open(PeriodicFileSink::Period::Hour, 24);
  ASSERT_TRUE(log);
  log->info("first");
  now_ = utc(2024, 5, 1, 10, 59, 59);
  log->info("second");
  EXPECT_EQ(files(), (std::set<std::string>{"debug.log"}));  // same hour: no rotation yet

  // Rotation fires when now >= next rotation, so the boundary instant already belongs to the new
  // hour.
  now_ = utc(2024, 5, 1, 11, 0, 0);  // exactly on the boundary
  log->info("third");
  log->flush();
  EXPECT_EQ(files(), (std::set<std::string>{"debug.log", "debug.2024-05-01-10.log"}));
  EXPECT_EQ(slurp(dir_ / "debug.2024-05-01-10.log"), "first\nsecond\n");
  EXPECT_EQ(slurp(dir_ / "debug.log"), "third\n");

  // A quiet stretch of several hours: one rotation, named by the hour the
  // file was started in.
  now_ = utc(2024, 5, 1, 14, 20);
  // The rotated name comes from the stored period start (11:00), not from the hour before 14:20;
  // the new period starts at 14:00.
  log->info("fourth");
  log->flush();
  EXPECT_EQ(files(), (std::set<std::string>{"debug.log", "debug.2024-05-01-10.log", "debug.2024-05-01-11.log"}));
  EXPECT_EQ(slurp(dir_ / "debug.2024-05-01-11.log"), "third\n");
  EXPECT_EQ(slurp(dir_ / "debug.log"), "fourth\n");
}

TEST_F(PeriodicFileSinkTest, HourlyRetentionDeletesOnlyExpiredRotatedFiles) {
  // Present before the sink starts at 2024-05-01 10:30.
  touch(dir_ / "debug.2024-04-30-09.log");    // ended 04-30 10:00: 24h30m ago -> deleted at open
  touch(dir_ / "debug.2024-04-30-10.log");    // ended 04-30 11:00: 23h30m ago -> kept, until 11:00
  touch(dir_ / "debug.2024-04-30-10.1.log");  // same hour, collision suffix
  touch(dir_ / "debug.2024-04-30-11.log");    // ended 04-30 12:00
  // Not ours: other stems, other extensions, other shapes.
  touch(dir_ / "debug.2020-01-01-00.txt");
  touch(dir_ / "error.2020-01-01-00.log");
  touch(dir_ / "debug.notes.log");
  touch(dir_ / "debug.2020-01-01-00.bak.log");
  const std::set<std::string> foreign = {"debug.2020-01-01-00.txt", "error.2020-01-01-00.log", "debug.notes.log",
                                         "debug.2020-01-01-00.bak.log"};

  // With keep 24 the retention is 24 hours past each file's period end, and Open purges before any
  // write. Each foreign name fails one check: the extension, the stem prefix or the date pattern.
  auto log = open(PeriodicFileSink::Period::Hour, 24);
  ASSERT_TRUE(log);
  auto expected = foreign;
  expected.insert({"debug.log", "debug.2024-04-30-10.log", "debug.2024-04-30-10.1.log", "debug.2024-04-30-11.log"});
  EXPECT_EQ(files(), expected);

  now_ = utc(2024, 5, 1, 11, 5);  // rotation; the 04-30 10:00 hour ended exactly 24h05m ago
  log->info("x");
  log->flush();
  expected = foreign;
  expected.insert({"debug.log", "debug.2024-05-01-10.log", "debug.2024-04-30-11.log"});
  EXPECT_EQ(files(), expected);

  now_ = utc(2024, 5, 1, 12, 0);  // the 04-30 11:00 hour ended exactly 24h ago: expired
  // No flush is needed before listing: rename and purge happen synchronously in this call.
  log->info("y");
  expected = foreign;
  expected.insert({"debug.log", "debug.2024-05-01-10.log", "debug.2024-05-01-11.log"});
  EXPECT_EQ(files(), expected);
}

TEST_F(PeriodicFileSinkTest, DailyRotationAndRetention) {
  now_ = utc(2024, 5, 1, 23, 59);
  touch(dir_ / "debug.2024-04-28.log");  // ended 04-29 00:00, 3 days before 05-02: deleted
  touch(dir_ / "debug.2024-04-30.log");  // ended 05-01 00:00, 1 day before 05-02: kept with keep=2
  // Daily with keep 2 means 48 hours. At open (05-01 23:59) the 04-28 file is 3 days 23:59 past
  // its end and goes already; at the 00:00:01 rotation 04-30 is only 24h00m01s past its end and
  // stays.
  auto log = open(PeriodicFileSink::Period::Day, 2);
  ASSERT_TRUE(log);
  log->info("late");
  now_ = utc(2024, 5, 2, 0, 0, 1);
  log->info("early");
  log->flush();
  EXPECT_EQ(files(), (std::set<std::string>{"debug.log", "debug.2024-05-01.log", "debug.2024-04-30.log"}));
  EXPECT_EQ(slurp(dir_ / "debug.2024-05-01.log"), "late\n");
  EXPECT_EQ(slurp(dir_ / "debug.log"), "early\n");
}

TEST_F(PeriodicFileSinkTest, RotationNeverOverwritesAnEarlierRotatedFile) {
  // This file holds the name this run's 10:00 period would get, so the rotation at 11:01 falls
  // back to the ".1" suffix.
  touch(dir_ / "debug.2024-05-01-10.log", "earlier run\n");
  auto log = open(PeriodicFileSink::Period::Hour, 24);
  ASSERT_TRUE(log);
  log->info("this run");
  now_ = utc(2024, 5, 1, 11, 1);
  log->info("next hour");
  log->flush();
  EXPECT_EQ(slurp(dir_ / "debug.2024-05-01-10.log"), "earlier run\n");
  EXPECT_EQ(slurp(dir_ / "debug.2024-05-01-10.1.log"), "this run\n");
}

TEST_F(PeriodicFileSinkTest, FileLeftFromAnEarlierHourIsRotatedAtOpen) {
  touch(dir_ / "debug.log", "from yesterday's run\n");
  const auto mtime = Clock::to_time_t(utc(2024, 5, 1, 8, 15));
  // utimes takes access then modification time; Open judges a leftover file only by its
  // modification time, 08:15 here, which floors to 08:00, before the sink's 10:00 period.
  const timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimes((dir_ / "debug.log").c_str(), times), 0);

  auto log = open(PeriodicFileSink::Period::Hour, 24);
  ASSERT_TRUE(log);
  log->info("new");
  log->flush();
  EXPECT_EQ(slurp(dir_ / "debug.2024-05-01-08.log"), "from yesterday's run\n");
  EXPECT_EQ(slurp(dir_ / "debug.log"), "new\n");
}

TEST_F(PeriodicFileSinkTest, FileFromTheCurrentHourIsAppendedTo) {
  touch(dir_ / "debug.log", "earlier this hour\n");
  // 10:05 floors to 10:00, the current period, so Open appends instead of rotating.
  const auto mtime = Clock::to_time_t(utc(2024, 5, 1, 10, 5));
  const timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimes((dir_ / "debug.log").c_str(), times), 0);
  auto log = open(PeriodicFileSink::Period::Hour, 24);
  ASSERT_TRUE(log);
  log->info("more");
  log->flush();
  EXPECT_EQ(files(), (std::set<std::string>{"debug.log"}));
  EXPECT_EQ(slurp(dir_ / "debug.log"), "earlier this hour\nmore\n");
}

TEST_F(PeriodicFileSinkTest, OpenFailsInAMissingDirectory) {
  // There is no file to stat, so fopen itself fails and the error carries its errno, ENOENT.
  auto sink = PeriodicFileSink::Open(dir_ / "missing" / "debug.log", PeriodicFileSink::Period::Hour, 24,
                                     [this] { return now_; });
  ASSERT_FALSE(sink.has_value());
  EXPECT_TRUE(base::is(sink.error(), std::errc::no_such_file_or_directory)) << sink.error().text();
}

}  // namespace
}  // namespace zenmar::logger
