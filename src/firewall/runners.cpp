// The two runners and the choice between them.
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/format.h"
#include "firewall/firewall.h"
#include "netlink/nftables.h"

namespace zenmar::firewall {

namespace {

// iptables/ip6tables commands for the host's filter.
class iptablesRunner final : public router::NetfilterRunner {
 public:
  // new_iptables_runner sets this once the IPv4 command is found; if it is not found, no runner is
  // returned.
  std::optional<IPTables> ipt4;
  std::optional<IPTables> ipt6;  // absent when IPv6 is off
  // v6Available needs a listable IPv6 filter table; v6NATAvailable is probed only once that holds.
  bool v6Available = false;
  bool v6NATAvailable = false;

  bool HasIPV6() const override { return v6Available; }
};

// One family's tables as nftables names them.
struct nftable {
  uint8_t Proto;
  std::string Filter = "filter";
  std::string Nat = "nat";
};

class nftablesRunner final : public router::NetfilterRunner {
 public:
  explicit nftablesRunner(netlink::Socket c) : conn(std::move(c)) {}
  netlink::Socket conn;
  nftable nft4{netlink::kNfprotoIPv4};
  std::optional<nftable> nft6;  // absent when IPv6 is off
  bool v6Available = false;
  bool v6NATAvailable = false;

  bool HasIPV6() const override { return v6Available; }
};

// Reports whether any whole line of the file equals want. readable tells a file that could not be
// opened (false) apart from one that merely lacks the line.
bool has_line(const std::string& path, std::string_view want, bool& readable) {
  std::ifstream in(path);
  readable = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line))
    if (line == want) return true;
  return false;
}

// Whether ip6tables can reach a nat table, asking the kernel three ways.
bool probe_v6_nat(logger::Logf& logf, const IPTables& ipt6, const Env& env) {
  // Listing nat chains is tried first. Next comes the kernel's table-name list, where an
  // unreadable file ends the probe with false. Last, ip6table_nat is loaded through modprobe,
  // which counts only if that command succeeds.
  if (ipt6.ListChains("nat")) return true;
  bool readable = false;
  bool listed = has_line(env.root + "/proc/net/ip6_tables_names", "nat", readable);
  if (!readable) return false;
  if (listed) {
    logf("[unexpected] listing nat chains failed, but /proc/net/ip6_tables_name reports a nat table existing");
    return true;
  }
  auto modprobe = look_path("modprobe", env.search_path);
  if (!modprobe) return false;
  // The runner injected through env is used when set, so tests never start modprobe.
  auto run = env.run ? env.run : CommandRunner(run_command);
  if (!run({*modprobe, "ip6table_nat"})) return false;
  logf("[unexpected] listing nat chains failed, but modprobe ip6table_nat succeeded");
  return true;
}

// Failing to find or open the IPv4 command fails the whole runner. IPv6 problems found by
// CheckIPv6 or look_path only turn IPv6 off, with a log line, but a failure to open ip6tables
// after look_path found it is returned as an error.
Result<std::shared_ptr<router::NetfilterRunner>> new_iptables_runner(logger::Logf logf, const Env& env) {
  auto r = std::make_shared<iptablesRunner>();
  auto ipt4 = IPTables::open(Family::IPv4, env.search_path, env.run);
  if (!ipt4) return fail(ipt4.error());
  r->ipt4 = std::move(*ipt4);

  bool supports_v6 = false;
  auto v6err = CheckIPv6(logf, env);
  auto ip6path = look_path("ip6tables", env.search_path);
  if (!v6err) {
    logf("disabling tunneled IPv6 due to system IPv6 config: %v", v6err.error());
  } else if (!ip6path) {
    logf("disabling tunneled IPv6 due to missing ip6tables: %v", errorf("path not found: %w", ip6path.error()));
  } else {
    supports_v6 = true;
  }

  bool v6filter = false, v6nat = false;
  if (supports_v6) {
    auto ipt6 = IPTables::open(Family::IPv6, env.search_path, env.run);
    if (!ipt6) return fail(ipt6.error());
    r->ipt6 = std::move(*ipt6);
    // A failed filter listing leaves v6filter false, which also skips the nat probe and marks IPv6
    // unavailable.
    if (auto chains = r->ipt6->ListChains("filter"); chains) {
      v6filter = true;
    } else {
      logf("ipv6 unavailable due to missing filter table: %s", chains.error());
    }
    if (v6filter) v6nat = probe_v6_nat(logf, *r->ipt6, env);
    logf("v6filter = %v, v6nat = %v", v6filter, v6nat);
  }
  r->v6Available = v6filter;
  r->v6NATAvailable = v6nat;
  return std::shared_ptr<router::NetfilterRunner>(r);
}

// env.nft_connect, when set, replaces opening a NETLINK_NETFILTER socket.
Result<netlink::Socket> nft_connect(const Env& env) {
  if (env.nft_connect) return env.nft_connect();
  return netlink::Socket::open(NETLINK_NETFILTER);
}

// Nothing is probed here: when CheckIPv6 passes, IPv6 filtering and NAT are both reported
// available, and nft6 is added.
Result<std::shared_ptr<router::NetfilterRunner>> new_nftables_runner(logger::Logf logf, const Env& env) {
  auto conn = nft_connect(env);
  if (!conn) return fail(errorf("nftables connection: %w", conn.error()));
  auto r = std::make_shared<nftablesRunner>(std::move(*conn));
  bool supports_v6 = false;
  if (auto st = CheckIPv6(logf, env); !st) {
    logf("disabling tunneled IPv6 due to system IPv6 config: %v", st.error());
  } else {
    supports_v6 = true;
    r->nft6 = nftable{netlink::kNfprotoIPv6};
    logf("v6nat availability: true");
  }
  r->v6Available = r->v6NATAvailable = supports_v6;
  return std::shared_ptr<router::NetfilterRunner>(r);
}

}  // namespace

// True only when stat succeeds on root + "/gokrazy" and finds a directory; any stat error counts
// as false.
bool is_gokrazy(const std::string& root) {
  struct stat st{};
  return ::stat((root + "/gokrazy").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mode is only logged. The runner is nftables when is_gokrazy holds for env.root, and iptables
// otherwise.
Result<std::shared_ptr<router::NetfilterRunner>> New(logger::Logf logf, std::string_view mode, const Env& env) {
  FirewallMode chosen;
  if (is_gokrazy(env.root)) {
    logf("GoKrazy should use nftables.");
    chosen = "nftables";
  } else {
    logf("using firewall mode pref %s", mode);
    logf("default choosing iptables");
    chosen = "iptables";
  }
  if (chosen == "nftables") return new_nftables_runner(logf, env);
  return new_iptables_runner(logf, env);
}

// The bound functions call the overloads that take no Env argument.
router::Firewall MakeFirewall() {
  router::Firewall fw;
  fw.New = [](logger::Logf logf, std::string_view mode) { return New(std::move(logf), mode); };
  fw.IPTablesCleanup = [](logger::Logf logf) { IPTablesCleanup(std::move(logf)); };
  fw.NfTablesCleanUp = [](logger::Logf logf) { NfTablesCleanUp(std::move(logf)); };
  return fw;
}

}  // namespace zenmar::firewall
