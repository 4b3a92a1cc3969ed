/*
 * Runs iptables or ip6tables as child commands and reads exit codes back out of the resulting
 * errors. IPTables::open looks the program up in the search path and fixes the runner, falling
 * back to run_command. Every operation then goes through run, which appends the lock wait and
 * wraps any failure with the full argv. errCode turns an error chain into an exit status, so
 * callers such as delete_chains can treat status 1 from a flush as "chain absent". ListChains
 * turns "-S" output into chain names.
 */
#include "firewall/iptables.h"

#include <charconv>

#include "base/format.h"

namespace zenmar::firewall {

namespace {

// The code of an exit or signal identity anywhere inside the error.
bool find_exit(const Error& err, int& out) {
  auto code = err.code();
  if (code && code.category() == exit_status_category()) {
    out = code.value();
    return true;
  }
  if (code && code.category() == signal_category()) {
    out = -1;
    return true;
  }
  for (const auto& w : err.wrapped())
    if (find_exit(w, out)) return true;
  for (const auto& j : err.joined())
    if (find_exit(j, out)) return true;
  return false;
}

}  // namespace

// Null gives 0. An exit code anywhere in the chain wins. Otherwise a text such as "exitcode:2 ..."
// gives 2. Anything else gives -42, so a result of 1 always comes from a real status.
int errCode(const Error* err) {
  if (!err) return 0;
  int code = 0;
  if (find_exit(*err, code)) return code;
  std::string_view text = err->text();
  constexpr std::string_view kPrefix = "exitcode:";
  if (text.starts_with(kPrefix)) {
    text.remove_prefix(kPrefix.size());
    int v = 0;
    // "exitcode:" followed by no digits leaves end at the start, so it falls through to -42.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end != text.data()) return v;
  }
  return -42;
}

Result<IPTables> IPTables::open(Family family, std::string_view search_path, CommandRunner run) {
  const char* name = family == Family::IPv4 ? "iptables" : "ip6tables";
  auto path = look_path(name, search_path);
  if (!path) return fail(errorf("path not found: %w", path.error()));
  if (!run) run = run_command;
  return IPTables(family, std::move(*path), std::move(run));
}

// For example, ListChains("filter") on ip6tables runs [<bin>/ip6tables -t filter -S --wait 5],
// which is the text the tests expect in the error.
Result<CommandOutput> IPTables::run(std::vector<std::string> args) const {
  std::vector<std::string> argv{path_};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--wait");
  argv.push_back(std::to_string(kXtablesLockWait));
  auto r = run_(argv);
  if (!r) {
    std::string shown = "[";
    for (std::size_t i = 0; i < argv.size(); ++i) shown += (i ? " " : "") + argv[i];
    shown += "]";
    // iptables gives up on the lock with exit status 4 (resource problem)
    // and says so on standard error ("Another app is currently holding the
    // xtables lock. Stopped waiting after 5s.").
    if (errCode(&r.error()) == 4 && r.error().text().find("xtables lock") != std::string::npos) {
      return fail(errorf("running %v: xtables lock held by another program for %d s: %w", shown, kXtablesLockWait,
                         r.error()));
    }
    return fail(errorf("running %v: %w", shown, r.error()));
  }
  return r;
}

// Keeps only "-P " lines (built-in chains) and "-N " lines (user chains), and takes the word after
// the prefix. For example, "-P INPUT ACCEPT\n-N ts-input\n-A INPUT -j ts-input" gives {"INPUT",
// "ts-input"}.
std::vector<std::string> parse_chain_list(std::string_view listing) {
  std::vector<std::string> chains;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    // A last line without a newline is still read; npos then empties the listing and ends the
    // loop.
    listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
    if (!line.starts_with("-P ") && !line.starts_with("-N ")) continue;
    line.remove_prefix(3);
    auto sp = line.find(' ');
    auto name = line.substr(0, sp);
    // A prefix followed directly by a space gives an empty name, which is skipped.
    if (!name.empty()) chains.emplace_back(name);
  }
  return chains;
}

Result<std::vector<std::string>> IPTables::ListChains(std::string_view table) const {
  auto r = run({"-t", std::string(table), "-S"});
  if (!r) return fail(r.error());
  return parse_chain_list(r->out);
}

Status IPTables::Delete(std::string_view table, std::string_view chain,
                        const std::vector<std::string>& rulespec) const {
  std::vector<std::string> args{"-t", std::string(table), "-D", std::string(chain)};
  args.insert(args.end(), rulespec.begin(), rulespec.end());
  auto r = run(std::move(args));
  if (!r) return fail(r.error());
  return ok();
}

Status IPTables::ClearChain(std::string_view table, std::string_view chain) const {
  // The flush comes before DeleteChain in delete_chains, because "-X" refuses a chain that still
  // holds rules.
  auto r = run({"-t", std::string(table), "-F", std::string(chain)});
  if (!r) return fail(r.error());
  return ok();
}

Status IPTables::DeleteChain(std::string_view table, std::string_view chain) const {
  auto r = run({"-t", std::string(table), "-X", std::string(chain)});
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace zenmar::firewall
