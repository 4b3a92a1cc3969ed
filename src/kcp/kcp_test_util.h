// Helpers for the engine's tests: building and parsing wire segments,
// capturing an engine's output, and setting sequence numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "kcp/kcp.h"

namespace zenmar::kcp {

// Moves a FakeClock forward until now_ms() reads ms (across the 32-bit
// wrap when ms is "behind": the engine sees only the 32-bit reading).
inline void set_ms(base::FakeClock& clock, uint32_t ms) {
  clock.advance(std::chrono::milliseconds(static_cast<uint32_t>(ms - now_ms(clock))));
}

struct KCPTestAccess {
  // Starts both directions of a fresh engine at sn (to cross the wrap).
  static void start_at(KCP& k, uint32_t sn) {
    k.snd_una_ = k.snd_nxt_ = k.rcv_nxt_ = sn;
  }
};

struct WireSegment {
  SegmentHeader h;
  std::vector<uint8_t> data;
};

// Appends one segment (header with len = data size, then data).
inline void put_segment(std::vector<uint8_t>& out, SegmentHeader h, std::span<const uint8_t> data = {}) {
  h.len = static_cast<uint32_t>(data.size());
  std::size_t at = out.size();
  out.resize(at + kOverhead);
  h.write(out.data() + at);
  out.insert(out.end(), data.begin(), data.end());
}

inline SegmentHeader hdr(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t ts = 0, uint32_t una = 0,
                         uint16_t wnd = 128, uint8_t frg = 0) {
  SegmentHeader h;
  h.conv = conv;
  h.cmd = cmd;
  h.frg = frg;
  h.wnd = wnd;
  h.ts = ts;
  h.sn = sn;
  h.una = una;
  return h;
}

// Splits a datagram (after `skip` reserved bytes) into segments.
inline std::vector<WireSegment> parse_datagram(std::span<const uint8_t> d, std::size_t skip = 0) {
  std::vector<WireSegment> out;
  base::ByteReader r(d.subspan(skip));
  while (r.remaining() >= kOverhead) {
    WireSegment s;
    s.h.read(r);
    auto data = r.bytes(s.h.len);
    if (!r.ok()) break;
    s.data.assign(data.begin(), data.end());
    out.push_back(std::move(s));
  }
  return out;
}

// An engine whose datagrams are kept for inspection.
struct Captured {
  std::vector<std::vector<uint8_t>> datagrams;
  KCP::Output output() {
    return [this](std::span<const uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); };
  }
  std::vector<WireSegment> segments(std::size_t skip = 0) const {
    std::vector<WireSegment> all;
    for (const auto& d : datagrams) {
      auto s = parse_datagram(d, skip);
      all.insert(all.end(), s.begin(), s.end());
    }
    return all;
  }
  std::vector<WireSegment> take(std::size_t skip = 0) {
    auto s = segments(skip);
    datagrams.clear();
    return s;
  }
};

}  // namespace zenmar::kcp
