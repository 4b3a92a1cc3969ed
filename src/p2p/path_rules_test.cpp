/*
 * Tests the path rules that judge peer address entries and relay nodes against a fixed clock. They
 * cover staleness of a peer quality, growing node blocks, node selection, the probe filter, the
 * best-answer tally, the scan after a probe, address book filtering and pruning, and offer and
 * broadcast timing. Every case treats kNow as the present and builds past times with ago, so each
 * expectation sits a second or less on either side of a boundary. Most tests run a vector of named
 * cases through one call, and stream the case name into the failure message so the failing row can
 * be found.
 */
#include <gtest/gtest.h>

#include <vector>

#include "p2p/path_rules.h"

namespace zenmar::p2p {
namespace {

// The fixed present that every test time is measured from, so no result depends on the wall clock.
const Time kNow = Time::from_unix(1'700'000'000);
Time ago(Duration d) { return kNow.add(-d); }
// The parse result is dereferenced unchecked, so only entry texts that parse to a value may go
// through here.
AddressBook ab(const char* text) { return *AddressBook::parse(text); }
// The parameter order differs from the field order: last_check is the fourth argument but the
// third field. So pq(rtt, available, fails) leaves last_check zero, and a check time must be
// passed last.
PeerQuality pq(Duration rtt, Time last_available = {}, int64_t fails = 0, Time last_check = {}) {
  return PeerQuality{rtt, last_available, last_check, fails};
}

TEST(PathRules, Staleness) {
  struct Case {
    const char* name;
    PeerQuality q;
    bool stale;
  };
  // Boundaries under test: a timed-out entry turns stale past 60 s without availability (61 s yes,
  // 59 s no), and an unmeasured one past 600 s (599 s no, 601 s yes) or when never reached. The
  // table also marks exactly 10 fails (timed out) and exactly 100 fails (unmeasured) stale, while
  // 11 fails is not.
  const std::vector<Case> cases = {
      {"timed out, available 61 s ago", pq(kProbeTimeout, ago(61s)), true},
      {"timed out, available 59 s ago", pq(kProbeTimeout, ago(59s)), false},
      {"timed out, 59 s, exactly 10 fails", pq(kProbeTimeout, ago(59s), 10), true},
      {"timed out, 59 s, 11 fails", pq(kProbeTimeout, ago(59s), 11), false},
      {"unmeasured, never reached", pq(kNeverMeasured), true},
      {"unmeasured, available 599 s ago", pq(kNeverMeasured, ago(599s)), false},
      {"unmeasured, available 601 s ago", pq(kNeverMeasured, ago(601s)), true},
      {"unmeasured, exactly 100 fails", pq(kNeverMeasured, ago(1s), 100), true},
      {"measured, never available", pq(80ms), false},
  };
  // The case name follows each failure, so a broken boundary names its own row.
  for (const auto& c : cases) EXPECT_EQ(is_stale(c.q, kNow), c.stale) << c.name;
}

// Each failure blocks the node for its fail count squared in seconds, capped at 100 s: failures 1
// to 10 give 1, 4, ..., 81, 100 s, and later ones stay at 100 s.
TEST(PathRules, NodeBlockGrowsSquaredAndForgets) {
  NodeQuality q = fresh_node_quality();
  Time t = kNow;
  std::vector<Duration> blocks;
  for (int i = 0; i < 12; ++i) {
    mark_node(q, false, t);
    // t never moves, so each pushed length is the block set by the (i+1)th failure, measured from
    // the time of that failure.
    blocks.push_back(q.BlockBefore.sub(t));
  }
  const std::vector<Duration> want = {1s, 4s, 9s, 16s, 25s, 36s, 49s, 64s, 81s, 100s, 100s, 100s};
  EXPECT_EQ(blocks, want);
  // A block that ended more than 300 s ago starts over from one second.
  Time later = q.BlockBefore.add(301s);
  // The failure comes 301 s after the last block ended, past the 300 s memory, so FailCount
  // restarts at 1 and the block at 1 s.
  mark_node(q, false, later);
  EXPECT_EQ(q.FailCount, 1);
  EXPECT_EQ(q.BlockBefore.sub(later), 1s);
  // Success unblocks and forgets, keeping the round trip.
  q.Rtt = 30ms;
  // Success sets BlockBefore to the success time, which ends the block at once, and zeroes
  // FailCount while Rtt keeps 30 ms.
  mark_node(q, true, later);
  EXPECT_EQ(q.FailCount, 0);
  EXPECT_EQ(q.BlockBefore, later);
  EXPECT_EQ(q.Rtt, 30ms);
}

TEST(PathRules, NodeDueAndUsable) {
  struct Case {
    const char* name;
    NodeQuality q;
    bool due, usable;
  };
  // Due means a check should go out now; usable means the node may carry traffic. A check 0.5 s
  // ago is not due yet. A blocked node with 4 fails is still due, but with 5 fails it is not. A
  // block that ends exactly at kNow still leaves the node unusable, and a timed-out round trip is
  // never usable.
  const std::vector<Case> cases = {
      {"fresh", fresh_node_quality(), true, false},
      {"checked 0.5 s ago", NodeQuality{30ms, ago(10s), ago(500ms), 0}, false, true},
      {"blocked, 4 fails", NodeQuality{kNeverMeasured, kNow.add(5s), ago(2s), 4}, true, false},
      {"blocked, 5 fails", NodeQuality{kNeverMeasured, kNow.add(5s), ago(2s), 5}, false, false},
      {"block over, 5 fails", NodeQuality{30ms, ago(1s), ago(2s), 5}, true, true},
      {"timed out", NodeQuality{kProbeTimeout, ago(1s), ago(2s), 0}, true, false},
      {"block ends now", NodeQuality{30ms, kNow, ago(2s), 0}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_due(c.q, kNow), c.due) << c.name;
    EXPECT_EQ(node_usable(c.q, kNow), c.usable) << c.name;
  }
}

// Selection takes usable main nodes, else usable backup nodes, else every Ready main and backup
// node as a fallback. In "fallback of both", blocked main 1 and unproven backup 8 both come back,
// in that order.
TEST(PathRules, NodeSelectionPrefersUsableMainThenBackupThenFallback) {
  NodeQuality good{30ms, ago(1s), {}, 0};
  NodeQuality unproven = fresh_node_quality();
  NodeQuality blocked{30ms, kNow.add(9s), {}, 3};
  // Builds one node entry from an id, a state and a quality, to keep the case table short.
  auto v = [](uint64_t id, NodeState st, NodeQuality q) { return NodeView{id, st, q}; };
  struct Case {
    const char* name;
    std::vector<NodeView> main, backup;
    std::vector<uint64_t> want;
  };
  // The last case shows that the RelayDisabled and Missing states exclude a node even when its
  // quality is usable, leaving an empty result.
  const std::vector<Case> cases = {
      {"usable main", {v(1, NodeState::Ready, unproven), v(2, NodeState::Ready, good)}, {v(9, NodeState::Ready, good)}, {2}},
      {"usable backup", {v(1, NodeState::Ready, blocked)}, {v(8, NodeState::Ready, unproven), v(9, NodeState::Ready, good)}, {9}},
      {"fallback of both", {v(1, NodeState::Ready, blocked)}, {v(8, NodeState::Ready, unproven)}, {1, 8}},
      {"usable but relay off", {v(1, NodeState::RelayDisabled, good), v(2, NodeState::Missing, good)}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_nodes(c.main, c.backup, kNow), c.want) << c.name;
}

TEST(PathRules, PickProbeFilter) {
  struct Case {
    const char* name;
    const char* entry;
    PeerQuality q;
    NatType4787 nat;
    int draw;
    bool probe;
  };
  // Symmetric and cone NAT of the probing member, as named in the case table.
  const auto sym = NatType4787::EndpointDependent;
  const auto cone = NatType4787::EndpointIndependent;
  // A fresh entry is probed whatever the draw, and a type 6 entry (the "fixed" case) is not. An
  // entry checked or available within the last second is skipped (0.9 s versus 1.1 s). A type 2
  // entry with 5 fails is skipped only for a symmetric member whose quality has not timed out, and
  // 4 fails still probe. A type 1 entry with 5 fails is probed for draws up to 25, and a type 3
  // entry is probed even after 50 fails.
  const std::vector<Case> cases = {
      {"fresh", "2|1.2.3.4:5", fresh_peer_quality(), cone, 99, true},
      {"fixed", "6|1.2.3.4:5", fresh_peer_quality(), cone, 0, false},
      {"checked 0.9 s ago", "2|1.2.3.4:5", pq(kNeverMeasured, {}, 0, ago(900ms)), cone, 0, false},
      {"available 0.9 s ago", "2|1.2.3.4:5", pq(80ms, ago(900ms)), cone, 0, false},
      {"checked 1.1 s ago", "2|1.2.3.4:5", pq(kNeverMeasured, {}, 0, ago(1100ms)), cone, 0, true},
      {"STUN, 5 fails, symmetric member", "2|1.2.3.4:5", pq(kNeverMeasured, {}, 5), sym, 0, false},
      {"STUN, 4 fails, symmetric member", "2|1.2.3.4:5", pq(kNeverMeasured, {}, 4), sym, 0, true},
      {"STUN, 5 fails, cone member", "2|1.2.3.4:5", pq(kNeverMeasured, {}, 5), cone, 99, true},
      {"STUN, 5 fails, timed out", "2|1.2.3.4:5", pq(kProbeTimeout, {}, 5), sym, 0, true},
      {"local, 5 fails, draw 25", "1|10.0.0.2:5", pq(kNeverMeasured, {}, 5), cone, 25, true},
      {"local, 5 fails, draw 26", "1|10.0.0.2:5", pq(kNeverMeasured, {}, 5), cone, 26, false},
      {"mapped, 50 fails", "3|1.2.3.4:5", pq(kNeverMeasured, {}, 50), sym, 99, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_should_probe(ab(c.entry), c.q, c.nat, kNow, c.draw), c.probe) << c.name;
  // The draw is uniform over 0..99: a failing local entry is probed in 26 of 100 rounds.
  int probed = 0;
  // Draws 0 to 25 probe and 26 to 99 do not, giving the 26 counted here.
  for (int d = 0; d < 100; ++d) probed += pick_should_probe(ab("1|10.0.0.2:5"), pq(kNeverMeasured, {}, 5), cone, kNow, d);
  EXPECT_EQ(probed, 26);
}

// An offer is taken only when it is strictly faster than the best so far, and the tally starts at
// a 60 s ceiling.
TEST(PathRules, PickTallyNeedsStrictImprovement) {
  PickTally t;
  EXPECT_FALSE(t.offer(ab("2|1.1.1.1:1"), 60s));  // the ceiling itself is not an answer
  EXPECT_TRUE(t.offer(ab("2|1.1.1.1:1"), 300ms));
  EXPECT_FALSE(t.offer(ab("2|2.2.2.2:2"), 300ms));  // a tie keeps the first
  EXPECT_TRUE(t.offer(ab("2|3.3.3.3:3"), 80ms));
  EXPECT_FALSE(t.offer(ab("2|4.4.4.4:4"), 2s));
  // 80 ms beat 300 ms; the later 2 s offer was refused, so the 80 ms entry stays chosen.
  EXPECT_EQ(t.chosen, ab("2|3.3.3.3:3"));
}

TEST(PathRules, ScanAfterBestProbe) {
  using Map = std::map<AddressBook, PeerQuality>;
  struct Case {
    const char* name;
    Map address;
    bool best_valid;
    bool need_pick, keeps_restun;
  };
  const auto good = pq(50ms, ago(1s));
  const auto slow = pq(1500ms, ago(1s));
  // A good entry here means at most 1 s of round trip (exactly 1 s counts) with fewer than 10
  // fails. need_pick is true for no best plus a good entry, or for a slow best. keeps_restun is
  // false in these rows only where a valid best sits with a good entry. Type 6 entries are not
  // looked at, so a book of only those behaves like an empty one.
  const std::vector<Case> cases = {
      {"no best, one good", {{ab("2|1.1.1.1:1"), good}}, false, true, true},
      {"slow best next to a good one", {{ab("2|1.1.1.1:1"), slow}, {ab("2|2.2.2.2:2"), good}}, true, true, false},
      {"slow best alone", {{ab("2|1.1.1.1:1"), slow}}, true, true, true},
      {"exactly 1 s is good", {{ab("2|1.1.1.1:1"), pq(1s)}}, true, false, false},
      {"good but 10 fails", {{ab("2|1.1.1.1:1"), pq(50ms, {}, 10)}}, true, true, true},
      {"fixed entries are ignored", {{ab("6|1.1.1.1:1"), fresh_peer_quality()}}, false, false, true},
      {"empty", {}, false, false, true},
  };
  for (const auto& c : cases) {
    // Only the map and a flag for a valid Best are passed in, so the scan never sees which entry
    // is Best.
    auto r = scan_addresses(c.address, c.best_valid);
    EXPECT_EQ(r.need_pick, c.need_pick) << c.name;
    EXPECT_EQ(r.keeps_restun, c.keeps_restun) << c.name;
  }
}

TEST(PathRules, SetAddressFiltersAndPrunes) {
  define::Peer member;
  member.IPv4 = *netip::Prefix::parse("100.64.0.7/10");
  member.IPv6 = *netip::Prefix::parse("fd00::7/64");
  std::vector<AddressBook> own = {ab("2|5.5.5.5:500")};
  // An address is local when it falls in the member's subnets or matches one of its own book
  // entries.
  auto local = [&](const netip::AddrPort& ap) { return is_local(ap, member, own); };

  define::MeshPeerAddress m;
  bool changed = set_address(m,
                             {ab("2|100.100.1.1:5"), ab("1|127.0.0.1:5"), ab("1|[fd00::9]:5"), ab("2|5.5.5.5:500"),
                              ab("2|[::ffff:100.64.0.9]:5"), ab("2|garbage"), ab("2|8.8.8.8:53")},
                             true, kNow, local);
  EXPECT_TRUE(changed);
  ASSERT_EQ(m.Address.size(), 1u) << "only the public address survives";
  EXPECT_EQ(m.Address.begin()->first, ab("2|8.8.8.8:53"));
  // A newly added entry starts unmeasured.
  EXPECT_EQ(m.Address.begin()->second.Rtt, kNeverMeasured);

  // Entries that are stale and not re-announced go only with prune; Best stays.
  m.Address[ab("2|1.1.1.1:1")] = pq(kProbeTimeout, ago(61s));
  m.Address[ab("2|2.2.2.2:2")] = pq(kProbeTimeout, ago(61s));
  m.Address[ab("2|3.3.3.3:3")] = pq(kProbeTimeout, ago(59s), 3);
  m.Best = ab("2|2.2.2.2:2");
  // Without prune nothing is removed and nothing is announced, so the call reports no change and
  // all four entries stay.
  EXPECT_FALSE(set_address(m, {}, false, kNow, local));
  EXPECT_EQ(m.Address.size(), 4u);
  m.Address[ab("2|8.8.8.8:53")].FailCount = 4;
  EXPECT_TRUE(set_address(m, {ab("2|8.8.8.8:53")}, true, kNow, local));
  EXPECT_EQ(m.Address.count(ab("2|1.1.1.1:1")), 0u);
  EXPECT_EQ(m.Address.count(ab("2|2.2.2.2:2")), 1u);
  EXPECT_EQ(m.Address.count(ab("2|3.3.3.3:3")), 1u);
  EXPECT_EQ(m.Address[ab("2|8.8.8.8:53")].FailCount, 0) << "re-announced entries are forgiven";
  // A repeat with the same announcement finds nothing to add, forgive or prune.
  EXPECT_FALSE(set_address(m, {ab("2|8.8.8.8:53")}, true, kNow, local)) << "nothing new, nothing stale";
}

TEST(PathRules, ClearAddrDropsOwnSubnetAndInvalid) {
  define::Peer self;
  self.IPv4 = *netip::Prefix::parse("100.64.0.1/10");
  self.IPv6 = *netip::Prefix::parse("fd00::1/64");
  // The entries tested are one at the far end of self's /10, an unparsable one, a private LAN
  // address, one in self's /64, and a global IPv6 one.
  auto got = clear_addr(std::vector<AddressBook>{ab("1|100.127.255.254:1"), ab("2|garbage"), ab("1|192.168.1.2:7"),
                                                 ab("1|[fd00::abcd]:7"), ab("4|[2001:db8::1]:7")},
                        self);
  // Only the entries outside both of self's subnets and with a valid address survive, in their
  // input order.
  EXPECT_EQ(got, (std::vector<AddressBook>{ab("1|192.168.1.2:7"), ab("4|[2001:db8::1]:7")}));
}

TEST(PathRules, OfferTiming) {
  struct Case {
    const char* name;
    Time mtime;
    bool lacked_best;
    std::size_t n;
    bool due;
  };
  // A zero mtime is always due. Without a best answer, or with no addresses, an offer is due again
  // after 5 s (4.9 s no, 5.1 s yes). With a best and addresses, it is due only after 300 s (299 s
  // no, 301 s yes).
  const std::vector<Case> cases = {
      {"never offered", Time(), false, 3, true},
      {"4.9 s, no best", ago(4900ms), true, 3, false},
      {"5.1 s, no best", ago(5100ms), true, 3, true},
      {"5.1 s, best, no addresses", ago(5100ms), false, 0, true},
      {"299 s, best", ago(299s), false, 3, false},
      {"301 s, best", ago(301s), false, 3, true},
  };
  for (const auto& c : cases) EXPECT_EQ(refresh_due(c.mtime, kNow, c.lacked_best, c.n), c.due) << c.name;

  define::MeshPeerAddress m;
  // A broadcast is due with no Best, with a Best that has no quality entry, or with a Best last
  // available more than 300 s ago (200 s no, 301 s yes).
  EXPECT_TRUE(broadcast_due(m, kNow)) << "no best";
  m.Best = ab("2|1.1.1.1:1");
  EXPECT_TRUE(broadcast_due(m, kNow)) << "best without quality";
  m.Address[m.Best] = pq(50ms, ago(200s));
  EXPECT_FALSE(broadcast_due(m, kNow));
  m.Address[m.Best] = pq(50ms, ago(301s));
  EXPECT_TRUE(broadcast_due(m, kNow));

  // With 3 s spent the wait is 7 s, and with 12 s spent it is zero, never negative.
  EXPECT_EQ(round_wait(3s), 7s);
  EXPECT_EQ(round_wait(12s), 0s);
}

}  // namespace
}  // namespace zenmar::p2p
