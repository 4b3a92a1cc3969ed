// The port mapper against a real gateway: miniupnpd (nftables flavour,
// NAT-PMP and PCP on) in a gateway namespace between a LAN namespace, where
// the client runs, and a WAN namespace.
//
//   LAN 192.168.77.2 --veth-- 192.168.77.1 [gateway] 20.0.0.1 --veth-- 20.0.0.2 WAN
//
// miniupnpd refuses to map when its WAN address is private or reserved, so
// the WAN side carries an ordinary unicast address; nothing is ever sent
// there (the client only talks to 192.168.77.1:5351). Root and miniupnpd
// are needed; without them the tests are skipped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../netns/netns_fixture.h"
#include "base/clock.h"
#include "logger/testing/capture.h"
#include "portmapper/portmapper.h"

namespace zenmar::portmapper {
namespace {

using namespace std::chrono_literals;
using netip::Addr;
using testing::Netns;
using testing::sh;

const char* kNftSkeleton = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

const char* kConfig = R"(ext_ifname=gwwan
listening_ip=gwlan
enable_natpmp=yes
enable_upnp=no
ipv6_disable=yes
secure_mode=yes
system_uptime=no
min_lifetime=120
max_lifetime=86400
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// miniupnpd running in the gateway namespace; stopped (by its process id)
// when this goes, before the namespaces are deleted.
class Miniupnpd {
 public:
  explicit Miniupnpd(const Netns& gw) {
    char tmpl[] = "/tmp/zm-portmap-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::ofstream(dir_ + "/miniupnpd.conf") << kConfig;
    std::string out;
    sh("ip netns exec " + gw.name() + " miniupnpd -f " + dir_ + "/miniupnpd.conf -d -P " + dir_ +
           "/miniupnpd.pid >" + dir_ + "/log 2>&1 & echo $!",
       &out);
    pid_ = std::atoi(out.c_str());
    // Listening once the log says so.
    for (int i = 0; i < 100 && log().find("Listening for NAT-PMP") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Miniupnpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) {
        ::waitpid(pid_, nullptr, WNOHANG);
        std::this_thread::sleep_for(20ms);
      }
      if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
    }
    if (!dir_.empty()) sh("rm -rf " + dir_);
  }
  bool listening() const { return pid_ > 0 && log().find("Listening for NAT-PMP") != std::string::npos; }
  std::string log() const { return dir_.empty() ? "" : read_file(dir_ + "/log"); }

 private:
  std::string dir_;
  int pid_ = 0;
};

class MiniupnpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Netns::available(&why)) GTEST_SKIP() << why;
    if (sh("command -v miniupnpd") != 0 || sh("command -v nft") != 0) GTEST_SKIP() << "miniupnpd or nft missing";
    lan_ = std::make_unique<Netns>();
    gw_ = std::make_unique<Netns>();
    wan_ = std::make_unique<Netns>();
    ASSERT_TRUE(lan_->ok() && gw_->ok() && wan_->ok());
    int rc = 0;
    auto must = [&](const Netns& ns, const std::string& args) {
      auto out = ns.ip(args, &rc);
      ASSERT_EQ(0, rc) << "ip " << args << ": " << out;
    };
    must(*lan_, "link add lan0 type veth peer name gwlan netns " + gw_->name());
    must(*gw_, "link add gwwan type veth peer name wan0 netns " + wan_->name());
    must(*lan_, "addr add 192.168.77.2/24 dev lan0");
    must(*lan_, "link set lan0 up");
    must(*lan_, "route add default via 192.168.77.1");
    must(*gw_, "addr add 192.168.77.1/24 dev gwlan");
    must(*gw_, "link set gwlan up");
    must(*gw_, "addr add 20.0.0.1/24 dev gwwan");
    must(*gw_, "link set gwwan up");
    must(*gw_, "route add default via 20.0.0.2");
    must(*wan_, "addr add 20.0.0.2/24 dev wan0");
    must(*wan_, "link set wan0 up");
    auto out = gw_->exec(std::string("nft -f - <<'EOF'\n") + kNftSkeleton + "EOF\n", &rc);
    ASSERT_EQ(0, rc) << out;
    upnpd_ = std::make_unique<Miniupnpd>(*gw_);
    ASSERT_TRUE(upnpd_->listening()) << upnpd_->log();
  }
  void TearDown() override {
    upnpd_.reset();  // before its namespace goes
    lan_.reset();
    gw_.reset();
    wan_.reset();
  }

  std::string dnat_rules() const { return gw_->exec("nft list chain inet filter prerouting_miniupnpd"); }
  // Waits (at most 3 s) until the DNAT chain does or does not mention text.
  bool wait_rule(const std::string& text, bool present) const {
    for (int i = 0; i < 150; ++i) {
      if ((dnat_rules().find(text) != std::string::npos) == present) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::unique_ptr<Netns> lan_, gw_, wan_;
  std::unique_ptr<Miniupnpd> upnpd_;
};

TEST_F(MiniupnpdTest, MapRenewReleaseOnPortChange) {
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  logger::Capture warnings;
  ClientOptions o;
  o.clock = &clock;
  o.logf = warnings.logf();
  const Addr gw = Addr::v4(192, 168, 77, 1);
  const Addr me = Addr::v4(192, 168, 77, 2);

  // Everything the client does runs inside the LAN namespace (its threads
  // inherit the namespace of the thread that starts them).
  lan_->run([&] {
    Client c([&] { return interfaces::HomeRouter{gw, me, true}; },
             [&] {
               std::lock_guard lock(mu);
               ++changes;
               cv.notify_all();
             },
             o);
    c.SetLocalPort(41641);

    // The mapping: miniupnpd's WAN address, the port asked for, 7200 s.
    auto res = c.createOrGetMapping(Context::background());
    ASSERT_TRUE(res) << res.error().text() << "\n" << upnpd_->log();
    EXPECT_EQ("20.0.0.1:41641", res->String());
    auto m = c.current_mapping();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->pcp);
    EXPECT_EQ(clock.now() + 7200s, m->goodUntil);
    EXPECT_EQ(clock.now() + 3600s, m->renewAfter);
    auto rules = dnat_rules();
    EXPECT_NE(std::string::npos, rules.find("dport 41641 dnat ip to 192.168.77.2:41641")) << rules;

    // Past half-life: the cached address is handed out and renewed in the
    // background; the gateway sees the old port suggested.
    clock.advance(3601s);
    EXPECT_EQ(*res, c.GetCachedMappingOrStartCreatingOne());
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return changes >= 1; }));
    }
    m = c.current_mapping();
    ASSERT_TRUE(m);
    EXPECT_EQ(*res, m->external);
    EXPECT_EQ(clock.now() + 3600s, m->renewAfter);
    EXPECT_NE(std::string::npos, upnpd_->log().find("41641->192.168.77.2:41641 udp lifetime=7200s"))
        << upnpd_->log();

    // A new local port: the old mapping is released (its rule goes), and
    // the next attempt maps the new port.
    c.SetLocalPort(41700);
    EXPECT_FALSE(c.have_mapping());
    EXPECT_TRUE(wait_rule("192.168.77.2:41641", false)) << dnat_rules();
    auto next = c.createOrGetMapping(Context::background());
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ("20.0.0.1:41700", next->String());
    EXPECT_TRUE(wait_rule("dnat ip to 192.168.77.2:41700", true)) << dnat_rules();

    // Close releases too.
    EXPECT_TRUE(c.Close());
    EXPECT_TRUE(wait_rule("192.168.77.2:41700", false)) << dnat_rules();
  });
  EXPECT_TRUE(warnings.lines().empty()) << warnings.all();
}

}  // namespace
}  // namespace zenmar::portmapper
