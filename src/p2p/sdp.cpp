/*
 * Converts SDP values to and from their JSON wire form. Encoding writes the three keys in a fixed
 * order. Decoding reads through define::ObjectReader, whose key matching applies, with wrapper
 * structs whose from_json overloads add stricter value checks; any DecodeError becomes a failed
 * Result, so callers get either a whole SDP or an error. decode_sdp wants the text to be exactly
 * one JSON value, while decode_sdp_prefix stops after the first value and ignores the bytes that
 * follow.
 */
#include "p2p/sdp.h"

#include <sstream>

#include "base/format.h"

namespace zenmar::p2p {
namespace {

using define::DecodeError;
using define::Json;

// Field wrappers so that define::ObjectReader applies its key matching
// (exact, then ASCII case-insensitive) while the values get our stricter
// checks. Found by argument-dependent lookup from define::read_json.
struct KeyField {
  // Points at the field being decoded, which is written only once the value has passed its checks.
  key::Public* out;
};
struct NatField {
  define::NatType4787* out;
};
struct BookField {
  std::vector<define::AddressBook>* out;
};

void from_json(const Json& j, KeyField f) {
  // A null value leaves the field as it was, so a decoded SDP keeps its zero key.
  if (j.is_null()) return;
  if (!j.is_string()) define::json_detail::mismatch(j, "key.Public");
  auto k = key::Public::parse(j.get_ref<const std::string&>());
  if (!k) throw DecodeError(k.error().text());
  *f.out = *k;
}

void from_json(const Json& j, NatField f) {
  if (j.is_null()) return;
  uint8_t raw = 0;
  define::read_json(j, raw);
  // The value is read into a byte first, so negatives and values over 255 are left to read_json;
  // in-range values above EndpointDependent are refused here (3 fails, 2 passes).
  if (raw > static_cast<uint8_t>(define::NatType4787::EndpointDependent))
    throw DecodeError(base::sprintf("unknown nat type %d", raw));
  *f.out = static_cast<define::NatType4787>(raw);
}

void from_json(const Json& j, BookField f) {
  // The length is checked before any entry is read, so an oversized list is refused without
  // parsing its entries.
  if (j.is_array() && j.size() > kMaxAddressBook)
    throw DecodeError(base::sprintf("address book of %d entries, at most %d", j.size(), kMaxAddressBook));
  define::read_json(j, *f.out);  // null empties, non-list and bad entries throw
}

}  // namespace

Json sdp_to_json(const SDP& sdp) {
  Json j = Json::object();
  j["public_key"] = sdp.PublicKey.String();
  j["nat_type"] = static_cast<unsigned>(sdp.NatType);
  // An empty book is written as null.
  j["address_book"] = define::write_json(sdp.Address);  // empty: null
  return j;
}

std::string encode_sdp(const SDP& sdp) { return define::dump(sdp_to_json(sdp)); }

std::string SDP::String() const { return encode_sdp(*this); }

Result<SDP> sdp_from_json(const Json& j) {
  // Non-objects are refused up front, with the JSON kind named in the error.
  if (!j.is_object()) return base::fail(errorf("sdp: want a JSON object, got %s", define::json_detail::kind(j)));
  SDP out;
  // Fields are decoded into a local SDP, so a throw from any one of them discards the whole value.
  try {
    define::ObjectReader r(j, "p2p.SDP");
    KeyField k{&out.PublicKey};
    NatField n{&out.NatType};
    BookField b{&out.Address};
    r.field("public_key", k);
    r.field("nat_type", n);
    r.field("address_book", b);
  } catch (const DecodeError& e) {
    return base::fail(Error(e.text()));
  }
  return out;
}

Result<SDP> decode_sdp(std::string_view text) {
  auto j = define::parse_json(text);
  if (!j) return base::fail(j.error());
  return sdp_from_json(*j);
}

Result<SDP> decode_sdp_prefix(std::string_view text) {
  Json j;
  try {
    // Stream extraction parses one value and leaves the rest unread.
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const Json::exception& e) {
    // A parse failure of the first value becomes the error text, so nine header bytes with no JSON
    // after them fail here.
    return base::fail(Error(e.what()));
  }
  return sdp_from_json(j);
}

}  // namespace zenmar::p2p
