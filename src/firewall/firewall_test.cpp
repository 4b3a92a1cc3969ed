// The mode choice, the iptables and nftables runners' IPv6 decisions, the
// kernel checks (over a fake /proc and an injected rule client), and the
// nftables clean-up's reaction to a connection or answers it cannot use.
#include "firewall/firewall.h"

#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "logger/testing/capture.h"
#include "netlink/testing/fake_kernel.h"

namespace zenmar::firewall {
namespace {

namespace fs = std::filesystem;

using Logged = logger::Capture;

// A host of our own: a root with /proc files and a directory of tools.
class FakeHost {
 public:
  // The pid and a per-process counter make each root unique, so the hosts a loop creates never
  // share files. The default disable_ipv6 of "0" lets CheckIPv6 pass unless a case overwrites it.
  FakeHost() {
    root_ = fs::temp_directory_path() / ("zm-fwhost-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fs::create_directories(root_ / "bin");
    write("proc/sys/net/ipv6/conf/all/disable_ipv6", "0\n");
  }
  ~FakeHost() { fs::remove_all(root_); }
  // Parent directories are created first, so any relative path can be written, and existing
  // content is replaced.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // The link target exists, so a lookup in bin() finds the tool by name; the tests inject env.run
  // for commands.
  void tool(const char* name) { fs::create_symlink("/bin/true", root_ / "bin" / name); }
  // remove_all deletes whole trees, so passing "proc/sys/net/ipv6" makes the stat in CheckIPv6
  // fail.
  void remove(const std::string& rel) { fs::remove_all(root_ / rel); }
  std::string root() const { return root_.string(); }
  std::string bin() const { return (root_ / "bin").string(); }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

// Policy rules in memory.
struct FakeRules : RuleClient {
  // The state lives outside the client because env.rules builds a new FakeRules on each open. The
  // test keeps reading rules and calls after that client is gone.
  struct Shared {
    std::vector<netlink::Rule> rules;
    std::vector<std::string> calls;
    std::optional<Error> list_error, add_error;
  };
  explicit FakeRules(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Records "list <family>"; AF_INET6 is 10 on Linux, hence "list 10" in the expected calls.
  Result<std::vector<netlink::Rule>> List(int family) override {
    s_->calls.push_back("list " + std::to_string(family));
    if (s_->list_error) return fail(*s_->list_error);
    return s_->rules;
  }
  Status Add(const netlink::Rule& r) override {
    s_->calls.push_back("add " + std::to_string(r.priority));
    if (s_->add_error) return fail(*s_->add_error);
    s_->rules.push_back(r);
    return ok();
  }
  // Matches on priority only and removes the first match. A missing rule gives ENOENT, which
  // CheckIPRuleSupportsV6 ignores on its leftover delete.
  Status Delete(const netlink::Rule& r) override {
    s_->calls.push_back("del " + std::to_string(r.priority));
    auto it = std::find_if(s_->rules.begin(), s_->rules.end(), [&](auto& x) { return x.priority == r.priority; });
    if (it == s_->rules.end()) return fail(Error::from_errno(ENOENT));
    s_->rules.erase(it);
    return ok();
  }
  std::shared_ptr<Shared> s_;
};

// Leaves run and nft_connect empty, so the defaults apply unless a test assigns them.
Env env_for(const FakeHost& host, std::shared_ptr<FakeRules::Shared> rules) {
  Env env;
  env.root = host.root();
  env.search_path = host.bin();
  env.rules = [rules]() -> Result<std::unique_ptr<RuleClient>> { return std::make_unique<FakeRules>(rules); };
  return env;
}

// A single IPv6 rule makes List non-empty, so CheckIPRuleSupportsV6 answers without probing and
// logs "found 1 rules".
std::shared_ptr<FakeRules::Shared> one_rule() {
  auto s = std::make_shared<FakeRules::Shared>();
  netlink::Rule main;
  main.family = AF_INET6;
  main.priority = 32766;
  s->rules.push_back(main);
  return s;
}

TEST(ParseBool, GoForms) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parse_bool(t), true) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parse_bool(f), false) << f;
  // No trimming happens here: " 1" and "01" are refused, while check_switch trims before calling.
  for (auto bad : {"", "yes", "tRUE", "2", " 1", "01"}) EXPECT_EQ(parse_bool(bad), std::nullopt) << bad;
}

TEST(CheckIPv6, SwitchesAndPolicyRouting) {
  struct Case {
    const char* what;
    std::optional<std::string> disable_ipv6;    // nullopt: no /proc/sys/net/ipv6 at all
    std::optional<std::string> disable_policy;  // nullopt: file absent
    bool list_fails;
    std::string want;  // "" for success, else the error's text (prefix)
  };
  const Case cases[] = {
      {"ipv6 enabled", "0\n", std::nullopt, false, ""},
      {"disabled", "1\n", std::nullopt, false, "disable_ipv6 is set"},
      {"disabled, word form", " true ", std::nullopt, false, "disable_ipv6 is set"},
      {"not a boolean", "maybe\n", std::nullopt, false, "disable_ipv6 has invalid bool"},
      {"policy disabled", "0", "1\n", false, "disable_policy is set"},
      {"policy not a boolean", "0", "x\n", false, "disable_policy has invalid bool"},
      {"policy enabled", "0", "0\n", false, ""},
      {"no ipv6 in the kernel", std::nullopt, std::nullopt, false, "stat "},
      {"rule listing refused", "0", std::nullopt, true,
       "kernel doesn't support IPv6 policy routing: querying IPv6 policy routing rules: "},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // With no ipv6 directory the stat fails first, hence the expected prefix "stat ".
    if (!c.disable_ipv6) host.remove("proc/sys/net/ipv6");
    else host.write("proc/sys/net/ipv6/conf/all/disable_ipv6", *c.disable_ipv6);
    if (c.disable_policy) host.write("proc/sys/net/ipv6/conf/all/disable_policy", *c.disable_policy);
    auto rules = one_rule();
    // A failing listing is wrapped twice: first by CheckIPRuleSupportsV6, then by CheckIPv6.
    if (c.list_fails) rules->list_error = Error::from_errno(EAFNOSUPPORT);
    Logged log;
    auto st = CheckIPv6(log.logf(), env_for(host, rules));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().text();
      // Every success case goes through the non-empty listing of one_rule, so this log line is
      // expected each time.
      EXPECT_TRUE(log.has("[v1] kernel supports IPv6 policy routing (found 1 rules)")) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_TRUE(st.error().text().starts_with(c.want)) << c.what << ": " << st.error().text();
    }
  }
}

TEST(CheckIPRuleSupportsV6, ProbeRuleAddedAndRemovedWhenNoRules) {
  FakeHost host;
  auto rules = std::make_shared<FakeRules::Shared>();
  auto env = env_for(host, rules);
  Logged log;
  ASSERT_TRUE(CheckIPRuleSupportsV6(log.logf(), env));
  // The first delete removes a leftover probe and fails here with ENOENT. The add and the second
  // delete then run.
  EXPECT_EQ(rules->calls, (std::vector<std::string>{"list 10", "del 1234", "add 1234", "del 1234"}));
  EXPECT_TRUE(rules->rules.empty());
  auto probe = ProbeRule();
  EXPECT_EQ(probe.family, AF_INET6);
  EXPECT_EQ(probe.table, 52u);
  EXPECT_EQ(probe.mark, 0x80000u);

  // The add's result is the answer, wrapped by CheckIPv6.
  rules->calls.clear();
  // CheckIPv6 wraps with %w, so the errno stays reachable through base::is.
  rules->add_error = Error::from_errno(EAFNOSUPPORT);
  auto st = CheckIPv6(log.logf(), env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("kernel doesn't support IPv6 policy routing: ")) << st.error().text();
  EXPECT_TRUE(base::is(st.error(), std::errc::address_family_not_supported));
  // The cleanup delete still runs after a failed add.
  EXPECT_EQ(rules->calls.back(), "del 1234");
}

TEST(New, ModeChoiceAndIPv6Decisions) {
  FakeHost host;
  host.tool("iptables");
  host.tool("ip6tables");
  host.tool("modprobe");
  host.write("proc/net/ip6_tables_names", "filter\nmangle\n");
  auto env = env_for(host, one_rule());
  struct Case {
    const char* what;
    bool filter_ok, nat_ok, modprobe_ok;
    const char* names;  // content of ip6_tables_names, nullptr: absent
    bool want_v6;
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {"all there", true, true, false, "filter\n", true, {"v6filter = true, v6nat = true"}},
      {"no v6 filter", false, true, false, "filter\n", false,
       {"ipv6 unavailable due to missing filter table: running [" + host.bin() +
            "/ip6tables -t filter -S --wait 5]: exit status 3",
        "v6filter = false, v6nat = false"}},
      {"nat listed in /proc", true, false, false, "filter\nnat\n", true,
       {"[unexpected] listing nat chains failed, but /proc/net/ip6_tables_name reports a nat table existing",
        "v6filter = true, v6nat = true"}},
      {"nat after modprobe", true, false, true, "filter\n", true,
       {"[unexpected] listing nat chains failed, but modprobe ip6table_nat succeeded", "v6filter = true, v6nat = true"}},
      {"no nat", true, false, false, "filter\n", true, {"v6filter = true, v6nat = false"}},
      {"no names file", true, false, true, nullptr, true, {"v6filter = true, v6nat = false"}},
  };
  for (const auto& c : cases) {
    // One host and env serve all cases, so each case rewrites or removes the names file itself.
    if (c.names) host.write("proc/net/ip6_tables_names", c.names);
    else host.remove("proc/net/ip6_tables_names");
    // env.run is reassigned per case and captures c by reference, so each New call sees its own
    // case. argv[2] is the table, because run builds {path, "-t", table, ...}.
    env.run = [&](const std::vector<std::string>& argv) -> Result<CommandOutput> {
      // The exit_status_category makes errCode return 3 for this error.
      auto exit3 = fail(Error(std::error_code(3, exit_status_category()), "exit status 3"));
      bool v6 = argv[0].ends_with("/ip6tables");
      if (argv[0].ends_with("/modprobe")) {
        EXPECT_EQ(argv, (std::vector<std::string>{host.bin() + "/modprobe", "ip6table_nat"}));
        if (c.modprobe_ok) return CommandOutput{};
        return exit3;
      }
      if (v6 && argv[2] == "filter" && !c.filter_ok) return exit3;
      if (v6 && argv[2] == "nat" && !c.nat_ok) return exit3;
      // Any other command succeeds with a one-line listing.
      return CommandOutput{"-P INPUT ACCEPT\n", ""};
    };
    Logged log;
    auto r = New(log.logf(), "", env);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ((*r)->HasIPV6(), c.want_v6) << c.what;
    // An empty mode is still logged, leaving the trailing space. The host has no /gokrazy, so
    // iptables is chosen.
    EXPECT_EQ(log.lines()[0], "using firewall mode pref ");
    EXPECT_EQ(log.lines()[1], "default choosing iptables");
    for (const auto& want : c.want_lines) EXPECT_TRUE(log.has(want)) << c.what << " lacks " << want << "\n" << log.all();
  }
}

TEST(New, IPv6OffWithoutSystemSupportOrIp6tables) {
  FakeHost host;
  host.tool("iptables");
  auto env = env_for(host, one_rule());
  env.run = [](const std::vector<std::string>& argv) -> Result<CommandOutput> {
    // The check fails the test whenever ip6tables would run.
    EXPECT_FALSE(argv[0].ends_with("ip6tables")) << "IPv6 is off: ip6tables must not run";
    return CommandOutput{};
  };
  Logged log;
  auto r = New(log.logf(), "", env);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->HasIPV6());
  EXPECT_TRUE(log.has("disabling tunneled IPv6 due to missing ip6tables: path not found: exec: \"ip6tables\": "
                      "executable file not found in $PATH"))
      << log.all();

  host.tool("ip6tables");
  // With ip6tables now present, the system switch alone turns IPv6 off.
  host.write("proc/sys/net/ipv6/conf/all/disable_ipv6", "1\n");
  Logged log2;
  r = New(log2.logf(), "", env);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->HasIPV6());
  EXPECT_TRUE(log2.has("disabling tunneled IPv6 due to system IPv6 config: disable_ipv6 is set")) << log2.all();

  // Without iptables there is no runner.
  host.remove("bin/iptables");
  Logged log3;
  r = New(log3.logf(), "", env);
  ASSERT_FALSE(r);
  // open fails at the lookup, so no "running" wrapper appears.
  EXPECT_EQ(r.error().text(), "path not found: exec: \"iptables\": executable file not found in $PATH");
}

TEST(New, GokrazyUsesNftables) {
  FakeHost host;
  // Writing a file under gokrazy creates the /gokrazy directory that is_gokrazy looks for.
  host.write("gokrazy/init", "");
  auto rules = one_rule();
  auto env = env_for(host, rules);
  int connects = 0;
  // Counts connections so the test can check that New opens exactly one.
  env.nft_connect = [&]() -> Result<netlink::Socket> {
    ++connects;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(Error::from_errno(errno));
    ::close(sv[1]);
    return netlink::Socket::adopt(sv[0]);
  };
  env.run = [](const std::vector<std::string>&) -> Result<CommandOutput> {
    ADD_FAILURE() << "nftables mode runs no command";
    return CommandOutput{};
  };
  Logged log;
  auto r = New(log.logf(), "", env);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(connects, 1);
  EXPECT_TRUE((*r)->HasIPV6());
  EXPECT_EQ(log.lines().front(), "GoKrazy should use nftables.");
  EXPECT_TRUE(log.has("v6nat availability: true"));
  EXPECT_FALSE(log.has("default choosing iptables"));

  // No newline is needed, since check_switch trims the text.
  host.write("proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  Logged log2;
  r = New(log2.logf(), "", env);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->HasIPV6());
  EXPECT_TRUE(log2.has("disabling tunneled IPv6 due to system IPv6 config: disable_ipv6 is set"));

  env.nft_connect = []() -> Result<netlink::Socket> { return fail(Error::from_errno(EPROTONOSUPPORT)); };
  r = New(log2.logf(), "", env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("nftables connection: ")) << r.error().text();
}

// A kernel that answers every request with the same bytes, the request's
// sequence number patched into every message of the answer.
netlink::testing::FakeKernel::Answer same_answer(std::vector<uint8_t> answer) {
  // Each request gets a fresh copy. The walk reads each 16-byte header's length at offset 0,
  // writes the sequence number at offset 8, and steps by the length rounded up to 4: 20 steps 20,
  // 22 steps 24.
  return [answer = std::move(answer)](const std::vector<netlink::Message>& request) {
    auto a = answer;
    uint32_t seq = request.empty() ? 0 : request.front().seq;
    for (std::size_t pos = 0; pos + 16 <= a.size();) {
      std::memcpy(a.data() + pos + 8, &seq, 4);
      uint32_t len = 0;
      std::memcpy(&len, a.data() + pos, 4);
      // A length under a header would stop the walk from advancing, as with the 8-byte case below.
      if (len < 16) break;
      pos += (len + 3) & ~3u;
    }
    return std::vector<std::vector<uint8_t>>{a};
  };
}

TEST(NfTablesCleanUp, UnusableConnectionOrAnswersAreLoggedOnly) {
  {
    Env env;
    env.nft_connect = []() -> Result<netlink::Socket> {
      return fail(Error::from_errno(EPROTONOSUPPORT, "netlink socket"));
    };
    Logged log;
    NfTablesCleanUp(log.logf(), env);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("cleanup: nftables connection: netlink socket: ")) << log.lines()[0];
  }
  // Answers to the table listing: a header claiming more than was sent, a
  // table without a name, an attribute running past its message, an error.
  auto msg = [](uint32_t len, uint16_t type, std::vector<uint8_t> body) {
    // Only the length (offset 0) and type (offset 4) are set; the sequence number is patched later
    // by same_answer.
    uint8_t header[16] = {};
    std::memcpy(header, &len, 4);
    std::memcpy(header + 4, &type, 2);
    std::vector<uint8_t> m(header, header + 16);
    m.insert(m.end(), body.begin(), body.end());
    return m;
  };
  // nfnetlink packs the subsystem into the high byte of the message type and the message into the
  // low byte.
  const uint16_t newtable = (10 << 8) | 0;
  int32_t eperm = -EPERM;
  // 20 bytes: a signed error code followed by 16 zero bytes, so 36 = 16 + 20.
  std::vector<uint8_t> eperm_body(20, 0);
  std::memcpy(eperm_body.data(), &eperm, 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
  };
  // 200 exceeds the 20 bytes sent. 8 is below a header. The 20-byte table carries only its 4-byte
  // body. The attribute claims 64 bytes where its 28-byte message leaves 8.
  const Case cases[] = {
      {"length beyond the datagram", msg(200, newtable, {2, 0, 0, 0})},
      {"length below a header", msg(8, newtable, {})},
      {"table without a name", msg(20, newtable, {2, 0, 0, 0})},
      {"attribute past its message", msg(28, newtable, {2, 0, 0, 0, 0x40, 0, 1, 0, 'f', 'i', 'l', 't'})},
      {"kernel refuses", msg(36, NLMSG_ERROR, eperm_body)},
  };
  for (const auto& c : cases) {
    // The end of the dump follows, so that the listing is not left waiting.
    auto answer = c.answer;
    std::vector<uint8_t> done = msg(20, NLMSG_DONE, {0, 0, 0, 0});
    answer.insert(answer.end(), done.begin(), done.end());
    netlink::testing::FakeKernel k(same_answer(answer));
    Env env;
    env.nft_connect = [&]() -> Result<netlink::Socket> { return k.conn(); };
    Logged log;
    NfTablesCleanUp(log.logf(), env);
    // The listing fails, so the clean-up stops before touching any table and logs just one line.
    ASSERT_EQ(log.lines().size(), 1u) << c.what << "\n" << log.all();
    EXPECT_TRUE(log.lines()[0].starts_with("cleanup: list tables: ")) << c.what << ": " << log.lines()[0];
  }
}

}  // namespace
}  // namespace zenmar::firewall
