#include "heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "base/errc.h"
#include "base/format.h"
#include "base/task.h"
#include "base/testing/fake_clock.h"
#include "bridge/log.h"

namespace zenmar::heartbeat {
namespace {

using namespace std::chrono_literals;
using bridge::Bytes;

// A node on the far end of an in-memory pipe whose answer to "ping" the test
// chooses: answer, refuse ("e"), or hold until released.
struct Node {
  enum Mode { Answer, Refuse, Hold };
  std::mutex mu;
  std::condition_variable cv;
  Mode mode = Answer;
  int held = 0;           // pings waiting in Hold
  bool release = false;
  base::FakeClock* clock = nullptr;
  Duration think = 0s;    // fake time an answer takes

  Result<Bytes> handle() {
    std::unique_lock lock(mu);
    if (mode == Refuse) return base::fail(Error("down"));
    if (mode == Hold) {
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    if (think > 0s) clock->advance(think);
    return Bytes{};
  }
  void set(Mode m) {
    std::lock_guard lock(mu);
    mode = m;
  }
  bool wait_held(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return held >= n; });
  }
  void unhold() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
};

// Polls a condition that no event announces (counters set after the
// callbacks), with a generous real-time bound.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Collected events, waited for with a generous real-time bound.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logs;
  std::vector<Duration> pongs;
  int closes = 0;
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
  int count(const std::string& part) {
    int n = 0;
    for (auto& l : logs) n += l.find(part) != std::string::npos;
    return n;
  }
};

struct Fixture {
  base::FakeClock clock;
  Node node;
  Events ev;
  std::shared_ptr<bridge::ConnImpl> remote, local;
  std::unique_ptr<Heartbeat> hb;
  Context ctx = Context::background().child();
  base::Task loop;
  Status loop_result;

  Fixture() {
    bridge::SetLogHooks(logger::Logs::Discard());
    node.clock = &clock;
    auto [a, b] = base::pipe();
    remote = std::make_shared<bridge::ConnImpl>(
        std::move(b),
        bridge::CmdHandler([this](const Context&, bridge::Conn&, std::string_view, std::span<const uint8_t>) {
          return node.handle();
        }),
        [](bridge::Conn&) {});
    local = std::make_shared<bridge::ConnImpl>(
        std::move(a), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
        [this](bridge::Conn&) {
          hb->Stop();  // what the users' close handlers do
          std::lock_guard lock(ev.mu);
          ++ev.closes;
          ev.cv.notify_all();
        });
    remote->Start(Context::background());
    local->Start(Context::background());
    Config cfg;  // the system's numbers: 5 s, 4 s, 3
    cfg.HandlerPong = [this](Duration rtt) {
      std::lock_guard lock(ev.mu);
      ev.pongs.push_back(rtt);
      ev.cv.notify_all();
    };
    cfg.LogError = logger::Logf([this](const logger::SourceLocation&, std::string_view f,
                                       std::span<const base::FormatArg> a) {
      std::lock_guard lock(ev.mu);
      ev.logs.push_back(base::vformat(f, a));
      ev.cv.notify_all();
    });
    hb = std::make_unique<Heartbeat>(bridge::Command(local), cfg, clock);
  }
  void start() {
    loop = base::go([this] { loop_result = hb->Start(ctx); });
    ASSERT_TRUE(base::testing::wait_for_sleepers(clock, 1));
  }
  ~Fixture() {
    ctx.cancel();
    node.unhold();
    if (loop.joinable()) loop.join();
    local->Close();
    remote->Close();
    local->Wait();
    remote->Wait();
  }
  // One tick: fake time moves 5 s on, a ping goes out; waits until `pred`.
  void tick_until(const std::function<bool()>& pred) {
    clock.advance(5s);
    ASSERT_TRUE(ev.wait(pred));
  }
};

TEST(Heartbeat, AnsweredPingsReportRttAndKeepTheChannel) {
  Fixture f;
  f.node.think = 1500ms;  // each answer takes 1.5 s of fake time
  f.start();
  for (std::size_t i = 1; i <= 3; ++i) {
    // Ticks are absolute: 5 s after the previous one, whatever the answer took.
    f.clock.advance(i == 1 ? 5s : 3500ms);
    ASSERT_TRUE(f.ev.wait([&] { return f.ev.pongs.size() == i; }));
    EXPECT_EQ(f.ev.pongs.back(), 1500ms);
    EXPECT_EQ(f.hb->NotRespCount(), 0u);
  }
  EXPECT_EQ(f.ev.closes, 0);
  EXPECT_TRUE(f.hb->Alive());
  EXPECT_TRUE(f.ev.logs.empty());
}

TEST(Heartbeat, OnlyConsecutiveFailuresCloseAndTheFourthDoes) {
  Fixture f;
  f.start();
  f.node.set(Node::Refuse);
  for (int i = 1; i <= 3; ++i) {
    f.tick_until([&] { return f.ev.count("ping <nil> fail: down") == i; });
    ASSERT_TRUE(eventually([&] { return f.hb->NotRespCount() == static_cast<uint32_t>(i); }));
  }
  EXPECT_EQ(f.ev.closes, 0);
  f.node.set(Node::Answer);
  f.tick_until([&] { return f.ev.pongs.size() == 1; });
  ASSERT_TRUE(eventually([&] { return f.hb->NotRespCount() == 0; }));
  EXPECT_TRUE(f.hb->Alive());

  f.node.set(Node::Refuse);
  for (int i = 1; i <= 3; ++i) f.tick_until([&] { return f.ev.count("fail: down") == 3 + i; });
  EXPECT_EQ(f.ev.closes, 0);
  f.tick_until([&] { return f.ev.closes == 1; });
  EXPECT_EQ(f.ev.count("ping <nil> timeout, closed"), 1);
  EXPECT_FALSE(f.hb->Alive());
  f.loop.join();  // Start ends by itself once the limit is passed
  EXPECT_TRUE(f.loop_result);
  EXPECT_FALSE(f.hb->Running());
}

TEST(Heartbeat, AnswerAfterTheTimeoutCountsAsFailed) {
  Fixture f;
  f.node.set(Node::Hold);
  f.start();
  f.clock.advance(5s);
  ASSERT_TRUE(f.node.wait_held(1));
  f.clock.advance(3999ms);
  EXPECT_EQ(f.hb->NotRespCount(), 0u);
  f.clock.advance(1ms);  // 4 s after the ping went out
  ASSERT_TRUE(f.ev.wait([&] { return f.ev.count("ping <nil> fail: context deadline exceeded") == 1; }));
  ASSERT_TRUE(eventually([&] { return f.hb->NotRespCount() == 1; }));
  f.node.unhold();  // the late answer is dropped
  f.node.set(Node::Answer);
  f.clock.advance(1s);  // next tick at 10 s
  ASSERT_TRUE(f.ev.wait([&] { return f.ev.pongs.size() == 1; }));
  EXPECT_TRUE(eventually([&] { return f.hb->NotRespCount() == 0; }));
}

TEST(Heartbeat, CallerNamedInLogLines) {
  Fixture f;
  f.node.set(Node::Refuse);
  auto named = f.ctx.with_value(std::make_shared<const Caller>(Caller{"node 7"}));
  f.loop = base::go([&] { f.loop_result = f.hb->Start(named); });
  ASSERT_TRUE(base::testing::wait_for_sleepers(f.clock, 1));
  f.clock.advance(5s);
  ASSERT_TRUE(f.ev.wait([&] { return f.ev.count("ping node 7 fail: down") == 1; }));
}

TEST(Heartbeat, StartTwiceStopAndContextEnd) {
  Fixture f;
  f.hb->Stop();  // never started: nothing happens
  EXPECT_FALSE(f.hb->Running());
  f.start();
  EXPECT_TRUE(f.hb->Running());
  EXPECT_TRUE(f.hb->Start(f.ctx));  // second Start returns at once
  EXPECT_EQ(f.clock.sleepers(), 1u);  // and no second ticker sleeps
  f.hb->Stop();
  f.loop.join();  // Stop ends the loop without waiting for a tick
  EXPECT_TRUE(f.loop_result);

  Fixture g;
  g.start();
  g.ctx.cancel();
  g.loop.join();
  ASSERT_FALSE(g.loop_result);
  EXPECT_TRUE(is(g.loop_result.error(), base::ErrCanceled()));
}

TEST(Heartbeat, DefaultConfig) {
  auto c = DefaultConfig();
  EXPECT_EQ(c.PingInterval, 5s);
  EXPECT_EQ(c.PingTimeout, 4s);
  EXPECT_EQ(c.PingNotResponseLimit, 3);
  EXPECT_FALSE(c.HandlerPong);
  EXPECT_TRUE(static_cast<bool>(c.LogError));
}

}  // namespace
}  // namespace zenmar::heartbeat
