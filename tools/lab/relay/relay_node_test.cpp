// The relay node as agents meet it: the program started by `lab relay` on
// loopback, driven by the project's own bridge, heartbeat and relay code
// and by raw sockets where bytes must be exact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin.h"
#include "base/conn.h"
#include "base/errc.h"
#include "base/prefix_conn.h"
#include "base/task.h"
#include "bridge/command.h"
#include "bridge/conn.h"
#include "bridge/log.h"
#include "define/forward_rule.h"
#include "define/json.h"
#include "lab_process.h"
#include "process/run.h"
#include "relay/relay.h"
#include "state.h"
#include "stun.h"
#include "tls/tls.h"
#include "uniaddr/uniaddr.h"
#include "upgrade.h"

namespace zenmar::lab {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Views a string's characters as bytes without copying, so the span is valid only while that
// string lives.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Copies bytes into a std::string byte for byte, so zero bytes survive comparison with EXPECT_EQ.
std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Devices of the lab: 1 and 2 share a subnet, 3 is in another one.
constexpr uint64_t kDev1 = 1, kDev2 = 2, kDev3 = 3;
// Plain tokens that agents send in the Authorization header; the suite setup stores only their
// SHA-256 hex digests in the lab database.
const std::map<uint64_t, std::string> kTokens = {{kDev1, "token-one"}, {kDev2, "token-two"}, {kDev3, "token-three"}};
// Each device keeps one session number through the suite, so a channel
// whose close the node has not noticed yet is replaced, not a conflict.
int64_t session_of(uint64_t dev) { return static_cast<int64_t>(1000 + dev); }

class Node : public ::testing::Test {
 public:
  // Builds a fresh lab with the admin commands, writes the device tokens into its database, and
  // only then spawns the node and waits for its listening addresses.
  static void SetUpTestSuite() {
    // The bridge's close banner (with a call trace) is noise here.
    bridge::SetLogHooks({.Debug = logger::Logf(), .Error = bridge::ErrorLog()});
    // The process id keeps concurrent runs from sharing a directory; remove_all clears leftovers
    // from an earlier run with the same id.
    dir_ = fs::temp_directory_path() / ("zenmar-relay-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    const std::string d = dir_.string() + "/lab";
    // Devices 1 and 2 belong to the account on subnet "home" and device 3 to the one on "away",
    // matching kDev1 to kDev3.
    const std::vector<std::vector<std::string>> setup = {
        {"init", d},
        {"add-subnet", d, "home", "10.77.0.0/16"},
        {"add-subnet", d, "away", "10.78.0.0/16"},
        {"add-account", d, "a@example.net", "pw", "--subnet", "home"},
        {"add-account", d, "b@example.net", "pw", "--subnet", "away"},
        {"add-device", d, "a@example.net", "one", "--id", "1"},
        {"add-device", d, "a@example.net", "two", "--id", "2"},
        {"add-device", d, "b@example.net", "three", "--id", "3"},
    };
    for (const auto& args : setup) {
      auto st = LabCommand(args);
      // An ASSERT inside this static setup only returns from SetUpTestSuite, so the later setup
      // steps are skipped.
      ASSERT_TRUE(st) << st.error().text();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((d + "/lab.db").c_str(), &db), SQLITE_OK);
    for (auto& [dev, tok] : kTokens) {
      // One row per device: the token's SHA-256 hex digest, the device id and a creation time of
      // zero.
      std::string sql = "INSERT INTO tokens (hash, device_id, created_at) VALUES ('" + Sha256Hex(tok) + "', " +
                        std::to_string(dev) + ", 0)";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);

    // Every listener asks for port 0 so the system picks free ports; the 0.3 s ping interval lets
    // the heartbeat tests see several pings within their 5 s waits.
    pid_ = SpawnLab({"relay", d, "--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0", "--stun", "127.0.0.1:0",
                     "--ping-interval", "0.3", "--verbose"},
                    dir_.string() + "/relay.log");
    // Maps the listener kinds the tests use ("tcp", "tls", "stun") to host:port text; fewer than
    // three entries means the node never came up.
    addrs_ = WaitRelayAddrs(d);
    ASSERT_EQ(addrs_.size(), 3u) << "relay node did not start; see " << dir_ / "relay.log";
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      // StopLab yields a wait status; a clean stop is exit code 0, after which the node's address
      // file and socket must be gone from the lab directory.
      const int status = StopLab(pid_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "relay node exit status " << status;
      EXPECT_FALSE(fs::exists(dir_ / "lab" / "relay.addr"));
      EXPECT_FALSE(fs::exists(dir_ / "lab" / "relay.sock"));
    }
    // The log is read before remove_all deletes it, and only when some test failed.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::ifstream f(dir_ / "relay.log");
      std::cerr << "---- relay node log ----\n" << f.rdbuf();
    }
    fs::remove_all(dir_);
  }

  static std::string lab_dir() { return (dir_ / "lab").string(); }
  // An admin command's output (with its complaint when it fails).
  static std::string admin(const std::vector<std::string>& args) {
    std::string out;
    (void)LabCommand(args, out);
    return out;
  }

  // Both at() and the unchecked dereference assume setup recorded this kind with a valid
  // host:port.
  static std::pair<std::string, uint16_t> addr(const std::string& kind) {
    auto hp = SplitHostPort(addrs_.at(kind));
    return *hp;
  }

  // Returns a plain TCP connection, or a TLS one on the TLS listener; on failure it records a
  // non-fatal test failure and returns null.
  static std::unique_ptr<base::Conn> dial(bool tls = false) {
    auto [host, port] = addr(tls ? "tls" : "tcp");
    auto c = base::dial_tcp(Context::background(), host, port, 5s);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    if (!tls) return std::move(*c);
    // The client trusts the lab's CA through SSL_CERT_FILE, as agents do.
    ::setenv("SSL_CERT_FILE", (lab_dir() + "/ca.pem").c_str(), 1);
    auto t = tls::Client(Context::background().with_timeout(5s), std::move(*c), {"127.0.0.1"});
    EXPECT_TRUE(t) << t.error().text();
    return t ? std::move(*t) : nullptr;
  }

  static inline fs::path dir_;  // NOLINT
  static inline pid_t pid_ = -1;
  // Listener kind to "host:port" text, filled once by SetUpTestSuite.
  static inline std::map<std::string, std::string> addrs_;
};

// Outcome of one upgrade attempt; status stays 0 for every quick-start upgrade, since no response
// is read then.
struct Upgrade {
  int status = 0;
  std::string body;
  std::unique_ptr<base::Conn> stream;  // with the bytes read past the response
};

// Builds the request head ending in the blank line: method in the query string, token, session,
// echo and version in headers.
std::string request_head(const std::string& method, const std::string& token, int64_t session,
                         const std::string& echo, bool quick) {
  std::string h = "GET /connection?method=" + method + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token +
                  "\r\nSession: " + std::to_string(session) + "\r\nX-Echo: " + echo +
                  "\r\nX-Version: 0.1.40\r\nUpgrade: zenmar\r\nConnection: Upgrade\r\n";
  if (quick) h += "X-Zenmar-Quick-Start: 1\r\n";
  return h + "\r\n";
}

// The agent's side of the upgrade: request, then (without quick start) the
// response; status 0 when no response was read.
Upgrade upgrade(std::unique_ptr<base::Conn> c, const std::string& method, uint64_t dev, const std::string& echo = "",
                bool quick = false, std::optional<int64_t> session = std::nullopt,
                const std::string& trailing = "") {
  Upgrade u;
  // An unknown device id, such as 99 in the refusal test, gets a token whose hash the database
  // does not hold.
  auto tok = kTokens.count(dev) ? kTokens.at(dev) : std::string("no-such-token");
  // trailing goes out in the same write as the head, as the quick-start pipe does with its
  // greeting.
  std::string head = request_head(method, tok, session.value_or(session_of(dev)), echo, quick) + trailing;
  if (!c->write(bytes(head))) return u;
  if (quick) {
    u.stream = std::move(c);
    return u;
  }
  // Bounds the wait for the response head to 5 s; the deadline is lifted again before a 101 stream
  // is returned.
  c->set_read_deadline(base::Conn::time_point(Context::Clock::now() + 5s));
  std::vector<uint8_t> buf;
  std::size_t end = 0;
  // HeadEnd gives 0 until the buffer holds a complete head, otherwise the offset just past it; a
  // read failure returns with status 0.
  while (end == 0) {
    uint8_t tmp[1024];
    auto n = c->read(tmp);
    if (!n) return u;
    buf.insert(buf.end(), tmp, tmp + *n);
    end = HeadEnd(buf);
  }
  std::string resp(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
  // The status code sits at offsets 9 to 11: "HTTP/1.1 403 Forbidden" gives "403", so 403.
  u.status = std::atoi(resp.substr(9, 3).c_str());
  // Bytes read past the head: the start of a refusal body, or after a 101 the start of the first
  // frames.
  std::vector<uint8_t> rest(buf.begin() + static_cast<std::ptrdiff_t>(end), buf.end());
  if (u.status != 101) {
    auto cl = resp.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; stoul stops at the CR, so "Content-Length: 13\r\n"
    // gives 13. Without the header, the body is only what arrived with the head.
    std::size_t len = cl == std::string::npos ? 0 : std::stoul(resp.substr(cl + 16));
    // Stops at the declared length or at a failed read such as the deadline, so the body can be
    // short.
    while (rest.size() < len) {
      uint8_t tmp[1024];
      auto n = c->read(tmp);
      if (!n) break;
      rest.insert(rest.end(), tmp, tmp + *n);
    }
    u.body = text(rest);
    return u;
  }
  c->set_read_deadline(base::Conn::kNoDeadline);
  // The leftover bytes are replayed ahead of the connection's own data, so a frame that arrived in
  // the same read as the 101 head is not lost.
  u.stream = base::WithPrefix(std::move(c), std::move(rest));
  return u;
}

// An agent's command or relay channel built on the project's bridge code:
// it records the commands the node sends and answers them through `answer`.
class Channel {
 public:
  using Answer = std::function<Result<bridge::Bytes>(std::string_view, std::span<const uint8_t>)>;

  // Every command, pings included, is recorded and wakes waiters; ping always gets an empty reply,
  // other commands go to answer_ when one is set.
  explicit Channel(std::unique_ptr<base::Conn> stream, Answer answer = {}) : answer_(std::move(answer)) {
    // The handler captures this; the mutex member makes Channel neither copyable nor movable, so
    // that pointer stays valid.
    conn_ = std::make_shared<bridge::ConnImpl>(
        std::move(stream),
        bridge::CmdHandler([this](const Context&, bridge::Conn&, std::string_view name, std::span<const uint8_t> data)
                               -> Result<bridge::Bytes> {
          {
            std::lock_guard lock(mu_);
            seen_.push_back({std::string(name), text(data)});
          }
          cv_.notify_all();
          if (answer_ && name != "ping") return answer_(name, data);
          return bridge::Bytes();
        }),
        [](bridge::Conn&) {});
    conn_->Start(ctx_);
  }
  // Close, cancel, then wait: the connection finishes before the members its handler uses are
  // destroyed.
  ~Channel() {
    (void)conn_->Close();
    ctx_.cancel();
    conn_->Wait();
  }

  // Waits until `count` commands named `name` arrived; returns their data.
  std::vector<std::string> wait(const std::string& name, std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    std::vector<std::string> got;
    // The predicate recounts every command seen since the channel opened, not only new ones, so a
    // later wait for one ping returns at once; on timeout it returns what matched, possibly none.
    cv_.wait_for(lock, limit, [&] {
      got.clear();
      for (auto& [n, d] : seen_) {
        if (n == name) got.push_back(d);
      }
      return got.size() >= count;
    });
    return got;
  }

  Result<bridge::Bytes> request(std::string_view name, std::span<const uint8_t> data) {
    // A framed request with a 5 s timeout; returns the peer's reply bytes or the error.
    return bridge::Command(conn_).request(Context::background().with_timeout(5s), name, data, bridge::kTypeFramed);
  }

  const std::shared_ptr<bridge::ConnImpl>& conn() const { return conn_; }

 private:
  Answer answer_;
  Context ctx_ = Context::background().child();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> seen_;
  // Created in the constructor body after the other members exist, because the handler uses them.
  std::shared_ptr<bridge::ConnImpl> conn_;
};

// t is unused; null means the dial or upgrade failed, or a status other than 101 came without
// quick start.
std::unique_ptr<Channel> connect(Node* t, uint64_t dev, Channel::Answer answer = {}, bool tls = false,
                                 bool quick = false) {
  (void)t;
  auto u = upgrade(Node::dial(tls) /* NOLINT */, "connect", dev, "", quick);
  if (!u.stream) return nullptr;
  if (!quick && u.status != 101) return nullptr;
  return std::make_unique<Channel>(std::move(u.stream), std::move(answer));
}

TEST_F(Node, RefusesUnknownTokensAndPaths) {
  // Device 99 has no stored token, so the connect upgrade is refused with 401 and a text body.
  auto u = upgrade(dial(), "connect", 99);
  EXPECT_EQ(u.status, 401);
  EXPECT_EQ(u.body, "invalid token");
  // For relay and pipe the test requires only some response that is not 101.
  for (const std::string method : {"relay", "pipe"}) {
    u = upgrade(dial(), method, 99);
    EXPECT_NE(u.status, 101) << method;
    EXPECT_NE(u.status, 0) << method;
  }
  // A known token on an unknown method or path.
  auto c = dial();
  // Written raw because upgrade() always targets /connection; only the first 12 bytes of the
  // status line are compared.
  ASSERT_TRUE(c->write(bytes("GET /other?method=connect HTTP/1.1\r\nAuthorization: token-one\r\n\r\n")));
  uint8_t buf[256];
  c->set_read_deadline(base::Conn::time_point(Context::Clock::now() + 5s));
  auto n = c->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span<const uint8_t>(buf, *n)).substr(0, 12), "HTTP/1.1 404");
  // A known token with a method name the node does not accept.
  u = upgrade(dial(), "bogus", kDev1);
  EXPECT_EQ(u.status, 400);
}

TEST_F(Node, SecondSessionOfADeviceIsAlreadyLogin) {
  auto first = connect(this, kDev1);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->wait("ping", 1).empty());  // registered and pinged
  for (const std::string method : {"connect", "relay"}) {
    // Same device with a different session number: refused for both methods while the first
    // channel is registered.
    auto u = upgrade(dial(), method, kDev1, "", false, session_of(kDev1) + 1);
    EXPECT_EQ(u.status, 403) << method;
    EXPECT_EQ(u.body, "already login") << method;
  }
  // The device's own session reconnecting replaces its channel.
  auto again = connect(this, kDev1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->wait("ping", 1).empty());
  // After the replacement, relay-status must still list device 1 in its JSON output.
  auto st = admin({"relay-status", lab_dir(), "--json"});
  EXPECT_NE(st.find("\"id\": 1"), std::string::npos) << st;
}

TEST_F(Node, QuickStartSkipsTheResponse) {
  // Byte-exact: with quick start the first bytes from the node are a frame
  // (its heartbeat's "ping" request), without it the 101 response first.
  for (bool quick : {true, false}) {
    auto u = upgrade(dial(), "connect", kDev2, "", quick);
    ASSERT_TRUE(u.stream) << quick;
    if (!quick) {
      EXPECT_EQ(u.status, 101);
    }
    // 13 bytes: an 8-byte header followed by the 5-byte payload "ping:".
    uint8_t frame[13];
    u.stream->set_read_deadline(base::Conn::time_point(Context::Clock::now() + 5s));
    ASSERT_TRUE(base::read_full(Context::background(), *u.stream, frame)) << quick;
    EXPECT_EQ(frame[0], 0x11);
    // The mask keeps the top two bits of the second byte, of which only 0x40 may be set.
    EXPECT_EQ(frame[1] & 0xC0, 0x40) << "request flag without reply flag";
    EXPECT_EQ(text(std::span<const uint8_t>(frame + 4, 4)), std::string("\x00\x05\xff\xfa", 4));
    EXPECT_EQ(text(std::span<const uint8_t>(frame + 8, 5)), "ping:");
    // Answer it as the agent does: same identifier plus the reply flag.
    const uint8_t reply[] = {frame[0], static_cast<uint8_t>(frame[1] | 0x80), frame[2], frame[3], 0x00, 0x07, 0xff,
                             0xf8, 'r', '$', 'p', 'i', 'n', 'g', ':'};
    // The reply copies the first four header bytes, sets 0x80 in the second and carries the 7-byte
    // payload "r$ping:".
    EXPECT_TRUE(u.stream->write(reply));
    (void)u.stream->close();
  }
}

TEST_F(Node, PingsOnCommandAndRelayChannelsBothWays) {
  auto cmd = connect(this, kDev2);
  ASSERT_TRUE(cmd);
  // No answer function: commands on this channel are only recorded and answered empty.
  auto u = upgrade(dial(), "relay", kDev2);
  ASSERT_EQ(u.status, 101);
  Channel rel(std::move(u.stream));
  // The node's heartbeat runs every 0.3 s on both.
  EXPECT_GE(cmd->wait("ping", 3).size(), 3u);
  // GE because wait returns every ping seen since the channel opened, which can exceed three.
  EXPECT_GE(rel.wait("ping", 3).size(), 3u);
  // And the node answers the agent's pings on both.
  for (Channel* ch : {cmd.get(), &rel}) {
    // The node's answer to an empty ping must itself be empty.
    auto r = ch->request("ping", {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
  }
}

// A relay channel used as a packet endpoint: PacketConn sends over the bridge connection,
// receive() takes sources from rq, and the connection's command handler accepts everything without
// effect.
struct Member {
  std::shared_ptr<relay::ReceiveQueue> rq = std::make_shared<relay::ReceiveQueue>();
  std::shared_ptr<relay::SendQueue> sq = std::make_shared<relay::SendQueue>();
  std::shared_ptr<relay::PacketConn> pc = std::make_shared<relay::PacketConn>();
  Context ctx = Context::background().child();
  std::shared_ptr<bridge::ConnImpl> conn;

  // Upgrades with "relay", binds the PacketConn to peer address (dev, port 1) on that connection,
  // then starts it; false if either step fails.
  bool open(uint64_t dev, bool tls = false) {
    auto u = upgrade(Node::dial(tls), "relay", dev);
    if (u.status != 101) return false;
    conn = std::make_shared<bridge::ConnImpl>(
        std::move(u.stream), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
        [](bridge::Conn&) {});
    if (!pc->Open(ctx, 0, uniaddr::ParsePeerIDPort(dev, 1), rq, sq, conn)) return false;
    conn->Start(ctx);
    return true;
  }
  // The next packet, or nullopt after `limit`.
  std::optional<std::pair<std::string, uint64_t>> receive(std::chrono::milliseconds limit = 3s) {
    // Waits up to limit for a source, then copies one packet of at most 2048 bytes and its
    // sender's peer id.
    auto from = rq->pop(Context::background().with_timeout(limit));
    if (!from) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    auto r = (*from)->ReadFrom(buf);
    if (r.Err) return std::nullopt;
    return std::make_pair(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N)), r.Addr->PeerID());
  }
  // The endpoint and both queues are closed and the context cancelled before waiting for the
  // connection to end.
  ~Member() {
    (void)pc->Close();
    rq->close();
    sq->close();
    ctx.cancel();
    if (conn) conn->Wait();
  }
};

TEST_F(Node, RelaysFramesToTheNamedMemberOfTheSameSubnet) {
  // Devices 1 and 2 share a subnet and 3 is on the other; two connects through TLS, so relaying
  // crosses both listeners.
  Member one, two, three;
  ASSERT_TRUE(one.open(kDev1));
  ASSERT_TRUE(two.open(kDev2, /*tls=*/true));
  ASSERT_TRUE(three.open(kDev3));
  std::string packet(1400, '\0');
  // Byte i is i*7 modulo 256, e.g. byte 40 is 280-256 = 24, so the payload holds arbitrary bytes
  // including zeros.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 7);

  auto sent = one.pc->WriteTo(bytes(packet), uniaddr::ParsePeerIDPort(kDev2, 1));
  ASSERT_TRUE(sent.ok());
  auto got = two.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, packet);
  // The receiver sees the peer id from the packet's source address, here device 1.
  EXPECT_EQ(got->second, kDev1);
  ASSERT_TRUE(two.pc->WriteTo(bytes("back"), uniaddr::ParsePeerIDPort(kDev1, 1)).ok());
  got = one.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "back");
  EXPECT_EQ(got->second, kDev2);

  // Not delivered: between subnets (both ways), to nobody, with a source
  // that is not the sender's own. The next good packet shows the channels
  // still work.
  ASSERT_TRUE(one.pc->WriteTo(bytes("other subnet"), uniaddr::ParsePeerIDPort(kDev3, 1)).ok());
  // WriteTo succeeds locally; refused delivery shows only as silence at the receivers below.
  ASSERT_TRUE(three.pc->WriteTo(bytes("other subnet"), uniaddr::ParsePeerIDPort(kDev2, 1)).ok());
  ASSERT_TRUE(one.pc->WriteTo(bytes("nobody"), uniaddr::ParsePeerIDPort(77, 1)).ok());
  // A hand-built header whose two addresses name devices 2 and 3, neither of them the sender, sent
  // raw so PacketConn's own addressing is bypassed.
  auto forged = relay::BuildHeader({0x68, 0xA3, 0, 0, 0, 2}, {0x68, 0xA3, 0, 0, 0, 3});
  const std::span<const uint8_t> parts[] = {forged, bytes("forged")};
  ASSERT_TRUE(one.conn->Send(parts).ok());
  // 300 ms of silence at three (the cross-subnet packet) and at two (three's packet and the forged
  // frame).
  EXPECT_FALSE(three.receive(300ms));
  EXPECT_FALSE(two.receive(300ms));
  // A good packet after the dropped ones shows one's channel stayed open.
  ASSERT_TRUE(one.pc->WriteTo(bytes("again"), uniaddr::ParsePeerIDPort(kDev2, 1)).ok());
  got = two.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "again");
}

TEST_F(Node, SignalingIsForwardedWithTheSendersId) {
  auto one = connect(this, kDev1);
  auto two = connect(this, kDev2, [](std::string_view name, std::span<const uint8_t>) -> Result<bridge::Bytes> {
    if (name == "signaling") return bridge::Bytes{'{', '}'};
    return bridge::Bytes();
  });
  auto three = connect(this, kDev3);
  ASSERT_TRUE(one && two && three);
  // Target id as 8 big-endian bytes, then the SDP: for to = 2, seven zero bytes, a byte 2, then
  // the JSON.
  auto offer = [](uint64_t to, std::string_view sdp) {
    std::string p(1, '\0');
    for (int i = 7; i >= 0; --i) p.push_back(static_cast<char>(to >> (8 * i)));
    return p + std::string(sdp);
  };
  const std::string sdp = R"({"public_key":"00","nat_type":1,"address_book":null})";
  // The node records a device just after that device's connect returns:
  // while it answers "peer not found", two is not registered yet.
  auto r = one->request("signaling", bytes(offer(kDev2, sdp)));
  // Up to 100 retries 20 ms apart, about 2 s, while two's registration is still pending.
  for (int i = 0; i < 100 && r && text(*r) == "peer not found"; ++i) {
    std::this_thread::sleep_for(20ms);
    r = one->request("signaling", bytes(offer(kDev2, sdp)));
  }
  ASSERT_TRUE(r) << r.error().text();
  // two's "{}" answer comes back to one as the reply.
  EXPECT_EQ(text(*r), "{}");
  auto seen = two->wait("signaling", 1);
  ASSERT_EQ(seen.size(), 1u);
  // The node rewrote the first 8 bytes to the sender's id, so two sees offer(kDev1, sdp).
  EXPECT_EQ(seen[0], offer(kDev1, sdp));  // the identifier is now the sender's

  // A member not connected here, or in another subnet: a successful reply
  // that says so.
  for (uint64_t to : {uint64_t{77}, kDev3}) {
    // Device 77 is not connected and device 3 is in the other subnet: the request succeeds but its
    // reply text says "peer not found".
    r = one->request("signaling", bytes(offer(to, sdp)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(text(*r).find("peer not found"), std::string::npos) << to;
  }
  // The offer refused for device 3 must not reach it; 200 ms of silence is checked.
  EXPECT_TRUE(three->wait("signaling", 1, 200ms).empty());
}

TEST_F(Node, AdminCloseAndRenewReachTheDevice) {
  auto one = connect(this, kDev1, [](std::string_view name, std::span<const uint8_t>) -> Result<bridge::Bytes> {
    // The close command is answered with an error, which relay-close then reports; renew is
    // answered with "ok".
    if (name == "close") return base::fail(base::ErrNetClosed());
    if (name == "renew") return bridge::Bytes{'o', 'k'};
    return bridge::Bytes();
  });
  ASSERT_TRUE(one);
  ASSERT_FALSE(one->wait("ping", 1).empty());
  auto out = admin({"relay-renew", lab_dir(), "1"});
  EXPECT_NE(out.find("answered renew: ok"), std::string::npos) << out;
  EXPECT_EQ(one->wait("renew", 1).size(), 1u);
  out = admin({"relay-close", lab_dir(), "1"});
  EXPECT_NE(out.find("with an error: close"), std::string::npos) << out;
  EXPECT_EQ(one->wait("close", 1).size(), 1u);
  // An id that is not connected is reported by the admin command rather than sent.
  out = admin({"relay-close", lab_dir(), "77"});
  EXPECT_NE(out.find("device 77 is not connected"), std::string::npos) << out;
}

TEST_F(Node, PipeArrivesAsCommandAndIsSpliced) {
  // Runs the scenario without and then with quick start; each round has its own rules, lock and
  // echo task.
  for (bool quick : {false, true}) {
    std::mutex mu;
    std::vector<define::ForwardRule> rules;
    base::Task echo;
    // The agent's side of a pipe: dial back with the rule as echo, then
    // serve the stream (a greeting, then upper-case echo), then answer.
    auto one = connect(this, kDev1, [&](std::string_view name, std::span<const uint8_t> data) -> Result<bridge::Bytes> {
      if (name != "pipe") return bridge::Bytes();
      // The pipe command's data is the encoded forwarding rule; it is decoded here and sent back
      // in the dial's X-Echo header.
      auto rule = define::decode<define::ForwardRule>(text(data));
      if (!rule) return base::fail(rule.error());
      {
        std::lock_guard lock(mu);
        rules.push_back(*rule);
      }
      // With quick start the greeting follows the request in one write.
      auto u = upgrade(Node::dial(), "pipe", kDev1, define::encode(*rule), quick, std::nullopt, quick ? "hi!" : "");
      // Without quick start the 101 must arrive before the greeting is written; with it the
      // greeting already went with the head.
      if (!u.stream || (!quick && u.status != 101)) return base::fail(Error("pipe dial fail"));
      if (!quick && !u.stream->write(bytes("hi!"))) return base::fail(Error("write fail"));
      // Shared so the echo task keeps the stream after the handler returns.
      std::shared_ptr<base::Conn> s(std::move(u.stream));
      // Upper-cases each chunk and writes it back until a read or write fails, then closes the
      // stream.
      echo = base::go([s] {
        uint8_t buf[256];
        while (true) {
          auto n = s->read(buf);
          if (!n) break;
          for (std::size_t i = 0; i < *n; ++i) buf[i] = static_cast<uint8_t>(std::toupper(buf[i]));
          if (!s->write(std::span<const uint8_t>(buf, *n))) break;
        }
        (void)s->close();
      });
      return bridge::Bytes();
    });
    ASSERT_TRUE(one);
    ASSERT_FALSE(one->wait("ping", 1).empty());
    // The first output line is the node's new listener address; "x=a=b" checks that only the first
    // '=' splits key from value.
    auto out = admin({"relay-pipe", lab_dir(), "1", "--dst", "tcp://127.0.0.1:2222", "--src", "tcp://192.0.2.9:1",
                      "--option", "scheme=webdav", "--option", "x=a=b"});
    auto hp = SplitHostPort(out.substr(0, out.find('\n')));
    ASSERT_TRUE(hp) << out;
    // Connecting here makes the node send the pipe command to device 1 and splice the streams.
    auto local = base::dial_tcp(Context::background(), hp->first, hp->second, 5s);
    ASSERT_TRUE(local);
    (*local)->set_read_deadline(base::Conn::time_point(Context::Clock::now() + 10s));
    uint8_t buf[3];
    // The greeting must cross the splice before anything is written locally.
    ASSERT_TRUE(base::read_full(Context::background(), **local, buf)) << quick;
    EXPECT_EQ(text(buf), "hi!");
    ASSERT_TRUE((*local)->write(bytes("hello")));
    uint8_t five[5];
    ASSERT_TRUE(base::read_full(Context::background(), **local, five));
    EXPECT_EQ(text(five), "HELLO");
    (void)(*local)->close();
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(rules.size(), 1u);
      EXPECT_EQ(rules[0].To, kDev1);
      EXPECT_EQ(rules[0].Dst.Text, "tcp://127.0.0.1:2222");
      EXPECT_EQ(rules[0].Src.Text, "tcp://192.0.2.9:1");
      // The node adds a pipe_id of its own; the admin's options arrive unchanged.
      EXPECT_FALSE(rules[0].Options.Get("pipe_id").empty());
      EXPECT_EQ(rules[0].Options.Get("scheme"), "webdav");
      EXPECT_EQ(rules[0].Options.Get("x"), "a=b");
    }
    // The channel is dropped first, then the echo task is joined before its Task leaves scope.
    one.reset();
    if (echo.joinable()) echo.join();
  }
}

// An FTP rule opens a second door one port above Src's port: its
// connections reach the device as pipes to that port on loopback, where
// the device's FTP server takes passive data connections.
TEST_F(Node, FtpPipeAlsoCarriesThePassiveDataPort) {
  std::mutex mu;
  std::vector<define::ForwardRule> rules;
  std::vector<base::Task> tasks;
  // Each pipe command makes the device dial back, write the rule's Dst plus a newline, record the
  // rule and drain the stream until it closes.
  auto one = connect(this, kDev1, [&](std::string_view name, std::span<const uint8_t> data) -> Result<bridge::Bytes> {
    if (name != "pipe") return bridge::Bytes();
    auto rule = define::decode<define::ForwardRule>(text(data));
    if (!rule) return base::fail(rule.error());
    auto u = upgrade(Node::dial(), "pipe", kDev1, define::encode(*rule), false, std::nullopt, "");
    if (!u.stream || u.status != 101) return base::fail(Error("pipe dial fail"));
    // Each side says which destination it is.
    if (!u.stream->write(bytes(rule->Dst.Text + "\n"))) return base::fail(Error("write fail"));
    std::shared_ptr<base::Conn> s(std::move(u.stream));
    std::lock_guard lock(mu);
    rules.push_back(*rule);
    // The drainer keeps each pipe open until the other side closes; all are joined at the end.
    tasks.push_back(base::go([s] {
      uint8_t buf[64];
      while (s->read(buf)) {
      }
      (void)s->close();
    }));
    return bridge::Bytes();
  });
  ASSERT_TRUE(one);
  ASSERT_FALSE(one->wait("ping", 1).empty());
  // No --src here; the rules checked below must carry the control listener's own address as Src.
  auto out = admin({"relay-pipe", lab_dir(), "1", "--dst", "file:///srv", "--option", "scheme=ftp"});
  auto nl = out.find('\n');
  auto control = SplitHostPort(out.substr(0, nl));
  ASSERT_TRUE(control) << out;
  // The second output line, between the first and second newlines.
  const std::string second = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
  ASSERT_EQ(second.rfind("ftp passive data: ", 0), 0u) << out;
  // 18 is the length of "ftp passive data: ".
  auto data = SplitHostPort(second.substr(18));
  ASSERT_TRUE(data) << out;
  EXPECT_EQ(data->first, control->first);
  EXPECT_EQ(data->second, control->second + 1);

  // Reads byte by byte up to a newline, at most 100 bytes: the destination the device saw for that
  // door.
  auto first_line = [](const std::pair<std::string, uint16_t>& hp) {
    auto c = base::dial_tcp(Context::background(), hp.first, hp.second, 5s);
    if (!c) return std::string("dial fail");
    (*c)->set_read_deadline(base::Conn::time_point(Context::Clock::now() + 10s));
    std::string line;
    uint8_t b;
    while (line.size() < 100 && (*c)->read(std::span<uint8_t>(&b, 1)) && b != '\n') line += static_cast<char>(b);
    (void)(*c)->close();
    return line;
  };
  EXPECT_EQ(first_line(*control), "file:///srv");
  EXPECT_EQ(first_line(*data), base::sprintf("tcp://127.0.0.1:%d", data->second));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(rules.size(), 2u);
    const std::string src = base::sprintf("tcp://%s:%d", control->first, control->second);
    EXPECT_EQ(rules[0].Src.Text, src);
    EXPECT_EQ(rules[0].Options.Get("scheme"), "ftp");
    // Both rules carry the control door's address as Src; only the control rule keeps scheme=ftp.
    EXPECT_EQ(rules[1].Src.Text, src);
    EXPECT_EQ(rules[1].Options.Get("scheme"), "");
  }
  // pipe_id belongs to the node; an option without "=" is refused.
  EXPECT_NE(admin({"relay-pipe", lab_dir(), "1", "--dst", "tcp://127.0.0.1:1", "--option", "pipe_id=7"})
                .find("pipe_id"), std::string::npos);
  // The first refusal must name pipe_id in the output; an option without '=' must give "bad
  // option".
  EXPECT_NE(admin({"relay-pipe", lab_dir(), "1", "--dst", "tcp://127.0.0.1:1", "--option", "scheme"})
                .find("bad option"), std::string::npos);
  one.reset();
  // The drainers never take mu, so holding it while joining them cannot block them.
  std::lock_guard lock(mu);
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

TEST_F(Node, StunAnswersWithTheMappedAddress) {
  auto [host, port] = addr("stun");
  // A UDP socket bound to loopback port 0; getsockname reads back the chosen port, which the node
  // must report.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);

  // One datagram out, then up to 1 s for an answer; a timeout gives an empty vector and a failed
  // recv counts as zero bytes.
  auto exchange = [&](std::span<const uint8_t> req) -> std::vector<uint8_t> {
    ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return {};
    uint8_t buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return std::vector<uint8_t>(buf, buf + std::max<ssize_t>(n, 0));
  };
  // The agent's own binding request form: SOFTWARE "zenmarsv", FINGERPRINT.
  std::vector<uint8_t> req = {0x00, 0x01, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                              0x80, 0x22, 0x00, 0x08, 'z', 'e', 'n', 'm', 'a', 'r', 's', 'v'};
  // Header length 0x14 = 20 already counts both attributes, SOFTWARE 4+8 bytes and FINGERPRINT
  // 4+4; the CRC-32 covers everything before FINGERPRINT and is XORed with the constant STUN fixes
  // for it.
  uint32_t crc = Crc32(req) ^ 0x5354554E;
  req.insert(req.end(), {0x80, 0x28, 0x00, 0x04, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                         static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
  auto resp = exchange(req);
  ASSERT_GE(resp.size(), 32u);
  // Type bytes 0x01 0x01 form a binding success response.
  EXPECT_EQ(resp[0], 0x01);
  EXPECT_EQ(resp[1], 0x01);
  // Bytes 4 to 19, the cookie and the 12-byte transaction id, must come back unchanged.
  EXPECT_TRUE(std::equal(req.begin() + 4, req.begin() + 20, resp.begin() + 4));
  // XOR-MAPPED-ADDRESS first: 00 20 00 08, reserved, family 1, port, address.
  ASSERT_EQ(resp[20], 0x00);
  ASSERT_EQ(resp[21], 0x20);
  EXPECT_EQ(resp[25], 0x01);
  // The port is XORed with the cookie's first two bytes: local port 40000 (0x9C40) appears as
  // 0xBD52.
  const uint16_t xport = static_cast<uint16_t>(resp[26] << 8 | resp[27]) ^ 0x2112;
  EXPECT_EQ(xport, ntohs(local.sin_port));
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  uint8_t ip[4];
  for (int i = 0; i < 4; ++i) ip[i] = resp[28 + i] ^ cookie[i];
  EXPECT_EQ(std::memcmp(ip, &local.sin_addr, 4), 0);
  // Not a binding request: no answer.
  req[1] = 0x11;
  // The type becomes 0x0011, not a binding request, so nothing must come back within the second.
  EXPECT_TRUE(exchange(req).empty());
  ::close(fd);
}

TEST_F(Node, TlsWithTheLabCertificate) {
  // TLS with quick start: the first bytes read after the handshake are already frames.
  auto one = connect(this, kDev1, {}, /*tls=*/true, /*quick=*/true);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->wait("ping", 2).empty());
  auto r = one->request("ping", {});
  ASSERT_TRUE(r) << r.error().text();
  // A client that does not trust the lab's CA fails the handshake.
  auto [host, port] = addr("tls");
  auto c = base::dial_tcp(Context::background(), host, port, 5s);
  ASSERT_TRUE(c);
  // A separate self-signed CA made with openssl in the suite directory; trusting only it must make
  // the lab's certificate fail.
  const std::string other_ca = (dir_ / "other-ca.pem").string();
  std::string out;
  ASSERT_TRUE(process::run_combined({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir_ / "other.key").string(),
                                     "-out", other_ca, "-subj", "/CN=other", "-days", "1"},
                                    out))
      << out;
  ::setenv("SSL_CERT_FILE", other_ca.c_str(), 1);
  // The handshake must fail against the other CA; SSL_CERT_FILE is then pointed back at the lab's
  // CA.
  EXPECT_FALSE(tls::Client(Context::background().with_timeout(5s), std::move(*c), {"127.0.0.1"}));
  ::setenv("SSL_CERT_FILE", (lab_dir() + "/ca.pem").c_str(), 1);
}

}  // namespace
}  // namespace zenmar::lab
