// The command runner and the iptables client: exit statuses as errCode
// reads them (from real processes and injected failures), the argument
// vectors sent, and IPTablesCleanup's reaction to every exit status.
#include "firewall/iptables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "firewall/firewall.h"
#include "logger/testing/capture.h"

namespace zenmar::firewall {
namespace {

namespace fs = std::filesystem;

// errCode reads through wrapping: each status from 1 to 255, wrapped with %w, comes back
// unchanged, and a signal gives -1. For text, only "exitcode:" at the very start followed by a
// readable number is used. "exitcode:x", an "exitcode:" in mid-text and the empty string all give
// -42.
TEST(ErrCode, Rules) {
  EXPECT_EQ(errCode(nullptr), 0);
  EXPECT_EQ(errCode(Status{}), 0);
  for (int status = 1; status <= 255; ++status) {
    Error exit(std::error_code(status, exit_status_category()), "exit status");
    // Wrapped as the iptables client wraps it.
    auto wrapped = errorf("running %v: %w", "[iptables -F x]", exit);
    EXPECT_EQ(errCode(&wrapped), status);
  }
  Error sig(std::error_code(9, signal_category()), "signal: 9");
  EXPECT_EQ(errCode(&sig), -1);
  struct Text {
    const char* text;
    int want;
  };
  for (auto [text, want] : {Text{"exitcode:3", 3}, Text{"exitcode:-7 and more", -7}, Text{"exitcode:", -42},
                            Text{"exitcode:x", -42}, Text{"something else exitcode:3", -42}, Text{"", -42}}) {
    Error e{std::string(text)};
    EXPECT_EQ(errCode(&e), want) << text;
  }
  // An errno identity is not an exit status.
  auto errno_err = Error::from_errno(ENOENT, "start");
  EXPECT_EQ(errCode(&errno_err), -42);
}

// Runs real /bin/sh processes and checks three things: captured stdout and stderr, failures whose
// error text is "exit status N: " followed by the stderr line, and a self-kill with signal 9 that
// errCode reads as -1.
TEST(RunCommand, RealProcessesEndings) {
  auto okr = run_command({"/bin/sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(okr) << okr.error().text();
  EXPECT_EQ(okr->out, "out\n");
  EXPECT_EQ(okr->err, "err\n");

  for (int status : {1, 2, 4, 111, 255}) {
    auto r = run_command({"/bin/sh", "-c", "echo nope >&2; exit " + std::to_string(status)});
    ASSERT_FALSE(r);
    EXPECT_EQ(errCode(&r.error()), status);
    EXPECT_EQ(r.error().text(), "exit status " + std::to_string(status) + ": nope");
  }
  auto killed = run_command({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(errCode(&killed.error()), -1);
  EXPECT_EQ(killed.error().text(), "signal: 9");

  // Arguments arrive as they are: no shell word splitting or expansion.
  auto args = run_command({"/usr/bin/printf", "%s|", "a b", "$HOME", "*"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->out, "a b|$HOME|*|");
}

// A program that cannot be started fails with ENOENT, which errCode does not take for an exit
// status, so it gives -42.
TEST(RunCommand, MissingProgramIsNotAnExitStatus) {
  auto missing = run_command({"/nonexistent/iptables"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(errCode(&missing.error()), -42);
  EXPECT_TRUE(base::is(missing.error(), std::errc::no_such_file_or_directory)) << missing.error().text();
}

// A directory with stand-ins for iptables, ip6tables and modprobe (only
// found, never run: the tests inject the runner).
class FakeTools {
 public:
  // Each instance gets its own directory, named from the process id and a per-construction
  // counter, so fixtures in one run never share one. Every name is a symlink to /bin/true, which
  // is enough for look_path to find it.
  explicit FakeTools(std::initializer_list<const char*> names) {
    dir_ = fs::temp_directory_path() / ("zm-fwtools-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fs::create_directories(dir_);
    for (auto* n : names) fs::create_symlink("/bin/true", dir_ / n);
  }
  ~FakeTools() { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

 private:
  static inline int n_ = 0;
  fs::path dir_;
};

// Joins argv with single spaces so the tests can compare whole command lines; an empty vector
// gives an empty string.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The injected runner records each command line and answers every call with the same listing. The
// -P and -N lines give chain names, the -A line gives none, and "-N x y" yields only its first
// word, x. Every recorded command ends in "--wait 5", the kXtablesLockWait value.
TEST(IPTablesClient, ArgumentVectorsAndChainListing) {
  FakeTools tools{"iptables", "ip6tables"};
  std::vector<std::string> seen;
  CommandRunner run = [&](const std::vector<std::string>& argv) -> Result<CommandOutput> {
    seen.push_back(joined(argv));
    return CommandOutput{"-P INPUT ACCEPT\n-P FORWARD DROP\n-N ts-input\n-A INPUT -j ts-input\n-N x y\n", ""};
  };
  auto ipt = IPTables::open(Family::IPv6, tools.path(), run);
  ASSERT_TRUE(ipt) << ipt.error().text();
  EXPECT_EQ(ipt->path(), tools.path() + "/ip6tables");
  auto chains = ipt->ListChains("filter");
  ASSERT_TRUE(chains);
  EXPECT_EQ(*chains, (std::vector<std::string>{"INPUT", "FORWARD", "ts-input", "x"}));
  ASSERT_TRUE(ipt->Delete("nat", "POSTROUTING", {"-j", "ts-postrouting"}));
  ASSERT_TRUE(ipt->ClearChain("filter", "ts-input"));
  ASSERT_TRUE(ipt->DeleteChain("filter", "ts-input"));
  const std::string p = tools.path() + "/ip6tables";
  EXPECT_EQ(seen, (std::vector<std::string>{
                      p + " -t filter -S --wait 5",
                      p + " -t nat -D POSTROUTING -j ts-postrouting --wait 5",
                      p + " -t filter -F ts-input --wait 5",
                      p + " -t filter -X ts-input --wait 5",
                  }));

  // With no iptables under the search path, open fails with the look_path error wrapped as "path
  // not found: %w".
  auto missing = IPTables::open(Family::IPv4, "/nonexistent", run);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "path not found: exec: \"iptables\": executable file not found in $PATH");
}

using Logged = logger::Capture;

// Runs cleanup once for each exit status from 1 to 255, with every command failing. Per family,
// three jump deletions and three flushes give 12 commands, and since no flush succeeds no -X is
// ever sent. Status 1 means the chains are absent, so nothing appears under "linuxfw: clear". Any
// other status yields one clear line per family, naming all three flushes.
TEST(IPTablesCleanup, EveryExitStatusOfAFlush) {
  FakeTools tools{"iptables", "ip6tables"};
  for (int status = 1; status <= 255; ++status) {
    std::vector<std::string> seen;
    Env env;
    env.search_path = tools.path();
    // Jump deletions and flushes fail with this status; nothing else is
    // reached unless a flush succeeds.
    env.run = [&](const std::vector<std::string>& argv) -> Result<CommandOutput> {
      seen.push_back(joined(argv));
      return fail(Error(std::error_code(status, exit_status_category()), "exit status " + std::to_string(status)));
    };
    Logged log;
    IPTablesCleanup(log.logf(), env);
    // Three jump deletions and three flushes per family, no chain deletion.
    EXPECT_EQ(seen.size(), 12u) << status;
    for (const auto& s : seen) EXPECT_EQ(s.find(" -X "), std::string::npos) << status << ": " << s;
    // The six failed jump deletions are logged for every status, status 1 included.
    EXPECT_EQ(log.count("deleting [-j ts-"), 6) << status;
    if (status == 1) {
      // The chains are not there: that is the wanted state.
      EXPECT_EQ(log.count("linuxfw: clear"), 0) << status;
    } else {
      ASSERT_EQ(log.count("linuxfw: clear iptables: "), 1) << status;
      ASSERT_EQ(log.count("linuxfw: clear ip6tables: "), 1) << status;
      std::string v4;
      // v4 keeps the last line that starts with the IPv4 clear prefix.
      for (const auto& l : log.lines())
        if (l.starts_with("linuxfw: clear iptables: ")) v4 = l;
      for (auto* chain : {"filter/ts-input", "filter/ts-forward", "nat/ts-postrouting"})
        EXPECT_NE(v4.find(std::string("flushing ") + chain + ": running ["), std::string::npos) << v4;
    }
  }
}

// Only the ts-forward flush succeeds, so it is the one chain whose -X is tried in each family.
// That -X failure is reported under "deleting filter/ts-forward" even though its status is 1,
// while the successful -D jump deletions log nothing.
TEST(IPTablesCleanup, FlushedChainIsDeletedAndDeleteFailureReported) {
  FakeTools tools{"iptables", "ip6tables"};
  std::vector<std::string> seen;
  Env env;
  env.search_path = tools.path();
  env.run = [&](const std::vector<std::string>& argv) -> Result<CommandOutput> {
    seen.push_back(joined(argv));
    auto cmd = joined(argv);
    // Only ts-forward exists; deleting it fails as when it is still in use.
    if (cmd.find(" -F ts-forward ") != std::string::npos) return CommandOutput{};
    if (cmd.find(" -X ts-forward ") != std::string::npos)
      return fail(Error(std::error_code(1, exit_status_category()), "exit status 1: Too many links"));
    if (cmd.find(" -D ") != std::string::npos) return CommandOutput{};
    return fail(Error(std::error_code(1, exit_status_category()), "exit status 1: No chain/target/match by that name."));
  };
  Logged log;
  IPTablesCleanup(log.logf(), env);
  EXPECT_EQ(log.count("deleting [-j"), 0);
  ASSERT_EQ(log.count("linuxfw: clear iptables: deleting filter/ts-forward: running ["), 1) << joined(log.lines());
  ASSERT_EQ(log.count("linuxfw: clear ip6tables: deleting filter/ts-forward: running ["), 1);
  int deletes = 0;
  for (const auto& s : seen) deletes += s.find(" -X ") != std::string::npos;
  EXPECT_EQ(deletes, 2);  // ts-forward, once per family
}

// When neither command is on the search path, each family logs one path-not-found line and the
// runner is never called.
TEST(IPTablesCleanup, MissingCommandsAreLoggedPerFamily) {
  Env env;
  env.search_path = "/nonexistent";
  env.run = [](const std::vector<std::string>&) -> Result<CommandOutput> {
    ADD_FAILURE() << "nothing may run";
    return CommandOutput{};
  };
  Logged log;
  IPTablesCleanup(log.logf(), env);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                           "linuxfw: clear iptables: path not found: exec: \"iptables\": executable file not found in $PATH",
                           "linuxfw: clear ip6tables: path not found: exec: \"ip6tables\": executable file not found in $PATH",
                       }));
}

}  // namespace
}  // namespace zenmar::firewall
