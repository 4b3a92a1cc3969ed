// The client's logic against a scripted in-memory gateway on a fake clock:
// mapping, renewal at half-life, invalidation with release, one attempt at
// a time, NoMappingError causes, logging, the change callback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errc.h"
#include "base/format.h"
#include "logger/testing/capture.h"
#include "portmapper/answers_test_util.h"
#include "portmapper/portmapper.h"

namespace zenmar::portmapper {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using netip::Addr;
using netip::AddrPort;

const Addr kGW = Addr::v4(192, 168, 77, 1);
const Addr kMe = Addr::v4(192, 168, 77, 2);
const AddrPort kGWPort(kGW, 5351);

// The gateway's epoch in NAT-PMP answers.
constexpr uint32_t kEpoch = 0x1000;
Bytes pmp(uint8_t op, uint16_t result, const Bytes& tail) { return testing::pmp_answer(op, result, kEpoch, tail); }
Bytes pub_addr(Addr a) {
  // Every address answer in this file is an opcode 128 reply whose tail holds the four IPv4
  // octets, so it is 12 bytes in all.
  auto v4 = a.as4();
  return pmp(128, 0, {v4[0], v4[1], v4[2], v4[3]});
}
// An opcode 129 answer built here is 16 bytes: the 8-byte header, then the internal port, external
// port and lifetime, each big-endian. The 12-byte `short129` below is therefore too short.
Bytes mapped(uint16_t iport, uint16_t eport, uint32_t life) {
  return pmp(129, 0, {uint8_t(iport >> 8), uint8_t(iport), uint8_t(eport >> 8), uint8_t(eport),
                      uint8_t(life >> 24), uint8_t(life >> 16), uint8_t(life >> 8), uint8_t(life)});
}
// Epoch 0 and protocol 0; zero nonce.
Bytes pcp_map(uint8_t result, uint32_t life, uint16_t eport, Addr ext) {
  // The PCP address fields take 16 bytes; the tests compare them back only after `unmap()`, so the
  // 16-byte form of an IPv4 address is what goes on the wire.
  const auto a16 = ext.as16();
  return testing::pcp_map_answer(result, life, eport, a16, 0, 0);
}
// A request is told apart from an answer by opcode 1 with the response bit clear. Answers carry
// 0x81, so a reflected request (opcode 0x01) still matches this test.
bool is_pcp_map_request(const Bytes& req) { return req.size() == 60 && req[0] == 2 && req[1] == 1; }
// The answer to a PCP MAP request: its nonce echoed.
Bytes pcp_map_for(const Bytes& req, uint8_t result, uint32_t life, uint16_t eport, Addr ext) {
  // `pcp_map` leaves bytes 24..35 zero; copying the request's 12-byte nonce there is what makes
  // the answer belong to that request.
  Bytes b = pcp_map(result, life, eport, ext);
  std::copy(req.begin() + 24, req.begin() + 36, b.begin() + 24);
  return b;
}
// What a PCP-only gateway answers to a NAT-PMP request: a bare PCP header
// with result 1 (UNSUPP_VERSION).
const Bytes kPcpHint = [] {
  // The 24-byte header has no opcode payload. Byte 1 is 0x80 (response bit, opcode 0) and byte 3
  // is the result code.
  Bytes b(24, 0);
  b[0] = 2;
  b[1] = 0x80;
  b[3] = 1;
  return b;
}();
// This is the line the client is expected to log for `kPcpHint`: each of its 24 bytes as two hex
// digits, separated by spaces.
const std::string kPcpHintLog =
    "unexpected PCP response: 02 80 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// `u16` and `u32` read big-endian fields of a recorded datagram with no bounds check, so callers
// must first know the size (12 or 60 bytes).
uint16_t u16(const Bytes& b, std::size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t u32(const Bytes& b, std::size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The gateway and the network between: every datagram a client socket sends
// is recorded and answered by `script` (answers queue up on that socket).
// An empty queue reads as the 250 ms deadline passing, at once, unless the
// gateway is told to hold: then reads wait until released or closed.
struct FakeNet {
  struct Datagram {
    Bytes data;
    AddrPort to;
  };
  using Answer = std::pair<Bytes, AddrPort>;  // bytes, sender
  // By default nothing is answered, so every read times out at once. `send_to` calls `script`
  // without holding `mu`, so a script may run EXPECTs without blocking readers.
  std::function<std::vector<Answer>(const Bytes& req)> script = [](const Bytes&) {
    return std::vector<Answer>{};
  };
  // When set, a send is still recorded in `sent`, then fails with this error, and `script` is
  // never consulted.
  std::optional<Error> send_error;

  std::mutex mu;
  std::condition_variable cv;
  // While true, `recv_from` on every open socket blocks; `set_hold(false)` or the socket's
  // `close()` ends the wait.
  bool hold = false;
  // One count per `listen` call; the tests read it as the number of attempts that reached the
  // network.
  int sockets = 0;
  std::vector<Datagram> sent;

  void set_hold(bool h) {
    std::lock_guard lock(mu);
    hold = h;
    // Readers waiting in `recv_from` recheck `hold` only when woken, so a change without
    // `notify_all` would leave them blocked.
    cv.notify_all();
  }
  int socket_count() {
    std::lock_guard lock(mu);
    return sockets;
  }
  // Client threads append to `sent` under `mu`, so tests read a copy rather than the live vector.
  std::vector<Datagram> sent_copy() {
    std::lock_guard lock(mu);
    return sent;
  }
  void clear_sent() {
    std::lock_guard lock(mu);
    sent.clear();
  }
};

// Each `listen` call gets its own inbox: answers produced by a send on one socket are readable
// only from that socket.
class FakeSocket final : public PacketSocket {
 public:
  explicit FakeSocket(FakeNet& net) : net_(net) {}
  Status send_to(std::span<const uint8_t> data, const AddrPort& to) override {
    Bytes req(data.begin(), data.end());
    {
      std::lock_guard lock(net_.mu);
      // The datagram is recorded before `send_error` is checked, so a refused send still appears
      // in `sent`.
      net_.sent.push_back({req, to});
      if (net_.send_error) return base::fail(*net_.send_error);
    }
    auto answers = net_.script(req);
    std::lock_guard lock(net_.mu);
    // Answers are queued in the order `script` returns them, so a forged answer listed first is
    // read first.
    for (auto& a : answers) inbox_.push_back(a);
    net_.cv.notify_all();
    return base::ok();
  }
  Result<std::pair<std::size_t, AddrPort>> recv_from(std::span<uint8_t> buf) override {
    std::unique_lock lock(net_.mu);
    // A closed socket returns even while `hold` is true; this is the only way a held read ends
    // without `set_hold(false)`.
    net_.cv.wait(lock, [&] { return closed_ || !net_.hold; });
    if (closed_) return base::fail(base::ErrNetClosed());
    // An empty inbox stands for the read deadline passing, and this happens immediately, so silent
    // gateways cost no real time.
    if (inbox_.empty()) return base::fail(base::ErrTimeout());
    auto [data, from] = inbox_.front();
    inbox_.pop_front();
    // A datagram longer than `buf` is cut to `buf.size()` and the rest is dropped.
    std::size_t n = std::min(data.size(), buf.size());
    std::copy_n(data.begin(), n, buf.begin());
    return std::pair<std::size_t, AddrPort>(n, from);
  }
  // Deadlines are ignored; timing is modelled only by the empty inbox and by `hold`.
  void set_read_deadline(time_point) override {}
  void close() override {
    std::lock_guard lock(net_.mu);
    closed_ = true;
    net_.cv.notify_all();
  }

 private:
  FakeNet& net_;
  std::deque<FakeNet::Answer> inbox_;
  bool closed_ = false;
};

// A gateway that grants every mapping request: public address 203.0.113.5,
// external port = suggested port or internal port + offset.
std::vector<FakeNet::Answer> grant(const Bytes& req, uint32_t life = 7200, uint16_t offset = 0) {
  // A 2-byte request is the public-address query (version 0, opcode 0).
  if (req.size() == 2) return {{pub_addr(Addr::v4(203, 0, 113, 5)), kGWPort}};
  // Only 12-byte requests with a nonzero lifetime at offset 8 are mapping requests; a release
  // (lifetime 0) gets no answer. The granted lifetime is `life`, whatever was asked.
  if (req.size() == 12 && u32(req, 8) != 0) {
    // A suggested external port at offset 6 wins, otherwise the internal port plus `offset`. For
    // example, internal 41641, suggestion 0 and offset 100 give 41741; a renewal suggesting 41641
    // keeps 41641.
    uint16_t eport = u16(req, 6) ? u16(req, 6) : uint16_t(u16(req, 4) + offset);
    return {{mapped(u16(req, 4), eport, life), kGWPort}};
  }
  return {};
}

struct Fixture : ::testing::Test {
  FakeNet net;
  base::FakeClock clock;
  std::mutex hmu;
  // The client reads `home` through the callback below under `hmu`, so `set_home` takes effect at
  // the client's next read of it.
  interfaces::HomeRouter home{kGW, kMe, true};
  logger::Capture logs;
  std::mutex change_mu;
  std::condition_variable change_cv;
  // Bumped by the change callback; the tests expect it to move only when a mapping is granted or
  // renewed.
  int changes = 0;
  std::unique_ptr<Client> client;

  void SetUp() override {
    ClientOptions o;
    o.clock = &clock;
    o.listen = [this](const Context&, std::string_view network, std::string_view address)
        -> Result<std::unique_ptr<PacketSocket>> {
      // Every attempt must ask for an IPv4 UDP socket on an ephemeral port; anything else fails
      // the test from inside the client's thread.
      EXPECT_EQ("udp4", network);
      EXPECT_EQ(":0", address);
      std::lock_guard lock(net.mu);
      ++net.sockets;
      return std::unique_ptr<PacketSocket>(std::make_unique<FakeSocket>(net));
    };
    o.logf = logs.logf();
    client = std::make_unique<Client>(
        [this] {
          std::lock_guard lock(hmu);
          return home;
        },
        [this] {
          std::lock_guard lock(change_mu);
          ++changes;
          change_cv.notify_all();
        },
        std::move(o));
  }
  // The row loops call `TearDown` then `SetUp` to get a fresh client, while `net`, `home` and
  // `logs` persist unless reset.
  void TearDown() override { client.reset(); }

  void set_home(interfaces::HomeRouter h) {
    std::lock_guard lock(hmu);
    home = h;
  }
  std::vector<std::string> log_copy() {
    return logs.lines();
  }
  // Waits for at least `n` changes, capped at 5 s of real time; a false return lets ASSERT fail
  // instead of hanging.
  bool wait_changes(int n) {
    std::unique_lock lock(change_mu);
    return change_cv.wait_for(lock, 5s, [&] { return changes >= n; });
  }
  int change_count() {
    std::lock_guard lock(change_mu);
    return changes;
  }
  // Polls about 5 s of real time (500 × 10 ms) for the background attempt to finish.
  bool wait_idle() {
    for (int i = 0; i < 500; ++i) {
      if (!client->attempt_running()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

using ClientTest = Fixture;

TEST_F(ClientTest, MapsRenewsAtHalfLifeAndExpires) {
  net.script = [](const Bytes& req) { return grant(req); };
  client->SetLocalPort(41641);

  // Nothing cached: an attempt starts, the caller is not kept waiting.
  EXPECT_FALSE(client->GetCachedMappingOrStartCreatingOne());
  ASSERT_TRUE(wait_changes(1));
  ASSERT_TRUE(wait_idle());
  auto sent = net.sent_copy();
  // The two datagrams are the address query, then the mapping request.
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(Bytes({0, 0}), sent[0].data);
  // The mapping request holds version 0 and opcode 1, internal port 0xA2A9 = 41641, suggested
  // external port 0, and lifetime 0x00001C20 = 7200 s.
  EXPECT_EQ(Bytes({0, 1, 0, 0, 0xA2, 0xA9, 0, 0, 0, 0, 0x1C, 0x20}), sent[1].data);
  EXPECT_EQ(kGWPort, sent[0].to);
  EXPECT_EQ(kGWPort, sent[1].to);

  auto ext = client->GetCachedMappingOrStartCreatingOne();
  ASSERT_TRUE(ext);
  // The address comes from `grant`, and the port equals the internal one because `offset` is 0.
  EXPECT_EQ("203.0.113.5:41641", ext->String());

  // Up to half of 7200 s: handed out, nothing asked.
  clock.advance(3600s);
  // At exactly half of 7200 s no renewal starts, so renewal needs strictly more than the
  // half-life.
  EXPECT_TRUE(client->GetCachedMappingOrStartCreatingOne());
  EXPECT_FALSE(client->attempt_running());
  EXPECT_EQ(1, net.socket_count());

  // Past half-life: still handed out, and renewed with the old port suggested.
  net.clear_sent();
  clock.advance(1s);
  EXPECT_EQ(ext, client->GetCachedMappingOrStartCreatingOne());
  ASSERT_TRUE(wait_changes(2));
  ASSERT_TRUE(wait_idle());
  sent = net.sent_copy();
  ASSERT_EQ(2u, sent.size());
  // The renewal suggests the current external port (41641) at offset 6 and asks again for 7200 s
  // at offset 8.
  EXPECT_EQ(41641, u16(sent[1].data, 6));
  EXPECT_EQ(7200u, u32(sent[1].data, 8));

  // The renewed mapping runs from the renewal: good for 7200 s more, so
  // 7199 s later it is still there (the old one would have expired).
  net.script = [](const Bytes&) { return std::vector<FakeNet::Answer>{}; };  // gateway gone silent
  clock.advance(7199s);
  // Renewed at 3601 s, the mapping is good until 10801 s; now is 10800 s. This call also starts a
  // renewal that gets no answer.
  EXPECT_EQ(ext, client->GetCachedMappingOrStartCreatingOne());
  ASSERT_TRUE(wait_idle());
  // Past good-until: gone, and the failed renewals were not logged.
  clock.advance(1s);
  EXPECT_FALSE(client->GetCachedMappingOrStartCreatingOne());
  ASSERT_TRUE(wait_idle());
  // Neither unanswered renewal called the change callback.
  EXPECT_EQ(2, change_count());
  EXPECT_TRUE(log_copy().empty());
}

TEST_F(ClientTest, CachedMappingNeedsNoNetwork) {
  net.script = [](const Bytes& req) { return grant(req); };
  client->SetLocalPort(5000);
  auto first = client->createOrGetMapping(Context::background());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(1, net.socket_count());
  // 3599 s is under the 3600 s half-life, so the cached mapping comes back without opening a
  // second socket.
  clock.advance(3599s);
  auto again = client->createOrGetMapping(Context::background());
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(1, net.socket_count());
}

// Every reason to drop a mapping releases it at the gateway it came from:
// a UDP mapping request of lifetime 0 for the same ports.
TEST_F(ClientTest, InvalidationReleases) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
  };
  // Each row drops the mapping a different way. Rows that change `home` need a
  // `createOrGetMapping` call for the client to read the new value.
  const Case cases[] = {
      {"local port", [](Fixture& f) { f.client->SetLocalPort(41700); }},
      {"gateway", [](Fixture& f) {
         f.set_home({Addr::v4(192, 168, 78, 1), kMe, true});
         (void)f.client->createOrGetMapping(Context::background());
       }},
      {"own address", [](Fixture& f) {
         f.set_home({kGW, Addr::v4(192, 168, 77, 3), true});
         (void)f.client->createOrGetMapping(Context::background());
       }},
      {"no gateway", [](Fixture& f) {
         f.set_home({});
         (void)f.client->createOrGetMapping(Context::background());
       }},
      {"close", [](Fixture& f) { (void)f.client->Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    net.sent.clear();
    set_home({kGW, kMe, true});
    SetUp();
    // `offset` 100 makes the external port (41741) differ from the internal one, so the release
    // must be seen carrying both.
    net.script = [](const Bytes& req) { return grant(req, 7200, 100); };
    client->SetLocalPort(41641);
    ASSERT_TRUE(client->createOrGetMapping(Context::background()));
    ASSERT_TRUE(client->have_mapping());
    // From here the gateway is silent; the release needs no answer.
    net.script = [](const Bytes&) { return std::vector<FakeNet::Answer>{}; };
    net.clear_sent();

    c.change(*this);
    EXPECT_FALSE(client->have_mapping());
    auto sent = net.sent_copy();
    ASSERT_FALSE(sent.empty());
    // Only the first datagram is checked: 0xA2A9 = 41641 internal, 0xA30D = 41741 external,
    // lifetime 0. Any later datagrams are new attempts.
    EXPECT_EQ(Bytes({0, 1, 0, 0, 0xA2, 0xA9, 0xA3, 0x0D, 0, 0, 0, 0}), sent[0].data);  // 41641 -> 41741, 0 s
    EXPECT_EQ(kGWPort, sent[0].to);
  }
}

TEST_F(ClientTest, UnchangedInputsKeepTheMapping) {
  net.script = [](const Bytes& req) { return grant(req); };
  client->SetLocalPort(41641);
  ASSERT_TRUE(client->createOrGetMapping(Context::background()));
  net.clear_sent();
  // Setting the same local port again and asking 10 s later must send nothing.
  client->SetLocalPort(41641);
  clock.advance(10s);
  ASSERT_TRUE(client->createOrGetMapping(Context::background()));
  EXPECT_TRUE(client->have_mapping());
  EXPECT_TRUE(net.sent_copy().empty());
}

TEST_F(ClientTest, NoMappingCauses) {
  const Error eperm = Error::from_errno(EPERM, "sendto");
  struct Case {
    const char* name;
    interfaces::HomeRouter home;
    std::function<std::vector<FakeNet::Answer>(const Bytes&)> script;
    std::optional<Error> send_error;
    std::string text;  // of the NoMappingError
    std::vector<std::string> logs;
  };
  // Only 12-byte mapping requests get `b`; the 2-byte address query stays unanswered.
  auto answer = [](Bytes b, AddrPort from = kGWPort) {
    return [b, from](const Bytes& req) {
      return req.size() == 12 ? std::vector<FakeNet::Answer>{{b, from}} : std::vector<FakeNet::Answer>{};
    };
  };
  Bytes short129 = pmp(129, 0, {0, 0, 0, 0});
  const Case cases[] = {
      {"no gateway", {}, answer(mapped(1, 1, 1)), {},
       "no NAT mapping available: skipping portmap; gateway range likely lacks support", {}},
      {"ipv6 gateway", {Addr::parse("fe80::1").value(), kMe, true}, answer(mapped(1, 1, 1)), {},
       "no NAT mapping available: skipping portmap; no IPv6 support for portmapping", {}},
      {"silence", {kGW, kMe, true}, [](const Bytes&) { return std::vector<FakeNet::Answer>{}; }, {},
       "no NAT mapping available: no port mapping services were found", {}},
      {"empty datagram", {kGW, kMe, true}, answer({}), {},
       "no NAT mapping available: no port mapping services were found", {"unexpected PMP response: "}},
      {"not authorized", {kGW, kMe, true}, answer(pmp(129, 2, Bytes(8, 0))), {},
       "no NAT mapping available: PMP response Op=0x81,Res=0x2", {}},
      {"12-byte opcode 129", {kGW, kMe, true}, answer(short129), {},
       "no NAT mapping available: no port mapping services were found",
       {"unexpected PMP response: 00 81 00 00 00 00 10 00 00 00 00 00"}},
      {"foreign sender", {kGW, kMe, true}, answer(mapped(1, 1, 60), AddrPort(kGW, 5352)), {},
       "no NAT mapping available: no port mapping services were found", {}},
      {"send refused", {kGW, kMe, true}, answer(mapped(1, 1, 60)), eperm,
       "no NAT mapping available: no port mapping services were found", {}},
      {"unknown version", {kGW, kMe, true}, answer({1, 0x81, 0, 0}), {},
       "no NAT mapping available: no port mapping services were found",
       {"unknown PMP/PCP version number: 1 [1 129 0 0]"}},
      {"pcp not enabled", {kGW, kMe, true},
       [](const Bytes& req) {
         // A PCP MAP request is refused with result 2, which the client is expected to log as PCP
         // not enabled.
         if (is_pcp_map_request(req)) {
           return std::vector<FakeNet::Answer>{{pcp_map_for(req, 2, 0, 0, Addr::v4(0, 0, 0, 0)), kGWPort}};
         }
         // A NAT-PMP mapping request gets `kPcpHint`, which moves the client on to PCP.
         return req.size() == 12 ? std::vector<FakeNet::Answer>{{kPcpHint, kGWPort}} : std::vector<FakeNet::Answer>{};
       },
       {}, "no NAT mapping available: no port mapping services were found",
       {kPcpHintLog, "failed to get PCP mapping: PCP is implemented but not enabled in the router"}},
      {"pcp short", {kGW, kMe, true}, answer(Bytes{2, 0x81, 0, 1}), {},
       "no NAT mapping available: no port mapping services were found",
       {"unexpected PCP response: 02 81 00 01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // `home` is set after `SetUp` but before the first `createOrGetMapping`, which is when this
    // client first reads it.
    set_home(c.home);
    net.script = c.script;
    // Assigned in every row, so one row's send error never leaks into the next.
    net.send_error = c.send_error;
    client->SetLocalPort(41641);
    auto res = client->createOrGetMapping(Context::background());
    ASSERT_FALSE(res);
    EXPECT_TRUE(IsNoMappingError(res.error()));
    EXPECT_EQ(c.text, res.error().text());
    // The returned NoMappingError itself is never logged; only the listed lines are.
    EXPECT_EQ(c.logs, log_copy());
    EXPECT_FALSE(client->have_mapping());
    logs.clear();
  }
}

TEST_F(ClientTest, OtherSendFailuresAreReturnedAndLogged) {
  net.send_error = Error::from_errno(ENETUNREACH, "sendto");
  client->SetLocalPort(41641);
  auto res = client->createOrGetMapping(Context::background());
  ASSERT_FALSE(res);
  // ENETUNREACH is not a NoMappingError, so it comes back as the plain error.
  EXPECT_FALSE(IsNoMappingError(res.error()));
  EXPECT_TRUE(base::is(res.error(), std::errc::network_unreachable));

  // In the background it is logged; a NoMappingError is not.
  EXPECT_FALSE(client->GetCachedMappingOrStartCreatingOne());
  ASSERT_TRUE(wait_idle());
  auto l = log_copy();
  ASSERT_EQ(1u, l.size());
  // A background attempt logs any other failure with a `createOrGetMapping: ` prefix.
  EXPECT_EQ("createOrGetMapping: " + res.error().text(), l[0]);
  net.send_error.reset();
  // An empty `home` gives the no-gateway NoMappingError, which the background attempt does not
  // log.
  set_home({});
  logs.clear();
  EXPECT_FALSE(client->GetCachedMappingOrStartCreatingOne());
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(log_copy().empty());
  EXPECT_EQ(0, change_count());
}

TEST_F(ClientTest, OneAttemptAtATime) {
  net.script = [](const Bytes& req) { return grant(req); };
  net.set_hold(true);  // the gateway sits on our requests
  client->SetLocalPort(41641);
  std::vector<std::thread> callers;
  // 8 threads × 20 calls = 160 calls. Each must return nothing, and none may start a second
  // attempt while the first is held.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) EXPECT_FALSE(client->GetCachedMappingOrStartCreatingOne());
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(client->attempt_running());
  // The one attempt opens its socket on its own thread, maybe only now.
  for (int i = 0; i < 2000 && net.socket_count() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(1, net.socket_count());
  // Releasing the hold lets the queued answers through, so the attempt completes.
  net.set_hold(false);
  ASSERT_TRUE(wait_changes(1));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(client->GetCachedMappingOrStartCreatingOne());
  EXPECT_EQ(1, net.socket_count());
  EXPECT_EQ(1, change_count());
}

TEST_F(ClientTest, CloseEndsTheRunningAttempt) {
  net.set_hold(true);
  client->SetLocalPort(41641);
  EXPECT_FALSE(client->GetCachedMappingOrStartCreatingOne());
  while (net.socket_count() == 0) std::this_thread::sleep_for(1ms);
  auto started = std::chrono::steady_clock::now();
  // With `hold` still true, the blocked read can only end through `FakeSocket::close`.
  EXPECT_TRUE(client->Close());
  ASSERT_TRUE(wait_idle());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Closed: no new attempts, nothing logged.
  EXPECT_FALSE(client->GetCachedMappingOrStartCreatingOne());
  EXPECT_FALSE(client->attempt_running());
  EXPECT_EQ(1, net.socket_count());
  EXPECT_TRUE(log_copy().empty());
  // A second `Close` also succeeds.
  EXPECT_TRUE(client->Close());
}

TEST_F(ClientTest, PcpAnswerMapsAndReleasesInPcp) {
  const Addr ext = Addr::v4(198, 51, 100, 7);
  net.script = [&](const Bytes& req) {
    if (is_pcp_map_request(req) && u32(req, 4) != 0) {
      return std::vector<FakeNet::Answer>{{pcp_map_for(req, 0, 600, 50000, ext), kGWPort}};
    }
    return req.size() == 12 ? std::vector<FakeNet::Answer>{{kPcpHint, kGWPort}} : std::vector<FakeNet::Answer>{};
  };
  client->SetLocalPort(41641);
  auto res = client->createOrGetMapping(Context::background());
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ("198.51.100.7:50000", res->String());
  // 301 s is past half of 600 s, so this call hands out the mapping and renews it.
  clock.advance(301s);
  EXPECT_EQ(*res, client->GetCachedMappingOrStartCreatingOne());  // renewing
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait_changes(1));

  net.clear_sent();
  // Changing the local port makes the client release the PCP mapping in PCP.
  client->SetLocalPort(41642);
  auto sent = net.sent_copy();
  ASSERT_EQ(1u, sent.size());
  const Bytes& rel = sent[0].data;
  ASSERT_EQ(60u, rel.size());
  EXPECT_EQ(kGWPort, sent[0].to);
  EXPECT_EQ(2, rel[0]);
  EXPECT_EQ(1, rel[1]);
  // The release's layout: lifetime at 4, own address at 8..23, protocol at 36, internal port at
  // 40, external port at 42, external address at 44..59.
  EXPECT_EQ(0u, u32(rel, 4));  // lifetime 0
  EXPECT_EQ(Addr::from16(std::span<const uint8_t, 16>(rel.data() + 8, 16)).unmap(), kMe);
  // Expected to be 17 even though the answers built by `pcp_map` carry protocol 0, so the release
  // does not copy it from the answer.
  EXPECT_EQ(17, rel[36]);
  EXPECT_EQ(41641, u16(rel, 40));
  EXPECT_EQ(50000, u16(rel, 42));
  EXPECT_EQ(Addr::from16(std::span<const uint8_t, 16>(rel.data() + 44, 16)).unmap(), ext);
}

// A gateway speaking PCP is asked in PCP; of the PCP answers only the one
// that echoes our request's nonce with opcode reply|MAP is taken. Every
// row's gateway first answers our NAT-PMP mapping request with `first` and
// then our PCP request with `answers` (built from that request).
TEST_F(ClientTest, PcpAnswerMustEchoOurRequest) {
  const Addr good = Addr::v4(198, 51, 100, 7);
  const Addr forged = Addr::v4(6, 6, 6, 6);
  using Answers = std::function<std::vector<Bytes>(const Bytes& req)>;
  struct Case {
    const char* name;
    Bytes first;
    Answers answers;
    std::string want;  // mapping, or the error text
    int unexpected;    // "unexpected PCP response" lines
  };
  // Built without copying any request's nonce, so it answers no particular request.
  const Bytes forged_grant = pcp_map(0, 600, 40000, forged);  // zero nonce
  auto grant_for = [&](const Bytes& req) { return pcp_map_for(req, 0, 600, 50000, good); };
  auto with_op = [&](const Bytes& req, uint8_t op) {
    Bytes b = grant_for(req);
    b[1] = op;
    return b;
  };
  // Flipping the first nonce byte makes it differ from the request's nonce.
  auto other_nonce = [&](const Bytes& req) {
    Bytes b = grant_for(req);
    b[24] ^= 0xff;
    return b;
  };
  const std::string none = "no NAT mapping available: no port mapping services were found";
  // `kPcpHint` or `forged_grant` as the NAT-PMP answer is logged once as an unexpected PCP
  // response. Each rejected PCP answer adds one more line.
  const Case cases[] = {
      {"echoed nonce", kPcpHint, [&](const Bytes& r) { return std::vector<Bytes>{grant_for(r)}; },
       "198.51.100.7:50000", 1},
      {"forged grant instead of a NAT-PMP answer", forged_grant,
       [&](const Bytes& r) { return std::vector<Bytes>{grant_for(r)}; }, "198.51.100.7:50000", 1},
      {"forged grant ahead of the real answer", kPcpHint,
       [&](const Bytes& r) { return std::vector<Bytes>{forged_grant, grant_for(r)}; }, "198.51.100.7:50000", 2},
      {"another nonce", kPcpHint, [&](const Bytes& r) { return std::vector<Bytes>{other_nonce(r)}; }, none, 2},
      {"opcode PEER", kPcpHint, [&](const Bytes& r) { return std::vector<Bytes>{with_op(r, 0x82)}; }, none, 2},
      {"our own request reflected", kPcpHint, [&](const Bytes& r) { return std::vector<Bytes>{with_op(r, 0x01)}; },
       none, 2},
      {"no answer in PCP", forged_grant, [](const Bytes&) { return std::vector<Bytes>{}; }, none, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The script is rebuilt per row and captures `c` by reference, which stays valid for the row.
    net.script = [&](const Bytes& req) {
      std::vector<FakeNet::Answer> out;
      if (req.size() == 12) out.push_back({c.first, kGWPort});
      if (is_pcp_map_request(req) && u32(req, 4) != 0) {  // not a release
        // The attempt is expected to ask PCP for the same 7200 s and internal port 41641 that it
        // asked NAT-PMP for.
        EXPECT_EQ(7200u, u32(req, 4));
        EXPECT_EQ(41641, u16(req, 40));
        for (auto& b : c.answers(req)) out.push_back({b, kGWPort});
      }
      return out;
    };
    // Tearing down the previous client sent its release datagrams; clearing here lets the counts
    // below start at zero.
    net.clear_sent();  // the previous row's client released its mapping
    client->SetLocalPort(41641);
    auto res = client->createOrGetMapping(Context::background());
    EXPECT_EQ(c.want, res ? res->String() : res.error().text());
    EXPECT_EQ(res.has_value(), client->have_mapping());
    int unexpected = 0;
    // `rfind(prefix, 0) == 0` tests that the line starts with the prefix.
    for (const auto& l : log_copy()) unexpected += l.rfind("unexpected PCP response: ", 0) == 0;
    EXPECT_EQ(c.unexpected, unexpected);
    // One PCP request per attempt, however many PCP answers came.
    int pcp_requests = 0;
    // The client is still alive, so no release is counted here; every PCP MAP request is the
    // attempt's own.
    for (const auto& d : net.sent_copy()) pcp_requests += is_pcp_map_request(d.data);
    EXPECT_EQ(1, pcp_requests);
    logs.clear();
  }
}

}  // namespace
}  // namespace zenmar::portmapper
