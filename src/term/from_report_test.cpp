/*
 * Checks FromReport end to end with one profile and a report of five members, each built to reach
 * a different branch of path and RTT selection. The device fields and the whole member list are
 * then compared with fixed values.
 */
#include "term/from_report.h"

#include <gtest/gtest.h>

namespace zenmar::term {
namespace {

using namespace std::chrono_literals;

// Text that fails to parse fails the test but returns an empty book, so the remaining checks still
// run.
define::AddressBook addr(const char* text) {
  auto a = define::AddressBook::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? *a : define::AddressBook{};
}

// A key parsed from 64 copies of one character; the report key is expected to print back as that
// same text.
key::Public pub(char digit) { return *key::Public::parse(std::string(64, digit)); }

TEST(FromReport, PathRttAndTrafficPerMember) {
  define::PeerProfile profile;
  profile.ID = 11;
  profile.Name = "dev";
  profile.Mobile = "13800000000";
  profile.UserCash = 10.5;
  profile.FlowQuota = 10241;
  profile.IPv4 = *netip::Prefix::parse("10.20.0.11/16");
  profile.Subnet = define::Subnet{};
  profile.Subnet->Name = "office";
  profile.Subnet->CIDR = *netip::Prefix::parse("10.20.0.0/16");

  define::PeerReport report;
  report.PublicKEY = pub('c');
  // Creates or reuses report.Mesh[id] and fills the fields every member needs. It returns a
  // reference that the caller then fills with path data.
  auto member = [&](uint64_t id, bool online, char key) -> define::PeerReportMesh& {
    auto& m = report.Mesh[id];
    m.Peer.ID = id;
    m.Peer.Name = "m" + std::to_string(id);
    m.Peer.IPv4 = *netip::Prefix::parse("10.20.0." + std::to_string(id) + "/16");
    m.Peer.Online = online;
    m.MeshPeerAddress.PublicKEY = pub(key);
    return m;
  };
  // 1: direct, RTT from the best address's quality record.
  auto& p2p = member(1, true, '1');
  p2p.MeshPeerAddress.Best = addr("1|192.0.2.1:5000");
  p2p.MeshPeerAddress.Address[p2p.MeshPeerAddress.Best].Rtt = 20ms;
  p2p.RelayNodeID = 9;
  p2p.Nodes[9].Rtt = 80ms;
  report.WgConfig[pub('1')].RxBytes = 1536;
  report.WgConfig[pub('1')].TxBytes = 999;
  // 2: direct but the best address has no quality record: no RTT, even
  // though the relay node has one.
  auto& unmeasured = member(2, true, '2');
  unmeasured.MeshPeerAddress.Best = addr("1|192.0.2.2:5000");
  unmeasured.RelayNodeID = 9;
  unmeasured.Nodes[9].Rtt = 80ms;
  // 3: relayed through node 9.
  auto& relay = member(3, true, '3');
  relay.RelayNodeID = 9;
  relay.Nodes[9].Rtt = 1500ms;
  // 4: relay node without quality record: neither path nor RTT.
  auto& lost = member(4, true, '4');
  lost.RelayNodeID = 8;
  lost.Nodes[9].Rtt = 80ms;
  // 5: offline.
  auto& off = member(5, false, '5');
  off.RelayNodeID = 9;
  off.Nodes[9].Rtt = 80ms;

  // A fixed instant, so pass_time can be compared exactly.
  auto at = std::chrono::system_clock::time_point(1700000000s);
  ViewModel vm = FromReport(profile, report, at);
  EXPECT_TRUE(vm.started);
  // Email is left empty, so the account comes from the mobile number.
  EXPECT_EQ(vm.account, "13800000000");
  EXPECT_EQ(vm.balance, 10.5);
  EXPECT_EQ(vm.flow_quota, 10241);
  EXPECT_EQ(vm.device_id, 11u);
  EXPECT_EQ(vm.ipv4, "10.20.0.11");
  EXPECT_EQ(vm.ipv6, "");
  ASSERT_TRUE(vm.subnet);
  EXPECT_EQ(*vm.subnet, (SubnetView{"office", "10.20.0.0/16"}));
  EXPECT_EQ(vm.public_key, std::string(64, 'c'));
  EXPECT_EQ(vm.pass_time, at);

  using R = std::optional<std::chrono::nanoseconds>;
  // Member 4 gets Path::None because node 8 has no record. Member 5 keeps the relay's 80 ms though
  // its path is Offline. Only member 1 has a WireGuard entry, so only it shows traffic.
  const std::vector<MemberView> want = {
      {1, "m1", "10.20.0.1", Path::P2P, R(20ms), 1536, 999, 9},
      {2, "m2", "10.20.0.2", Path::P2P, std::nullopt, 0, 0, 9},
      {3, "m3", "10.20.0.3", Path::Relay, R(1500ms), 0, 0, 9},
      {4, "m4", "10.20.0.4", Path::None, std::nullopt, 0, 0, 8},
      {5, "m5", "10.20.0.5", Path::Offline, R(80ms), 0, 0, 9},
  };
  EXPECT_EQ(vm.members, want);
}

}  // namespace
}  // namespace zenmar::term
