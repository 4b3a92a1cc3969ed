#include "state/report_builder.h"

#include <limits>

#include "define/wg_config.h"

namespace zenmar::state {

define::PeerReport BuildPeerReport(const ReportInputs& in, const logger::Logf& warn) {
  define::PeerReport r;
  if (!in.have_transport) return r;

  r.PublicKEY = in.public_key;
  r.NatType = in.nat_type;
  r.AddressBook = in.address_book;
  if (in.wg_dump) {
    r.WgConfig = define::ParseWgConfig(*in.wg_dump);
  } else {
    warn("ipc get fail, err: %v", in.wg_dump.error());
    r.WgConfig = define::ParseWgConfig("");
  }
  r.SysMonitor = in.sys_monitor;

  for (const auto& peer : in.mesh) {
    define::PeerReportMesh entry;
    entry.Peer = peer;
    if (auto it = in.members.find(peer.ID); it != in.members.end()) {
      const MemberFigures& m = it->second;
      entry.MeshPeerAddress = m.address;
      entry.RelayNodeID = m.relay_node_id;
      entry.Nodes = m.main_nodes;
      // A backup entry replaces a main one with the same node id.
      for (const auto& [id, q] : m.backup_nodes) entry.Nodes[id] = q;
    }
    r.Mesh[peer.ID] = std::move(entry);
  }

  for (const auto& [id, rates] : in.nodes) {
    // Saturates rather than wrapping: two rates near the 32-bit limit.
    const uint64_t sum = uint64_t{rates.read} + rates.write;
    r.Nodes[id].PPS = sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                  : static_cast<uint32_t>(sum);
  }
  // The version travels in the "X-Version" header, not in the body.
  return r;
}

}  // namespace zenmar::state
