// Frames: the unit of every byte stream to a relay node (and of the
// multi-link and UDP-over-TCP streams).
//
// A frame is an 8-byte header followed by 0..65535 payload bytes. Header
// fields, most significant byte first:
//   0  u32  identifier    opaque here (the bridge gives its bits a meaning;
//                         other users write 0)
//   4  u16  length        payload bytes that follow
//   6  u16  length check  length XOR 0xFFFF
// A header is valid when length + check == 0xFFFF (mod 2^16); nothing else
// is checked and there is no way to resynchronise after a bad one: callers
// treat it as the end of the stream.
//
// Unpack lends the payload to a handler as a bounded Reader and throws away
// whatever the handler left unread, so a partly read frame never disturbs
// the next one. Pack writes the header and each buffer with one write each
// (a 14-byte address header and a large packet are never joined first) and
// flushes a buffered writer once per frame.
//
// Thread safety: no state. Pack must be serialised by the writer's owner for
// the whole call; a Reader is used only during its handler call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"
#include "logger/logger.h"
#include "proto/stream.h"

namespace zenmar::proto {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxPayload = 65535;

// "message too long" and "invalid header" (plain sentinels).
const Error& ErrMessageTooLong();
const Error& ErrInvalidHeader();

// A byte count together with the status of the operation that produced it
// (bytes may have moved before a failure).
struct Counted {
  std::size_t n = 0;
  Status status;
  bool ok() const { return status.has_value(); }
};

using Buffers = std::span<const std::span<const uint8_t>>;
using MutableBuffers = std::span<const std::span<uint8_t>>;

// The 8 header bytes; fails with "%w: %d" over ErrMessageTooLong() when the
// length exceeds 65535.
Result<std::array<uint8_t, kHeaderSize>> Header(uint32_t id, std::size_t length);

// Splits a header read as one big-endian u64 into (identifier, length), or
// fails with "%w: [%d %d]" over ErrInvalidHeader(), the length and check.
Result<std::pair<uint32_t, uint16_t>> checkHeader(uint64_t header);

// Writes one frame whose payload is the concatenation of `buffers`. Returns
// the payload bytes written (header not counted).
Counted Pack(StreamWriter& w, uint32_t id, Buffers buffers);
inline Counted Pack(StreamWriter& w, uint32_t id, std::span<const uint8_t> payload) {
  const std::span<const uint8_t> one[] = {payload};
  return Pack(w, id, one);
}

// The payload of one frame: yields exactly its length in bytes of the
// underlying stream, then base::ErrEOF().
class Reader final : public StreamReader {
 public:
  Reader(StreamReader& src, std::size_t length) : src_(src), left_(length) {}
  Result<std::size_t> Read(std::span<uint8_t> buf) override;
  // Fills the buffers in order (see frame.cpp for the rules): returns the
  // number of buffers processed; counts[i] gets the bytes placed in buffer
  // i. counts must have one slot per buffer.
  Counted ReadMsg(MutableBuffers buffers, std::span<std::size_t> counts);
  // Payload bytes not read yet.
  std::size_t Remaining() const { return left_; }

 private:
  StreamReader& src_;
  std::size_t left_;
};

namespace detail {
using HandlerCall = Status (*)(void* handler, uint32_t id, Reader& payload);
Status unpack(StreamReader& r, void* handler, HandlerCall call);
}  // namespace detail

// Reads one frame and calls handler(identifier, Reader&) -> Status.
template <class Handler>
Status Unpack(StreamReader& r, Handler&& handler) {
  using H = std::remove_reference_t<Handler>;
  return detail::unpack(r, const_cast<void*>(static_cast<const void*>(&handler)),
                        [](void* h, uint32_t id, Reader& payload) -> Status {
                          return (*static_cast<H*>(h))(id, payload);
                        });
}

// Where the "discard pkt" info line goes (logger::Info unless replaced).
// Replace only at start-up, before any frame is read.
void SetInfoLog(logger::Logf info);

}  // namespace zenmar::proto
