/*
 * Collects CPU, memory, thread and descriptor figures for one process by reading text files under
 * a proc tree whose root and pid come from Source. ReportSysMonitor reads stat first; if that file
 * cannot be read, it returns only an error. Otherwise it goes on to uptime, statm, meminfo and the
 * fd directory. Each of those adds an error to a list and leaves its figure at zero, and the list
 * is joined into one error at the end. The helpers split text on whitespace and parse whole fields
 * as numbers.
 */
#include "monitor/sys_monitor.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "base/format.h"

namespace zenmar::monitor {
namespace {

using base::Error;

// Reads a small /proc file whole (they report size 0, so no stat first).
base::Result<std::string> read_file(const std::string& path) {
  // Mode "re" is the glibc extension that opens with close-on-exec, so no child process inherits
  // the descriptor.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return base::fail(Error::from_errno(errno, path));
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool bad = std::ferror(f);
  // errno is saved before fclose, because fclose may overwrite it.
  const int saved = errno;
  std::fclose(f);
  if (bad) return base::fail(Error::from_errno(saved, path));
  return out;
}

// Splits on spaces, tabs and newlines and drops empty runs, so "  a\tb\n" gives {"a", "b"}. The
// views point into s, so s must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
    const size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\n' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

template <class T>
bool number(std::string_view s, T& v) {
  // The whole text must be consumed, so "12kB", "" and a negative number read into an unsigned
  // type all fail.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

struct Stat {
  uint64_t utime = 0;      // clock ticks in user mode (guest time included)
  uint64_t stime = 0;      // clock ticks in kernel mode
  int64_t threads = 0;
  uint64_t starttime = 0;  // clock ticks after boot
};

// /proc/PID/stat: "pid (comm) state ppid ...". The command name may hold
// spaces and parentheses, so the fields are counted from the last ')'.
base::Result<Stat> parse_stat(std::string_view text, const std::string& path) {
  // With the text "(zen mar) x) S ...", rfind lands on the ')' after x, so the state field comes
  // first in f.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return base::fail(Error(path + ": no command name"));
  const auto f = fields(text.substr(close + 1));
  // f[0] is field 3 (state); field N is f[N - 3].
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kThreads = 20 - 3, kStart = 22 - 3;
  Stat s;
  // kStart is the largest index, so checking it proves that all four fields exist.
  if (f.size() <= kStart || !number(f[kUtime], s.utime) || !number(f[kStime], s.stime) ||
      !number(f[kThreads], s.threads) || !number(f[kStart], s.starttime))
    return base::fail(Error(path + ": malformed"));
  return s;
}

}  // namespace

Figures ReportSysMonitor() { return ReportSysMonitor(Source{}); }

Figures ReportSysMonitor(const Source& source) {
  // sysconf can return -1; ticks is checked again before it is used as a divisor.
  const long ticks = source.clock_ticks > 0 ? source.clock_ticks : sysconf(_SC_CLK_TCK);
  const long page = source.page_size > 0 ? source.page_size : sysconf(_SC_PAGESIZE);
  // A pid of 0 selects "self", the directory of the reading process.
  const std::string dir = source.proc + "/" + (source.pid ? std::to_string(source.pid) : std::string("self"));

  Figures out;
  std::vector<Error> errs;
  const std::string stat_path = dir + "/stat";
  auto stat_text = read_file(stat_path);
  // Only this failure leaves figures empty; every later failure just adds to errs.
  if (!stat_text) {
    out.err = stat_text.error();
    return out;
  }
  auto& m = out.figures.emplace();

  auto stat = parse_stat(*stat_text, stat_path);
  if (!stat) {
    errs.push_back(stat.error());
  } else {
    m.NumThreads = static_cast<int32_t>(stat->threads);
    // Seconds since boot, with hundredths: "12345.67 23456.78".
    const std::string uptime_path = source.proc + "/uptime";
    auto uptime = read_file(uptime_path);
    double up = 0;
    if (!uptime) {
      errs.push_back(uptime.error());
    } else if (auto f = fields(*uptime); f.empty() || (up = std::strtod(std::string(f[0]).c_str(), nullptr)) <= 0) {
      errs.push_back(Error(uptime_path + ": malformed"));
    } else if (ticks > 0) {
      // With utime 3000, stime 2000, 100 ticks, starttime 10000 and uptime 300: cpu is 50 s, wall
      // is 300 - 100 = 200 s, and CPUPercent is 25.
      const double cpu = static_cast<double>(stat->utime + stat->stime) / static_cast<double>(ticks);
      const double wall = up - static_cast<double>(stat->starttime) / static_cast<double>(ticks);
      // A process younger than the uptime's resolution has no rate yet.
      if (wall > 0) m.CPUPercent = 100 * cpu / wall;
    }
  }
  // Falls back to 1 when stat was malformed or reported no threads.
  m.NumGoroutine = m.NumThreads > 0 ? m.NumThreads : 1;

  // statm: sizes in pages: "size resident shared text lib data dt".
  const std::string statm_path = dir + "/statm";
  auto statm = read_file(statm_path);
  uint64_t vms_pages = 0, rss_pages = 0;
  if (!statm) {
    errs.push_back(statm.error());
  } else if (auto f = fields(*statm); f.size() < 2 || !number(f[0], vms_pages) || !number(f[1], rss_pages)) {
    errs.push_back(Error(statm_path + ": malformed"));
  } else {
    auto& mem = m.MemInfo.emplace();
    // Pages become bytes: 500 resident pages of 4096 bytes give 2048000.
    mem.RSS = rss_pages * static_cast<uint64_t>(page);
    mem.VMS = vms_pages * static_cast<uint64_t>(page);
  }

  // "MemTotal:       16316412 kB"
  const std::string meminfo_path = source.proc + "/meminfo";
  auto meminfo = read_file(meminfo_path);
  if (!meminfo) {
    errs.push_back(meminfo.error());
  } else {
    const auto f = fields(*meminfo);
    uint64_t total_kb = 0;
    bool found = false;
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "MemTotal:") {
        // total_kb must be above zero, which keeps the division below from being by zero.
        found = number(f[i + 1], total_kb) && total_kb > 0;
        break;
      }
    }
    if (!found) {
      errs.push_back(Error(meminfo_path + ": no MemTotal"));
    } else if (m.MemInfo) {
      // 2048000 bytes over 8000 kB times 1024 (8192000 bytes) gives 25.
      m.MemPercent = static_cast<float>(100.0 * static_cast<double>(m.MemInfo->RSS) /
                                        (static_cast<double>(total_kb) * 1024.0));
    }
  }

  const std::string fd_path = dir + "/fd";
  if (DIR* d = opendir(fd_path.c_str())) {
    // Reading our own table lists the descriptor of this very listing too.
    const std::string own = source.pid == 0 ? std::to_string(dirfd(d)) : std::string();
    int32_t n = 0;
    while (dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == own) continue;
      ++n;
    }
    closedir(d);
    // Counts every entry except "." and ".."; four files in the fd directory give 4.
    m.NumFDs = n;
  } else {
    errs.push_back(Error::from_errno(errno, fd_path));
  }

  // All gathered errors become one joined error; the figures that were read stay set.
  if (!errs.empty()) out.err = base::join(std::move(errs));
  return out;
}

}  // namespace zenmar::monitor
