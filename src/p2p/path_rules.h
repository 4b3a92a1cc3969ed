// The rules of path selection, as pure functions over a member's quality
// records and the current time. The registry (mesh.h) applies them under
// its locks and does the probing; everything that decides lives here so it
// can be tested with tables on a fake clock.
//
// Round-trip conventions of PeerQuality/NodeQuality::Rtt: -1 ns means never
// measured or the last probe failed without timing out; exactly kProbeTimeout
// means the last probe timed out. A zero Time means "never".
//
// Thread safety: pure functions; callers hold the member's lock as needed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "define/address_book.h"
#include "define/peer.h"
#include "define/report.h"
#include "define/time.h"
#include "netip/addr_port.h"

namespace zenmar::p2p {

using define::AddressBook;
using define::AddressType;
using define::Duration;
using define::NatType4787;
using define::NodeQuality;
using define::PeerQuality;
using define::Time;
using namespace std::chrono_literals;

// The mesh loop re-checks every member once per round.
inline constexpr Duration kMeshRound = 10s;
// Every probe (and every group of parallel probes) gets this long.
inline constexpr Duration kProbeTimeout = 5s;
// A path answering within this is good enough to keep without re-picking.
inline constexpr Duration kGoodRtt = 1s;
// An address or node probed (or reached) this recently is not probed again.
inline constexpr Duration kRecheckGuard = 1s;
// pick() starts from this ceiling: a slower answer is never chosen.
inline constexpr Duration kPickCeiling = 60s;
inline constexpr Duration kNeverMeasured = Duration(-1);

// An address in good standing has a measured round trip within kGoodRtt
// and fewer than this many consecutive failures.
inline constexpr int64_t kGoodStandingFails = 10;
// Past this many failures with no round trip, pick() probes sparingly.
inline constexpr int64_t kSparseProbeFails = 4;
// A type-1 (local interface) address in that state is probed when a draw
// of 0..99 is at most 25: 26 rounds in 100.
inline constexpr int kSparseProbeMaxDraw = 25;

// Pruning of addresses not re-announced by a full SDP.
inline constexpr Duration kStaleUnreached = 600s;   // Rtt -1
inline constexpr int64_t kStaleUnreachedFails = 100;
inline constexpr Duration kStaleTimedOut = 60s;     // Rtt == kProbeTimeout
inline constexpr int64_t kStaleTimedOutFails = 10;

// Relay nodes.
inline constexpr int64_t kNodeDueFails = 5;          // blocked and failing this often: wait out the block
inline constexpr int64_t kNodeMaxFails = 10;         // block grows as fails² s, at most 100 s
inline constexpr Duration kNodeFailMemory = 300s;    // a block ended this long ago starts over

// Offers from the refresh check and the broadcast.
inline constexpr Duration kOfferRetry = 5s;      // while the member has no direct path
inline constexpr Duration kOfferRefresh = 300s;  // otherwise

enum class ProbeOutcome { Ok, Timeout, Failed };

inline bool has_addr(const AddressBook& ab) { return ab.Addr.is_valid(); }
// "More than d before now"; a zero time always is.
bool older_than(const Time& t, const Time& now, Duration d);
// "Less than d before now".
bool within(const Time& t, const Time& now, Duration d);

PeerQuality fresh_peer_quality();
NodeQuality fresh_node_quality();

// ---- addresses

bool in_good_standing(const PeerQuality& q);
// Removable by a pruning merge when not re-announced.
bool is_stale(const PeerQuality& q, const Time& now);

// Best-address probe of the member check: success sets LastAvailable and
// Rtt only; failure counts and marks Rtt.
void record_best_probe(PeerQuality& q, ProbeOutcome outcome, Duration rtt, const Time& now);
// A probe of pick(): success resets FailCount and stamps LastAvailable with
// the probe's start.
void record_pick_probe(PeerQuality& q, ProbeOutcome outcome, Duration rtt, const Time& started);

// Whether pick() probes this entry now. draw is a uniform 0..99, consulted
// only for a sparsely probed local-interface entry.
bool pick_should_probe(const AddressBook& ab, const PeerQuality& q, NatType4787 member_nat, const Time& now, int draw);

// Best-so-far of one pick(): a later answer replaces the chosen entry only
// when strictly faster, so ties keep the entry that finished first.
struct PickTally {
  Duration best = kPickCeiling;
  std::optional<AddressBook> chosen;
  // True when this answer became the chosen one.
  bool offer(const AddressBook& ab, Duration rtt);
};

// After the best-address probe: what the member check does next.
struct ScanResult {
  bool need_pick = false;
  bool keeps_restun = true;  // false: a good alternative exists next to a slow best
};
ScanResult scan_addresses(const std::map<AddressBook, PeerQuality>& address, bool best_valid);

// The member's own subnet, loopback or one of our own entries.
bool is_local(const netip::AddrPort& ap, const define::Peer& member, std::span<const AddressBook> own_book);
// Own book without invalid addresses or addresses inside the own prefixes.
std::vector<AddressBook> clear_addr(std::span<const AddressBook> book, const define::Peer& self);

// Merges announced entries into `m` (best is treated as announced); with
// prune, entries neither announced nor fresh are removed. Returns whether
// anything was added or removed.
bool set_address(define::MeshPeerAddress& m, std::vector<AddressBook> list, bool prune, const Time& now,
                 const std::function<bool(const netip::AddrPort&)>& local);

// ---- relay nodes

enum class NodeState { Missing, RelayDisabled, Ready };
struct NodeView {
  uint64_t id = 0;
  NodeState state = NodeState::Missing;
  NodeQuality q;
};

bool node_due(const NodeQuality& q, const Time& now);
bool node_usable(const NodeQuality& q, const Time& now);
void mark_node(NodeQuality& q, bool ok, const Time& now);
void record_node_probe(NodeQuality& q, ProbeOutcome outcome, Duration rtt);

// Usable main nodes, else usable backup nodes, else every other ready node
// of both lists (unproven or blocked), in list order.
std::vector<uint64_t> select_nodes(std::span<const NodeView> main, std::span<const NodeView> backup, const Time& now);

// ---- offers and rounds

// The refresh check on the send path: offer now?
bool refresh_due(const Time& mtime, const Time& now, bool lacked_best, std::size_t address_count);
// After a change of our own addresses: does this (online) member need them?
bool broadcast_due(const define::MeshPeerAddress& m, const Time& now);
// Time from the end of a round to the start of the next.
Duration round_wait(Duration round_took);

}  // namespace zenmar::p2p
