// Fuzzes the relay header check and the relay receive path. Is() over any
// bytes; then frames reach an open relay channel (receive only: no
// heartbeat or writer) through its connection's frame loop, which runs on
// this thread over a memory stream, and a reader on the same thread takes
// every packet the channel offers whenever the loop refills its buffer.
//
// Input: when the first byte's top bit is clear, the whole input is the
// payload of one relay message (the old seeds mean exactly that).
// Otherwise records follow the first byte (whose low bits pick how many
// bytes each stream read hands out): [flags u8][length u16 big-endian]
// [bytes]. Flags: bit 0 sends the record as a request (the node's ping)
// instead of a plain message; bit 1 puts a header addressed to this
// channel in front (its source peer id from the record's first 4 bytes);
// bits 4-5 are the frame's connection-type bits.
//
// Checks: a packet is delivered exactly when its header is valid and
// addressed to this channel, in order, with its bytes (cut to the 1500
// a reader's buffer takes) and its sender; every offer on the receive
// queue has a packet behind it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "bridge/log.h"
#include "mem_conn.h"
#include "relay/relay.h"

using namespace zenmar;

namespace {

constexpr uint64_t kOwnID = 42;

struct Expected {
  std::vector<uint8_t> body;
  uint64_t from = 0;
};

void Put(std::vector<uint8_t>& out, uint32_t id, std::span<const uint8_t> payload) {
  auto h = proto::Header(id, payload.size());
  if (!h) std::abort();
  out.insert(out.end(), h->begin(), h->end());
  out.insert(out.end(), payload.begin(), payload.end());
}

// What the channel must deliver for one plain message, if anything.
void Expect(std::deque<Expected>& want, std::span<const uint8_t> p, const relay::MacBytes& own) {
  logger::Logs none = logger::Logs::Discard();
  auto a = relay::Is(p, none);
  if (!a || a->dst != own) return;
  const uint64_t from = uint64_t(a->src[2]) << 24 | uint64_t(a->src[3]) << 16 | uint64_t(a->src[4]) << 8 | a->src[5];
  auto body = p.subspan(relay::kHeaderSize);
  want.push_back({std::vector<uint8_t>(body.begin(), body.end()), from});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    bridge::SetLogHooks(logger::Logs::Discard());
    proto::SetInfoLog(logger::Logf());
    return true;
  }();
  (void)quiet;
  logger::Logs none = logger::Logs::Discard();
  std::span<const uint8_t> in(data, size);
  if (auto a = relay::Is(in, none)) {
    if (size < relay::kHeaderSize || a->dst[0] != 0x68 || a->dst[1] != 0xA3 || a->src[0] != 0x68 ||
        a->src[1] != 0xA3)
      std::abort();
  }
  if (size > 65535) return 0;

  const auto laddr = uniaddr::ParsePeerIDPort(kOwnID, 1);
  relay::MacBytes own{};
  std::copy_n(laddr.HardwareAddr().bytes().begin(), own.size(), own.begin());

  // The node's side of the stream, and what the channel must deliver.
  std::vector<uint8_t> stream;
  std::deque<Expected> want;
  std::size_t chunk = 4096;
  uint32_t n = 0;
  bool raw = false;  // a frame switched the connection away from frames
  if (size == 0 || !(data[0] & 0x80)) {
    Put(stream, 0x11000001, in);
    Expect(want, in, own);
  } else {
    chunk = std::size_t{1} << (data[0] & 0x0F);
    // At most kHeld packets for this channel: the reader takes them only
    // between stream reads, and a channel holding its limit waits for one.
    constexpr std::size_t kHeld = relay::HeldPackets::kMaxHeld - 4;
    for (auto rest = in.subspan(1); rest.size() >= 3 && want.size() < kHeld;) {
      const uint8_t flags = rest[0];
      const std::size_t len = std::min<std::size_t>({std::size_t(rest[1]) << 8 | rest[2], rest.size() - 3,
                                                     relay::kMaxPacket});
      auto body = rest.subspan(3, len);
      rest = rest.subspan(3 + len);
      std::vector<uint8_t> payload;
      if (flags & 2) {
        relay::MacBytes src{0x68, 0xA3, 0, 0, 0, 0};
        std::copy_n(body.begin(), std::min<std::size_t>(4, body.size()), src.begin() + 2);
        auto h = relay::BuildHeader(own, src);
        payload.assign(h.begin(), h.end());
      }
      payload.insert(payload.end(), body.begin(), body.end());
      const uint32_t type = (flags >> 4) & 3;
      ++n;
      const uint32_t id = (flags & 1) ? bridge::RequestID(type, n) : (bridge::MessageID(n) | type << bridge::kTypeShift);
      Put(stream, id, payload);
      if (!raw && !(flags & 1)) Expect(want, payload, own);
      if (type != 0) raw = true;
    }
  }

  auto recvq = std::make_shared<relay::ReceiveQueue>();
  auto sendq = std::make_shared<relay::SendQueue>();
  relay::Options opt;
  opt.logs = none;
  opt.receive_only = true;
  auto pc = std::make_shared<relay::PacketConn>(opt);
  auto owned = std::make_unique<fuzzing::MemConn>(stream, chunk);
  fuzzing::MemConn& mem = *owned;
  auto conn = std::make_shared<bridge::ConnImpl>(
      std::move(owned), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
      [](bridge::Conn&) {});
  conn->RunTasksInline();
  auto ctx = Context::background().child();
  if (!pc->Open(ctx, 1, laddr, recvq, sendq, conn)) std::abort();

  // Takes every packet on offer, as the agent's reader would.
  auto take_all = [&] {
    while (auto ch = recvq->try_pop()) {
      uint8_t buf[1500];
      auto r = (*ch)->ReadFrom(buf);
      if (want.empty()) std::abort();
      const Expected e = std::move(want.front());
      want.pop_front();
      // An empty packet reads as the end of its data.
      if (e.body.empty() ? !(r.Err && is(*r.Err, base::ErrEOF())) : r.Err.has_value()) std::abort();
      const std::size_t cut = std::min(e.body.size(), sizeof buf);
      if (r.N != cut || !std::equal(buf, buf + cut, e.body.begin())) std::abort();
      if (!r.Addr || r.Addr->PeerID() != e.from || r.Addr->AddrPort().port() != 1) std::abort();
    }
  };
  mem.before_read = take_all;
  (void)conn->Serve(ctx);
  // The loop ends at the end of the stream (the connection closes and the
  // channel drops what it still holds) or on a switch to raw (it keeps it).
  take_all();
  // Every packet was taken, unless a switch to a connection type this side
  // does not know ended the frames early: the channel closed and dropped them.
  if (!want.empty() && !(raw && conn->Type() > bridge::kTypeRaw)) std::abort();

  (void)pc->Close();
  pc.reset();
  recvq->close();
  sendq->close();
  ctx.cancel();
  return 0;
}
