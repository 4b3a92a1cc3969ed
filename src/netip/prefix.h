// IP prefixes: an address and a prefix length ("10.1.0.0/16").
//
// The address is kept as given: "10.1.0.5/16" stays "10.1.0.5/16" (the
// subnet address of a member travels this way); masked() clears host bits.
// The absent (default) prefix prints as the empty text.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netip/addr.h"

namespace zenmar::netip {

class Prefix {
 public:
  Prefix() = default;
  // A prefix of addr with `bits` bits; absent when bits is out of range for
  // the address family or addr is absent. Any zone is dropped.
  Prefix(Addr addr, int bits);

  // Parses "10.1.0.0/16", "fd00::5/64"; zones are refused.
  static Result<Prefix> parse(std::string_view text);

  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool is_valid() const { return bits_ >= 0; }
  bool is_single_ip() const { return is_valid() && bits_ == addr_.bit_len(); }

  // The same prefix with the host bits of its address cleared.
  Prefix masked() const;
  // True when addr lies in this prefix; an IPv4 address never lies in an
  // IPv6 prefix and the other way round (IPv4-mapped addresses included),
  // and an address with a zone lies in none.
  bool contains(const Addr& addr) const;
  bool overlaps(const Prefix& other) const;

  std::string String() const;

  std::strong_ordering operator<=>(const Prefix& other) const;
  bool operator==(const Prefix& other) const = default;
  size_t hash() const;

 private:
  Addr addr_;
  int bits_ = -1;
};

}  // namespace zenmar::netip

template <>
struct std::hash<zenmar::netip::Prefix> {
  size_t operator()(const zenmar::netip::Prefix& p) const { return p.hash(); }
};
