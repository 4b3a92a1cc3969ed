// Firewall detection and clean-up: the runner the Linux router asks whether
// IPv6 can be used through the tunnel, the kernel's IPv6 checks, and the
// removal of what an earlier run left in the packet filter.
//
// This system installs no firewall rules; its names are reserved so that
// the clean-ups can find leftovers: the iptables chains "ts-input" and
// "ts-forward" (table filter) and "ts-postrouting" (table nat), each reached
// from the built-in chain of the same name by a jump rule; the nftables
// tables "ts-filter" and "ts-nat", and the same three chains inside tables
// named "filter" and "nat" (where iptables-nft puts them). The clean-ups
// remove exactly these objects and the jump rules to them.
//
// Every operation logs through the Logf its caller gives. Everything runs in
// the network namespace of the calling thread (netlink sockets and the
// commands it starts alike).
//
// Thread safety: none needed; the router calls from its one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firewall/iptables.h"
#include "logger/logger.h"
#include "netlink/socket.h"
#include "netlink/route.h"
#include "router/netfilter.h"

namespace zenmar::firewall {

// "iptables" or "nftables".
using FirewallMode = std::string;

// The policy rule operations CheckIPRuleSupportsV6 needs.
class RuleClient {
 public:
  virtual ~RuleClient() = default;
  virtual Result<std::vector<netlink::Rule>> List(int family) = 0;
  virtual Status Add(const netlink::Rule& rule) = 0;
  virtual Status Delete(const netlink::Rule& rule) = 0;
};

// The host the module works on. The defaults are the real host; tests point
// the paths at a directory of their own and inject runners and clients.
struct Env {
  std::string root;         // prefix of "/proc/..." and of the distribution markers
  std::string search_path;  // where iptables, ip6tables and modprobe are looked for; empty: $PATH
  CommandRunner run;        // empty: run_command
  // Route netlink for policy rules; empty: a socket in the calling thread's namespace.
  std::function<Result<std::unique_ptr<RuleClient>>()> rules;
  // nftables netlink; empty: a NETLINK_NETFILTER socket.
  std::function<Result<netlink::Socket>()> nft_connect;
};

// The probe rule of CheckIPRuleSupportsV6: IPv6, priority 1234, firewall
// mark 0x80000, table 52 (the subnet's table, under the router's own
// priorities so that it can never shadow them while it exists).
netlink::Rule ProbeRule();

// Creates the runner. Any requested mode is logged and then the host
// decides: nftables on gokrazy, iptables everywhere else. Construction
// errors are returned with the runner left absent.
Result<std::shared_ptr<router::NetfilterRunner>> New(logger::Logf logf, std::string_view mode, const Env& env = {});

// Nil when the kernel supports IPv6 with policy routing; otherwise why not
// ("disable_ipv6 is set", "kernel doesn't support IPv6 policy routing: %w", ...).
Status CheckIPv6(logger::Logf logf, const Env& env = {});
Status CheckIPRuleSupportsV6(logger::Logf logf, const Env& env = {});

// Remove leftovers; never fail (problems are logged).
void IPTablesCleanup(logger::Logf logf, const Env& env = {});
void NfTablesCleanUp(logger::Logf logf, const Env& env = {});

// The bundle the router holds, over the real host.
router::Firewall MakeFirewall();

// Whether the host is a gokrazy appliance: its root file system carries the
// "/gokrazy" directory with the appliance's programs.
bool is_gokrazy(const std::string& root);

// Go-style boolean text: 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> parse_bool(std::string_view text);

}  // namespace zenmar::firewall
