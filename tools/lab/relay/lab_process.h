// For tests that drive the lab: its command line (tools/lab/lab) run
// without a shell, and the control service or relay node started in the
// background from it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace zenmar::lab {

// Runs `lab ARGS...` and waits for it; standard output and error go to
// `output`.
Status LabCommand(const std::vector<std::string>& args, std::string& output);
// The same for set-up steps whose output does not matter; the failure
// carries the output.
Status LabCommand(const std::vector<std::string>& args);

// Starts `lab ARGS...` with both outputs appended to log_path and the relay
// node binary of this build; the child never outlives the caller.
pid_t SpawnLab(const std::vector<std::string>& args, const std::string& log_path);

// SIGTERM, then waits; returns the wait status (-1 when pid is not set) and
// unsets pid.
int StopLab(pid_t& pid);

// The relay node's listeners from LAB_DIR/relay.addr (kind -> host:port)
// once all three are written; empty if that takes longer than `limit`.
std::map<std::string, std::string> WaitRelayAddrs(const std::string& lab_dir,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// The control service's address from LAB_DIR/control.addr once its line
// is complete; empty if that takes longer than `limit`.
std::string WaitControlAddr(const std::string& lab_dir, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zenmar::lab
