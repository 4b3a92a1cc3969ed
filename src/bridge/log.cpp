#include "bridge/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "base/format.h"

namespace zenmar::bridge {

namespace {

logger::Logf stderr_log() {
  return logger::Logf([](const logger::SourceLocation&, std::string_view format, std::span<const base::FormatArg> args) {
    std::string line = base::vformat(format, args);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

struct Hooks {
  std::mutex mu;
  logger::Logf debug = stderr_log();
  logger::Logf error = stderr_log();
};

Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

}  // namespace

void SetLogHooks(logger::Logf debug, logger::Logf error) {
  std::lock_guard lock(hooks().mu);
  hooks().debug = std::move(debug);
  hooks().error = std::move(error);
}

logger::Logf DebugLog() {
  std::lock_guard lock(hooks().mu);
  return hooks().debug;
}

logger::Logf ErrorLog() {
  std::lock_guard lock(hooks().mu);
  return hooks().error;
}

}  // namespace zenmar::bridge
