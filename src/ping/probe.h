// The 28-byte ping/pong probe that measures paths between members, over a
// direct UDP address or through a relay node. Multi-byte integers are
// little-endian on every host:
//
//   0   1  leading byte, 0
//   1   1  kind: 0 ping, 1 pong
//   2   4  magic F0 9F 91 8B
//   6   2  reserved, 0
//   8  12  transaction identifier, chosen by the pinger, echoed in the pong
//  20   8  peer id of the member that sent this packet
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "stun/stun.h"

namespace zenmar::ping {

using stun::TxID;

inline constexpr std::size_t kPacketSize = 28;
inline constexpr std::array<uint8_t, 4> kMagic = {0xF0, 0x9F, 0x91, 0x8B};

enum class Kind : uint8_t { Ping = 0, Pong = 1 };

struct Packet {
  uint8_t lead = 0;
  uint8_t kind = 0;  // 0 ping; any other value is taken as a pong
  std::array<uint8_t, 4> magic{};
  uint16_t reserved = 0;
  TxID tx{};
  uint64_t sender = 0;
  bool is_pong() const { return kind != 0; }
};

// At least 28 bytes, first byte below 64 and the magic at bytes 2..5. A
// STUN message never matches: its bytes 2..5 are its length and half of
// its cookie.
bool Is(std::span<const uint8_t> datagram);

std::array<uint8_t, kPacketSize> Encode(Kind kind, const TxID& tx, uint64_t sender);

// Reads the six fields (the magic is not checked again: Is() did that).
// Fails with ErrShortPacket() when fewer than 28 bytes are given.
Result<Packet> Decode(std::span<const uint8_t> datagram);

// "unexpected EOF": the probe ended before its last field.
const Error& ErrShortPacket();

}  // namespace zenmar::ping
