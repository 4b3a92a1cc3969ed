/*
 * Implements the per-member accessors and actions. Each reader copies a slice of the guarded State
 * under the shared lock, and each writer changes it under the exclusive lock. Calls out of the
 * member (a refresh offer, node views, WireGuard ipc_set) happen only after the lock is released.
 * DstIP is the send-path entry that also decides when a refresh offer is due, HasAddrPort
 * attributes incoming datagrams, Node picks a relay from main and backup qualities, and the Ipc
 * methods keep the device's peer entry in step with the stored key.
 */
#include "p2p/mesh_peer.h"

#include <random>

#include "base/format.h"
#include "logger/logger.h"
#include "p2p/mesh.h"

namespace zenmar::p2p {

// id_ is taken from the initial record once, so id() and the log lines read it without the lock.
MeshPeer::MeshPeer(Mesh* mesh, State initial) : mesh_(mesh), id_(initial.record.ID), state_(std::move(initial)) {}

define::Peer MeshPeer::record() const {
  return state_.read([](const State& s) { return s.record; });
}

define::MeshPeerAddress MeshPeer::address_state() const {
  return state_.read([](const State& s) { return s.addr; });
}

std::map<uint64_t, NodeQuality> MeshPeer::node_qualities() const {
  return state_.read([](const State& s) { return s.nodes; });
}

std::map<uint64_t, NodeQuality> MeshPeer::backup_node_qualities() const {
  return state_.read([](const State& s) { return s.nodesbak; });
}

std::pair<std::map<uint64_t, NodeQuality>, std::map<uint64_t, NodeQuality>> MeshPeer::relay_qualities() const {
  return state_.read([](const State& s) { return std::pair(s.nodes, s.nodesbak); });
}

std::map<AddressBook, PeerQuality> MeshPeer::AddressList() const {
  return state_.read([](const State& s) { return s.addr.Address; });
}

std::optional<PeerQuality> MeshPeer::QueryAddress(const AddressBook& ab) const {
  return state_.read([&](const State& s) -> std::optional<PeerQuality> {
    auto it = s.addr.Address.find(ab);
    if (it == s.addr.Address.end()) return std::nullopt;
    return it->second;
  });
}

AddressBook MeshPeer::Best() const {
  return state_.read([](const State& s) { return s.addr.Best; });
}

netip::Addr MeshPeer::DstIP() {
  // Deciding and stamping Mtime is one step under the lock, so of many
  // concurrent sends only one starts the offer.
  Time now = mesh_->now();
  bool offer = false;
  AddressBook best = state_.with([&](State& s) {
    bool lacked_best = !has_addr(s.addr.Best);
    if (s.addr.Best.Type != AddressType::Fixed &&
        refresh_due(s.addr.Mtime, now, lacked_best, s.addr.Address.size())) {
      s.addr.Mtime = now;
      offer = true;
    }
    return s.addr.Best;
  });
  // Runs after the lock is released because refresh may call back into this member; the registry's
  // shared pointer is looked up again by id.
  if (offer) mesh_->refresh(mesh_->LookupPeer(id_));
  if (!has_addr(best)) {
    logger::Info("+!!!! no best ip: %d", id_);
    // An absent address tells the caller there is no direct path; Node is the relay alternative.
    return netip::Addr();
  }
  // On the per-datagram send path: the text is built only when written.
  if (logger::Enabled(logger::Level::Info)) logger::Info("+!!!! best ip: %s", best.Addr.String());
  return best.Addr.addr();
}

uint16_t MeshPeer::Port() const {
  auto best = Best();
  // 0 stands for no best address, matching the absent address from DstIP.
  return has_addr(best) ? best.Addr.port() : 0;
}

bool MeshPeer::IsBest(const netip::AddrPort& ap) const {
  return state_.read([&](const State& s) { return has_addr(s.addr.Best) && s.addr.Best.Addr == ap; });
}

bool MeshPeer::HasAddrPort(const netip::AddrPort& ap) {
  // Decided under the lock, logged after it.
  struct Hit {
    bool best = false;
    std::optional<std::pair<AddressBook, PeerQuality>> entry;
  };
  Hit hit = state_.read([&](const State& s) {
    Hit h;
    if (has_addr(s.addr.Best) && s.addr.Best.Addr == ap) {
      h.best = true;
      return h;
    }
    for (const auto& [ab, q] : s.addr.Address) {
      // A measured round trip or the timeout mark: the address has been
      // probed, so datagrams from it are this member's.
      if (ab.Addr == ap && q.Rtt >= Duration(0)) {
        h.entry.emplace(ab, q);
        break;
      }
    }
    return h;
  });
  if (hit.best) {
    if (logger::Enabled(logger::Level::Debug)) logger::Debug("ipp is best ipp: %s", ap.String());
    return true;
  }
  if (!hit.entry) return false;
  if (logger::Enabled(logger::Level::Debug))
    logger::Debug("check addr valid succ: ipp: %s, addr: %v, quality: %v", ap.String(), hit.entry->first.String(),
                  hit.entry->second.Rtt.count());
  return true;
}

std::vector<uint64_t> MeshPeer::ValidNodes() const {
  // Both maps come from one read, so main and backup reflect the same moment. node_views runs
  // outside the lock because it asks the mesh for node data.
  auto [main, backup] = state_.read([](const State& s) { return std::pair(s.nodes, s.nodesbak); });
  auto main_views = mesh_->node_views(main);
  auto backup_views = mesh_->node_views(backup);
  return select_nodes(main_views, backup_views, mesh_->now());
}

std::optional<uint64_t> MeshPeer::Node() const {
  auto nodes = ValidNodes();
  if (nodes.empty()) return std::nullopt;
  // Each thread seeds its own generator once, so the send path takes no lock. The draw is uniform
  // over the indices 0..size-1; with three valid nodes each is picked 1 time in 3.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return nodes[std::uniform_int_distribution<std::size_t>(0, nodes.size() - 1)(rng)];
}

void MeshPeer::MarkNode(uint64_t node_id, bool ok) {
  Time now = mesh_->now();
  state_.with([&](State& s) {
    // A node in neither map is not added, and a node in both maps is marked in both.
    if (auto it = s.nodes.find(node_id); it != s.nodes.end()) mark_node(it->second, ok, now);
    if (auto it = s.nodesbak.find(node_id); it != s.nodesbak.end()) mark_node(it->second, ok, now);
  });
}

Status MeshPeer::IpcSetKey(const key::Public& k) {
  // Swap the stored key under the lock; talk to the device outside it.
  std::optional<key::Public> old;
  define::Peer rec;
  bool same = state_.with([&](State& s) {
    if (s.addr.PublicKEY == k) return true;
    // A zero stored key was never configured on the device, so there is nothing to remove.
    if (!s.addr.PublicKEY.is_zero()) old = s.addr.PublicKEY;
    s.addr.PublicKEY = k;
    rec = s.record;
    return false;
  });
  if (same) return base::ok();
  // The old entry goes first. Its status is not returned; only the status of the add below is.
  if (old) (void)mesh_->env_.wg->ipc_set(base::sprintf("public_key=%s\nremove=true\n", old->String()));
  // Setting a zero key only removes the old entry and adds none.
  if (k.is_zero()) return base::ok();
  // A prefix written with host bits set is taken as the single address.
  auto allowed = [](const netip::Prefix& p) {
    if (p.is_valid() && p.masked() != p) return netip::Prefix(p.addr(), p.addr().bit_len());
    return p;
  };
  // Two blocks for the same key, one per address family. The endpoint is the member id, the same
  // text DstToString gives, not a socket address.
  std::string peer_part = base::sprintf("public_key=%s\nallowed_ip=%s\nendpoint=%d\npublic_key=%s\nallowed_ip=%s\nendpoint=%d\n",
                                        k.String(), allowed(rec.IPv4).String(), id_, k.String(),
                                        allowed(rec.IPv6).String(), id_);
  logger::Debug("ipc add key: %s", peer_part);
  // A default-constructed key is written when no private_key function is set.
  key::Private priv = mesh_->env_.private_key ? mesh_->env_.private_key() : key::Private();
  return mesh_->env_.wg->ipc_set(base::sprintf("private_key=%s\n", priv.String()) + peer_part);
}

Status MeshPeer::IpcRemoveKey() {
  // The stored key is cleared under the lock, so of several concurrent callers only one sends the
  // removal.
  std::optional<key::Public> old = state_.with([](State& s) -> std::optional<key::Public> {
    if (s.addr.PublicKEY.is_zero()) return std::nullopt;
    auto k = s.addr.PublicKEY;
    s.addr.PublicKEY = key::Public();
    return k;
  });
  if (!old) return base::ok();
  return mesh_->env_.wg->ipc_set(base::sprintf("public_key=%s\nremove=true\n", old->String()));
}

}  // namespace zenmar::p2p
