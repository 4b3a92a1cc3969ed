// Fuzzes the FEC decoder with packets of every shape, and feeds what it
// rebuilds to a KCP engine the way a session does.
//
// Input: one byte choosing the starting shape, then records of
// [u16 le length][packet] (a length of 0 advances the clock by 10 s).
// Invariants: stored packets stay within the largest group limit seen (+1
// for the packet just inserted), every rebuilt shard fits a pool buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kcp/fec.h"
#include "kcp/kcp.h"

using namespace zenmar::kcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zenmar::base::FakeClock clock{zenmar::kcp::at_ms(0xFFFF0000u)};
  int shapes[][2] = {{1, 1}, {10, 3}, {3, 2}, {20, 10}};
  auto dec = FecDecoder::create(shapes[data[0] % 4][0], shapes[data[0] % 4][1], clock);
  if (!dec) std::abort();
  KCP k(0, [](std::span<const uint8_t>) {}, clock);

  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<RebuiltShard> out;
  std::size_t limit = dec->rx_limit();
  while (in.size() >= 2) {
    std::size_t len = std::min<std::size_t>(in[0] | (in[1] << 8), in.size() - 2);
    auto pkt = in.subspan(2, len);
    in = in.subspan(2 + len);
    if (len == 0) {
      clock.advance(std::chrono::seconds(10));
      continue;
    }
    if (!is_fec_packet(pkt) || pkt.size() < 8) {
      k.Input(pkt, true, false);
      continue;
    }
    out.clear();
    dec->decode(pkt, out);
    if (pkt[4] == 0xF1) k.Input(pkt.subspan(8), true, false);
    for (auto& s : out) {
      if (s.len > 1500 || !s.buf) std::abort();
      k.Input(rebuilt_payload(s.bytes()), false, false);
    }
    limit = std::max(limit, dec->rx_limit());
    if (dec->rx_size() > limit + 1) std::abort();
  }
  return 0;
}
