#include "state/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/fake_clock.h"
#include "logger/testing/capture.h"

namespace zenmar::state {
namespace {

using base::Error;
using std::chrono::milliseconds;
using Ms = std::vector<int64_t>;

netip::Prefix P(std::string_view s) { return netip::Prefix::parse(s).value(); }

define::PeerProfile BaseProfile() {
  define::PeerProfile p;
  p.ID = 7;
  p.Name = "box";
  p.SubnetID = 3;
  p.IPv4 = P("10.0.0.7/24");
  p.Email = "a@example.com";
  p.UserCash = 12.5;
  define::Subnet s;
  s.ID = 3;
  s.Name = "home";
  s.CIDR = P("10.0.0.0/24");
  p.Subnet = s;
  define::Node n;
  n.ID = 100;
  n.HTTPPort = 80;
  n.Host = "n1.example.com";
  p.Nodes = {n};
  define::Peer m;
  m.ID = 8;
  m.IPv4 = P("10.0.0.8/24");
  m.Online = true;
  p.Mesh = {m};
  return p;
}
define::PeerProfile NodePortChanged() {
  auto p = BaseProfile();
  p.Nodes[0].HTTPPort = 8080;
  return p;
}
define::PeerProfile SubnetRenamed() {
  auto p = BaseProfile();
  p.Subnet->Name = "office";
  return p;
}
define::PeerProfile MemberAdded() {
  auto p = BaseProfile();
  p.Mesh.push_back(p.Mesh[0]);
  p.Mesh.back().ID = 9;
  return p;
}

// Virtual time for the loop running on the test's thread: a sleep moves the
// FakeClock straight to its end. Past the horizon the loop's context is
// cancelled, which ends Bootstrap with the context's cause.
class AutoClock final : public base::Clock {
 public:
  explicit AutoClock(base::FakeClock& fake) : fake_(fake), t0_(fake.now()) {}

  time_point now() const override { return fake_.now(); }
  wall_time wall_now() const override { return fake_.wall_now(); }
  base::Status sleep_until(const base::Context& ctx, time_point t) override {
    if (ctx.done()) return base::fail(ctx.err());
    if (t > t0_ + horizon) {
      ctx.cancel();
      return base::fail(ctx.err());
    }
    if (t > now()) {
      const int64_t from = ms();
      advance_to(t);
      if (ms() - from != 1000) short_sleeps.push_back({from, ms()});
    }
    return base::ok();
  }
  // Moves time on, delivering renew requests that fall due on the way.
  void advance_to(time_point t) {
    while (!renew_at.empty() && t0_ + milliseconds(renew_at.front()) <= t) {
      const auto at = t0_ + milliseconds(renew_at.front());
      if (at > now()) fake_.advance(at - now());
      renew_at.erase(renew_at.begin());
      if (on_renew) on_renew();
    }
    if (t > now()) fake_.advance(t - now());
  }
  int64_t ms() const { return std::chrono::duration_cast<milliseconds>(now() - t0_).count(); }

  milliseconds horizon{60000};
  Ms renew_at;
  std::function<void()> on_renew;
  std::vector<std::pair<int64_t, int64_t>> short_sleeps;  // sleeps other than a whole second

 private:
  base::FakeClock& fake_;
  const time_point t0_;
};

using Answer = base::Result<define::PeerProfile>;

class FakeService final : public ControlService {
 public:
  base::Result<define::PeerProfile> Report(const base::Context&, const define::PeerReport& report) override {
    std::lock_guard lock(mu);
    bodies.push_back(report);
    const int n = calls++;
    if (clock) {
      at.push_back(clock->ms());
      if (took.count() > 0) clock->advance_to(clock->now() + took);
    }
    return answer(n);
  }

  std::mutex mu;
  AutoClock* clock = nullptr;
  milliseconds took{0};  // how long each report takes
  std::function<Answer(int call)> answer = [](int) { return Answer(BaseProfile()); };
  int calls = 0;
  Ms at;
  std::vector<define::PeerReport> bodies;
};

// Calls of the handlers, by kind, with their times.
struct Journal {
  std::vector<std::string> order;
  std::map<std::string, Ms> at;
  std::vector<std::vector<define::Node>> node_lists;
  std::vector<std::vector<define::Peer>> mesh_lists;
  void add(const std::string& what, int64_t ms) {
    order.push_back(what);
    at[what].push_back(ms);
  }
};

struct Rig {
  base::FakeClock fake;
  AutoClock clock{fake};
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  logger::Capture logs;
  std::unique_ptr<State> state;
  Journal j;
  std::function<base::Status(int64_t ms)> node_result = [](int64_t) { return base::ok(); };
  std::function<base::Status(int call)> mesh_result = [](int) { return base::ok(); };
  std::function<base::Status()> device_result = [] { return base::ok(); };

  Rig() {
    service->clock = &clock;
    State::Options o;
    o.clock = &clock;
    o.logs.Error = logs.logf("E ");
    o.logs.Warn = logs.logf("W ");
    o.logs.Debug = logs.logf("D ");
    state = std::make_unique<State>(service, key::Private::New(), o);
    clock.on_renew = [this] { state->Renew(true); };
    state->NodeChangeHandler = [this](const base::Context&, const std::vector<define::Node>& nodes) {
      j.add("node", clock.ms());
      j.node_lists.push_back(nodes);
      return node_result(clock.ms());
    };
    state->DeviceChangeHandler = [this](const base::Context&) {
      j.add("device", clock.ms());
      return device_result();
    };
    state->MeshChangeHandler = [this](const base::Context&, const std::vector<define::Peer>& mesh) {
      j.add("mesh", clock.ms());
      j.mesh_lists.push_back(mesh);
      return mesh_result(static_cast<int>(j.mesh_lists.size()) - 1);
    };
    state->SettingsChangeHandler = [this](const base::Context&) {
      j.add("settings", clock.ms());
      return base::ok();
    };
  }
};

struct Timeline {
  const char* name;
  std::function<Answer(int call)> answer;
  milliseconds report_takes{0};
  int64_t horizon_ms;
  Ms renew_at;
  std::function<base::Status(int64_t ms)> node_result;  // null: always well
  std::function<base::Status(int call)> mesh_result;     // null: always well
  Ms want_reports;
  Ms want_settings;
  Ms want_mesh;
  int want_node_calls;
  std::string want_error;  // empty: ended by the horizon's cancellation
  std::vector<std::pair<int64_t, int64_t>> want_short_sleeps = {};
};

Answer FailWith(const char* text) { return base::fail(Error(text)); }

TEST(Bootstrap, Timelines) {
  const Timeline cases[] = {
      {"steady: first profile, its follow-up, then every 11 s",
       nullptr, milliseconds(0), 23500, {}, nullptr, nullptr,
       // passes at 0 (report, settings), 0 (follow-up report), 1000 ... 23000;
       // 10 s after 0 is not more than 10 s, so the third report is at 11 s
       {0, 0, 11000, 22000}, {0}, {0},
       25 + 1 /* every pass, and the changed list in the first refresh */, ""},
      {"first report fails: fatal, nothing runs",
       [](int) { return FailWith("request fail https://x/report EOF"); }, milliseconds(0), 5000, {},
       nullptr, nullptr, {0}, {}, {}, 0, "request fail https://x/report EOF"},
      {"reports failing after the first profile are retried every second",
       [](int n) { return n < 2 ? Answer(BaseProfile()) : FailWith("request fail"); }, milliseconds(0), 14500,
       {}, nullptr, nullptr, {0, 0, 11000, 12000, 13000, 14000}, {0}, {0},
       16 + 1 /* the node handler still runs on every pass */, ""},
      {"renew from a node: report and settings at once, then one more report",
       nullptr, milliseconds(0), 7500, {5500}, nullptr, nullptr, {0, 0, 6000, 6000}, {0, 6000}, {0},
       10 + 1, ""},
      {"a node port changes: node handler, settings, follow-up report",
       [](int n) { return n < 2 ? Answer(BaseProfile()) : Answer(NodePortChanged()); }, milliseconds(0), 22500,
       {}, nullptr, nullptr, {0, 0, 11000, 11000, 22000}, {0, 11000}, {0},
       25 + 2 /* every pass, and the two changed lists */, ""},
      {"the subnet alone changes: mesh handler, no settings",
       [](int n) { return n < 2 ? Answer(BaseProfile()) : Answer(SubnetRenamed()); }, milliseconds(0), 22500,
       {}, nullptr, nullptr, {0, 0, 11000, 22000}, {0}, {0, 11000}, 24 + 1, ""},
      {"300 ms reports: the pass sleeps the remaining 700 ms",
       nullptr, milliseconds(300), 23000, {}, nullptr, nullptr,
       // 0-300 first report and settings, 300-600 follow-up; then passes at
       // 1300, 2300, ...; mtime 600, so the next report is at 11300 (10.7 s)
       {0, 300, 11300, 22300}, {300}, {300}, 24 + 1, "",
       {{600, 1300}, {11600, 12300}}},
      {"a renew that arrives while a report is in flight is not lost",
       nullptr, milliseconds(300), 13000, {11400}, nullptr, nullptr,
       // the request comes at 11400, after the 11300 pass looked: the next
       // pass reports, applies the settings (12600, its report took 300 ms)
       // and reports once more
       {0, 300, 11300, 12300, 12600}, {300, 12600}, {300}, 15 + 1, "",
       {{600, 1300}, {11600, 12300}}},
      {"a failed refresh after the first pass starts the next pass at once",
       [](int n) { return n < 2 ? Answer(BaseProfile()) : Answer(MemberAdded()); }, milliseconds(0), 12500, {},
       nullptr, [](int call) { return call == 1 ? base::Status(base::fail(Error("store fail"))) : base::ok(); },
       // at 11000 the refresh fails: no node handler, no sleep; the pass
       // after it reports nothing (the profile was just applied)
       {0, 0, 11000}, {0}, {0, 11000}, 14 + 1, ""},
      {"the first refresh fails: fatal",
       nullptr, milliseconds(0), 5000, {}, nullptr,
       [](int) { return base::Status(base::fail(Error("mesh fail"))); }, {0}, {}, {0}, 1, "mesh fail"},
      {"\"already login\" from the node handler is fatal, other node errors are not",
       nullptr, milliseconds(0), 9000, {},
       [](int64_t ms) -> base::Status {
         if (ms == 2000) return base::fail(Error("dial fail"));
         if (ms == 3000) return base::fail(Error("68:a3:00:00:00:07 (10.0.0.7/24) already login"));
         return base::ok();
       },
       nullptr, {0, 0}, {0}, {0}, 5 + 1, "68:a3:00:00:00:07 (10.0.0.7/24) already login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.answer) rig.service->answer = c.answer;
    rig.service->took = c.report_takes;
    rig.clock.horizon = milliseconds(c.horizon_ms);
    rig.clock.renew_at = c.renew_at;
    if (c.node_result) rig.node_result = c.node_result;
    if (c.mesh_result) rig.mesh_result = c.mesh_result;
    auto ctx = base::Context::background().child();

    auto st = rig.state->Bootstrap(ctx);

    ASSERT_FALSE(st.has_value());
    if (c.want_error.empty()) {
      EXPECT_TRUE(ctx.done());
      EXPECT_TRUE(st.error().same(ctx.err())) << st.error().text();
    } else {
      EXPECT_FALSE(ctx.done());
      EXPECT_EQ(st.error().text(), c.want_error);
    }
    EXPECT_EQ(rig.service->at, c.want_reports);
    EXPECT_EQ(rig.j.at["settings"], c.want_settings);
    EXPECT_EQ(rig.j.at["mesh"], c.want_mesh);
    EXPECT_EQ(rig.j.at["node"].size(), static_cast<size_t>(c.want_node_calls));
    EXPECT_EQ(rig.clock.short_sleeps, c.want_short_sleeps);
    // The device is made once, in the first refresh (which also calls the
    // mesh handler: the first profile has a subnet).
    EXPECT_EQ(rig.j.at["device"], c.want_mesh.empty() ? Ms{} : Ms{c.want_mesh[0]});
    EXPECT_TRUE(rig.state->Change()->closed());
    EXPECT_EQ(rig.state->Started(), !rig.j.at["node"].empty() && c.want_error != "mesh fail");
  }
}

TEST(Bootstrap, FirstPassRunsTheHandlersInOrder) {
  Rig rig;
  rig.clock.horizon = milliseconds(500);
  auto ctx = base::Context::background().child();
  (void)rig.state->Bootstrap(ctx);
  // refresh: nodes, device, mesh; then the pass's node call and the settings;
  // then the follow-up pass's node call.
  const std::vector<std::string> want = {"node", "device", "mesh", "node", "settings", "node"};
  EXPECT_EQ(rig.j.order, want);
  EXPECT_EQ(rig.state->DeviceName(), "zenmar");
  EXPECT_EQ(rig.state->ID(), 7u);
  EXPECT_EQ(rig.state->Email(), "a@example.com");
  EXPECT_EQ(rig.state->UserCash(), 12.5);
  EXPECT_EQ(rig.state->Nodes(), BaseProfile().Nodes);
  EXPECT_EQ(rig.state->Mesh(), BaseProfile().Mesh);
  ASSERT_TRUE(rig.state->Subnet());
  EXPECT_EQ(rig.state->Subnet()->Name, "home");
}

TEST(Bootstrap, LogsTheFixedTexts) {
  Rig rig;
  rig.service->answer = [](int n) { return n < 2 ? Answer(BaseProfile()) : FailWith("request api fail: x"); };
  rig.node_result = [](int64_t ms) {
    return ms == 1000 ? base::Status(base::fail(Error("dial fail"))) : base::ok();
  };
  rig.clock.horizon = milliseconds(11500);
  auto ctx = base::Context::background().child();
  (void)rig.state->Bootstrap(ctx);
  EXPECT_TRUE(rig.logs.has("E report fail: request api fail: x")) << rig.logs.all();
  EXPECT_TRUE(rig.logs.has("E node change fail: dial fail")) << rig.logs.all();
  EXPECT_TRUE(rig.logs.has("D report loop : 0 ms")) << rig.logs.all();
  EXPECT_EQ(rig.logs.count("D renew"), 1);
  const auto lines = rig.logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "D report"), 3);  // at 0, 0 and 11 s
}

TEST(Bootstrap, ReportCarriesTheBuildersReport) {
  Rig rig;
  rig.clock.horizon = milliseconds(100);
  const auto pub = key::Private::New().Public();
  rig.state->PeerReport = [&](const base::Context&) {
    define::PeerReport r;
    r.PublicKEY = pub;
    return r;
  };
  auto ctx = base::Context::background().child();
  (void)rig.state->Bootstrap(ctx);
  ASSERT_FALSE(rig.service->bodies.empty());
  EXPECT_EQ(rig.service->bodies[0].PublicKEY, pub);
}

// refreshProfile on a state that already holds BaseProfile.
TEST(RefreshProfile, ChangeDetection) {
  struct Case {
    const char* name;
    std::function<void(define::PeerProfile&)> edit;
    bool want_renew;
    std::vector<std::string> want_calls;
  };
  const Case cases[] = {
      {"identical profile", [](define::PeerProfile&) {}, false, {}},
      {"account figures only", [](define::PeerProfile& p) { p.UserCash = 1; p.FlowQuota = define::Bytes(5); },
       false, {}},
      {"node port", [](define::PeerProfile& p) { p.Nodes[0].HTTPPort = 81; }, true, {"node"}},
      {"node order", [](define::PeerProfile& p) {
         p.Nodes.push_back(p.Nodes[0]);
         p.Nodes[0].ID = 99;
       }, true, {"node"}},
      {"node removed", [](define::PeerProfile& p) { p.Nodes.clear(); }, true, {"node"}},
      {"own record", [](define::PeerProfile& p) { p.UseTls = 1; }, true, {}},
      {"subnet only", [](define::PeerProfile& p) { p.Subnet->LinkMode = "single"; }, false, {"mesh"}},
      {"subnet gone", [](define::PeerProfile& p) { p.Subnet.reset(); }, false, {"mesh"}},
      {"member goes offline", [](define::PeerProfile& p) { p.Mesh[0].Online = false; }, false, {"mesh"}},
      {"own record and nodes and members", [](define::PeerProfile& p) {
         p.Name = "x";
         p.Nodes[0].Host = "h";
         p.Mesh.clear();
       }, true, {"node", "mesh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto ctx = base::Context::background();
    auto first = rig.state->refreshProfile(ctx, BaseProfile());
    EXPECT_TRUE(first.renew);
    EXPECT_FALSE(first.err);
    rig.j = Journal{};

    auto p = BaseProfile();
    c.edit(p);
    auto r = rig.state->refreshProfile(ctx, p);
    EXPECT_EQ(r.renew, c.want_renew);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(rig.j.order, c.want_calls);
    // Whatever changed, the state now holds the new profile.
    EXPECT_EQ(rig.state->Self(), p.peer());
    EXPECT_EQ(rig.state->Subnet(), p.Subnet);
    EXPECT_EQ(rig.state->Nodes(), p.Nodes);
    EXPECT_EQ(rig.state->Mesh(), p.Mesh);
    EXPECT_EQ(rig.state->UserCash(), p.UserCash);
    if (!rig.j.node_lists.empty()) {
      EXPECT_EQ(rig.j.node_lists.back(), p.Nodes);
    }
    if (!rig.j.mesh_lists.empty()) {
      EXPECT_EQ(rig.j.mesh_lists.back(), p.Mesh);
    }
  }
}

TEST(RefreshProfile, FirstProfileWithoutSubnetOrMembersSkipsTheMeshHandler) {
  Rig rig;
  define::PeerProfile p;
  p.ID = 7;
  auto r = rig.state->refreshProfile(base::Context::background(), p);
  EXPECT_TRUE(r.renew);  // the own record changed from nothing
  EXPECT_EQ(rig.j.order, std::vector<std::string>{"device"});
}

TEST(RefreshProfile, HandlerErrorsAreJoinedAndTheOthersStillRun) {
  Rig rig;
  rig.node_result = [](int64_t) { return base::Status(base::fail(Error("node down"))); };
  rig.device_result = [] { return base::Status(base::fail(Error("init device fail"))); };
  rig.mesh_result = [](int) { return base::Status(base::fail(Error("store fail"))); };
  auto r = rig.state->refreshProfile(base::Context::background(), BaseProfile());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "node down\ninit device fail\nstore fail");
  EXPECT_TRUE(r.renew);
  EXPECT_EQ(rig.j.order, (std::vector<std::string>{"node", "device", "mesh"}));
  EXPECT_TRUE(rig.logs.has("W node change fail: node down"));
  EXPECT_TRUE(rig.logs.has("W device change fail: init device fail"));
  EXPECT_TRUE(rig.logs.has("W mesh change fail: store fail"));
}

// The loop on its own thread with a real FakeClock, and a status view that
// keeps waiting on the pass signal: it sees 1 for steady passes and 0 for
// the settings pass that a renew from another thread causes, and learns
// from the closed queue that the loop has ended. A signal finding the view
// busy is dropped by design, hence the repeated renews.
TEST(Bootstrap, PassSignalToAViewAndRenewFromAnotherThread) {
  base::FakeClock fake;
  auto service = std::make_shared<FakeService>();
  State::Options o;
  o.clock = &fake;
  o.logs = logger::Logs::Discard();
  State state(service, key::Private::New(), o);
  std::atomic<int> settings{0};
  state.SettingsChangeHandler = [&](const base::Context&) {
    settings.fetch_add(1);
    return base::ok();
  };

  std::mutex mu;
  std::vector<int> seen;
  std::optional<Error> view_end;
  auto signals = state.Change();
  auto view = base::go([&] {
    for (;;) {
      auto v = signals->recv(base::Context::background());
      std::lock_guard lock(mu);
      if (!v) {
        view_end = v.error();
        return;
      }
      seen.push_back(*v);
    }
  });
  auto saw = [&](int value) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), value) != seen.end();
  };
  // One step: a second of fake time, which wakes the sleeping loop for
  // exactly one pass (two after a renew); then wait until it sleeps again.
  std::atomic<int> passes{0};
  state.NodeChangeHandler = [&](const base::Context&, const std::vector<define::Node>&) {
    passes.fetch_add(1);
    return base::ok();
  };
  // The view must be waiting when a pass ends, or the signal is dropped (by
  // design). A probe value (-1) that gets through shows the view was
  // waiting; once it has recorded the probe it is straight back in recv,
  // long before the loop thread has woken up for its next pass.
  auto view_waiting = [&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!signals->try_send(-1).has_value())
      if (std::chrono::steady_clock::now() > limit) return false;
    while (!saw(-1)) std::this_thread::yield();
    std::lock_guard lock(mu);
    seen.erase(std::remove(seen.begin(), seen.end(), -1), seen.end());
    return true;
  };
  auto step = [&] {
    if (!view_waiting()) return false;
    const int before = passes.load();
    fake.advance(std::chrono::seconds(1));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (passes.load() == before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return passes.load() > before && base::testing::wait_for_sleepers(fake, 1);
  };
  auto drive_until = [&](auto done) {
    for (int i = 0; i < 200 && !done(); ++i)
      if (!step()) return false;
    return done();
  };

  auto ctx = base::Context::background().child();
  base::Status result;
  auto loop = base::go([&] { result = state.Bootstrap(ctx); });
  // A failed assertion leaves early: end the loop (which closes the queue and
  // so ends the view) before the task handles join.
  struct Stop {
    base::Context ctx;
    ~Stop() { ctx.cancel(); }
  } stop{ctx};

  ASSERT_TRUE(base::testing::wait_for_sleepers(fake, 1));  // first profile applied, follow-up done
  ASSERT_TRUE(drive_until([&] { return saw(1); }))
      << "fake s " << std::chrono::duration_cast<std::chrono::seconds>(fake.now().time_since_epoch()).count()
      << " reports " << service->calls << " started " << state.Started() << " sleepers " << fake.sleepers();
  EXPECT_EQ(state.ID(), 7u);  // read on this thread while the loop runs
  EXPECT_TRUE(state.Started());
  EXPECT_EQ(settings.load(), 1);

  for (int i = 0; i < 20 && !saw(0); ++i) {
    const int before = settings.load();
    state.Renew(true);
    ASSERT_TRUE(drive_until([&] { return settings.load() > before; }));
  }
  EXPECT_TRUE(saw(0));

  ctx.cancel(Error("bye"));
  loop.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "bye");
  view.join();
  ASSERT_TRUE(view_end);
  EXPECT_TRUE(base::is(*view_end, base::ErrChanClosed()));
}

}  // namespace
}  // namespace zenmar::state
