/*
 * Tests for the process-wide logger. Each test gets a fresh temporary directory and sets up the
 * writer with InitLogger. It then logs through level functions, Logf values, Logs members or
 * WithPrefix, and calls Flush or Shutdown to drain the asynchronous queue before slurp reads the
 * file back. TearDown always calls Shutdown, so the global writer and level never carry over into
 * the next test. Some tests capture formatted text through a custom Logf sink instead of a file.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zenmar::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file into a string. Writes are asynchronous, so callers must Flush or Shutdown
// first or the text may be incomplete.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, and it then
    // holds the created path.
    char tmpl[] = "/tmp/zenmar-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Draining and closing the file before removing the directory; this also resets the level to
    // -1 for the next test.
    Shutdown();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LoggerTest, NothingIsWrittenBeforeInit) {
  // No InitLogger has run yet, so the level is -1 and even Error is off; Flush returns false
  // because no writer is set.
  EXPECT_FALSE(Enabled(Level::Error));
  Error("dropped %d", 1);  // must be harmless
  EXPECT_FALSE(Flush());
}

TEST_F(LoggerTest, LevelRuleAndFileName) {
  struct Case {
    uint8_t level;
    const char* file;
    std::vector<bool> written;  // Error, Warn, Notice, Info, Debug
  };
  // Levels 0 and 2 drop every message, but the file is still created. The file switches from
  // error.log to debug.log at level 6, and 200 enables every level.
  const Case cases[] = {
      {0, "error.log", {false, false, false, false, false}},
      {2, "error.log", {false, false, false, false, false}},
      {3, "error.log", {true, false, false, false, false}},
      {4, "error.log", {true, true, false, false, false}},
      {5, "error.log", {true, true, true, false, false}},
      {6, "debug.log", {true, true, true, true, false}},
      {7, "debug.log", {true, true, true, true, true}},
      {200, "debug.log", {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.level));
    // One subdirectory per case, so each case's file holds only its own lines.
    const auto dir = dir_ / std::to_string(c.level);
    ASSERT_TRUE(InitLogger(dir.string(), c.level, "hourly", "24").has_value());
    Error("message %s", "error");
    Warn("message %s", "warn");
    Notice("message %s", "notice");
    Info("message %s", "info");
    Debug("message %s", "debug");
    // Shutdown writes out everything queued, so the file is complete before it is read.
    Shutdown();
    EXPECT_EQ(fs::exists(dir / "error.log"), std::string(c.file) == "error.log");
    EXPECT_EQ(fs::exists(dir / "debug.log"), std::string(c.file) == "debug.log");
    const auto text = slurp(dir / c.file);
    const char* names[] = {"error", "warn", "notice", "info", "debug"};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(text.find(std::string("message ") + names[i] + "\n") != std::string::npos, c.written[i])
          << names[i] << " in:\n"
          << text;
    }
  }
}

TEST_F(LoggerTest, LineCarriesTagTimeSourcePositionAndMessage) {
  ASSERT_TRUE(InitLogger(dir_.string(), 7, "hourly", "24").has_value());
  // Format captures the source position at the call, so the logged line number must equal that of
  // the Error call below.
  const int line = __LINE__ + 1;
  Error("a %d %q %t", 42, "x", true);
  Warn("w");
  Notice("n");
  Info("i");
  Debug("d");
  ASSERT_TRUE(Flush());
  const auto text = slurp(dir_ / "debug.log");
  // 2024/05/01 13:04:05.123 [ERROR] [logger_test.cpp:NN] a 42 "x" true
  const std::string position = "[logger_test.cpp:" + std::to_string(line) + "]";
  // Error is logged first, so the file starts with the kPattern date and time, milliseconds
  // included, followed by the tag.
  EXPECT_THAT(text, testing::ContainsRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} )"
                                           R"(\[ERROR\] )"));
  EXPECT_THAT(text, HasSubstr("[ERROR] " + position + " a 42 \"x\" true\n"));
  // Warn sits one line lower, which shows that each call records its own position.
  EXPECT_THAT(text, HasSubstr("[WARNING] [logger_test.cpp:" + std::to_string(line + 1) + "] w\n"));
  EXPECT_THAT(text, HasSubstr("[NOTICE] "));
  EXPECT_THAT(text, HasSubstr("[INFO] "));
  EXPECT_THAT(text, HasSubstr("[DEBUG] "));
}

TEST_F(LoggerTest, LogfFromLevelFunctionKeepsLevelAndCallerPosition) {
  ASSERT_TRUE(InitLogger(dir_.string(), 5, "hourly", "24").has_value());
  // Converting a level function to a Logf keeps its level. The position is still taken where the
  // Logf is called, not inside Logf.
  Logf notice = Notice;
  Logf debug = Debug;
  const int line = __LINE__ + 1;
  notice("via logf %d", 7);
  // Level 5 filters Debug inside Write, so this line never reaches the file.
  debug("filtered %d", 8);
  ASSERT_TRUE(Flush());
  const auto text = slurp(dir_ / "error.log");
  EXPECT_THAT(text, HasSubstr("[NOTICE] [logger_test.cpp:" + std::to_string(line) + "] via logf 7\n"));
  EXPECT_THAT(text, Not(HasSubstr("filtered")));
}

TEST_F(LoggerTest, LogfEnabledFollowsTheLevelOfItsLevelFunction) {
  Logf custom([](const SourceLocation&, std::string_view, std::span<const base::FormatArg>) {});
  struct Case {
    const char* name;
    Logf log;
    bool before_init;  // no writer yet: every level is off
    bool at_level_5;   // Error..Notice on
  };
  // Logfs built on level functions, directly or through WithPrefix, follow the global level
  // because WithPrefix copies level_. A custom sink has no level and counts as enabled always; the
  // empty Logf never does.
  const Case cases[] = {
      {"empty", Logf(), false, false},
      {"error", Error, false, true},
      {"notice", Notice, false, true},
      {"info", Info, false, false},
      {"debug", Debug, false, false},
      {"prefixed debug", WithPrefix(Debug, "x: "), false, false},
      {"prefixed twice error", WithPrefix(WithPrefix(Error, "a"), "b"), false, true},
      {"custom sink", custom, true, true},
      {"prefixed custom sink", WithPrefix(custom, "x: "), true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.log.Enabled(), c.before_init) << c.name;
  ASSERT_TRUE(InitLogger(dir_.string(), 5, "hourly", "24").has_value());
  for (const auto& c : cases) EXPECT_EQ(c.log.Enabled(), c.at_level_5) << c.name;
  Shutdown();
  // After Shutdown the level is back to -1, so the level-based cases read as before init.
  for (const auto& c : cases) EXPECT_EQ(c.log.Enabled(), c.before_init) << c.name << " after shutdown";
}

TEST_F(LoggerTest, LogsMembersWriteAtTheirOwnLevel) {
  ASSERT_TRUE(InitLogger(dir_.string(), 7, "hourly", "24").has_value());
  const Logs logs;
  struct Case {
    const Logf& log;
    const char* tag;
  };
  const Case cases[] = {
      {logs.Debug, "[DEBUG]"}, {logs.Info, "[INFO]"}, {logs.Warn, "[WARNING]"}, {logs.Error, "[ERROR]"}};
  const int line = __LINE__ + 1;
  // All four calls share one source line, so every output line carries the same position.
  for (const auto& c : cases) c.log("member %s", c.tag);
  ASSERT_TRUE(Flush());
  const auto text = slurp(dir_ / "debug.log");
  const std::string position = " [logger_test.cpp:" + std::to_string(line) + "] ";
  for (const auto& c : cases) EXPECT_THAT(text, HasSubstr(c.tag + position + "member " + c.tag + "\n"));

  const Logs none = Logs::Discard();
  for (const Logf* log : {&none.Debug, &none.Info, &none.Warn, &none.Error}) EXPECT_FALSE(static_cast<bool>(*log));
}

TEST_F(LoggerTest, WithPrefixPrintsPrefixLiterally) {
  std::vector<std::string> seen;
  // Formats into `seen`, so the final text can be checked without a file.
  Logf capture([&](const SourceLocation&, std::string_view format, std::span<const base::FormatArg> args) {
    seen.push_back(base::vformat(format, args));
  });
  struct Case {
    const char* prefix;
    const char* format;
    std::string want;
  };
  // The prefix's '%' is doubled: "100%" becomes "100%%", the format becomes "100%%%d", and vformat
  // yields "100%5".
  const Case cases[] = {
      {"WG: ", "peer %d up", "WG: peer 5 up"},
      {"NODE", "heartbeat fail: %v", "NODEheartbeat fail: 5"},
      {"%d ", "n=%d", "%d n=5"},
      {"100%", "%d", "100%5"},
      {"", "%d", "5"},
  };
  for (const auto& c : cases) {
    seen.clear();
    WithPrefix(capture, c.prefix)(c.format, 5);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.want) << c.prefix;
  }
  // Prefixes stack.
  seen.clear();
  // The outer adapter turns "%s" into "b%% %s". The inner one prepends only its own escaped
  // prefix, giving "a%% b%% %s", which formats to "a% b% c".
  WithPrefix(WithPrefix(capture, "a% "), "b% ")("%s", "c");
  EXPECT_EQ(seen, std::vector<std::string>{"a% b% c"});
  // A default Logf swallows everything.
  WithPrefix(Logf(), "x")("y");
}

TEST_F(LoggerTest, WithPrefixOverLevelFunctionReachesTheFile) {
  ASSERT_TRUE(InitLogger(dir_.string(), 6, "daily", "7").has_value());
  // "%d" in the prefix is escaped, so it prints literally and only the format's %d takes the 3.
  auto wg = WithPrefix(Info, "WG: %d ");
  wg("handshake %d", 3);
  ASSERT_TRUE(Flush());
  EXPECT_THAT(slurp(dir_ / "debug.log"), HasSubstr("[INFO] [logger_test.cpp:"));
  EXPECT_THAT(slurp(dir_ / "debug.log"), HasSubstr("] WG: %d handshake 3\n"));
}

TEST_F(LoggerTest, DirectoryIsCreatedWithParents) {
  const auto nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(InitLogger(nested.string(), 5, "hourly", "24").has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(fs::exists(nested / "error.log"));
}

TEST_F(LoggerTest, UnusableDirectoryPrintsHintAndFails) {
  // A regular file in the way: the directory cannot be created, even as root.
  std::ofstream(dir_ / "plain-file") << "x";
  // A regular file sits in the path, so create_directories fails silently and the error surfaces
  // as not_a_directory when the file is opened.
  const auto bad = dir_ / "plain-file" / "logs";
  // InitLogger prints the hint on standard output when it fails.
  testing::internal::CaptureStdout();
  auto status = InitLogger(bad.string(), 5, "hourly", "24");
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(out, "日志文件打开失败，请使用管理员账户运行\n");
  EXPECT_TRUE(base::is(status.error(), std::errc::not_a_directory)) << status.error().text();
  // The old writer was shut down before setup failed, and a failed setup never stores a level, so
  // logging stays off.
  EXPECT_FALSE(Enabled(Level::Error));
  Error("after failure");  // still a harmless no-op
}

TEST_F(LoggerTest, InvalidRetentionFails) {
  testing::internal::CaptureStdout();
  // "many" is not a decimal number, so setup fails before any file is opened. Stdout is captured
  // only to keep the hint out of the test output.
  auto status = InitLogger(dir_.string(), 5, "hourly", "many");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "invalid log retention \"many\"");
}

TEST_F(LoggerTest, ShutdownWritesEverythingQueuedFromManyThreads) {
  ASSERT_TRUE(InitLogger(dir_.string(), 7, "hourly", "24").has_value());
  constexpr int kThreads = 4;
  constexpr int kLines = 500;  // 2000 in all: below the queue size, nothing may be dropped
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Debug("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // The thread pool's destructor writes every pending message before it returns, so the count is
  // exact without a Flush.
  Shutdown();
  const auto text = slurp(dir_ / "debug.log");
  size_t lines = 0;
  // Each message is one line, so counting line feeds counts messages.
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, size_t(kThreads * kLines));
  EXPECT_THAT(text, HasSubstr("thread 3 line 499\n"));
  // Shutdown set the level to -1, so this call is dropped before it reaches any writer.
  Debug("after shutdown");
  EXPECT_THAT(slurp(dir_ / "debug.log"), Not(HasSubstr("after shutdown")));
}

TEST_F(LoggerTest, ReinitSwitchesFiles) {
  ASSERT_TRUE(InitLogger((dir_ / "one").string(), 5, "hourly", "24").has_value());
  Error("to one");
  // Reinitialising drains the first writer before switching, so "to one" is already in
  // one/error.log.
  ASSERT_TRUE(InitLogger((dir_ / "two").string(), 7, "hourly", "24").has_value());
  Error("to two");
  // Flush covers only the current writer, the one writing to two/debug.log.
  ASSERT_TRUE(Flush());
  EXPECT_THAT(slurp(dir_ / "one" / "error.log"), HasSubstr("to one"));
  EXPECT_THAT(slurp(dir_ / "one" / "error.log"), Not(HasSubstr("to two")));
  EXPECT_THAT(slurp(dir_ / "two" / "debug.log"), HasSubstr("to two"));
}

}  // namespace
}  // namespace zenmar::logger
