// The 14-byte relay header in front of every relayed packet:
//   0   6  destination hardware address (68:a3:...)
//   6   6  source hardware address (68:a3:...)
//   12  2  type 0x89F5, most significant byte first
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "logger/logger.h"

namespace zenmar::relay {

inline constexpr std::size_t kHeaderSize = 14;
inline constexpr uint16_t kRelayType = 0x89F5;
// A frame carries at most 65535 bytes; the header takes 14 of them.
inline constexpr std::size_t kMaxPacket = 65535 - kHeaderSize;

using MacBytes = std::array<uint8_t, 6>;

struct Addrs {
  MacBytes src, dst;
};

// Accepts a header of at least 14 bytes with type 0x89F5 whose two
// addresses both begin 68:a3; logs "not ethernet frame" (info) or "parse
// mac fail" (warning) when it refuses.
std::optional<Addrs> Is(std::span<const uint8_t> header, const logger::Logs& logs);

std::array<uint8_t, kHeaderSize> BuildHeader(const MacBytes& dst, const MacBytes& src);

}  // namespace zenmar::relay
