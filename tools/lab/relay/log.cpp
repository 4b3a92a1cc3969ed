#include "log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "base/format.h"

namespace zenmar::lab {

namespace {
std::mutex& out_mu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

logger::Logf StderrLog(std::string_view tag) {
  return logger::Logf([tag = std::string(tag)](const logger::SourceLocation&, std::string_view format,
                                               std::span<const base::FormatArg> args) {
    std::string msg = base::vformat(format, args);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard lock(out_mu());
    std::fprintf(stderr, "%s.%03ld [%s] %s\n", when, ts.tv_nsec / 1000000, tag.c_str(), msg.c_str());
  });
}

logger::Logf Log = StderrLog("relay");
logger::Logf Verbose;

void SetVerbose(bool on) { Verbose = on ? StderrLog("relay") : logger::Logf(); }

}  // namespace zenmar::lab
