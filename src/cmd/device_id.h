// The device record id named by the -d option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zenmar::cmd {

// Parses a hardware address in any usual notation (6, 8 or 20 bytes; colon,
// hyphen or dotted groups) and returns the big-endian number in its bytes
// 2 to 5 (bytes 0 and 1 are ignored, so 00:00:00:00:00:0b names the same
// record as 68:a3:00:00:00:0b); nullopt when the text is no hardware address.
std::optional<uint64_t> ParseDeviceID(const std::string& text);

}  // namespace zenmar::cmd
