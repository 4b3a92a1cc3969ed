// WireGuard's four message types, field by field (all integers little-endian):
//
//   1 handshake initiation  148 bytes  type, 3 zero bytes, sender, ephemeral,
//                                      sealed static (32+16), sealed timestamp
//                                      (12+16), mac1, mac2
//   2 handshake response     92 bytes  type, 3 zero bytes, sender, receiver,
//                                      ephemeral, sealed empty (0+16), mac1, mac2
//   3 cookie reply           64 bytes  type, 3 zero bytes, receiver, nonce (24),
//                                      sealed cookie (16+16)
//   4 transport data      >= 32 bytes  type, 3 zero bytes, receiver, counter (64),
//                                      sealed packet (n+16)
//
// Decoders accept exactly these sizes (types 1-3) or at least the minimum
// (type 4) with zero reserved bytes; anything else is rejected. They copy
// nothing out of a data message: its payload stays where it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wg/noise.h"

namespace zenmar::wg {

enum class MessageType : uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagSize;  // a keepalive
// Where mac1 and mac2 start in the handshake messages: mac1 covers the bytes
// before it, mac2 the bytes before mac2 (mac1 included).
inline constexpr std::size_t kInitiationMac1Offset = 116;
inline constexpr std::size_t kResponseMac1Offset = 60;

struct Initiation {
  uint32_t sender = 0;
  Key ephemeral{};
  std::array<uint8_t, kKeySize + kTagSize> sealed_static{};
  std::array<uint8_t, kTimestampSize + kTagSize> sealed_timestamp{};
  Mac mac1{};
  Mac mac2{};
};

struct Response {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  Key ephemeral{};
  std::array<uint8_t, kTagSize> sealed_empty{};
  Mac mac1{};
  Mac mac2{};
};

struct CookieReply {
  uint32_t receiver = 0;
  XNonce nonce{};
  std::array<uint8_t, kCookieSize + kTagSize> sealed_cookie{};
};

// A view of a transport data message.
struct TransportHeader {
  uint32_t receiver = 0;
  uint64_t counter = 0;
};

// The type of a datagram whose reserved bytes are zero and whose length
// fits that type; nullopt for anything else.
std::optional<MessageType> classify(std::span<const uint8_t> datagram);

void encode(const Initiation& m, std::span<uint8_t, kInitiationSize> out);
void encode(const Response& m, std::span<uint8_t, kResponseSize> out);
void encode(const CookieReply& m, std::span<uint8_t, kCookieReplySize> out);
// Writes the 16-byte header of a data message.
void encode_transport_header(const TransportHeader& h, std::span<uint8_t, kTransportHeaderSize> out);

std::optional<Initiation> decode_initiation(std::span<const uint8_t> datagram);
std::optional<Response> decode_response(std::span<const uint8_t> datagram);
std::optional<CookieReply> decode_cookie_reply(std::span<const uint8_t> datagram);
std::optional<TransportHeader> decode_transport_header(std::span<const uint8_t> datagram);

}  // namespace zenmar::wg
