// The process-wide option values and parseArgs.
//
// Options (usage texts as registered with the parser):
//   -h bool "显示此帮助"   -u text "用户名"   -p text "密码"   -d text "设备ID"
//   -t text "token"       -token text "token" (alias of -t, used when -t is empty)
//   -v bool "版本号"       -debug int "log level" (default 5; 7 = background mode)
//   -logpath text "log path"
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "cmd/exit.h"

namespace zenmar::cmd {

// The log level that also selects background mode (no status view).
inline constexpr int64_t kBackgroundLevel = 7;

struct Options {
  bool help = false;
  std::string user;
  std::string password;
  std::string device;
  std::string token;
  std::string token_alias;
  bool version = false;
  int64_t debug = 5;
  std::string log_path;

  bool background() const { return debug == kBackgroundLevel; }
};

struct ParsedArgs {
  Options options;
  // Set when the process is to end at once (-h, a parse error, -v).
  std::optional<ExitRequest> exit;
};

using Getenv = std::function<std::string(const char* name)>;

// Parses argv (argv[0] is the command's path). Parse errors set -h; the
// parser's own texts are discarded. Fills in the default log path and the
// -token alias.
ParsedArgs parseArgs(std::span<const std::string> argv, const Getenv& getenv);

// The default log directory when -logpath is empty: "./zenmar.log" when any
// word of the command line (argv[0] included) contains "-debug", otherwise
// $TMPDIR (or "/tmp") joined with "zenmar".
std::string default_log_path(std::span<const std::string> argv, const Getenv& getenv);

// Joins two path pieces and cleans the result ("//" and "." removed, ".."
// resolved lexically), as the log path rule expects.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace zenmar::cmd
