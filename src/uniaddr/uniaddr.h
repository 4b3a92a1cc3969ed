// The network address of a mesh member: its hardware address and the
// link-local IPv6 address derived from it, with a port. The transport layer
// passes these around wherever it needs an address for a member that is
// reached through relay nodes; port 1 is used throughout.
#pragma once

#include <cstdint>
#include <string>

#include "mac/hardware_addr.h"
#include "netip/addr_port.h"

namespace zenmar::uniaddr {

class UniAddr {
 public:
  UniAddr() = default;
  UniAddr(netip::AddrPort ipp, mac::HardwareAddr mac) : ipp_(std::move(ipp)), mac_(std::move(mac)) {}

  const netip::AddrPort& AddrPort() const { return ipp_; }
  const mac::HardwareAddr& HardwareAddr() const { return mac_; }
  // The member's peer id, read back from the hardware address.
  uint64_t PeerID() const { return mac_.PeerID(); }
  const char* Network() const { return "udp"; }
  // "[fe80::6aa3:ff:fe00:b]:1"
  std::string String() const { return ipp_.String(); }

  bool operator==(const UniAddr&) const = default;

 private:
  netip::AddrPort ipp_;
  mac::HardwareAddr mac_;
};

UniAddr ParsePeerIDPort(uint64_t id, uint16_t port);
inline UniAddr ParsePeerID(uint64_t id) { return ParsePeerIDPort(id, 0); }

}  // namespace zenmar::uniaddr
