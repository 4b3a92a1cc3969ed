/*
 * Converts the process resource figures to and from JSON objects under fixed snake-case keys, with
 * the memory figures nested under "mem_info".
 */
#include "define/sys_monitor.h"

namespace zenmar::define {

void to_json(Json& j, const MemoryInfo& v) {
  j = Json::object();
  j["rss"] = write_json(v.RSS);
  j["vms"] = write_json(v.VMS);
  j["hwm"] = write_json(v.HWM);
  j["data"] = write_json(v.Data);
  j["stack"] = write_json(v.Stack);
  j["locked"] = write_json(v.Locked);
  j["swap"] = write_json(v.Swap);
}

void from_json(const Json& j, MemoryInfo& v) {
  ObjectReader r(j, "define.MemoryInfo");
  r.field("rss", v.RSS);
  r.field("vms", v.VMS);
  r.field("hwm", v.HWM);
  r.field("data", v.Data);
  r.field("stack", v.Stack);
  r.field("locked", v.Locked);
  r.field("swap", v.Swap);
}

void to_json(Json& j, const SysMontor& v) {
  j = Json::object();
  // The key order here is the order the literal report test expects inside "sys_monitor".
  j["cpu_percent"] = write_json(v.CPUPercent);
  j["mem_percent"] = write_json(v.MemPercent);
  // An absent MemInfo is written as null rather than as an object of zeros.
  j["mem_info"] = write_json(v.MemInfo);
  j["num_fds"] = write_json(v.NumFDs);
  // NumGC is written even when unset, as 0, so the key is present in every report that carries
  // these figures.
  j["num_gc"] = write_json(v.NumGC);
  j["num_goroutine"] = write_json(v.NumGoroutine);
  j["num_threads"] = write_json(v.NumThreads);
}

void from_json(const Json& j, SysMontor& v) {
  ObjectReader r(j, "define.SysMontor");
  r.field("cpu_percent", v.CPUPercent);
  r.field("mem_percent", v.MemPercent);
  r.field("mem_info", v.MemInfo);
  r.field("num_fds", v.NumFDs);
  r.field("num_gc", v.NumGC);
  r.field("num_goroutine", v.NumGoroutine);
  r.field("num_threads", v.NumThreads);
}

}  // namespace zenmar::define
