/*
 * Keeps the registry of mesh members and chooses, for each one, a direct path or relay nodes.
 * Members live in peers_ as MeshPeer records whose state_ is locked per member. by_hw_ maps a
 * 48-bit hardware key to the member holding it, own_ holds our NAT type and address book, and
 * link_ weakly points to the relay link, which is told of stores and deletes. Outgoing offers
 * (StorePeer, BroadcastAddress, refresh) and incoming ones (HandleSignaling) end in address merges
 * that may start pick. Up starts the link and run_round, which checks every member and schedules
 * itself again; async callbacks hold a shared_ptr to the Mesh and return early once closed_ is
 * set.
 */
#include "p2p/mesh.h"

#include <mutex>
#include <optional>
#include <random>

#include "base/format.h"
#include "mac/hardware_addr.h"
#include "logger/logger.h"

namespace zenmar::p2p {

namespace {
// Debug lines whose arguments cost a copy or an encoding are built only
// when they are written: pick and MarkPeer run per learned address.
bool debug() { return logger::Enabled(logger::Level::Debug); }

// The first 6 bytes of a hardware address as one number.
uint64_t hw_key(std::span<const uint8_t> hw) {
  // Folds the bytes big-endian: 02 00 00 00 00 05 gives 0x020000000005. hw must hold at least 6
  // bytes; LookupPeerByHardwareAddr checks this before calling.
  uint64_t k = 0;
  for (std::size_t i = 0; i < 6; ++i) k = (k << 8) | hw[i];
  return k;
}

// Goes through mac::FromPeerID, so two ids that map to one hardware address share a key.
uint64_t hw_key_of(uint64_t id) { return hw_key(mac::FromPeerID(id).bytes()); }
}  // namespace

// Gives the Mesh a shared_ptr owner, which shared_from_this in Up, refresh, pick and the loop
// requires.
std::shared_ptr<Mesh> Mesh::create(MeshEnv env) { return std::shared_ptr<Mesh>(new Mesh(std::move(env))); }

Mesh::Mesh(MeshEnv env) : env_(std::move(env)) {
  // A draw supplied in env_ is kept. Otherwise each thread gets its own generator, so pool threads
  // draw 0..99 without sharing state.
  if (!env_.draw) {
    env_.draw = [] {
      thread_local std::minstd_rand rng{std::random_device{}()};
      return std::uniform_int_distribution<int>(0, 99)(rng);
    };
  }
}

// Wall-clock time, used for stamps such as LastCheck. Probe deadlines use env_.clock->now()
// instead.
Time Mesh::now() const { return Time::from_sys(env_.clock->wall_now()); }
uint64_t Mesh::self_id() const { return env_.self().ID; }

SDP Mesh::own_sdp() const {
  SDP sdp;
  key::Private priv = env_.private_key ? env_.private_key() : key::Private();
  // Without a private key yet, we announce no key rather than a bogus one.
  if (!priv.is_zero()) sdp.PublicKey = priv.Public();
  // The NAT type and the book are copied under one read lock, so the SDP is a consistent snapshot.
  own_.read([&](const Own& o) {
    sdp.NatType = o.nat;
    sdp.Address = o.book;
  });
  return sdp;
}

bool Mesh::is_local(const define::Peer& member, const netip::AddrPort& ap) const {
  return own_.read([&](const Own& o) { return p2p::is_local(ap, member, o.book); });
}

// Asks the directory for each node's state. A relay-disabled node is still returned; it is only
// logged.
std::vector<NodeView> Mesh::node_views(const std::map<uint64_t, NodeQuality>& m) const {
  std::vector<NodeView> out;
  for (const auto& [id, q] : m) {
    NodeView v{id, env_.nodes->node_state(id), q};
    if (v.state == NodeState::RelayDisabled) logger::Warn("node %d relay disabled", id);
    out.push_back(v);
  }
  return out;
}

// ---- registry

std::pair<std::shared_ptr<MeshPeer>, bool> Mesh::StorePeer(const define::Peer& record) {
  // Our own id is never stored; the result is {nullptr, false}.
  if (record.ID == self_id()) return {nullptr, false};
  // The factory runs only when the id is absent. It seeds a fresh quality entry for each
  // configured node and each backup node.
  auto [p, existed] = peers_.load_or_create(record.ID, [&] {
    MeshPeer::State st;
    st.record = record;
    for (uint64_t n : env_.subnet.Nodes) st.nodes.emplace(n, fresh_node_quality());
    for (uint64_t n : env_.subnet.NodesBak) st.nodesbak.emplace(n, fresh_node_quality());
    return std::make_shared<MeshPeer>(this, std::move(st));
  });
  // Runs on every store, but only a fresh member logs a hardware-address clash.
  hw_index_add(record.ID, !existed);
  // After the insertion: the link's reader for the member runs only while
  // the member is registered, so it must find it.
  link_add(record.ID);
  // A repeat store only refreshes the index and the link; no offer is sent.
  if (existed) return {p, true};
  logger::Debug("store new peer: %d", record.ID);
  // The first offer runs on the caller's thread and may wait on the network. If it fails, the
  // member stays stored but false is returned.
  auto answer = Offer(Context::background(), *p);
  if (!answer) {
    logger::Warn("request offer fail: %v", answer.error());
    return {p, false};
  }
  if (debug()) logger::Debug("sdp info: %v", answer->String());
  // Merges the answer, which may start pick.
  MarkPeer(record.ID, *answer);
  return {p, true};
}

// nullptr when no member has this id.
std::shared_ptr<MeshPeer> Mesh::LookupPeer(uint64_t id) const { return peers_.load(id).value_or(nullptr); }

// Walks all members in turn. Returning false from the for_each callback stops the walk at the
// first match.
std::shared_ptr<MeshPeer> Mesh::LookupPeer(const netip::AddrPort& ap) const {
  std::shared_ptr<MeshPeer> found;
  peers_.for_each([&](const uint64_t&, const std::shared_ptr<MeshPeer>& p) {
    if (!p->HasAddrPort(ap)) return true;
    found = p;
    return false;
  });
  return found;
}

std::shared_ptr<MeshPeer> Mesh::LookupPeerByHardwareAddr(std::span<const uint8_t> hw) const {
  // Shorter input cannot form a key; this check also keeps hw_key within bounds.
  if (hw.size() < 6) return nullptr;
  auto id = by_hw_.read([&](const std::unordered_map<uint64_t, uint64_t>& m) -> std::optional<uint64_t> {
    auto it = m.find(hw_key(hw));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  // The id is looked up again, so a member deleted after the index read gives nullptr.
  if (!id) return nullptr;
  return LookupPeer(*id);
}

// Two ids that differ only in bits 48..63 (or whose bits 32..47 differ
// only where the fixed prefix has ones) give one hardware address; relayed
// traffic cannot tell them apart, so the first registered keeps it.
void Mesh::hw_index_add(uint64_t id, bool fresh) {
  // try_emplace leaves an existing entry alone and returns the holder. Store A, then B with the
  // same key: B's call sees A, logs once and stays out of the index.
  const uint64_t k = hw_key_of(id);
  const uint64_t holder = by_hw_.with([&](std::unordered_map<uint64_t, uint64_t>& m) {
    return m.try_emplace(k, id).first->second;
  });
  if (holder != id) {
    if (fresh)
      logger::Warn("peer %d shares hardware address %s with peer %d, not reachable by relay", id,
                   mac::FromPeerID(id).String(), holder);
    return;
  }
  // A DeletePeer that ran between our insertion into peers_ and this one
  // has already cleared the index: take back what we just added.
  if (!peers_.contains(id)) hw_index_remove(id);
}

void Mesh::hw_index_remove(uint64_t id) {
  const uint64_t k = hw_key_of(id);
  // Only the holder's entry is erased. Removing a member that was kept out changes nothing and
  // skips the walk.
  const bool held = by_hw_.with([&](std::unordered_map<uint64_t, uint64_t>& m) {
    auto it = m.find(k);
    if (it == m.end() || it->second != id) return false;
    m.erase(it);
    return true;
  });
  if (!held) return;
  // A member that was kept out by the one just removed takes its place.
  // The walk runs per removed member, never per datagram.
  std::optional<uint64_t> next;
  // The first other member with the same key, in peers_'s iteration order, takes over the entry.
  peers_.for_each([&](const uint64_t& other, const std::shared_ptr<MeshPeer>&) {
    if (other == id || hw_key_of(other) != k) return true;
    next = other;
    return false;
  });
  if (!next) return;
  // try_emplace again, so a store that claimed the key meanwhile keeps it.
  by_hw_.with([&](std::unordered_map<uint64_t, uint64_t>& m) { m.try_emplace(k, *next); });
}

void Mesh::DeletePeer(uint64_t id) {
  // The member is erased first, so a concurrent hw_index_add sees it gone and takes back its
  // entry. An unknown id returns here.
  auto p = peers_.erase(id);
  if (!p) return;
  hw_index_remove(id);
  link_remove(id);
  (void)(*p)->IpcRemoveKey();
}

// Returns a snapshot, so callers iterate without holding the map. Members deleted afterwards stay
// in the list.
std::vector<std::shared_ptr<MeshPeer>> Mesh::RangePeer() const {
  std::vector<std::shared_ptr<MeshPeer>> out;
  peers_.for_each([&](const uint64_t&, const std::shared_ptr<MeshPeer>& p) { out.push_back(p); });
  return out;
}

void Mesh::MarkPeer(uint64_t id, const SDP& sdp) {
  if (debug()) logger::Debug("mark peer [id: %d] [address: %v]", id, define::encode(sdp.Address));
  auto p = LookupPeer(id);
  if (!p) return;
  // The key is sent to the device only when the SDP carries one, and the result is ignored.
  if (!sdp.PublicKey.is_zero()) (void)p->IpcSetKey(sdp.PublicKey);
  // prune is passed to set_address only when a key came with the addresses.
  bool prune = !sdp.PublicKey.is_zero();
  Time t = now();
  // Copied before the member's lock is taken, so own_'s lock is never taken inside it.
  auto own_book = OwnAddressBook();
  bool changed = p->state_.with([&](MeshPeer::State& s) {
    // An Unknown NAT type never overwrites a known one.
    if (sdp.NatType != NatType4787::Unknown) s.addr.NatType = sdp.NatType;
    return set_address(s.addr, sdp.Address, prune, t,
                       [&](const netip::AddrPort& ap) { return p2p::is_local(ap, s.record, own_book); });
  });
  // pick runs only when set_address reports a change, with an empty done.
  if (changed) pick(p, [] {});
}

std::vector<AddressBook> Mesh::ClearAddr(std::span<const AddressBook> book) const {
  // Filters the book with clear_addr against our own record; SaveAddress and HandleSignaling both
  // go through here.
  return clear_addr(book, env_.self());
}

void Mesh::SaveAddress(NatType4787 nat, std::span<const AddressBook> book) {
  auto cleared = ClearAddr(book);
  if (debug()) logger::Debug("save self address: %v", define::encode(cleared));
  own_.with([&](Own& o) {
    o.nat = nat;
    o.book = std::move(cleared);
  });
}

NatType4787 Mesh::NatType() const {
  return own_.read([](const Own& o) { return o.nat; });
}

// Copies the whole Own under the lock and returns only its book.
std::vector<AddressBook> Mesh::OwnAddressBook() const { return own_.copy().book; }

// ---- signaling

Result<SDP> Mesh::Offer(const Context& ctx, MeshPeer& peer) {
  auto nodes = peer.ValidNodes();
  // make_offer reports each node's success or failure, and each report reaches peer.MarkNode.
  return make_offer(ctx, *env_.signaling, nodes, peer.id(), own_sdp(),
                    [&](uint64_t node, bool ok) { peer.MarkNode(node, ok); });
}

Result<std::string> Mesh::HandleSignaling(std::span<const uint8_t> payload) {
  auto offer = parse_offer(payload);
  if (!offer) return base::fail(offer.error());
  if (debug()) logger::Debug("recv sdp offer: %v", offer->sdp.String());
  // Incoming addresses are filtered against our own record before they are merged.
  offer->sdp.Address = ClearAddr(offer->sdp.Address);
  // An offer from an unregistered id changes nothing, but it is still answered with our SDP.
  MarkPeer(offer->from, offer->sdp);
  return encode_sdp(own_sdp());
}

void Mesh::BroadcastAddress(const Context& ctx) {
  logger::Debug("self address change, broadcast");
  if (debug()) logger::Debug("%s", define::encode(OwnAddressBook()));
  Time t = now();
  for (const auto& p : RangePeer()) {
    // Offers run one after another on the calling thread. A cancelled context or Close takes
    // effect between members.
    if (ctx.done() || closed_) return;
    // Only online members for which broadcast_due holds at t are sent an offer.
    bool due = p->state_.read([&](const MeshPeer::State& s) { return s.record.Online && broadcast_due(s.addr, t); });
    if (!due) continue;
    auto answer = Offer(ctx, *p);
    if (!answer) {
      logger::Warn("request offer fail: %v", answer.error());
      continue;
    }
    if (debug()) logger::Debug("sdp info: %v", answer->String());
    MarkPeer(p->id(), *answer);
  }
}

void Mesh::refresh(std::shared_ptr<MeshPeer> p) {
  if (!p) return;
  auto self = shared_from_this();
  // Posted because Offer may wait on the network. closed_ is checked again when the job runs.
  env_.scheduler->post([self, p] {
    if (self->closed_) return;
    auto answer = self->Offer(Context::background(), *p);
    if (!answer) {
      logger::Warn("request offer fail: %v", answer.error());
      return;
    }
    if (debug()) logger::Debug("sdp info: %v", answer->String());
    (void)p->IpcSetKey(answer->PublicKey);
    Time t = self->now();
    auto own_book = self->OwnAddressBook();
    bool merge = p->state_.with([&](MeshPeer::State& s) {
      s.addr.NatType = answer->NatType;
      // An empty address list leaves the entries as they are and starts no pick. Otherwise
      // set_address runs with prune set.
      if (answer->Address.empty()) return false;
      set_address(s.addr, answer->Address, true, t,
                  [&](const netip::AddrPort& ap) { return p2p::is_local(ap, s.record, own_book); });
      return true;
    });
    if (merge) self->pick(p, [] {});
  });
}

// ---- path selection

void Mesh::pick(std::shared_ptr<MeshPeer> p, std::function<void()> done) {
  if (debug()) logger::Debug("check address: %v", define::encode(p->AddressList()));
  Time t = now();
  auto own_book = OwnAddressBook();
  // Fixed entries win outright; local entries never belong here.
  bool fixed = p->state_.with([&](MeshPeer::State& s) {
    for (auto it = s.addr.Address.begin(); it != s.addr.Address.end();) {
      if (it->first.Type == AddressType::Fixed) {
        s.addr.Best = it->first;
        return true;
      }
      if (p2p::is_local(it->first.Addr, s.record, own_book))
        it = s.addr.Address.erase(it);
      else
        ++it;
    }
    return false;
  });
  // In this case done runs synchronously, before pick returns.
  if (fixed) return done();

  // Decide on a copy: draw is a callback and runs without the member's
  // lock. Claiming the chosen entries is then one step under the lock, and
  // an entry another pick claimed meanwhile (its LastCheck just stamped)
  // is left to that one.
  auto [address, nat] =
      p->state_.read([](const MeshPeer::State& s) { return std::pair(s.addr.Address, s.addr.NatType); });
  std::vector<AddressBook> candidates;
  for (const auto& [ab, q] : address)
    if (pick_should_probe(ab, q, nat, t, env_.draw())) candidates.push_back(ab);
  if (candidates.empty()) return done();
  std::vector<AddressBook> targets;
  p->state_.with([&](MeshPeer::State& s) {
    for (const auto& ab : candidates) {
      auto it = s.addr.Address.find(ab);
      // Skips entries removed since the copy, and entries stamped within kRecheckGuard of t, which
      // another pick has claimed.
      if (it == s.addr.Address.end() || within(it->second.LastCheck, t, kRecheckGuard)) continue;
      // Stamping LastCheck is the claim that other picks test for.
      it->second.LastCheck = t;
      targets.push_back(ab);
    }
  });
  if (targets.empty()) return done();

  // Shared by all probe callbacks. pending counts unanswered probes, and tally, guarded by mu,
  // tracks the best Ok result.
  struct Job {
    std::mutex mu;
    PickTally tally;
    std::size_t pending;
    std::function<void()> done;
  };
  auto job = std::make_shared<Job>();
  job->pending = targets.size();
  job->done = std::move(done);
  auto self = shared_from_this();
  // One deadline serves every probe of this pick.
  auto deadline = env_.clock->now() + kProbeTimeout;
  for (const auto& ab : targets) {
    env_.prober->ping_direct(ab.Addr, self_id(), deadline, [self, p, job, ab, t](ProbeResult r) {
      // After Close, a callback returns without counting down, so done never runs.
      if (self->closed_) return;
      if (debug()) logger::Debug("-- ping %s: %dms err:%v\n", ab.Addr.String(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(r.rtt).count(), r.error);
      // The outcome is recorded only if the entry still exists.
      p->state_.with([&](MeshPeer::State& s) {
        if (auto it = s.addr.Address.find(ab); it != s.addr.Address.end())
          record_pick_probe(it->second, r.outcome, r.rtt, t);
      });
      bool improved = false;
      if (r.outcome == ProbeOutcome::Ok) {
        std::lock_guard lock(job->mu);
        improved = job->tally.offer(ab, r.rtt);
      }
      if (improved) {
        logger::Info("renew best is: %s\n", ab.Addr.String());
        // A fast answer serves traffic at once, before slower probes end.
        if (r.rtt < kGoodRtt)
          p->state_.with([&](MeshPeer::State& s) {
            // A fast result fills Best only when none is set. The final choice below may still
            // replace it.
            if (!has_addr(s.addr.Best)) s.addr.Best = ab;
          });
      }
      std::optional<AddressBook> chosen;
      {
        std::lock_guard lock(job->mu);
        // Only the last callback to finish gets past this point, in whatever order the probes end.
        if (--job->pending != 0) return;
        chosen = job->tally.chosen;
      }
      // If no probe was Ok, chosen stays empty and Best keeps its current value.
      if (chosen) p->state_.with([&](MeshPeer::State& s) { s.addr.Best = *chosen; });
      // done runs on the thread of the last probe's callback.
      job->done();
    });
  }
}

void Mesh::check_nodes(std::shared_ptr<MeshPeer> p, std::function<void()> done) {
  if (debug()) logger::Debug("check address: %v", define::encode(p->AddressList()));
  Time t = now();
  struct Target {
    uint64_t node;
    bool backup;
  };
  std::vector<Target> targets;
  // Due nodes in both maps are stamped under one lock, so an overlapping check_nodes skips them.
  p->state_.with([&](MeshPeer::State& s) {
    for (auto& [id, q] : s.nodes)
      if (node_due(q, t)) q.LastCheck = t, targets.push_back({id, false});
    for (auto& [id, q] : s.nodesbak)
      if (node_due(q, t)) q.LastCheck = t, targets.push_back({id, true});
  });
  if (targets.empty()) return done();
  struct Job {
    // An atomic countdown; nothing else is shared between the callbacks.
    std::atomic<std::size_t> pending;
    std::function<void()> done;
  };
  auto job = std::make_shared<Job>();
  job->pending = targets.size();
  job->done = std::move(done);
  auto self = shared_from_this();
  auto deadline = env_.clock->now() + kProbeTimeout;
  for (const auto& target : targets) {
    env_.prober->ping_relay({target.node, p->id()}, self_id(), deadline, [self, p, job, target](ProbeResult r) {
      if (self->closed_) return;
      logger::Debug("-- ping peer %d by node %d: %dms err:%v\n", p->id(), target.node,
                    std::chrono::duration_cast<std::chrono::milliseconds>(r.rtt).count(), r.error);
      p->state_.with([&](MeshPeer::State& s) {
        // backup selects which map receives the result.
        auto& m = target.backup ? s.nodesbak : s.nodes;
        if (auto it = m.find(target.node); it != m.end()) record_node_probe(it->second, r.outcome, r.rtt);
      });
      // Only success is reported to MarkNode; a failure is recorded in the quality entry alone.
      if (r.outcome == ProbeOutcome::Ok) p->MarkNode(target.node, true);
      if (--job->pending == 0) job->done();
    });
  }
}

void Mesh::check_member(std::shared_ptr<MeshPeer> p, std::function<void(bool restun)> done) {
  auto self = shared_from_this();
  struct First {
    bool online;
    AddressBook best;
    bool has_entry;
  };
  First f = p->state_.with([](MeshPeer::State& s) {
    // An offline member loses its Best before the snapshot is taken, and the round is told to
    // restun.
    if (!s.record.Online) s.addr.Best = AddressBook();
    return First{s.record.Online, s.addr.Best, s.addr.Address.count(s.addr.Best) != 0};
  });
  if (!f.online) {
    logger::Debug("peer %d not online \n", p->id());
    return done(true);
  }
  if (debug()) logger::Debug("check peer: %+v\n", define::encode(p->address_state()));
  // A Fixed best is never probed.
  if (f.best.Type == AddressType::Fixed) return done(true);

  // After the best probe: scan, maybe pick, and fall back to the relay
  // nodes when no direct path is left.
  auto rest = [self, p, done] {
    // State is read again here because the best probe may have cleared Best.
    auto [address, best_valid] =
        p->state_.read([](const MeshPeer::State& s) { return std::pair(s.addr.Address, has_addr(s.addr.Best)); });
    ScanResult scan = scan_addresses(address, best_valid);
    auto after_pick = [self, p, done, restun = scan.keeps_restun] {
      if (self->closed_) return;
      // A direct best after the scan or pick ends the check. Otherwise the relay nodes are probed.
      if (has_addr(p->Best())) return done(restun);
      self->check_nodes(p, [done, restun] { done(restun); });
    };
    // Without need_pick, after_pick runs synchronously.
    if (!scan.need_pick) return after_pick();
    logger::Debug("pick by mesh loop");
    self->pick(p, after_pick);
  };

  if (!has_addr(f.best)) return rest();
  // A best that is no longer among the entries is not probed, and the check ends.
  if (!f.has_entry) return done(true);
  auto deadline = env_.clock->now() + kProbeTimeout;
  env_.prober->ping_direct(f.best.Addr, self_id(), deadline, [self, p, best = f.best, rest, done](ProbeResult r) {
    if (self->closed_) return;
    if (debug()) logger::Debug("-- ping best %s: %dms err:%v\n", best.Addr.String(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(r.rtt).count(), r.error);
    Time t = self->now();
    p->state_.with([&](MeshPeer::State& s) {
      if (auto it = s.addr.Address.find(best); it != s.addr.Address.end())
        record_best_probe(it->second, r.outcome, r.rtt, t);
      // Only the address we probed is given up; a pick that ran meanwhile
      // may already have chosen another one.
      if (r.outcome != ProbeOutcome::Ok && s.addr.Best == best) s.addr.Best = AddressBook();
    });
    // An Ok result under kGoodRtt ends the check here. An Ok result above it, or any failure, goes
    // on to the scan and maybe a pick.
    if (r.outcome == ProbeOutcome::Ok && r.rtt < kGoodRtt) return done(true);
    rest();
  });
}

// ---- loop

void Mesh::SetLink(std::shared_ptr<Link> link) { link_.with([&](std::weak_ptr<Link>& l) { l = link; }); }

std::shared_ptr<Link> Mesh::link() const {
  // link_ holds a weak_ptr, so the Mesh never keeps the link alive. Once the link is gone this
  // yields nullptr, and link_add and link_remove do nothing.
  return link_.read([](const std::weak_ptr<Link>& l) { return l.lock(); });
}

void Mesh::link_add(uint64_t id) {
  if (auto l = link()) l->AddPeer(id);
}

void Mesh::link_remove(uint64_t id) {
  if (auto l = link()) l->RemovePeer(id);
}

void Mesh::Up() {
  // exchange makes a second Up a no-op.
  if (up_.exchange(true)) return;
  // Serve's status is discarded.
  if (auto l = link()) (void)l->Serve(Context::background());
  auto self = shared_from_this();
  env_.scheduler->post([self] { self->run_round(); });
}

// Only sets the flag; running callbacks and queued jobs check it and stop.
void Mesh::Close() { closed_ = true; }

void Mesh::run_round() {
  if (closed_) return;
  auto start = env_.clock->now();
  auto members = RangePeer();
  struct Round {
    std::atomic<std::size_t> pending;
    std::atomic<bool> restun{true};
  };
  auto round = std::make_shared<Round>();
  // For example, 3 members give 4. The count cannot reach zero while members are still being
  // launched, even if every check_member calls done at once.
  round->pending = members.size() + 1;  // +1: the launch below holds the round open
  auto self = shared_from_this();
  auto finish = [self, round, start] {
    if (--round->pending != 0) return;
    // After Close, the last finish schedules nothing, which ends the loop.
    if (self->closed_) return;
    // restun runs only if no member reported false.
    if (round->restun && self->env_.restun) self->env_.restun();
    auto took = std::chrono::duration_cast<Duration>(self->env_.clock->now() - start);
    // The wait before the next round depends on how long this round took, through round_wait.
    self->env_.scheduler->after(round_wait(took), [self] { self->run_round(); });
  };
  for (auto& p : members) {
    check_member(p, [round, finish](bool restun) {
      // A single member reporting false clears restun for the whole round.
      if (!restun) round->restun = false;
      finish();
    });
  }
  // Releases the launch's hold. If all members have already finished, this call ends the round.
  finish();
}

}  // namespace zenmar::p2p
