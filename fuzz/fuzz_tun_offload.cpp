// The TUN offload code on arbitrary input: a virtio-net header and packet as
// the kernel could hand them to Read, split into segments; and a batch of
// packets as Write could get them, coalesced into super-packets.
//
// Input: 10 bytes of virtio-net header, 1 byte of flags (bit 0: also plan
// UDP), then packets each prefixed with a 16-bit big-endian length; the
// first packet also serves as the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tun/offload.h"

using namespace zenmar::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kVirtioNetHdrLen + 1) return 0;
  const VirtioNetHdr hdr = DecodeVirtioNetHdr({data, kVirtioNetHdrLen});
  const bool udp = data[kVirtioNetHdrLen] & 1;
  std::vector<std::vector<uint8_t>> packets;
  for (std::size_t pos = kVirtioNetHdrLen + 1; pos + 2 <= size && packets.size() < 128;) {
    const std::size_t len = static_cast<std::size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    const std::size_t n = len < size - pos ? len : size - pos;
    packets.emplace_back(data + pos, data + pos + n);
    pos += n;
  }
  if (packets.empty()) return 0;

  // Read side.
  if (auto frame = InspectFrame(hdr, packets[0])) {
    std::vector<uint8_t> out(65536);
    const std::size_t limit = frame->segments < 4096 ? frame->segments : 4096;
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t want = SegmentSize(*frame, packets[0].size(), i);
      if (want > out.size()) std::abort();
      if (WriteSegment(*frame, packets[0], i, out) != want) std::abort();
    }
  }

  // Write side.
  std::vector<std::vector<uint8_t>> copies = packets;
  std::vector<std::span<uint8_t>> spans(copies.begin(), copies.end());
  WritePlanner planner;
  std::vector<iovec> iov(spans.size());
  uint8_t vhdr[kVirtioNetHdrLen];
  std::size_t taken = 0;
  for (const Group& g : planner.Plan(spans, true, udp)) {
    const std::size_t n = planner.Build(g, spans, vhdr, iov);
    if (n != g.count) std::abort();
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += iov[i].iov_len;
    if (total != g.total) std::abort();
    taken += g.count;
  }
  if (taken != spans.size()) std::abort();
  return 0;
}
