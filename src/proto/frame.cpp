#include "proto/frame.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/errc.h"
#include "base/format.h"

namespace zenmar::proto {

namespace {
logger::Logf& info_log() {
  static logger::Logf* log = new logger::Logf(logger::Info);
  return *log;
}
}  // namespace

void SetInfoLog(logger::Logf info) { info_log() = std::move(info); }

const Error& ErrMessageTooLong() {
  static const Error* err = new Error("message too long");
  return *err;
}

const Error& ErrInvalidHeader() {
  static const Error* err = new Error("invalid header");
  return *err;
}

Result<std::array<uint8_t, kHeaderSize>> Header(uint32_t id, std::size_t length) {
  if (length > kMaxPayload) return base::fail(errorf("%w: %d", ErrMessageTooLong(), length));
  std::array<uint8_t, kHeaderSize> h{};
  base::ByteWriter w(h);
  w.u32be(id);                                          // identifier
  w.u16be(static_cast<uint16_t>(length));               // length
  w.u16be(static_cast<uint16_t>(length ^ 0xFFFF));      // length check
  return h;
}

Result<std::pair<uint32_t, uint16_t>> checkHeader(uint64_t header) {
  auto id = static_cast<uint32_t>(header >> 32);
  auto length = static_cast<uint16_t>(header >> 16);
  auto check = static_cast<uint16_t>(header);
  if (static_cast<uint16_t>(length + check) != 0xFFFF)
    return base::fail(errorf("%w: [%d %d]", ErrInvalidHeader(), length, check));
  return std::pair{id, length};
}

Counted Pack(StreamWriter& w, uint32_t id, Buffers buffers) {
  std::size_t total = 0;
  for (auto b : buffers) total += b.size();
  if (total > kMaxPayload) return {0, base::fail(errorf("pack msg: %w: %d", ErrMessageTooLong(), total))};
  auto header = Header(id, total);
  if (!header) return {0, base::fail(errorf("pack header fail: %w", header.error()))};
  if (auto st = w.Write(*header); !st) return {0, base::fail(errorf("pack write header fail: %w", st.error()))};
  std::size_t written = 0;
  for (auto b : buffers) {
    if (auto st = w.Write(b); !st) return {written, base::fail(errorf("pack write buf fail: %w", st.error()))};
    written += b.size();
  }
  if (auto st = w.Flush(); !st) return {written, base::fail(errorf("pack flush fail: %w", st.error()))};
  return {written, base::ok()};
}

Result<std::size_t> Reader::Read(std::span<uint8_t> buf) {
  if (left_ == 0) return base::fail(base::ErrEOF());
  if (buf.empty()) return 0;
  auto n = src_.Read(buf.first(std::min(buf.size(), left_)));
  if (n) left_ -= *n;
  return n;
}

// For each buffer: read until it is full or the payload ends. A buffer that
// got part of its bytes before the end is accepted (the next one then gets
// nothing and stops the walk); a buffer that got nothing because the payload
// had already ended, or any other read failure, stops the walk with that
// error and the position of the buffer + 1.
Counted Reader::ReadMsg(MutableBuffers buffers, std::span<std::size_t> counts) {
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    auto buf = buffers[i];
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = Read(buf.subspan(got));
      if (!n) {
        if (i < counts.size()) counts[i] = got;
        if (got > 0 && is(n.error(), base::ErrEOF())) break;  // payload ended inside this buffer
        return {i + 1, base::fail(n.error())};
      }
      got += *n;
    }
    if (i < counts.size()) counts[i] = got;
  }
  return {buffers.size(), base::ok()};
}

namespace detail {

Status unpack(StreamReader& r, void* handler, HandlerCall call) {
  std::array<uint8_t, kHeaderSize> raw{};
  if (auto st = ReadFull(r, raw); !st) return st;
  uint64_t header = base::ByteReader(raw).u64be();
  auto parsed = checkHeader(header);
  if (!parsed) return base::fail(errorf("unpack check header fail: [%d] %w", header, parsed.error()));
  auto [id, length] = *parsed;

  Reader payload(r, length);
  if (auto st = call(handler, id, payload); !st) return base::fail(errorf("unpack handle fail: %w", st.error()));

  // Throw away what the handler left, on the stack: frames are at most 64 KiB.
  std::size_t discarded = 0;
  Status why = base::ok();
  uint8_t sink[512];
  while (payload.Remaining() > 0) {
    auto n = payload.Read(sink);
    if (!n) {
      why = base::fail(n.error());
      break;
    }
    discarded += *n;
  }
  if (discarded > 0) {
    if (why)
      info_log()("discard pkt: len: %d, err: %v, id: %d, sz: %d", discarded, "<nil>", id, length);
    else
      info_log()("discard pkt: len: %d, err: %v, id: %d, sz: %d", discarded, why.error(), id, length);
  }
  return base::ok();
}

}  // namespace detail

}  // namespace zenmar::proto
