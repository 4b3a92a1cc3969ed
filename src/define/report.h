// The report the agent posts every ten seconds, and the link qualities and
// transport knowledge it carries about every member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "define/address_book.h"
#include "define/json.h"
#include "define/peer.h"
#include "define/sys_monitor.h"
#include "define/time.h"
#include "define/wg_config.h"
#include "key/key.h"

namespace zenmar::define {

// An Rtt of -1 means never measured or failed; exactly 5 s means the last
// probe timed out.
inline constexpr Duration kRttUnknown{-1};

// Quality of one direct address of a member.
struct PeerQuality {
  Duration Rtt{0};
  Time LastAvailable;
  Time LastCheck;
  int64_t FailCount = 0;

  bool operator==(const PeerQuality&) const = default;
};

// Quality of the path to a member through one relay node.
struct NodeQuality {
  Duration Rtt{0};
  Time BlockBefore;
  Time LastCheck;
  int64_t FailCount = 0;

  bool operator==(const NodeQuality&) const = default;
};

// What is known of a member's transport.
struct MeshPeerAddress {
  key::Public PublicKEY;  // all zero until learned
  NatType4787 NatType = NatType4787::Unknown;
  AddressBook Best;  // an absent address: no direct path
  std::map<AddressBook, PeerQuality> Address;
  Time Mtime;

  bool operator==(const MeshPeerAddress&) const = default;
};

// One member as the agent sees it.
struct PeerReportMesh {
  define::MeshPeerAddress MeshPeerAddress;  // under "mesh_peer_address"
  define::Peer Peer;                        // under "peer"
  uint64_t RelayNodeID = 0;
  std::map<uint64_t, NodeQuality> Nodes;

  bool operator==(const PeerReportMesh&) const = default;
};

struct PeerReportNode {
  uint32_t PPS = 0;  // packets per second relayed through the node

  bool operator==(const PeerReportNode&) const = default;
};

struct PeerReport {
  key::Public PublicKEY;
  NatType4787 NatType = NatType4787::Unknown;
  std::string Version;
  std::vector<define::AddressBook> AddressBook;
  std::optional<SysMontor> SysMonitor;
  std::map<key::Public, define::WgConfig> WgConfig;
  std::map<uint64_t, PeerReportMesh> Mesh;
  std::map<uint64_t, PeerReportNode> Nodes;

  bool operator==(const PeerReport&) const = default;
};

void to_json(Json& j, const PeerQuality& v);
void from_json(const Json& j, PeerQuality& v);
void to_json(Json& j, const NodeQuality& v);
void from_json(const Json& j, NodeQuality& v);
void to_json(Json& j, const MeshPeerAddress& v);
void from_json(const Json& j, MeshPeerAddress& v);
void to_json(Json& j, const PeerReportMesh& v);
void from_json(const Json& j, PeerReportMesh& v);
void to_json(Json& j, const PeerReportNode& v);
void from_json(const Json& j, PeerReportNode& v);
void to_json(Json& j, const PeerReport& v);
void from_json(const Json& j, PeerReport& v);

}  // namespace zenmar::define
