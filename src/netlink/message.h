// Netlink messages as bytes: a builder for requests (header, family header,
// attributes with nesting) and bounds-checked readers for what the kernel
// sends back (messages in a datagram, attributes in a payload).
//
// Layout (kernel uapi <linux/netlink.h>): every message is a 16-byte header
// (length u32, type u16, flags u16, sequence u32, port id u32, all in this
// host's byte order) followed by the payload; messages and attributes are
// padded to 4 bytes. An attribute is a 4-byte header (length u16 including
// the header, type u16 with the flags NLA_F_NESTED 0x8000 and
// NLA_F_NET_BYTEORDER 0x4000) followed by its value.
//
// Readers never trust a length: a message or attribute that claims more
// bytes than are there, or fewer than its own header, ends the walk and
// marks the reader failed. Nothing here throws or reads out of bounds.
//
// Thread safety: none; builders and readers belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zenmar::netlink {

using base::fail;
using base::ok;

inline constexpr std::size_t kHeaderLen = 16;      // struct nlmsghdr
inline constexpr std::size_t kAttrHeaderLen = 4;   // struct nlattr
inline constexpr uint16_t kAttrNested = 0x8000;    // NLA_F_NESTED
inline constexpr uint16_t kAttrNetOrder = 0x4000;  // NLA_F_NET_BYTEORDER
inline constexpr uint16_t kAttrTypeMask = 0x3fff;  // NLA_TYPE_MASK

// Rounds up to the 4-byte alignment of messages and attributes.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

class MessageBuilder {
 public:
  // Starts a message of this type and flags (NLM_F_REQUEST is not implied).
  MessageBuilder(uint16_t type, uint16_t flags);

  // The family header (ifinfomsg, rtmsg, genlmsghdr, ...), written field by
  // field by the caller, followed by padding to 4 bytes.
  void u8(uint8_t v);
  void u16(uint16_t v);  // host order
  void u32(uint32_t v);  // host order
  void u16be(uint16_t v);
  void raw(std::span<const uint8_t> bytes);
  // Pads what was written so far to 4 bytes (call after the family header).
  void pad();

  // Attributes. Integer attributes are in host order unless named *be
  // (network order, as nftables expects; the type gets no byte-order flag,
  // matching what the kernel's own tools send).
  void attr(uint16_t type, std::span<const uint8_t> value);
  void attr_flag(uint16_t type) { attr(type, {}); }
  void attr_u8(uint16_t type, uint8_t v);
  void attr_u16(uint16_t type, uint16_t v);
  void attr_u32(uint16_t type, uint32_t v);
  void attr_u64(uint16_t type, uint64_t v);
  void attr_u16be(uint16_t type, uint16_t v);
  void attr_u32be(uint16_t type, uint32_t v);
  void attr_u64be(uint16_t type, uint64_t v);
  // A text followed by one zero byte (NLA_NUL_STRING / NLA_STRING).
  void attr_string(uint16_t type, std::string_view text);

  // Opens a nested attribute (NLA_F_NESTED is added to the type); returns
  // the token to give to end_nested once its members are written.
  std::size_t begin_nested(uint16_t type);
  void end_nested(std::size_t token);

  // False once a length overflowed its 16-bit field or a nesting was closed
  // wrongly; such a message is never sent.
  bool ok() const { return ok_; }
  uint16_t type() const { return type_; }
  uint16_t flags() const { return flags_; }

  // The finished message with this sequence number and port id (0: the
  // kernel fills in ours).
  std::vector<uint8_t> finish(uint32_t seq, uint32_t port = 0);

 private:
  std::vector<uint8_t> buf_;
  uint16_t type_;
  uint16_t flags_;
  bool ok_ = true;
};

// One message inside a received datagram; the payload views that datagram.
struct Message {
  uint32_t len = 0;  // as the header says (header included)
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t port = 0;
  std::span<const uint8_t> payload;
};

// Walks the messages of one datagram.
class MessageReader {
 public:
  explicit MessageReader(std::span<const uint8_t> data) : data_(data) {}
  // The next message; false at the end or on a malformed header (then
  // ok() is false).
  bool next(Message& out);
  bool ok() const { return ok_; }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct Attr {
  uint16_t type = 0;  // flags removed
  bool nested = false;
  bool net_order = false;
  std::span<const uint8_t> value;
};

// Walks the attributes of a payload (or of a nested attribute's value).
class AttrReader {
 public:
  explicit AttrReader(std::span<const uint8_t> data) : data_(data) {}
  bool next(Attr& out);
  bool ok() const { return ok_; }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The attributes of a payload indexed by type (0..max_type; larger types are
// ignored, a repeated type keeps the last). nullopt when the attribute list
// is malformed.
using AttrTable = std::vector<std::optional<std::span<const uint8_t>>>;
std::optional<AttrTable> parse_attrs(std::span<const uint8_t> data, uint16_t max_type);

// Typed values of attributes; nullopt when the size is not exactly right.
std::optional<uint8_t> value_u8(std::span<const uint8_t> v);
std::optional<uint16_t> value_u16(std::span<const uint8_t> v);
std::optional<uint32_t> value_u32(std::span<const uint8_t> v);
std::optional<uint64_t> value_u64(std::span<const uint8_t> v);
std::optional<uint16_t> value_u16be(std::span<const uint8_t> v);
std::optional<uint32_t> value_u32be(std::span<const uint8_t> v);
// A text attribute: its bytes up to the first zero byte (or all of them).
std::string value_string(std::span<const uint8_t> v);

// The error code of an NLMSG_ERROR payload (0 for an acknowledgement, else
// a positive errno value); nullopt when the payload is too short.
std::optional<int> error_code(const Message& msg);

}  // namespace zenmar::netlink
