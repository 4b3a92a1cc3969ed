#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/clock.h"
#include "p2p/mesh.h"
#include "mac/hardware_addr.h"

namespace zenmar::p2p {
namespace {

using Clock = base::Clock;

// Called by every fake when the mesh calls out to it, with the fake's
// name; tests use it to call back into the mesh from there.
struct CallOut {
  std::function<void(const char* who)> fn;
  void operator()(const char* who) const {
    if (fn) fn(who);
  }
};

// Timer callbacks and jobs run on the test thread, in due order, as the
// fake clock is moved: every interleaving is the one the times imply.
struct FakeScheduler : Scheduler {
  explicit FakeScheduler(base::FakeClock& c) : clock(c) {}
  void after(Clock::duration d, std::function<void()> fn) override { q.emplace(Key{clock.now() + d, seq++}, std::move(fn)); }
  void post(std::function<void()> fn) override { after(Clock::duration(0), std::move(fn)); }
  // Runs everything due up to now + d, moving the clock along.
  void run_for(Clock::duration d) {
    auto end = clock.now() + d;
    while (!q.empty() && q.begin()->first.at <= end) {
      auto it = q.begin();
      if (it->first.at > clock.now()) clock.advance(it->first.at - clock.now());
      auto fn = std::move(it->second);
      q.erase(it);
      fn();
    }
    if (end > clock.now()) clock.advance(end - clock.now());
  }
  struct Key {
    Clock::time_point at;
    uint64_t seq;
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : seq < o.seq; }
  };
  base::FakeClock& clock;
  std::map<Key, std::function<void()>> q;
  uint64_t seq = 0;
};

// Probes answer after the scripted round trip, or time out at the
// deadline; an address without a script never answers.
struct FakeProber : Prober {
  explicit FakeProber(FakeScheduler& s) : sched(s) {}
  void ping_direct(const netip::AddrPort& dst, uint64_t, Clock::time_point deadline, ProbeDone done) override {
    call_out("ping_direct");
    direct_calls.push_back(dst.String());
    auto key = dst.String();
    auto rtt = direct.count(key) ? std::optional(direct[key]) : std::nullopt;
    std::optional<Duration> late;
    if (auto it = finish_late.find(key); it != finish_late.end()) late = it->second;
    answer(rtt, deadline, std::move(done), late);
  }
  void ping_relay(const PeerNode& dst, uint64_t, Clock::time_point deadline, ProbeDone done) override {
    call_out("ping_relay");
    relay_calls.push_back(dst.NodeID);
    answer(relay.count(dst.NodeID) ? std::optional(relay[dst.NodeID]) : std::nullopt, deadline, std::move(done));
  }
  // `late`: the answer arrives then but reports `rtt` (a probe whose
  // sending was delayed), so finishing order and round trips differ.
  void answer(std::optional<Duration> rtt, Clock::time_point deadline, ProbeDone done,
              std::optional<Duration> late = std::nullopt) {
    auto wait = deadline - sched.clock.now();
    if (rtt && late.value_or(*rtt) < wait) {
      sched.after(late.value_or(*rtt), [done, r = *rtt] { done({ProbeOutcome::Ok, r, ""}); });
    } else {
      sched.after(wait, [done] { done({ProbeOutcome::Timeout, kProbeTimeout, "context deadline exceeded"}); });
    }
  }
  FakeScheduler& sched;
  CallOut call_out;
  std::map<std::string, Duration> direct;
  std::map<std::string, Duration> finish_late;
  std::map<uint64_t, Duration> relay;
  std::vector<std::string> direct_calls;
  std::vector<uint64_t> relay_calls;
};

struct FakeSignaling : SignalingSender {
  Result<std::string> request(const Context&, uint64_t node, std::string_view payload) override {
    call_out("signaling");
    std::lock_guard lock(mu);
    requests.emplace_back(node, std::string(payload));
    if (!answer) return base::fail(Error("request timeout"));
    return *answer;
  }
  CallOut call_out;
  std::mutex mu;
  std::optional<std::string> answer;
  std::vector<std::pair<uint64_t, std::string>> requests;
};

struct FakeNodes : NodeDirectory {
  NodeState node_state(uint64_t) override {
    call_out("node_state");
    return NodeState::Ready;
  }
  CallOut call_out;
};

struct FakeWg : WgDevice {
  Status ipc_set(std::string_view text) override {
    call_out("ipc_set");
    std::lock_guard lock(mu);
    texts.emplace_back(text);
    return base::ok();
  }
  CallOut call_out;
  std::mutex mu;
  std::vector<std::string> texts;
};

// The relay link: records the members it is told to read.
struct FakeLink : Link {
  void AddPeer(uint64_t id) override {
    call_out("link_add_peer");
    std::lock_guard lock(mu);
    added.push_back(id);
  }
  void RemovePeer(uint64_t) override { call_out("link_remove_peer"); }
  Status Serve(const Context&) override { return base::ok(); }
  CallOut call_out;
  std::mutex mu;
  std::vector<uint64_t> added;
};

const std::string kMemberKey(64, 'b');

define::Peer member(uint64_t id, bool online = true) {
  define::Peer p;
  p.ID = id;
  p.IPv4 = *netip::Prefix::parse("100.64.0." + std::to_string(id) + "/10");
  p.IPv6 = *netip::Prefix::parse("fd00::" + std::to_string(id) + "/64");
  p.Online = online;
  return p;
}

AddressBook ab(const std::string& t) { return *AddressBook::parse(t); }

SDP answer_with(std::vector<std::string> addrs, std::string k = kMemberKey) {
  SDP s;
  if (!k.empty()) s.PublicKey = *key::Public::parse(k);
  s.NatType = NatType4787::EndpointIndependent;
  for (auto& a : addrs) s.Address.push_back(ab(a));
  return s;
}

struct MeshFixture : ::testing::Test {
  base::FakeClock clock;
  FakeScheduler sched{clock};
  FakeProber prober{sched};
  FakeSignaling signaling;
  FakeNodes nodes;
  FakeWg wg;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::vector<uint64_t>& added = link->added;
  int restuns = 0;
  CallOut call_out;  // also for the callbacks of MeshEnv
  key::Private priv = key::Private::New();
  std::shared_ptr<Mesh> mesh;

  void SetUp() override {
    MeshEnv env;
    env.clock = &clock;
    env.scheduler = &sched;
    env.prober = &prober;
    env.signaling = &signaling;
    env.nodes = &nodes;
    env.wg = &wg;
    env.self = [] { return member(1); };
    env.subnet.Nodes = {11, 12};
    env.subnet.NodesBak = {21};
    env.private_key = [this] { return priv; };
    env.restun = [this] {
      call_out("restun");
      ++restuns;
    };
    env.draw = [this] {
      call_out("draw");
      return 0;
    };
    mesh = Mesh::create(std::move(env));
    mesh->SetLink(link);
  }
  void TearDown() override { mesh->Close(); }
  AddressBook best(uint64_t id) { return mesh->LookupPeer(id)->Best(); }
  // Offers made: every offer asks node 11 first.
  int offers() {
    int n = 0;
    for (auto& [node, payload] : signaling.requests) n += node == 11;
    return n;
  }
};

TEST_F(MeshFixture, StorePeerOffersOnceAndConfiguresKey) {
  EXPECT_FALSE(mesh->StorePeer(member(1)).second);
  EXPECT_TRUE(added.empty()) << "own record must not reach the link";
  EXPECT_EQ(mesh->LookupPeer(1), nullptr);

  signaling.answer = encode_sdp(answer_with({"2|8.8.8.8:1000"}));
  auto [p, ok] = mesh->StorePeer(member(7));
  ASSERT_TRUE(ok);
  ASSERT_EQ(signaling.requests.size(), 1u);
  EXPECT_EQ(signaling.requests[0].second.substr(0, 9), offer_head(7));
  ASSERT_EQ(wg.texts.size(), 1u);
  EXPECT_EQ(wg.texts[0], "private_key=" + priv.String() + "\npublic_key=" + kMemberKey +
                             "\nallowed_ip=100.64.0.7/32\nendpoint=7\npublic_key=" + kMemberKey +
                             "\nallowed_ip=fd00::7/128\nendpoint=7\n");
  EXPECT_EQ(p->AddressList().count(ab("2|8.8.8.8:1000")), 1u);

  EXPECT_TRUE(mesh->StorePeer(member(7)).second);
  EXPECT_EQ(signaling.requests.size(), 1u) << "a known member is not offered again";
  EXPECT_EQ(added, (std::vector<uint64_t>{7, 7}));

  mesh->DeletePeer(7);
  EXPECT_EQ(wg.texts.back(), "public_key=" + kMemberKey + "\nremove=true\n");
  EXPECT_EQ(mesh->LookupPeer(7), nullptr);
}

TEST_F(MeshFixture, FailedFirstOfferKeepsMember) {
  auto [p, ok] = mesh->StorePeer(member(7));
  EXPECT_FALSE(ok);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mesh->LookupPeer(7), p);
  EXPECT_TRUE(wg.texts.empty());
}

TEST_F(MeshFixture, PickServesFirstFastAnswerThenTheFastest) {
  prober.direct = {{"8.8.8.1:1", 300ms}, {"8.8.8.2:2", 80ms}, {"8.8.8.3:3", 2s}};
  // The 80 ms answer arrives after the 300 ms one.
  prober.finish_late["8.8.8.2:2"] = 400ms;
  signaling.answer = encode_sdp(answer_with({"2|8.8.8.1:1", "2|8.8.8.2:2", "2|8.8.8.3:3"}));
  mesh->StorePeer(member(7));
  sched.run_for(300ms);
  EXPECT_EQ(best(7), ab("2|8.8.8.1:1")) << "first answer under 1 s serves at once";
  sched.run_for(100ms);
  EXPECT_EQ(best(7), ab("2|8.8.8.1:1")) << "Best only changes when the pick ends";
  sched.run_for(1600ms);
  EXPECT_EQ(best(7), ab("2|8.8.8.2:2"));
  auto q = *mesh->LookupPeer(7)->QueryAddress(ab("2|8.8.8.3:3"));
  EXPECT_EQ(q.Rtt, 2s);
  EXPECT_EQ(q.FailCount, 0);
}

TEST_F(MeshFixture, BestFlipsToRelayAndBack) {
  prober.direct = {{"8.8.8.1:1", 50ms}};
  prober.relay = {{11, 30ms}};
  signaling.answer = encode_sdp(answer_with({"2|8.8.8.1:1"}));
  mesh->StorePeer(member(7));
  sched.run_for(1s);
  ASSERT_EQ(best(7), ab("2|8.8.8.1:1"));
  auto p = mesh->LookupPeer(7);

  mesh->Up();
  sched.run_for(1ms);  // round 1 at t0: the best answers within 50 ms
  sched.run_for(100ms);
  EXPECT_EQ(best(7), ab("2|8.8.8.1:1"));
  EXPECT_EQ(restuns, 1);
  EXPECT_TRUE(prober.relay_calls.empty());

  prober.direct.clear();  // the path breaks
  sched.run_for(9899ms);  // round 2 starts at t0 + 10 s
  EXPECT_EQ(best(7), ab("2|8.8.8.1:1")) << "cleared only when the 5 s probe times out";
  sched.run_for(4999ms);
  EXPECT_EQ(best(7), ab("2|8.8.8.1:1"));
  sched.run_for(1ms);
  EXPECT_FALSE(best(7).Addr.is_valid());
  EXPECT_EQ(p->QueryAddress(ab("2|8.8.8.1:1"))->Rtt, kProbeTimeout);
  // pick re-probes the address (another 5 s), then the relay nodes answer.
  sched.run_for(5s);
  EXPECT_FALSE(best(7).Addr.is_valid());
  sched.run_for(100ms);
  EXPECT_EQ(prober.relay_calls, (std::vector<uint64_t>{11, 12, 21}));
  EXPECT_EQ(p->ValidNodes(), (std::vector<uint64_t>{11}));

  prober.direct = {{"8.8.8.1:1", 50ms}};  // the path comes back
  sched.run_for(10s);  // round 3 (t0 + 20 s) picks it again
  EXPECT_EQ(best(7), ab("2|8.8.8.1:1"));
}

// The report carries a member's quality records for the main relay nodes
// and for the backup ones; each list keeps the records of its own nodes.
TEST_F(MeshFixture, RelayQualitiesOfMainAndBackupNodes) {
  prober.relay = {{11, 30ms}, {21, 70ms}};  // node 12 never answers
  signaling.answer = encode_sdp(answer_with({}));
  mesh->StorePeer(member(7));
  auto p = mesh->LookupPeer(7);
  mesh->Up();
  sched.run_for(5100ms);  // round 1: no direct path, so the relay nodes are probed
  ASSERT_EQ(prober.relay_calls, (std::vector<uint64_t>{11, 12, 21}));

  auto [main, backup] = p->relay_qualities();
  EXPECT_EQ(main, p->node_qualities());
  EXPECT_EQ(backup, p->backup_node_qualities());
  ASSERT_EQ(main.size(), 2u);
  ASSERT_EQ(backup.size(), 1u);
  struct Case {
    bool is_backup;
    uint64_t node;
    Duration rtt;
    int64_t fails;
  } cases[] = {
      {false, 11, 30ms, 0},
      {false, 12, kProbeTimeout, 1},
      {true, 21, 70ms, 0},
  };
  for (const auto& c : cases) {
    const auto& list = c.is_backup ? backup : main;
    auto it = list.find(c.node);
    ASSERT_NE(it, list.end()) << c.node;
    EXPECT_EQ(it->second.Rtt, c.rtt) << c.node;
    EXPECT_EQ(it->second.FailCount, c.fails) << c.node;
  }

  // A failure through the backup node shows in the backup list only.
  p->MarkNode(21, false);
  auto [main2, backup2] = p->relay_qualities();
  EXPECT_EQ(main2, main);
  EXPECT_EQ(backup2.at(21).FailCount, 1);
}

TEST_F(MeshFixture, SlowBestNextToGoodAlternativeSkipsRestun) {
  prober.direct = {{"8.8.8.1:1", 100ms}, {"8.8.8.2:2", 200ms}};
  signaling.answer = encode_sdp(answer_with({"2|8.8.8.1:1", "2|8.8.8.2:2"}));
  mesh->StorePeer(member(7));
  sched.run_for(2s);
  auto p = mesh->LookupPeer(7);
  ASSERT_EQ(best(7), ab("2|8.8.8.1:1"));
  // The chosen path turns slow while the other one stays good.
  prober.direct = {{"8.8.8.1:1", 1500ms}, {"8.8.8.2:2", 40ms}};
  bool restun = true;
  bool finished = false;
  mesh->check_member(p, [&](bool r) {
    restun = r;
    finished = true;
  });
  sched.run_for(10s);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(restun);
  EXPECT_EQ(best(7), ab("2|8.8.8.2:2")) << "the re-pick moves to the faster address";
}

TEST_F(MeshFixture, ReceivedOfferIsFilteredAndAnswered) {
  mesh->SaveAddress(NatType4787::EndpointDependent, std::vector<AddressBook>{ab("2|5.5.5.5:500"), ab("1|100.64.0.9:1")});
  EXPECT_EQ(mesh->OwnAddressBook(), (std::vector<AddressBook>{ab("2|5.5.5.5:500")}));
  mesh->StorePeer(member(7));  // first offer fails: no key, no addresses
  std::string payload = offer_head(7);
  payload += encode_sdp(answer_with({"2|100.64.3.3:1", "2|5.5.5.5:500", "1|127.0.0.1:1", "2|9.9.9.9:9"}));
  auto reply = mesh->HandleSignaling(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(reply) << reply.error().text();
  auto answer = decode_sdp(*reply);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->PublicKey, priv.Public());
  EXPECT_EQ(answer->NatType, NatType4787::EndpointDependent);
  EXPECT_EQ(answer->Address, (std::vector<AddressBook>{ab("2|5.5.5.5:500")}));
  auto list = mesh->LookupPeer(7)->AddressList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.begin()->first, ab("2|9.9.9.9:9"));

  // A bare address report: added, nothing pruned, device untouched.
  auto wg_calls = wg.texts.size();
  mesh->MarkPeer(7, answer_with({"5|7.7.7.7:7"}, ""));
  EXPECT_EQ(mesh->LookupPeer(7)->AddressList().size(), 2u);
  EXPECT_EQ(wg.texts.size(), wg_calls);

  // Malformed payloads change nothing.
  std::string bad = offer_head(7) + R"({"public_key":"abc","address_book":["2|1.1.1.1:1"]})";
  EXPECT_FALSE(mesh->HandleSignaling(std::span(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())));
  EXPECT_EQ(mesh->LookupPeer(7)->AddressList().size(), 2u);
}

TEST_F(MeshFixture, RefreshOffersAtMostEvery5sWithoutBestAnd300sWithBest) {
  mesh->StorePeer(member(7));  // fails: no best
  auto p = mesh->LookupPeer(7);
  signaling.requests.clear();
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(p->DstIP().is_valid());
    sched.run_for(100ms);  // 10 s of traffic
  }
  EXPECT_EQ(offers(), 2) << "first send, then once after 5 s";

  prober.direct = {{"8.8.8.1:1", 50ms}};
  signaling.answer = encode_sdp(answer_with({"2|8.8.8.1:1"}));
  sched.run_for(5s);
  p->DstIP();
  sched.run_for(1s);
  ASSERT_EQ(best(7), ab("2|8.8.8.1:1"));
  signaling.requests.clear();
  for (int i = 0; i < 62; ++i) {
    EXPECT_TRUE(p->DstIP().is_valid());
    sched.run_for(10s);  // 620 s of traffic since the last offer
  }
  EXPECT_EQ(offers(), 2) << "at 301 s and 611 s";
}

// The mesh never calls out while it holds a member's lock: every fake calls
// straight back into the member, taking its lock for writing (MarkNode) and
// for reading (AddressList, HasAddrPort). Were the lock held for writing at
// that moment, the standard library reports the deadlock (std::system_error);
// held for reading, the test would hang.
TEST_F(MeshFixture, CallsOutWithoutHoldingAMemberLock) {
  std::map<std::string, int> seen;
  auto reenter = [&](const char* who) {
    ++seen[who];
    auto p = mesh->LookupPeer(7);
    if (!p) return;
    p->MarkNode(12, false);
    (void)p->AddressList();
    (void)p->HasAddrPort(ab("2|8.8.8.1:1").Addr);
    (void)mesh->LookupPeer(ab("2|8.8.8.2:2").Addr);
  };
  for (CallOut* c : {&call_out, &prober.call_out, &signaling.call_out, &nodes.call_out, &wg.call_out, &link->call_out})
    c->fn = reenter;

  prober.direct = {{"8.8.8.1:1", 50ms}};
  prober.relay = {{11, 30ms}};
  signaling.answer = encode_sdp(answer_with({"2|8.8.8.1:1", "2|8.8.8.2:2"}));
  ASSERT_NO_THROW({
    mesh->StorePeer(member(7));
    auto p = mesh->LookupPeer(7);
    ASSERT_TRUE(p);
    mesh->Up();
    sched.run_for(1s);
    prober.direct.clear();  // the path breaks: best probe, pick and relay probes follow
    sched.run_for(30s);
    p->DstIP();
    sched.run_for(1s);
    mesh->MarkPeer(7, answer_with({"5|8.8.8.3:3"}, ""));
    mesh->BroadcastAddress(Context::background());
    mesh->DeletePeer(7);
  });
  for (const char* who : {"ping_direct", "ping_relay", "signaling", "node_state", "ipc_set", "restun", "link_add_peer",
                          "link_remove_peer", "draw"})
    EXPECT_GT(seen[who], 0) << who << " was never called, so never checked";
}

TEST_F(MeshFixture, CloseStopsTheLoop) {
  mesh->Up();
  sched.run_for(25s);
  EXPECT_EQ(restuns, 3);
  mesh->Close();
  sched.run_for(30s);
  EXPECT_EQ(restuns, 3);
  EXPECT_TRUE(sched.q.empty());
}

}  // namespace
}  // namespace zenmar::p2p

namespace zenmar::p2p {
namespace {

// Real threads on every entry point at once, for ThreadSanitizer: the send
// path, sender attribution, ping-learned addresses, node marks and picks
// whose probes answer from the calling thread.
struct InlineProber : Prober {
  void ping_direct(const netip::AddrPort&, uint64_t, Clock::time_point, ProbeDone done) override {
    done({ProbeOutcome::Ok, 20ms, ""});
  }
  void ping_relay(const PeerNode&, uint64_t, Clock::time_point, ProbeDone done) override {
    done({ProbeOutcome::Timeout, kProbeTimeout, "timeout"});
  }
};
struct ThreadScheduler : Scheduler {
  void after(Clock::duration, std::function<void()>) override {}
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    threads.emplace_back(std::move(fn));
  }
  // Joins every job, also those that jobs posted meanwhile. Jobs reach the
  // fakes, so this runs before they go; no lock is held while joining, as
  // a running job may post.
  void join() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(threads);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }
  ~ThreadScheduler() override { join(); }
  std::mutex mu;
  std::vector<std::thread> threads;
};

TEST(MeshConcurrency, EntryPointsRaceFree) {
  base::FakeClock clock;
  ThreadScheduler sched;
  InlineProber prober;
  FakeSignaling signaling;
  FakeNodes nodes;
  FakeWg wg;
  MeshEnv env;
  env.clock = &clock;
  env.scheduler = &sched;
  env.prober = &prober;
  env.signaling = &signaling;
  env.nodes = &nodes;
  env.wg = &wg;
  env.self = [] { return member(1); };
  env.subnet.Nodes = {11, 12};
  auto mesh = Mesh::create(std::move(env));
  mesh->StorePeer(member(7));
  auto p = mesh->LookupPeer(7);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        auto ap = "5|8.8." + std::to_string(w) + "." + std::to_string(i % 50) + ":1";
        switch (i % 5) {
          case 0: mesh->MarkPeer(7, answer_with({ap}, "")); break;
          case 1: p->DstIP(); break;
          case 2: mesh->LookupPeer(ab(ap).Addr); break;
          case 3: p->MarkNode(11 + i % 2, i % 3 == 0); break;
          case 4: p->ValidNodes(); break;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  sched.join();
  EXPECT_TRUE(p->Best().Addr.is_valid());
  EXPECT_EQ(p->AddressList().size(), 40u) << "4 workers x 10 distinct ping-learned addresses, none pruned";
  mesh->Close();
}

// Relayed traffic names a member only by its hardware address, which keeps
// bits 0..47 of the id (32..47 ORed into the prefix): the lookup must find
// members with ids past 2^32 and 2^53, and of two ids with one address the
// first registered keeps it until it leaves.
TEST_F(MeshFixture, LookupByHardwareAddressFindsFullIds) {
  auto store = [&](uint64_t id) {
    auto rec = member(7);
    rec.ID = id;
    return mesh->StorePeer(rec).first;
  };
  auto found = [&](uint64_t id) -> uint64_t {
    auto p = mesh->LookupPeerByHardwareAddr(mac::FromPeerID(id).bytes());
    return p ? p->id() : 0;
  };
  const uint64_t small = 7;
  const uint64_t wide = 0x12'0000'0009;              // >= 2^32, bits 32..39 set
  const uint64_t huge = 859624579578989347;          // > 2^53; bits 32..47 zero
  const uint64_t huge_twin = 0x0123'0000'2a00'0b23;  // same bits 0..47 as huge
  ASSERT_GT(huge, uint64_t{1} << 53);
  ASSERT_EQ(mac::FromPeerID(huge), mac::FromPeerID(huge_twin));
  ASSERT_NE(mac::FromPeerID(wide), mac::FromPeerID(wide & 0xFFFFFFFF));

  EXPECT_EQ(found(huge), 0u) << "nothing registered yet";
  for (uint64_t id : {small, wide, huge, huge_twin}) ASSERT_NE(store(id), nullptr);
  struct Case {
    const char* name;
    uint64_t by;    // the id whose hardware address is looked up
    uint64_t want;  // 0: none
  } cases[] = {
      {"below 2^32", small, small},
      {"bits 32..39", wide, wide},
      {"low 32 bits of a wide id name another address", wide & 0xFFFFFFFF, 0},
      {"above 2^53", huge, huge},
      {"twin keeps out", huge_twin, huge},
      {"unknown", 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.by), c.want);
  }
  const std::vector<uint8_t> short_addr = {0x68, 0xA3, 0, 0, 0};
  EXPECT_EQ(mesh->LookupPeerByHardwareAddr(short_addr), nullptr);

  store(huge);  // storing again changes nothing
  EXPECT_EQ(found(huge), huge);
  mesh->DeletePeer(huge_twin);  // the one kept out leaves: no change
  EXPECT_EQ(found(huge), huge);
  store(huge_twin);
  mesh->DeletePeer(huge);  // the holder leaves: the other takes over
  EXPECT_EQ(found(huge), huge_twin);
  mesh->DeletePeer(huge_twin);
  mesh->DeletePeer(wide);
  EXPECT_EQ(found(huge), 0u);
  EXPECT_EQ(found(wide), 0u);
  EXPECT_EQ(found(small), small);
}

}  // namespace
}  // namespace zenmar::p2p
