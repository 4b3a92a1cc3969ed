// The router's decisions against an in-memory kernel: error texts, set
// difference, rule rows, retries. The real kernel is in tests/netns.
#include "router/linux_router.h"

#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <net/if.h>
#include <sys/socket.h>

#include <map>
#include <set>

#include "base/format.h"
#include "logger/testing/capture.h"

namespace zenmar::router {
namespace {

// Dereferences the parse result without checking it, so only well-formed prefix literals belong
// here.
netip::Prefix P(const char* s) { return *netip::Prefix::parse(s); }

// An in-memory kernel. Rules keep their insertion order, addresses are keyed by (interface index,
// prefix text), and routes are keyed by destination text. Each hook can make one operation fail; a
// hook that returns ok lets the normal fake behaviour run.
class FakeOps : public RouteOps {
 public:
  std::map<std::string, netlink::Link> links;
  std::vector<netlink::Rule> rules;
  std::set<std::pair<int, std::string>> addrs;    // (index, prefix)
  // Only the destination is the key, so a later replace of the same prefix overwrites the table
  // recorded for it.
  std::map<std::string, uint32_t> routes;         // prefix -> table
  std::function<Status(const netlink::Rule&)> add_rule_hook, delete_rule_hook;
  std::function<Status(const netip::Prefix&)> addr_hook, del_addr_hook, del_route_hook;
  bool fail_list_rules = false;
  int up_calls = 0;
  bool link_up = false;

  // fail_list_rules stands for a kernel without multiple tables: every listing fails with
  // EAFNOSUPPORT. The router then reports that policy routing is unavailable.
  Result<std::vector<netlink::Rule>> list_rules(int family) override {
    if (fail_list_rules) return fail(Error::from_errno(EAFNOSUPPORT));
    std::vector<netlink::Rule> out;
    for (const auto& r : rules)
      if (r.family == family) out.push_back(r);
    return out;
  }
  Status add_rule(const netlink::Rule& r) override {
    if (add_rule_hook)
      if (auto st = add_rule_hook(r); !st) return st;
    rules.push_back(r);
    return ok();
  }
  // Matches on family, priority, table and action only, not on the mark, and removes the first
  // match. ENOENT when nothing matches; Up tolerates that error (see RuleFailures).
  Status delete_rule(const netlink::Rule& r) override {
    if (delete_rule_hook)
      if (auto st = delete_rule_hook(r); !st) return st;
    for (auto it = rules.begin(); it != rules.end(); ++it)
      if (it->family == r.family && it->priority == r.priority && it->table == r.table && it->action == r.action) {
        rules.erase(it);
        return ok();
      }
    return fail(Error::from_errno(ENOENT));
  }
  // Unknown names give ENODEV, so clearing `links` stands for a vanished interface.
  Result<netlink::Link> link_by_name(std::string_view name) override {
    auto it = links.find(std::string(name));
    if (it == links.end()) return fail(Error::from_errno(ENODEV));
    return it->second;
  }
  // The index is ignored; only the last requested state and the call count are kept.
  Status set_link_up(int, bool up) override {
    ++up_calls;
    link_up = up;
    return ok();
  }
  Status set_link_mtu(int index, uint32_t mtu) override {
    for (auto& [n, l] : links)
      if (l.index == index) l.mtu = mtu;
    return ok();
  }
  int promote_calls = 0;
  Status set_promote_secondaries(int) override {
    ++promote_calls;
    return ok();
  }
  Status replace_addr(int index, const netip::Prefix& p) override {
    if (addr_hook)
      if (auto st = addr_hook(p); !st) return st;
    addrs.insert({index, p.String()});
    return ok();
  }
  Status delete_addr(int index, const netip::Prefix& p) override {
    if (del_addr_hook)
      if (auto st = del_addr_hook(p); !st) return st;
    addrs.erase({index, p.String()});
    return ok();
  }
  // Has no hook, so adding a route always succeeds.
  Status replace_route(const netlink::Route& r) override {
    routes[r.dst.String()] = r.table;
    return ok();
  }
  // An absent route gives ESRCH; SetDifferenceAndItsFailures shows the router counting that as
  // deleted.
  Status delete_route(const netlink::Route& r) override {
    if (del_route_hook)
      if (auto st = del_route_hook(r.dst); !st) return st;
    if (!routes.erase(r.dst.String())) return fail(Error::from_errno(ESRCH));
    return ok();
  }
  Result<std::vector<netlink::Route>> route_get(const netip::Addr&) override { return std::vector<netlink::Route>{}; }
};

class FakeRunner : public NetfilterRunner {
 public:
  explicit FakeRunner(bool v6) : v6_(v6) {}
  bool HasIPV6() const override { return v6_; }

 private:
  bool v6_;
};

// Wires the router to FakeOps, with interface zm0 at index 7. The marker root and the `ip` search
// path point at /nonexistent so that host files do not steer the router; the rule priorities below
// expect base 5200, not the mwan3 base 1300.
struct Harness {
  std::shared_ptr<FakeOps> ops = std::make_shared<FakeOps>();
  logger::Capture log;  // lines tagged "I " or "E "
  int new_calls = 0;
  bool v6 = true;
  std::function<Status()> new_hook;

  Harness() {
    netlink::Link l;
    l.index = 7;
    l.name = "zm0";
    ops->links["zm0"] = l;
  }
  RouterDeps deps() {
    RouterDeps d;
    d.ops = ops;
    d.search_path = "/nonexistent";
    d.root = "/nonexistent";
    // Captures `this`, so `v6` and `new_hook` are read at call time and the Harness must outlive
    // the router. Counts every creation, so tests can see that a failed runner is not kept.
    d.firewall.New = [this](logger::Logf, std::string_view) -> Result<std::shared_ptr<NetfilterRunner>> {
      ++new_calls;
      if (new_hook)
        if (auto st = new_hook(); !st) return fail(st.error());
      return std::shared_ptr<NetfilterRunner>(std::make_shared<FakeRunner>(v6));
    };
    // The prefixes let tests tell info lines from error lines in the one capture.
    d.logs.Info = log.logf("I ");
    d.logs.Error = log.logf("E ");
    return d;
  }
  bool logged(const std::string& line) const { return log.has(line); }
};

// Renders each rule as one comparable string. An unset mark prints as 0/0, which is how the
// catch-all rule is recognised.
std::vector<std::string> rule_texts(const std::vector<netlink::Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules)
    out.push_back(base::sprintf("%s %d table=%d action=%d mark=%x/%x", r.family == AF_INET ? "v4" : "v6", r.priority,
                                r.table, r.action, r.has_mark ? r.mark : 0, r.has_mark ? r.mask : 0));
  return out;
}

// The rows are base 5200 plus 10/30/50/70: for example 5200+10=5210 looks up 254. The unreachable
// row carries table 0. All IPv4 rows come before all IPv6 rows.
TEST(LinuxRouter, UpInstallsRuleRowsForBothFamilies) {
  Harness h;
  linuxRouter r("zm0", h.deps());
  // The constructor probes the existing rules before any Up.
  EXPECT_TRUE(h.logged("I [v1] policy routing available; found 0 rules"));
  ASSERT_TRUE(r.Up());
  EXPECT_TRUE(h.ops->link_up);
  EXPECT_EQ(h.ops->promote_calls, 1);
  std::vector<std::string> want;
  for (const char* fam : {"v4", "v6"}) {
    want.push_back(base::sprintf("%s 5210 table=254 action=%d mark=80000/ff0000", fam, FR_ACT_TO_TBL));
    want.push_back(base::sprintf("%s 5230 table=253 action=%d mark=80000/ff0000", fam, FR_ACT_TO_TBL));
    want.push_back(base::sprintf("%s 5250 table=0 action=%d mark=80000/ff0000", fam, FR_ACT_UNREACHABLE));
    want.push_back(base::sprintf("%s 5270 table=52 action=%d mark=0/0", fam, FR_ACT_TO_TBL));
  }
  EXPECT_EQ(rule_texts(h.ops->rules), want);

  // A second Up replaces rather than duplicates.
  ASSERT_TRUE(r.Up());
  // 4 rows × 2 families = 8. Up deletes the rows before it adds them, so repeating Up leaves the
  // count unchanged.
  EXPECT_EQ(h.ops->rules.size(), 8u);

  ASSERT_TRUE(r.Close());
  EXPECT_TRUE(h.ops->rules.empty());
  EXPECT_FALSE(h.ops->link_up);
}

// In both families, 5210 fails with EEXIST and 5250 with EPERM. Only EPERM surfaces, and all 8
// adds are still attempted.
TEST(LinuxRouter, RuleFailures) {
  Harness h;
  linuxRouter r("zm0", h.deps());
  int tried = 0;
  // EEXIST is ignored; another failure is returned, but every rule is tried.
  h.ops->add_rule_hook = [&](const netlink::Rule& rule) -> Status {
    ++tried;
    if (rule.priority == 5210) return fail(Error::from_errno(EEXIST));
    if (rule.priority == 5250) return fail(Error::from_errno(EPERM));
    return ok();
  };
  auto st = r.Up();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("adding IP rules: ")) << st.error().text();
  EXPECT_TRUE(base::is(st.error(), std::errc::operation_not_permitted));
  EXPECT_EQ(tried, 8);
  EXPECT_FALSE(h.ops->link_up);  // Up stopped before the interface

  // A deletion failure other than ENOENT stops the install before any add.
  h.ops->add_rule_hook = {};
  tried = 0;
  // With no add hook left, any add would grow `rules`; an unchanged size shows that Up returned at
  // the failed delete.
  h.ops->delete_rule_hook = [&](const netlink::Rule&) -> Status { return fail(Error::from_errno(EIO)); };
  std::size_t before = h.ops->rules.size();
  st = r.Up();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), std::errc::io_error));
  EXPECT_EQ(h.ops->rules.size(), before);
}

// zm1 is not in the fake's links, so every link lookup fails with ENODEV.
TEST(LinuxRouter, UpAndCloseErrorTexts) {
  Harness h;
  Status boom = fail(Error("boom"));
  h.new_hook = [&] { return boom; };
  linuxRouter r("zm1", h.deps());  // no such interface
  auto st = r.Up();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "setting netfilter mode: boom");
  // The runner is created again on the next call.
  h.new_hook = {};
  // The second attempt gets past the runner, because New is called again, and then fails at the
  // link. base::is still finds the errno under the wrapping text.
  st = r.Up();
  ASSERT_FALSE(st);
  EXPECT_EQ(h.new_calls, 2);
  EXPECT_EQ(st.error().text(), base::sprintf("bringing interface up, failed to look up link \"zm1\": %s",
                                             Error::from_errno(ENODEV).text()));
  EXPECT_TRUE(base::is(st.error(), std::errc::no_such_device));
  st = r.Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("bringing interface down, failed to look up link \"zm1\": "));
}

// Without rule listing, the router installs no rules and routes fall back to the main table, 254,
// instead of 52.
TEST(LinuxRouter, WithoutPolicyRoutingRoutesGoToMain) {
  Harness h;
  h.ops->fail_list_rules = true;
  linuxRouter r("zm0", h.deps());
  EXPECT_FALSE(r.ipRuleAvailable());
  EXPECT_TRUE(h.logged("E warning: running without policy routing"));
  // Checked as a prefix with a count of at least one, because the errno text follows it.
  EXPECT_GE(h.log.count("E error querying IP rules (does kernel have IP_MULTIPLE_TABLES?): "), 1);
  ASSERT_TRUE(r.Up());
  EXPECT_TRUE(h.ops->rules.empty());
  Config c{{P("10.5.0.2/16")}, {P("10.5.0.0/16")}};
  ASSERT_TRUE(r.Set(&c));
  EXPECT_EQ(h.ops->routes["10.5.0.0/16"], 254u);
  ASSERT_TRUE(r.Close());
}

TEST(LinuxRouter, SetDifferenceAndItsFailures) {
  Harness h;
  linuxRouter r("zm0", h.deps());
  ASSERT_TRUE(r.Up());
  Config a{{P("10.5.0.2/16")}, {P("10.5.0.0/16"), P("10.6.0.0/16")}};
  ASSERT_TRUE(r.Set(&a));
  EXPECT_EQ(h.ops->routes.size(), 2u);
  // With policy rules in place, routes go to the router's table, 52.
  EXPECT_EQ(h.ops->routes["10.6.0.0/16"], 52u);

  // Two failed additions: the count and kind, the first error wrapped, and
  // the old address stays (no deletions in that call).
  h.ops->addr_hook = [](const netip::Prefix& p) -> Status {
    return fail(Error(base::sprintf("refused %v", p)));
  };
  Config b{{P("10.5.0.3/16"), P("10.5.0.4/16")}, a.Routes};
  auto st = r.Set(&b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("2 add addr failures; first was: adding address 10.5.0.")) << st.error().text();
  EXPECT_TRUE(st.error().text().find(" from tunnel interface: refused 10.5.0.") != std::string::npos);
  EXPECT_TRUE(h.ops->addrs.count({7, "10.5.0.2/16"}));
  EXPECT_EQ(h.ops->addrs.size(), 1u);

  // The next Set retries and now succeeds; the old address goes.
  h.ops->addr_hook = {};
  // The installed set holds only what was really added, so this Set re-adds both new addresses and
  // only now deletes 10.5.0.2.
  ASSERT_TRUE(r.Set(&b));
  EXPECT_EQ(h.ops->addrs, (std::set<std::pair<int, std::string>>{{7, "10.5.0.3/16"}, {7, "10.5.0.4/16"}}));

  // A route already gone counts as deleted; two failed deletions report so.
  h.ops->routes.erase("10.6.0.0/16");
  Config c{b.LocalAddrs, {P("10.5.0.0/16")}};
  ASSERT_TRUE(r.Set(&c));
  h.ops->del_addr_hook = [](const netip::Prefix&) -> Status { return fail(Error("busy")); };
  // A null config is the empty one. Both address deletes fail, yet the route sync runs on its own
  // and empties the routes; each failure is also logged once.
  st = r.Set(nullptr);  // missing configuration: the empty one
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("2 delete addr failures; first was: deleting address 10.5.0."));
  EXPECT_TRUE(h.ops->routes.empty());  // routes were still brought to the empty set
  EXPECT_EQ(h.log.count("E addr del failed: "), 2);
}

// With a runner that lacks IPv6, only the 4 IPv4 rules are installed, and the fd5a entries are
// skipped in both the address and the route sync.
TEST(LinuxRouter, IPv6SkippedWhenRunnerHasNone) {
  Harness h;
  h.v6 = false;
  linuxRouter r("zm0", h.deps());
  ASSERT_TRUE(r.Up());
  EXPECT_EQ(h.ops->rules.size(), 4u);
  for (const auto& rule : h.ops->rules) EXPECT_EQ(rule.family, AF_INET);
  Config c{{P("10.5.0.2/16"), P("fd5a::2/64")}, {P("10.5.0.0/16"), P("fd5a::/48")}};
  ASSERT_TRUE(r.Set(&c));
  EXPECT_EQ(h.ops->addrs.size(), 1u);
  EXPECT_EQ(h.ops->routes.size(), 1u);
  // The skipped IPv6 entries were never recorded, so removing them deletes nothing and raises no
  // error.
  ASSERT_TRUE(r.Set(nullptr));  // removing the skipped IPv6 entries is no error either
  EXPECT_TRUE(h.ops->addrs.empty());
}

// IPv6 prefixes skipped while the firewall runner could not be created are
// not recorded as installed: the next Set, with a runner that has IPv6,
// installs them.
TEST(LinuxRouter, IPv6SkippedWithoutRunnerIsRetried) {
  // Set returns the runner's error unwrapped, but the IPv4 prefixes are still installed. The
  // skipped IPv6 ones are installed by the next Set once New succeeds, both routes in table 52.
  Harness h;
  linuxRouter r("zm0", h.deps());
  h.new_hook = [] { return Status(fail(Error("boom"))); };
  Config c{{P("10.5.0.2/16"), P("fd5a::2/64")}, {P("10.5.0.0/16"), P("fd5a::/48")}};
  auto st = r.Set(&c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "boom");
  EXPECT_EQ(h.ops->addrs, (std::set<std::pair<int, std::string>>{{7, "10.5.0.2/16"}}));
  EXPECT_EQ(h.ops->routes.size(), 1u);

  h.new_hook = {};
  ASSERT_TRUE(r.Set(&c));
  EXPECT_EQ(h.ops->addrs, (std::set<std::pair<int, std::string>>{{7, "10.5.0.2/16"}, {7, "fd5a::2/64"}}));
  EXPECT_EQ(h.ops->routes, (std::map<std::string, uint32_t>{{"10.5.0.0/16", 52}, {"fd5a::/48", 52}}));
}

// Close removes the policy rules and the routes whatever happened to the
// interface; its failures are all reported.
TEST(LinuxRouter, CloseRemovesRulesAndRoutesWhateverTheLink) {
  // `errors` lists the expected beginnings of the joined error's lines, in order; an empty list
  // means Close succeeds.
  struct Case {
    const char* name;
    bool link_gone;
    bool rules_fail;
    std::vector<std::string> errors;  // beginnings of the joined lines
  } cases[] = {
      {"interface present", false, false, {}},
      {"interface gone", true, false, {"bringing interface down, failed to look up link \"zm0\": "}},
      {"interface gone and a rule refused", true, true,
       {"bringing interface down, failed to look up link \"zm0\": ", "busy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    linuxRouter r("zm0", h.deps());
    ASSERT_TRUE(r.Up());
    Config cfg{{P("10.5.0.2/16")}, {P("10.5.0.0/16"), P("10.6.0.0/16"), P("fd5a::/48")}};
    ASSERT_TRUE(r.Set(&cfg));
    ASSERT_EQ(h.ops->rules.size(), 8u);
    ASSERT_EQ(h.ops->routes.size(), 3u);
    if (c.link_gone) h.ops->links.clear();
    if (c.rules_fail) {
      // Refuses only the IPv4 5230 row, so exactly one rule is left and the other 7 deletions
      // still happen.
      h.ops->delete_rule_hook = [](const netlink::Rule& rule) -> Status {
        if (rule.priority == 5230 && rule.family == AF_INET) return fail(Error("busy"));
        return ok();
      };
    }
    auto st = r.Close();
    std::vector<std::string> lines;
    if (!st) {
      std::string text = st.error().text();
      // Splits on '\n'. Because the loop runs while at <= size, text without a newline gives one
      // line: for "a\nb", at=0 yields "a", at=2 yields "b", and at=4 ends the loop.
      for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
      }
    }
    ASSERT_EQ(lines.size(), c.errors.size()) << (st ? "" : st.error().text());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.errors[i])) << lines[i];
    // The routes go even when the link lookup failed.
    EXPECT_TRUE(h.ops->routes.empty());
    // Everything but the refused rule is gone.
    EXPECT_EQ(h.ops->rules.size(), c.rules_fail ? 1u : 0u);
    // When the link is gone, Close cannot reach set_link_up, so link_up stays true from Up; only a
    // present link must end down.
    EXPECT_FALSE(h.ops->link_up && !c.link_gone);
  }
}

TEST(LinuxRouter, SyncPrefixesSingleErrors) {
  std::unordered_set<netip::Prefix> cur{P("10.0.0.0/8")};
  auto failing = [](const netip::Prefix&) -> Status { return fail(Error("nope")); };
  auto fine = [](const netip::Prefix&) -> Status { return ok(); };
  auto [next, st] = sync_prefixes("route", cur, {P("10.0.0.0/8"), P("10.1.0.0/16")}, failing, fine, logger::Logs::Discard());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "nope");  // one failure: the error itself
  EXPECT_EQ(next, cur);
  auto [next2, st2] = sync_prefixes("route", cur, {}, fine, failing, logger::Logs::Discard());
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "nope");
  EXPECT_EQ(next2, cur);
}

// The iptables clean-up runs before the nftables one; "userspace-networking" runs neither.
TEST(Cleanup, BothCleanupsUnlessUserspaceNetworking) {
  std::vector<std::string> calls;
  Firewall fw;
  fw.IPTablesCleanup = [&](logger::Logf) { calls.push_back("iptables"); };
  fw.NfTablesCleanUp = [&](logger::Logf) { calls.push_back("nftables"); };
  cleanup("zenmar", fw);
  EXPECT_EQ(calls, (std::vector<std::string>{"iptables", "nftables"}));
  calls.clear();
  cleanup("userspace-networking", fw);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zenmar::router
