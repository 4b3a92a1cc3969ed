// One member of the subnet as the mesh registry knows it: its record, key,
// NAT type, direct addresses with their quality, the chosen best address
// and the quality of each relay node towards it.
//
// Thread safety: every member function may be called from any thread. All
// mutable state sits behind one reader/writer lock per member; it is never
// held across a call out of the mesh (a probe, an offer, a WireGuard
// configuration call, a node look-up, the random draw), so every such
// callee may call back into the member. DstIP, Port and Node are on the
// per-datagram send path and never block on the network.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "define/peer.h"
#include "define/report.h"
#include "p2p/path_rules.h"

namespace zenmar::p2p {

class Mesh;

class MeshPeer {
 public:
  struct State {
    define::Peer record;
    define::MeshPeerAddress addr;
    std::map<uint64_t, NodeQuality> nodes;     // the subnet's main relay nodes
    std::map<uint64_t, NodeQuality> nodesbak;  // and its backup ones
  };

  // Made by Mesh::StorePeer only.
  MeshPeer(Mesh* mesh, State initial);

  uint64_t id() const { return id_; }
  define::Peer record() const;
  // A copy for the report and the status view.
  define::MeshPeerAddress address_state() const;
  // Path quality through the subnet's main relay nodes, and through its
  // backup ones (each taken under the lock, both from the same moment).
  std::map<uint64_t, NodeQuality> node_qualities() const;
  std::map<uint64_t, NodeQuality> backup_node_qualities() const;
  std::pair<std::map<uint64_t, NodeQuality>, std::map<uint64_t, NodeQuality>> relay_qualities() const;

  std::map<AddressBook, PeerQuality> AddressList() const;
  std::optional<PeerQuality> QueryAddress(const AddressBook& ab) const;
  AddressBook Best() const;

  // The IP of the best address, or an absent address. Starts the refresh
  // check (an offer in the background when its time has come).
  netip::Addr DstIP();
  uint16_t Port() const;
  std::string DstToString() const { return std::to_string(id_); }

  // Whether a datagram from ap comes from this member.
  bool HasAddrPort(const netip::AddrPort& ap);
  // Whether ap is the current best address; a read lock and no logging,
  // for the per-datagram attribution cache of the transport binding.
  bool IsBest(const netip::AddrPort& ap) const;

  std::vector<uint64_t> ValidNodes() const;
  // A usable node picked at random, anew for every call.
  std::optional<uint64_t> Node() const;
  void MarkNode(uint64_t node_id, bool ok);

  Status IpcSetKey(const key::Public& k);
  Status IpcRemoveKey();

 private:
  friend class Mesh;

  Mesh* mesh_;
  uint64_t id_;
  Guarded<State, std::shared_mutex> state_;
};

}  // namespace zenmar::p2p
