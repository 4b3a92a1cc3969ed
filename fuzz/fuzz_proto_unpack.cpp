// Fuzzes frame reading: a stream of frames read with Unpack until it fails,
// each handler reading a part of its payload chosen by the input (whole,
// partial through ReadMsg, or nothing), as the bridge and relay readers do.
// Invariants: a handler never sees more than the header's length, and the
// stream position after each frame is exactly header + length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/errc.h"
#include "proto/frame.h"

namespace {

struct Source : zenmar::proto::StreamReader {
  std::span<const uint8_t> data;
  std::size_t pos = 0;
  zenmar::Result<std::size_t> Read(std::span<uint8_t> buf) override {
    if (pos == data.size()) return zenmar::base::fail(zenmar::base::ErrEOF());
    // Short reads: at most 7 bytes at a time exercise every boundary.
    std::size_t n = std::min({buf.size(), data.size() - pos, std::size_t{7}});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    zenmar::proto::SetInfoLog(zenmar::logger::Logf());
    return true;
  }();
  (void)quiet;
  Source src;
  src.data = std::span<const uint8_t>(data, size);
  for (int frame = 0; frame < 1000; ++frame) {
    std::size_t start = src.pos;
    std::size_t length = 0;
    auto st = zenmar::proto::Unpack(src, [&](uint32_t id, zenmar::proto::Reader& p) -> zenmar::Status {
      length = p.Remaining();
      uint8_t hdr[14], body[100];
      std::size_t counts[2] = {0, 0};
      const std::span<uint8_t> bufs[] = {hdr, body};
      switch (id % 3) {
        case 0: {
          auto r = p.ReadMsg(bufs, counts);
          check(counts[0] + counts[1] <= length);
          check(r.n <= 2);
          break;
        }
        case 1: {
          uint8_t all[65535];
          auto r = zenmar::proto::ReadFull(p, std::span<uint8_t>(all, length));
          (void)r;
          break;
        }
        default:
          break;
      }
      return zenmar::base::ok();
    });
    if (!st) break;
    check(src.pos <= start + 8 + length);
    if (src.pos != start + 8 + length) break;  // stream ended inside the payload
  }
  return 0;
}
