// linuxRouter: the Router on Linux, over route netlink.
//
// Policy rules (IPv4, and IPv6 when the firewall runner reports IPv6),
// priority = base + offset, base 5200 (1300 next to mwan3 on OpenWrt):
//
//   base+10  fwmark 0x80000/0xff0000  lookup main (254)
//   base+30  fwmark 0x80000/0xff0000  lookup default (253)
//   base+50  fwmark 0x80000/0xff0000  unreachable
//   base+70  everything               lookup 52
//
// so the agent's own marked sockets keep using the host's tables while all
// other traffic meets table 52 first. Without policy routing in the kernel
// no rules are installed and routes go to the main table.
//
// Set brings the installed addresses and routes to the configuration by set
// difference; the installed sets always mirror what was really added, so a
// later Set retries whatever failed (IPv6 prefixes included, which are
// skipped while the firewall runner is missing or lacks IPv6).
//
// Close takes the interface down, deletes the recorded routes and the
// policy rules, each step whatever the others met (a vanished interface
// included), and returns all failures joined.
//
// Thread safety: one caller at a time (the agent's loop); no locks inside.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/error.h"
#include "logger/logger.h"
#include "router/netfilter.h"
#include "router/route_ops.h"
#include "router/router.h"

namespace zenmar::router {

// The subnet's own routing table.
inline constexpr uint32_t kRouteTable = 52;
// The bypass mark (set by the socket policy) and the mask the rules match it with.
inline constexpr uint32_t kBypassMark = 0x80000;
inline constexpr uint32_t kBypassMask = 0xff0000;
inline constexpr uint32_t kPolicyBase = 5200;
// mwan3 on OpenWrt keeps its own rules at 2001..2004 and above; ours must
// come before them.
inline constexpr uint32_t kPolicyBaseMwan3 = 1300;

// What the router is made with. Defaults are the real host.
struct RouterDeps {
  std::shared_ptr<RouteOps> ops;  // required
  Firewall firewall;              // firewall.New required for Up and Set
  std::string root;               // prefix of marker files ("" = "/")
  std::string search_path;        // where to find `ip`; empty: $PATH
  logger::Logs logs;              // Info and Error are used
};

class linuxRouter final : public Router {
 public:
  linuxRouter(std::string tunname, RouterDeps deps);

  Status Close() override;
  Status Set(const Config* cfg) override;
  Status Up() override;

  bool ipRuleAvailable() const { return ipRuleAvailable_; }
  bool fwmaskWorks() const { return fwmaskWorks_; }
  uint32_t ipPolicyPrefBase() const { return ipPolicyPrefBase_; }

 private:
  using PrefixSet = std::unordered_set<netip::Prefix>;

  Status ensure_netfilter();
  bool v6() const;
  Result<netlink::Link> lookup_link();
  Status add_ip_rules();
  Status del_ip_rules();
  Status add_address(const netip::Prefix& p);
  Status del_address(const netip::Prefix& p);
  Status add_route(const netip::Prefix& p);
  Status del_route(const netip::Prefix& p);
  netlink::Route route_for(const netip::Prefix& p, int oif) const;
  void check_mwan3();
  void fixup_wsl_mtu();

  std::string tunname_;
  RouterDeps deps_;
  bool closed_ = false;
  PrefixSet addrs_;
  PrefixSet routes_;
  bool ipRuleAvailable_ = false;
  bool fwmaskWorks_ = false;
  uint32_t ipPolicyPrefBase_ = kPolicyBase;
  std::shared_ptr<NetfilterRunner> nfr_;
};

// Set difference: adds every wanted prefix missing from `current`, and, only
// when all adds succeeded, deletes every current prefix no longer wanted.
// Returns the prefixes really installed afterwards and the failure:
// the single error, or "%d add %s failures; first was: %w" /
// "%d delete %s failures; first was: %w".
std::pair<std::unordered_set<netip::Prefix>, Status> sync_prefixes(
    std::string_view kind, const std::unordered_set<netip::Prefix>& current,
    const std::vector<netip::Prefix>& want, const std::function<Status(const netip::Prefix&)>& add,
    const std::function<Status(const netip::Prefix&)>& del, const logger::Logs& logs);

// newUserspaceRouter: the router for the virtual device whose interface name
// `device_name` returns (its failure is returned).
Result<std::unique_ptr<Router>> newUserspaceRouter(const std::function<Result<std::string>()>& device_name,
                                                   RouterDeps deps);

}  // namespace zenmar::router
