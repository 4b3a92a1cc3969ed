// The agent's node connection (tunnel::Node) against the lab's relay node:
// a scratch lab (state file, two devices of one subnet), their tokens from
// logging in through the lab's control service, and the relay node started
// through `tools/lab/lab relay` on loopback port 0; the node connection runs
// over TCP and TLS, with and without quick start.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/conn.h"
#include "base/task.h"
#include "bridge/log.h"
#include "lab_process.h"
#include "process/run.h"
#include "relay/relay.h"
#include "tunnel/node.h"
#include "uniaddr/uniaddr.h"

namespace zenmar::tunnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Devices 1 and 2 share the lab's one subnet (one account). Each device keeps one session
// number through the suite, so that a channel the relay node has not yet
// seen close is replaced rather than refused.
constexpr uint64_t kDev1 = 1, kDev2 = 2;
int64_t session_of(uint64_t dev) { return static_cast<int64_t>(5000 + dev); }

struct Session final : SessionView {
  uint64_t id = 0;
  int64_t tls = 0, quick = 0;
  int64_t UseTls() const override { return tls; }
  int64_t QuickBoot() const override { return quick; }
  uint64_t PeerID() const override { return id; }
};

// What one agent's handlers saw.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  std::vector<std::string> shutdowns, renews, signalings;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  void note(const std::function<void()>& fn) {
    std::lock_guard lock(mu);
    fn();
    cv.notify_all();
  }
};

// The executor of the pipe test: every connection scheme goes to a local
// TCP echo service.
class EchoExecutor final : public Executor {
 public:
  explicit EchoExecutor(uint16_t port) : port_(port) {}
  Result<std::unique_ptr<base::Conn>> Conn(const Context& ctx, const define::ForwardRule&) override {
    return base::dial_tcp(ctx, "127.0.0.1", port_, 5s);
  }
  Result<ServeFunc> Serve(const define::ForwardRule&, Resolver) override { return base::fail(ErrUnsupported()); }

 private:
  uint16_t port_;
};

class NodeLab : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    bridge::SetLogHooks({.Debug = logger::Logf(), .Error = bridge::ErrorLog()});
    // A fresh path per setup: the TLS client keeps its trust store per
    // value of SSL_CERT_FILE, and every lab has a CA of its own.
    static int setups = 0;
    dir_ = fs::temp_directory_path() /
           ("zenmar-node-lab-" + std::to_string(::getpid()) + "-" + std::to_string(++setups));
    fs::remove_all(dir_);
    const std::string d = lab_dir();
    const std::vector<std::vector<std::string>> setup = {
        {"init", d},
        {"add-subnet", d, "home", "10.79.0.0/16"},
        {"add-account", d, "a@example.net", "pw", "--subnet", "home"},
        {"add-device", d, "a@example.net", "one", "--id", "1"},
        {"add-device", d, "a@example.net", "two", "--id", "2"},
    };
    for (const auto& args : setup) {
      auto st = lab::LabCommand(args);
      ASSERT_TRUE(st) << st.error().text();
    }
    // Each device's token from a login through the control service.
    control_pid_ = lab::SpawnLab({"control", d, "--listen", "127.0.0.1:0"}, (dir_ / "control.log").string());
    const std::string control = lab::WaitControlAddr(d);
    ASSERT_FALSE(control.empty()) << "control service did not start; see " << dir_ / "control.log";
    for (uint64_t dev : {kDev1, kDev2}) {
      tokens_[dev] = login(control, dev);
      ASSERT_FALSE(tokens_[dev].empty()) << "login of device " << dev << " failed";
    }
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
    start_relay("127.0.0.1:0", "127.0.0.1:0");
  }

  static void TearDownTestSuite() {
    stop_relay();
    lab::StopLab(control_pid_);
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::ifstream f(dir_ / "relay.log");
      std::cerr << "---- relay node log ----\n" << f.rdbuf();
    }
    fs::remove_all(dir_);
  }

  static std::string lab_dir() { return (dir_ / "lab").string(); }

  // The agent's login ("code" with the account's password, then "token"
  // for the existing device), with curl; "" on failure.
  static std::string login(const std::string& control, uint64_t dev) {
    const std::string base = "https://" + control + "/api/peer";
    // POSTs the form fields to base/op; the value of data.KEY in the answer.
    auto post = [&](const std::string& op, std::vector<std::string> args, const char* key) -> std::string {
      args.insert(args.begin(), {"/usr/bin/curl", "-s", "--max-time", "10", "--cacert", lab_dir() + "/ca.pem", "-H",
                                 "X-Version: 0.1.40"});
      args.push_back(base + "/" + op);
      auto out = process::run_command(args);
      if (!out) return "";
      auto j = nlohmann::json::parse(out->out, nullptr, false);
      if (j.is_discarded() || j.value("errno", -1) != 0 || !j.contains("data") || !j["data"].contains(key)) return "";
      return j["data"][key].get<std::string>();
    };
    auto code = post("code", {"--data-urlencode", "username=a@example.net", "--data-urlencode", "password=pw"}, "code");
    if (code.empty()) return "";
    return post("token",
                {"-H", "Authorization: " + code, "--data-urlencode", "peer_id=" + std::to_string(dev),
                 "--data-urlencode", "name=dev" + std::to_string(dev)},
                "token");
  }

  static void start_relay(const std::string& tcp, const std::string& tls) {
    fs::remove(dir_ / "lab" / "relay.addr");
    pid_ = lab::SpawnLab({"relay", lab_dir(), "--listen", tcp, "--tls-listen", tls, "--stun", "127.0.0.1:0",
                          "--ping-interval", "0.5", "--verbose"},
                         (dir_ / "relay.log").string());
    addrs_ = lab::WaitRelayAddrs(lab_dir());
    ASSERT_EQ(addrs_.size(), 3u) << "relay node did not start; see " << dir_ / "relay.log";
  }

  static void stop_relay() { lab::StopLab(pid_); }

  static uint16_t port(const std::string& kind) {
    const auto& a = addrs_.at(kind);
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  // An admin command's output (with its complaint when it fails).
  static std::string admin(const std::vector<std::string>& args) {
    std::string out;
    (void)lab::LabCommand(args, out);
    return out;
  }

 protected:
  std::shared_ptr<Node> make(uint64_t dev, bool tls = false, bool quick = false, Options opt = {},
                             std::optional<int64_t> session = std::nullopt) {
    auto st = std::make_shared<Session>();
    st->id = dev;
    st->tls = tls ? 1 : 0;
    st->quick = quick ? 1 : 0;
    auto& ev = events_[dev];
    auto node = std::make_shared<Node>(std::move(opt));
    node->ID = 1;
    node->State = st;
    node->Host = "127.0.0.1";
    node->HTTPPort = port("tcp");
    node->HTTPSPort = port("tls");
    node->Token = tokens_.at(dev);
    node->Session = session.value_or(session_of(dev));
    node->ClosedHandler = [&ev](Node&) { ev.note([&] { ++ev.closed; }); };
    node->ShutdownHandler = [&ev](Node&, const Error& e) { ev.note([&] { ev.shutdowns.push_back(e.text()); }); };
    node->RenewHandler = [&ev](const Context&, std::span<const uint8_t> d) -> Result<Bytes> {
      ev.note([&] { ev.renews.push_back(S(d)); });
      return Bytes{'o', 'k'};
    };
    node->SignalingHandler = [&ev, dev](const Context&, Node&, std::span<const uint8_t> d) -> Result<Bytes> {
      ev.note([&] { ev.signalings.push_back(S(d)); });
      const std::string answer = "answer from " + std::to_string(dev);
      return Bytes(answer.begin(), answer.end());
    };
    return node;
  }

  // Whether the relay node lists the device, with a relay channel too when
  // `relay` is set; polled for up to `limit`.
  bool listed(uint64_t dev, bool relay = false, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto st = nlohmann::json::parse(admin({"relay-status", lab_dir(), "--json"}), nullptr, false);
      if (!st.is_discarded() && st.contains("devices")) {
        for (const auto& d : st["devices"]) {
          if (d.value("id", uint64_t{0}) == dev && d.value("command", false) && (!relay || d.value("relay", false)))
            return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::map<uint64_t, Events> events_;

  static inline fs::path dir_;  // NOLINT
  static inline pid_t pid_ = -1, control_pid_ = -1;
  static inline std::map<uint64_t, std::string> tokens_;
  static inline std::map<std::string, std::string> addrs_;
};

// "signaling" data: the 8-byte big-endian id of the other member behind a
// zero byte, then the offer.
std::string offer(uint64_t to, std::string_view sdp) {
  std::string p(1, '\0');
  for (int i = 7; i >= 0; --i) p.push_back(static_cast<char>(to >> (8 * i)));
  return p + std::string(sdp);
}

TEST_F(NodeLab, ConnectsOverTcpAndTlsWithAndWithoutQuickStart) {
  for (bool tls : {false, true}) {
    for (bool quick : {false, true}) {
      SCOPED_TRACE(std::string("tls=") + (tls ? "1" : "0") + " quick=" + (quick ? "1" : "0"));
      auto node = make(kDev1, tls, quick);
      auto st = node->Connect(Context::background().with_timeout(10s));
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_TRUE(node->IsConnected());
      EXPECT_TRUE(listed(kDev1));
      // The channel carries commands both ways: the node answers our ping,
      // and its "renew" reaches our handler.
      auto r = node->Request(Context::background().with_timeout(5s), "ping", {});
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(r->empty());
      auto out = admin({"relay-renew", lab_dir(), "1"});
      EXPECT_NE(out.find("answered renew: ok"), std::string::npos) << out;
      EXPECT_TRUE(events_[kDev1].wait([&] { return events_[kDev1].renews.size() == 1; }));
      EXPECT_TRUE(node->Close());
      EXPECT_TRUE(events_[kDev1].wait([&] { return events_[kDev1].closed == 1; }));
      node.reset();  // its tasks are joined before its handlers' events go
      events_.erase(kDev1);
    }
  }
}

TEST_F(NodeLab, AnotherSessionOfAConnectedDeviceIsAlreadyLogin) {
  auto first = make(kDev2);
  ASSERT_TRUE(first->Connect(Context::background().with_timeout(10s)));
  ASSERT_TRUE(listed(kDev2));
  for (bool tls : {false, true}) {
    auto second = make(kDev2, tls, false, {}, session_of(kDev2) + 1);
    auto st = second->Connect(Context::background().with_timeout(10s));
    ASSERT_FALSE(st) << "tls=" << tls;
    EXPECT_TRUE(is(st.error(), ErrDialFail())) << st.error().text();
    EXPECT_NE(st.error().text().find("already login"), std::string::npos) << st.error().text();
    EXPECT_FALSE(second->IsConnected());
  }
  // The first channel was left alone.
  auto r = first->Request(Context::background().with_timeout(5s), "ping", {});
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_TRUE(first->Close());
}

TEST_F(NodeLab, RelaysPacketsBetweenTwoConnections) {
  // One member over TCP, the other over TLS.
  auto one = make(kDev1, false, false);
  auto two = make(kDev2, true, true);
  ASSERT_TRUE(one->Connect(Context::background().with_timeout(10s)));
  ASSERT_TRUE(two->Connect(Context::background().with_timeout(10s)));
  struct Queues {
    std::shared_ptr<relay::ReceiveQueue> rq = std::make_shared<relay::ReceiveQueue>();
    std::shared_ptr<relay::SendQueue> sq = std::make_shared<relay::SendQueue>();
  } q1, q2;
  auto ctx = Context::background().child();
  for (auto* p : {&one, &two}) {
    auto& q = p == &one ? q1 : q2;
    auto st = (*p)->EnabledRelay(ctx, q.rq, q.sq);
    ASSERT_TRUE(st) << st.error().text();
    // A second call leaves the open channel as it is.
    ASSERT_TRUE((*p)->EnabledRelay(ctx, q.rq, q.sq));
  }
  // With quick start the agent does not wait for the node's answer: packets
  // sent before the node has registered the other channel are dropped, as
  // datagrams may be.
  ASSERT_TRUE(listed(kDev1, true) && listed(kDev2, true));
  auto receive = [](relay::ReceiveQueue& rq) -> std::optional<std::pair<std::string, uint64_t>> {
    auto from = rq.pop(Context::background().with_timeout(5s));
    if (!from) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    auto r = (*from)->ReadFrom(buf);
    if (r.Err) return std::nullopt;
    return std::make_pair(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N)), r.Addr->PeerID());
  };
  std::string packet(1400, '\0');
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 13 + 1);
  // Several packets in a row arrive whole and in order.
  for (int i = 0; i < 20; ++i) {
    packet[0] = static_cast<char>(i);
    ASSERT_TRUE(one->Relay()->WriteTo(B(packet), uniaddr::ParsePeerIDPort(kDev2, 1)).ok());
  }
  for (int i = 0; i < 20; ++i) {
    packet[0] = static_cast<char>(i);
    auto got = receive(*q2.rq);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->first, packet);
    EXPECT_EQ(got->second, kDev1);
  }
  ASSERT_TRUE(two->Relay()->WriteTo(B("back"), uniaddr::ParsePeerIDPort(kDev1, 1)).ok());
  auto got = receive(*q1.rq);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "back");
  EXPECT_EQ(got->second, kDev2);
  EXPECT_TRUE(one->Close());
  EXPECT_TRUE(two->Close());
  q1.rq->close();
  q2.rq->close();
  q1.sq->close();
  q2.sq->close();
  ctx.cancel();
}

TEST_F(NodeLab, ForwardsSignalingBothWays) {
  auto one = make(kDev1, true, false);
  auto two = make(kDev2, false, true);
  ASSERT_TRUE(one->Connect(Context::background().with_timeout(10s)));
  ASSERT_TRUE(two->Connect(Context::background().with_timeout(10s)));
  ASSERT_TRUE(listed(kDev1) && listed(kDev2));
  const std::string sdp = R"({"public_key":"00","nat_type":1,"address_book":null})";
  struct Case {
    Node* from;
    uint64_t from_id, to_id;
  } cases[] = {{one.get(), kDev1, kDev2}, {two.get(), kDev2, kDev1}};
  for (const auto& c : cases) {
    auto r = c.from->Request(Context::background().with_timeout(5s), "signaling", B(offer(c.to_id, sdp)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(S(*r), "answer from " + std::to_string(c.to_id));
    auto& ev = events_[c.to_id];
    ASSERT_TRUE(ev.wait([&] { return ev.signalings.size() == 1; })) << c.to_id;
    // The receiver sees the sender's id in place of its own.
    EXPECT_EQ(ev.signalings[0], offer(c.from_id, sdp));
  }
  // To a member that is not connected: answered, not delivered.
  auto r = one->Request(Context::background().with_timeout(5s), "signaling", B(offer(77, sdp)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(S(*r).find("peer not found"), std::string::npos) << S(*r);
  EXPECT_TRUE(one->Close());
  EXPECT_TRUE(two->Close());
}

TEST_F(NodeLab, PipeReachesALocalEchoService) {
  auto echo = base::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(echo);
  std::shared_ptr<base::TcpListener> listener(std::move(*echo));
  base::Task echo_task = base::go([listener] {
    for (;;) {
      auto c = listener->accept(Context::background());
      if (!c) return;
      uint8_t buf[4096];
      for (;;) {
        auto n = (*c)->read(buf);
        if (!n || !(*c)->write(std::span<const uint8_t>(buf, *n))) break;
      }
    }
  });
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "not quick");
    Options opt;
    opt.executor = std::make_shared<EchoExecutor>(listener->port());
    auto node = make(kDev1, false, quick, opt);
    ASSERT_TRUE(node->Connect(Context::background().with_timeout(10s)));
    ASSERT_TRUE(listed(kDev1));
    auto out = admin({"relay-pipe", lab_dir(), "1", "--dst", "tcp://127.0.0.1:" + std::to_string(listener->port())});
    const std::string local = out.substr(0, out.find('\n'));
    const auto colon = local.rfind(':');
    ASSERT_NE(colon, std::string::npos) << out;
    auto c = base::dial_tcp(Context::background(), local.substr(0, colon),
                            static_cast<uint16_t>(std::stoi(local.substr(colon + 1))), 5s);
    ASSERT_TRUE(c) << c.error().text();
    // Larger than one frame or socket buffer's worth, to see it spliced
    // rather than passed once.
    std::string data(200 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    base::Task writer = base::go([&] { (void)(*c)->write(B(data)); });
    std::string back(data.size(), '\0');
    auto rd = base::read_full(Context::background().with_timeout(15s), **c,
                              std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size()));
    writer.join();
    ASSERT_TRUE(rd) << rd.error().text();
    EXPECT_TRUE(back == data);
    (void)(*c)->close();
    EXPECT_TRUE(node->Close());
  }
  (void)listener->close();
  echo_task.join();
}

TEST_F(NodeLab, CloseCommandShutsTheAgentDown) {
  auto node = make(kDev1, true, true);
  ASSERT_TRUE(node->Connect(Context::background().with_timeout(10s)));
  ASSERT_TRUE(listed(kDev1));
  auto out = admin({"relay-close", lab_dir(), "1"});
  EXPECT_NE(out.find("with an error: close"), std::string::npos) << out;
  auto& ev = events_[kDev1];
  ASSERT_TRUE(ev.wait([&] { return ev.shutdowns.size() == 1; }));
  EXPECT_EQ(ev.shutdowns[0], "Closed by Server");
  (void)node->Close();
}

// Runs last: it replaces the relay node process (on the same ports).
TEST_F(NodeLab, ReconnectsAfterTheRelayNodeRestarts) {
  auto node = make(kDev1);
  ASSERT_TRUE(node->Connect(Context::background().with_timeout(10s)));
  ASSERT_TRUE(listed(kDev1));
  const std::string tcp = addrs_.at("tcp"), tls = addrs_.at("tls");
  stop_relay();
  auto& ev = events_[kDev1];
  ASSERT_TRUE(ev.wait([&] { return ev.closed == 1; })) << "channel close not noticed";
  // While the node is down, dialling fails.
  auto down = make(kDev1);
  auto st = down->Connect(Context::background().with_timeout(5s));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrDialFail())) << st.error().text();

  start_relay(tcp, tls);
  ASSERT_EQ(addrs_.at("tcp"), tcp);
  for (bool use_tls : {false, true}) {
    auto again = make(kDev1, use_tls);
    st = again->Connect(Context::background().with_timeout(10s));
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(listed(kDev1));
    auto r = again->Request(Context::background().with_timeout(5s), "ping", {});
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(again->Close());
  }
}

}  // namespace
}  // namespace zenmar::tunnel
