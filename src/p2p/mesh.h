// The mesh registry: every other member of the subnet, the offers that tell
// them our key and addresses, and the loop that picks each member's path.
//
// The loop runs on the Scheduler, not on threads of its own: every 10 s a
// round checks all members at once as chains of asynchronous probes (best
// address, then pick() over all addresses, then the relay nodes when no
// direct path is left), each group sharing one 5 s deadline. When every
// member is done, ReSTUN runs unless some member kept a slow best address
// next to a good alternative, and the next round starts 10 s after this
// one started (at once when the round took longer).
//
// Thread safety: all public functions may be called from any thread.
// StorePeer, BroadcastAddress and Offer block their caller for at most the
// 5 s offer deadline each; everything else returns without waiting on the
// network. Create with Mesh::create; pending callbacks keep the mesh alive
// and become no-ops after Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/concurrent_map.h"
#include "base/context.h"
#include "base/guarded.h"
#include "define/peer.h"
#include "key/key.h"
#include "p2p/interfaces.h"
#include "p2p/mesh_peer.h"
#include "p2p/sdp.h"
#include "p2p/signaling.h"

namespace zenmar::p2p {

struct MeshEnv {
  base::Clock* clock = nullptr;
  Scheduler* scheduler = nullptr;
  Prober* prober = nullptr;
  SignalingSender* signaling = nullptr;
  NodeDirectory* nodes = nullptr;
  WgDevice* wg = nullptr;
  // Our own peer record as the session state holds it right now.
  std::function<define::Peer()> self;
  define::Subnet subnet;
  std::function<key::Private()> private_key;
  // Rediscovers our own addresses (started in the background by its owner).
  std::function<void()> restun;
  // Uniform 0..99; random when not set (tests fix it).
  std::function<int()> draw;
};

class Mesh : public std::enable_shared_from_this<Mesh> {
 public:
  static std::shared_ptr<Mesh> create(MeshEnv env);

  // Registers a member and makes the first offer. .second is false for our
  // own record (nothing registered) and when the first offer failed (the
  // member stays registered; the refresh check retries).
  std::pair<std::shared_ptr<MeshPeer>, bool> StorePeer(const define::Peer& record);
  std::shared_ptr<MeshPeer> LookupPeer(uint64_t id) const;
  std::shared_ptr<MeshPeer> LookupPeer(const netip::AddrPort& ap) const;
  // The member whose hardware address (mac::FromPeerID of its full id)
  // starts with these 6 bytes; null for fewer bytes or no such member.
  // Relayed datagrams carry only the hardware address, which keeps 40 of
  // the id's 64 bits: this is how they find a member whose id is >= 2^32.
  // Of two members sharing one hardware address only the first registered
  // is found (the second is logged once at warning level when stored).
  std::shared_ptr<MeshPeer> LookupPeerByHardwareAddr(std::span<const uint8_t> hw) const;
  void DeletePeer(uint64_t id);
  std::vector<std::shared_ptr<MeshPeer>> RangePeer() const;

  // Applies an offer, answer or ping-learned address: a non-zero key is
  // configured and makes this a full SDP whose merge prunes stale entries.
  void MarkPeer(uint64_t id, const SDP& sdp);

  std::vector<AddressBook> ClearAddr(std::span<const AddressBook> book) const;
  void SaveAddress(NatType4787 nat, std::span<const AddressBook> book);
  NatType4787 NatType() const;
  std::vector<define::AddressBook> OwnAddressBook() const;

  // The answer to a received "signaling" payload, or the error to reply.
  Result<std::string> HandleSignaling(std::span<const uint8_t> payload);
  // Sends our SDP to a member and returns its answer (not applied).
  Result<SDP> Offer(const Context& ctx, MeshPeer& peer);
  // Offers our new addresses to every online member whose path is missing
  // or stale.
  void BroadcastAddress(const Context& ctx);

  // The relay link: told of every stored and deleted member, served when
  // the loop starts. Set once, before Up and before members are stored.
  void SetLink(std::shared_ptr<Link> link);
  std::shared_ptr<Link> link() const;

  // Starts the mesh loop (once; later calls do nothing) after starting the
  // link's Serve (a failure is the link's to log).
  void Up();
  // Stops the loop; pending probe callbacks are ignored from now on.
  void Close();

  // One member check (best probe, pick, relay nodes) and pick alone; done
  // gets whether the round may still re-run STUN. Public for tests.
  void check_member(std::shared_ptr<MeshPeer> p, std::function<void(bool restun)> done);
  void pick(std::shared_ptr<MeshPeer> p, std::function<void()> done);
  void check_nodes(std::shared_ptr<MeshPeer> p, std::function<void()> done);

 private:
  friend class MeshPeer;
  explicit Mesh(MeshEnv env);

  Time now() const;
  uint64_t self_id() const;
  SDP own_sdp() const;
  bool is_local(const define::Peer& member, const netip::AddrPort& ap) const;
  std::vector<NodeView> node_views(const std::map<uint64_t, NodeQuality>& m) const;
  void refresh(std::shared_ptr<MeshPeer> p);
  void link_add(uint64_t id);
  void link_remove(uint64_t id);
  void hw_index_add(uint64_t id, bool fresh);
  void hw_index_remove(uint64_t id);
  void run_round();

  MeshEnv env_;
  ConcurrentMap<uint64_t, std::shared_ptr<MeshPeer>> peers_;
  // Hardware address (6 bytes packed big-endian) -> member id, kept with
  // peers_ by StorePeer and DeletePeer.
  Guarded<std::unordered_map<uint64_t, uint64_t>> by_hw_;
  struct Own {
    NatType4787 nat = NatType4787::Unknown;
    std::vector<define::AddressBook> book;
  };
  Guarded<Own> own_;
  Guarded<std::weak_ptr<Link>> link_;  // owned by the binding
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace zenmar::p2p
