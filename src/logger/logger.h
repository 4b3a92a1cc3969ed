// The agent's log front: five level functions with printf-style messages,
// a prefixing adapter, and the one set-up call that opens the rotating log.
//
//   logger::Info("node %d connected in %v", id, elapsed);
//   logger::Logf log = logger::Error;          // pass a level where a Logf is taken
//   auto wg = logger::WithPrefix(logger::Info, "WG: ");
//
// Levels and their numbers: Error 3, Warn 4, Notice 5, Info 6, Debug 7. A
// message is written when the configured level is at least its number (so
// level 2 drops even errors). Until InitLogger has succeeded, and again after
// Shutdown, every level function does nothing.
//
// Formats use base::sprintf's verbs (%d %s %v %w %q %t %x ...). Each line
// carries the level tag ("[ERROR]", "[WARNING]", "[NOTICE]", "[INFO]",
// "[DEBUG]"), the local time, the source position of the logging call
// (file name and line) and the message.
//
// Thread safety: the level functions and Logf values may be called from any
// thread at any time; they never block on the file: messages go through an
// asynchronous queue, and when the queue is full the oldest queued message is
// dropped (spdlog's overrun_oldest) rather than making the caller wait: a
// lost debug line is better than a stalled packet path. InitLogger, Flush and
// Shutdown are meant for the main thread (start-up, exit routine).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <version>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/format.h"

namespace zenmar::logger {

// The position of a logging call. std::source_location where the library has
// it; clang before 15 (our fuzzer builds) lacks the builtin it needs, so a
// stand-in on the older __builtin_FILE/__builtin_LINE takes its place there.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.function_ = function;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return static_cast<uint_least32_t>(line_); }
  constexpr uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  int line_ = 0;
};
#endif

enum class Level : uint8_t {
  Error = 3,
  Warn = 4,
  Notice = 5,
  Info = 6,
  Debug = 7,
};

// The tag that marks a line of this level ("[ERROR]", "[WARNING]", ...).
std::string_view Tag(Level level);

// True when a message of this level would be written now.
bool Enabled(Level level);

// A format text together with the source position of the logging call. The
// position is captured by the implicit conversion from the text, which takes
// place at the caller's line, so variadic logging functions get it without a
// macro.
struct Format {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Format(const S& format,  // NOLINT(google-explicit-constructor)
         SourceLocation where = SourceLocation::current())
      : text(format), where(where) {}

  std::string_view text;
  SourceLocation where;
};

// Writes one message at a level (after the level check). Shared by the level
// functions and Logf.
void Write(Level level, const SourceLocation& where, std::string_view format,
           std::span<const base::FormatArg> args);

// One of the five level functions: a stateless callable object, so that it
// can be passed by value wherever a Logf is expected.
struct LevelFunction {
  Level level;

  template <class... Args>
  void operator()(Format format, const Args&... args) const {
    if (!Enabled(level)) return;  // no formatting work for dropped levels
    const base::FormatArg list[] = {base::FormatArg(args)..., base::FormatArg(0)};
    Write(level, format.where, format.text, std::span<const base::FormatArg>(list, sizeof...(Args)));
  }
};

inline constexpr LevelFunction Error{Level::Error};
inline constexpr LevelFunction Warn{Level::Warn};
inline constexpr LevelFunction Notice{Level::Notice};
inline constexpr LevelFunction Info{Level::Info};
inline constexpr LevelFunction Debug{Level::Debug};

// A formatting log function as a value: what modules take from their caller
// (the bridge hooks, the WireGuard device logger, the HTTP library hooks).
// Made from a level function, from WithPrefix, or from any callable of the
// Sink shape (tests capture messages that way). A default-constructed Logf
// discards everything.
class Logf {
 public:
  using Sink = std::function<void(const SourceLocation& where, std::string_view format,
                                  std::span<const base::FormatArg> args)>;

  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::move(sink)) {}
  Logf(LevelFunction level);  // NOLINT(google-explicit-constructor)

  template <class... Args>
  void operator()(Format format, const Args&... args) const {
    if (!sink_) return;
    const base::FormatArg list[] = {base::FormatArg(args)..., base::FormatArg(0)};
    sink_(format.where, format.text, std::span<const base::FormatArg>(list, sizeof...(Args)));
  }

  // The type-erased call, for adapters that pass a message along.
  void Log(const SourceLocation& where, std::string_view format,
           std::span<const base::FormatArg> args) const {
    if (sink_) sink_(where, format, args);
  }

  explicit operator bool() const { return static_cast<bool>(sink_); }

  // False when a message would surely be dropped: no sink, or a Logf made
  // from a level function (directly or through WithPrefix) whose level is off
  // now. A cheap check for callers whose arguments cost to build; any other
  // sink counts as enabled.
  bool Enabled() const { return sink_ && (!level_ || logger::Enabled(*level_)); }

 private:
  friend Logf WithPrefix(Logf log, std::string_view prefix);
  Logf(Sink sink, std::optional<Level> level) : sink_(std::move(sink)), level_(level) {}

  Sink sink_;
  std::optional<Level> level_;  // set when made from a level function
};

// A Logf that puts `prefix` in front of every format text and calls `log`.
// A "%" in the prefix is doubled first, so the prefix prints literally.
Logf WithPrefix(Logf log, std::string_view prefix);

// The log hooks of a component that logs at more than one level: one Logf
// per level, the level functions by default. A component uses the levels it
// needs and ignores the others, so one value routes every component's lines
// (a component with a single hook takes a plain Logf instead). Tests replace
// members with capturing Logfs; Discard() silences all four.
struct Logs {
  Logf Debug{logger::Debug};
  Logf Info{logger::Info};
  Logf Warn{logger::Warn};
  Logf Error{logger::Error};

  static Logs Discard() { return Logs{Logf(), Logf(), Logf(), Logf()}; }
};

// How often the active file is renamed away and a fresh one opened.
enum class Rotation { Hourly, Daily };

// Sets up the process-wide writer "zenmar-log":
//  - creates `dir` and its parents (mode 0777 before the umask; a failure
//    shows up when the file is opened);
//  - writes to dir/"error.log" when level < 6, else dir/"debug.log";
//  - rotation "hourly": the active file is rotated every hour and rotated
//    files older than `keep` hours are deleted; any other text: daily, and
//    `keep` counts days. `keep` is a positive decimal number ("24").
// On failure prints "日志文件打开失败，请使用管理员账户运行" on standard output and
// returns the error. Calling it again replaces the previous writer (after
// draining it).
base::Status InitLogger(std::string_view dir, uint8_t level, std::string_view rotation,
                        std::string_view keep);

// Same, with the time source of the rotation injected (tests).
using TimeSource = std::function<std::chrono::system_clock::time_point()>;
base::Status InitLogger(std::string_view dir, uint8_t level, std::string_view rotation,
                        std::string_view keep, TimeSource now);

// Waits (at most `timeout`) until every message logged before the call is in
// the file. Returns false on timeout or when no writer is set.
bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// For the exit routine: stops accepting messages, writes out everything
// queued, closes the file. Level functions do nothing afterwards.
void Shutdown();

// A Logf that writes each message as one line to standard error, for
// components whose log hooks are set only once the agent runs.
Logf Stderr();

}  // namespace zenmar::logger
