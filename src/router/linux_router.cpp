#include "router/linux_router.h"

#include <linux/fib_rules.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "router/host_probe.h"

namespace zenmar::router {

namespace {

struct RuleRow {
  uint32_t offset;
  uint32_t table;  // 0 for the unreachable row
  uint8_t action;
  bool marked;
};

// The four rules, in the order they are installed.
constexpr RuleRow kRuleRows[] = {
    {10, 254, FR_ACT_TO_TBL, true},         // marked: main
    {30, 253, FR_ACT_TO_TBL, true},         // marked: default
    {50, 0, FR_ACT_UNREACHABLE, true},      // marked: nowhere else
    {70, kRouteTable, FR_ACT_TO_TBL, false},  // the rest: table 52
};

}  // namespace

void cleanup(std::string_view interface_name, const Firewall& firewall) {
  if (interface_name == "userspace-networking") return;
  if (firewall.IPTablesCleanup) firewall.IPTablesCleanup(logger::Info);
  if (firewall.NfTablesCleanUp) firewall.NfTablesCleanUp(logger::Info);
}

std::pair<std::unordered_set<netip::Prefix>, Status> sync_prefixes(
    std::string_view kind, const std::unordered_set<netip::Prefix>& current,
    const std::vector<netip::Prefix>& want, const std::function<Status(const netip::Prefix&)>& add,
    const std::function<Status(const netip::Prefix&)>& del, const logger::Logs& logs) {
  std::unordered_set<netip::Prefix> next = current;
  std::unordered_set<netip::Prefix> wanted(want.begin(), want.end());

  // Applies op to every prefix of `from` that `skip` lacks; a failure is
  // logged and counted, a success recorded in `next`.
  const auto apply = [&](const std::unordered_set<netip::Prefix>& from, const std::unordered_set<netip::Prefix>& skip,
                         const std::function<Status(const netip::Prefix&)>& op, bool adding) -> Status {
    std::vector<Error> errs;
    for (const auto& p : from) {
      if (skip.count(p)) continue;
      if (auto st = op(p); !st) {
        (adding ? logs.Info : logs.Error)(adding ? "%s add failed: %v" : "%s del failed: %v", kind, st.error());
        errs.push_back(st.error());
      } else if (adding) {
        next.insert(p);
      } else {
        next.erase(p);
      }
    }
    if (errs.size() == 1) return fail(errs[0]);
    if (errs.size() > 1)
      return fail(errorf("%d %s %s failures; first was: %w", errs.size(), adding ? "add" : "delete", kind, errs[0]));
    return ok();
  };

  // Deletions wait until every addition succeeded.
  if (auto st = apply(wanted, current, add, true); !st) return {next, st};
  return {next, apply(current, wanted, del, false)};
}

linuxRouter::linuxRouter(std::string tunname, RouterDeps deps) : tunname_(std::move(tunname)), deps_(std::move(deps)) {
  auto& info = deps_.logs.Info;
  auto& error = deps_.logs.Error;

  if (auto rules = deps_.ops->list_rules(AF_INET); !rules) {
    error("error querying IP rules (does kernel have IP_MULTIPLE_TABLES?): %v", rules.error());
    error("warning: running without policy routing");
  } else {
    info("[v1] policy routing available; found %d rules", rules->size());
    ipRuleAvailable_ = true;
  }

  std::string path = deps_.search_path;
  if (path.empty())
    if (const char* env = std::getenv("PATH")) path = env;
  if (auto works = ip_cmd_supports_fwmask(path); !works) {
    error("failed to determine ip command fwmask support: %v", works.error());
  } else {
    fwmaskWorks_ = *works;
    if (fwmaskWorks_)
      info("[v1] ip command supports fwmark masks");
    else
      info("[v1] ip command does NOT support fwmark masks");
  }

  if (is_openwrt(deps_.root)) check_mwan3();
  if (is_wsl(deps_.root)) fixup_wsl_mtu();
}

void linuxRouter::check_mwan3() {
  std::string conf = deps_.root + "/etc/config/mwan3";
  struct stat st;
  if (::stat(conf.c_str(), &st) != 0) {
    if (errno != ENOENT) deps_.logs.Error("error checking mwan3 installation: %v", Error::from_errno(errno, "stat " + conf));
    return;
  }
  auto rules = deps_.ops->list_rules(AF_INET);
  if (!rules) {
    deps_.logs.Error("error checking mwan3 installation: %v", rules.error());
    return;
  }
  for (const auto& r : *rules) {
    // mwan3 marks its interface rules at priorities 2001 to 2004.
    if (r.priority >= 2001 && r.priority <= 2004 && r.mark != 0) {
      ipPolicyPrefBase_ = kPolicyBaseMwan3;
      deps_.logs.Info("mwan3 on openWRT detected, switching policy base priority to 1300");
      return;
    }
  }
}

void linuxRouter::fixup_wsl_mtu() {
  // WSL gives eth0 an MTU of 1280 that is too small for the tunnel's own
  // 1280-byte packets plus their encapsulation.
  auto eth0 = deps_.ops->link_by_name("eth0");
  if (!eth0) {
    deps_.logs.Error("warning: fixupWSLMTU: could not open eth0: %v", eth0.error());
    return;
  }
  auto routes = deps_.ops->route_get(netip::Addr::v4(8, 8, 8, 8));
  if (!routes || routes->empty()) {
    Error err = routes ? Error("none found") : routes.error();
    deps_.logs.Error("fixupWSLMTU: could not get default route: %v", err);
    return;
  }
  if (routes->front().oif != eth0->index) {
    deps_.logs.Info("fixupWSLMTU: default route is not via eth0");
    return;
  }
  if (eth0->mtu == 1280) {
    if (auto st = deps_.ops->set_link_mtu(eth0->index, 1360); !st)
      deps_.logs.Error("warning: fixupWSLMTU: could not raise eth0 MTU: %v", st.error());
  }
}

Status linuxRouter::ensure_netfilter() {
  if (nfr_) return ok();
  if (!deps_.firewall.New) return fail(Error("no firewall module"));
  auto r = deps_.firewall.New(deps_.logs.Info, "");
  if (!r) return fail(r.error());
  nfr_ = *r;
  return ok();
}

bool linuxRouter::v6() const { return nfr_ && nfr_->HasIPV6(); }

Result<netlink::Link> linuxRouter::lookup_link() {
  auto link = deps_.ops->link_by_name(tunname_);
  if (!link) return fail(errorf("failed to look up link %q: %w", tunname_, link.error()));
  return link;
}

Status linuxRouter::Up() {
  if (auto st = ensure_netfilter(); !st) return fail(errorf("setting netfilter mode: %w", st.error()));
  if (auto st = add_ip_rules(); !st) return fail(errorf("adding IP rules: %w", st.error()));
  auto link = lookup_link();
  if (!link) return fail(errorf("bringing interface up, %w", link.error()));
  if (auto st = deps_.ops->set_link_up(link->index, true); !st)
    return fail(errorf("bringing interface up: %w", st.error()));
  // Set replaces an own address by adding the new one before deleting the
  // old; when both are in one subnet the kernel would drop the new
  // (secondary) address together with the old primary one.
  if (auto st = deps_.ops->set_promote_secondaries(link->index); !st)
    deps_.logs.Error("setting promote_secondaries on %s: %v", tunname_, st.error());
  return ok();
}

Status linuxRouter::Set(const Config* cfg) {
  static const Config empty;
  if (!cfg) cfg = &empty;
  std::vector<Error> errs;
  if (auto st = ensure_netfilter(); !st) errs.push_back(st.error());

  // Only what can be installed now is wanted, so that the recorded sets hold
  // what is really in the kernel: IPv6 prefixes skipped while the runner is
  // missing or without IPv6 are added by a later Set once it has IPv6.
  const auto installable = [this](const std::vector<netip::Prefix>& want) {
    std::vector<netip::Prefix> out;
    for (const auto& p : want)
      if (v6() || !p.addr().is_6()) out.push_back(p);
    return out;
  };
  auto [routes, rst] = sync_prefixes(
      "route", routes_, installable(cfg->Routes), [this](const netip::Prefix& p) { return add_route(p); },
      [this](const netip::Prefix& p) { return del_route(p); }, deps_.logs);
  routes_ = std::move(routes);
  if (!rst) errs.push_back(rst.error());

  auto [addrs, ast] = sync_prefixes(
      "addr", addrs_, installable(cfg->LocalAddrs), [this](const netip::Prefix& p) { return add_address(p); },
      [this](const netip::Prefix& p) { return del_address(p); }, deps_.logs);
  addrs_ = std::move(addrs);
  if (!ast) errs.push_back(ast.error());

  if (errs.empty()) return ok();
  return fail(base::join(std::move(errs)));
}

Status linuxRouter::Close() {
  closed_ = true;
  // Every step runs whatever the one before met: the rules and routes stay
  // in the kernel after we exit, and with the interface gone they would
  // send the subnet's traffic into an unreachable table.
  std::vector<Error> errs;
  auto link = lookup_link();
  if (!link) {
    errs.push_back(errorf("bringing interface down, %w", link.error()));
  } else if (auto st = deps_.ops->set_link_up(link->index, false); !st) {
    errs.push_back(errorf("bringing interface down: %w", st.error()));
  }
  // The kernel drops the routes of an interface that goes down or away;
  // these deletions matter when it could not be taken down. Without the
  // interface's index the route is matched by table and destination alone.
  for (const auto& p : routes_) {
    if (!v6() && p.addr().is_6()) continue;  // never installed
    auto st = deps_.ops->delete_route(route_for(p, link ? link->index : 0));
    if (!st && !base::is(st.error(), std::errc::no_such_process))
      errs.push_back(errorf("deleting route %v: %w", p, st.error()));
  }
  if (auto st = del_ip_rules(); !st) errs.push_back(st.error());
  if (auto st = ensure_netfilter(); !st) errs.push_back(st.error());
  addrs_.clear();
  routes_.clear();
  if (errs.empty()) return ok();
  return fail(base::join(std::move(errs)));
}

Status linuxRouter::add_address(const netip::Prefix& p) {
  if (!v6() && p.addr().is_6()) return ok();
  auto link = lookup_link();
  if (!link) return fail(errorf("adding address %v, %w", p, link.error()));
  if (auto st = deps_.ops->replace_addr(link->index, p); !st)
    return fail(errorf("adding address %v from tunnel interface: %w", p, st.error()));
  return ok();
}

Status linuxRouter::del_address(const netip::Prefix& p) {
  if (!v6() && p.addr().is_6()) return ok();
  auto link = lookup_link();
  if (!link) return fail(errorf("deleting address %v, %w", p, link.error()));
  if (auto st = deps_.ops->delete_addr(link->index, p); !st)
    return fail(errorf("deleting address %v from tunnel interface: %w", p, st.error()));
  return ok();
}

netlink::Route linuxRouter::route_for(const netip::Prefix& p, int oif) const {
  netlink::Route r;
  r.dst = p.masked();
  r.family = p.addr().is_4() ? AF_INET : AF_INET6;
  r.oif = oif;
  r.table = ipRuleAvailable_ ? kRouteTable : netlink::kTableMain;
  return r;
}

Status linuxRouter::add_route(const netip::Prefix& p) {
  if (!v6() && p.addr().is_6()) return ok();
  auto link = lookup_link();
  if (!link) return fail(link.error());
  return deps_.ops->replace_route(route_for(p, link->index));
}

Status linuxRouter::del_route(const netip::Prefix& p) {
  if (!v6() && p.addr().is_6()) return ok();
  auto link = lookup_link();
  if (!link) return fail(link.error());
  auto st = deps_.ops->delete_route(route_for(p, link->index));
  if (!st && base::is(st.error(), std::errc::no_such_process)) return ok();  // already gone
  return st;
}

Status linuxRouter::add_ip_rules() {
  if (!ipRuleAvailable_) return ok();
  if (auto st = del_ip_rules(); !st) return st;
  std::optional<Error> first;
  std::vector<int> families{AF_INET};
  if (v6()) families.push_back(AF_INET6);
  for (int family : families) {
    for (const auto& row : kRuleRows) {
      netlink::Rule rule;
      rule.family = family;
      rule.priority = ipPolicyPrefBase_ + row.offset;
      rule.has_priority = true;
      rule.table = row.table;
      rule.action = row.action;
      if (row.marked) {
        rule.has_mark = true;
        rule.mark = kBypassMark;
        rule.mask = kBypassMask;
      }
      auto st = deps_.ops->add_rule(rule);
      if (!st && !base::is(st.error(), std::errc::file_exists) && !first) first = st.error();
    }
  }
  if (first) return fail(*first);
  return ok();
}

Status linuxRouter::del_ip_rules() {
  if (!ipRuleAvailable_) return ok();
  std::optional<Error> first;
  std::vector<int> families{AF_INET};
  if (v6()) families.push_back(AF_INET6);
  for (int family : families) {
    for (const auto& row : kRuleRows) {
      // Any mark: a rule left by an older version with another mark goes too.
      netlink::Rule rule;
      rule.family = family;
      rule.priority = ipPolicyPrefBase_ + row.offset;
      rule.has_priority = true;
      rule.table = row.table;
      rule.action = row.action;
      auto st = deps_.ops->delete_rule(rule);
      if (!st && !base::is(st.error(), std::errc::no_such_file_or_directory) && !first) first = st.error();
    }
  }
  if (first) return fail(*first);
  return ok();
}

Result<std::unique_ptr<Router>> newUserspaceRouter(const std::function<Result<std::string>()>& device_name,
                                                   RouterDeps deps) {
  auto name = device_name();
  if (!name) return fail(name.error());
  if (!deps.ops) {
    auto ops = NewNetlinkOps();
    if (!ops) return fail(ops.error());
    deps.ops = *ops;
  }
  return std::unique_ptr<Router>(std::make_unique<linuxRouter>(*name, std::move(deps)));
}

}  // namespace zenmar::router
