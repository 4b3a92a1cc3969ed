/*
 * Runs external programs through posix_spawn with an argument vector, captures what they write,
 * and turns how they ended into errors. run_command and run_combined create close-on-exec pipes
 * and hand the write ends to spawn, which closes them in the parent. They then read the read ends
 * to end of file, and only after that call wait_for. A child that fills a pipe therefore never
 * blocks against a parent waiting for it. look_path walks a PATH-style list for a regular
 * executable file.
 */
#include "process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

extern char** environ;

namespace zenmar::process {

namespace {

// The code value is the exit status itself, so error_code(1, exit_status_category()) equals a
// command's exit 1.
class ExitStatusCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "exit status"; }
  std::string message(int v) const override { return "exit status " + std::to_string(v); }
};

class SignalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "signal"; }
  std::string message(int v) const override { return "signal: " + std::to_string(v); }
};

// Reads both pipes until the child closed them.
void drain(int out_fd, int err_fd, CommandOutput& output) {
  // Both pipes are polled together, so heavy writing to one does not stall while the other is
  // read. Setting a descriptor to -1 makes poll ignore it and marks that pipe finished.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* dest[2] = {&output.out, &output.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // A poll failure other than EINTR gives up on both pipes and keeps what was already read.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR lead to a read too, since the read returning 0 or failing is what
      // marks the pipe finished.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        dest[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Worked: "no such device\r\n" becomes "no such device", fit to follow "exit status N: ".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

const std::error_category& exit_status_category() {
  static const ExitStatusCategory c;
  return c;
}

const std::error_category& signal_category() {
  static const SignalCategory c;
  return c;
}

namespace {

// The pointers borrow argv's strings, so argv must outlive the spawn. The trailing nullptr ends
// the list as posix_spawn requires.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Starts argv with standard input from /dev/null and standard output and
// error onto the given descriptors; closes both write ends either way.
Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 copies of the pipe ends lose the close-on-exec flag, so the child keeps them as
  // descriptors 1 and 2 while the originals close on exec.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  auto args = c_args(argv);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // itself rather than setting errno.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  if (err_fd != out_fd) ::close(err_fd);
  if (rc != 0) return fail(errorf("start %s: %w", argv[0], Error::from_errno(rc)));
  return pid;
}

// Waits for the child; its end as an error (see the header), `detail`
// appended to an exit status.
Status wait_for(pid_t pid, const std::string& name, const std::string& detail) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errorf("wait %s: %w", name, Error::from_errno(errno)));
  }
  // Worked: exit 3 with detail "boom" gives code 3 in exit_status_category and text "exit status
  // 3: boom".
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return ok();
    std::string text = "exit status " + std::to_string(code);
    if (!detail.empty()) text += ": " + detail;
    return fail(Error(std::error_code(code, exit_status_category()), text));
  }
  // A status that is neither an exit nor a signal is reported as signal 0.
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return fail(Error(std::error_code(sig, signal_category()), "signal: " + std::to_string(sig)));
}

}  // namespace

Result<CommandOutput> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(Error("start: empty command"));
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errorf("start %s: %w", argv[0], Error::from_errno(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(errorf("start %s: %w", argv[0], Error::from_errno(e)));
  }
  auto pid = spawn(argv, out_pipe[1], err_pipe[1]);
  if (!pid) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(pid.error());
  }
  CommandOutput output;
  // Both pipes are read to the end before waiting, so output larger than a pipe holds cannot stall
  // the child.
  drain(out_pipe[0], err_pipe[0], output);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // The trimmed standard error becomes the detail of a non-zero exit. The captured output is
  // dropped when the command fails.
  if (auto st = wait_for(*pid, argv[0], trimmed(output.err)); !st) return fail(st.error());
  return output;
}

Status run_combined(const std::vector<std::string>& argv, std::string& output) {
  if (argv.empty()) return fail(Error("start: empty command"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("start %s: %w", argv[0], Error::from_errno(errno)));
  // One pipe serves as both standard output and standard error, so the capture keeps the order the
  // child wrote.
  auto pid = spawn(argv, fds[1], fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or a read error other than EINTR, ends the capture.
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // No detail is added, because the complaint is already in `output`.
  return wait_for(*pid, argv[0], "");
}

Result<std::string> look_path(std::string_view file, std::string_view search_path) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    // A directory with execute bits fails S_ISREG and is skipped.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  auto not_found = [&] { return errorf("exec: %q: executable file not found in $PATH", file); };
  if (file.empty()) return fail(not_found());
  if (file.find('/') != std::string_view::npos) {
    std::string p(file);
    if (executable(p)) return p;
    return fail(not_found());
  }
  std::string path(search_path);
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    // An unset PATH leaves an empty list, which the loop below searches as the current directory.
    path = env ? env : "";
  }
  std::size_t start = 0;
  for (;;) {
    // Worked: "/nonexistent:/bin" with "sh" tries "/nonexistent/sh", then "/bin/sh". When find
    // returns npos, the rest of the string is the last element.
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";  // an empty element is the current directory
    std::string p = dir + "/" + std::string(file);
    if (executable(p)) return p;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(not_found());
}

}  // namespace zenmar::process
