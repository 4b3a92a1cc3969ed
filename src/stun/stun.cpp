/*
 * Builds and parses STUN binding messages. Request lays out a fixed 40-byte request that ends in a
 * FINGERPRINT, a CRC-32 over the 32 bytes before it. ParseResponse and ParseBindingRequest both
 * screen input through Is, read the header with a bounds-checked ByteReader, then walk the
 * attributes with foreachAttr; address values go to decode_address. Request and
 * ParseBindingRequest compute the checksum through the same fingerPrint and crc32 path over a
 * compile-time table, so a request built here passes the parser's check. Error sentinels are
 * function-local statics, so each kind of failure hands back one shared object.
 */
#include "stun/stun.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "base/bytes.h"
#include "base/format.h"

namespace zenmar::stun {

namespace {

// XORed into the CRC-32 of a FINGERPRINT (RFC 5389 section 15.5): "STUN".
constexpr uint32_t kFingerprintXor = 0x5354554E;
// A FINGERPRINT attribute: 4-byte head and 4-byte value.
constexpr std::size_t kFingerprintAttrSize = 8;

// Builds the 256-entry table at compile time. Each entry is the byte i run through eight
// shift-and-conditional-XOR steps, so crc32 can then process a whole byte with one lookup.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;  // reflected 0x04C11DB7
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

void appendU16(base::ByteWriter& w, uint16_t v) { w.u16be(v); }
void appendU32(base::ByteWriter& w, uint32_t v) { w.u32be(v); }

// Address attribute value, plain or XORed:
//   0  1  reserved
//   1  1  family (1 IPv4, 2 IPv6)
//   2  2  port
//   4  4 or 16  address
Result<netip::AddrPort> decode_address(std::span<const uint8_t> value, const TxID* xor_tx) {
  // The header reads are checked together through r.ok(). An unknown family gives length 0 and
  // fails. copy_to fails when fewer than 4 or 16 address bytes remain. Bytes after the address are
  // ignored.
  base::ByteReader r(value);
  r.u8();                       // reserved
  const uint8_t family = r.u8();  // address family
  uint16_t port = r.u16be();    // port
  if (!r.ok()) return base::fail(ErrMalformedAttrs());
  const std::size_t len = detail::familyAddrLen(family);
  if (len == 0) return base::fail(ErrMalformedAttrs());
  std::array<uint8_t, 16> addr{};
  if (!r.copy_to(std::span<uint8_t>(addr.data(), len))) return base::fail(ErrMalformedAttrs());
  if (xor_tx) {
    // The key: the magic cookie, then the transaction identifier.
    std::array<uint8_t, 16> key{};
    // The key is 16 bytes: 4 of cookie, then the 12-byte identifier. IPv4 uses only the cookie
    // bytes and IPv6 uses all of them. The port is XORed with the cookie's top 16 bits, e.g. wire
    // 0x3326 ^ 0x2112 gives port 0x1234.
    base::ByteWriter kw(key);
    kw.u32be(kMagicCookie);
    kw.bytes(*xor_tx);
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    for (std::size_t i = 0; i < len; ++i) addr[i] ^= key[i];
  }
  // unmap turns an IPv4-mapped IPv6 address into plain IPv4, as Response::addr promises.
  auto ip = netip::Addr::from_slice(std::span<const uint8_t>(addr.data(), len)).unmap();
  return netip::AddrPort(ip, port);
}

}  // namespace

// Each sentinel is built once, on first use, so every failure of one kind returns the same Error
// object for identity tests.
const Error& ErrNotSTUN() {
  static const Error e("response is not a STUN packet");
  return e;
}
const Error& ErrNotResponse() {
  static const Error e("STUN packet is not a response");
  return e;
}
const Error& ErrMalformedAttrs() {
  static const Error e("STUN response has malformed attributes");
  return e;
}
const Error& ErrNotBindingRequest() {
  static const Error e("STUN request not a binding request");
  return e;
}
const Error& ErrNonSoftware() {
  static const Error e("STUN request came from non software");
  return e;
}
const Error& ErrNoFingerprint() {
  static const Error e("STUN request didn't end in fingerprint");
  return e;
}
const Error& ErrBogusFingerprint() {
  static const Error e("STUN request had bogus fingerprint");
  return e;
}

TxID NewTxID() {
  TxID tx;
  // RAND_bytes returns 1 on success; any other result aborts instead of returning a weak
  // identifier.
  if (RAND_bytes(tx.data(), static_cast<int>(tx.size())) != 1) {
    std::fputs("fatal: the system random source failed (RAND_bytes)\n", stderr);
    std::abort();
  }
  return tx;
}

std::string String(const TxID& tx) { return base::sprintf("%x", std::span<const uint8_t>(tx)); }

bool Is(std::span<const uint8_t> b) {
  base::ByteReader r(b);
  const uint8_t first = r.u8();  // top two bits of the message type
  r.skip(3);                     // rest of the type, length
  const uint32_t cookie = r.u32be();
  // The reader runs before the size test, so the result rests on both b.size() and r.ok(); a
  // 19-byte datagram gives false.
  return b.size() >= kHeaderSize && r.ok() && first < 64 && cookie == kMagicCookie;
}

std::array<uint8_t, kRequestSize> Request(const TxID& tx) {
  std::array<uint8_t, kRequestSize> out{};
  base::ByteWriter w(out);
  appendU16(w, kBindingRequest);             // message type
  // The header length must already count FINGERPRINT before the CRC is taken, because the checksum
  // covers this header field too.
  appendU16(w, kRequestSize - kHeaderSize);  // attribute section: 20 bytes
  appendU32(w, kMagicCookie);                // magic cookie
  w.bytes(tx);                               // transaction identifier
  appendU16(w, kAttrSoftware);               // SOFTWARE
  appendU16(w, kSoftware.size());            //   length 8, no padding
  w.bytes(std::span(reinterpret_cast<const uint8_t*>(kSoftware.data()), kSoftware.size()));
  // The checksum covers everything before the FINGERPRINT attribute.
  const uint32_t fp = detail::fingerPrint(std::span<const uint8_t>(out).first(w.size()));
  // Here w.size() is 32, the header plus SOFTWARE, which is exactly the range ParseBindingRequest
  // rechecks by dropping the last 8 bytes.
  appendU16(w, kAttrFingerprint);  // FINGERPRINT
  appendU16(w, 4);                 //   length 4
  appendU32(w, fp);                //   CRC-32 of bytes 0..31, XORed with "STUN"
  return out;
}

Result<Response> ParseResponse(std::span<const uint8_t> b) {
  if (!Is(b)) return base::fail(ErrNotSTUN());
  base::ByteReader r(b);
  const uint16_t type = r.u16be();      // message type
  const uint16_t attr_len = r.u16be();  // attribute section length
  r.skip(4);                            // magic cookie
  Response out;
  // The result of copy_to needs no test, since Is already guaranteed the 20-byte header.
  r.copy_to(out.tx);  // transaction identifier
  if (type != kBindingSuccess) return base::fail(ErrNotResponse());
  // A declared length larger than what arrived fails; bytes past the declared length are ignored.
  if (attr_len > r.remaining()) return base::fail(ErrMalformedAttrs());

  netip::AddrPort primary, fallback;
  // Unknown attribute types are skipped. A decoding error in any visit ends the walk and is
  // returned as is.
  auto st = detail::foreachAttr(r.bytes(attr_len), [&](uint16_t t, std::span<const uint8_t> v) -> Status {
    switch (t) {
      case kAttrXorMappedAddress:
      case kAttrXorMappedAddressOld: {
        auto a = detail::xorMappedAddress(out.tx, v);
        if (!a) return base::fail(a.error());
        primary = *a;
        break;
      }
      case kAttrMappedAddress: {
        auto a = detail::mappedAddress(v);
        if (!a) return base::fail(ErrMalformedAttrs());
        fallback = *a;
        break;
      }
      default:
        break;
    }
    return base::ok();
  });
  if (!st) return base::fail(st.error());
  // XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS whatever their order. A default AddrPort is
  // invalid, so an absent attribute leaves its slot unused.
  if (primary.is_valid()) {
    out.addr = primary;
  } else if (fallback.is_valid()) {
    out.addr = fallback;
  } else {
    return base::fail(ErrMalformedAttrs());
  }
  return out;
}

Result<TxID> ParseBindingRequest(std::span<const uint8_t> b) {
  if (!Is(b)) return base::fail(ErrNotSTUN());
  base::ByteReader r(b);
  const uint16_t type = r.u16be();  // message type
  r.skip(2);                        // length: not consulted, the walk covers every byte
  r.skip(4);                        // magic cookie
  TxID tx;
  r.copy_to(tx);  // transaction identifier
  if (type != kBindingRequest) return base::fail(ErrNotBindingRequest());

  bool ours = false;
  uint16_t last = 0;
  uint32_t fingerprint = 0;
  // The walk runs to the datagram's end, so last ends as the final attribute's type. SOFTWARE
  // counts as ours only on an exact 8-byte match, and a later SOFTWARE replaces an earlier
  // verdict.
  auto st = detail::foreachAttr(r.rest(), [&](uint16_t t, std::span<const uint8_t> v) -> Status {
    last = t;
    if (t == kAttrSoftware) {
      ours = v.size() == kSoftware.size() && std::equal(v.begin(), v.end(), kSoftware.begin());
    } else if (t == kAttrFingerprint && v.size() == 4) {
      base::ByteReader fr(v);
      fingerprint = fr.u32be();  // CRC-32 ^ "STUN"
    }
    return base::ok();
  });
  if (!st) return base::fail(st.error());
  if (!ours) return base::fail(ErrNonSoftware());
  if (last != kAttrFingerprint) return base::fail(ErrNoFingerprint());
  // Is() guarantees 20 bytes, so the covered range is never negative.
  if (detail::fingerPrint(b.first(b.size() - kFingerprintAttrSize)) != fingerprint) {
    return base::fail(ErrBogusFingerprint());
  }
  return tx;
}

namespace detail {

std::size_t familyAddrLen(uint8_t family) {
  switch (family) {
    case 1:
      return 4;
    case 2:
      return 16;
    default:
      return 0;
  }
}

// Table-driven CRC-32 whose start value and final XOR are all ones. The low byte of the running
// value, XORed with the input byte, picks the table entry.
uint32_t crc32(std::span<const uint8_t> b) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = kCrcTable[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t fingerPrint(std::span<const uint8_t> b) { return crc32(b) ^ kFingerprintXor; }

Status foreachAttr(std::span<const uint8_t> attrs, const AttrVisitor& visit) {
  base::ByteReader r(attrs);
  while (r.remaining() > 0) {
    if (r.remaining() < 4) return base::fail(ErrMalformedAttrs());
    const uint16_t type = r.u16be();  // attribute type
    const uint16_t len = r.u16be();   // value length, unpadded
    // Rounds the length up to a multiple of four, e.g. 5 becomes 8 and 8 stays 8. The visitor sees
    // only the unpadded len bytes.
    const std::size_t padded = (static_cast<std::size_t>(len) + 3) & ~std::size_t{3};
    if (padded > r.remaining()) return base::fail(ErrMalformedAttrs());
    auto value = r.bytes(padded).first(len);
    // The first failing visit stops the walk, and its status is returned unchanged.
    if (auto st = visit(type, value); !st) return st;
  }
  return base::ok();
}

Result<netip::AddrPort> xorMappedAddress(const TxID& tx, std::span<const uint8_t> value) {
  return decode_address(value, &tx);
}

Result<netip::AddrPort> mappedAddress(std::span<const uint8_t> value) { return decode_address(value, nullptr); }

}  // namespace detail

}  // namespace zenmar::stun
