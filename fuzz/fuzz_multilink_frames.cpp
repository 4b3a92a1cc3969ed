// Fuzzes the multi link's frame reading: a member's byte stream, read in
// pieces of whatever size the session hands out, turned back into frames.
//
// Input: [chunk seed byte][stream bytes...]. The stream is fed in chunks
// whose sizes come from the seed (1..16 bytes, or all that is wanted).
// Invariants, checked against proto::Unpack over the same bytes: the same
// frames with non-empty payloads in the same order, and a bad header
// reported exactly where Unpack reports it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "bind/multi_link.h"
#include "proto/frame.h"
#include "proto/stream.h"

using namespace zenmar;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

struct SpanReader final : proto::StreamReader {
  std::span<const uint8_t> in;
  Result<std::size_t> Read(std::span<uint8_t> buf) override {
    if (in.empty()) return base::fail(base::ErrEOF());
    const std::size_t n = std::min(buf.size(), in.size());
    std::memcpy(buf.data(), in.data(), n);
    in = in.subspan(n);
    return n;
  }
};

struct Frame {
  uint32_t id;
  std::vector<uint8_t> payload;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t seed = data[0];
  std::span<const uint8_t> stream(data + 1, size - 1);

  // Reference: whole frames through Unpack.
  std::vector<Frame> want;
  bool want_bad = false;
  {
    SpanReader r;
    r.in = stream;
    for (;;) {
      if (r.in.size() < proto::kHeaderSize) break;
      Frame f{};
      const std::size_t before = r.in.size();
      auto st = proto::Unpack(r, [&](uint32_t id, proto::Reader& p) -> Status {
        f.id = id;
        f.payload.resize(p.Remaining());
        std::size_t got = 0;
        while (got < f.payload.size()) {
          auto n = p.Read(std::span<uint8_t>(f.payload).subspan(got));
          if (!n) break;
          got += *n;
        }
        f.payload.resize(got);
        return base::ok();
      });
      if (!st) {
        want_bad = base::is(st.error(), proto::ErrInvalidHeader());
        break;
      }
      // A frame cut short by the end of the input is not complete.
      const uint16_t len = static_cast<uint16_t>((stream[stream.size() - before + 4] << 8) |
                                                 stream[stream.size() - before + 5]);
      if (f.payload.size() < len) break;
      if (!f.payload.empty()) want.push_back(std::move(f));
    }
  }

  bind::FrameAssembler a;
  std::vector<Frame> got;
  bool bad = false;
  std::size_t k = 0;
  while (!stream.empty()) {
    auto dst = a.want();
    check(!dst.empty());
    std::size_t n = (seed >> (k++ % 8)) & 1 ? dst.size() : 1 + (k * 7 + seed) % 16;
    n = std::min({n, dst.size(), stream.size()});
    std::memcpy(dst.data(), stream.data(), n);
    stream = stream.subspan(n);
    auto done = a.got(n);
    if (!done) {
      check(base::is(done.error(), proto::ErrInvalidHeader()));
      bad = true;
      break;
    }
    if (*done) {
      check(!a.payload().empty());
      got.push_back(Frame{a.id(), {a.payload().begin(), a.payload().end()}});
    }
  }
  check(bad == want_bad);
  check(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    check(got[i].id == want[i].id);
    check(got[i].payload == want[i].payload);
  }
  return 0;
}
