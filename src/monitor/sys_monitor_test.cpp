#include "monitor/sys_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/task.h"

namespace zenmar::monitor {
namespace {

namespace fs = std::filesystem;

// A /proc tree of our own, so every figure has a known value.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zenmar-proc-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "4242" / "fd");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  Source source() const {
    Source s;
    s.proc = root_.string();
    s.pid = 4242;
    s.clock_ticks = 100;
    s.page_size = 4096;
    return s;
  }
  // stat with the given utime, stime, threads and starttime; the command
  // name holds a space and a ')' to show the fields are found after the last
  // one.
  static std::string stat(int utime, int stime, int threads, int starttime) {
    std::string s = "4242 (zen mar) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 ";
    s += std::to_string(utime) + " " + std::to_string(stime) + " 7 8 20 0 " + std::to_string(threads) + " 0 " +
         std::to_string(starttime) + " 123456 789 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    return s;
  }
  fs::path root_;
};

TEST_F(FakeProc, EveryFigureFromItsFile) {
  // Started 100 s after boot (10000 ticks), now 300 s after boot: 200 s of
  // wall time; 30 s of user and 20 s of system time: 25 %.
  write("4242/stat", stat(3000, 2000, 6, 10000));
  write("uptime", "300.00 550.00\n");
  write("4242/statm", "2500 500 100 10 0 300 0\n");
  write("meminfo", "MemTotal:        8000 kB\nMemFree:         1000 kB\n");
  for (const char* fd : {"0", "1", "2", "7"}) write(fs::path("4242/fd") / fd, "");

  const auto f = ReportSysMonitor(source());
  EXPECT_FALSE(f.err) << f.err->text();
  ASSERT_TRUE(f.figures);
  const auto& m = *f.figures;
  EXPECT_DOUBLE_EQ(m.CPUPercent, 25.0);
  ASSERT_TRUE(m.MemInfo);
  EXPECT_EQ(m.MemInfo->RSS, 500u * 4096);
  EXPECT_EQ(m.MemInfo->VMS, 2500u * 4096);
  EXPECT_EQ(m.MemInfo->HWM, 0u);
  EXPECT_EQ(m.MemInfo->Data, 0u);
  // 500 pages of 4 KiB = 2000 KiB of 8000 KiB.
  EXPECT_FLOAT_EQ(m.MemPercent, 25.0f);
  EXPECT_EQ(m.NumFDs, 4);
  EXPECT_EQ(m.NumThreads, 6);
  EXPECT_EQ(m.NumGoroutine, 6);
  EXPECT_EQ(m.NumGC, 0u);
}

TEST_F(FakeProc, UnreadableFiguresStayZeroAndTheirErrorsAreJoined) {
  write("4242/stat", stat(3000, 2000, 6, 10000));
  write("uptime", "300.00 550.00\n");
  // no statm, no meminfo
  const auto f = ReportSysMonitor(source());
  ASSERT_TRUE(f.figures);
  EXPECT_FALSE(f.figures->MemInfo);  // "mem_info" absent
  EXPECT_EQ(f.figures->MemPercent, 0.0f);
  EXPECT_DOUBLE_EQ(f.figures->CPUPercent, 25.0);
  ASSERT_TRUE(f.err);
  EXPECT_NE(f.err->text().find("statm"), std::string::npos) << f.err->text();
  EXPECT_NE(f.err->text().find("meminfo"), std::string::npos) << f.err->text();
  EXPECT_EQ(f.err->joined().size(), 2u);
}

TEST_F(FakeProc, NoProcessNoFigures) {
  Source s = source();
  s.pid = 4343;
  const auto f = ReportSysMonitor(s);
  EXPECT_FALSE(f.figures);
  EXPECT_TRUE(f.err);
}

TEST_F(FakeProc, MalformedStatKeepsTheOtherFigures) {
  write("4242/stat", "4242 (zenmar) S 1 2\n");
  write("uptime", "300.00 550.00\n");
  write("4242/statm", "2500 500 100 10 0 300 0\n");
  write("meminfo", "MemTotal:        8000 kB\n");
  const auto f = ReportSysMonitor(source());
  ASSERT_TRUE(f.figures);
  EXPECT_EQ(f.figures->NumThreads, 0);
  EXPECT_EQ(f.figures->NumGoroutine, 1);  // at least one task: this one
  EXPECT_EQ(f.figures->MemInfo->RSS, 500u * 4096);
  ASSERT_TRUE(f.err);
}

// The test process itself: figures move the way the process does.
TEST(ReportSysMonitor, OwnProcess) {
  // Runtime helpers that start with the first extra thread (the thread
  // sanitizer's own) belong in the baseline.
  base::go([] {}).join();
  const auto before = ReportSysMonitor();
  ASSERT_TRUE(before.figures);
  EXPECT_FALSE(before.err) << before.err->text();

  // Two more descriptors and two more threads.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<base::Task> threads;
  for (int i = 0; i < 2; ++i)
    threads.push_back(base::go([&] {
      running.fetch_add(1);
      while (!stop.load()) std::this_thread::yield();
    }));
  while (running.load() < 2) std::this_thread::yield();
  // Some CPU work, so the process has used measurable time.
  const auto t0 = std::chrono::steady_clock::now();
  volatile uint64_t sink = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(50)) sink = sink + 1;

  const auto during = ReportSysMonitor();
  stop = true;
  threads.clear();
  close(fds[0]);
  close(fds[1]);

  ASSERT_TRUE(during.figures);
  const auto& b = *before.figures;
  const auto& d = *during.figures;
  EXPECT_EQ(d.NumFDs, b.NumFDs + 2);
  EXPECT_EQ(d.NumThreads, b.NumThreads + 2);
  EXPECT_EQ(d.NumGoroutine, d.NumThreads);
  EXPECT_GE(b.NumThreads, 1);
  ASSERT_TRUE(d.MemInfo);
  EXPECT_GT(d.MemInfo->RSS, 0u);
  EXPECT_GE(d.MemInfo->VMS, d.MemInfo->RSS);
  EXPECT_GT(d.MemPercent, 0.0f);
  EXPECT_LT(d.MemPercent, 100.0f);
  EXPECT_GT(d.CPUPercent, 0.0);
  EXPECT_LE(d.CPUPercent, 100.0 * static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)) + 1);
}

}  // namespace
}  // namespace zenmar::monitor
