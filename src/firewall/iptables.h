// An iptables client for one family: the iptables (IPv4) or ip6tables
// (IPv6) command found on the search path, run with an argument vector
// (never a shell) and "--wait 5" so that it queues behind another holder of
// the xtables lock instead of failing, but for at most kXtablesLockWait: a
// stuck holder must not hold up the device set-up behind it.
//
// A failed command gives "running %v: %w" over the runner's error, so the
// exit status stays readable with errCode; when the lock was still held
// after the wait, the text says so ("xtables lock held by another program
// for 5 s").

//
// Thread safety: the client is a value; use it from one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "process/run.h"

namespace zenmar::firewall {

using base::fail;
using base::ok;

// Commands run without a shell (argument vectors only).
using process::CommandOutput;
using process::CommandRunner;
using process::exit_status_category;
using process::look_path;
using process::run_command;
using process::signal_category;

enum class Family { IPv4, IPv6 };

// How long a command waits for the xtables lock, in seconds. Holders
// (firewall scripts, container runtimes) keep it for milliseconds; a holder
// that keeps it longer is stuck, and waiting on would stall us with it.
inline constexpr int kXtablesLockWait = 5;

// The exit status of a failed command: its exit code when it exited
// normally, -1 when a signal ended it; for any other error whose text
// begins with "exitcode:" the number that follows; otherwise -42. No error
// gives 0.
int errCode(const Error* err);
inline int errCode(const Status& st) { return st ? 0 : errCode(&st.error()); }

class IPTables {
 public:
  // Finds the family's command ("iptables" / "ip6tables") on search_path
  // (empty: $PATH); failure: "path not found: %w".
  static Result<IPTables> open(Family family, std::string_view search_path, CommandRunner run);

  Family family() const { return family_; }
  const std::string& path() const { return path_; }

  // The chains of a table, built-in ones first (from "-S": "-P NAME policy"
  // and "-N NAME" lines).
  Result<std::vector<std::string>> ListChains(std::string_view table) const;
  // Deletes the first rule of the chain that matches the rule arguments.
  Status Delete(std::string_view table, std::string_view chain, const std::vector<std::string>& rulespec) const;
  // Empties a chain; exit status 1 when it does not exist.
  Status ClearChain(std::string_view table, std::string_view chain) const;
  // Deletes an empty, unreferenced chain.
  Status DeleteChain(std::string_view table, std::string_view chain) const;

 private:
  IPTables(Family family, std::string path, CommandRunner run)
      : family_(family), path_(std::move(path)), run_(std::move(run)) {}
  Result<CommandOutput> run(std::vector<std::string> args) const;

  Family family_;
  std::string path_;
  CommandRunner run_;
};

// The chain names in the output of "iptables -t TABLE -S".
std::vector<std::string> parse_chain_list(std::string_view listing);

}  // namespace zenmar::firewall
