/*
 * Implements the path-selection rules as functions that read or update one member's PeerQuality
 * and NodeQuality records against a supplied current time. Probe results enter through the
 * record_* functions, which share record_failure: a timeout stores kProbeTimeout and any other
 * failure stores kNeverMeasured. in_good_standing, is_stale, scan_addresses and pick_should_probe
 * then read those Rtt markers to decide what to probe, keep or prune. Relay nodes follow a
 * separate cycle of mark_node, node_due, node_usable and select_nodes.
 */
#include "p2p/path_rules.h"

#include <algorithm>
#include <set>

namespace zenmar::p2p {

// Comparisons go through Time::add rather than a difference: a zero Time is
// year 1, and a difference with it would overflow 64-bit nanoseconds.
bool older_than(const Time& t, const Time& now, Duration d) { return t.add(d) < now; }
// Both tests are strict, so when now equals t plus d exactly, neither within nor older_than is
// true.
bool within(const Time& t, const Time& now, Duration d) { return now < t.add(d); }

PeerQuality fresh_peer_quality() {
  PeerQuality q;
  q.Rtt = kNeverMeasured;
  return q;
}

NodeQuality fresh_node_quality() {
  NodeQuality q;
  q.Rtt = kNeverMeasured;
  return q;
}

// The explicit kNeverMeasured test is needed because -1 ns would otherwise pass the kGoodRtt
// bound.
bool in_good_standing(const PeerQuality& q) {
  return q.Rtt != kNeverMeasured && q.Rtt <= kGoodRtt && q.FailCount < kGoodStandingFails;
}

// Example: a timed-out entry with 3 failures becomes stale only once LastAvailable is over 60 s
// old, and a zero LastAvailable always is.
bool is_stale(const PeerQuality& q, const Time& now) {
  if (q.Rtt == kNeverMeasured)
    return q.FailCount == kStaleUnreachedFails || older_than(q.LastAvailable, now, kStaleUnreached);
  if (q.Rtt == kProbeTimeout)
    return q.FailCount == kStaleTimedOutFails || older_than(q.LastAvailable, now, kStaleTimedOut);
  return false;
}

// Overwrites any earlier good round trip, so one failure is enough to drop the entry out of good
// standing.
static void record_failure(Duration& rtt, int64_t& fails, ProbeOutcome outcome) {
  ++fails;
  rtt = outcome == ProbeOutcome::Timeout ? kProbeTimeout : kNeverMeasured;
}

// FailCount is left as is on success, so earlier failures persist until a pick probe or a
// set_address re-announcement resets them.
void record_best_probe(PeerQuality& q, ProbeOutcome outcome, Duration rtt, const Time& now) {
  if (outcome != ProbeOutcome::Ok) return record_failure(q.Rtt, q.FailCount, outcome);
  q.LastAvailable = now;
  q.Rtt = rtt;
}

// Stamping the start rather than the answer time keeps a slow answer from looking fresher than its
// measurement.
void record_pick_probe(PeerQuality& q, ProbeOutcome outcome, Duration rtt, const Time& started) {
  if (outcome != ProbeOutcome::Ok) return record_failure(q.Rtt, q.FailCount, outcome);
  q.FailCount = 0;
  q.Rtt = rtt;
  q.LastAvailable = started;
}

// Example: a local entry with 5 failures and Rtt -1 is skipped for draw 30 and probed for draw 25.
bool pick_should_probe(const AddressBook& ab, const PeerQuality& q, NatType4787 member_nat, const Time& now, int draw) {
  if (ab.Type == AddressType::Fixed) return false;
  if (within(q.LastCheck, now, kRecheckGuard) || within(q.LastAvailable, now, kRecheckGuard)) return false;
  if (q.FailCount > kSparseProbeFails && q.Rtt == kNeverMeasured) {
    // A member behind an endpoint-dependent NAT never answers on the
    // address STUN saw for it: once it has failed, stop probing it.
    if (member_nat == NatType4787::EndpointDependent && ab.Type == AddressType::STUN) return false;
    if (ab.Type == AddressType::Local && draw > kSparseProbeMaxDraw) return false;
  }
  return true;
}

// Example: answers of 300 ms and then 80 ms are both chosen in turn, and a later 2 s answer is
// refused.
bool PickTally::offer(const AddressBook& ab, Duration rtt) {
  if (rtt >= best) return false;
  best = rtt;
  chosen = ab;
  return true;
}

// Fixed entries are ignored. Any other entry that is out of good standing, or present while best
// is invalid, requests a pick; a good entry next to a valid best clears keeps_restun. The loop
// stops once both flags are settled.
ScanResult scan_addresses(const std::map<AddressBook, PeerQuality>& address, bool best_valid) {
  ScanResult r;
  for (const auto& [ab, q] : address) {
    if (ab.Type == AddressType::Fixed) continue;
    if (!in_good_standing(q))
      r.need_pick = true;
    else if (!best_valid)
      r.need_pick = true;
    else
      r.keeps_restun = false;
    if (!r.keeps_restun && r.need_pick) break;
  }
  return r;
}

bool is_local(const netip::AddrPort& ap, const define::Peer& member, std::span<const AddressBook> own_book) {
  // An IPv4 address written as ::ffff:a.b.c.d is the same host: test the
  // plain form against the prefixes.
  netip::Addr a = ap.addr().unmap();
  if (a.is_loopback() || member.IPv4.contains(a) || member.IPv6.contains(a)) return true;
  return std::any_of(own_book.begin(), own_book.end(), [&](const AddressBook& own) { return own.Addr == ap; });
}

// The unmapped form lets ::ffff:a.b.c.d match the IPv4 prefix.
std::vector<AddressBook> clear_addr(std::span<const AddressBook> book, const define::Peer& self) {
  std::vector<AddressBook> out;
  for (const auto& ab : book) {
    if (!ab.Addr.is_valid()) continue;
    netip::Addr a = ab.Addr.addr().unmap();
    if (self.IPv4.contains(a) || self.IPv6.contains(a)) continue;
    out.push_back(ab);
  }
  return out;
}

// Best is merged like an announced entry, so a prune never removes it. Known entries get FailCount
// cleared but keep their Rtt; only additions and removals count as a change.
bool set_address(define::MeshPeerAddress& m, std::vector<AddressBook> list, bool prune, const Time& now,
                 const std::function<bool(const netip::AddrPort&)>& local) {
  if (has_addr(m.Best)) list.push_back(m.Best);
  bool changed = false;
  std::set<AddressBook> seen;
  for (const auto& ab : list) {
    if (!ab.Addr.is_valid() || local(ab.Addr)) continue;
    seen.insert(ab);
    auto it = m.Address.find(ab);
    if (it != m.Address.end()) {
      it->second.FailCount = 0;
    } else {
      m.Address.emplace(ab, fresh_peer_quality());
      changed = true;
    }
  }
  if (prune) {
    for (auto it = m.Address.begin(); it != m.Address.end();) {
      if (!seen.count(it->first) && is_stale(it->second, now)) {
        it = m.Address.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  return changed;
}

// Example: a node blocked for 25 more seconds with 5 failures is not due, but with 4 failures it
// is.
bool node_due(const NodeQuality& q, const Time& now) {
  if (within(q.LastCheck, now, kRecheckGuard)) return false;
  return !(now < q.BlockBefore) || q.FailCount < kNodeDueFails;
}

bool node_usable(const NodeQuality& q, const Time& now) {
  return q.BlockBefore < now && q.Rtt != kProbeTimeout && q.Rtt != kNeverMeasured;
}

// Success sets BlockBefore to now, so node_usable turns true at any later instant. Example: a
// third failure blocks for 9 s; at the cap of 10 failures, 100 s.
void mark_node(NodeQuality& q, bool ok, const Time& now) {
  if (ok) {
    q.BlockBefore = now;
    q.FailCount = 0;
    return;
  }
  if (older_than(q.BlockBefore, now, kNodeFailMemory)) q.FailCount = 0;
  if (q.FailCount < kNodeMaxFails) ++q.FailCount;
  q.BlockBefore = now.add(std::chrono::seconds(q.FailCount * q.FailCount));
}

void record_node_probe(NodeQuality& q, ProbeOutcome outcome, Duration rtt) {
  if (outcome != ProbeOutcome::Ok) return record_failure(q.Rtt, q.FailCount, outcome);
  q.Rtt = rtt;
}

// Nodes that are not Ready are dropped entirely; fallback gathers unusable main nodes first, then
// backup ones.
std::vector<uint64_t> select_nodes(std::span<const NodeView> main, std::span<const NodeView> backup, const Time& now) {
  std::vector<uint64_t> fallback;
  auto collect = [&](std::span<const NodeView> list) {
    std::vector<uint64_t> usable;
    for (const auto& n : list) {
      if (n.state != NodeState::Ready) continue;
      (node_usable(n.q, now) ? usable : fallback).push_back(n.id);
    }
    return usable;
  };
  if (auto usable = collect(main); !usable.empty()) return usable;
  if (auto usable = collect(backup); !usable.empty()) return usable;
  return fallback;
}

// Example: an offer 6 s old with no best is due, but with a best and addresses it waits until 300
// s.
bool refresh_due(const Time& mtime, const Time& now, bool lacked_best, std::size_t address_count) {
  if (older_than(mtime, now, kOfferRefresh)) return true;
  return older_than(mtime, now, kOfferRetry) && (lacked_best || address_count == 0);
}

// A best missing from the address map counts as no path.
bool broadcast_due(const define::MeshPeerAddress& m, const Time& now) {
  if (!has_addr(m.Best)) return true;
  auto it = m.Address.find(m.Best);
  if (it == m.Address.end()) return true;
  return older_than(it->second.LastAvailable, now, kOfferRefresh);
}

// A round that took 3 s waits 7 s; one that took over 10 s starts the next at once.
Duration round_wait(Duration round_took) { return std::max(Duration(0), kMeshRound - round_took); }

}  // namespace zenmar::p2p
