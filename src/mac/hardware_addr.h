// Hardware addresses and the device identities derived from a peer id.
//
// A member of a subnet is named by its peer id (the 64-bit id of its device
// record), by the 6-byte hardware address 68:a3:xx:xx:xx:xx built from it
// (relay headers, the -d option, the status view) and by the IPv6 link-local
// address built from that (modified EUI-64, RFC 4291 appendix A). The scheme
// carries 32-bit ids: bits 32..47 are ORed into the fixed prefix and bits
// 48..63 are dropped.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/addr.h"

namespace zenmar::mac {

// First two bytes of every member's hardware address.
inline constexpr uint8_t kPrefix0 = 0x68;
inline constexpr uint8_t kPrefix1 = 0xA3;

class HardwareAddr {
 public:
  HardwareAddr() = default;
  explicit HardwareAddr(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}

  // Parses 6, 8 or 20 bytes written as colon- or hyphen-separated pairs of
  // hex digits ("68:a3:00:00:00:0b", "68-A3-00-00-00-0B") or as dot-separated
  // groups of four ("68a3.0000.000b").
  static Result<HardwareAddr> Parse(std::string_view text);

  // Lower-case hex pairs joined by ":"; "" for an empty address.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses like Parse and copies the bytes into the existing storage, at
  // most as many as it already holds (an empty address stays empty; use
  // Parse for a fresh one).
  Status UnmarshalText(std::string_view text);

  // The peer id carried in bytes 2..5 (big-endian); bytes 0 and 1 are
  // ignored. The address must hold at least 6 bytes.
  uint64_t PeerID() const;
  // fe80::(b0^2)b1:b2ff:fe b3:b4b5 — the link-local address of a 6-byte address.
  netip::Addr ToIPv6() const;

  const std::vector<uint8_t>& bytes() const { return b_; }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

  bool operator==(const HardwareAddr&) const = default;
  auto operator<=>(const HardwareAddr&) const = default;

 private:
  std::vector<uint8_t> b_;
};

// The hardware address of a peer id: 68|id>>40, a3|id>>32, then the low 32
// bits big-endian. Id 11 gives 68:a3:00:00:00:0b.
HardwareAddr FromPeerID(uint64_t id);

}  // namespace zenmar::mac
