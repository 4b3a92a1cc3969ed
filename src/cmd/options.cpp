/*
 * Registers the command-line options with the flag parser and turns argv either into Options or
 * into an exit request for immediate exit, help first, then the version. After a successful parse
 * it fills in the defaults: the log path, chosen from the command-line text and TMPDIR, and the
 * token, taken from -token when -t is empty. clean_path does a purely lexical path cleanup, which
 * join_path uses to build that default path.
 */
#include "cmd/options.h"

#include <sstream>
#include <vector>

#include "base/format.h"
#include "cmd/flags.h"
#include "settings/build_settings.h"

namespace zenmar::cmd {

namespace {

// Splits on '/', drops empty and "." pieces, and lets ".." remove the piece before it. A leading
// ".." is kept for a relative path but dropped at the root, so "/../a" gives "/a" while "../a"
// stays "../a"; an empty result becomes ".".
std::string clean_path(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The <= also takes the piece after the last slash, or the whole text when there is no slash;
  // pos then ends one past the size, which stops the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is never popped, so "../.." stays two levels up.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return clean_path(name);
  return clean_path(std::string(dir) + "/" + std::string(name));
}

std::string default_log_path(std::span<const std::string> argv, const Getenv& getenv) {
  for (const auto& word : argv) {
    // This is a substring match over every word, argv[0] and option values included, so
    // "my-debug-pass" or "x-debug" also selects the local log file.
    if (word.find("-debug") != std::string::npos) return "./zenmar.log";
  }
  std::string tmp = getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return join_path(tmp, "zenmar");
}

ParsedArgs parseArgs(std::span<const std::string> argv, const Getenv& getenv) {
  ParsedArgs parsed;
  Options& o = parsed.options;
  // The parser is named after argv[0], or "zenmar" when argv is empty.
  FlagSet flags(argv.empty() ? std::string("zenmar") : argv[0]);
  flags.Bool("h", &o.help, "显示此帮助");
  flags.String("u", &o.user, "用户名");
  flags.String("p", &o.password, "密码");
  flags.String("d", &o.device, "设备ID");
  flags.String("t", &o.token, "token");
  flags.String("token", &o.token_alias, "token");
  flags.Bool("v", &o.version, "版本号");
  flags.Int("debug", &o.debug, "log level");
  flags.String("logpath", &o.log_path, "log path");
  std::ostringstream discarded;  // the parser's usage and error texts are not shown
  flags.SetOutput(&discarded);

  // Skips argv[0], which is the command's path and not an option.
  const auto words = argv.empty() ? argv : argv.subspan(1);
  // Any parse failure is turned into the help request, and the parser's own message is dropped.
  if (!flags.Parse(words)) o.help = true;

  if (o.help) {
    parsed.exit = ExitRequest{"", true};
    return parsed;
  }
  if (o.version) {
    parsed.exit = ExitRequest{
        base::sprintf("Version: v%s\n BuildID: %s", settings::kVersion, settings::kBuildID), false};
    return parsed;
  }
  // Only filled after the help and version exits, and only when -logpath gave nothing, so an
  // explicit path always wins.
  if (o.log_path.empty()) o.log_path = default_log_path(argv, getenv);
  // A non-empty -t wins, while "-t ''" falls back to -token.
  if (o.token.empty() && !o.token_alias.empty()) o.token = o.token_alias;
  return parsed;
}

}  // namespace zenmar::cmd
