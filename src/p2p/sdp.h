// SDP: what a member tells another member about itself when signaling:
// its WireGuard public key, its NAT type and its own address book.
//
// Wire form (JSON, keys in this order, nothing else written):
//   {"public_key":"<64 lower-case hex digits>","nat_type":<0|1|2>,
//    "address_book":["2|1.2.3.4:41641", ...] or null}
//
// Decoding treats the text as hostile: it comes from another member through
// a relay node. Unknown keys are ignored and a missing (or null) key leaves
// its field zero, but a present field must be well formed: a key of exactly
// 64 hexadecimal digits, a known NAT type, an address book that is a list
// of entry texts (an entry whose address part does not parse is kept with
// an absent address, which the mesh drops) and at most kMaxAddressBook
// entries. Anything else is refused with an error; nothing is half applied.
//
// Thread safety: pure functions and a value type.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "define/address_book.h"
#include "define/json.h"
#include "key/key.h"

namespace zenmar::p2p {

// A member's book holds one entry per local interface address plus a few
// discovered ones (STUN, port mapping); 64 leaves ample room while bounding
// what one hostile offer can make the mesh probe.
inline constexpr std::size_t kMaxAddressBook = 64;

struct SDP {
  key::Public PublicKey;  // all zero: the sender sent none (a bare address report)
  define::NatType4787 NatType = define::NatType4787::Unknown;
  std::vector<define::AddressBook> Address;

  // JSON text, as sent on the wire and logged ("sdp info: %v").
  std::string String() const;

  bool operator==(const SDP&) const = default;
};

define::Json sdp_to_json(const SDP& sdp);
// The JSON text of sdp_to_json.
std::string encode_sdp(const SDP& sdp);

// Decodes a parsed JSON value (must be an object).
Result<SDP> sdp_from_json(const define::Json& j);
// Decodes a complete JSON text (nothing but white space may follow).
Result<SDP> decode_sdp(std::string_view text);
// Decodes the first JSON value of `text`; bytes after it are ignored.
Result<SDP> decode_sdp_prefix(std::string_view text);

}  // namespace zenmar::p2p
