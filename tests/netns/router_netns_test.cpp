// The Linux router against the real kernel, in namespaces of its own, on a
// TUN interface "zenmar" (persistent, no process attached). The router's
// netlink socket is opened on a thread inside the namespace and stays bound
// to it; checks read the kernel's state with the ip command.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "netns_fixture.h"
#include "logger/testing/capture.h"
#include "router/linux_router.h"

namespace zenmar::router {
namespace {

using zenmar::testing::Netns;
using zenmar::testing::sh;

// Dereferences the parse result directly; every literal passed in these tests is a valid prefix.
netip::Prefix P(const char* s) { return *netip::Prefix::parse(s); }

// Forwards to the kernel, except a rule listing that fails as on a kernel
// built without policy routing.
class NoPolicyRouting : public RouteOps {
 public:
  explicit NoPolicyRouting(std::shared_ptr<RouteOps> inner) : in_(std::move(inner)) {}
  // Fails every rule listing with EAFNOSUPPORT, whatever the family, while all other operations
  // reach the real kernel through in_; the router then reports policy routing as unavailable.
  Result<std::vector<netlink::Rule>> list_rules(int) override { return fail(Error::from_errno(EAFNOSUPPORT)); }
  Status add_rule(const netlink::Rule& r) override { return in_->add_rule(r); }
  Status delete_rule(const netlink::Rule& r) override { return in_->delete_rule(r); }
  Result<netlink::Link> link_by_name(std::string_view n) override { return in_->link_by_name(n); }
  Status set_link_up(int i, bool up) override { return in_->set_link_up(i, up); }
  Status set_link_mtu(int i, uint32_t m) override { return in_->set_link_mtu(i, m); }
  Status set_promote_secondaries(int i) override { return in_->set_promote_secondaries(i); }
  Status replace_addr(int i, const netip::Prefix& p) override { return in_->replace_addr(i, p); }
  Status delete_addr(int i, const netip::Prefix& p) override { return in_->delete_addr(i, p); }
  Status replace_route(const netlink::Route& r) override { return in_->replace_route(r); }
  Status delete_route(const netlink::Route& r) override { return in_->delete_route(r); }
  Result<std::vector<netlink::Route>> route_get(const netip::Addr& a) override { return in_->route_get(a); }

 private:
  std::shared_ptr<RouteOps> in_;
};

// The stand-in for the firewall runner: IPv6 is usable unless the
// namespace has it disabled.
class NsRunner : public NetfilterRunner {
 public:
  // v6 is fixed once, when the factory in deps() runs, from the namespace's disable_ipv6.
  explicit NsRunner(bool v6) : v6_(v6) {}
  bool HasIPV6() const override { return v6_; }

 private:
  bool v6_;
};

// Each test gets its own namespace with a TUN device and a temporary root directory; TearDown
// compares the host's policy rules and table 52 against the snapshot SetUp took.
class RouterNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Netns::available(&why)) GTEST_SKIP() << why;
    // The snapshot is taken before the namespace exists, so any later difference can only come
    // from the router leaking out of the namespace.
    sh("ip rule show; ip -6 rule show; ip route show table 52", &host_before_);
    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
    ip("tuntap add mode tun name zenmar");
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array; root_
    // becomes d.root, under which tests create marker files such as etc/openwrt_version and
    // mnt/wsl.
    char tmpl[] = "/tmp/zm-root-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
    // A skipped SetUp leaves ns_ empty and no snapshot to compare.
    if (!ns_) return;
    // The host's own rules and table 52 are never touched.
    std::string host_after;
    sh("ip rule show; ip -6 rule show; ip route show table 52", &host_after);
    EXPECT_EQ(host_after, host_before_);
  }

  void ip(const std::string& args) {
    int rc = 0;
    auto out = ns_->ip(args, &rc);
    ASSERT_EQ(rc, 0) << "ip " << args << ": " << out;
  }
  std::string show(const std::string& args) { return ns_->ip(args); }
  // Everything the router may change, for before/after comparisons.
  std::string state() {
    // Concatenates every listing the router may alter, so one string comparison catches any
    // change, such as a second copy of a rule or a replaced address.
    return show("rule show") + show("-6 rule show") + show("route show table 52") + show("-6 route show table 52") +
           show("addr show dev zenmar") + show("route show table main");
  }

  RouterDeps deps(bool fail_rules = false) {
    // Created on a namespace thread so the ops address that namespace even when the router later
    // calls them from the test's own thread.
    auto ops = ns_->run([] { return NewNetlinkOps(); });
    EXPECT_TRUE(ops) << ops.error().text();
    RouterDeps d;
    // With fail_rules, the real ops are wrapped, so only rule listing fails and everything else
    // still reaches the kernel.
    d.ops = fail_rules ? std::make_shared<NoPolicyRouting>(*ops) : *ops;
    d.root = root_;
    // The factory keeps a raw pointer to the namespace, which is valid only while ns_ holds it,
    // i.e. for the test body.
    const Netns* ns = &*ns_;
    d.firewall.New = [ns](logger::Logf, std::string_view) -> Result<std::shared_ptr<NetfilterRunner>> {
      // The value inside the namespace, not the host's, decides HasIPV6. A file that cannot be
      // read gives false; reading 0 gives true, with eof after the number accepted.
      bool v6 = ns->run([] {
        std::ifstream f("/proc/sys/net/ipv6/conf/all/disable_ipv6");
        int disabled = 0;
        f >> disabled;
        return f.good() || f.eof() ? disabled == 0 : false;
      });
      return std::shared_ptr<NetfilterRunner>(std::make_shared<NsRunner>(v6));
    };
    d.logs.Info = log_.logf();
    d.logs.Error = log_.logf();
    return d;
  }
  bool logged(const std::string& line) const { return log_.has(line); }

  std::optional<Netns> ns_;
  std::string root_;
  std::string host_before_;
  logger::Capture log_;
};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }
// The search resumes one character after each match, so overlapping matches count: "aa" in "aaa"
// gives 2.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(RouterNetns, UpSetIdempotentReplaceAndClose) {
  // Snapshotted before the router exists, so Close can be checked against the untouched rules.
  std::string rules_before = show("rule show") + show("-6 rule show");
  linuxRouter r("zenmar", deps());
  EXPECT_TRUE(r.ipRuleAvailable());
  // With no mwan3 markers under root_, the base is 5200, and the four rules below sit at base plus
  // 10, 30, 50 and 70.
  EXPECT_EQ(r.ipPolicyPrefBase(), 5200u);
  ASSERT_TRUE(r.Up());

  // Both address families must get the same four rules.
  for (const char* fam : {"rule show", "-6 rule show"}) {
    auto rules = show(fam);
    EXPECT_TRUE(has(rules, "5210:\tfrom all fwmark 0x80000/0xff0000 lookup main")) << rules;
    EXPECT_TRUE(has(rules, "5230:\tfrom all fwmark 0x80000/0xff0000 lookup default")) << rules;
    EXPECT_TRUE(has(rules, "5250:\tfrom all fwmark 0x80000/0xff0000 unreachable")) << rules;
    EXPECT_TRUE(has(rules, "5270:\tfrom all lookup 52")) << rules;
  }
  EXPECT_TRUE(has(show("link show zenmar"), ",UP")) << show("link show zenmar");

  Config c{{P("10.5.0.2/16"), P("fd5a::2/64")}, {P("10.5.0.0/16"), P("10.6.0.0/16"), P("fd5a::/48")}};
  auto st = r.Set(&c);
  ASSERT_TRUE(st) << st.error().text();
  auto t52 = show("route show table 52");
  EXPECT_TRUE(has(t52, "10.5.0.0/16 dev zenmar")) << t52;
  EXPECT_TRUE(has(t52, "10.6.0.0/16 dev zenmar")) << t52;
  EXPECT_TRUE(has(show("-6 route show table 52"), "fd5a::/48 dev zenmar"));
  EXPECT_TRUE(has(show("addr show dev zenmar"), "inet 10.5.0.2/16"));
  EXPECT_TRUE(has(show("addr show dev zenmar"), "inet6 fd5a::2/64"));

  // The same configuration again changes nothing.
  auto before = state();
  // Setting an unchanged config must leave the kernel untouched, as the full state comparison
  // shows.
  ASSERT_TRUE(r.Set(&c));
  EXPECT_EQ(state(), before);
  // And Up again leaves one copy of each rule.
  ASSERT_TRUE(r.Up());
  // A repeated Up must not duplicate rules: exactly one IPv4 line still points at table 52.
  EXPECT_EQ(count(show("rule show"), "lookup 52"), 1);

  // A new own address replaces the old one; a dropped route goes.
  Config d{{P("10.5.0.3/16"), P("fd5a::2/64")}, {P("10.5.0.0/16"), P("fd5a::/48")}};
  ASSERT_TRUE(r.Set(&d));
  auto addrs = show("-4 addr show dev zenmar");
  EXPECT_EQ(count(addrs, "inet "), 1) << addrs;
  EXPECT_TRUE(has(addrs, "inet 10.5.0.3/16")) << addrs;
  // Read through the namespace's own /proc; the host's /proc would show another interface set.
  EXPECT_TRUE(has(ns_->exec("cat /proc/sys/net/ipv4/conf/zenmar/promote_secondaries"), "1"));
  EXPECT_FALSE(has(show("route show table 52"), "10.6.0.0/16"));

  // A route someone already added is fine; one already gone is fine too.
  ip("route add 10.7.0.0/16 dev zenmar table 52");
  Config e{d.LocalAddrs, {P("10.5.0.0/16"), P("fd5a::/48"), P("10.7.0.0/16")}};
  // Set must accept a route already in table 52 that it did not add.
  ASSERT_TRUE(r.Set(&e));
  ip("route del 10.7.0.0/16 dev zenmar table 52");
  st = r.Set(&d);
  ASSERT_TRUE(st) << st.error().text();

  ASSERT_TRUE(r.Close());
  // Close removes every rule Up added in both families and takes the link down.
  EXPECT_EQ(show("rule show") + show("-6 rule show"), rules_before);
  EXPECT_FALSE(has(show("link show zenmar"), ",UP"));
}

TEST_F(RouterNetns, WithoutPolicyRoutingRoutesGoToMainAndNoRules) {
  std::string rules_before = show("rule show") + show("-6 rule show");
  linuxRouter r("zenmar", deps(/*fail_rules=*/true));
  // The wrapper's failing rule listing makes the router give up on policy routing when it is
  // constructed.
  EXPECT_FALSE(r.ipRuleAvailable());
  EXPECT_TRUE(logged("warning: running without policy routing"));
  ASSERT_TRUE(r.Up());
  Config c{{P("10.5.0.2/16")}, {P("10.8.0.0/16")}};
  ASSERT_TRUE(r.Set(&c));
  EXPECT_EQ(show("rule show") + show("-6 rule show"), rules_before);
  // With no rules steering traffic to table 52, routes land in the main table instead.
  EXPECT_TRUE(has(show("route show table main"), "10.8.0.0/16 dev zenmar")) << show("route show table main");
  EXPECT_FALSE(has(show("route show table 52"), "10.8.0.0/16"));
  // Set(nullptr) removes the routes that the earlier Set added to main.
  ASSERT_TRUE(r.Set(nullptr));
  EXPECT_FALSE(has(show("route show table main"), "10.8.0.0/16"));
  ASSERT_TRUE(r.Close());
  EXPECT_EQ(show("rule show") + show("-6 rule show"), rules_before);
}

TEST_F(RouterNetns, Mwan3OnOpenWrtMovesTheRules) {
  std::filesystem::create_directories(root_ + "/etc/config");
  // OpenWrt and mwan3 are recognised from files under root_ rather than the real /etc.
  std::ofstream(root_ + "/etc/openwrt_version") << "r23497\n";
  std::ofstream(root_ + "/etc/config/mwan3") << "config globals 'globals'\n";
  // mwan3's interface rule: priority 2001 with a mark.
  ip("rule add pref 2001 fwmark 0x100/0x3f00 lookup 1");
  linuxRouter r("zenmar", deps());
  // The marked mwan3 rule at 2001 moves the base to 1300, giving rules at 1310, 1330, 1350 and
  // 1370, all ahead of 2001.
  EXPECT_EQ(r.ipPolicyPrefBase(), 1300u);
  EXPECT_TRUE(logged("mwan3 on openWRT detected, switching policy base priority to 1300"));
  ASSERT_TRUE(r.Up());
  auto rules = show("rule show");
  for (const char* pref : {"1310:", "1330:", "1350:", "1370:"}) EXPECT_TRUE(has(rules, pref)) << rules;
  EXPECT_FALSE(has(rules, "5270:"));
  ASSERT_TRUE(r.Close());
  EXPECT_FALSE(has(show("rule show"), "1370:"));
  // Close removes only its own rules; mwan3's rule stays.
  EXPECT_TRUE(has(show("rule show"), "2001:"));

  // mwan3 installed but its rules carry no mark: the usual base.
  ip("rule del pref 2001");
  // An unmarked rule at 2002 does not trigger the switch, so the base stays 5200.
  ip("rule add pref 2002 lookup 2");
  linuxRouter plain("zenmar", deps());
  EXPECT_EQ(plain.ipPolicyPrefBase(), 5200u);
}

TEST_F(RouterNetns, IPv6SkippedWhenDisabledInTheNamespace) {
  int rc = 0;
  // Written inside the namespace, where the deps() factory later reads it on a namespace thread.
  auto out = ns_->exec("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6", &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string v6_rules_before = show("-6 rule show");
  linuxRouter r("zenmar", deps());
  ASSERT_TRUE(r.Up());
  Config c{{P("10.5.0.2/16"), P("fd5a::2/64")}, {P("10.5.0.0/16"), P("fd5a::/48")}};
  auto st = r.Set(&c);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(has(show("rule show"), "5270:"));
  // IPv6 rules and the IPv6 address are skipped while IPv4 proceeds as usual.
  EXPECT_EQ(show("-6 rule show"), v6_rules_before);
  EXPECT_FALSE(has(show("addr show dev zenmar"), "fd5a::2"));
  EXPECT_TRUE(has(show("addr show dev zenmar"), "10.5.0.2/16"));
  ASSERT_TRUE(r.Close());
}

TEST_F(RouterNetns, WslMtuFixup) {
  // The mnt/wsl directory under root_ marks the environment as WSL for the router.
  std::filesystem::create_directories(root_ + "/mnt/wsl");
  ip("link add eth0 type veth peer name eth0p");
  ip("link set eth0p up");
  ip("link set eth0 mtu 1280 up");
  ip("addr add 192.168.9.2/24 dev eth0");
  ip("route add default via 192.168.9.1 dev eth0");
  { linuxRouter r("zenmar", deps()); }
  EXPECT_TRUE(has(show("link show eth0"), "mtu 1360")) << show("link show eth0");

  // Default route elsewhere: eth0 keeps its MTU.
  ip("link set eth0 mtu 1280");
  ip("link add wan type veth peer name wanp");
  ip("link set wanp up");
  ip("link set wan up");
  ip("addr add 192.168.10.2/24 dev wan");
  // route replace moves the only default route to wan, so eth0 no longer carries it.
  ip("route replace default via 192.168.10.1 dev wan");
  { linuxRouter r("zenmar", deps()); }
  EXPECT_TRUE(logged("fixupWSLMTU: default route is not via eth0"));
  EXPECT_TRUE(has(show("link show eth0"), "mtu 1280"));
}

// The interface vanished before Close (the device was torn down first):
// Close still removes the policy rules, so that nothing is left pointing at
// table 52, and reports the missing interface.
TEST_F(RouterNetns, CloseAfterTheInterfaceWentAwayRemovesTheRules) {
  std::string rules_before = show("rule show") + show("-6 rule show");
  linuxRouter r("zenmar", deps());
  ASSERT_TRUE(r.Up());
  Config c{{P("10.5.0.2/16")}, {P("10.5.0.0/16"), P("fd5a::/48")}};
  ASSERT_TRUE(r.Set(&c));
  ASSERT_TRUE(has(show("rule show"), "lookup 52"));
  // The kernel drops addresses and routes on a deleted link, so only the policy rules remain for
  // Close to clean up.
  ip("link del zenmar");
  auto st = r.Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("bringing interface down, failed to look up link \"zenmar\": "))
      << st.error().text();
  EXPECT_EQ(show("rule show") + show("-6 rule show"), rules_before);
  // Table 52 is empty in both families once the link is gone and Close has run.
  EXPECT_EQ(show("route show table 52") + show("-6 route show table 52"), "");
}

TEST_F(RouterNetns, MissingInterfaceFailsWithoutTouchingTheHost) {
  // No such interface exists in the namespace, so each call below fails at the link lookup;
  // TearDown still checks the host's state.
  linuxRouter r("zm-missing0", deps());
  auto st = r.Up();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("bringing interface up, failed to look up link \"zm-missing0\": "))
      << st.error().text();
  Config c{{P("10.5.0.2/16")}, {P("10.5.0.0/16")}};
  st = r.Set(&c);
  ASSERT_FALSE(st);
  // Set fails at the address step and names the address it was adding.
  EXPECT_TRUE(has(st.error().text(), "adding address 10.5.0.2/16, failed to look up link")) << st.error().text();
  st = r.Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("bringing interface down, failed to look up link \"zm-missing0\": "))
      << st.error().text();
}

}  // namespace
}  // namespace zenmar::router
