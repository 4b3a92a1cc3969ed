/*
 * Turns netlink requests into bytes and walks received bytes back into messages and attributes.
 * MessageBuilder appends to one buffer: the 16-byte header goes first with placeholder length,
 * sequence and port, the caller adds the family header and attributes, nested lengths are patched
 * in by end_nested, and finish copies the buffer and writes the real header. Building errors clear
 * ok_ and never throw. MessageReader and AttrReader move a position through a span and stop with
 * ok() false on any length that does not fit; parse_attrs and the value_* helpers are built on
 * AttrReader.
 */
#include "netlink/message.h"

#include <linux/netlink.h>

#include <cstring>

#include "base/bytes.h"

namespace zenmar::netlink {

// Type and flags are written here and also kept, because finish rewrites the whole header from
// these members.
MessageBuilder::MessageBuilder(uint16_t type, uint16_t flags) : type_(type), flags_(flags) {
  ByteWriter w(buf_);
  w.u32ne(0);  // length, set by finish
  w.u16ne(type);
  w.u16ne(flags);
  w.u32ne(0);  // sequence, set by finish
  w.u32ne(0);  // port id, set by finish
}

void MessageBuilder::u8(uint8_t v) { buf_.push_back(v); }
void MessageBuilder::u16(uint16_t v) { ByteWriter(buf_).u16ne(v); }
void MessageBuilder::u32(uint32_t v) { ByteWriter(buf_).u32ne(v); }
void MessageBuilder::u16be(uint16_t v) { ByteWriter(buf_).u16be(v); }
void MessageBuilder::raw(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
void MessageBuilder::pad() { buf_.resize(align4(buf_.size()), 0); }

void MessageBuilder::attr(uint16_t type, std::span<const uint8_t> value) {
  // Padding first keeps every attribute 4-byte aligned, even after an unpadded family header.
  pad();
  std::size_t len = kAttrHeaderLen + value.size();
  // For example, a 65532-byte value gives 65536, which does not fit the u16 length; nothing is
  // written and the builder is marked failed.
  if (len > 0xffff) {
    ok_ = false;
    return;
  }
  ByteWriter w(buf_);
  w.u16ne(static_cast<uint16_t>(len));
  w.u16ne(type);
  w.bytes(value);
  // The length field holds the unpadded size (5 for a u8 value), while the buffer moves on to the
  // aligned size (8).
  pad();
}

void MessageBuilder::attr_u8(uint16_t type, uint8_t v) { attr(type, std::span<const uint8_t>(&v, 1)); }

namespace {
template <class F>
std::vector<uint8_t> encode(F&& f) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  f(w);
  return out;
}
}  // namespace

void MessageBuilder::attr_u16(uint16_t type, uint16_t v) { attr(type, encode([&](ByteWriter& w) { w.u16ne(v); })); }
void MessageBuilder::attr_u32(uint16_t type, uint32_t v) { attr(type, encode([&](ByteWriter& w) { w.u32ne(v); })); }
void MessageBuilder::attr_u64(uint16_t type, uint64_t v) {
  attr(type, encode([&](ByteWriter& w) {
         // Host order for 64 bits is chosen through std::endian, writing big- or little-endian to
         // match this machine.
         if (std::endian::native == std::endian::big)
           w.u64be(v);
         else
           w.u64le(v);
       }));
}
void MessageBuilder::attr_u16be(uint16_t type, uint16_t v) { attr(type, encode([&](ByteWriter& w) { w.u16be(v); })); }
void MessageBuilder::attr_u32be(uint16_t type, uint32_t v) { attr(type, encode([&](ByteWriter& w) { w.u32be(v); })); }
void MessageBuilder::attr_u64be(uint16_t type, uint64_t v) { attr(type, encode([&](ByteWriter& w) { w.u64be(v); })); }

void MessageBuilder::attr_string(uint16_t type, std::string_view text) {
  std::vector<uint8_t> v(text.begin(), text.end());
  // The terminating zero is part of the value, so "abc" becomes a 4-byte value and an 8-byte
  // attribute.
  v.push_back(0);
  attr(type, v);
}

std::size_t MessageBuilder::begin_nested(uint16_t type) {
  pad();
  // The token is the offset of this attribute's header, which end_nested patches later.
  std::size_t at = buf_.size();
  ByteWriter w(buf_);
  w.u16ne(0);  // length, set by end_nested
  w.u16ne(static_cast<uint16_t>(type | kAttrNested));
  return at;
}

void MessageBuilder::end_nested(std::size_t token) {
  pad();
  // The token must point at an attribute header already in the buffer, past the message header;
  // any other token, such as one from another builder, marks the builder failed.
  if (token + kAttrHeaderLen > buf_.size() || token < kHeaderLen) {
    ok_ = false;
    return;
  }
  // Because pad ran first, the length covers the header and all members with their padding: 4 + 8
  // (u32 member) + 12 (nested u8 member) = 24.
  std::size_t len = buf_.size() - token;
  if (len > 0xffff) {
    ok_ = false;
    return;
  }
  std::span<uint8_t> whole(buf_);
  ByteWriter(whole.subspan(token, 2)).u16ne(static_cast<uint16_t>(len));
}

std::vector<uint8_t> MessageBuilder::finish(uint32_t seq, uint32_t port) {
  pad();
  // The buffer is copied, not patched, so the builder stays unchanged and can be finished again
  // with another sequence number.
  std::vector<uint8_t> out = buf_;
  std::span<uint8_t> head(out.data(), kHeaderLen);
  ByteWriter w(head);
  // The length counts the trailing padding added just above.
  w.u32ne(static_cast<uint32_t>(out.size()));
  w.u16ne(type_);
  w.u16ne(flags_);
  w.u32ne(seq);
  w.u32ne(port);
  return out;
}

bool MessageReader::next(Message& out) {
  if (!ok_ || pos_ >= data_.size()) return false;
  ByteReader r(data_.subspan(pos_));
  out.len = r.u32ne();
  out.type = r.u16ne();
  out.flags = r.u16ne();
  out.seq = r.u32ne();
  out.port = r.u32ne();
  std::size_t avail = data_.size() - pos_;
  // r.ok() is false when fewer than 16 bytes remain, so a truncated header fails the reader
  // instead of ending the walk quietly.
  if (!r.ok() || out.len < kHeaderLen || out.len > avail) {
    ok_ = false;
    return false;
  }
  out.payload = data_.subspan(pos_ + kHeaderLen, out.len - kHeaderLen);
  // The last message of a datagram may lack its padding.
  pos_ += std::min(align4(out.len), avail);
  return true;
}

bool AttrReader::next(Attr& out) {
  // Trailing bytes shorter than an attribute header are padding.
  if (!ok_ || data_.size() - pos_ < kAttrHeaderLen) return false;
  ByteReader r(data_.subspan(pos_));
  uint16_t len = r.u16ne();
  uint16_t type = r.u16ne();
  std::size_t avail = data_.size() - pos_;
  if (len < kAttrHeaderLen || len > avail) {
    ok_ = false;
    return false;
  }
  // The flag bits are masked off the type and reported separately, so callers compare against the
  // plain attribute number.
  out.type = type & kAttrTypeMask;
  out.nested = (type & kAttrNested) != 0;
  out.net_order = (type & kAttrNetOrder) != 0;
  out.value = data_.subspan(pos_ + kAttrHeaderLen, len - kAttrHeaderLen);
  // As with messages, an unpadded last attribute moves the position only to the end of the data.
  pos_ += std::min(align4(len), avail);
  return true;
}

std::optional<AttrTable> parse_attrs(std::span<const uint8_t> data, uint16_t max_type) {
  // Size max_type + 1 makes max_type itself a valid index; this sum cannot overflow size_t.
  AttrTable table(static_cast<std::size_t>(max_type) + 1);
  AttrReader reader(data);
  Attr a;
  while (reader.next(a))
    if (a.type <= max_type) table[a.type] = a.value;
  // On a malformed list the partly filled table is thrown away.
  if (!reader.ok()) return std::nullopt;
  return table;
}

std::optional<uint8_t> value_u8(std::span<const uint8_t> v) {
  if (v.size() != 1) return std::nullopt;
  return v[0];
}
std::optional<uint16_t> value_u16(std::span<const uint8_t> v) {
  if (v.size() != 2) return std::nullopt;
  return ByteReader(v).u16ne();
}
std::optional<uint32_t> value_u32(std::span<const uint8_t> v) {
  if (v.size() != 4) return std::nullopt;
  return ByteReader(v).u32ne();
}
std::optional<uint64_t> value_u64(std::span<const uint8_t> v) {
  if (v.size() != 8) return std::nullopt;
  ByteReader r(v);
  return std::endian::native == std::endian::big ? r.u64be() : r.u64le();
}
std::optional<uint16_t> value_u16be(std::span<const uint8_t> v) {
  if (v.size() != 2) return std::nullopt;
  return ByteReader(v).u16be();
}
std::optional<uint32_t> value_u32be(std::span<const uint8_t> v) {
  if (v.size() != 4) return std::nullopt;
  return ByteReader(v).u32be();
}

std::string value_string(std::span<const uint8_t> v) {
  std::size_t n = 0;
  while (n < v.size() && v[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(v.data()), n);
}

std::optional<int> error_code(const Message& msg) {
  ByteReader r(msg.payload);
  auto raw = static_cast<int32_t>(r.u32ne());  // struct nlmsgerr: int error
  if (!r.ok()) return std::nullopt;
  // The kernel sends -errno; guard the negation against INT32_MIN.
  if (raw == INT32_MIN) return 0x7fffffff;
  // A positive value is returned as it stands; -17 becomes 17.
  return raw < 0 ? -raw : raw;
}

}  // namespace zenmar::netlink
