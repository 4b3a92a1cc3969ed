#include "remotedesktop/remotedesktop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "process/run.h"

namespace zenmar::remotedesktop {

namespace {

std::mutex g_mu;
std::string g_config_override;

std::string config_path() {
  std::lock_guard lock(g_mu);
  return g_config_override.empty() ? std::string(kConfigFile) : g_config_override;
}

Result<std::string> systemctl() { return process::look_path("systemctl"); }

}  // namespace

void SetConfigPathForTesting(std::string path) {
  std::lock_guard lock(g_mu);
  g_config_override = std::move(path);
}

Result<bool> EnabledVNCStatus() {
  auto bin = systemctl();
  if (!bin) return base::fail(bin.error());
  std::string out;
  if (auto st = process::run_combined({*bin, "is-active", std::string(kUnit)}, out); !st) return base::fail(st.error());
  const auto first = out.find_first_not_of(" \t\r\n\v\f");
  const auto last = out.find_last_not_of(" \t\r\n\v\f");
  return first != std::string::npos && out.substr(first, last - first + 1) == "active";
}

Result<int> VNCPort() {
  const std::string path = config_path();
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::fail(Error::from_errno(errno, "open " + path));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return base::fail(Error::from_errno(EIO, "read " + path));
  const std::string text = ss.str();
  // "^:(\d+)=" at the very start: only the first line can match.
  std::size_t i = 1;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (text.empty() || text[0] != ':' || i == 1 || i >= text.size() || text[i] != '=')
    return base::fail(Error("未找到VNC端口信息"));
  const std::string digits = text.substr(1, i - 1);
  // A display number that does not fit a port is as good as none.
  if (digits.size() > 5 || std::stoi(digits) > 65535 - kBasePort)
    return base::fail(base::errorf("strconv.Atoi: parsing %q: value out of range", digits));
  return kBasePort + std::stoi(digits);
}

Status EnabledVNCAndSetPort(int port) {
  const std::string path = config_path();
  const std::string line = base::sprintf(":%d=root\n", port - kBasePort);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(Error::from_errno(errno, "open " + path));
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int werr = errno;
  if (::close(fd) != 0 || !written) return base::fail(Error::from_errno(written ? errno : werr, "write " + path));
  auto bin = systemctl();
  if (!bin) return base::fail(bin.error());
  if (auto r = process::run_command({*bin, "start", std::string(kUnit)}); !r) return base::fail(r.error());
  return base::ok();
}

Result<int> Init(std::string_view) {
  auto active = EnabledVNCStatus();
  if (!active) return base::fail(active.error());
  if (*active) return VNCPort();
  if (auto st = EnabledVNCAndSetPort(kBasePort); !st) return tl::unexpected(st.error());
  return kBasePort;
}

}  // namespace zenmar::remotedesktop
