// Two device cores against each other on a fake clock: handshake, transport,
// the timer rules, cookies under load, and every kind of bad input.
#include "wg/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "base/clock.h"
#include "wg/replay.h"

namespace zenmar::wg {
namespace {

using namespace std::chrono_literals;
using Kind = ReceiveResult::Kind;

// An IPv4 packet with a correct total length (no checksum: the core does not read it).
std::vector<uint8_t> ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::size_t payload = 20,
                          uint8_t fill = 0xab) {
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

struct Side {
  key::Private priv = key::Private::New();
  key::Public pub = priv.Public();
  std::unique_ptr<Device> dev;
  std::string name;
};

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceOptions opts;
    opts.jitter = [this] { return jitter; };
    a.name = "ep-a";
    b.name = "ep-b";
    a.dev = std::make_unique<Device>(clock, opts);
    opts.jitter = [this] { return jitter_b; };
    b.dev = std::make_unique<Device>(clock, opts);
    a.dev->set_private_key(a.priv);
    b.dev->set_private_key(b.priv);
    a.dev->add_peer(b.pub);
    b.dev->add_peer(a.pub);
    a.dev->set_endpoint(b.pub, b.name);
    b.dev->set_endpoint(a.pub, a.name);
    a.dev->add_allowed_ip(b.pub, *netip::Prefix::parse("10.0.0.2/32"));
    b.dev->add_allowed_ip(a.pub, *netip::Prefix::parse("10.0.0.1/32"));
  }

  std::vector<uint8_t> a_to_b(std::size_t payload = 20) { return ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, payload); }
  std::vector<uint8_t> b_to_a(std::size_t payload = 20) { return ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, payload); }

  // Delivers everything both sides want to send until both are quiet;
  // returns what was received, in order. `drop_to` loses datagrams for that side.
  std::vector<ReceiveResult> pump(Side* lose_to = nullptr) {
    std::vector<ReceiveResult> seen;
    for (int round = 0; round < 10; ++round) {
      bool any = false;
      for (Side* from : {&a, &b}) {
        Side* to = from == &a ? &b : &a;
        for (auto& o : from->dev->take_outgoing()) {
          any = true;
          EXPECT_EQ(o.endpoint, to->name);
          wire.push_back(o.data);
          if (to == lose_to) continue;
          auto r = to->dev->receive(o.data, Source{from->name, {}});
          if (r.kind == Kind::Packet) delivered.emplace_back(r.packet.begin(), r.packet.end());
          seen.push_back(r);
        }
      }
      if (!any) break;
    }
    return seen;
  }

  // Completes a handshake started by A.
  void establish() {
    auto out = buf();
    auto r = a.dev->send(a_to_b(), out);
    ASSERT_EQ(r.kind, SendResult::Kind::Staged);
    pump();
    ASSERT_TRUE(a.dev->current_session(b.pub));
  }

  std::vector<uint8_t> buf() { return std::vector<uint8_t>(2048); }

  // A sends one packet to B directly; returns the datagram.
  std::vector<uint8_t> seal_a(std::size_t payload = 20) {
    auto out = buf();
    auto r = a.dev->send(a_to_b(payload), out);
    EXPECT_EQ(r.kind, SendResult::Kind::Datagram);
    out.resize(r.size);
    return out;
  }

  std::size_t count_type(const std::vector<Outgoing>& out, uint8_t type) {
    std::size_t n = 0;
    for (const auto& o : out) n += !o.data.empty() && o.data[0] == type;
    return n;
  }

  base::FakeClock clock;
  std::chrono::milliseconds jitter{200};
  std::chrono::milliseconds jitter_b{200};
  Side a, b;
  std::vector<std::vector<uint8_t>> wire;
  std::vector<std::vector<uint8_t>> delivered;
};

TEST_F(Pair, HandshakeThenTransportBothWays) {
  auto out = buf();
  auto packet = a_to_b(100);
  auto r = a.dev->send(packet, out);
  EXPECT_EQ(r.kind, SendResult::Kind::Staged);
  pump();
  // Initiation, response, then the staged packet itself.
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(wire[0].size(), kInitiationSize);
  EXPECT_EQ(wire[1].size(), kResponseSize);
  EXPECT_EQ(wire[2].size(), 16 + 128 + 16u);  // 120 bytes padded to 128
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], packet);

  // B's session is confirmed by that packet; it can now send straight away.
  auto back = b_to_a(7);
  auto sb = b.dev->send(back, out);
  ASSERT_EQ(sb.kind, SendResult::Kind::Datagram);
  EXPECT_EQ(sb.endpoint, "ep-a");
  auto ra = a.dev->receive(std::span<uint8_t>(out.data(), sb.size), Source{"ep-b", {}});
  ASSERT_EQ(ra.kind, Kind::Packet);
  EXPECT_EQ(std::vector<uint8_t>(ra.packet.begin(), ra.packet.end()), back);
  EXPECT_EQ(ra.peer, b.pub);

  // IPv6 both ways once routed.
  a.dev->add_allowed_ip(b.pub, *netip::Prefix::parse("fd00::2/128"));
  b.dev->add_allowed_ip(a.pub, *netip::Prefix::parse("fd00::1/128"));
  std::vector<uint8_t> v6(40 + 13, 0x11);
  v6[0] = 0x60;
  v6[4] = 0;
  v6[5] = 13;
  auto s6 = netip::Addr::parse("fd00::1")->as16(), d6 = netip::Addr::parse("fd00::2")->as16();
  std::copy(s6.begin(), s6.end(), v6.begin() + 8);
  std::copy(d6.begin(), d6.end(), v6.begin() + 24);
  auto r6 = a.dev->send(v6, out);
  ASSERT_EQ(r6.kind, SendResult::Kind::Datagram);
  auto rb = b.dev->receive(std::span<uint8_t>(out.data(), r6.size), Source{"ep-a", {}});
  ASSERT_EQ(rb.kind, Kind::Packet);
  EXPECT_EQ(std::vector<uint8_t>(rb.packet.begin(), rb.packet.end()), v6);

  auto ia = a.dev->peer_info(b.pub);
  ASSERT_TRUE(ia && ia->last_handshake);
  EXPECT_GT(ia->tx_bytes, 0u);
  EXPECT_GT(ia->rx_bytes, 0u);
  EXPECT_EQ(a.dev->total_drops(), 0u);
  EXPECT_EQ(b.dev->total_drops(), 0u);
}

TEST_F(Pair, BadInputIsDroppedAndCountedWithoutStateChange) {
  establish();
  auto good = seal_a();
  auto init = wire[0];  // A's initiation
  auto resp = wire[1];  // B's response

  // A stranger C who knows B's public key but is not B's peer.
  Side c;
  c.dev = std::make_unique<Device>(clock);
  c.dev->set_private_key(c.priv);
  c.dev->add_peer(b.pub);
  c.dev->set_endpoint(b.pub, "ep-b");
  c.dev->add_allowed_ip(b.pub, *netip::Prefix::parse("0.0.0.0/0"));
  auto o = buf();
  c.dev->send(a_to_b(), o);
  auto stranger = c.dev->take_outgoing().at(0).data;

  auto flip = [](std::vector<uint8_t> d, std::size_t at) {
    d.at(at) ^= 0x01;
    return d;
  };
  auto resize = [](std::vector<uint8_t> d, std::size_t n) {
    d.resize(n, 0);
    return d;
  };
  auto with_receiver = [](std::vector<uint8_t> d, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return d;
  };
  std::vector<uint8_t> cookie(kCookieReplySize, 0x5a);
  cookie[0] = 3;
  cookie[1] = cookie[2] = cookie[3] = 0;
  auto good_index = a.dev->current_session(b.pub)->remote_index;
  auto cookie_known = with_receiver(cookie, 4, a.dev->current_session(b.pub)->local_index);
  std::vector<uint8_t> garbage = good;
  for (std::size_t i = 16; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 7);

  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    Drop drop;
  };
  clock.advance(1s);  // past the initiation flood interval
  const Case cases[] = {
      {"empty", {}, Drop::Malformed},
      {"one byte", {1}, Drop::Malformed},
      {"initiation short", resize(init, 147), Drop::Malformed},
      {"initiation long", resize(init, 149), Drop::Malformed},
      {"response short", resize(resp, 91), Drop::Malformed},
      {"response long", resize(resp, 93), Drop::Malformed},
      {"cookie short", resize(cookie, 63), Drop::Malformed},
      {"cookie long", resize(cookie, 65), Drop::Malformed},
      {"data short", resize(good, 31), Drop::Malformed},
      {"unknown type", flip(flip(good, 0), 1), Drop::Malformed},
      {"reserved byte", flip(good, 2), Drop::Malformed},
      {"initiation bad mac1", flip(init, kInitiationMac1Offset), Drop::BadMac1},
      {"initiation body changed", flip(init, 40), Drop::BadMac1},
      {"response bad mac1", flip(resp, kResponseMac1Offset), Drop::BadMac1},
      {"initiation replayed", init, Drop::ReplayedTimestamp},
      {"initiation from a stranger", stranger, Drop::BadHandshake},
      {"data unknown index", with_receiver(good, 4, good_index ^ 0xffffffff), Drop::UnknownIndex},
      {"cookie unknown index", with_receiver(cookie, 4, 0x12345678), Drop::UnknownIndex},
      {"cookie not from B", cookie_known, Drop::BadCookie},
      {"data tampered", flip(good, 20), Drop::Decrypt},
      {"data tag tampered", flip(good, good.size() - 1), Drop::Decrypt},
      {"garbage after header", garbage, Drop::Decrypt},
      {"data counter changed", flip(good, 8), Drop::Decrypt},
  };
  for (const auto& c : cases) {
    Device& target = std::string_view(c.name).starts_with("response") || std::string_view(c.name).starts_with("cookie")
                         ? *a.dev
                         : *b.dev;
    auto before = target.drops(c.drop);
    auto session_b = b.dev->current_session(a.pub);
    auto d = c.datagram;
    auto r = target.receive(d, Source{"ep-x", {}});
    EXPECT_EQ(r.kind, Kind::Dropped) << c.name;
    EXPECT_EQ(r.drop, c.drop) << c.name << ": got " << drop_name(r.drop);
    EXPECT_EQ(target.drops(c.drop), before + 1) << c.name;
    EXPECT_FALSE(a.dev->has_outgoing()) << c.name;
    EXPECT_FALSE(b.dev->has_outgoing()) << c.name;
    auto after_b = b.dev->current_session(a.pub);
    ASSERT_EQ(after_b.has_value(), session_b.has_value()) << c.name;
    if (after_b) {
      EXPECT_EQ(after_b->local_index, session_b->local_index) << c.name;
    }
  }
  // The untouched datagram still decrypts once, and only once.
  auto d = good;
  EXPECT_EQ(b.dev->receive(d, Source{"ep-a", {}}).kind, Kind::Packet);
  d = good;
  auto again = b.dev->receive(d, Source{"ep-a", {}});
  EXPECT_EQ(again.drop, Drop::Replay);
  // Endpoints were not learnt from any of it (roaming off).
  EXPECT_EQ(b.dev->peer_info(a.pub)->endpoint, "ep-a");
}

TEST_F(Pair, SourceCheckOnReceive) {
  establish();
  auto out = buf();
  // Inner source 10.0.0.99 is not among A's allowed IPs at B.
  auto r = a.dev->send(ipv4({10, 0, 0, 99}, {10, 0, 0, 2}), out);
  ASSERT_EQ(r.kind, SendResult::Kind::Datagram);
  auto rb = b.dev->receive(std::span<uint8_t>(out.data(), r.size), Source{"ep-a", {}});
  EXPECT_EQ(rb.drop, Drop::SourceNotAllowed);
  // An inner length beyond the decrypted bytes.
  auto bad = a_to_b();
  bad[2] = 0x05;
  r = a.dev->send(bad, out);
  rb = b.dev->receive(std::span<uint8_t>(out.data(), r.size), Source{"ep-a", {}});
  EXPECT_EQ(rb.drop, Drop::BadInnerPacket);
  // No route out.
  EXPECT_EQ(a.dev->send(ipv4({10, 0, 0, 1}, {10, 9, 9, 9}), out).drop, Drop::NoRoute);
}

TEST_F(Pair, RekeyAfterTimeAndRejectAfterTime) {
  establish();
  clock.advance(119s);
  seal_a();
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 1), 0u);
  clock.advance(1s);  // 120 s: the initiator rekeys on its next send
  auto old = seal_a();
  auto out = a.dev->take_outgoing();
  EXPECT_EQ(count_type(out, 1), 1u);
  // Lose that initiation and its retries; at 180 s the session is dead both ways.
  clock.advance(60s);
  auto o = buf();
  EXPECT_EQ(a.dev->send(a_to_b(), o).kind, SendResult::Kind::Staged);
  EXPECT_EQ(b.dev->receive(old, Source{"ep-a", {}}).drop, Drop::ExpiredKeypair);
  // A new handshake replaces it and the staged packet goes through.
  a.dev->take_outgoing();
  clock.advance(5s);
  a.dev->tick();
  delivered.clear();
  pump();
  EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(Pair, InitiatorRekeysOnReceiveNearRejectTime) {
  establish();
  clock.advance(165s);
  auto o = buf();
  auto r = b.dev->send(b_to_a(), o);
  ASSERT_EQ(r.kind, SendResult::Kind::Datagram);
  EXPECT_EQ(a.dev->receive(std::span<uint8_t>(o.data(), r.size), Source{"ep-b", {}}).kind, Kind::Packet);
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 1), 1u);
  // Only once per session.
  r = b.dev->send(b_to_a(), o);
  a.dev->receive(std::span<uint8_t>(o.data(), r.size), Source{"ep-b", {}});
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 1), 0u);
}

TEST_F(Pair, RetryEveryRekeyTimeoutThenGiveUp) {
  auto o = buf();
  ASSERT_EQ(a.dev->send(a_to_b(), o).kind, SendResult::Kind::Staged);
  std::vector<base::Clock::time_point> sent{clock.now()};
  a.dev->take_outgoing();
  auto start = clock.now();
  for (int i = 0; i < 40; ++i) {
    auto next = a.dev->tick();
    a.dev->take_outgoing();
    if (!next || *next - start > 200s) break;
    clock.advance(*next - clock.now());
    a.dev->tick();
    auto out = a.dev->take_outgoing();
    if (count_type(out, 1)) sent.push_back(clock.now());
  }
  ASSERT_GE(sent.size(), 2u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i] - sent[i - 1], 5s + jitter) << i;
  // Retries stop once 90 s have passed since the attempt began.
  EXPECT_LT(sent.back() - start, kRekeyAttemptTime);
  EXPECT_GE(sent.back() - start + 5s + jitter, kRekeyAttemptTime);
  EXPECT_EQ(a.dev->drops(Drop::GaveUp), 1u);
  // A new packet starts a new attempt.
  clock.advance(1s);
  EXPECT_EQ(a.dev->send(a_to_b(), o).kind, SendResult::Kind::Staged);
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 1), 1u);
}

TEST_F(Pair, JitterIsRandomWithinBound) {
  Device d(clock);
  d.set_private_key(a.priv);
  d.add_peer(b.pub);
  d.set_endpoint(b.pub, "x");
  d.add_allowed_ip(b.pub, *netip::Prefix::parse("10.0.0.2/32"));
  auto o = buf();
  d.send(a_to_b(), o);
  auto next = d.tick();
  ASSERT_TRUE(next);
  auto wait = *next - clock.now();
  EXPECT_GE(wait, 5s);
  EXPECT_LE(wait, 5s + kMaxRekeyJitter);
}

TEST_F(Pair, KeepaliveAfterReceiveWithoutSend) {
  establish();
  b.dev->take_outgoing();
  clock.advance(9s);
  b.dev->tick();
  EXPECT_FALSE(b.dev->has_outgoing());
  clock.advance(1s);  // 10 s after B received A's packet without answering
  b.dev->tick();
  auto out = b.dev->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), kTransportMinSize);
  EXPECT_EQ(a.dev->receive(out[0].data, Source{"ep-b", {}}).kind, Kind::Keepalive);
  // A keepalive does not call for a keepalive back.
  clock.advance(11s);
  a.dev->tick();
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 4), 0u);
}

TEST_F(Pair, NewHandshakeWhenSentDataGetsNoAnswer) {
  establish();  // its last step is a data packet from A that B does not answer
  clock.advance(15s + jitter - 1ms);
  a.dev->tick();
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 1), 0u);
  clock.advance(1ms);  // Keepalive-Timeout + Rekey-Timeout + jitter
  a.dev->tick();
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 1), 1u);
}

TEST_F(Pair, PersistentKeepalive) {
  establish();
  clock.advance(10s);
  b.dev->tick();
  pump();  // B's keepalive answers A's data
  a.dev->set_persistent_keepalive(b.pub, 25s);
  pump();  // the immediate one
  clock.advance(24s);
  a.dev->tick();
  b.dev->tick();
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 4), 0u);
  clock.advance(1s);
  a.dev->tick();
  auto out = a.dev->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(b.dev->receive(out[0].data, Source{"ep-a", {}}).kind, Kind::Keepalive);
}

TEST_F(Pair, CookieUnderLoadThenMac2Accepted) {
  b.dev->set_under_load(true);
  auto o = buf();
  a.dev->send(a_to_b(), o);
  auto seen = pump();
  // B answered the initiation with a cookie reply only; A took the cookie.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].drop, Drop::CookieSent);
  EXPECT_EQ(seen[1].kind, Kind::Handshake);
  EXPECT_EQ(wire[1].size(), kCookieReplySize);
  EXPECT_FALSE(a.dev->current_session(b.pub));
  // The retry carries mac2 and is processed although B is still under load.
  clock.advance(5s + jitter);
  a.dev->tick();
  pump();
  EXPECT_TRUE(a.dev->current_session(b.pub));
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(b.dev->drops(Drop::CookieSent), 1u);

  // A cookie older than 120 s is stale: no mac2, another cookie reply.
  clock.advance(121s);
  wire.clear();
  a.dev->send(a_to_b(), o);  // rekey after time
  seen = pump();
  EXPECT_EQ(b.dev->drops(Drop::CookieSent), 2u);
}

TEST_F(Pair, CookieBoundToSourceAddress) {
  b.dev->set_under_load(true);
  auto o = buf();
  a.dev->send(a_to_b(), o);
  auto init = a.dev->take_outgoing().at(0).data;
  uint8_t addr1[] = {1, 2, 3, 4}, addr2[] = {5, 6, 7, 8};
  auto d = init;
  EXPECT_EQ(b.dev->receive(d, Source{"ep-a", addr1}).drop, Drop::CookieSent);
  auto cookie = b.dev->take_outgoing().at(0);
  EXPECT_EQ(cookie.endpoint, "ep-a");
  EXPECT_EQ(a.dev->receive(cookie.data, Source{"ep-b", {}}).kind, Kind::Handshake);
  clock.advance(5s + jitter);
  a.dev->tick();
  auto retry = a.dev->take_outgoing().at(0).data;
  // The same mac2 from another address does not pass.
  d = retry;
  EXPECT_EQ(b.dev->receive(d, Source{"ep-a", addr2}).drop, Drop::CookieSent);
  b.dev->take_outgoing();
  d = retry;
  EXPECT_EQ(b.dev->receive(d, Source{"ep-a", addr1}).kind, Kind::Handshake);
}

TEST_F(Pair, CountersNearMessageLimits) {
  establish();
  clock.advance(kRekeyTimeout);  // past the initiation rate limit
  // Rekey-After-Messages: crossing 2^60 asks for a new handshake.
  a.dev->set_send_counter_for_test(b.pub, kRekeyAfterMessages);
  seal_a();
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 1), 1u);
  // The last counter below Reject-After-Messages is still sent and accepted...
  a.dev->set_send_counter_for_test(b.pub, kRejectAfterMessages - 1);
  auto last = seal_a();
  EXPECT_EQ(b.dev->receive(last, Source{"ep-a", {}}).kind, Kind::Packet);
  // ...after it the session no longer sends.
  auto o = buf();
  EXPECT_EQ(a.dev->send(a_to_b(), o).kind, SendResult::Kind::Staged);
  // A datagram claiming a counter at the limit is refused before decryption.
  auto forged = last;
  uint64_t c = kRejectAfterMessages;
  for (int i = 0; i < 8; ++i) forged[8 + i] = static_cast<uint8_t>(c >> (8 * i));
  EXPECT_EQ(b.dev->receive(forged, Source{"ep-a", {}}).drop, Drop::Replay);
}

TEST_F(Pair, KeyRotationKeepsPreviousSessionForLatePackets) {
  establish();
  auto late = seal_a();  // sent on the first session, delivered after the rekey
  clock.advance(121s);
  seal_a();  // triggers the rekey
  pump();
  auto s2 = a.dev->current_session(b.pub);
  ASSERT_TRUE(s2);
  EXPECT_EQ(b.dev->receive(late, Source{"ep-a", {}}).kind, Kind::Packet);
  // A second rotation retires the first session entirely.
  clock.advance(121s);
  seal_a();
  pump();
  late = wire.back();  // any datagram of the second session is fine to check
  auto first_session_packet = wire[2];
  EXPECT_EQ(b.dev->receive(first_session_packet, Source{"ep-a", {}}).drop, Drop::UnknownIndex);
}

TEST_F(Pair, RemovedPeerSessionsAreGone) {
  establish();
  auto good = seal_a();
  b.dev->remove_peer(a.pub);
  EXPECT_EQ(b.dev->receive(good, Source{"ep-a", {}}).drop, Drop::UnknownIndex);
  // Re-adding gives a clean peer that must handshake again.
  b.dev->add_peer(a.pub);
  EXPECT_FALSE(b.dev->current_session(a.pub));
}

TEST_F(Pair, ZeroKeysAfterThreeRejectTimes) {
  establish();
  clock.advance(540s);
  a.dev->tick();
  EXPECT_FALSE(a.dev->current_session(b.pub));
}

TEST_F(Pair, SimultaneousInitiationsConverge) {
  // The initiations cross and each answers the other's, so neither response
  // finds its handshake; the retries, apart by their jitter, settle it.
  jitter = 100ms;
  jitter_b = 300ms;
  auto o = buf();
  a.dev->send(a_to_b(), o);
  b.dev->send(b_to_a(), o);
  pump();
  for (int i = 0; i < 10 && delivered.size() < 2; ++i) {
    auto na = a.dev->tick(), nb = b.dev->tick();
    auto next = std::min(*na, *nb);
    clock.advance(next - clock.now());
    a.dev->tick();
    b.dev->tick();
    pump();
  }
  EXPECT_EQ(delivered.size(), 2u);
  EXPECT_LT(clock.now() - base::FakeClock().now(), 6s);
}


// ---- the index table across key rotations ----

// Every index entry must name the peer's handshake or one of its three
// sessions; a session pushed out of the slots takes its index with it.
// Crossing initiations while a session exists exercise the initiator
// branch that also finds an unconfirmed responder session.
enum class Prior { None, Usable, Expired };
struct RotationCase {
  const char* name;
  Prior prior;
  bool crossing;
};

class Rotation : public Pair, public ::testing::WithParamInterface<RotationCase> {
 protected:
  using Slot = Device::IndexSlot;

  // Records the session indexes seen so far and checks the table's shape.
  void audit(const char* when) {
    for (Side* s : {&a, &b}) {
      for (const auto& v : s->dev->indexes_for_test()) {
        EXPECT_NE(v.slot, Slot::Stale) << s->name << " " << when << ": index " << v.index;
        if (v.slot != Slot::Handshake && v.slot != Slot::Stale) seen[s].insert(v.index);
      }
    }
  }

  // Runs both sides' timers and delivers until both hold a matching pair
  // of sessions other than the ones they had before.
  bool settled() {
    auto sa = a.dev->current_session(b.pub), sb = b.dev->current_session(a.pub);
    return sa && sb && sa->local_index != prior_a && sb->local_index != prior_b &&
           sa->remote_index == sb->local_index && sb->remote_index == sa->local_index;
  }
  void converge() {
    for (int i = 0; i < 20; ++i) {
      pump();
      audit("pump");
      if (settled()) return;
      auto na = a.dev->tick(), nb = b.dev->tick();
      ASSERT_TRUE(na || nb);
      auto next = std::min(na.value_or(*nb), nb.value_or(*na));
      clock.advance(next - clock.now());
      a.dev->tick();
      b.dev->tick();
    }
  }

  uint32_t prior_a = 0, prior_b = 0;
  std::map<Side*, std::set<uint32_t>> seen;
};

TEST_P(Rotation, RetiredSessionsLeaveTheIndexTable) {
  const auto& c = GetParam();
  jitter = 100ms;
  jitter_b = 300ms;
  auto o = buf();
  if (c.prior != Prior::None) {
    establish();
    pump();
    audit("established");
    a.dev->take_outgoing();
    b.dev->take_outgoing();
    prior_a = a.dev->current_session(b.pub)->local_index;
    prior_b = b.dev->current_session(a.pub)->local_index;
  }
  if (c.prior == Prior::Usable) {
    // Data that gets no answer: 15 s (+ jitter) later the new-handshake
    // timer starts an initiation on every side that sent.
    a.dev->send(a_to_b(), o);
    if (c.crossing) b.dev->send(b_to_a(), o);
    clock.advance(kKeepaliveTimeout + kRekeyTimeout + 300ms);
    a.dev->tick();
    b.dev->tick();
  } else {
    if (c.prior == Prior::Expired) clock.advance(kRejectAfterTime + 1s);
    ASSERT_EQ(a.dev->send(a_to_b(), o).kind, SendResult::Kind::Staged);
    if (c.crossing) {
      ASSERT_EQ(b.dev->send(b_to_a(), o).kind, SendResult::Kind::Staged);
    }
  }
  converge();
  audit("converged");
  ASSERT_TRUE(settled());
  // The new pair carries data both ways.
  auto ra = a.dev->send(a_to_b(), o);
  ASSERT_EQ(ra.kind, SendResult::Kind::Datagram);
  EXPECT_EQ(b.dev->receive(std::span<uint8_t>(o.data(), ra.size), Source{"ep-a", {}}).kind, Kind::Packet);
  auto rb = b.dev->send(b_to_a(), o);
  ASSERT_EQ(rb.kind, SendResult::Kind::Datagram);
  EXPECT_EQ(a.dev->receive(std::span<uint8_t>(o.data(), rb.size), Source{"ep-b", {}}).kind, Kind::Packet);

  // A transport datagram on a retired index is an unknown index, not a
  // lookup of a session that no longer exists.
  std::size_t retired = 0;
  for (Side* s : {&a, &b}) {
    std::set<uint32_t> live;
    for (const auto& v : s->dev->indexes_for_test()) live.insert(v.index);
    for (uint32_t index : seen[s]) {
      if (live.count(index)) continue;
      ++retired;
      std::vector<uint8_t> d(kTransportMinSize, 0);
      d[0] = 4;
      for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(index >> (8 * i));
      auto r = s->dev->receive(d, Source{"ep-x", {}});
      EXPECT_EQ(r.drop, Drop::UnknownIndex) << s->name << " index " << index << ": " << drop_name(r.drop);
    }
  }
  if (c.prior != Prior::None && c.crossing) {
    EXPECT_GT(retired, 0u);
  }

  // Nothing of a removed peer stays behind.
  a.dev->remove_peer(b.pub);
  EXPECT_TRUE(a.dev->indexes_for_test().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Device, Rotation,
    ::testing::Values(RotationCase{"NoPriorOneSide", Prior::None, false},
                      RotationCase{"NoPriorCrossing", Prior::None, true},
                      RotationCase{"UsablePriorOneSide", Prior::Usable, false},
                      RotationCase{"UsablePriorCrossing", Prior::Usable, true},
                      RotationCase{"ExpiredPriorOneSide", Prior::Expired, false},
                      RotationCase{"ExpiredPriorCrossing", Prior::Expired, true}),
    [](const auto& info) { return std::string(info.param.name); });


// ---- handshake load ----

TEST_F(Pair, InitiationFloodIsAnsweredWithCookiesWhileDataFlows) {
  establish();
  pump();
  // A stranger who knows B's public key: its initiations pass mac1 and
  // would each cost B Diffie-Hellman before failing on the unknown key.
  Side c;
  c.dev = std::make_unique<Device>(clock);
  c.dev->set_private_key(c.priv);
  c.dev->add_peer(b.pub);
  c.dev->set_endpoint(b.pub, "ep-c");
  c.dev->add_allowed_ip(b.pub, *netip::Prefix::parse("0.0.0.0/0"));
  auto o = buf();
  c.dev->send(a_to_b(), o);
  const auto stranger = c.dev->take_outgoing().at(0).data;
  clock.advance(Device::kHandshakeLoadWindow);  // the handshake above counted in its own window
  const std::size_t threshold = Device::kHandshakeLoadThreshold;
  EXPECT_FALSE(b.dev->under_load());

  // 2000 initiations a second, with A's data in between when `data`.
  std::size_t processed = 0, cookies = 0, packets = 0, a_sent = 0;
  auto flood_for = [&](std::chrono::milliseconds span, bool data) {
    for (int i = 0; i < span / 500us; ++i) {
      auto d = stranger;
      auto r = b.dev->receive(d, Source{"ep-c", {}});
      processed += r.drop == Drop::BadHandshake;
      for (const auto& out : b.dev->take_outgoing()) {
        EXPECT_EQ(out.endpoint, "ep-c");
        EXPECT_EQ(out.data.size(), kCookieReplySize);
        cookies += out.data.size() == kCookieReplySize;
      }
      if (data && i % 100 == 0) {
        auto sent = a.dev->send(a_to_b(), o);
        ASSERT_EQ(sent.kind, SendResult::Kind::Datagram);
        ++a_sent;
        auto r2 = b.dev->receive(std::span<uint8_t>(o.data(), sent.size), Source{"ep-a", {}});
        packets += r2.kind == Kind::Packet;
      }
      clock.advance(500us);
    }
  };
  flood_for(2s, true);
  EXPECT_EQ(processed, threshold);  // only the first window's worth cost DH
  EXPECT_EQ(cookies, 4000 - threshold);
  EXPECT_EQ(b.dev->drops(Drop::CookieSent), 4000 - threshold);
  EXPECT_EQ(packets, a_sent);
  EXPECT_TRUE(b.dev->under_load());

  // A configured peer's handshake still completes during the flood: the
  // cookie gives its retry a mac2.
  a.dev->remove_peer(b.pub);
  a.dev->add_peer(b.pub);
  a.dev->set_endpoint(b.pub, b.name);
  a.dev->add_allowed_ip(b.pub, *netip::Prefix::parse("10.0.0.2/32"));
  delivered.clear();
  ASSERT_EQ(a.dev->send(a_to_b(), o).kind, SendResult::Kind::Staged);
  auto seen = pump();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].drop, Drop::CookieSent);
  EXPECT_FALSE(a.dev->current_session(b.pub));
  flood_for(kRekeyTimeout + jitter, false);
  EXPECT_EQ(processed, threshold);
  a.dev->tick();
  pump();
  EXPECT_TRUE(b.dev->under_load());
  EXPECT_TRUE(a.dev->current_session(b.pub));
  EXPECT_EQ(delivered.size(), 1u);

  // Once the flood has stopped for the hold time, initiations are processed again.
  clock.advance(Device::kUnderLoadHold);
  EXPECT_FALSE(b.dev->under_load());
  auto d = stranger;
  EXPECT_EQ(b.dev->receive(d, Source{"ep-c", {}}).drop, Drop::BadHandshake);
  EXPECT_FALSE(b.dev->has_outgoing());
}

TEST_F(Pair, HandshakesBelowTheLoadThresholdNeedNoCookie) {
  establish();
  pump();
  Side c;
  c.dev = std::make_unique<Device>(clock);
  c.dev->set_private_key(c.priv);
  c.dev->add_peer(b.pub);
  c.dev->set_endpoint(b.pub, "ep-c");
  c.dev->add_allowed_ip(b.pub, *netip::Prefix::parse("0.0.0.0/0"));
  auto o = buf();
  c.dev->send(a_to_b(), o);
  const auto stranger = c.dev->take_outgoing().at(0).data;
  clock.advance(Device::kHandshakeLoadWindow);  // the handshake above counted in its own window
  // Just under the threshold rate, for about ten windows: never under load.
  const auto step = Device::kHandshakeLoadWindow / Device::kHandshakeLoadThreshold + 1ms;
  for (std::size_t i = 0; i < 10 * Device::kHandshakeLoadThreshold; ++i) {
    auto d = stranger;
    ASSERT_EQ(b.dev->receive(d, Source{"ep-c", {}}).drop, Drop::BadHandshake) << i;
    clock.advance(step);
  }
  EXPECT_FALSE(b.dev->under_load());
}

// ---- timer details ----

TEST_F(Pair, InitiatorRekeysOnReceiveOnAnyOfItsSessions) {
  establish();
  pump();
  // B seals a packet on the first session; it arrives after a rotation.
  auto held = buf();
  auto r = b.dev->send(b_to_a(), held);
  ASSERT_EQ(r.kind, SendResult::Kind::Datagram);
  held.resize(r.size);
  clock.advance(kRekeyTimeout);
  a.dev->set_send_counter_for_test(b.pub, kRekeyAfterMessages);  // A rotates now
  seal_a();
  pump();
  auto second = a.dev->current_session(b.pub);
  ASSERT_TRUE(second && second->initiator);
  // The first session, now previous, is still young enough to decrypt;
  // A's current one is old enough to need a successor.
  clock.advance(kRekeyOnReceiveAge);
  a.dev->take_outgoing();
  EXPECT_EQ(a.dev->receive(held, Source{"ep-b", {}}).kind, Kind::Packet);
  EXPECT_EQ(count_type(a.dev->take_outgoing(), 1), 1u);
}

TEST(PeerTimers, GivingUpLeavesNoKeepaliveToRestartTheAttempt) {
  PeerTimers t;
  TimerPoint now{std::chrono::seconds(1000)};
  const TimerPoint start = now;
  t.handshake_initiated(now, 0ms, false);
  bool gave_up = false;
  while (!gave_up && now - start < 2 * kRekeyAttemptTime) {
    now = *t.next_deadline();
    // Data on a session that is still valid arrives late in the attempt.
    if (now - start >= kRekeyAttemptTime - kRekeyTimeout) t.data_received(now);
    unsigned a = t.expire(now);
    gave_up = a & PeerTimers::kGiveUp;
    if (a & PeerTimers::kRetryInitiation) t.handshake_initiated(now, 0ms, true);
  }
  ASSERT_TRUE(gave_up);
  // Nothing but the zeroing of keys is left to run.
  auto next = t.next_deadline();
  ASSERT_TRUE(next);
  EXPECT_EQ(t.expire(*next), unsigned(PeerTimers::kZeroKeys));
}

TEST(PeerTimers, NewHandshakeTimerCarriesJitter) {
  struct Case {
    std::chrono::milliseconds jitter;
  };
  for (auto c : {Case{0ms}, Case{1ms}, Case{kMaxRekeyJitter}}) {
    PeerTimers t;
    TimerPoint now{std::chrono::seconds(1000)};
    t.data_sent(now, c.jitter);
    ASSERT_TRUE(t.new_handshake_pending());
    // A second send does not push the deadline out.
    t.data_sent(now + 1s, c.jitter);
    auto due = now + kKeepaliveTimeout + kRekeyTimeout + c.jitter;
    EXPECT_EQ(t.next_deadline(), due) << c.jitter.count();
    EXPECT_EQ(t.expire(due - 1ms), 0u);
    EXPECT_EQ(t.expire(due), unsigned(PeerTimers::kNewHandshake));
  }
}

}  // namespace
}  // namespace zenmar::wg
