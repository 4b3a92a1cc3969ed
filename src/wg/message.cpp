/*
 * Converts WireGuard handshake, cookie-reply and data-message headers between their structs and
 * little-endian wire bytes. classify looks only at the 4-byte header and the length, so a caller
 * can pick the matching decode_* function. Each decoder checks the length again before reading,
 * reads fields in wire order through a ByteReader, and returns nullopt if the header word differs
 * or the reader fails. Encoders write the same header through put_header, then the fields, into a
 * span whose static extent is the message size.
 */
#include "wg/message.h"

#include "base/bytes.h"

namespace zenmar::wg {
namespace {

// Type byte and three reserved zero bytes, read as one little-endian word.
bool header_ok(base::ByteReader& r, MessageType type) {
  uint32_t word = r.u32le();  // type (low byte) + reserved zeros
  // The reserved bytes are the upper 24 bits of the word, so one comparison rejects a wrong type
  // and any nonzero reserved byte; bytes 01 00 01 00 read as 0x00010001, not 1.
  return r.ok() && word == static_cast<uint32_t>(type);
}

void put_header(base::ByteWriter& w, MessageType type) {
  w.u8(static_cast<uint8_t>(type));  // message type
  w.zeros(3);                        // reserved
}

}  // namespace

std::optional<MessageType> classify(std::span<const uint8_t> d) {
  // The size test comes first, so d[1..3] are only read when the four header bytes exist.
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return std::nullopt;
  switch (d[0]) {
    case 1:
      if (d.size() == kInitiationSize) return MessageType::Initiation;
      break;
    case 2:
      if (d.size() == kResponseSize) return MessageType::Response;
      break;
    case 3:
      if (d.size() == kCookieReplySize) return MessageType::CookieReply;
      break;
    case 4:
      // Data messages vary in length, so only the minimum is checked: 16 header bytes plus a
      // 16-byte tag, the size of a keepalive.
      if (d.size() >= kTransportMinSize) return MessageType::Transport;
      break;
    default:
      break;
  }
  // Unknown types and known types with a wrong length both end here.
  return std::nullopt;
}

void encode(const Initiation& m, std::span<uint8_t, kInitiationSize> out) {
  // The writes below must fill the fixed extent exactly: 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148.
  base::ByteWriter w(out);
  put_header(w, MessageType::Initiation);
  w.u32le(m.sender);           // sender index
  w.bytes(m.ephemeral);        // unencrypted ephemeral public key
  w.bytes(m.sealed_static);    // initiator's static key + tag
  w.bytes(m.sealed_timestamp); // TAI64N + tag
  w.bytes(m.mac1);
  w.bytes(m.mac2);
}

void encode(const Response& m, std::span<uint8_t, kResponseSize> out) {
  // Header, two indices, key, tag and two macs: 4 + 4 + 4 + 32 + 16 + 16 + 16 = 92.
  base::ByteWriter w(out);
  put_header(w, MessageType::Response);
  w.u32le(m.sender);        // sender index
  w.u32le(m.receiver);      // the initiator's sender index
  w.bytes(m.ephemeral);     // unencrypted ephemeral public key
  w.bytes(m.sealed_empty);  // tag over the empty payload
  w.bytes(m.mac1);
  w.bytes(m.mac2);
}

void encode(const CookieReply& m, std::span<uint8_t, kCookieReplySize> out) {
  // Header, index, nonce and sealed cookie: 4 + 4 + 24 + 32 = 64.
  base::ByteWriter w(out);
  put_header(w, MessageType::CookieReply);
  w.u32le(m.receiver);       // sender index of the message answered
  w.bytes(m.nonce);          // random 24-byte XChaCha nonce
  w.bytes(m.sealed_cookie);  // cookie + tag
}

void encode_transport_header(const TransportHeader& h, std::span<uint8_t, kTransportHeaderSize> out) {
  base::ByteWriter w(out);
  put_header(w, MessageType::Transport);
  w.u32le(h.receiver);  // receiver's index of the keypair
  w.u64le(h.counter);   // nonce counter
}

std::optional<Initiation> decode_initiation(std::span<const uint8_t> d) {
  // The exact-length check keeps every read below inside d.
  if (d.size() != kInitiationSize) return std::nullopt;
  base::ByteReader r(d);
  if (!header_ok(r, MessageType::Initiation)) return std::nullopt;
  Initiation m;
  m.sender = r.u32le();
  r.copy_to(m.ephemeral);
  r.copy_to(m.sealed_static);
  r.copy_to(m.sealed_timestamp);
  r.copy_to(m.mac1);
  r.copy_to(m.mac2);
  if (!r.ok()) return std::nullopt;
  return m;
}

std::optional<Response> decode_response(std::span<const uint8_t> d) {
  if (d.size() != kResponseSize) return std::nullopt;
  base::ByteReader r(d);
  if (!header_ok(r, MessageType::Response)) return std::nullopt;
  Response m;
  m.sender = r.u32le();
  m.receiver = r.u32le();
  r.copy_to(m.ephemeral);
  r.copy_to(m.sealed_empty);
  r.copy_to(m.mac1);
  r.copy_to(m.mac2);
  if (!r.ok()) return std::nullopt;
  return m;
}

std::optional<CookieReply> decode_cookie_reply(std::span<const uint8_t> d) {
  if (d.size() != kCookieReplySize) return std::nullopt;
  base::ByteReader r(d);
  if (!header_ok(r, MessageType::CookieReply)) return std::nullopt;
  CookieReply m;
  m.receiver = r.u32le();
  r.copy_to(m.nonce);
  r.copy_to(m.sealed_cookie);
  if (!r.ok()) return std::nullopt;
  return m;
}

std::optional<TransportHeader> decode_transport_header(std::span<const uint8_t> d) {
  // Only the 16 header bytes are read; the sealed payload and tag after them stay in d for the
  // caller.
  if (d.size() < kTransportMinSize) return std::nullopt;
  base::ByteReader r(d);
  if (!header_ok(r, MessageType::Transport)) return std::nullopt;
  TransportHeader h;
  h.receiver = r.u32le();
  h.counter = r.u64le();
  if (!r.ok()) return std::nullopt;
  return h;
}

}  // namespace zenmar::wg
