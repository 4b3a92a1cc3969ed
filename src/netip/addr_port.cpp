/*
 * Converts AddrPort values to and from text and socket-address structures. parse splits at the
 * last colon, checks the port digits and the brackets, and relies on Addr::parse for the address.
 * from_sockaddr and to_sockaddr map the Addr zone to and from an IPv6 scope id, preferring
 * interface names and falling back to a decimal index.
 */
#include "netip/addr_port.h"

#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace zenmar::netip {

Result<AddrPort> AddrPort::parse(std::string_view text) {
  // The last colon separates the port, so colons inside an IPv6 address stay in ip; "[fd00::1]"
  // splits into "[fd00:" and "1]" and fails on the port.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return tl::unexpected(errorf("invalid ip:port %q: not an ip:port", text));
  std::string_view ip = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (ip.empty()) return tl::unexpected(errorf("invalid ip:port %q: no IP", text));
  if (port.empty()) return tl::unexpected(errorf("invalid ip:port %q: no port", text));
  bool bracketed = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return tl::unexpected(errorf("invalid ip:port %q: missing ]", text));
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }
  // Decimal, leading zeros allowed, at most 65535.
  uint32_t value = 0;
  bool port_ok = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Stops adding once the value passes 65535, so a long run of digits cannot overflow value;
  // "065535" gives 65535.
  for (size_t i = 0; port_ok && i < port.size(); ++i) {
    value = value * 10 + static_cast<uint32_t>(port[i] - '0');
    if (value > 65535) port_ok = false;
  }
  if (!port_ok) return tl::unexpected(errorf("invalid port %q parsing %q", port, text));
  auto addr = Addr::parse(ip);
  if (!addr) return tl::unexpected(addr.error());
  if (bracketed && addr->is_4()) return tl::unexpected(errorf("invalid ip:port %q, square brackets can only be used with IPv6 addresses", text));
  if (!bracketed && addr->is_6()) return tl::unexpected(errorf("invalid ip:port %q, IPv6 addresses must be surrounded by square brackets", text));
  return AddrPort(*addr, static_cast<uint16_t>(value));
}

AddrPort AddrPort::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // The structure is copied into a properly aligned local before any field is read, and only
    // after len shows it is long enough.
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return {Addr::from4(b), ntohs(in.sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    Addr a = Addr::from16(b);
    // Scope id 0 leaves the address without a zone.
    if (in6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(in6.sin6_scope_id, name) != nullptr)
        a = a.with_zone(name);
      else
        a = a.with_zone(std::to_string(in6.sin6_scope_id));
    }
    return {a, ntohs(in6.sin6_port)};
  }
  return {};
}

socklen_t AddrPort::to_sockaddr(sockaddr_storage* ss) const {
  // Zeroing the whole storage leaves unused bytes and unset fields at 0.
  std::memset(ss, 0, sizeof *ss);
  if (addr_.is_4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    auto b = addr_.as4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    std::memcpy(ss, &in, sizeof in);
    return sizeof in;
  }
  if (addr_.is_6()) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    std::memcpy(&in6.sin6_addr, addr_.as16().data(), 16);
    const std::string& zone = addr_.zone();
    if (!zone.empty()) {
      unsigned index = if_nametoindex(zone.c_str());
      // if_nametoindex gives 0 for an unknown name; then a zone of at most nine decimal digits,
      // which fits in unsigned, is taken as the index itself, so "%1" becomes scope id 1. Any
      // other unknown name leaves scope id 0.
      if (index == 0 && std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }) && zone.size() <= 9)
        index = static_cast<unsigned>(std::stoul(zone));
      in6.sin6_scope_id = index;
    }
    std::memcpy(ss, &in6, sizeof in6);
    return sizeof in6;
  }
  return 0;
}

std::string AddrPort::String() const {
  if (!addr_.is_valid()) return "";
  if (addr_.is_4()) return base::sprintf("%s:%d", addr_.String(), port_);
  return base::sprintf("[%s]:%d", addr_.String(), port_);
}

std::strong_ordering AddrPort::operator<=>(const AddrPort& other) const {
  if (auto c = addr_ <=> other.addr_; c != 0) return c;
  return port_ <=> other.port_;
}

size_t AddrPort::hash() const { return addr_.hash() * 65537 + port_; }

}  // namespace zenmar::netip
