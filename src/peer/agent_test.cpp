// The agent's rules with every part faked: which nodes initNode connects,
// keeps and closes; how "already login" ends the session; the teardown
// order of Shutdown and its 3 s watchdog; the settings applied to the
// device and router; which members initMesh stores and deletes.
#include "peer/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <future>
#include <thread>
#include <condition_variable>

#include "base/format.h"

namespace zenmar::peer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Everything the fakes do, in order, as short texts.
struct Journal {
  // Fakes append from the loop thread, the worker pool and the teardown task, so every read and
  // write of events goes through this lock; it is mutable so the const readers can take it too.
  mutable std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so a test can scan or erase its snapshot while other threads keep adding
  // events.
  std::vector<std::string> get() const {
    std::lock_guard lock(mu);
    return events;
  }
  // Exact match against a snapshot: an event added after the copy is taken is not seen.
  bool has(const std::string& e) const {
    auto v = get();
    return std::find(v.begin(), v.end(), e) != v.end();
  }
};

// shared_from_this lets Close hand the agent's closed handler a shared pointer to this very node,
// so it must be made by make_shared, as the connect factory below does.
class FakeNode final : public NodeConn, public std::enable_shared_from_this<FakeNode> {
 public:
  FakeNode(const define::Node& r, NodeHandlers h, Journal& j) : handlers_(std::move(h)), record_(r), j_(j) {}
  uint64_t ID() const override { return record_.ID; }
  Status EnabledRelay(const Context&, std::shared_ptr<relay::ReceiveQueue>,
                      std::shared_ptr<relay::SendQueue>) override {
    // Only journals "relay <id>"; the initNode table counts these lines to see which held nodes
    // were asked for their relay channel.
    j_.add(base::sprintf("relay %d", record_.ID));
    return base::ok();
  }
  Status Close() override {
    j_.add(base::sprintf("node.Close %d", record_.ID));
    // Calls the agent's closed handler synchronously on the caller's thread, as a dropped command
    // channel would; that is how the agent gets to forget the node.
    if (handlers_.closed) handlers_.closed(shared_from_this());
    return base::ok();
  }
  Result<Bytes> Request(const Context&, std::string_view, std::span<const uint8_t>) override { return Bytes{}; }
  std::shared_ptr<relay::PacketConn> Relay() const override { return nullptr; }
  void CountRead() override {}
  void CountWrite() override {}
  // The report test expects 7 packets per second for a node, the sum of these two figures.
  state::NodeRates Rates() const override { return {3, 4}; }
  const define::Node& Record() const override { return record_; }
  // Public so tests can call the signaling, renew and shutdown handlers exactly as a node
  // connection would.
  NodeHandlers handlers_;

 private:
  define::Node record_;
  Journal& j_;
};

// env is public so a test can call the ipc_set the agent supplied and see how it behaves without a
// device.
class FakeTransport final : public Transport {
 public:
  FakeTransport(TransportEnv env, Journal& j) : env(std::move(env)), j_(j) {}
  // The id goes into the set after journaling; PeerIDs reports stored ids not yet deleted, in
  // ascending order because of std::set.
  void StorePeer(const define::Peer& r) override {
    j_.add(base::sprintf("store %d", r.ID));
    std::lock_guard lock(mu_);
    ids_.insert(r.ID);
  }
  void DeletePeer(uint64_t id) override {
    j_.add(base::sprintf("delete %d", id));
    std::lock_guard lock(mu_);
    ids_.erase(id);
  }
  std::vector<uint64_t> PeerIDs() const override {
    std::lock_guard lock(mu_);
    return {ids_.begin(), ids_.end()};
  }
  void ReSTUN(const Context&) override { j_.add("restun"); }
  // The initNode table expects "update 3" after a pass that added a node.
  void UpdateAddress(const Context&, int repeats) override { j_.add(base::sprintf("update %d", repeats)); }
  Result<std::string> HandleSignaling(std::span<const uint8_t>) override { return std::string("answer"); }
  void Figures(state::ReportInputs&) const override {}
  // Gives no binding, so the device factory receives null; its version here ignores the argument.
  std::unique_ptr<wg::Bind> TakeBind() override { return nullptr; }
  Status CloseLink() override {
    // Records whether both relay queues were already closed when the link closes; the Shutdown
    // test expects the "(queues closed)" text, which proves the queues come down first.
    j_.add(env.receive_queue->closed() && env.send_queue->closed() ? "link.Close (queues closed)" : "link.Close");
    return base::ok();
  }
  Status Close() override {
    j_.add("bind.Close");
    return base::ok();
  }
  TransportEnv env;

 private:
  Journal& j_;
  mutable std::mutex mu_;
  std::set<uint64_t> ids_;
};

class FakeTun final : public Tun {
 public:
  // "zenmar", the same text as kDeviceName.
  const std::string& Name() const override { return name_; }

 private:
  std::string name_ = "zenmar";
};

class FakeDevice final : public Device {
 public:
  explicit FakeDevice(Journal& j) : j_(j) {}
  // The settings test looks for "ipc private_key=<key>\n" through this entry.
  Status IpcSet(std::string_view text) override {
    j_.add("ipc " + std::string(text));
    return base::ok();
  }
  Result<std::string> IpcGet() override { return std::string(); }
  Status Up() override {
    j_.add("dev.Up");
    return base::ok();
  }
  Status Down() override {
    j_.add("dev.Down");
    return base::ok();
  }
  void Close() override { j_.add("dev.Close"); }

 private:
  Journal& j_;
};

class FakeRouter final : public router::Router {
 public:
  FakeRouter(Journal& j, std::function<void()> on_close) : j_(j), on_close_(std::move(on_close)) {}
  Status Close() override {
    // The hook runs before "router.Close" is journaled, so a hook that blocks keeps that line out
    // of the journal; the hung teardown test relies on this.
    if (on_close_) on_close_();
    j_.add("router.Close");
    return base::ok();
  }
  // Local addresses first, then routes, each in the config's order; the settings test compares the
  // whole line.
  Status Set(const router::Config* cfg) override {
    std::string text = "router.Set";
    for (const auto& p : cfg->LocalAddrs) text += " addr " + p.String();
    for (const auto& p : cfg->Routes) text += " route " + p.String();
    j_.add(text);
    return base::ok();
  }
  Status Up() override {
    j_.add("router.Up");
    return base::ok();
  }

 private:
  Journal& j_;
  std::function<void()> on_close_;
};

// Every report fails, so a session on this service ends at its first report; tests that use it
// drive the handlers directly instead of Start.
class NoControl final : public state::ControlService {
 public:
  Result<define::PeerProfile> Report(const Context&, const define::PeerReport&) override {
    return base::fail(Error("no control service in this test"));
  }
};

// Answers every report with the same profile.
class OneProfile final : public state::ControlService {
 public:
  explicit OneProfile(define::PeerProfile p) : p_(std::move(p)) {}
  Result<define::PeerProfile> Report(const Context&, const define::PeerReport&) override { return p_; }

 private:
  define::PeerProfile p_;
};

// Only the id and HTTP port are set; the rest stays default.
define::Node node(uint64_t id) {
  define::Node n;
  n.ID = id;
  n.HTTPPort = 80;
  return n;
}

std::vector<define::Node> nodes(std::initializer_list<uint64_t> ids) {
  std::vector<define::Node> out;
  for (auto id : ids) out.push_back(node(id));
  return out;
}

define::Peer self_record() {
  define::Peer p;
  p.ID = 11;
  p.IPv4 = *netip::Prefix::parse("10.1.0.11/16");
  p.IPv6 = *netip::Prefix::parse("fd00:1:2::b/64");
  p.Online = true;
  return p;
}

// The factories from deps() capture this, so a Harness must outlive the agent made with them; each
// test declares it first.
struct Harness {
  Journal journal;
  std::ostringstream out;
  // Connect failures by node id (error text).
  std::map<uint64_t, std::string> refuse;
  std::function<void()> router_close_hook;
  bool tun_fails = false;
  // Points at the transport the agent owns; set when the factory runs and valid only while the
  // agent keeps it.
  FakeTransport* transport = nullptr;
  std::mutex nodes_mu;
  std::vector<std::shared_ptr<FakeNode>> made;

  Deps deps() {
    Deps d;
    d.connect = [this](const Context&, const define::Node& r, NodeDial dial) -> Result<std::shared_ptr<NodeConn>> {
      // Journaled before the refusal check, so refused nodes still show among the connect
      // attempts.
      journal.add(base::sprintf("connect %d", r.ID));
      if (auto it = refuse.find(r.ID); it != refuse.end()) return base::fail(Error(it->second));
      auto n = std::make_shared<FakeNode>(r, dial.handlers, journal);
      std::lock_guard lock(nodes_mu);
      // Kept under nodes_mu so a test can reach a node's handlers.
      made.push_back(n);
      return std::shared_ptr<NodeConn>(n);
    };
    d.transport = [this](TransportEnv env) -> Result<std::unique_ptr<Transport>> {
      auto t = std::make_unique<FakeTransport>(std::move(env), journal);
      transport = t.get();
      return std::unique_ptr<Transport>(std::move(t));
    };
    d.cleanup = [this](const std::string& dev) { journal.add("cleanup " + dev); };
    d.tun = [this](const Context&, const std::string&) -> Result<std::unique_ptr<Tun>> {
      // Fails without journaling "tun", so the journal shows no interface was made.
      if (tun_fails) return base::fail(Error("Insufficient permissions, please run as root"));
      journal.add("tun");
      return std::unique_ptr<Tun>(std::make_unique<FakeTun>());
    };
    d.device = [this](std::unique_ptr<Tun>, std::unique_ptr<wg::Bind>) -> Result<std::unique_ptr<Device>> {
      journal.add("dev");
      return std::unique_ptr<Device>(std::make_unique<FakeDevice>(journal));
    };
    d.router = [this](const std::string& name) -> Result<std::unique_ptr<router::Router>> {
      journal.add("router " + name);
      // router_close_hook is copied into the router when it is made, so it must be set before
      // initDevice runs.
      return std::unique_ptr<router::Router>(std::make_unique<FakeRouter>(journal, router_close_hook));
    };
    // "\n\nExiting..." lands here rather than on standard output.
    d.out = &out;
    return d;
  }
};

std::unique_ptr<Agent> make_agent(Harness& h, std::shared_ptr<state::ControlService> api = nullptr) {
  if (!api) api = std::make_shared<NoControl>();
  // Token "token", debug off.
  return std::make_unique<Agent>(std::move(api), "token", false, h.deps());
}

// Keeps, in order, the events that start with any prefix (rfind at 0 is a prefix test); the break
// adds each event at most once.
std::vector<std::string> only(const std::vector<std::string>& events, std::initializer_list<std::string> prefixes) {
  std::vector<std::string> out;
  for (const auto& e : events)
    for (const auto& p : prefixes)
      if (e.rfind(p, 0) == 0) {
        out.push_back(e);
        break;
      }
  return out;
}

// ---- initNode

struct NodeCase {
  std::string name;
  std::vector<uint64_t> before;  // connected by a first pass
  std::vector<uint64_t> wanted;  // the node list of the second pass
  std::map<uint64_t, std::string> refuse;
  std::vector<uint64_t> connects;  // connect attempts of the second pass
  // node.Close events of the second pass, in order.
  std::vector<uint64_t> closed;
  // NodeIDs after the second pass, in the order it must return them.
  std::vector<uint64_t> after;
  // Checked against the journal as an "update 3" produced by the second pass.
  bool update_address;  // a node was added: the binding rediscovers its addresses
};

// E.g. "one replaced": held {1, 2}, wanted {2, 3}; only 3 is dialled, 1 is closed, 2 is kept,
// giving {2, 3} and an address update. In "failed node only" nothing new is held, so no update
// follows.
TEST(AgentInitNode, ConnectsNewNodesKeepsHeldOnesAndClosesRemovedOnes) {
  const std::vector<NodeCase> cases = {
      {"first pass", {}, {1, 2}, {}, {1, 2}, {}, {1, 2}, true},
      {"one replaced", {1, 2}, {2, 3}, {}, {3}, {1}, {2, 3}, true},
      {"all removed", {1}, {}, {}, {}, {1}, {}, false},
      {"unchanged", {1, 2}, {1, 2}, {}, {}, {}, {1, 2}, false},
      {"failed node is skipped, the next one connects", {}, {2, 3}, {{2, "dial fail"}}, {2, 3}, {}, {3}, true},
      {"failed node only", {1}, {1, 2}, {{2, "dial fail"}}, {2}, {}, {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto agent = make_agent(h);
    const Context ctx = Context::background().child();
    ASSERT_TRUE(agent->initDevice(ctx));
    std::vector<define::Node> first;
    for (auto id : c.before) first.push_back(node(id));
    ASSERT_TRUE(agent->initNode(ctx, first));
    // Waits for the first pass's pool jobs so none of them lands after the mark.
    agent->Drain();
    // Events before this index belong to the setup and the first pass; they are erased below.
    const std::size_t mark = h.journal.get().size();

    h.refuse = c.refuse;
    std::vector<define::Node> second;
    for (auto id : c.wanted) second.push_back(node(id));
    EXPECT_TRUE(agent->initNode(ctx, second));
    agent->Drain();

    auto events = h.journal.get();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(mark));
    std::vector<std::string> connects, closes;
    for (auto id : c.connects) connects.push_back(base::sprintf("connect %d", id));
    for (auto id : c.closed) closes.push_back(base::sprintf("node.Close %d", id));
    EXPECT_EQ(only(events, {"connect "}), connects);
    EXPECT_EQ(only(events, {"node.Close "}), closes);
    EXPECT_EQ(agent->NodeIDs(), c.after);
    // Every wanted node that is held gets its relay channel asked for.
    std::vector<std::string> relays;
    for (auto id : c.wanted)
      if (std::count(c.after.begin(), c.after.end(), id)) relays.push_back(base::sprintf("relay %d", id));
    EXPECT_EQ(only(events, {"relay "}), relays);
    // "update 3" must be in the journal and some update must come from the second pass; both or
    // neither, as the case says.
    EXPECT_EQ(h.journal.has("update 3") && !only(events, {"update "}).empty(), c.update_address);
  }
}

TEST(AgentInitNode, ADroppedNodeIsForgottenAndReconnectedOnTheNextPass) {
  Harness h;
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  ASSERT_TRUE(agent->initNode(ctx, nodes({5})));
  auto conn = agent->NodeByID(5);
  ASSERT_TRUE(conn);
  (void)conn->Close();  // the node's command channel dropped
  // The closed handler removed the node at once, without a new pass.
  EXPECT_TRUE(agent->NodeIDs().empty());
  ASSERT_TRUE(agent->initNode(ctx, nodes({5})));
  EXPECT_EQ(only(h.journal.get(), {"connect "}), (std::vector<std::string>{"connect 5", "connect 5"}));
  EXPECT_EQ(agent->NodeIDs(), std::vector<uint64_t>{5});
  // The second pass made a new connection rather than reusing the closed one.
  EXPECT_NE(agent->NodeByID(5), conn);
}

TEST(AgentInitNode, AlreadyLoginStopsTheListAndShutsTheAgentDown) {
  Harness h;
  h.refuse[2] = "upgrade refused: already login";
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  auto st = agent->initNode(ctx, nodes({2, 3}));
  ASSERT_FALSE(st);
  // Own record not yet known: id 0, no prefix.
  EXPECT_THAT(st.error().text(), HasSubstr("already login"));
  EXPECT_TRUE(agent->Closed());
  // Node 3 comes after the refused node in the list and is never dialled.
  EXPECT_FALSE(h.journal.has("connect 3"));
  EXPECT_THAT(h.out.str(), HasSubstr("\n\nExiting...\n"));
}

// The whole session: the first profile lists a node that answers "already
// login"; Start returns the agent's error naming its device and address,
// and the device handler that follows in the same refresh makes nothing.
TEST(AgentStart, AlreadyLoginEndsTheSessionWithTheDeviceText) {
  Harness h;
  // The error text holds "already login" after a line break; the expected session error carries
  // the own record's IPv4 prefix from self_record.
  h.refuse[7] = "dial fail\nalready login";
  define::PeerProfile profile;
  static_cast<define::Peer&>(profile) = self_record();
  profile.Nodes = nodes({7});
  auto agent = make_agent(h, std::make_shared<OneProfile>(profile));
  auto st = agent->Start(Context::background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("68:a3:00:00:00:0b (10.1.0.11/16) already login"));
  EXPECT_TRUE(agent->Closed());
  agent->Drain();
  // Neither interface nor router was made after the shutdown.
  EXPECT_FALSE(h.journal.has("tun"));
  EXPECT_FALSE(h.journal.has("router zenmar"));
}

// ---- handlers a node connection calls

TEST(AgentNodeHandlers, RenewSignalingAndShutdown) {
  Harness h;
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  ASSERT_TRUE(agent->initNode(ctx, nodes({1})));
  std::shared_ptr<FakeNode> n;
  {
    std::lock_guard lock(h.nodes_mu);
    n = h.made.at(0);
  }
  // Signaling before the mesh registry exists is refused.
  auto early = n->handlers_.signaling(ctx, {});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "init device fail");
  ASSERT_TRUE(agent->initDevice(ctx));
  // With the registry in place the transport answers, here with "answer".
  auto answer = n->handlers_.signaling(ctx, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->begin(), answer->end()), "answer");

  auto renewed = n->handlers_.renew(ctx, {});
  ASSERT_TRUE(renewed);
  EXPECT_EQ(std::string(renewed->begin(), renewed->end()), "ok");

  // As a server "close" would: the agent shuts down and closes node 1, which removes it.
  n->handlers_.shutdown(Error("Closed by Server"));
  EXPECT_TRUE(agent->Closed());
  EXPECT_TRUE(h.journal.has("node.Close 1"));
  EXPECT_TRUE(agent->NodeIDs().empty());
}

// ---- Shutdown

TEST(AgentShutdown, TearsDownInOrderThenClosesTheNodes) {
  Harness h;
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  ASSERT_TRUE(agent->initDevice(ctx));
  ASSERT_TRUE(agent->initNode(ctx, nodes({1})));
  agent->Drain();
  const std::size_t mark = h.journal.get().size();

  // Called with a cause, the first call prints "Exiting..." once and runs the whole teardown.
  agent->Shutdown(Error("Closed by Server"));
  agent->Shutdown(Error("second"));  // returns at once, changes nothing

  auto events = h.journal.get();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(mark));
  // Router, device down and close, link after both queues, binding, and only then the node.
  EXPECT_THAT(events, ElementsAre("router.Close", "dev.Down", "dev.Close", "link.Close (queues closed)",
                                  "bind.Close", "node.Close 1"));
  EXPECT_EQ(h.out.str(), "\n\nExiting...\n");
  EXPECT_TRUE(agent->NodeIDs().empty());
}

TEST(AgentShutdown, ACauseEndsStartWithIt_NoCauseIsACancellation) {
  for (bool with_cause : {true, false}) {
    SCOPED_TRACE(with_cause);
    Harness h;
    define::PeerProfile profile;
    static_cast<define::Peer&>(profile) = self_record();
    auto agent = make_agent(h, std::make_shared<OneProfile>(profile));
    // Shut down as soon as the device exists, from another thread, as a
    // node's "close" command would.
    base::Task closer;
    h.router_close_hook = nullptr;
    // Start blocks for the session, so it runs on another thread; "router.Up" is the last step of
    // initDevice, so once it shows the device exists.
    auto st_future = std::async(std::launch::async, [&] { return agent->Start(Context::background()); });
    while (!h.journal.has("router.Up")) std::this_thread::yield();
    if (with_cause)
      agent->Shutdown(Error("Closed by Server"));
    else
      agent->Shutdown();
    auto st = st_future.get();
    ASSERT_FALSE(st);
    if (with_cause)
      EXPECT_EQ(st.error().text(), "Closed by Server");
    else
      EXPECT_TRUE(base::is(st.error(), base::ErrCanceled()));
  }
}

TEST(AgentShutdown, StopTearsDownQuietly) {
  Harness h;
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  ASSERT_TRUE(agent->initDevice(ctx));
  agent->Stop();
  // Stop already tore down, so this prints nothing.
  agent->Shutdown();  // already stopped: nothing more, no text
  EXPECT_EQ(h.out.str(), "");
  // Each part closed once, in the teardown order.
  EXPECT_EQ(only(h.journal.get(), {"router.Close", "dev.Close", "bind.Close"}),
            (std::vector<std::string>{"router.Close", "dev.Close", "bind.Close"}));
}

// The status view is shut down through OnExiting before the line is
// printed; Stop prints nothing and so calls nothing.
TEST(AgentShutdown, OnExitingRunsBeforeTheExitingLine) {
  Harness h;
  auto agent = make_agent(h);
  std::vector<std::string> seen;  // what was printed when the hook ran
  agent->OnExiting([&] { seen.push_back(h.out.str()); });
  agent->Shutdown();
  agent->Shutdown();
  // One call, made while nothing had been printed yet: the hook runs before the line and the
  // second Shutdown does not run it again.
  EXPECT_EQ(seen, (std::vector<std::string>{""}));
  EXPECT_EQ(h.out.str(), "\n\nExiting...\n");

  Harness quiet;
  auto stopped = make_agent(quiet);
  bool called = false;
  stopped->OnExiting([&] { called = true; });
  stopped->Stop();
  // Stop never announces, so the hook is not run.
  EXPECT_FALSE(called);
}

// The status view's figures: the profile the state holds after a refresh.
TEST(AgentProfile, IsTheHeldProfile) {
  Harness h;
  auto agent = make_agent(h);
  // No profile received yet.
  EXPECT_EQ(agent->Profile().ID, 0u);  // nothing received yet
  define::PeerProfile profile;
  static_cast<define::Peer&>(profile) = self_record();
  profile.Email = "a@x.net";
  profile.Mobile = "138";
  profile.UserCash = 10.5;
  profile.FlowQuota = 10241;
  profile.Subnet = define::Subnet{};
  profile.Subnet->Name = "home";
  profile.Nodes = nodes({7});
  define::Peer member;
  member.ID = 12;
  member.Name = "m";
  profile.Mesh = {member};
  const Context ctx = Context::background().child();
  (void)agent->State().refreshProfile(ctx, profile);
  // Waits for jobs the handlers posted during the refresh.
  agent->Drain();
  const define::PeerProfile got = agent->Profile();
  EXPECT_EQ(got.peer(), profile.peer());
  EXPECT_EQ(got.Email, "a@x.net");
  EXPECT_EQ(got.Mobile, "138");
  EXPECT_EQ(got.UserCash, 10.5);
  EXPECT_EQ(got.FlowQuota, define::Bytes(10241));
  ASSERT_TRUE(got.Subnet);
  EXPECT_EQ(got.Subnet->Name, "home");
  EXPECT_EQ(got.Nodes, profile.Nodes);
  EXPECT_EQ(got.Mesh, profile.Mesh);
  // Takes down whatever part of the data path the refresh brought up.
  agent->Stop();
}

TEST(AgentShutdown, AHungTeardownDoesNotKeepTheNodesOpen) {
  Harness h;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Blocks the router's close until release, before "router.Close" is journaled.
  h.router_close_hook = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  Deps d = h.deps();
  // Shutdown waits this long for the data path before closing the nodes anyway.
  d.shutdown_wait = std::chrono::milliseconds(50);
  Agent agent(std::make_shared<NoControl>(), "token", false, std::move(d));
  const Context ctx = Context::background().child();
  ASSERT_TRUE(agent.initDevice(ctx));
  ASSERT_TRUE(agent.initNode(ctx, nodes({4})));
  // Returns after about 50 ms while the router close is still blocked.
  agent.Shutdown();
  // The router is still closing, yet the node is closed already.
  EXPECT_TRUE(h.journal.has("node.Close 4"));
  EXPECT_FALSE(h.journal.has("router.Close"));
  {
    std::lock_guard lock(m);
    // Lets the teardown finish; the agent is destroyed before m, cv and release, and its
    // destructor waits for that teardown.
    release = true;
  }
  cv.notify_all();
}

// ---- device and settings

TEST(AgentInitDevice, BuildsThePartsInOrderOnce) {
  Harness h;
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  ASSERT_TRUE(agent->initDevice(ctx));
  // Returns success without building anything again: the journal holds a single build.
  ASSERT_TRUE(agent->initDevice(ctx));  // "already init"
  EXPECT_THAT(h.journal.get(), ElementsAre("cleanup zenmar", "tun", "dev", "router zenmar", "dev.Up", "router.Up"));
}

TEST(AgentInitDevice, WithoutADeviceConfigurationFailsInsteadOfWaiting) {
  Harness h;
  h.tun_fails = true;
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  auto st = agent->initDevice(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Insufficient permissions, please run as root");
  // The transport was made before the interface failed.
  ASSERT_NE(h.transport, nullptr);
  // The first initDevice has returned, so this fails at once instead of waiting for a device.
  auto set = h.transport->env.ipc_set("private_key=00\n");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "init device fail");
  EXPECT_FALSE(agent->initSettings(ctx));
}

TEST(AgentInitSettings, AppliesKeyAddressesAndTheSlash96Route) {
  Harness h;
  define::PeerProfile profile;
  static_cast<define::Peer&>(profile) = self_record();
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  auto refreshed = agent->State().refreshProfile(ctx, profile);  // runs initDevice
  ASSERT_FALSE(refreshed.err) << refreshed.err->text();
  ASSERT_TRUE(agent->initSettings(ctx));
  // The key goes in as one IPC line ending in a newline.
  const std::string key_line = "ipc private_key=" + agent->State().PrivateKey().String() + "\n";
  EXPECT_TRUE(h.journal.has(key_line));
  // Host prefixes for the local addresses; the IPv4 route keeps the /16 while the IPv6 route is
  // widened from /64 to /96.
  EXPECT_TRUE(h.journal.has(
      "router.Set addr 10.1.0.11/32 addr fd00:1:2::b/128 route 10.1.0.0/16 route fd00:1:2::/96"));
  EXPECT_TRUE(h.journal.has("restun"));
}

// ---- mesh

TEST(AgentInitMesh, StoresOnlineMembersWithAnAddressAndDeletesTheRest) {
  Harness h;
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  ASSERT_TRUE(agent->initDevice(ctx));
  auto member = [](uint64_t id, bool online, const char* v4) {
    define::Peer p;
    p.ID = id;
    p.Online = online;
    if (v4) p.IPv4 = *netip::Prefix::parse(v4);
    return p;
  };
  // Both online with an address: stored.
  ASSERT_TRUE(agent->initMesh(ctx, {member(1, true, "10.1.0.1/16"), member(2, true, "10.1.0.2/16")}));
  agent->Drain();
  // 1 is stored again, 2 went offline and is deleted, 3 has no address and was never stored, so it
  // is neither stored nor deleted.
  ASSERT_TRUE(agent->initMesh(ctx, {member(1, true, "10.1.0.1/16"), member(2, false, "10.1.0.2/16"),
                                    member(3, true, nullptr)}));
  agent->Drain();
  EXPECT_EQ(only(h.journal.get(), {"store ", "delete "}),
            (std::vector<std::string>{"store 1", "store 2", "store 1", "delete 2"}));
}

TEST(AgentReport, NodesCarryTheSumOfTheirRelayRates) {
  Harness h;
  auto agent = make_agent(h);
  const Context ctx = Context::background().child();
  // Before the device: an empty report.
  EXPECT_TRUE(agent->PeerReport(ctx).Nodes.empty());
  ASSERT_TRUE(agent->initDevice(ctx));
  ASSERT_TRUE(agent->initNode(ctx, nodes({9})));
  auto report = agent->PeerReport(ctx);
  ASSERT_EQ(report.Nodes.count(9), 1u);
  // The sum of the node's rates, 3 + 4.
  EXPECT_EQ(report.Nodes[9].PPS, 7u);
  // The public half of the state's private key.
  EXPECT_EQ(report.PublicKEY, agent->State().PrivateKey().Public());
}

}  // namespace
}  // namespace zenmar::peer
