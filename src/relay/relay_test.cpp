#include "relay/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>

#include "base/errc.h"
#include "base/format.h"
#include "base/task.h"
#include "bridge/log.h"
#include "logger/testing/capture.h"

namespace zenmar::relay {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The channel's log lines, each tagged with its level.
struct LogLines : logger::Capture {
  logger::Logs logs() { return {.Debug = logf("D "), .Info = logf("I "), .Warn = logf("W "), .Error = logf("E ")}; }
};

// Waits (without sleeping fake time) for sleeps of at most one second and
// records them; longer sleeps (heartbeat ticks) wait for their context.
struct RecordingClock : base::Clock {
  std::mutex mu;
  time_point t{std::chrono::seconds(1000)};
  std::vector<duration> slept;
  time_point now() const override {
    std::lock_guard lock(const_cast<std::mutex&>(mu));
    return t;
  }
  wall_time wall_now() const override { return {}; }
  Status sleep_until(const Context& ctx, time_point until) override {
    {
      std::lock_guard lock(mu);
      if (until - t <= std::chrono::seconds(1)) {
        if (until > t) {
          slept.push_back(until - t);
          t = until;
        }
        return base::ok();
      }
    }
    ctx.wait();
    return base::fail(ctx.err());
  }
};

Bytes Frame(uint32_t id, const Bytes& payload) {
  auto h = proto::Header(id, payload.size());
  Bytes out(h->begin(), h->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes RelayPayload(Bytes dst, Bytes src, uint16_t type, const Bytes& packet) {
  Bytes p = dst;
  p.insert(p.end(), src.begin(), src.end());
  p.push_back(static_cast<uint8_t>(type >> 8));
  p.push_back(static_cast<uint8_t>(type));
  p.insert(p.end(), packet.begin(), packet.end());
  return p;
}

const Bytes kMac42 = {0x68, 0xA3, 0, 0, 0, 0x2A};
const Bytes kMac256 = {0x68, 0xA3, 0, 0, 1, 0};

Bytes Packet(std::size_t n, uint8_t seed = 0) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + seed);
  return p;
}

// One member's relay channel over `stream`, with its own agent queues.
struct Member {
  LogLines log;
  RecordingClock rclock;
  std::shared_ptr<ReceiveQueue> recvq = std::make_shared<ReceiveQueue>();
  std::shared_ptr<SendQueue> sendq = std::make_shared<SendQueue>();
  std::shared_ptr<bridge::ConnImpl> conn;
  std::shared_ptr<PacketConn> pc;
  Context ctx = Context::background().child();

  Member(uint64_t id, std::unique_ptr<base::Conn> stream, bool recording_clock = false) {
    bridge::SetLogHooks(logger::Logs::Discard());  // keep close banners off the test output
    Options opt{log.logs(), recording_clock ? static_cast<base::Clock*>(&rclock) : &base::system_clock()};
    pc = std::make_shared<PacketConn>(opt);
    conn = std::make_shared<bridge::ConnImpl>(
        std::move(stream), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
        [](bridge::Conn&) {});
    EXPECT_TRUE(pc->Open(ctx, 7, uniaddr::ParsePeerIDPort(id, 1), recvq, sendq, conn));
    conn->Start(ctx);
  }
  ~Member() {
    recvq->close();
    sendq->close();
    ctx.cancel();
    pc.reset();  // closes and joins the channel, its connection and tasks
  }
  // What the link does: take a channel holding a packet, lend it a buffer.
  MsgReply Receive(std::span<uint8_t> buf) {
    auto ch = recvq->pop(Context::background().with_timeout(10s));
    if (!ch) return MsgReply{0, nullptr, ch.error()};
    return (*ch)->ReadFrom(buf);
  }
};

TEST(Header, IsTable) {
  struct Case {
    std::string name;
    Bytes header;
    bool ok;
    std::string log;
  } cases[] = {
      {"relay frame", RelayPayload(kMac256, kMac42, 0x89F5, {}), true, ""},
      {"ipv4 type", RelayPayload(kMac256, kMac42, 0x0800, {}), false, "I not ethernet frame"},
      {"short", Bytes(13, 0x68), false, "I not ethernet frame"},
      {"foreign source", RelayPayload(kMac256, {0x30, 0x2D, 0, 0, 0, 1}, 0x89F5, {}), false, "W parse mac fail"},
      {"foreign destination", RelayPayload({0x30, 0x2D, 0, 0, 0, 1}, kMac42, 0x89F5, {}), false, "W parse mac fail"},
  };
  for (auto& c : cases) {
    LogLines log;
    auto a = Is(c.header, log.logs());
    EXPECT_EQ(a.has_value(), c.ok) << c.name;
    if (a) {
      EXPECT_EQ(Bytes(a->dst.begin(), a->dst.end()), kMac256);
      EXPECT_EQ(Bytes(a->src.begin(), a->src.end()), kMac42);
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_EQ(log.lines()[0], c.log) << c.name;
    }
  }
}

TEST(Relay, WriteToPutsOneFrameWithTheRelayHeader) {
  auto [a, node] = base::pipe();
  Member m(42, std::move(a));
  auto pkt = Packet(1280);
  base::Task w = base::go([&] {
    auto r = m.pc->WriteTo(pkt, uniaddr::ParsePeerIDPort(256, 1));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.n, 1280u);
  });
  Bytes head(8);
  ASSERT_TRUE(base::read_full(Context::background(), *node, head));
  EXPECT_EQ(head, (Bytes{0x11, 0x00, 0x00, 0x01, 0x05, 0x0E, 0xFA, 0xF1}));  // plain message, 1294 bytes
  Bytes payload(1294);
  ASSERT_TRUE(base::read_full(Context::background(), *node, payload));
  w.join();
  EXPECT_EQ(payload, RelayPayload(kMac256, kMac42, 0x89F5, pkt));
  node->close();
}

TEST(Relay, ReceivedPacketsReachTheReaderAndBadFramesAreDropped) {
  auto [a, node] = base::pipe();
  Member m(42, std::move(a));
  auto pkt = Packet(1280, 5);
  auto good = Frame(0x11000001, RelayPayload(kMac42, kMac256, 0x89F5, pkt));
  struct Bad {
    Bytes payload;
    std::string log;
  } bad[] = {
      {RelayPayload(kMac42, kMac256, 0x0800, pkt), "not a ethernet pkt: 68a30000002a68a30000010008 00"},
      {RelayPayload(kMac42, {0x30, 0x2D, 0, 0, 0, 1}, 0x89F5, pkt), "W parse mac fail"},
      {Bytes(10, 0x68), "W receive a bad ethernet pkt, size: 10"},
      {RelayPayload({0x68, 0xA3, 0, 0, 0, 0x2B}, kMac256, 0x89F5, pkt), ""},  // someone else's: silent
  };
  bad[0].log = "W not a ethernet pkt: 68a30000002a68a3000001000800";
  base::Task writer = base::go([&] {
    for (auto& b : bad) ASSERT_TRUE(node->write(Frame(0x11000002, b.payload)));
    ASSERT_TRUE(node->write(good));
    ASSERT_TRUE(node->write(good));
  });
  Bytes buf(2000);
  auto r = m.Receive(buf);
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(r.N, 1280u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1280), pkt);
  ASSERT_TRUE(r.Addr);
  EXPECT_EQ(*r.Addr, uniaddr::ParsePeerIDPort(256, 1));
  // A small buffer gets the packet's start, without an error.
  Bytes small(100);
  r = m.Receive(small);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.N, 100u);
  EXPECT_EQ(small, Bytes(pkt.begin(), pkt.begin() + 100));
  writer.join();
  for (auto& b : bad) {
    if (!b.log.empty()) {
      EXPECT_EQ(m.log.count(b.log), 1) << b.log;
    }
  }
  EXPECT_EQ(m.log.count("I not ethernet frame"), 1);
  EXPECT_FALSE(m.pc->Disabled());  // bad frames never close the channel
  node->close();
}

TEST(Relay, AnswersTheNodesCommandsWithEmptyResults) {
  auto [a, node] = base::pipe();
  Member m(42, std::move(a));
  std::string cmd = "ping:";
  ASSERT_TRUE(node->write(Frame(0x11400009, Bytes(cmd.begin(), cmd.end()))));
  Bytes reply(8 + 7);
  ASSERT_TRUE(base::read_full(Context::background(), *node, reply));
  EXPECT_EQ(std::string(reply.begin() + 8, reply.end()), "r$ping:");
  EXPECT_EQ(reply[1], 0xC0);
  node->close();
}

TEST(Relay, NotEnabledAndCloseIdempotent) {
  LogLines log;
  auto pc = std::make_shared<PacketConn>(Options{log.logs()});
  EXPECT_TRUE(pc->Disabled());
  auto r = pc->WriteTo(Packet(10), uniaddr::ParsePeerIDPort(256, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().text(), "relay not enabled\nio: read/write on closed pipe");
  EXPECT_TRUE(is(r.status.error(), ErrRelayNotEnabled()));
  EXPECT_EQ(log.count("E relay 0 not enabled"), 1);
  EXPECT_TRUE(pc->Close());
  EXPECT_TRUE(pc->Close());
  Bytes buf(10);
  EXPECT_TRUE(pc->ReadFrom(buf).Err);
}

// Two nodes' channels on the agent's shared queues. When one node's
// connection drops, that channel stops taking from the send queue: every
// message sent afterwards leaves through the other one, none is spent on
// retries of the dead one (its clock would let it burn through them at once).
TEST(Relay, ALostChannelLeavesTheSendQueueToTheLiveOne) {
  bridge::SetLogHooks(logger::Logs::Discard());
  LogLines log;
  RecordingClock clock;
  auto recvq = std::make_shared<ReceiveQueue>();
  auto sendq = std::make_shared<SendQueue>();
  Context ctx = Context::background().child();
  struct Channel {
    std::unique_ptr<base::Conn> node;
    std::shared_ptr<bridge::ConnImpl> conn;
    std::shared_ptr<PacketConn> pc;
  } ch[2];
  for (uint64_t i = 0; i < 2; ++i) {
    auto [a, node] = base::pipe();
    ch[i].node = std::move(node);
    ch[i].pc = std::make_shared<PacketConn>(Options{log.logs(), &clock});
    ch[i].conn = std::make_shared<bridge::ConnImpl>(
        std::move(a), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
        [](bridge::Conn&) {});
    ASSERT_TRUE(ch[i].pc->Open(ctx, 7 + i, uniaddr::ParsePeerIDPort(42, 1), recvq, sendq, ch[i].conn));
    ch[i].conn->Start(ctx);
  }
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } cleanup{[&] {
    recvq->close();
    sendq->close();
    ctx.cancel();
    for (auto& c : ch) c.pc.reset();
  }};

  ch[0].node->close();  // node 7 goes away: its channel is disabled
  for (int i = 0; i < 1000 && !ch[0].pc->Disabled(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ch[0].pc->Disabled());

  constexpr int kMessages = 40;
  constexpr std::size_t kPacket = 64;
  auto dst = std::make_shared<const uniaddr::UniAddr>(uniaddr::ParsePeerIDPort(256, 1));
  for (int i = 0; i < kMessages; ++i) {
    auto buf = base::packet_pool().get();
    auto pkt = Packet(kPacket, static_cast<uint8_t>(i));
    std::copy(pkt.begin(), pkt.end(), buf.data());
    SendMsg m{buf.first(kPacket), std::move(buf), dst};
    ASSERT_TRUE(sendq->push(Context::background().with_timeout(10s), std::move(m)));
  }
  // Frame header (8 bytes), relay header (14), packet.
  for (int i = 0; i < kMessages; ++i) {
    Bytes frame(8 + kHeaderSize + kPacket);
    ASSERT_TRUE(base::read_full(Context::background().with_timeout(10s), *ch[1].node, frame)) << "message " << i;
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 14), kMac256);
    EXPECT_EQ(Bytes(frame.begin() + 22, frame.end()), Packet(kPacket, static_cast<uint8_t>(i))) << "message " << i;
  }
  EXPECT_EQ(log.count("W async write to"), 0);
  EXPECT_TRUE(ch[0].pc->Close());  // nothing left to close on the lost channel
}

// Two members whose relay channels are joined back to back (the "node"
// passes frames through unchanged), over an in-memory pipe and loopback TCP.
class TwoMembers : public ::testing::TestWithParam<bool> {};

TEST_P(TwoMembers, PacketsBothWaysThroughTheSendQueues) {
  std::unique_ptr<base::Conn> ea, eb;
  std::unique_ptr<base::TcpListener> ln;
  if (GetParam()) {
    auto l = base::listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(l);
    ln = std::move(*l);
    base::Task acc = base::go([&] {
      auto c = ln->accept(Context::background());
      ASSERT_TRUE(c);
      eb = std::move(*c);
    });
    auto c = base::dial_tcp(Context::background(), "127.0.0.1", ln->port(), 5s);
    ASSERT_TRUE(c);
    acc.join();
    ea = std::move(*c);
  } else {
    std::tie(ea, eb) = base::pipe();
  }
  Member a(42, std::move(ea)), b(256, std::move(eb));
  constexpr int kPackets = 300;
  auto send_all = [](Member& from, uint64_t to, uint8_t seed) {
    auto dst = std::make_shared<const uniaddr::UniAddr>(uniaddr::ParsePeerIDPort(to, 1));
    for (int i = 0; i < kPackets; ++i) {
      auto buf = base::packet_pool().get();
      std::size_t n = 1 + (i * 37) % 1400;
      for (std::size_t j = 0; j < n; ++j) buf.data()[j] = static_cast<uint8_t>(j + i + seed);
      SendMsg m{buf.first(n), std::move(buf), dst};
      ASSERT_TRUE(from.sendq->push(Context::background().with_timeout(10s), std::move(m)));
    }
  };
  auto recv_all = [](Member& at, uint64_t from, uint8_t seed) {
    Bytes buf(1500);
    for (int i = 0; i < kPackets; ++i) {
      auto r = at.Receive(buf);
      ASSERT_FALSE(r.Err) << r.Err->text();
      std::size_t n = 1 + (i * 37) % 1400;
      ASSERT_EQ(r.N, n);
      ASSERT_EQ(r.Addr->PeerID(), from);
      for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(buf[j], static_cast<uint8_t>(j + i + seed)) << i;
    }
  };
  base::Task s1 = base::go([&] { send_all(a, 256, 1); });
  base::Task s2 = base::go([&] { send_all(b, 42, 2); });
  base::Task r1 = base::go([&] { recv_all(b, 42, 1); });
  recv_all(a, 256, 2);
  r1.join();
  s1.join();
  s2.join();
  EXPECT_FALSE(a.pc->Disabled());
  EXPECT_EQ(a.pc->LocalAddr()->PeerID(), 42u);
  EXPECT_EQ(a.pc->ID(), 7u);

  // Closing ends the writer; the other side loses its connection and
  // reports Disabled.
  EXPECT_TRUE(a.pc->Close());
  EXPECT_TRUE(a.pc->Disabled());
  for (int i = 0; i < 1000 && !b.pc->Disabled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(b.pc->Disabled());
}

INSTANTIATE_TEST_SUITE_P(Streams, TwoMembers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "pipe"; });

TEST(Relay, ReopenAfterLostConnection) {
  auto [a1, n1] = base::pipe();
  Member m(42, std::move(a1));
  n1->close();
  for (int i = 0; i < 1000 && !m.pc->Disabled(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(m.pc->Disabled());
  auto [a2, n2] = base::pipe();
  auto conn = std::make_shared<bridge::ConnImpl>(
      std::move(a2), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
      [](bridge::Conn&) {});
  ASSERT_TRUE(m.pc->Open(m.ctx, 8, uniaddr::ParsePeerIDPort(42, 1), m.recvq, m.sendq, conn));
  conn->Start(m.ctx);
  EXPECT_FALSE(m.pc->Disabled());
  EXPECT_EQ(m.pc->ID(), 8u);
  auto pkt = Packet(300);
  base::Task w = base::go([&] { ASSERT_TRUE(n2->write(Frame(0x11000001, RelayPayload(kMac42, kMac256, 0x89F5, pkt)))); });
  Bytes buf(1500);
  auto r = m.Receive(buf);
  w.join();
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.N, 300u);
  n2->close();
}

// Messages queued back to back leave in batches (one flush for what the
// queue holds at hand): every one must still reach the node, intact and in
// each sender's order, the last one too without any later traffic.
TEST(Relay, WriterBatchesQueuedMessagesAndFlushesTheLast) {
  auto [a, node] = base::pipe();
  Member m(42, std::move(a));
  constexpr int kPerSender = 150;
  auto dst = std::make_shared<const uniaddr::UniAddr>(uniaddr::ParsePeerIDPort(256, 1));
  std::vector<Bytes> packets;
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < kPerSender; ++i) {
      Bytes p = Packet(100 + i, static_cast<uint8_t>(s));
      p[0] = static_cast<uint8_t>(s);  // sender
      p[1] = static_cast<uint8_t>(i);  // sequence
      packets.push_back(p);
    }
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([&, s] {
      const Context bg = Context::background();
      for (int i = 0; i < kPerSender; ++i) {
        SendMsg msg;
        msg.P = packets[s * kPerSender + i];
        msg.Addr = dst;
        ASSERT_TRUE(m.sendq->push(bg, std::move(msg)));
      }
    });
  }
  int next[2] = {0, 0};
  // Well under the heartbeat's 5 s, whose ping would flush a forgotten rest.
  auto ctx = Context::background().with_timeout(3s);
  for (int n = 0; n < 2 * kPerSender; ++n) {
    Bytes head(8);
    ASSERT_TRUE(base::read_full(ctx, *node, head)) << "frame " << n;
    const std::size_t len = static_cast<std::size_t>(head[4] << 8 | head[5]);
    Bytes payload(len);
    ASSERT_TRUE(base::read_full(ctx, *node, payload));
    ASSERT_GE(len, kHeaderSize + 2);
    const int s = payload[kHeaderSize], i = payload[kHeaderSize + 1];
    ASSERT_TRUE(s == 0 || s == 1);
    EXPECT_EQ(i, next[s]) << "sender " << s;
    next[s] = i + 1;
    EXPECT_EQ(Bytes(payload.begin() + kHeaderSize, payload.end()), packets[s * kPerSender + i]);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), kMac256);
  }
  for (auto& t : senders) t.join();
  node->close();
}

// A reader that lent its buffer to a channel holding no packet yet is
// answered with an error when the connection goes, not left waiting.
TEST(Relay, PendingReadFromEndsWhenTheConnectionCloses) {
  auto [a, node] = base::pipe();
  Member m(42, std::move(a));
  Bytes buf(64);
  auto read = std::async(std::launch::async, [&] { return m.pc->ReadFrom(buf); });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  node->close();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto r = read.get();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(is(*r.Err, base::ErrNetClosed())) << r.Err->text();
  EXPECT_EQ(r.N, 0u);
}

// A packet with its sequence number in the first four bytes.
Bytes Numbered(uint32_t seq, std::size_t n) {
  auto p = Packet(n, static_cast<uint8_t>(seq));
  p[0] = static_cast<uint8_t>(seq >> 24);
  p[1] = static_cast<uint8_t>(seq >> 16);
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  return p;
}

uint32_t SeqOf(std::span<const uint8_t> p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Packets nobody reads yet are held, each offered once, up to the held
// limit; then the stream is held back (the node's writes stop being read)
// until readers take packets, and nothing is lost or offered twice.
TEST(Relay, HoldsPacketsUpToTheLimitThenHoldsTheStreamBack) {
  auto [a, node] = base::pipe();
  Member m(42, std::move(a));
  constexpr uint32_t kPackets = HeldPackets::kMaxHeld + 40;
  std::atomic<uint32_t> written{0};
  base::Task writer = base::go([&] {
    for (uint32_t i = 0; i < kPackets; ++i) {
      ASSERT_TRUE(node->write(Frame(0x11000001, RelayPayload(kMac42, kMac256, 0x89F5, Numbered(i, 200)))));
      ++written;
    }
  });
  // The pipe is synchronous: the writer gets only as far as the reader
  // thread reads (the held packets plus what its read buffer takes).
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(written.load(), kPackets);
  EXPECT_GE(written.load(), HeldPackets::kMaxHeld);
  Bytes buf(300);
  for (uint32_t i = 0; i < kPackets; ++i) {
    auto ch = m.recvq->pop(Context::background().with_timeout(10s));
    ASSERT_TRUE(ch) << i;
    EXPECT_EQ(ch->get(), m.pc.get());
    auto r = (*ch)->ReadFrom(buf);
    ASSERT_FALSE(r.Err) << r.Err->text();
    ASSERT_EQ(r.N, 200u);
    ASSERT_EQ(Bytes(buf.begin(), buf.begin() + 200), Numbered(i, 200)) << i;
  }
  writer.join();
  EXPECT_FALSE(m.recvq->pop(Context::background().with_timeout(100ms)));  // one offer per packet
  node->close();
}

// Packets of every size, the largest a frame carries included, pass the
// channel's ring intact and in order while a slow reader lets it fill and
// wrap at varying places; an empty packet reads as end of data.
TEST(Relay, PacketsOfAnySizePassTheRingIntact) {
  auto [a, node] = base::pipe();
  Member m(42, std::move(a));
  const std::size_t sizes[] = {kMaxPacket, 1, kMaxPacket - 1, 30000, 1400, kMaxPacket, 40000, 0,
                               25000,      kMaxPacket, 3,  kMaxPacket / 2, kMaxPacket / 2 + 1, 64};
  constexpr int kRounds = 4;
  base::Task writer = base::go([&] {
    uint32_t seq = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t n : sizes) {
        Bytes p = n >= 4 ? Numbered(seq, n) : Packet(n, static_cast<uint8_t>(seq));
        ASSERT_TRUE(node->write(Frame(0x11000001, RelayPayload(kMac42, kMac256, 0x89F5, p))));
        ++seq;
      }
    }
  });
  Bytes buf(kMaxPacket);
  uint32_t seq = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << "packet " << seq << " of " << n << " bytes");
      std::this_thread::sleep_for(std::chrono::milliseconds(seq % 3));
      auto r = m.Receive(buf);
      if (n == 0) {
        ASSERT_TRUE(r.Err);
        EXPECT_TRUE(is(*r.Err, base::ErrEOF())) << r.Err->text();
        EXPECT_EQ(r.N, 0u);
      } else {
        ASSERT_FALSE(r.Err) << r.Err->text();
        ASSERT_EQ(r.N, n);
        const Bytes want = n >= 4 ? Numbered(seq, n) : Packet(n, static_cast<uint8_t>(seq));
        ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
      }
      ++seq;
    }
  }
  writer.join();
  node->close();
}

// A packet held for a reader that has taken the channel but not read yet
// is dropped when the connection goes (the node hangs up, or the agent
// closes the channel): the read is answered with the closed-connection
// error, never with stale bytes. A reader thread holding the next packet
// back is released by Close (it reads nothing while held, so only the
// agent's side can end it).
TEST(Relay, CloseWhileAPacketIsHeldAnswersTheReaderWithAnError) {
  struct Case {
    const char* name;
    bool node_hangs_up;
    bool next_read_ahead;
  } cases[] = {{"node hangs up", true, false}, {"Close", false, false}, {"Close, next packet read ahead", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, node] = base::pipe();
    Member m(42, std::move(a));
    ASSERT_TRUE(node->write(Frame(0x11000001, RelayPayload(kMac42, kMac256, 0x89F5, Numbered(1, 100)))));
    auto ch = m.recvq->pop(Context::background().with_timeout(10s));
    ASSERT_TRUE(ch);
    if (c.next_read_ahead) {
      // The pipe is synchronous: this returns once the reader thread has
      // read packet 2 ahead; it then waits to hold it.
      ASSERT_TRUE(node->write(Frame(0x11000001, RelayPayload(kMac42, kMac256, 0x89F5, Numbered(2, 100)))));
    }
    if (c.node_hangs_up) {
      node->close();
      for (int i = 0; i < 500 && !m.pc->Disabled(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(m.pc->Disabled());
    } else {
      EXPECT_TRUE(m.pc->Close());
    }
    Bytes buf(200, 0xEE);
    auto r = (*ch)->ReadFrom(buf);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(is(*r.Err, base::ErrNetClosed())) << r.Err->text();
    EXPECT_EQ(r.N, 0u);
    EXPECT_EQ(buf, Bytes(200, 0xEE));
    EXPECT_FALSE(m.recvq->pop(Context::background().with_timeout(50ms)));
    node->close();
  }
}

// Several links reading the shared receive queue at once: every packet is
// handed to exactly one of them, whole and with its sender.
TEST(Relay, ConcurrentReadersGetEveryPacketExactlyOnce) {
  auto [a, node] = base::pipe();
  Member m(42, std::move(a));
  constexpr uint32_t kPackets = 10000;
  constexpr int kReaders = 4;
  base::Task writer = base::go([&] {
    Bytes batch;
    for (uint32_t i = 0; i < kPackets; ++i) {
      auto f = Frame(0x11000001, RelayPayload(kMac42, kMac256, 0x89F5, Numbered(i, 64 + i % 1300)));
      batch.insert(batch.end(), f.begin(), f.end());
      if (batch.size() > 16384 || i + 1 == kPackets) {
        ASSERT_TRUE(node->write(batch));
        batch.clear();
      }
    }
  });
  std::vector<std::vector<uint32_t>> got(kReaders);
  std::atomic<uint32_t> total{0};
  std::atomic<int> bad{0};
  std::vector<base::Task> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(base::go([&, r] {
      Bytes buf(1500);
      while (total.load() < kPackets) {
        auto ch = m.recvq->pop(Context::background().with_timeout(200ms));
        if (!ch) continue;
        auto rep = (*ch)->ReadFrom(buf);
        if (rep.Err || rep.N < 4 || !rep.Addr || rep.Addr->PeerID() != 256) {
          ++bad;
          continue;
        }
        const uint32_t seq = SeqOf(buf);
        const auto want = Numbered(seq, 64 + seq % 1300);
        if (rep.N != want.size() || !std::equal(want.begin(), want.end(), buf.begin())) ++bad;
        got[r].push_back(seq);
        ++total;
      }
    }));
  }
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_EQ(bad.load(), 0);
  std::vector<uint32_t> all;
  for (auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // one reader sees packets in stream order
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(all[i], i);
  node->close();
}

}  // namespace
}  // namespace zenmar::relay
