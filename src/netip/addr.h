// IP addresses as values: IPv4, IPv6 (with an optional zone) or absent.
//
// Text forms follow the conventions every peer of ours uses on the wire:
// dotted decimal for IPv4 (no leading zeros accepted), RFC 5952 for IPv6
// (lower case, longest run of two or more zero groups compressed, the first
// one on a tie), "::ffff:1.2.3.4" for IPv4-mapped IPv6, "%zone" appended.
// The absent (default) address prints as the empty text.
//
// Addresses are small immutable values: copy them freely, use them as keys
// of ordered and hashed containers. Thread-compatible.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenmar::netip {

class Prefix;

class Addr {
 public:
  // The absent address: !is_valid(), text "".
  Addr() = default;

  static Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr from4(std::span<const uint8_t, 4> bytes);
  // An IPv6 address from its 16 bytes (IPv4-mapped ones stay IPv6).
  static Addr from16(std::span<const uint8_t, 16> bytes);
  // 4 bytes give IPv4, 16 bytes IPv6, any other length the absent address.
  static Addr from_slice(std::span<const uint8_t> bytes);
  static Addr ipv6_unspecified() { return from16(std::array<uint8_t, 16>{}); }
  static Addr ipv4_unspecified() { return v4(0, 0, 0, 0); }
  static Addr ipv6_loopback();

  // Parses "1.2.3.4", "fd00::1", "::ffff:1.2.3.4", "fe80::1%eth0".
  static Result<Addr> parse(std::string_view text);

  bool is_valid() const { return kind_ != Kind::None; }
  bool is_4() const { return kind_ == Kind::V4; }
  bool is_6() const { return kind_ == Kind::V6; }
  // An IPv6 address in ::ffff:0:0/96.
  bool is_4in6() const;
  // 0 for the absent address, 32 for IPv4, 128 for IPv6.
  int bit_len() const;

  const std::string& zone() const { return zone_; }
  // The same address with a zone; IPv4 and absent addresses take none.
  Addr with_zone(std::string zone) const;

  // The IPv4 address of an IPv4-mapped IPv6 address, otherwise unchanged.
  Addr unmap() const;

  // The address bytes: 4 for IPv4, 16 for IPv6 (as16 maps IPv4 into ::ffff:0:0/96).
  std::array<uint8_t, 4> as4() const;
  const std::array<uint8_t, 16>& as16() const { return bytes_; }

  bool is_unspecified() const;
  bool is_loopback() const;
  bool is_multicast() const;
  bool is_link_local_unicast() const;
  bool is_link_local_multicast() const;
  // RFC 1918 (10/8, 172.16/12, 192.168/16) and RFC 4193 (fc00::/7).
  bool is_private() const;
  bool is_global_unicast() const;

  // The prefix of the given length that contains this address (host bits cleared).
  Result<Prefix> prefix(int bits) const;

  std::string String() const;

  // Absent < IPv4 < IPv6, then by address value, then by zone.
  std::strong_ordering operator<=>(const Addr& other) const;
  bool operator==(const Addr& other) const = default;

  size_t hash() const;

 private:
  enum class Kind : uint8_t { None, V4, V6 };
  std::array<uint8_t, 16> bytes_{};  // IPv4 kept in its ::ffff:a.b.c.d form
  Kind kind_ = Kind::None;
  std::string zone_;
};

}  // namespace zenmar::netip

template <>
struct std::hash<zenmar::netip::Addr> {
  size_t operator()(const zenmar::netip::Addr& a) const { return a.hash(); }
};
