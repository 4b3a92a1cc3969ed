// Assembly of the report the agent posts every ten seconds, from values the
// agent gathers (its key, the mesh registry's figures, the WireGuard dump,
// the process figures and the node connections' packet rates). Kept apart
// from the agent so that every key of the report is checked without one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "define/report.h"
#include "key/key.h"
#include "logger/logger.h"

namespace zenmar::state {

// What the mesh registry knows of one member, copied under its lock.
struct MemberFigures {
  define::MeshPeerAddress address;
  uint64_t relay_node_id = 0;  // the node its relay path picks now; 0: none
  // Path quality through the subnet's main and backup relay nodes.
  std::map<uint64_t, define::NodeQuality> main_nodes;
  std::map<uint64_t, define::NodeQuality> backup_nodes;
};

// Relay packet rates of one node connection, packets per second.
struct NodeRates {
  uint32_t read = 0;
  uint32_t write = 0;
};

struct ReportInputs {
  // False before the first device creation: no binding, no mesh registry;
  // the report then carries nothing (all-zero key, no lists or maps).
  bool have_transport = false;
  key::Public public_key;
  define::NatType4787 nat_type = define::NatType4787::Unknown;
  std::vector<define::AddressBook> address_book;
  // The WireGuard device's configuration dump, or why it could not be had.
  base::Result<std::string> wg_dump = std::string();
  std::optional<define::SysMontor> sys_monitor;
  // The member list of the held profile, online or not.
  std::vector<define::Peer> mesh;
  // Members the mesh registry holds, by peer id.
  std::map<uint64_t, MemberFigures> members;
  // Live node connections by node id.
  std::map<uint64_t, NodeRates> nodes;
};

// Builds the report. A failed dump is logged with `warn` as
// "ipc get fail, err: %v" and reported as no WireGuard peers.
define::PeerReport BuildPeerReport(const ReportInputs& in, const logger::Logf& warn = logger::Warn);

}  // namespace zenmar::state
