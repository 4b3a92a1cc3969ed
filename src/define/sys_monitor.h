// Resource figures of the agent process, sent with every report.
#pragma once

#include <cstdint>
#include <optional>

#include "define/json.h"

namespace zenmar::define {

// Memory figures of the process in bytes.
struct MemoryInfo {
  uint64_t RSS = 0;
  uint64_t VMS = 0;
  uint64_t HWM = 0;
  uint64_t Data = 0;
  uint64_t Stack = 0;
  uint64_t Locked = 0;
  uint64_t Swap = 0;

  bool operator==(const MemoryInfo&) const = default;
};

// (The name is the wire vocabulary's own.)
struct SysMontor {
  double CPUPercent = 0;
  float MemPercent = 0;
  std::optional<MemoryInfo> MemInfo;
  int32_t NumFDs = 0;
  uint32_t NumGC = 0;
  int64_t NumGoroutine = 0;  // live tasks of the agent
  int32_t NumThreads = 0;

  bool operator==(const SysMontor&) const = default;
};

void to_json(Json& j, const MemoryInfo& v);
void from_json(const Json& j, MemoryInfo& v);
void to_json(Json& j, const SysMontor& v);
void from_json(const Json& j, SysMontor& v);

}  // namespace zenmar::define
