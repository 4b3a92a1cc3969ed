// Resource figures of a process from the kernel's per-process accounting
// under /proc, sent with every report.
//
//   "cpu_percent"   (user + system CPU time) / wall time since the process
//                   started, in percent (above 100 when several cores work)
//   "mem_percent"   resident size / the machine's MemTotal, in percent
//   "mem_info"      "rss" and "vms" from statm (pages times the page size);
//                   the other keys stay 0; absent when statm is unreadable
//   "num_fds"       entries of /proc/PID/fd
//   "num_gc"        0: C++ has no collector
//   "num_goroutine" the agent's concurrent tasks: every task is a thread of
//                   its own, so the thread count (at least 1)
//   "num_threads"   field 20 of /proc/PID/stat
//
// A figure that cannot be read stays 0 and its error is joined into `err`;
// when /proc/PID/stat itself cannot be read there are no figures at all.
//
// Thread safety: any thread; every call reads the files afresh.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "base/error.h"
#include "define/sys_monitor.h"

namespace zenmar::monitor {

struct Figures {
  std::optional<define::SysMontor> figures;  // absent: the process could not be read
  std::optional<base::Error> err;            // the figures that stayed 0, and why
};

// Where the figures come from; the defaults read this process.
struct Source {
  std::string proc = "/proc";
  pid_t pid = 0;        // 0: this process
  long clock_ticks = 0; // per second; 0: sysconf(_SC_CLK_TCK)
  long page_size = 0;   // bytes; 0: sysconf(_SC_PAGESIZE)
};

Figures ReportSysMonitor();
Figures ReportSysMonitor(const Source& source);

}  // namespace zenmar::monitor
