// The firewall module against the real kernel, Debian's iptables (both the
// nf_tables and the legacy variant) and nft, in namespaces of its own: the
// clean-ups remove exactly the leftovers of ours among rules and chains that
// are not ours, and the IPv6 checks read the namespace's configuration and
// leave its policy rules as they were. The module runs on a thread that
// entered the namespace, so its netlink sockets and the commands it starts
// both act there; the host's own ruleset is compared before and after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "firewall/firewall.h"
#include "firewall/iptables.h"
#include "logger/testing/capture.h"
#include "netns_fixture.h"

namespace zenmar::firewall {
namespace {

namespace fs = std::filesystem;
using zenmar::testing::Netns;
using zenmar::testing::sh;

using Logged = logger::Capture;

// A directory where "iptables" and "ip6tables" are one variant of Debian's.
class Variant {
 public:
  explicit Variant(const std::string& suffix) : suffix_(suffix) {
    dir_ = fs::temp_directory_path() / ("zm-fwvariant-" + std::to_string(::getpid()) + suffix);
    fs::create_directories(dir_);
    fs::create_symlink("/usr/sbin/iptables" + suffix, dir_ / "iptables");
    fs::create_symlink("/usr/sbin/ip6tables" + suffix, dir_ / "ip6tables");
  }
  ~Variant() { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }
  std::string cmd(bool v6) const { return std::string(v6 ? "/usr/sbin/ip6tables" : "/usr/sbin/iptables") + suffix_; }

 private:
  std::string suffix_;
  fs::path dir_;
};

class FirewallNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Netns::available(&why)) GTEST_SKIP() << why;
    host_before_ = host_state();
  }
  void TearDown() override {
    if (!host_before_.empty()) {
      EXPECT_EQ(host_state(), host_before_) << "the host's own state changed";
    }
  }
  static std::string host_state() {
    std::string out, s;
    sh("iptables-nft-save 2>/dev/null | grep -v '^#'", &s);
    out += s;
    sh("iptables-legacy-save 2>/dev/null | grep -v '^#'", &s);
    out += s;
    sh("ip6tables-nft-save 2>/dev/null | grep -v '^#'", &s);
    out += s;
    sh("nft list ruleset", &s);
    out += s;
    sh("ip -6 rule show", &s);
    out += s;
    return out.empty() ? "(empty)" : out;
  }
  std::string host_before_;
};

// Leftovers of ours (with contents) and rules and chains that are not ours,
// including a "ts-" chain of another name and a jump to ours with an extra
// match, which is not the rule we installed.
std::string others(const std::string& x);
std::string leftovers(const std::string& x) {
  return x + " -N ts-input && " + x + " -A INPUT -j ts-input && " + x + " -A ts-input -j ACCEPT && " +  //
         x + " -N ts-forward && " + x + " -A FORWARD -j ts-forward && " +                                //
         x + " -t nat -N ts-postrouting && " + x + " -t nat -A POSTROUTING -j ts-postrouting && " +      //
         x + " -t nat -A ts-postrouting -j MASQUERADE && " + others(x);
}
std::string others(const std::string& x) {
  return x + " -N keep && " + x + " -A keep -j RETURN && " + x + " -A INPUT -p tcp --dport 22 -j ACCEPT && " +  //
         x + " -A INPUT -j keep && " + x + " -A FORWARD -j DROP && " +                                          //
         x + " -t nat -N ts-other && " + x + " -t nat -A POSTROUTING -j ts-other";
}

TEST_F(FirewallNetns, IPTablesCleanupRemovesOnlyOurs) {
  for (const char* suffix : {"-nft", "-legacy"}) {
    Variant variant(suffix);
    Netns ns, want;
    ASSERT_TRUE(ns.ok() && want.ok());
    // "want" gets only what is not ours: the state the clean-up must leave.
    for (bool v6 : {false, true}) {
      int rc = 0;
      auto out = ns.exec(leftovers(variant.cmd(v6)), &rc);
      ASSERT_EQ(rc, 0) << out;
      out = want.exec(others(variant.cmd(v6)), &rc);
      ASSERT_EQ(rc, 0) << out;
    }
    Env env;
    env.search_path = variant.path();
    Logged log;
    ns.run([&] { IPTablesCleanup(log.logf(), env); });
    EXPECT_EQ(log.count("linuxfw: clear"), 0) << suffix << "\n" << log.all();
    EXPECT_EQ(log.count("deleting "), 0) << suffix << "\n" << log.all();
    for (bool v6 : {false, true}) {
      for (const char* table : {"filter", "nat"}) {
        auto list = variant.cmd(v6) + " -t " + table + " -S";
        auto got = ns.exec(list);
        EXPECT_EQ(got, want.exec(list)) << suffix << " v6=" << v6 << " " << table;
        EXPECT_EQ(got.find("ts-input"), std::string::npos) << got;
        EXPECT_EQ(got.find("ts-postrouting"), std::string::npos) << got;
      }
    }
    // Nothing left: a second run finds nothing to report but the absent jump
    // rules.
    Logged again;
    ns.run([&] { IPTablesCleanup(again.logf(), env); });
    EXPECT_EQ(again.count("linuxfw: clear"), 0) << suffix << "\n" << again.all();
    EXPECT_EQ(again.count("deleting [-j ts-"), 6) << again.all();
  }
}

// A holder that keeps the xtables lock does not stall us: iptables gives up
// after its bounded wait and the error names the lock. The lock is a file of
// the test's own (XTABLES_LOCKFILE), so no other iptables user on the host
// waits for it; it is released after 30 s in any case, so that an unbounded
// wait shows up as a success after 30 s rather than a hang.
TEST_F(FirewallNetns, IPTablesGivesUpOnAStuckLockHolder) {
  Variant variant("-legacy");
  Netns ns;
  ASSERT_TRUE(ns.ok());
  const std::string lockfile = fs::temp_directory_path() / ("zm-xtlock-" + std::to_string(::getpid()));
  int fd = ::open(lockfile.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread holder([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    ::close(fd);  // releases the lock
  });
  ::setenv("XTABLES_LOCKFILE", lockfile.c_str(), 1);
  auto ipt = IPTables::open(Family::IPv4, variant.path(), nullptr);
  ASSERT_TRUE(ipt) << ipt.error().text();
  auto chains = ns.run([&] { return ipt->ListChains("filter"); });
  ::unsetenv("XTABLES_LOCKFILE");
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  holder.join();
  fs::remove(lockfile);
  ASSERT_FALSE(chains) << "listed while another program held the lock";
  EXPECT_EQ(errCode(&chains.error()), 4);
  EXPECT_NE(chains.error().text().find("xtables lock held by another program for 5 s"), std::string::npos)
      << chains.error().text();
}

TEST_F(FirewallNetns, IPTablesCleanupReportsAChainStillInUse) {
  Netns ns;
  ASSERT_TRUE(ns.ok());
  int rc = 0;
  // A jump to ts-input with a match is not the rule we delete, so the chain
  // stays referenced and cannot go.
  auto out = ns.exec("iptables -N ts-input && iptables -A INPUT -i lo -j ts-input", &rc);
  ASSERT_EQ(rc, 0) << out;
  Logged log;
  ns.run([&] { IPTablesCleanup(log.logf(), Env{}); });
  ASSERT_EQ(log.count("linuxfw: clear iptables: deleting filter/ts-input: running ["), 1) << log.all();
  EXPECT_EQ(log.count("linuxfw: clear ip6tables"), 0) << log.all();
  EXPECT_NE(ns.exec("iptables -S").find("-A INPUT -i lo -j ts-input"), std::string::npos);
}

TEST_F(FirewallNetns, NfTablesCleanUpRemovesOnlyOurs) {
  Netns ns, want;
  ASSERT_TRUE(ns.ok() && want.ok());
  const std::string others_rules = R"(
table ip filter {
  chain INPUT {
    type filter hook input priority 0; policy accept;
    tcp dport 22 accept
    counter jump keep
  }
  chain FORWARD {
    type filter hook forward priority 0; policy accept;
    counter drop
  }
  chain keep {
    counter
  }
}
table ip nat {
  chain POSTROUTING {
    type nat hook postrouting priority 100; policy accept;
  }
  chain ts-other {
  }
}
table ip6 filter {
  chain INPUT {
    type filter hook input priority 0; policy accept;
  }
}
table inet keep {
  chain ts-input {
    counter
  }
}
)";
  // The same tables with ours added: jump rules in the middle of chains,
  // "ts-" tables in several families.
  const std::string with_ours = R"(
table ip ts-filter {
  chain ts-input {
    type filter hook input priority 0;
    counter accept
  }
}
table ip6 ts-nat {
  chain ts-postrouting {
    type nat hook postrouting priority 100;
    masquerade
  }
}
table inet ts-filter {
  chain c {
  }
}
table ip filter {
  chain ts-input {
    counter accept
  }
  chain ts-forward {
  }
  chain keep {
    counter
  }
  chain INPUT {
    type filter hook input priority 0; policy accept;
    tcp dport 22 accept
    counter jump ts-input
    counter jump keep
  }
  chain FORWARD {
    type filter hook forward priority 0; policy accept;
    counter jump ts-forward
    counter drop
  }
}
table ip nat {
  chain ts-postrouting {
    masquerade
  }
  chain POSTROUTING {
    type nat hook postrouting priority 100; policy accept;
    counter jump ts-postrouting
  }
  chain ts-other {
  }
}
table ip6 filter {
  chain ts-input {
  }
  chain INPUT {
    type filter hook input priority 0; policy accept;
    counter jump ts-input
  }
}
table inet keep {
  chain ts-input {
    counter
  }
}
)";
  auto load = [](const Netns& n, const std::string& rules) {
    auto file = fs::temp_directory_path() / ("zm-fwrules-" + n.name());
    std::ofstream(file) << rules;
    int rc = 0;
    auto out = n.exec("nft -f " + file.string(), &rc);
    fs::remove(file);
    return rc == 0 ? std::string() : out;
  };
  ASSERT_EQ(load(ns, with_ours), "");
  ASSERT_EQ(load(want, others_rules), "");

  Logged log;
  ns.run([&] { NfTablesCleanUp(log.logf(), Env{}); });
  auto got = ns.exec("nft list ruleset");
  // Listing order is creation order within a table; compare per table.
  for (const char* table : {"ip filter", "ip nat", "ip6 filter", "inet keep"}) {
    for (const char* chain : {"INPUT", "FORWARD", "POSTROUTING", "keep", "ts-other", "ts-input"}) {
      std::string list = std::string("nft list chain ") + table + " " + chain + " 2>/dev/null";
      EXPECT_EQ(ns.exec(list), want.exec(list)) << table << " " << chain;
    }
  }
  EXPECT_EQ(got.find("ts-filter"), std::string::npos) << got;
  EXPECT_EQ(got.find("ts-nat"), std::string::npos) << got;
  EXPECT_EQ(got.find("ts-forward"), std::string::npos) << got;
  EXPECT_EQ(got.find("ts-postrouting"), std::string::npos) << got;
  EXPECT_EQ(got.find("jump ts-"), std::string::npos) << got;
  // Every table of ours and every chain of ours is gone; what is not ours stays.
  std::string tables = ns.exec("nft list tables"), want_tables = want.exec("nft list tables");
  EXPECT_EQ(tables, want_tables);
  EXPECT_EQ(log.count("cleanup: delete and flush chain ts-input: <nil>"), 2) << log.all();
  EXPECT_EQ(log.count("cleanup: delete and flush chain ts-forward: <nil>"), 1) << log.all();
  EXPECT_EQ(log.count("cleanup: delete and flush chain ts-postrouting: <nil>"), 1) << log.all();
  EXPECT_EQ(log.count("cleanup: flush delete table"), 0) << log.all();
  EXPECT_EQ(log.count("cleanup: did not find"), 0) << log.all();

  // What iptables-nft leaves is what nftables clean-up finds too.
  Netns legacy_free;
  ASSERT_TRUE(legacy_free.ok());
  int rc = 0;
  auto out = legacy_free.exec(leftovers("iptables-nft"), &rc);
  ASSERT_EQ(rc, 0) << out;
  Logged log2;
  legacy_free.run([&] { NfTablesCleanUp(log2.logf(), Env{}); });
  auto after = legacy_free.exec("iptables-nft -S; iptables-nft -t nat -S");
  EXPECT_EQ(after.find("ts-input"), std::string::npos) << after;
  EXPECT_EQ(after.find("ts-forward"), std::string::npos) << after;
  EXPECT_EQ(after.find("ts-postrouting"), std::string::npos) << after;
  EXPECT_NE(after.find("-A INPUT -j keep"), std::string::npos) << after;
  EXPECT_NE(after.find("-A POSTROUTING -j ts-other"), std::string::npos) << after;
}

TEST_F(FirewallNetns, NfTablesCleanUpOnAnEmptyRulesetSaysNothing) {
  Netns ns;
  ASSERT_TRUE(ns.ok());
  Logged log;
  ns.run([&] { NfTablesCleanUp(log.logf(), Env{}); });
  EXPECT_TRUE(log.lines().empty()) << log.all();
  EXPECT_EQ(ns.exec("nft list ruleset"), "");
}

TEST_F(FirewallNetns, CheckIPv6FollowsTheNamespaceSwitch) {
  Netns ns;
  ASSERT_TRUE(ns.ok());
  ns.exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=0");
  Logged log;
  auto st = ns.run([&] { return CheckIPv6(log.logf(), Env{}); });
  EXPECT_TRUE(st) << st.error().text();
  auto runner = ns.run([&] { return New(log.logf(), "", Env{}); });
  ASSERT_TRUE(runner) << runner.error().text();
  EXPECT_TRUE((*runner)->HasIPV6()) << log.all();

  ns.exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
  st = ns.run([&] { return CheckIPv6(log.logf(), Env{}); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disable_ipv6 is set");
  Logged log2;
  runner = ns.run([&] { return New(log2.logf(), "", Env{}); });
  ASSERT_TRUE(runner) << runner.error().text();
  EXPECT_FALSE((*runner)->HasIPV6());
  EXPECT_EQ(log2.count("disabling tunneled IPv6 due to system IPv6 config: disable_ipv6 is set"), 1) << log2.all();
}

TEST_F(FirewallNetns, CheckIPRuleSupportsV6LeavesTheRulesAsTheyWere) {
  Netns ns;
  ASSERT_TRUE(ns.ok());
  // With the default rules the listing answers.
  auto before = ns.ip("-6 rule show");
  Logged log;
  auto st = ns.run([&] { return CheckIPRuleSupportsV6(log.logf(), Env{}); });
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(log.count("[v1] kernel supports IPv6 policy routing (found 2 rules)"), 1) << log.all();
  EXPECT_EQ(ns.ip("-6 rule show"), before);

  // Without any rule only the probe tells; it must not stay.
  int rc = 0;
  ns.ip("-6 rule del pref 32766", &rc);
  ASSERT_EQ(rc, 0);
  ns.ip("-6 rule del pref 0", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(ns.ip("-6 rule show"), "");
  Logged log2;
  st = ns.run([&] { return CheckIPRuleSupportsV6(log2.logf(), Env{}); });
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(log2.lines().empty()) << log2.all();
  EXPECT_EQ(ns.ip("-6 rule show"), "");
}

}  // namespace
}  // namespace zenmar::firewall
