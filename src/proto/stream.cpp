/*
 * Implements BufReader, BufWriter and ReadFull. BufReader refills only when empty and serves each
 * call from what it holds; BufWriter gathers small writes, passes large ones through and latches
 * the first failure; ReadFull loops over short reads.
 */
#include "proto/stream.h"

#include <algorithm>
#include <cstring>

#include "base/errc.h"
#include "base/format.h"

namespace zenmar::proto {

BufReader::BufReader(StreamReader& src, std::size_t size)
    : src_(src), buf_(new uint8_t[size]), size_(size) {}

Result<std::size_t> BufReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    // Direct reads happen only when nothing is buffered, so bytes keep their order.
    if (buf.size() >= size_) return src_.Read(buf);
    auto n = src_.Read(std::span<uint8_t>(buf_.get(), size_));
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
  }
  std::size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

BufWriter::BufWriter(StreamWriter& dst, std::size_t size)
    : dst_(dst), buf_(new uint8_t[size]), size_(size) {}

Status BufWriter::Write(std::span<const uint8_t> data) {
  if (err_) return base::fail(*err_);
  // With size 16 and 8 used, a 40-byte write flushes the 8 and goes straight out; a 10-byte write
  // with 12 used flushes, then is buffered.
  if (data.size() > size_ - used_) {
    if (auto st = Flush(); !st) return st;
    if (data.size() >= size_) {
      auto st = dst_.Write(data);
      if (!st) err_ = std::make_unique<Error>(st.error());
      return st;
    }
  }
  if (!data.empty()) std::memcpy(buf_.get() + used_, data.data(), data.size());
  used_ += data.size();
  return base::ok();
}

Status BufWriter::Flush() {
  if (err_) return base::fail(*err_);
  if (used_ == 0) return base::ok();
  auto st = dst_.Write(std::span<const uint8_t>(buf_.get(), used_));
  if (!st) {
    err_ = std::make_unique<Error>(st.error());
    return st;
  }
  used_ = 0;
  return base::ok();
}

Status ReadFull(StreamReader& src, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.Read(buf.subspan(got));
    if (!n) {
      // got > 0 separates a cut part-way from a clean end.
      if (got > 0 && is(n.error(), base::ErrEOF())) return base::fail(errorf("unexpected %w", n.error()));
      return base::fail(n.error());
    }
    got += *n;
  }
  return base::ok();
}

}  // namespace zenmar::proto
