#include "router/host_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/format.h"
#include "process/run.h"

namespace zenmar::router {

namespace {

Result<int> parse_int(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    return fail(errorf("strconv.Atoi: parsing %q: invalid syntax", s));
  return v;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<BusyBoxVersion> parse_busybox_version(std::string_view output) {
  constexpr std::string_view banner = "BusyBox v";
  auto at = output.find(banner);
  if (at == std::string_view::npos) return fail(Error("missing BusyBox banner"));
  auto rest = output.substr(at + banner.size());
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return fail(Error("missing end delimiter"));
  auto version = rest.substr(0, space);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3) return fail(errorf("expected 3 version elements, got %d", parts.size()));
  BusyBoxVersion v;
  auto major = parse_int(parts[0]);
  if (!major) return fail(errorf("parsing major: %v", major.error()));
  auto minor = parse_int(parts[1]);
  if (!minor) return fail(errorf("parsing minor: %v", minor.error()));
  auto patch = parse_int(parts[2]);
  if (!patch) return fail(errorf("parsing patch: %v", patch.error()));
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

Result<bool> ip_cmd_supports_fwmask(std::string_view search_path) {
  // Look "ip" up the way a shell would.
  std::string found;
  std::size_t start = 0;
  for (;;) {
    auto colon = search_path.find(':', start);
    std::string dir(search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    // An empty entry means the current directory.
    std::string candidate = dir.empty() ? std::string("./ip") : dir.append("/ip");
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      found = candidate;
      break;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (found.empty()) return fail(errorf("lookpath: %v", Error("exec: \"ip\": executable file not found in $PATH")));

  struct stat lst;
  if (::lstat(found.c_str(), &lst) != 0) return fail(errorf("lstat: %v", Error::from_errno(errno, "lstat " + found)));
  if (!S_ISLNK(lst.st_mode)) return true;
  std::array<char, 4096> target{};
  ssize_t n = ::readlink(found.c_str(), target.data(), target.size() - 1);
  if (n < 0) return true;
  std::string lower(target.data(), static_cast<std::size_t>(n));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("busybox") == std::string::npos) return true;

  // BusyBox picks its applet from the name it was called by: run the link.
  std::string out;
  if (auto st = process::run_combined({found, "--version"}, out); !st) return fail(st.error());
  auto v = parse_busybox_version(out);
  if (!v) return false;
  // fwmark masks in `ip rule` arrived in BusyBox 1.33.
  if (v->major < 1 || (v->major == 1 && v->minor < 33)) return false;
  return true;
}

bool is_openwrt(const std::string& root) { return exists(root + "/etc/openwrt_version"); }

bool is_wsl(const std::string& root) {
  return exists(root + "/proc/sys/fs/binfmt_misc/WSLInterop") || exists(root + "/mnt/wsl");
}

}  // namespace zenmar::router
