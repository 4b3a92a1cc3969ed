// The processor architecture this agent was built for, under the names the
// control service knows (they pick the download of an update).
#pragma once

namespace zenmar::api {

constexpr const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__mips__) && defined(_MIPS_SIM) && defined(_ABI64) && _MIPS_SIM == _ABI64
#if defined(__MIPSEL__)
  return "mips64le";
#else
  return "mips64";
#endif
#elif defined(__mips__)
#if defined(__MIPSEL__)
  return "mipsle";
#else
  return "mips";
#endif
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// The operating system name sent with the version check.
constexpr const char* BuildOS() { return "linux"; }

}  // namespace zenmar::api
