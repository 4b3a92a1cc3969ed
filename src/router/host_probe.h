// Probes of the host the router runs on: the distribution (OpenWrt, WSL)
// from marker files, and whether the `ip` command understands fwmark masks
// (BusyBox's before 1.33 does not).
//
// Marker paths are taken under `root` ("" for the real host) so that tests
// can simulate another distribution in a directory of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zenmar::router {

struct BusyBoxVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// The version in BusyBox's banner ("BusyBox v1.36.1 (2023-...) multi-call
// binary."): the text after "BusyBox v" up to the next space, split at ".".
// Errors: "missing BusyBox banner", "missing end delimiter", "expected 3
// version elements, got %d", "parsing major: %v", "parsing minor: %v",
// "parsing patch: %v".
Result<BusyBoxVersion> parse_busybox_version(std::string_view output);

// True unless `ip` (found on search_path, a PATH-style list) is a symbolic
// link to BusyBox whose `ip --version` names a version below 1.33, or whose
// banner cannot be parsed. Errors: "lookpath: %v", "lstat: %v", and a failed
// run of the command.
Result<bool> ip_cmd_supports_fwmask(std::string_view search_path);

// "/etc/openwrt_version" exists under root.
bool is_openwrt(const std::string& root);
// "/proc/sys/fs/binfmt_misc/WSLInterop" or "/mnt/wsl" exists under root.
bool is_wsl(const std::string& root);

}  // namespace zenmar::router
