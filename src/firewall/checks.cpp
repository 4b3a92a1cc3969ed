// The kernel's IPv6 checks: the sysctl switches and policy routing support.
#include <linux/fib_rules.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "firewall/firewall.h"

namespace zenmar::firewall {

namespace {

class NetlinkRules : public RuleClient {
 public:
  explicit NetlinkRules(netlink::Socket conn) : conn_(std::move(conn)) {}
  Result<std::vector<netlink::Rule>> List(int family) override { return netlink::list_rules(conn_, family); }
  Status Add(const netlink::Rule& rule) override { return netlink::add_rule(conn_, rule); }
  Status Delete(const netlink::Rule& rule) override { return netlink::delete_rule(conn_, rule); }

 private:
  netlink::Socket conn_;
};

Result<std::unique_ptr<RuleClient>> open_rules(const Env& env) {
  if (env.rules) return env.rules();
  auto conn = netlink::Socket::open(NETLINK_ROUTE);
  if (!conn) return fail(conn.error());
  return std::unique_ptr<RuleClient>(std::make_unique<NetlinkRules>(std::move(*conn)));
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(Error::from_errno(errno ? errno : ENOENT, "open " + path));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail(Error::from_errno(EIO, "read " + path));
  return s.str();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// One boolean switch: its text must be a boolean, and false.
Status check_switch(const std::string& text, std::string_view name) {
  auto v = parse_bool(trim(text));
  if (!v) return fail(errorf("%s has invalid bool", name));
  if (*v) return fail(errorf("%s is set", name));
  return ok();
}

}  // namespace

std::optional<bool> parse_bool(std::string_view text) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return std::nullopt;
}

netlink::Rule ProbeRule() {
  netlink::Rule r;
  r.family = AF_INET6;
  r.priority = 1234;
  r.has_priority = true;
  r.table = 52;
  r.action = FR_ACT_TO_TBL;
  r.mark = 0x80000;
  r.mask = 0xffffffff;  // the whole mark, as a rule given only a mark matches
  r.has_mark = true;
  return r;
}

Status CheckIPv6(logger::Logf logf, const Env& env) {
  const std::string base = env.root + "/proc/sys/net/ipv6";
  struct stat st{};
  if (::stat(base.c_str(), &st) != 0) return fail(Error::from_errno(errno, "stat " + base));

  auto disable = read_file(base + "/conf/all/disable_ipv6");
  if (!disable) return fail(disable.error());
  if (auto s = check_switch(*disable, "disable_ipv6"); !s) return s;

  // Older kernels have no disable_policy; only a readable switch counts.
  if (auto policy = read_file(base + "/conf/all/disable_policy"); policy)
    if (auto s = check_switch(*policy, "disable_policy"); !s) return s;

  if (auto s = CheckIPRuleSupportsV6(logf, env); !s)
    return fail(errorf("kernel doesn't support IPv6 policy routing: %w", s.error()));
  return ok();
}

Status CheckIPRuleSupportsV6(logger::Logf logf, const Env& env) {
  auto client = open_rules(env);
  if (!client) return fail(errorf("querying IPv6 policy routing rules: %w", client.error()));
  auto rules = (*client)->List(AF_INET6);
  if (!rules) return fail(errorf("querying IPv6 policy routing rules: %w", rules.error()));
  if (!rules->empty()) {
    logf("[v1] kernel supports IPv6 policy routing (found %d rules)", rules->size());
    return ok();
  }
  // No rules at all (possible on a host that deleted the defaults): only
  // adding one tells. A leftover probe from an interrupted run goes first.
  const auto probe = ProbeRule();
  (void)(*client)->Delete(probe);
  auto added = (*client)->Add(probe);
  (void)(*client)->Delete(probe);
  return added;
}

}  // namespace zenmar::firewall
