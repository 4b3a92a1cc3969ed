/*
 * Drives SingleLink against a fake relay set and a mesh kit. It checks which node each write
 * leaves through, how the errors read when no member or node is usable, and that relayed probes
 * are answered through their node and kept from the reader. The fixture's ping queue records the
 * member each pong goes to and writes the pong through the fake relays, so a test can inspect both
 * the fake's write log and pong_to.
 */
#include "bind/single_link.h"

#include <gtest/gtest.h>

#include "base/timer_queue.h"
#include "bind/bind_test_util.h"
#include "ping/probe.h"

namespace zenmar::bind {
namespace {

using testing::FakeRelays;
using testing::MeshKit;

struct LinkFixture : ::testing::Test {
  MeshKit kit;
  FakeRelays relays;
  base::TimerQueue timers{kit.clock, base::TimerQueue::Drive::Manual};
  std::vector<uint64_t> pong_to;  // the member ids pongs were sent to
  RelayPingQueue ping{[this](std::span<const uint8_t> p, const ping::PeerNode& dst) -> Result<std::size_t> {
                        pong_to.push_back(dst.PeerID);
                        // The pong leaves through the node the ping came by.
                        return relays.RelayWrite(dst.NodeID, p, uniaddr::ParsePeerIDPort(dst.PeerID, 1));
                      },
                      timers};
  // Post is left empty, so autoPing runs each probe job on the reading thread and the pong is
  // already in relays.writes when ReadFrom returns. Self id 1 is the sender every pong carries.
  std::unique_ptr<SingleLink> make(bool async) {
    SingleLink::Deps d;
    d.mesh = kit.mesh;
    d.relays = &relays;
    d.ping = &ping;
    d.self_id = [] { return uint64_t{1}; };
    d.async = async;
    return std::make_unique<SingleLink>(std::move(d));
  }
};

// Sixty writes to member 7, whose nodes are 3, 4 and 5. Each write picks its node anew, so the log
// shows more than one node, and the three counters add up to one count per datagram.
TEST_F(LinkFixture, WritesSpreadOverUsableNodes) {
  kit.add(7);
  auto link = make(false);
  const std::vector<uint8_t> dgram(100, 0xAB);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(*link->WriteTo(dgram, uniaddr::ParsePeerIDPort(7, 1)), 100u);
  std::set<uint64_t> used;
  for (auto& w : relays.writes) {
    used.insert(w.node);
    EXPECT_EQ(w.dst, 7u);
  }
  EXPECT_GT(used.size(), 1u) << "a node is chosen per datagram";
  EXPECT_EQ(relays.wcount[3] + relays.wcount[4] + relays.wcount[5], 60);
}

TEST_F(LinkFixture, WriteErrors) {
  kit.add(7);
  auto sync = make(false);
  // Member 9 was never added, so the lookup fails. The error wraps ErrClosedPipe, which base::is
  // still matches as a closed network connection.
  auto unknown = sync->WriteTo({}, uniaddr::ParsePeerIDPort(9, 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "mw: peer not found: io: read/write on closed pipe");
  EXPECT_TRUE(base::is(unknown.error(), base::ErrNetClosed()));

  // With every relay channel shut in the fake, the member still has a node. The sync write gets
  // past node choice and fails at the RelayOpen check instead.
  relays.closed = {3, 4, 5};
  auto off = sync->WriteTo({}, uniaddr::ParsePeerIDPort(7, 1));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "mw: io: read/write on closed pipe: relay not enabled");
}

// A member is left without a node only when none of its nodes has an open
// relay channel; nodes blocked by failures are still served (the fallback
// list). Either way both modes decide before anything is queued.
TEST_F(LinkFixture, NoUsableNodeFailsAlikeInBothModesBeforeQueueing) {
  using p2p::NodeState;
  struct Case {
    const char* name;
    std::map<uint64_t, NodeState> states;
    bool mark_failed;  // ten failed writes on every node first
    bool fails;
    uint64_t via;      // the node a write must leave through; 0: any
  } cases[] = {
      {"all blocked by failures", {}, true, false, 0},
      {"none connected", {{3, NodeState::Missing}, {4, NodeState::Missing}, {5, NodeState::Missing}}, false, true, 0},
      {"relay channels down",
       {{3, NodeState::RelayDisabled}, {4, NodeState::Missing}, {5, NodeState::RelayDisabled}}, true, true, 0},
      {"one left, blocked", {{3, NodeState::Missing}, {5, NodeState::RelayDisabled}}, true, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly added member with no node states, so failure marks from the
    // previous case do not carry over. The case's states are applied only after the marking.
    kit.nodes.state.clear();
    kit.mesh->DeletePeer(7);
    auto p = kit.add(7);
    if (c.mark_failed)
      for (uint64_t n : {3, 4, 5})
        for (int i = 0; i < 10; ++i) p->MarkNode(n, false);
    kit.nodes.state = c.states;
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "async" : "sync");
      relays.writes.clear();
      relays.queued.clear();
      relays.wcount.clear();
      auto link = make(async);
      auto r = link->WriteTo(std::vector<uint8_t>(10), uniaddr::ParsePeerIDPort(7, 1));
      if (c.fails) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "mw: no valid node: io: read/write on closed pipe");
        EXPECT_TRUE(base::is(r.error(), base::ErrNetClosed()));
        EXPECT_TRUE(relays.queued.empty());
        EXPECT_TRUE(relays.writes.empty());
        continue;
      }
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, 10u);
      // Sync writes through the relay channel, async only queues a copy, and both count the write
      // on the chosen node. That is why wcount is checked in either mode, while the node, which a
      // queued copy does not record, is checked only in sync.
      EXPECT_EQ(relays.writes.size(), async ? 0u : 1u);
      EXPECT_EQ(relays.queued.size(), async ? 1u : 0u);
      if (c.via) {
        EXPECT_EQ(relays.wcount[c.via], 1);
        if (!async) {
          EXPECT_EQ(relays.writes[0].node, c.via);
        }
      }
    }
  }
}

// The inbox holds a probe via node 3 and then a 6-byte datagram via node 4. One ReadFrom answers
// the probe, skips it and returns the datagram.
TEST_F(LinkFixture, RelayedPingIsAnsweredThroughItsNodeAndSkipped) {
  auto link = make(false);
  auto ping_pkt = ping::Encode(ping::Kind::Ping, stun::NewTxID(), 7);
  relays.inbox.push_back({3, 7, {ping_pkt.begin(), ping_pkt.end()}});
  relays.inbox.push_back({4, 7, {1, 0, 0, 0, 9, 9}});
  std::vector<uint8_t> buf(2048);
  auto r = link->ReadFrom(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 6u);
  EXPECT_EQ(r->addr.PeerID(), 7u);
  ASSERT_EQ(relays.writes.size(), 1u);
  EXPECT_EQ(relays.writes[0].node, 3u);
  EXPECT_EQ(relays.writes[0].dst, 7u);
  auto pong = ping::Decode(relays.writes[0].packet);
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->is_pong());
  EXPECT_EQ(pong->sender, 1u);
  EXPECT_EQ(relays.rcount[4], 1);
  EXPECT_EQ(relays.rcount[3], 0) << "the probe is not counted as relayed traffic";

  // With the inbox empty, the next read fails, and its error still counts as a closed network
  // connection.
  auto closed = link->ReadFrom(buf);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::is(closed.error(), base::ErrNetClosed()));
}

// Members with ids past 2^32 are written to and answered by their full id,
// though the address names them by a hardware address of 48 bits.
TEST_F(LinkFixture, MembersWithWideIdsAreWrittenAndAnswered) {
  // For each id, the write must carry the hardware address derived from the full id. A probe from
  // that member must get its pong addressed to the full id, which autoPing recovers from the mesh
  // by hardware address.
  for (uint64_t id : {uint64_t{7}, testing::kWideId, testing::kHugeId}) {
    SCOPED_TRACE(id);
    relays.writes.clear();
    pong_to.clear();
    kit.add(id);
    auto link = make(false);
    const auto hw = mac::FromPeerID(id);
    ASSERT_TRUE(link->WriteTo(std::vector<uint8_t>(10, 1), uniaddr::ParsePeerIDPort(id, 1)));
    ASSERT_EQ(relays.writes.size(), 1u);
    EXPECT_EQ(relays.writes[0].to.HardwareAddr(), hw);

    auto ping_pkt = ping::Encode(ping::Kind::Ping, stun::NewTxID(), id);
    relays.inbox.push_back({3, id, {ping_pkt.begin(), ping_pkt.end()}});
    std::vector<uint8_t> buf(2048);
    EXPECT_FALSE(link->ReadFrom(buf)) << "the probe is answered, not read";
    EXPECT_EQ(pong_to, std::vector<uint64_t>{id});
    ASSERT_EQ(relays.writes.size(), 2u);
    EXPECT_EQ(relays.writes[1].to.HardwareAddr(), hw);
  }
  // The low 32 bits of a wide id name another hardware address: no member.
  auto link = make(false);
  EXPECT_FALSE(link->WriteTo(std::vector<uint8_t>(10, 1), uniaddr::ParsePeerIDPort(testing::kWideId & 0xFFFFFFFF, 1)));
}

}  // namespace
}  // namespace zenmar::bind
