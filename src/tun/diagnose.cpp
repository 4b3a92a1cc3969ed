/*
 * Turns a failure to create a TUN device into an error that tells the user what to check. A busy
 * device is reported at once. Otherwise Diagnose reads the kernel release through the injected
 * uname, runs `modprobe tun`, then stats the TUN path, and returns the message of the first step
 * that fails. The one-argument overload runs the same steps with a default-constructed
 * DiagnoseEnv.
 */
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "logger/logger.h"
#include "process/run.h"
#include "tun/tun.h"

namespace zenmar::tun {

namespace {

std::string trim(std::string s) {
  const char* ws = " \t\n\r\v\f";
  // On an all-whitespace string find_first_not_of gives npos, so everything is erased; the next
  // erase then sees npos too, and npos + 1 wraps to 0, which removes nothing.
  s.erase(0, s.find_first_not_of(ws) == std::string::npos ? s.size() : s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// A file mode in the form "Dcrw-------": type letters, then permissions.
std::string mode_text(mode_t mode) {
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISCHR(mode) || S_ISBLK(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (S_ISCHR(mode)) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  // The mask goes from 0400 down to 0001, so bit i lines up with rwx[i]; mode 0640 gives
  // "rw-r-----".
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? rwx[i] : '-';
  return out;
}

}  // namespace

Error Diagnose(std::string_view name, const Error& err) { return Diagnose(name, err, DiagnoseEnv{}); }

Error Diagnose(std::string_view name, const Error& err, const DiagnoseEnv& env) {
  // base::is looks through %w wrapping, so an EBUSY wrapped by the caller still matches, and no
  // later step runs.
  if (base::is(err, std::errc::device_or_resource_busy)) {
    return errorf(
        "TUN device %s is busy; another process probably still has it open To fix, kill the process that has it "
        "open. Find with:\n\n$ sudo lsof -n /dev/net/tun\n\n... and then kill those PID(s)",
        name);
  }
  struct utsname uts {};
  // A missing uname hook fails the same way as a uname that returns nonzero.
  if (!env.uname || env.uname(&uts) != 0) return errorf("no TUN, and failed to look up kernel version");
  // release is cut at its first zero byte and then trimmed, so "  6.1.0-test \n" is logged as
  // "6.1.0-test".
  const std::string release = trim(std::string(uts.release, strnlen(uts.release, sizeof uts.release)));
  logger::Info("Linux kernel version: %s", release);

  std::string output;
  if (!process::run_combined({env.modprobe, "tun"}, output))
    return errorf("is CONFIG_TUN enabled in your kernel? `modprobe tun` failed with: %s", output);
  logger::Error("'modprobe tun' successful");

  struct stat st {};
  if (::stat(env.tun_path.c_str(), &st) != 0)
    return errorf("tun module loaded in kernel, but %s does not exist", env.tun_path);
  logger::Info("%s: %v", env.tun_path, mode_text(st.st_mode));
  return errorf("'modprobe tun' successful");
}

}  // namespace zenmar::tun
