// Running a command directly, with an argument vector and never through a
// shell, and finding an executable on a search path.
//
// A command that does not exit with status 0 fails with an error whose
// identity says how it ended: exit_status_category() with the exit status,
// or signal_category() with the signal number (see errCode). Its text is
// "exit status N" or "signal: N", like the messages administrators know
// from other tools, followed by what the command wrote to standard error.
//
// Thread safety: any thread; the child inherits the calling thread's
// namespaces (a thread that entered a network namespace runs its commands
// there).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace zenmar::process {

using base::fail;
using base::ok;

const std::error_category& exit_status_category();
const std::error_category& signal_category();

// What a command printed; standard output and standard error apart.
struct CommandOutput {
  std::string out;
  std::string err;
};

// Runs argv (argv[0] is the path of the program) and waits for it. Standard
// input is /dev/null. Errors: a failed start ("start %s: %w") and the exit
// errors above.
Result<CommandOutput> run_command(const std::vector<std::string>& argv);

// Runs argv like run_command with standard output and standard error
// going into one capture, `output`, in the order they were written (also
// when the command fails, so that its complaint can be shown).
Status run_combined(const std::vector<std::string>& argv, std::string& output);

// A replaceable runner (tests inject their own).
using CommandRunner = std::function<Result<CommandOutput>(const std::vector<std::string>& argv)>;

// The path of an executable named `file` on `search_path` (a PATH-style
// list; empty: the process's PATH). A name with a slash is checked as it
// is. Failure: "exec: %q: executable file not found in $PATH".
Result<std::string> look_path(std::string_view file, std::string_view search_path = {});

}  // namespace zenmar::process
