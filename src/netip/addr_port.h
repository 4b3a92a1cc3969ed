// An IP address with a port: "1.2.3.4:5", "[fd00::1]:5", "[fe80::1%eth0]:5".
// The absent (default) value, whose address is absent, prints as "".
// Conversions to and from the socket API's address structures live here too.
#pragma once

#include <sys/socket.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netip/addr.h"

namespace zenmar::netip {

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  // IPv6 addresses must be in brackets, IPv4 ones must not; the port is
  // decimal (leading zeros allowed) up to 65535.
  static Result<AddrPort> parse(std::string_view text);

  // From a sockaddr_in or sockaddr_in6 (its scope id becomes the zone: the
  // interface name when the index names one, else the index in decimal).
  // Other families or short lengths give the absent value.
  static AddrPort from_sockaddr(const sockaddr* sa, socklen_t len);
  static AddrPort from_sockaddr(const sockaddr_storage& ss) {
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof ss);
  }
  // Fills *ss and returns the length to pass to the socket call; 0 for the
  // absent value. IPv4 gives sockaddr_in, IPv6 sockaddr_in6 (its zone, an
  // interface name or a decimal index, becomes the scope id).
  socklen_t to_sockaddr(sockaddr_storage* ss) const;

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool is_valid() const { return addr_.is_valid(); }

  std::string String() const;

  std::strong_ordering operator<=>(const AddrPort& other) const;
  bool operator==(const AddrPort& other) const = default;
  size_t hash() const;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

}  // namespace zenmar::netip

template <>
struct std::hash<zenmar::netip::AddrPort> {
  size_t operator()(const zenmar::netip::AddrPort& a) const { return a.hash(); }
};
