// ByteReader / ByteWriter: bounds-checked access to wire bytes, with the
// byte order spelled out at every field (be = big-endian, network order;
// le = little-endian; ne = this host's order, only for kernel structures
// such as netlink headers).
//
// Failure policy: an access past the end touches nothing, returns 0 (or an
// empty span / false) and marks the reader or writer failed; the mark is
// sticky and every later access fails too. Read a group of fields, then
// check ok() once:
//
//   ByteReader r(packet);
//   uint16_t type = r.u16be();  // message type
//   uint16_t len = r.u16be();   // payload length
//   auto payload = r.bytes(len);
//   if (!r.ok()) return fail(ErrShortPacket);
//
// Never cast a struct onto wire bytes; there is no undefined behaviour here
// for any input.
//
// Thread safety: none; a reader or writer belongs to one thread. They do not
// own the bytes they view.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zenmar::base {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  bool ok() const { return !failed_; }
  // Bytes left to read (0 once failed).
  std::size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Marks the reader failed (for fields that are present but invalid).
  void set_failed() { failed_ = true; }

  uint8_t u8() {
    auto b = take(1);
    return b.empty() ? 0 : b[0];
  }
  uint16_t u16be() { return static_cast<uint16_t>(be(take(2))); }
  uint16_t u16le() { return static_cast<uint16_t>(le(take(2))); }
  uint32_t u32be() { return static_cast<uint32_t>(be(take(4))); }
  uint32_t u32le() { return static_cast<uint32_t>(le(take(4))); }
  uint64_t u64be() { return be(take(8)); }
  uint64_t u64le() { return le(take(8)); }
  uint16_t u16ne() { return std::endian::native == std::endian::big ? u16be() : u16le(); }
  uint32_t u32ne() { return std::endian::native == std::endian::big ? u32be() : u32le(); }

  // The next n bytes, as a view into the same memory.
  std::span<const uint8_t> bytes(std::size_t n) { return take(n); }
  // Copies the next out.size() bytes; false (and out untouched) when short.
  bool copy_to(std::span<uint8_t> out) {
    auto b = take(out.size());
    if (failed_) return false;
    if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
    return true;
  }
  bool skip(std::size_t n) { return take(n).size() == n && ok(); }
  // Everything not read yet; the reader is then at the end.
  std::span<const uint8_t> rest() { return take(remaining()); }
  // The next n bytes without consuming them (empty when short; does not fail).
  std::span<const uint8_t> peek(std::size_t n) const {
    if (failed_ || n > data_.size() - pos_) return {};
    return data_.subspan(pos_, n);
  }
  // A reader over the next n bytes (for a length-delimited part); consumes
  // them here. A short input fails both readers.
  ByteReader sub(std::size_t n) {
    ByteReader inner(take(n));
    inner.failed_ = failed_;
    return inner;
  }

 private:
  std::span<const uint8_t> take(std::size_t n) {
    if (failed_ || n > data_.size() - pos_) {
      failed_ = true;
      return {};
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  static uint64_t be(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
  }
  static uint64_t le(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (std::size_t i = b.size(); i > 0; --i) v = (v << 8) | b[i - 1];
    return v;
  }

  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Writes into a fixed buffer (a span: writes beyond it fail) or appends to a
// vector (grows; never fails).
class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> buffer) : fixed_(buffer) {}
  explicit ByteWriter(std::vector<uint8_t>& out) : vec_(&out), start_(out.size()) {}

  bool ok() const { return !failed_; }
  // Bytes written so far through this writer.
  std::size_t size() const { return vec_ ? vec_->size() - start_ : pos_; }
  // Room left in a fixed buffer (SIZE_MAX-like for a vector: unbounded).
  std::size_t remaining() const {
    if (vec_) return SIZE_MAX;
    return failed_ ? 0 : fixed_.size() - pos_;
  }
  // The bytes written so far.
  std::span<const uint8_t> written() const {
    if (vec_) return std::span<const uint8_t>(*vec_).subspan(start_);
    return fixed_.first(pos_);
  }

  void u8(uint8_t v) { put_be(v, 1); }
  void u16be(uint16_t v) { put_be(v, 2); }
  void u16le(uint16_t v) { put_le(v, 2); }
  void u32be(uint32_t v) { put_be(v, 4); }
  void u32le(uint32_t v) { put_le(v, 4); }
  void u64be(uint64_t v) { put_be(v, 8); }
  void u64le(uint64_t v) { put_le(v, 8); }
  void u16ne(uint16_t v) { std::endian::native == std::endian::big ? u16be(v) : u16le(v); }
  void u32ne(uint32_t v) { std::endian::native == std::endian::big ? u32be(v) : u32le(v); }

  void bytes(std::span<const uint8_t> b) {
    uint8_t* out = grab(b.size());
    if (out && !b.empty()) std::memcpy(out, b.data(), b.size());
  }
  void zeros(std::size_t n) {
    uint8_t* out = grab(n);
    if (out && n) std::memset(out, 0, n);
  }

  // Overwrites a field already written (a length known only at the end);
  // pos counts from this writer's start. Fails when outside what was written.
  void u16be_at(std::size_t pos, uint16_t v) { patch(pos, v, 2, true); }
  void u32be_at(std::size_t pos, uint32_t v) { patch(pos, v, 4, true); }
  void u16le_at(std::size_t pos, uint16_t v) { patch(pos, v, 2, false); }
  void u32le_at(std::size_t pos, uint32_t v) { patch(pos, v, 4, false); }
  void u16ne_at(std::size_t pos, uint16_t v) { patch(pos, v, 2, std::endian::native == std::endian::big); }
  void u32ne_at(std::size_t pos, uint32_t v) { patch(pos, v, 4, std::endian::native == std::endian::big); }

 private:
  uint8_t* grab(std::size_t n) {
    if (failed_) return nullptr;
    if (vec_) {
      std::size_t at = vec_->size();
      vec_->resize(at + n);
      return vec_->data() + at;
    }
    if (n > fixed_.size() - pos_) {
      failed_ = true;
      return nullptr;
    }
    uint8_t* out = fixed_.data() + pos_;
    pos_ += n;
    return out;
  }
  static void store(uint8_t* out, uint64_t v, std::size_t n, bool big) {
    for (std::size_t i = 0; i < n; ++i) {
      uint8_t byte = static_cast<uint8_t>(v >> (8 * i));
      out[big ? n - 1 - i : i] = byte;
    }
  }
  void put_be(uint64_t v, std::size_t n) {
    if (uint8_t* out = grab(n)) store(out, v, n, true);
  }
  void put_le(uint64_t v, std::size_t n) {
    if (uint8_t* out = grab(n)) store(out, v, n, false);
  }
  void patch(std::size_t pos, uint64_t v, std::size_t n, bool big) {
    if (failed_ || pos > size() || n > size() - pos) {
      failed_ = true;
      return;
    }
    uint8_t* base = vec_ ? vec_->data() + start_ : fixed_.data();
    store(base + pos, v, n, big);
  }

  std::span<uint8_t> fixed_;
  std::vector<uint8_t>* vec_ = nullptr;
  std::size_t start_ = 0;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace zenmar::base

namespace zenmar {
using base::ByteReader;
using base::ByteWriter;
}  // namespace zenmar
