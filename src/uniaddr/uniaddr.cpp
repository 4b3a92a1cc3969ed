/*
 * Builds a UniAddr from a peer id: the hardware address first, then its IPv6 address with the
 * port.
 */
#include "uniaddr/uniaddr.h"

namespace zenmar::uniaddr {

UniAddr ParsePeerIDPort(uint64_t id, uint16_t port) {
  mac::HardwareAddr hw = mac::FromPeerID(id);
  netip::AddrPort ipp(hw.ToIPv6(), port);
  return UniAddr(std::move(ipp), std::move(hw));
}

}  // namespace zenmar::uniaddr
