/*
 * Parses hardware addresses in pair or dotted-group notation, prints them as colon-separated
 * lower-case hex, and maps between a 6-byte address, the peer id in its last four bytes and an
 * IPv6 link-local address.
 */
#include "mac/hardware_addr.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace zenmar::mac {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at s[0..1]; when sep is not 0 and a third character
// follows, it must be sep.
bool hex_pair(std::string_view s, char sep, uint8_t* out) {
  if (s.size() < 2) return false;
  if (sep != 0 && s.size() > 2 && s[2] != sep) return false;
  int hi = hex_value(s[0]), lo = hex_value(s[1]);
  if (hi < 0 || lo < 0) return false;
  *out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

bool valid_length(size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

Result<HardwareAddr> HardwareAddr::Parse(std::string_view s) {
  auto invalid = [s] { return base::fail(errorf("address %s: invalid MAC address", s)); };
  // 14 characters is the shortest valid form, "xxxx.xxxx.xxxx", and the guard also makes s[2] and
  // s[4] readable.
  if (s.size() < 14) return invalid();
  std::vector<uint8_t> b;
  if (s[2] == ':' || s[2] == '-') {
    // n pairs take 3n-1 characters, so 17 characters give 6 bytes; a trailing separator breaks the
    // count.
    if ((s.size() + 1) % 3 != 0) return invalid();
    size_t n = (s.size() + 1) / 3;
    if (!valid_length(n)) return invalid();
    b.resize(n);
    // Each pair but the last must be followed by the separator found at s[2], which rejects mixed
    // separators.
    for (size_t x = 0, i = 0; x < n; ++x, i += 3)
      if (!hex_pair(s.substr(i), s[2], &b[x])) return invalid();
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return invalid();
    // g groups of four take 5g-1 characters and hold 2g bytes: 14 characters give 3 groups, 6
    // bytes.
    size_t n = 2 * (s.size() + 1) / 5;
    if (!valid_length(n)) return invalid();
    b.resize(n);
    for (size_t x = 0, i = 0; x < n; x += 2, i += 5) {
      if (!hex_pair(s.substr(i, 2), 0, &b[x]) || !hex_pair(s.substr(i + 2), s[4], &b[x + 1])) return invalid();
    }
  } else {
    return invalid();
  }
  return HardwareAddr(std::move(b));
}

std::string HardwareAddr::String() const {
  std::string out;
  for (size_t i = 0; i < b_.size(); ++i) {
    if (i > 0) out += ':';
    out += base::sprintf("%02x", b_[i]);
  }
  return out;
}

Status HardwareAddr::UnmarshalText(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return base::fail(parsed.error());
  // Bytes past the current size are dropped; a failed parse returns before any copy.
  size_t n = std::min(b_.size(), parsed->b_.size());
  std::copy_n(parsed->b_.begin(), n, b_.begin());
  return base::ok();
}

uint64_t HardwareAddr::PeerID() const {
  return static_cast<uint64_t>(b_[2]) << 24 | static_cast<uint64_t>(b_[3]) << 16 | static_cast<uint64_t>(b_[4]) << 8 |
         static_cast<uint64_t>(b_[5]);
}

netip::Addr HardwareAddr::ToIPv6() const {
  std::array<uint8_t, 16> ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 0};
  // Example: 0x68 becomes 0x6a.
  ip[8] = b_[0] ^ 0x02;  // universal/local bit flipped
  ip[9] = b_[1];
  ip[10] = b_[2];
  ip[13] = b_[3];
  ip[14] = b_[4];
  ip[15] = b_[5];
  return netip::Addr::from16(ip);
}

HardwareAddr FromPeerID(uint64_t id) {
  // Example: id 0xABCD123400000007 gives 0x12|0x68 = 0x7a and 0x34|0xA3 = 0xb7, the rest
  // 00:00:00:07.
  return HardwareAddr({
      static_cast<uint8_t>(((id >> 40) & 0xFF) | kPrefix0),
      static_cast<uint8_t>(((id >> 32) & 0xFF) | kPrefix1),
      static_cast<uint8_t>(id >> 24),
      static_cast<uint8_t>(id >> 16),
      static_cast<uint8_t>(id >> 8),
      static_cast<uint8_t>(id),
  });
}

}  // namespace zenmar::mac
