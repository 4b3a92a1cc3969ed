/*
 * Turns the agent's profile and one pass's report into the ViewModel that the terminal draws.
 * FromReport copies the device fields and calls member once per mesh entry. member derives that
 * entry's path and RTT from its own addresses and nodes, and its traffic from the report's
 * WireGuard table.
 */
#include "term/from_report.h"

namespace zenmar::term {
namespace {

// An invalid prefix, such as an unset one, becomes empty text instead of an address.
std::string addr_text(const netip::Prefix& p) { return p.is_valid() ? p.addr().String() : std::string(); }

MemberView member(uint64_t id, const define::PeerReportMesh& m, const define::PeerReport& report) {
  MemberView v;
  v.id = id;
  v.name = m.Peer.Name;
  v.ipv4 = addr_text(m.Peer.IPv4);
  v.relay_node_id = m.RelayNodeID;

  const auto& mesh = m.MeshPeerAddress;
  // Relay node id 0 means no relay, so it is never looked up.
  auto node = m.RelayNodeID != 0 ? m.Nodes.find(m.RelayNodeID) : m.Nodes.end();
  if (mesh.Best.Addr.is_valid()) {
    v.path = Path::P2P;
    if (auto q = mesh.Address.find(mesh.Best); q != mesh.Address.end()) v.rtt = q->second.Rtt;
  } else if (node != m.Nodes.end()) {
    v.path = Path::Relay;
    v.rtt = node->second.Rtt;
  }
  // Applied last: this replaces the path but keeps any RTT already taken, for example 80 ms from
  // the relay node.
  if (!m.Peer.Online) v.path = Path::Offline;

  if (auto wg = report.WgConfig.find(mesh.PublicKEY); wg != report.WgConfig.end()) {
    v.rx_bytes = static_cast<int64_t>(wg->second.RxBytes);
    v.tx_bytes = static_cast<int64_t>(wg->second.TxBytes);
  }
  return v;
}

}  // namespace

ViewModel FromReport(const define::PeerProfile& profile, const define::PeerReport& report,
                     std::chrono::system_clock::time_point pass_time) {
  ViewModel vm = NewViewModel();
  vm.started = true;
  // An empty Email falls back to Mobile.
  vm.account = profile.Email.empty() ? profile.Mobile : profile.Email;
  vm.balance = profile.UserCash;
  vm.flow_quota = profile.FlowQuota;
  vm.device_id = profile.ID;
  vm.device_name = profile.Name;
  if (profile.Subnet) vm.subnet = SubnetView{profile.Subnet->Name, profile.Subnet->CIDR.String()};
  vm.ipv4 = addr_text(profile.IPv4);
  vm.ipv6 = addr_text(profile.IPv6);
  vm.public_key = report.PublicKEY.String();
  vm.pass_time = pass_time;
  for (const auto& [id, m] : report.Mesh) vm.members.push_back(member(id, m, report));
  return vm;
}

}  // namespace zenmar::term
