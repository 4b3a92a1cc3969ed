// KCP segments: the 24-byte header and the in-memory segment.
//
// Wire layout, little-endian on every host (a datagram holds one or more
// segments back to back, each header followed by `len` data bytes):
//   0  conv  u32   conversation identifier
//   4  cmd   u8    81 push, 82 acknowledge, 83 window probe, 84 window size
//   5  frg   u8    fragments still to come in this message (0 = last)
//   6  wnd   u16   sender's free receive window, in segments
//   8  ts    u32   push: sender's clock when sent; ack: the echoed ts
//  12  sn    u32   sequence number (or the one acknowledged)
//  16  una   u32   sender's next expected sequence number
//  20  len   u32   data bytes that follow
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffer_pool.h"
#include "base/bytes.h"

namespace zenmar::kcp {

inline constexpr std::size_t kOverhead = 24;  // header bytes per segment

inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWindowAsk = 83;
inline constexpr uint8_t kCmdWindowTell = 84;

struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;

  // Reads the next header; false (reader marked failed) when fewer than 24
  // bytes remain.
  bool read(base::ByteReader& r) {
    conv = r.u32le();  // conversation
    cmd = r.u8();      // command
    frg = r.u8();      // fragments to follow
    wnd = r.u16le();   // free receive window
    ts = r.u32le();    // timestamp
    sn = r.u32le();    // sequence number
    una = r.u32le();   // next expected sequence number
    len = r.u32le();   // data length
    return r.ok();
  }

  // Writes the header into out (at least 24 bytes).
  void write(uint8_t* out) const {
    base::ByteWriter w(std::span<uint8_t>(out, kOverhead));
    w.u32le(conv);
    w.u8(cmd);
    w.u8(frg);
    w.u16le(wnd);
    w.u32le(ts);
    w.u32le(sn);
    w.u32le(una);
    w.u32le(len);
  }
};

// A segment in one of the engine's queues. Its data lives in a 1500-byte
// buffer of the shared packet pool; `len` bytes of it are used.
struct Segment {
  SegmentHeader h;
  uint32_t rto = 0;       // current retransmission timeout, ms
  uint32_t xmit = 0;      // times sent
  uint32_t resendts = 0;  // clock value when due again
  uint32_t fastack = 0;   // later acknowledgements that skipped it
  bool acked = false;     // acknowledged out of order (data already released)
  base::Buffer data;

  std::span<const uint8_t> bytes() const { return {data.data(), h.len}; }
};

}  // namespace zenmar::kcp
