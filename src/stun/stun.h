// STUN (RFC 5389) for finding our own public UDP addresses: one fixed
// binding request, the parser of binding success responses, the parser
// that recognises our own request when a NAT hairpins it back to us, and
// the classifier that tells STUN datagrams apart on the shared socket.
//
// No server role, no MESSAGE-INTEGRITY, no retransmission (timing and
// retries belong to netcheck). Every read of datagram bytes is bounds
// checked; parsing allocates nothing beyond the returned address.
//
// Failures carry the exact texts the rest of the agent and the logs use;
// each is also a sentinel testable with base::is (ErrNotSTUN() etc.).
//
// Thread safety: every function is pure (NewTxID draws from the system's
// random source) and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "netip/addr_port.h"

namespace zenmar::stun {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kRequestSize = 40;
inline constexpr uint32_t kMagicCookie = 0x2112A442;

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// Code point of the pre-RFC 5389 drafts; some servers still send it.
inline constexpr uint16_t kAttrXorMappedAddressOld = 0x8020;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;

// The SOFTWARE value that marks a request as one of ours (8 bytes, so the
// attribute needs no padding).
inline constexpr std::string_view kSoftware = "zenmarsv";

// The 12-byte transaction identifier of STUN requests and of ping probes,
// compared byte for byte.
using TxID = std::array<uint8_t, 12>;

struct TxIDHash {
  // Identifiers are drawn at random: their first bytes are a good hash
  // (and the tables keyed by them hold only our own identifiers).
  std::size_t operator()(const TxID& tx) const {
    std::size_t h;
    std::memcpy(&h, tx.data(), sizeof h);
    return h;
  }
};

// A fresh identifier from the system's CSPRNG. A failing random source
// ends the process: identifiers must not be guessable by an off-path host.
TxID NewTxID();

// Lower-case hex of an identifier (for logs and test messages).
std::string String(const TxID& tx);

// At least 20 bytes, first byte below 64 (the two top bits of a STUN type
// are zero) and the magic cookie at bytes 4..7. Nothing else is checked.
bool Is(std::span<const uint8_t> datagram);

// Our binding request (40 bytes): header, SOFTWARE "zenmarsv", FINGERPRINT.
std::array<uint8_t, kRequestSize> Request(const TxID& tx);

struct Response {
  TxID tx{};
  // The reflexive address; an IPv4-mapped IPv6 address comes back as IPv4.
  netip::AddrPort addr;
};

// A binding success response: XOR-MAPPED-ADDRESS (either code point,
// the last one wins) or else MAPPED-ADDRESS. The response's own
// FINGERPRINT is not verified.
Result<Response> ParseResponse(std::span<const uint8_t> datagram);

// Succeeds only for a request built by Request() (our own, come back
// through a hairpinning NAT), returning its identifier.
Result<TxID> ParseBindingRequest(std::span<const uint8_t> datagram);

// Error identities.
const Error& ErrNotSTUN();            // "response is not a STUN packet"
const Error& ErrNotResponse();        // "STUN packet is not a response"
const Error& ErrMalformedAttrs();     // "STUN response has malformed attributes"
const Error& ErrNotBindingRequest();  // "STUN request not a binding request"
const Error& ErrNonSoftware();        // "STUN request came from non software"
const Error& ErrNoFingerprint();      // "STUN request didn't end in fingerprint"
const Error& ErrBogusFingerprint();   // "STUN request had bogus fingerprint"

// Building blocks with rules of their own, exposed for tests and fuzzing.
namespace detail {

// Address length of a family byte: 1 -> 4, 2 -> 16, else 0.
std::size_t familyAddrLen(uint8_t family);

// CRC-32 (IEEE 802.3, zlib's) of b, XORed with 0x5354554E ("STUN").
uint32_t fingerPrint(std::span<const uint8_t> b);

// Plain CRC-32 (IEEE 802.3 polynomial, reflected, as zlib computes it).
uint32_t crc32(std::span<const uint8_t> b);

using AttrVisitor = std::function<Status(uint16_t type, std::span<const uint8_t> value)>;
// Walks type-length-value attributes padded to 4 bytes; any attribute that
// does not fit (padding included) fails with ErrMalformedAttrs().
Status foreachAttr(std::span<const uint8_t> attrs, const AttrVisitor& visit);

// Address attribute values; tx is the transaction the XOR form is keyed with.
Result<netip::AddrPort> xorMappedAddress(const TxID& tx, std::span<const uint8_t> value);
Result<netip::AddrPort> mappedAddress(std::span<const uint8_t> value);

}  // namespace detail

}  // namespace zenmar::stun
