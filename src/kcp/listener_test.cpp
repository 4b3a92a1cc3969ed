#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/errc.h"
#include "kcp/fec.h"
#include "kcp/kcp_test_util.h"
#include "kcp/sess.h"
#include "kcp/sess_test_util.h"

namespace zenmar::kcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

AddrPtr addr(const std::string& name) { return std::make_shared<MemAddr>(name); }

// A push segment opening (sn 0) or continuing a conversation.
std::vector<uint8_t> push(uint32_t conv, uint32_t sn, std::vector<uint8_t> data = {'x'}) {
  std::vector<uint8_t> d;
  put_segment(d, hdr(conv, kCmdPush, sn, 0, sn), data);
  return d;
}

// The same segment inside an FEC data packet.
std::vector<uint8_t> fec_data(uint32_t seqid, const std::vector<uint8_t>& kcp) {
  std::vector<uint8_t> d;
  base::ByteWriter w(d);
  w.u32le(seqid);                                       // seqid
  w.u16le(kTypeData);                                   // flag
  w.u16le(static_cast<uint16_t>(kcp.size() + 2));       // size
  w.bytes(kcp);                                         // KCP datagram
  return d;
}

std::vector<uint8_t> fec_parity(uint32_t seqid, std::size_t n) {
  std::vector<uint8_t> d;
  base::ByteWriter w(d);
  w.u32le(seqid);      // seqid
  w.u16le(kTypeParity);  // flag
  d.resize(d.size() + n, 0xAB);
  return d;
}

// A listener over an endpoint nobody sends to: the test drives its input
// step directly, on this thread, like its reader would.
struct Fixture {
  Fixture() : net(MemNetwork::create()), conn(net->Listen("srv")), l(Listener::ServeConn(10, 0, conn)) {}
  ~Fixture() {
    for (auto& s : accepted) (void)s->Close();
    while (true) {
      l->SetDeadline(Clock::now());
      auto s = l->AcceptKCP();
      if (!s) break;
      (void)(*s)->Close();
    }
    (void)l->Close();
    (void)conn->Close();
  }
  std::shared_ptr<UDPSession> accept() {
    l->SetDeadline(Clock::now() + 1s);
    auto s = l->AcceptKCP();
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    accepted.push_back(*s);
    return *s;
  }
  std::shared_ptr<MemNetwork> net;
  std::shared_ptr<MemDatagramConn> conn;
  std::shared_ptr<Listener> l;
  std::vector<std::shared_ptr<UDPSession>> accepted;
};

TEST(Listener, AcceptQueueHolds128NewPeers) {
  Fixture f;
  for (uint32_t i = 0; i < kAcceptBacklog; ++i) f.l->packet_input(push(1000 + i, 0), addr("peer" + std::to_string(i)));
  EXPECT_EQ(f.l->accept_backlog(), 128u);
  EXPECT_EQ(f.l->session_count(), 128u);

  // The 129th: dropped, as often as it tries, while the queue is full.
  for (int k = 0; k < 3; ++k) f.l->packet_input(push(5000, 0), addr("late"));
  EXPECT_EQ(f.l->lookup("late"), nullptr);
  EXPECT_EQ(f.l->session_count(), 128u);

  // Known peers still get their datagrams.
  auto first = f.l->lookup("peer0");
  ASSERT_TRUE(first);
  f.l->packet_input(push(1000, 1, {'y'}), addr("peer0"));

  // Draining one slot lets the next attempt in.
  auto s = f.accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(s, first);  // first in, first out
  EXPECT_EQ(s->GetConv(), 1000u);
  uint8_t buf[8];
  s->SetReadDeadline(Clock::now() + 1s);
  std::string got;
  for (int i = 0; i < 2; ++i) {  // two messages
    auto n = s->Read(buf);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "xy");

  f.l->packet_input(push(5000, 0), addr("late"));
  auto late = f.l->lookup("late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->GetConv(), 5000u);
  EXPECT_EQ(f.l->accept_backlog(), 128u);
}

TEST(Listener, ConversationIdentifierDecidesBetweenInputReplacementAndDrop) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool replaced;        // a new session took the address
    uint32_t conv_after;  // conversation at the address afterwards
    bool reached_old;     // the old session received the datagram
  };
  const Case cases[] = {
      {"same conversation", push(7, 1), false, 7, true},
      {"other conversation, sn 0", push(8, 0), true, 8, false},
      {"other conversation, sn 5", push(8, 5), false, 7, false},
      {"FEC data, same conversation", fec_data(0, push(7, 1)), false, 7, true},
      {"FEC data, other conversation, sn 0", fec_data(0, push(9, 0)), true, 9, false},
      {"FEC data, other conversation, sn 3", fec_data(0, push(9, 3)), false, 7, false},
      // Too short to carry an identifier: goes to the session as it is.
      {"short FEC data", fec_parity(0, 18), false, 7, false},
      {"FEC parity", fec_parity(1, 40), false, 7, false},
      {"shorter than a header", std::vector<uint8_t>(23, 0), false, 7, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.l->packet_input(push(7, 0), addr("a"));
    auto old = f.accept();
    ASSERT_TRUE(old);
    f.l->packet_input(tc.datagram, addr("a"));
    auto now = f.l->lookup("a");
    ASSERT_TRUE(now);
    EXPECT_EQ(now != old, tc.replaced);
    EXPECT_EQ(now->GetConv(), tc.conv_after);
    EXPECT_EQ(old->closed(), tc.replaced);
    if (tc.replaced) {
      EXPECT_EQ(f.l->accept_backlog(), 1u);
      auto fresh = f.accept();
      EXPECT_EQ(fresh, now);
      // Replacement closed it: a Close now is a second one.
      EXPECT_FALSE(old->Close());
    }
    // What the old session holds: its opening 'x' and maybe this datagram's.
    if (!tc.replaced) {
      uint8_t buf[8];
      std::size_t total = 0;
      old->SetReadDeadline(Clock::now() + 50ms);
      while (auto n = old->Read(buf)) total += *n;
      EXPECT_EQ(total, tc.reached_old ? 2u : 1u);
    }
  }
}

TEST(Listener, FecPacketsFromANewSource) {
  Fixture f;
  // A parity packet carries no identifier: no session.
  f.l->packet_input(fec_parity(1, 40), addr("p"));
  EXPECT_EQ(f.l->session_count(), 0u);
  // A data packet opens a conversation; the session builds a decoder.
  f.l->packet_input(fec_data(0, push(42, 0, {'h', 'i'})), addr("p"));
  auto s = f.accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetConv(), 42u);
  EXPECT_TRUE(s->has_fec_decoder());
  uint8_t buf[8];
  s->SetReadDeadline(Clock::now() + 1s);
  auto n = s->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hi");
}

TEST(Listener, LargeMessageFromARawPeer) {
  // A peer engine sends 3000 bytes as one message (3 fragments): the
  // session's overflow buffer grows beyond its initial 1500 bytes.
  Fixture f;
  KCP peer(77, [&](std::span<const uint8_t> d) { f.l->packet_input(d, addr("raw")); });
  std::vector<uint8_t> msg(3000);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  peer.NoDelay(1, 10, 2, 1);  // no congestion window: all fragments at once
  ASSERT_EQ(peer.Send(msg), 0);
  peer.flush(false);
  auto s = f.accept();
  ASSERT_TRUE(s);
  std::vector<uint8_t> got, buf(100);
  s->SetReadDeadline(Clock::now() + 1s);
  while (got.size() < msg.size()) {
    auto n = s->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 100u);
    got.insert(got.end(), buf.begin(), buf.end());
  }
  EXPECT_EQ(got, msg);
}

TEST(Listener, GarbageFromManySourcesStaysBounded) {
  Fixture f;
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> d(rng() % 80);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    // Flags of FEC packets and small sequence numbers now and then.
    if (d.size() >= 6 && rng() % 4 == 0) d[4] = (rng() % 2) ? 0xF1 : 0xF2, d[5] = 0;
    if (d.size() >= 16 && rng() % 4 == 0) std::fill(d.begin() + 12, d.begin() + 16, 0);
    f.l->packet_input(d, addr("g" + std::to_string(rng() % 500)));
  }
  EXPECT_LE(f.l->session_count(), kAcceptBacklog);
  EXPECT_LE(f.l->accept_backlog(), kAcceptBacklog);
}

TEST(Listener, OpenConnReturnsTheExistingSessionUntouched) {
  Fixture f;
  auto [s, existed] = f.l->OpenConn(addr("x"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(existed);
  s->SetMtu(500);
  auto [again, existed2] = f.l->OpenConn(addr("x"));
  EXPECT_TRUE(existed2);
  EXPECT_EQ(again, s);
  EXPECT_EQ(again->mtu(), 500u);
  // An incoming datagram for it reaches it (outgoing sessions are not
  // queued for accept).
  f.l->packet_input(push(s->GetConv(), 0), addr("x"));
  EXPECT_EQ(f.l->accept_backlog(), 0u);
  // Conversation identifiers are random: two sessions differ.
  auto [other, e3] = f.l->OpenConn(addr("y"));
  EXPECT_NE(other->GetConv(), s->GetConv());
  EXPECT_TRUE(f.l->CloseConn(MemAddr("x")));
  EXPECT_TRUE(s->closed());
  EXPECT_EQ(f.l->lookup("x"), nullptr);
  EXPECT_TRUE(f.l->CloseConn(MemAddr("nobody")));
  f.accepted.push_back(other);
}

TEST(Listener, AcceptDeadlineCloseAndWriteDeadline) {
  Fixture f;
  auto w = f.l->SetWriteDeadline(Clock::now());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "invalid operation");

  f.l->SetDeadline(Clock::now() + 30ms);
  auto a = f.l->AcceptKCP();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "timeout");
  EXPECT_TRUE(is(a.error(), base::ErrTimeout()));

  EXPECT_EQ(f.l->Addr()->String(), "srv");

  f.l->SetDeadline({});
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(f.l->Close());
  });
  a = f.l->AcceptKCP();
  closer.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(is(a.error(), ErrClosedPipe()));
  auto again = f.l->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrClosedPipe()));
}

TEST(Listener, ReadErrorReachesAcceptAndSessions) {
  Pair p;
  auto [c, s] = p.connect();
  ASSERT_TRUE(s);
  s->SetReadDeadline({});
  base::Result<std::size_t> r = 0;
  std::thread reader([&] {
    uint8_t buf[8];
    r = s->Read(buf);
  });
  base::Result<std::shared_ptr<UDPSession>> a = nullptr;
  p.server->SetDeadline({});
  std::thread acceptor([&] { a = p.server->AcceptKCP(); });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(p.sconn->Close());  // the server's reader fails
  reader.join();
  acceptor.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), base::ErrNetClosed()));
  ASSERT_FALSE(a);
  EXPECT_TRUE(is(a.error(), base::ErrNetClosed()));
}

TEST(Listener, CloseEndsSessionsNobodyAcceptedAndKeepsServingTheOthers) {
  Fixture f;
  f.l->packet_input(push(1, 0), addr("kept"));
  auto kept = f.accept();
  ASSERT_TRUE(kept);
  f.l->packet_input(push(2, 0), addr("waiting"));
  auto waiting = f.l->lookup("waiting");
  ASSERT_TRUE(waiting);

  ASSERT_TRUE(f.l->Close());
  // Nobody could close a session left in the accept queue.
  EXPECT_TRUE(waiting->closed());
  EXPECT_EQ(f.l->lookup("waiting"), nullptr);
  EXPECT_EQ(f.l->accept_backlog(), 0u);
  // No new sessions.
  f.l->packet_input(push(3, 0), addr("new"));
  EXPECT_EQ(f.l->lookup("new"), nullptr);
  EXPECT_EQ(f.l->session_count(), 1u);

  // The accepted session stays open and still gets its datagrams.
  EXPECT_FALSE(kept->closed());
  f.l->packet_input(push(1, 1, {'y'}), addr("kept"));
  kept->SetReadDeadline(Clock::now() + 1s);
  std::string got;
  uint8_t buf[8];
  for (int i = 0; i < 2; ++i) {
    auto n = kept->Read(buf);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "xy");
}

}  // namespace
}  // namespace zenmar::kcp
