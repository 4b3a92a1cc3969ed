/*
 * Makes stderr loggers that format each message, strip its trailing newlines, and prefix it with
 * the local time in milliseconds and a tag. Writes are serialized by one process-wide mutex. Also
 * redacts URL passwords in text.
 */
#include "log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "base/format.h"

namespace zenmar::lab {

namespace {
std::mutex& out_mu() {
  // A function-local static exists before its first use, so loggers built during static
  // initialization, such as Log, can already write.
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
    // Dividing tv_nsec by 1000000 gives 0 to 999 milliseconds, padded to three digits.
    std::fprintf(stderr, "%s.%03ld [%s] %s\n", when, ts.tv_nsec / 1000000, tag.c_str(), msg.c_str());
  });
}

logger::Logf Log = StderrLog("relay");
logger::Logf Verbose;

std::string WithoutPasswords(std::string_view text) {
  std::string out(text);
  for (std::size_t from = 0;;) {
    const auto scheme = out.find("://", from);
    if (scheme == std::string::npos) return out;
    const auto start = scheme + 3;
    // The authority ends at the first of these characters, or at the end of the text.
    const auto end = out.find_first_of("/?#\" \t,", start);
    const auto authority = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto at = authority.rfind('@');
    const auto colon = authority.find(':');
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      out.replace(start + colon + 1, at - colon - 1, "xxxxx");
    }
    // The search resumes after this "://", so every URL in the text is visited.
    from = start;
  }
}

void SetVerbose(bool on) { Verbose = on ? StderrLog("relay") : logger::Logf(); }

}  // namespace zenmar::lab
