// Our WireGuard program (side a, "ours") against Debian's wireguard-go
// (side b, "theirs"), each in its own network namespace, both configured
// with the stock wg tool only. Which binaries play the two sides:
//   ZENMAR_WG_UNDER_TEST   ours (default: the zenmar-wg of this build)
//   ZENMAR_WG_COUNTERPART  theirs (default: wireguard-go on PATH)
// Skips without root, the tools or the binaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "define/wg_config.h"
#include "interop/wg_pair.h"

namespace zenmar::interop {
namespace {

using namespace std::chrono_literals;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string program_under_test() {
#ifdef ZENMAR_WG_BINARY
  return env_or("ZENMAR_WG_UNDER_TEST", ZENMAR_WG_BINARY);
#else
  return env_or("ZENMAR_WG_UNDER_TEST", "");
#endif
}

std::string counterpart() { return env_or("ZENMAR_WG_COUNTERPART", "wireguard-go"); }

std::string hex(const key::Raw& k) { return key::Public(k).String(); }

// The tab-separated peer lines of `wg show IF dump` (the first line is the
// device's own), split into fields.
std::vector<std::vector<std::string>> wg_dump_lines(const Side& s) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(s.wg_show("dump"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream ls(line);
    std::string f;
    while (std::getline(ls, f, '\t')) fields.push_back(f);
    lines.push_back(fields);
  }
  return lines;
}

class WgInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = missing_prerequisites(program_under_test(), counterpart());
    if (!why.empty()) GTEST_SKIP() << why;
    pair_ = std::make_unique<WgPair>(program_under_test(), counterpart());
    ASSERT_TRUE(pair_->ok()) << pair_->why();
  }

  void TearDown() override {
    if (pair_ && HasFailure()) {
      std::cerr << "--- " << ours().program << " (" << ours().ifname << ") log:\n"
                << ours().log_text() << "--- " << theirs().program << " (" << theirs().ifname << ") log:\n"
                << theirs().log_text() << "--- wg show (ours):\n"
                << ours().wg_show("dump") << "--- wg show (theirs):\n"
                << theirs().wg_show("dump");
    }
    pair_.reset();
  }

  Side& ours() { return pair_->a; }
  Side& theirs() { return pair_->b; }
  static std::string endpoint4(const Side& s) { return s.underlay4 + ":51820"; }
  static std::string endpoint6(const Side& s) { return "[" + s.underlay6 + "]:51820"; }
  static key::Public pub(const Side& s) { return s.priv.Public(); }

  // What `s` reports about its peer `other`, read by ParseWgConfig; a
  // zero record when the peer is absent.
  define::WgConfig about(const Side& s, const Side& other) {
    auto m = define::ParseWgConfig(s.uapi_get());
    auto it = m.find(pub(other));
    return it == m.end() ? define::WgConfig{} : it->second;
  }

  std::unique_ptr<WgPair> pair_;
};

enum class Initiator { Ours, Theirs };

class WgInitiator : public WgInterop, public ::testing::WithParamInterface<Initiator> {};

// Only the initiator is told where the other side is, so the handshake can
// only start from there; the responder learns the initiator's endpoint
// from the handshake and then carries traffic both ways.
TEST_P(WgInitiator, PingAndTcpBothWaysOverIPv4AndIPv6) {
  Side& init = GetParam() == Initiator::Ours ? ours() : theirs();
  Side& resp = GetParam() == Initiator::Ours ? theirs() : ours();
  ASSERT_TRUE(pair_->add_peer(init, resp, "endpoint " + endpoint4(resp))) << pair_->why();
  ASSERT_TRUE(pair_->add_peer(resp, init, "")) << pair_->why();
  EXPECT_EQ(about(init, resp).LastHandshakeTimeSec, 0);
  EXPECT_EQ(about(resp, init).LastHandshakeTimeSec, 0);

  ASSERT_TRUE(ping(init, resp, false, 3, 10)) << "IPv4 ping " << init.ifname << " -> " << resp.ifname;
  EXPECT_NE(about(init, resp).LastHandshakeTimeSec, 0);
  EXPECT_NE(about(resp, init).LastHandshakeTimeSec, 0);
  EXPECT_NE(resp.wg_show("endpoints").find(endpoint4(init)), std::string::npos) << resp.wg_show("endpoints");

  EXPECT_TRUE(ping(resp, init, false, 3, 5)) << "IPv4 ping back";
  EXPECT_TRUE(ping(init, resp, true, 3, 5)) << "IPv6 ping";
  EXPECT_TRUE(ping(resp, init, true, 3, 5)) << "IPv6 ping back";

  // 1 MiB each way per connection: many full-sized segments, so both
  // sides' send and receive paths run under load, not just one packet.
  for (bool v6 : {false, true}) {
    std::string why;
    EXPECT_TRUE(tcp_echo(init, resp, v6, 1 << 20, 20, &why)) << (v6 ? "IPv6 " : "IPv4 ") << "TCP from initiator: " << why;
    EXPECT_TRUE(tcp_echo(resp, init, v6, 1 << 20, 20, &why)) << (v6 ? "IPv6 " : "IPv4 ") << "TCP from responder: " << why;
  }
  EXPECT_TRUE(ours().alive());
}

INSTANTIATE_TEST_SUITE_P(Handshake, WgInitiator, ::testing::Values(Initiator::Ours, Initiator::Theirs),
                         [](const auto& info) { return info.param == Initiator::Ours ? "FromOurs" : "FromTheirs"; });

// Different preshared keys: the handshake fails whichever side starts it;
// once both hold the same key the next retry succeeds.
TEST_F(WgInterop, PresharedKeyMustMatch) {
  key::Raw psk1 = key::Private::New().raw(), psk2 = key::Private::New().raw();
  std::string f1 = pair_->file(base64(psk1)), f2 = pair_->file(base64(psk2));
  ASSERT_TRUE(pair_->add_peer(ours(), theirs(), "endpoint " + endpoint4(theirs()) + " preshared-key " + f1));
  ASSERT_TRUE(pair_->add_peer(theirs(), ours(), "endpoint " + endpoint4(ours()) + " preshared-key " + f2));

  EXPECT_FALSE(ping(ours(), theirs(), false, 1, 3)) << "ours initiating with a different preshared key";
  EXPECT_EQ(about(ours(), theirs()).LastHandshakeTimeSec, 0);
  EXPECT_FALSE(ping(theirs(), ours(), false, 1, 3)) << "theirs initiating with a different preshared key";
  EXPECT_EQ(about(theirs(), ours()).LastHandshakeTimeSec, 0);

  ASSERT_EQ(theirs().wg_set("peer " + base64(pub(ours()).raw()) + " preshared-key " + f1), 0);
  // The initiator retries every 5 s (REKEY_TIMEOUT).
  EXPECT_TRUE(ping(ours(), theirs(), false, 2, 15)) << "same preshared key";
  EXPECT_TRUE(ping(theirs(), ours(), true, 2, 5));
  EXPECT_EQ(about(ours(), theirs()).PresharedKey, hex(psk1));
  std::string why;
  EXPECT_TRUE(tcp_echo(theirs(), ours(), false, 256 << 10, 20, &why)) << why;
}

// Keepalives every second with no traffic at all: they alone bring up the
// session and keep arriving (32 bytes each on the wire).
TEST_F(WgInterop, PersistentKeepaliveBothWays) {
  ASSERT_TRUE(pair_->add_peer(ours(), theirs(), "endpoint " + endpoint4(theirs()) + " persistent-keepalive 1"));
  ASSERT_TRUE(pair_->add_peer(theirs(), ours(), ""));
  EXPECT_EQ(about(ours(), theirs()).PersistentKeepalive, 1);

  auto rx_at = [&](const Side& s, const Side& other) { return about(s, other).RxBytes; };
  bool handshake = false;
  for (int i = 0; i < 80 && !handshake; ++i) {
    std::this_thread::sleep_for(100ms);
    handshake = about(theirs(), ours()).LastHandshakeTimeSec != 0;
  }
  ASSERT_TRUE(handshake) << "no handshake from our persistent keepalive within 8 s";
  EXPECT_NE(theirs().wg_show("endpoints").find(endpoint4(ours())), std::string::npos);
  uint64_t r1 = rx_at(theirs(), ours());
  std::this_thread::sleep_for(3500ms);
  uint64_t r2 = rx_at(theirs(), ours());
  EXPECT_GE(r2 - r1, 2u * 32) << "keepalives from ours in 3.5 s: " << (r2 - r1) << " bytes";

  ASSERT_EQ(theirs().wg_set("peer " + base64(pub(ours()).raw()) + " persistent-keepalive 1"), 0);
  std::this_thread::sleep_for(500ms);
  uint64_t o1 = rx_at(ours(), theirs());
  std::this_thread::sleep_for(3500ms);
  uint64_t o2 = rx_at(ours(), theirs());
  EXPECT_GE(o2 - o1, 2u * 32) << "keepalives from theirs in 3.5 s: " << (o2 - o1) << " bytes";

  // Turned off again: nothing more arrives (no data flows either).
  ASSERT_EQ(ours().wg_set("peer " + base64(pub(theirs()).raw()) + " persistent-keepalive 0"), 0);
  EXPECT_EQ(about(ours(), theirs()).PersistentKeepalive, 0);
  std::this_thread::sleep_for(1500ms);
  uint64_t t1 = rx_at(theirs(), ours());
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(rx_at(theirs(), ours()), t1) << "keepalives still sent after turning them off";
}

// A removed peer is gone: no dump entry, no traffic either way (their old
// session's packets are dropped); re-added, it starts from nothing and a
// fresh handshake carries traffic again.
TEST_F(WgInterop, PeerRemovedAndReAdded) {
  std::string cfg = "endpoint " + endpoint4(theirs());
  ASSERT_TRUE(pair_->add_peer(ours(), theirs(), cfg));
  ASSERT_TRUE(pair_->add_peer(theirs(), ours(), "endpoint " + endpoint4(ours())));
  ASSERT_TRUE(ping(ours(), theirs(), false, 2, 10));
  int64_t first = about(theirs(), ours()).LastHandshakeTimeSec;
  EXPECT_NE(first, 0);

  ASSERT_EQ(ours().wg_set("peer " + base64(pub(theirs()).raw()) + " remove"), 0);
  EXPECT_TRUE(define::ParseWgConfig(ours().uapi_get()).empty()) << ours().uapi_get();
  EXPECT_EQ(ours().wg_show("peers"), "");
  EXPECT_FALSE(ping(ours(), theirs(), false, 1, 2)) << "traffic to a removed peer";
  EXPECT_FALSE(ping(theirs(), ours(), false, 1, 2)) << "traffic from a removed peer";

  // Handshake times have one-second resolution: make the next one differ.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(pair_->add_peer(ours(), theirs(), cfg));
  auto fresh = about(ours(), theirs());
  EXPECT_EQ(fresh.PublicKey, pub(theirs()));
  EXPECT_EQ(fresh.LastHandshakeTimeSec, 0);
  EXPECT_EQ(fresh.RxBytes, 0u);
  EXPECT_EQ(fresh.TxBytes, 0u);
  EXPECT_TRUE(ping(ours(), theirs(), false, 2, 10)) << "after re-adding";
  EXPECT_TRUE(ping(theirs(), ours(), true, 2, 5)) << "back, after re-adding";
  EXPECT_GT(about(theirs(), ours()).LastHandshakeTimeSec, first);
  std::string why;
  EXPECT_TRUE(tcp_echo(theirs(), ours(), false, 256 << 10, 20, &why)) << why;
}

// Our configuration dump, read the way the agent reads it (ParseWgConfig
// of the UAPI "get=1" answer), agrees with what was configured, with the
// traffic that crossed, with wg's own reading of the same device, and with
// the counters of the other side. The underlay is IPv6 here.
TEST_F(WgInterop, DumpReadsBackThroughParseWgConfig) {
  key::Raw psk = key::Private::New().raw();
  std::string pskfile = pair_->file(base64(psk));
  ASSERT_EQ(ours().wg_set("fwmark 0x1234 peer " + base64(pub(theirs()).raw()) + " preshared-key " + pskfile +
                          " endpoint " + endpoint6(theirs()) + " persistent-keepalive 25 allowed-ips " +
                          theirs().tunnel4 + "/32," + theirs().tunnel6 + "/128,10.77.0.0/16"),
            0);
  ASSERT_TRUE(pair_->add_peer(theirs(), ours(), "endpoint " + endpoint6(ours()) + " preshared-key " + pskfile));
  int64_t t0 = static_cast<int64_t>(std::time(nullptr));
  std::string why;
  ASSERT_TRUE(tcp_echo(ours(), theirs(), true, 256 << 10, 20, &why)) << why;
  std::this_thread::sleep_for(300ms);  // let the last ACKs land

  std::string raw = ours().uapi_get();
  EXPECT_NE(raw.find("\nerrno=0\n\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("fwmark=4660\n"), std::string::npos) << raw;  // decimal on the wire
  EXPECT_NE(raw.find("listen_port=51820\n"), std::string::npos) << raw;
  auto m = define::ParseWgConfig(raw);
  ASSERT_EQ(m.size(), 1u) << raw;
  const define::WgConfig& c = m.begin()->second;
  EXPECT_EQ(c.PublicKey, pub(theirs()));
  EXPECT_EQ(c.PresharedKey, hex(psk));
  EXPECT_EQ(c.ProtocolVersion, 1);
  EXPECT_GE(c.LastHandshakeTimeSec, t0);
  EXPECT_LE(c.LastHandshakeTimeSec, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_GE(c.LastHandshakeTimeNsec, 0);
  EXPECT_LT(c.LastHandshakeTimeNsec, 1000000000);
  EXPECT_EQ(c.PersistentKeepalive, 25);
  EXPECT_GE(c.TxBytes, 256u << 10);
  EXPECT_GE(c.RxBytes, 256u << 10);
  std::vector<std::string> allowed;
  for (const auto& p : c.AllowedIP) allowed.push_back(p.String());
  std::sort(allowed.begin(), allowed.end());
  EXPECT_EQ(allowed, (std::vector<std::string>{"10.201.0.2/32", "10.77.0.0/16", "fd99:201::2/128"}));

  // wg's reading of the same device: the device line, then one peer line
  // (key, preshared key, endpoint, allowed IPs, handshake, rx, tx, keepalive).
  auto lines = wg_dump_lines(ours());
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].size(), 4u);
  EXPECT_EQ(lines[0][0], base64(ours().priv.raw()));
  EXPECT_EQ(lines[0][1], base64(pub(ours()).raw()));
  EXPECT_EQ(lines[0][2], "51820");
  EXPECT_EQ(lines[0][3], "0x1234");
  ASSERT_EQ(lines[1].size(), 8u);
  EXPECT_EQ(lines[1][0], base64(pub(theirs()).raw()));
  EXPECT_EQ(lines[1][1], base64(psk));
  EXPECT_EQ(lines[1][2], endpoint6(theirs()));
  EXPECT_EQ(lines[1][4], std::to_string(c.LastHandshakeTimeSec));
  EXPECT_EQ(lines[1][5], std::to_string(c.RxBytes));
  EXPECT_EQ(lines[1][6], std::to_string(c.TxBytes));
  EXPECT_EQ(lines[1][7], "25");

  // Both sides count the same datagrams: nobody receives more than the
  // other sent. Not equality: a loaded machine drops datagrams at a full
  // socket buffer (TCP resends them). Implementations differ in whether
  // handshake messages count (wireguard-go counts a sent initiation, not a
  // received one): allow one initiation (148 bytes) and one response (92).
  auto other = about(theirs(), ours());
  constexpr uint64_t kHandshakeBytes = 148 + 92;
  EXPECT_LE(c.RxBytes, other.TxBytes + kHandshakeBytes);
  EXPECT_LE(other.RxBytes, c.TxBytes + kHandshakeBytes);
}

}  // namespace
}  // namespace zenmar::interop
