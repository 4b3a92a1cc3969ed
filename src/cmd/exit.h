// The one way out of the process once logging has started.
//
// exit(message, show_help):
//   message non-empty: "\n", 200 ms pause, message, "\n", "\n";
//   show_help:        "\n", the version lines and the help lines, 3 s pause;
//   otherwise:        2 s pause if there was a message, then "Bye~\n";
// and the process ends with status 0 in every case, errors included. The
// log is flushed and closed first so its last lines reach the file.
//
// Start-up steps that may end the process return an ExitRequest instead of
// calling exit themselves, so they can be tested; main hands it to exit.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace zenmar::cmd {

struct ExitRequest {
  std::string message;
  bool show_help = false;

  bool operator==(const ExitRequest&) const = default;
};

// The help lines (each ending with "\n"), without the version lines.
std::string HelpText();

// What exit writes and how long it pauses, with the pause injected; the
// output is flushed before every pause so the user sees it.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void WriteExit(std::ostream& out, const Sleeper& sleep, const ExitRequest& request);

// Flushes and closes the log, writes the exit texts to standard output and
// ends the process with status 0.
[[noreturn]] void exit(const std::string& message, bool show_help);
[[noreturn]] inline void exit(const ExitRequest& request) { exit(request.message, request.show_help); }

}  // namespace zenmar::cmd
