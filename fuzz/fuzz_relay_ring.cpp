// Fuzzes the ring in which a relay channel holds received packets for its
// readers (HeldPackets), driven directly on one thread: the input is a
// list of operations the reader thread and the readers perform, with packet
// sizes up to the largest a frame carries, so the ring fills and wraps at
// every place.
//
// Operations, one byte each (low 2 bits), some followed by arguments:
//   0 hold:  u16 size, u8 how many bytes of the room end up used; reserve
//            room without waiting, fill it, hold it
//   1 take:  u8 picks the reader's buffer size
//   2 drop the newest packet (an offer that failed)
//   3 close: later reservations fail, takes answer with an error
// Checks: a packet comes out whole, in order, with its sender, never
// overwritten by a later one; an empty ring always has room, a ring
// holding its packet limit never has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "relay/relay.h"

using namespace zenmar;
using relay::HeldPackets;

namespace {

struct Packet {
  std::size_t len = 0;
  uint8_t fill = 0;
  uint64_t from = 0;
};

// Distinct for any 64 packets in a row, so an overwrite shows.
uint8_t FillFor(uint32_t seq) { return static_cast<uint8_t>(seq % 251 + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> buf(relay::kMaxPacket);
  auto held = std::make_unique<HeldPackets>();
  std::deque<Packet> model;
  bool closed = false;
  uint32_t seq = 0;
  std::size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  for (int ops = 0; at < size && ops < 256; ++ops) {
    switch (next() & 3) {
      case 0: {  // hold
        const std::size_t want = std::size_t(next()) << 8 | next();
        const std::size_t n = 1 + want % relay::kMaxPacket;
        const std::size_t used = n * next() / 255;  // the packet may turn out shorter than its room
        auto room = held->TryReserve(n);
        if (closed) {
          if (room) std::abort();
          break;
        }
        if (model.empty() && !room) std::abort();
        if (model.size() == HeldPackets::kMaxHeld && room) std::abort();
        if (!room) break;
        if (room->size() != n) std::abort();
        const Packet p{used, FillFor(seq), seq};
        ++seq;
        std::memset(room->data(), p.fill, used);
        auto from = std::make_shared<const uniaddr::UniAddr>(uniaddr::ParsePeerIDPort(p.from, 1));
        if (!held->Hold(used, from, std::nullopt)) std::abort();
        model.push_back(p);
        break;
      }
      case 1: {  // take
        const uint8_t pick = next();
        const std::size_t cap = pick < 128 ? 1500 : pick < 192 ? relay::kMaxPacket : pick;
        if (!closed && model.empty()) break;  // a reader would wait here
        auto r = held->Take(std::span<uint8_t>(buf.data(), cap));
        if (closed) {
          if (!r.Err || r.N != 0) std::abort();
          break;
        }
        const Packet p = model.front();
        model.pop_front();
        const std::size_t n = std::min(p.len, cap);
        if (r.Err || r.N != n || !r.Addr || r.Addr->PeerID() != p.from) std::abort();
        // All n bytes equal the packet's fill (compared against themselves
        // shifted by one: memcmp is far faster than a byte loop here).
        if (n > 0 && (buf[0] != p.fill || std::memcmp(buf.data(), buf.data() + 1, n - 1) != 0)) std::abort();
        break;
      }
      case 2:  // drop newest
        if (closed) break;
        held->DropNewest();
        if (!model.empty()) model.pop_back();
        break;
      case 3:  // close
        held->Close(base::ErrNetClosed());
        closed = true;
        model.clear();
        break;
    }
  }
  return 0;
}
