/*
 * Runs the lab launcher script through python3 with the caller's arguments, in two ways: waiting
 * for it with its combined output captured, or as a background child whose output goes to a log
 * file and which StopLab later terminates and reaps. The launched services announce their
 * listening addresses in files under the lab directory. The two Wait functions poll those files
 * until the content is complete or a time limit passes.
 */
#include "lab_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "process/run.h"

extern char** environ;

namespace zenmar::lab {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::vector<std::string> lab_argv(const std::vector<std::string>& args) {
  // The interpreter path is argv[0], then the launcher script, then the caller's arguments.
  std::vector<std::string> argv = {kPython, ZENMAR_LAB_LAUNCHER};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Polls `ready` every 50 ms until it holds or `limit` has passed.
template <class Ready>
bool poll(std::chrono::milliseconds limit, Ready ready) {
  // The deadline is fixed once, and `ready` is tried before it is checked, so a condition already
  // true returns true even with a zero limit.
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Status LabCommand(const std::vector<std::string>& args, std::string& output) {
  return process::run_combined(lab_argv(args), output);
}

Status LabCommand(const std::vector<std::string>& args) {
  std::string output;
  // The failure keeps the original error and appends everything the command printed.
  if (auto st = LabCommand(args, output); !st) return base::fail(errorf("%w: %s", st.error(), output));
  return base::ok();
}

pid_t SpawnLab(const std::vector<std::string>& args, const std::string& log_path) {
  // Everything the child needs is made here: between fork and exec a
  // threaded process may only make async-signal-safe calls.
  std::vector<std::string> argv_text = lab_argv(args);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  constexpr std::string_view kRelayVar = "ZENMAR_LAB_RELAY=";
  // The build's relay binary is put first, and any inherited entry with the same prefix is skipped
  // below, so the child sees exactly one value.
  std::vector<std::string> env_text = {std::string(kRelayVar) + ZENMAR_LAB_RELAY_BINARY};
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind(kRelayVar, 0) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Never outlive the test binary, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the log cannot be opened, the child keeps the standard output and error it inherited.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(kPython, argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int StopLab(pid_t& pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // With pid unset, a second StopLab returns -1 without sending a signal.
  pid = -1;
  return status;
}

std::map<std::string, std::string> WaitRelayAddrs(const std::string& lab_dir, std::chrono::milliseconds limit) {
  std::map<std::string, std::string> got;
  poll(limit, [&] {
    // Each try starts empty, so lines read from an earlier, partial file do not count. A repeated
    // kind overwrites its entry, so three lines must name three different kinds.
    got.clear();
    std::ifstream f(lab_dir + "/relay.addr");
    std::string kind, addr;
    while (f >> kind >> addr) got[kind] = addr;
    return got.size() == 3;
  });
  // On timeout the result is empty even if some lines were read.
  if (got.size() != 3) got.clear();
  return got;
}

std::string WaitControlAddr(const std::string& lab_dir, std::chrono::milliseconds limit) {
  std::string addr;
  poll(limit, [&] {
    std::ifstream f(lab_dir + "/control.addr");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A trailing newline marks the line as complete; the returned address leaves it out and stays
    // empty on timeout.
    if (text.empty() || text.back() != '\n') return false;
    addr = text.substr(0, text.size() - 1);
    return true;
  });
  return addr;
}

}  // namespace zenmar::lab
