/*
 * Parses and prints IP addresses and answers questions about them. Addr::parse picks the family
 * from the first '.', ':' or '%' in the text and hands off to parse4 or parse6. Both report
 * failures through parse_error, so every message starts with "ParseAddr(". Every address lives in
 * a 16-byte array, with IPv4 at bytes 12..15 behind 0xff 0xff, so as16, comparison and hashing
 * treat both families alike. kind_ keeps an IPv4 address distinct from its IPv4-mapped IPv6 twin,
 * and String reverses parsing through string4 and string6.
 */
#include "netip/addr.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "netip/prefix.h"

namespace zenmar::netip {
namespace {

// Formats the error with the whole input and, when given, the remainder of the text where parsing
// stopped.
Error parse_error(std::string_view text, std::string_view why, std::string_view at = {}) {
  if (at.empty()) return errorf("ParseAddr(%q): %s", text, why);
  return errorf("ParseAddr(%q): %s (at %q)", text, why, at);
}

// Returns the digit's value 0..15, or -1 for a non-hex character; parse6 uses the -1 to end a
// field.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, exactly four fields of 0..255 without leading zeros
// (a leading zero is octal to some parsers, so it is refused outright).
Result<std::array<uint8_t, 4>> parse4(std::string_view full, std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  int field = 0;
  int value = 0;
  int digits = 0;
  // Runs one step past the end so the final field is closed by the same code as a dot.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (digits == 0) return tl::unexpected(parse_error(full, "IPv4 field must have at least one digit", s.substr(pos)));
      // A dot after the fourth field, as in "1.2.3.4.", is the one that makes the address too
      // long.
      if (field == 3 && i != s.size()) return tl::unexpected(parse_error(full, "IPv4 address too long"));
      out[static_cast<size_t>(field++)] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
      pos = i + 1;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return tl::unexpected(parse_error(full, "unexpected character", s.substr(i)));
    // Reached only when a second digit follows a lone 0, so "0" is accepted while "04" is not.
    if (digits == 1 && value == 0) return tl::unexpected(parse_error(full, "IPv4 field has octet with leading zero"));
    value = value * 10 + (c - '0');
    ++digits;
    // Checked after every digit, so value never grows past 2559 before the error.
    if (value > 255) return tl::unexpected(parse_error(full, "IPv4 field has value >255"));
  }
  // Fewer than four closed fields, e.g. "1.2.3", ends here with field == 3.
  if (field < 4) return tl::unexpected(parse_error(full, "IPv4 address too short"));
  return out;
}

Result<Addr> parse6(std::string_view full) {
  std::string_view s = full;
  std::string zone;
  // Everything after the first '%' is the zone; it is split off before any hex parsing, and the
  // address part is parsed alone.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return tl::unexpected(parse_error(full, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;       // bytes filled
  // A leading "::" is consumed here because the loop below only recognises "::" after a field.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  // Each pass reads one 16-bit field into two bytes; i < 16 stops at a full address, and any text
  // still left is rejected below as trailing garbage.
  while (!s.empty() && i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    while (off < s.size() && hex_value(s[off]) >= 0) {
      // A fifth hex digit ends parsing; four digits then a dot still reach the IPv4 branch, where
      // parse4 rejects a value over 255.
      if (off == 4) return tl::unexpected(parse_error(full, "each colon-separated field must have at most 4 hex digits", s));
      acc = acc * 16 + static_cast<unsigned>(hex_value(s[off]));
      ++off;
    }
    // A dot after a hex-looking run means the field was really the start of dotted decimal, so
    // parse4 reparses s from that field's start.
    if (off < s.size() && s[off] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (ellipsis < 0 && i != 12) return tl::unexpected(parse_error(full, "embedded IPv4 address must replace the final 2 fields of the address", s));
      if (i + 4 > 16) return tl::unexpected(parse_error(full, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      auto v4 = parse4(full, s);
      if (!v4) return tl::unexpected(v4.error());
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<ptrdiff_t>(i));
      i += 4;
      s = {};
      break;
    }
    if (off == 0) return tl::unexpected(parse_error(full, "each colon-separated field must have at least one digit", s));
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // After a field only a colon may follow, and a lone trailing colon, as in "fe80::1:", is
    // refused next.
    if (s[0] != ':') return tl::unexpected(parse_error(full, "unexpected character, want colon", s));
    if (s.size() == 1) return tl::unexpected(parse_error(full, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    // A second colon straight after the first records where the zeros go, as a byte index into ip.
    if (s[0] == ':') {
      if (ellipsis >= 0) return tl::unexpected(parse_error(full, "multiple :: in address", s));
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return tl::unexpected(parse_error(full, "trailing garbage after address", s));
  // Fewer than 16 bytes is legal only with "::". Example "fd00::5": ellipsis is 2 and i is 4, so n
  // = 12; bytes 2..3 move to 14..15 and bytes 2..13 become zero.
  if (i < 16) {
    if (ellipsis < 0) return tl::unexpected(parse_error(full, "address string too short"));
    size_t n = 16 - i;
    auto e = static_cast<size_t>(ellipsis);
    std::move_backward(ip.begin() + static_cast<ptrdiff_t>(e), ip.begin() + static_cast<ptrdiff_t>(i), ip.end());
    std::fill(ip.begin() + static_cast<ptrdiff_t>(e), ip.begin() + static_cast<ptrdiff_t>(e + n), 0);
  } else if (ellipsis >= 0) {
    return tl::unexpected(parse_error(full, "the :: must expand to at least one field of zeros"));
  }
  return Addr::from16(ip).with_zone(std::move(zone));
}

std::string string4(const std::array<uint8_t, 16>& b) {
  return base::sprintf("%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
}

std::string string6(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  // Longest run of at least two zero groups; the first one wins a tie.
  int best_start = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    // The strict > keeps the earlier run on a tie, and >= 2 leaves a single zero group printed as
    // "0".
    if (j - k >= 2 && j - k > best_len) {
      best_start = k;
      best_len = j - k;
    }
    k = j;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's ++k then lands on the first group after it.
      k += best_len - 1;
      continue;
    }
    // No colon right after "::", whose second colon already separates; with best_start -1 the sum
    // is -1 and never matches.
    if (k > 0 && k != best_start + best_len) out += ':';
    out += base::sprintf("%x", g[k]);
  }
  return out;
}

}  // namespace

Addr Addr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return from4(bytes);
}

// Writing 0xff at bytes 10 and 11 makes as16 yield the ::ffff:a.b.c.d form, while kind V4 keeps
// this unequal to a parsed mapped address.
Addr Addr::from4(std::span<const uint8_t, 4> bytes) {
  Addr a;
  a.kind_ = Kind::V4;
  a.bytes_[10] = 0xff;
  a.bytes_[11] = 0xff;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  return a;
}

Addr Addr::from16(std::span<const uint8_t, 16> bytes) {
  Addr a;
  a.kind_ = Kind::V6;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

Addr Addr::from_slice(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return from4(bytes.first<4>());
  if (bytes.size() == 16) return from16(bytes.first<16>());
  return {};
}

Addr Addr::ipv6_loopback() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return from16(b);
}

Result<Addr> Addr::parse(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '.': {
        auto v4 = parse4(text, text);
        if (!v4) return tl::unexpected(v4.error());
        return from4(*v4);
      }
      case ':':
        return parse6(text);
      case '%':
        return tl::unexpected(parse_error(text, "missing IPv6 address"));
      default:
        break;
    }
  }
  return tl::unexpected(parse_error(text, "unable to parse IP"));
}

bool Addr::is_4in6() const {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Only kind V6 qualifies; an IPv4 value holds the same 12 leading bytes but is not mapped.
  return kind_ == Kind::V6 && std::memcmp(bytes_.data(), mapped, 12) == 0;
}

int Addr::bit_len() const {
  switch (kind_) {
    case Kind::V4: return 32;
    case Kind::V6: return 128;
    default: return 0;
  }
}

Addr Addr::with_zone(std::string zone) const {
  Addr a = *this;
  if (kind_ == Kind::V6) a.zone_ = std::move(zone);
  return a;
}

Addr Addr::unmap() const {
  if (!is_4in6()) return *this;
  return from4(std::span<const uint8_t, 4>(bytes_.data() + 12, 4));
}

std::array<uint8_t, 4> Addr::as4() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

bool Addr::is_unspecified() const {
  if (kind_ == Kind::None) return false;
  // Looks only at the four address bytes, since bytes 10 and 11 of an IPv4 value are 0xff.
  if (kind_ == Kind::V4) return as4() == std::array<uint8_t, 4>{};
  return bytes_ == std::array<uint8_t, 16>{};
}

bool Addr::is_loopback() const {
  if (kind_ == Kind::V4) return bytes_[12] == 127;
  // The loopback is given this address's zone so that the defaulted == ignores the zone.
  if (kind_ == Kind::V6) return *this == ipv6_loopback().with_zone(zone_);
  return false;
}

bool Addr::is_multicast() const {
  if (kind_ == Kind::V4) return (bytes_[12] & 0xf0) == 0xe0;
  if (kind_ == Kind::V6) return bytes_[0] == 0xff;
  return false;
}

bool Addr::is_link_local_unicast() const {
  if (kind_ == Kind::V4) return bytes_[12] == 169 && bytes_[13] == 254;
  if (kind_ == Kind::V6) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::is_link_local_multicast() const {
  if (kind_ == Kind::V4) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  if (kind_ == Kind::V6) return bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
  return false;
}

bool Addr::is_private() const {
  if (kind_ == Kind::V4) {
    uint8_t a = bytes_[12], b = bytes_[13];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  if (kind_ == Kind::V6) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::is_global_unicast() const {
  if (kind_ == Kind::None) return false;
  if (kind_ == Kind::V4 && as4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !is_unspecified() && !is_loopback() && !is_multicast() && !is_link_local_unicast();
}

Result<Prefix> Addr::prefix(int bits) const {
  // An absent address gives an absent prefix as a success value, not an error.
  if (!is_valid()) return Prefix();
  if (bits < 0 || bits > bit_len()) return tl::unexpected(errorf("prefix length %d too large for IPv%d", bits, is_4() ? 4 : 6));
  return Prefix(*this, bits).masked();
}

std::string Addr::String() const {
  switch (kind_) {
    case Kind::None:
      return "";
    case Kind::V4:
      return string4(bytes_);
    case Kind::V6:
      break;
  }
  // A mapped address prints its last four bytes in dotted decimal behind "::ffff:", which parse6
  // reads back through its embedded IPv4 branch.
  std::string out = is_4in6() ? "::ffff:" + string4(bytes_) : string6(bytes_);
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& other) const {
  // bit_len ranks the families as 0 absent, 32 IPv4 and 128 IPv6, so every IPv4 value sorts before
  // any IPv6 one.
  if (auto c = bit_len() <=> other.bit_len(); c != 0) return c;
  if (int c = std::memcmp(bytes_.data(), other.bytes_.data(), 16); c != 0) return c <=> 0;
  return zone_ <=> other.zone_;
}

size_t Addr::hash() const {
  // FNV-1a over the kind, the bytes and the zone.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  // Mixing in the kind makes an IPv4 value and its mapped IPv6 form hash apart, as == tells them
  // apart.
  mix(static_cast<uint8_t>(kind_));
  for (uint8_t b : bytes_) mix(b);
  for (char c : zone_) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

}  // namespace zenmar::netip
