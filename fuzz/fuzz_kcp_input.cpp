// Fuzzes the KCP engine's datagram input, interleaved with the reader, the
// writer and the timer, as a session drives it.
//
// Input: one settings byte, then records of [op byte][u16 le length][bytes].
// Ops: 0 Input (regular), 1 Input (rebuilt by FEC), 2 flush, 3 Recv,
// 4 Send, 5 clock step. Invariants checked after every step: the receive
// queue never exceeds the window, the send buffer holds exactly the
// unacknowledged range, every
// datagram fits the mtu.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kcp/kcp.h"

using zenmar::kcp::diff32;
using zenmar::kcp::KCP;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  // Near the wrap of both counters when bit 4 is set.
  zenmar::base::FakeClock clock{zenmar::kcp::at_ms((settings & 0x10) ? 0xFFFFFF00u : 0)};
  std::size_t largest = 0;
  KCP k(0, [&](std::span<const uint8_t> d) { largest = std::max(largest, d.size()); }, clock);
  k.SetStreamMode(settings & 0x01);
  k.WndSize(8, (settings & 0x02) ? 4 : 128);
  k.NoDelay((settings >> 2) & 1, 10, (settings >> 3) & 1 ? 2 : 0, (settings >> 5) & 1);
  if (settings & 0x40) k.ReserveBytes(8);
  const bool ackNoDelay = settings & 0x80;

  std::vector<uint8_t> buf(1 << 16);
  while (in.size() >= 3) {
    uint8_t op = in[0] % 6;
    std::size_t len = std::min<std::size_t>(in[1] | (in[2] << 8), in.size() - 3);
    auto arg = in.subspan(3, len);
    in = in.subspan(3 + len);
    switch (op) {
      case 0:
      case 1: {
        int r = k.Input(arg, op == 0, ackNoDelay);
        check(r >= -3 && r <= 0);
        break;
      }
      case 2:
        check(k.flush(false) <= k.interval());
        break;
      case 3: {
        int peek = k.PeekSize();
        int r = k.Recv(std::span<uint8_t>(buf.data(), arg.empty() ? buf.size() : arg[0] * 64));
        check(peek < 0 ? r == -1 : (r == peek || r == -2));
        break;
      }
      case 4:
        if (k.WaitSnd() < 512) check(k.Send(arg) == (arg.empty() ? -1 : 0));
        break;
      case 5:
        clock.advance(std::chrono::milliseconds(arg.empty() ? 1 : arg[0] * 50u));
        break;
    }
    check(k.rcv_queue().size() <= k.rcv_wnd());
    check(diff32(k.snd_nxt(), k.snd_una()) >= 0);
    // snd_buf holds exactly the sequence numbers snd_una .. snd_nxt - 1.
    check(k.snd_buf().size() == static_cast<std::size_t>(k.snd_nxt() - k.snd_una()));
    check(largest <= k.mtu());
    check(k.acklist_size() <= 1u << 16);
  }
  k.ReleaseTX();
  return 0;
}
