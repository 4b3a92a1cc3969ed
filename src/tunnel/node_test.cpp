#include "tunnel/node.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/errc.h"
#include "base/testing/fake_clock.h"
#include "define/json.h"
#include "logger/testing/capture.h"
#include "settings/build_settings.h"
#include "tls/testing/test_pki.h"
#include "tunnel/testing/fake_node.h"

namespace zenmar::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;
using testing::kSilent;
using testing::SeenUpgrade;

tls::testing::TestPKI& Pki() {
  static auto* pki = new tls::testing::TestPKI();
  return *pki;
}

struct FakeSession final : SessionView {
  std::atomic<int64_t> use_tls{0}, quick_boot{0};
  std::atomic<uint64_t> peer_id{0x2a};
  int64_t UseTls() const override { return use_tls; }
  int64_t QuickBoot() const override { return quick_boot; }
  uint64_t PeerID() const override { return peer_id; }
};

// Log lines by level, "LEVEL text".
struct LogCapture : logger::Capture {
  logger::Logs Make() {
    return {.Debug = logf("DEBUG "), .Info = logf("INFO "), .Warn = logf("WARN "), .Error = logf("ERROR ")};
  }
};

// What the agent's handlers saw.
struct AgentEvents {
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  std::vector<std::string> shutdowns, renews, signalings;

  template <class Pred>
  bool Wait(Pred pred, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  void Note(const std::function<void()>& fn) {
    std::lock_guard lock(mu);
    fn();
    cv.notify_all();
  }
};

std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
std::span<const uint8_t> B(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", Pki().ca().c_str(), 1);
    static bool warm = false;
    if (!warm) {
      warm = true;
      tls::testing::WarmUpDescriptors();
    }
    fds_ = tls::testing::OpenFds();
  }
  void TearDown() override {
    pipes_->JoinAll();  // pipes outlive their nodes; they end with their peers
    EXPECT_EQ(tls::testing::OpenFds(), fds_) << "descriptor leak";
  }

  std::shared_ptr<Node> MakeNode(uint16_t port, Options opt = {}) {
    opt.logs = logs_.Make();
    opt.pipes = pipes_;
    auto node = std::make_shared<Node>(std::move(opt));
    node->ID = 7;
    node->State = session_;
    node->Host = "127.0.0.1";
    node->HTTPPort = port;
    node->HTTPSPort = port;
    node->Token = "tok-abc";
    node->Session = 1234567890123;
    node->ClosedHandler = [this](Node&) { events_.Note([&] { ++events_.closed; }); };
    node->ShutdownHandler = [this](Node&, const Error& e) { events_.Note([&] { events_.shutdowns.push_back(e.text()); }); };
    node->RenewHandler = [this](const Context&, std::span<const uint8_t> d) -> Result<Bytes> {
      events_.Note([&] { events_.renews.push_back(S(d)); });
      return Bytes{'o', 'k'};
    };
    node->SignalingHandler = [this](const Context&, Node&, std::span<const uint8_t> d) -> Result<Bytes> {
      events_.Note([&] { events_.signalings.push_back(S(d)); });
      if (S(d) == "who") return base::fail(Error("peer not found"));
      return Bytes{'s', 'd', 'p'};
    };
    return node;
  }

  FakeNode::Config NodeConfig(bool tls) {
    FakeNode::Config c;
    if (tls) {
      c.cert = Pki().cert();
      c.key = Pki().key();
    }
    return c;
  }

  int fds_ = 0;
  std::shared_ptr<base::TaskList> pipes_ = std::make_shared<base::TaskList>();
  LogCapture logs_;
  AgentEvents events_;
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
};

TEST(Candidates, OrderAndForms) {
  auto v4 = *netip::Addr::parse("192.0.2.7");
  auto v6 = *netip::Addr::parse("2001:db8::9");
  EXPECT_EQ(Candidates("nodehost", {}, v4, 80), (std::vector<std::string>{"nodehost:80", "192.0.2.7:80"}));
  EXPECT_EQ(Candidates("2001:db8::5", {}, {}, 443), (std::vector<std::string>{"[2001:db8::5]:443"}));
  EXPECT_EQ(Candidates("nodehost", v6, v4, 8443),
            (std::vector<std::string>{"nodehost:8443", "[2001:db8::9]:8443", "192.0.2.7:8443"}));
}

// Connect over TCP and TLS, with and without quick start: the exact upgrade,
// a frame right behind the head, the four kinds of commands, Request, Close.
class ConnectTest : public NodeTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ConnectTest, UpgradesAndServesCommands) {
  auto [use_tls, quick] = GetParam();
  session_->use_tls = use_tls ? 1 : 0;
  session_->quick_boot = quick ? 1 : 0;
  auto cfg = NodeConfig(use_tls);
  // A plain "renew" message in the same write as the 101 answer.
  const std::string msg = "renew:first";
  cfg.first_bytes = std::string("\x11\x00\x00\x09\x00", 5) + static_cast<char>(msg.size()) +
                    std::string("\xff", 1) + static_cast<char>(~msg.size() & 0xff) + msg;
  FakeNode fake(cfg);
  auto node = MakeNode(fake.port());
  node->Host = use_tls ? "localhost" : "127.0.0.1";
  node->PublicIPv4 = *netip::Addr::parse("127.0.0.1");
  auto ctx = Context::background().child();
  ASSERT_TRUE(node->Connect(ctx)) << "connect";
  EXPECT_TRUE(node->IsConnected());

  ASSERT_TRUE(fake.WaitUpgrades(1));
  auto up = fake.Upgrades()[0];
  EXPECT_EQ(up.request_line, "GET /connection?method=connect HTTP/1.1");
  EXPECT_EQ(up.header("Host"), node->Host);
  EXPECT_EQ(up.header("Authorization"), "tok-abc");
  EXPECT_EQ(up.header("Session"), "1234567890123");
  EXPECT_TRUE(up.has("X-Echo"));
  EXPECT_EQ(up.header("X-Echo"), "");
  EXPECT_EQ(up.header("X-Version"), settings::kVersion);
  EXPECT_EQ(up.header("Upgrade"), "zenmar");
  EXPECT_EQ(up.header("Connection"), "Upgrade");
  EXPECT_EQ(up.header("X-Zenmar-Quick-Start"), quick ? "1" : "<absent>");

  ASSERT_TRUE(events_.Wait([&] { return !events_.renews.empty(); })) << "first frame not read";
  EXPECT_EQ(events_.renews[0], "first");

  auto r = fake.Command(0, "renew", "now");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(S(*r), "ok");
  r = fake.Command(0, "hello", "x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  r = fake.Command(0, "signaling", "offer");
  ASSERT_TRUE(r);
  EXPECT_EQ(S(*r), "sdp");
  r = fake.Command(0, "signaling", "who");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "peer not found");

  auto got = node->Request(ctx, "signaling", B("to-peer"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(S(*got), "ack to-peer");

  EXPECT_TRUE(node->Close());
  ASSERT_TRUE(events_.Wait([&] { return events_.closed == 1; }));
  EXPECT_TRUE(node->Close());  // idempotent; the handler ran once
  node.reset();
  EXPECT_EQ(events_.closed, 1);
}

INSTANTIATE_TEST_SUITE_P(TcpTls, ConnectTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Tls" : "Tcp") +
                                  (std::get<1>(info.param) ? "Quick" : "Answered");
                         });

TEST_F(NodeTest, CandidatesAreTriedInOrder) {
  FakeNode fake(NodeConfig(false));
  auto node = MakeNode(fake.port());
  node->Host = "127.0.0.3";  // loopback, but nothing listens there
  node->PublicIPv6 = *netip::Addr::parse("::1");
  node->PublicIPv4 = *netip::Addr::parse("127.0.0.1");
  ASSERT_TRUE(node->Connect(Context::background()));
  const std::string p = std::to_string(fake.port());
  EXPECT_EQ(logs_.starting("DEBUG try to connect"),
            (std::vector<std::string>{"DEBUG try to connect: 127.0.0.3:" + p + " tls:0 host:127.0.0.3",
                                      "DEBUG try to connect: [::1]:" + p + " tls:0 host:127.0.0.3",
                                      "DEBUG try to connect: 127.0.0.1:" + p + " tls:0 host:127.0.0.3"}));
  EXPECT_EQ(logs_.starting("WARN connect fail").size(), 2u);
  EXPECT_TRUE(logs_.has("DEBUG connected: 127.0.0.1:" + p + " 127.0.0.3"));
  EXPECT_TRUE(node->Close());
  node.reset();
  fake.Stop();

  // Nothing listens anywhere now: the last error, the list, tls and host.
  auto lost = MakeNode(fake.port());
  lost->Host = "127.0.0.3";
  lost->PublicIPv4 = *netip::Addr::parse("127.0.0.1");
  auto st = lost->Connect(Context::background());
  ASSERT_FALSE(st);
  const std::string refused = std::error_code(ECONNREFUSED, std::generic_category()).message();
  EXPECT_EQ(st.error().text(), refused + ": [127.0.0.3:" + p + " 127.0.0.1:" + p + "] tls:0 host:127.0.0.3\ndial fail");
  EXPECT_TRUE(is(st.error(), ErrDialFail()));
  EXPECT_TRUE(logs_.has("ERROR connect node 7 fail: " + refused + ": [127.0.0.3:" + p + " 127.0.0.1:" + p +
                        "] tls:0 host:127.0.0.3"));
  EXPECT_FALSE(lost->IsConnected());
  EXPECT_TRUE(lost->Close());  // never connected: only the closed relay channel
}

// A refused upgrade ends the dial: the other candidates are not tried.
TEST_F(NodeTest, AlreadyLoginRefusal) {
  auto cfg = NodeConfig(false);
  cfg.answer = [](const SeenUpgrade&) {
    return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 13\r\n\r\nalready login");
  };
  FakeNode fake(cfg);
  auto node = MakeNode(fake.port());
  node->PublicIPv4 = *netip::Addr::parse("127.0.0.1");  // a second candidate to the same node
  auto st = node->Connect(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "GET failed: 403 already login\ndial fail");
  EXPECT_EQ(fake.Accepted(), 1u);
  EXPECT_FALSE(node->IsConnected());
  // The log names the candidate that refused, as the other dial lines do.
  EXPECT_TRUE(logs_.has("ERROR upgrade fail: 127.0.0.1:" + std::to_string(fake.port()) + " tls:0 host:127.0.0.1"));
  EXPECT_EQ(logs_.starting("ERROR upgrade fail").size(), 1u);
}

// Answers that are not a switch end the upgrade with an error, never a hang.
TEST_F(NodeTest, BadUpgradeAnswers) {
  struct Case {
    std::string answer, want;
  } cases[] = {
      {"garbage\r\n\r\n", "malformed HTTP response: bad version: Read Reponse failed\ndial fail"},
      {"", "EOF: Read Reponse failed\ndial fail"},
      {"HTTP/1.1 101 Swit", "unexpected EOF: Read Reponse failed\ndial fail"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET failed: 200 ok\ndial fail"},
      {kSilent, "use of closed network connection: Read Reponse failed\ndial fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto cfg = NodeConfig(false);
    cfg.answer = [a = c.answer](const SeenUpgrade&) { return a; };
    FakeNode fake(cfg);
    Options opt;
    // The watchdog, shortened for the silent node; the other answers must end
    // the upgrade on their own, however slowly the machine runs.
    opt.upgrade_timeout = c.answer == kSilent ? 300ms : 3s;
    auto node = MakeNode(fake.port(), opt);
    auto start = Context::Clock::now();
    auto st = node->Connect(Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_LT(Context::Clock::now() - start, 5s);
    EXPECT_EQ(events_.closed, 0);
  }
  // The context ending during the upgrade closes the stream as well.
  auto cfg = NodeConfig(false);
  cfg.answer = [](const SeenUpgrade&) { return kSilent; };
  FakeNode fake(cfg);
  auto node = MakeNode(fake.port());
  auto ctx = Context::background().child();
  base::Task cancel = base::go([&] {
    fake.WaitUpgrades(1);
    ctx.cancel();
  });
  auto st = node->Connect(ctx);
  cancel.join();
  ASSERT_FALSE(st);
}

// "close" asks the agent to shut down; the channel itself stays.
TEST_F(NodeTest, CloseCommandCallsShutdown) {
  FakeNode fake(NodeConfig(false));
  auto node = MakeNode(fake.port());
  ASSERT_TRUE(node->Connect(Context::background()));
  auto r = fake.Command(0, "close", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "close");
  ASSERT_EQ(events_.shutdowns, std::vector<std::string>{"Closed by Server"});
  EXPECT_TRUE(fake.Command(0, "hello", ""));
  EXPECT_EQ(events_.closed, 0);
}

// Heartbeat on a fake clock: an answered ping reports its rtt; a node that
// stops answering is dropped after the fourth unanswered ping.
TEST_F(NodeTest, HeartbeatKeepsOrDropsTheChannel) {
  for (bool answering : {true, false}) {
    SCOPED_TRACE(answering);
    auto cfg = NodeConfig(false);
    cfg.answer_pings = answering;
    FakeNode fake(cfg);
    base::FakeClock clock;
    Options opt;
    opt.clock = &clock;
    auto node = MakeNode(fake.port(), opt);
    ASSERT_TRUE(node->Connect(Context::background()));
    for (int k = 1; k <= 4; ++k) {
      ASSERT_TRUE(base::testing::wait_for_sleepers(clock, 1));
      clock.advance(5s);
      ASSERT_TRUE(fake.WaitPings(k));
      if (answering) {
        // The answer must be in before the clock moves past its 4 s.
        for (int i = 0; i < 1000 && logs_.starting("DEBUG rtt: ").size() < static_cast<std::size_t>(k); ++i)
          std::this_thread::sleep_for(10ms);
      } else {
        ASSERT_GE(clock.alarms(), 1u);  // this ping's timeout, armed on the clock
      }
    }
    if (answering) {
      // Every ping answered: the channel stays and the rtt was logged.
      EXPECT_EQ(logs_.starting("DEBUG rtt: ").size(), 4u);
      EXPECT_TRUE(logs_.has("DEBUG rtt: 0.00 ms"));
      EXPECT_EQ(events_.closed, 0);
      EXPECT_TRUE(fake.Command(0, "hello", ""));
    } else {
      clock.advance(5s);  // the fourth ping's 4 s are over
      ASSERT_TRUE(events_.Wait([&] { return events_.closed == 1; }));
      EXPECT_TRUE(node->Relay()->Disabled());
    }
    node->Close();
    node.reset();
    events_.closed = 0;
  }
}

// The node cuts the stream in the middle of a frame.
TEST_F(NodeTest, StreamCutInsideAFrame) {
  auto cfg = NodeConfig(false);
  // Header of a 100-byte plain message, then 10 bytes of it.
  cfg.first_bytes = std::string("\x11\x00\x00\x01\x00\x64\xff\x9b", 8) + std::string(10, 'x');
  FakeNode fake(cfg);
  auto node = MakeNode(fake.port());
  ASSERT_TRUE(node->Connect(Context::background()));
  (void)fake.Connect(0)->Close();
  ASSERT_TRUE(events_.Wait([&] { return events_.closed == 1; }));
  EXPECT_TRUE(node->Relay()->Disabled());
  EXPECT_FALSE(node->Request(Context::background().with_timeout(1s), "signaling", B("x")));
}

// The relay channel: opened once, packets reach the node, reopened after the
// node dropped it.
TEST_F(NodeTest, RelayChannelOpensOnceAndReopens) {
  FakeNode fake(NodeConfig(false));
  auto node = MakeNode(fake.port());
  auto rq = std::make_shared<relay::ReceiveQueue>();
  auto sq = std::make_shared<relay::SendQueue>();
  auto ctx = Context::background().child();
  ASSERT_TRUE(node->EnabledRelay(ctx, rq, sq));
  ASSERT_TRUE(node->EnabledRelay(ctx, rq, sq));
  ASSERT_TRUE(fake.WaitUpgrades(1));
  EXPECT_EQ(fake.Upgrades().size(), 1u);
  EXPECT_EQ(fake.Upgrades()[0].request_line, "GET /connection?method=relay HTTP/1.1");
  EXPECT_FALSE(node->Relay()->Disabled());

  const std::string packet = "wireguard bytes";
  auto sent = node->Relay()->WriteTo(B(packet), uniaddr::ParsePeerIDPort(256, 1));
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(fake.WaitRelayPackets(1));
  const std::string want = std::string("\x68\xa3\x00\x00\x01\x00\x68\xa3\x00\x00\x00\x2a\x89\xf5", 14) + packet;
  EXPECT_EQ(S(fake.RelayPackets()[0]), want);

  (void)fake.Relay(0)->Close();
  for (int i = 0; i < 500 && !node->Relay()->Disabled(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(node->Relay()->Disabled());
  ASSERT_TRUE(node->EnabledRelay(ctx, rq, sq));
  ASSERT_TRUE(fake.WaitUpgrades(2));
  EXPECT_FALSE(node->Relay()->Disabled());
  rq->close();
  sq->close();
  EXPECT_TRUE(node->Close());
}

// The lab node restarts: the closed handler fires, and a new node
// connection (what the agent makes on its next pass) connects again.
TEST_F(NodeTest, ReconnectsAfterTheNodeRestarts) {
  auto first = std::make_unique<FakeNode>(NodeConfig(false));
  const uint16_t port = first->port();
  auto node = MakeNode(port);
  ASSERT_TRUE(node->Connect(Context::background()));
  first->Stop();
  ASSERT_TRUE(events_.Wait([&] { return events_.closed == 1; }));
  node.reset();
  first.reset();

  auto cfg = NodeConfig(false);
  cfg.port = port;
  FakeNode second(cfg);
  auto again = MakeNode(port);
  ASSERT_TRUE(again->Connect(Context::background()));
  auto r = second.Command(0, "renew", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(S(*r), "ok");
}

// ---- pipes

class LoopbackExecutor final : public Executor {
 public:
  uint16_t echo_port = 0;
  std::string seen_ipv4;
  Result<std::unique_ptr<base::Conn>> Conn(const Context& ctx, const define::ForwardRule& rule) override {
    if (rule.Dst.Port == "1") return base::fail(Error("connection refused"));
    return base::dial_tcp(ctx, "127.0.0.1", echo_port, 5s);
  }
  Result<ServeFunc> Serve(const define::ForwardRule&, Resolver resolve) override {
    seen_ipv4 = resolve("IPv4") + "|" + resolve("IPv6");
    return ServeFunc([](const Context& ctx, base::Conn& s) {
      const std::string hello = "220 ready\r\n";
      (void)s.write(ctx, B(hello));
      uint8_t buf[64];
      auto n = s.read(ctx, buf);
      if (n) (void)s.write(ctx, std::span<const uint8_t>(buf, *n));
    });
  }
};

std::string Rule(const std::string& dst) {
  return R"({"from":1,"to":42,"src":"tcp://10.0.0.1:22","dst":")" + dst + R"(","options":null})";
}

TEST_F(NodeTest, PipeRefusals) {
  FakeNode fake(NodeConfig(false));
  auto node = MakeNode(fake.port());  // the executor that does not exist yet
  ASSERT_TRUE(node->Connect(Context::background()));
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "make client pipe fail: no data"},
      {"{not json", "close"},
      {Rule("tcp://127.0.0.1:22"), "exec dst tcp://127.0.0.1:22 fail: unsupported"},
      {Rule("ftp://127.0.0.1/"), "unsupported"},
  };
  for (const auto& c : cases) {
    auto r = fake.Command(0, "pipe", c.data);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_TRUE(logs_.has("ERROR make client pipe fail: 7 no data"));
  // The pipe connections dialled for the two refused rules are closed again.
  // (A dial abandoned before its upgrade left no pipe at the node.)
  for (std::size_t i = 0; i < fake.PipeCount(); ++i) {
    auto p = fake.Pipe(i);
    uint8_t b[1];
    auto n = p->read(Context::background().with_timeout(10s), b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(is(n.error(), base::ErrEOF()) || is(n.error(), base::ErrNetClosed())) << n.error().text();
  }
}

TEST_F(NodeTest, PipeSplicesOrServes) {
  // A local echo service.
  auto echo = *base::listen_tcp("127.0.0.1", 0);
  base::Task echo_task = base::go([&] {
    auto c = echo->accept(Context::background());
    if (!c) return;
    uint8_t buf[256];
    for (;;) {
      auto n = (*c)->read(buf);
      if (!n || !(*c)->write(std::span<const uint8_t>(buf, *n))) return;
    }
  });
  auto exec = std::make_shared<LoopbackExecutor>();
  exec->echo_port = echo->port();
  FakeNode fake(NodeConfig(false));
  Options opt;
  opt.executor = exec;
  auto node = MakeNode(fake.port(), opt);
  node->PublicIPv4 = *netip::Addr::parse("127.0.0.1");
  ASSERT_TRUE(node->Connect(Context::background()));

  // Connected through: the answer comes once the pipe stands.
  const std::string rule = Rule("tcp://127.0.0.1:" + std::to_string(echo->port()));
  auto r = fake.Command(0, "pipe", rule);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(fake.Upgrades().size(), 2u);
  auto up = fake.Upgrades()[1];
  EXPECT_EQ(up.request_line, "GET /connection?method=pipe HTTP/1.1");
  EXPECT_EQ(up.header("X-Echo"), define::decode<define::ForwardRule>(rule)->String());
  auto pipe = fake.PipeFor("tcp://127.0.0.1:" + std::to_string(echo->port()));
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe->write(B("through the pipe")));
  std::string got(16, '\0');
  ASSERT_TRUE(base::read_full(Context::background().with_timeout(10s), *pipe,
                              std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, "through the pipe");
  (void)pipe->close();  // the splice ends and closes the local side too
  echo_task.join();

  // A destination that cannot be opened.
  r = fake.Command(0, "pipe", Rule("tcp://127.0.0.1:1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec dst tcp://127.0.0.1:1 fail: connection refused");

  // Served locally: its pipe stands once the answer is there.
  r = fake.Command(0, "pipe", Rule("ftp://127.0.0.1/"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(exec->seen_ipv4, "127.0.0.1|");
  auto served = fake.PipeFor("ftp://");
  ASSERT_TRUE(served);
  std::string hello(11, '\0');
  ASSERT_TRUE(base::read_full(Context::background().with_timeout(10s), *served,
                              std::span<uint8_t>(reinterpret_cast<uint8_t*>(hello.data()), hello.size())));
  EXPECT_EQ(hello, "220 ready\r\n");
  ASSERT_TRUE(served->write(B("USER x")));
  std::string back(6, '\0');
  ASSERT_TRUE(base::read_full(Context::background().with_timeout(10s), *served,
                              std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size())));
  EXPECT_EQ(back, "USER x");
  EXPECT_TRUE(node->Close());
}

// The agent forgets a node whose command channel was lost and destroys it;
// a forwarded connection that stands on that node goes on carrying bytes
// until one of its ends closes it.
TEST_F(NodeTest, PipeOutlivesTheNodeObject) {
  auto echo = *base::listen_tcp("127.0.0.1", 0);
  base::Task echo_task = base::go([&] {
    auto c = echo->accept(Context::background());
    if (!c) return;
    uint8_t buf[256];
    for (;;) {
      auto n = (*c)->read(buf);
      if (!n || !(*c)->write(std::span<const uint8_t>(buf, *n))) return;
    }
  });
  auto exec = std::make_shared<LoopbackExecutor>();
  exec->echo_port = echo->port();
  FakeNode fake(NodeConfig(false));
  Options opt;
  opt.executor = exec;
  auto node = MakeNode(fake.port(), opt);
  ASSERT_TRUE(node->Connect(Context::background()));
  const std::string dst = "tcp://127.0.0.1:" + std::to_string(echo->port());
  ASSERT_TRUE(fake.Command(0, "pipe", Rule(dst)));
  auto pipe = fake.PipeFor(dst);
  ASSERT_TRUE(pipe);

  (void)fake.Connect(0)->Close();  // the command channel is lost
  ASSERT_TRUE(events_.Wait([&] { return events_.closed == 1; }));
  node.reset();

  for (std::string text : {"after the channel", "and the node"}) {
    ASSERT_TRUE(pipe->write(B(text)));
    std::string got(text.size(), '\0');
    ASSERT_TRUE(base::read_full(Context::background().with_timeout(10s), *pipe,
                                std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, text);
  }
  (void)pipe->close();  // the splice ends and closes the local side too
  echo_task.join();
}

}  // namespace
}  // namespace zenmar::tunnel
