// The host's interfaces and addresses, as the rest of the agent needs them:
// the addresses a member may advertise to other members, the interface of
// the default route, and a guess of the home router with our own address on
// its network.
//
// Interfaces and addresses come from route netlink (a link dump and an
// address dump per call). All functions may be called from any thread; the
// only process-wide state is the "/proc/net/route is unusable" flag of
// LikelyHomeRouterIP (see home_router.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "netip/addr.h"
#include "netip/prefix.h"

namespace zenmar::interfaces {

using base::fail;
using base::ok;

// The operating system's description of an interface.
struct NetInterface {
  int Index = 0;
  std::string Name;
  uint32_t Flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
  int MTU = 0;
  std::vector<uint8_t> HardwareAddr;
};

struct Interface {
  NetInterface Interface;
  // Addresses to use instead of asking the operating system; nothing in the
  // agent fills it, so the operating system's list is always used.
  std::vector<netip::Prefix> AltAddrs;
  std::string Desc;

  bool IsUp() const;
  bool IsLoopback() const;
};

// Every interface with its addresses, in the operating system's order (the
// addresses too). Addresses in the IPv4-mapped IPv6 form are given as IPv4.
using InterfaceList = std::vector<std::pair<Interface, std::vector<netip::Prefix>>>;
Result<InterfaceList> GetInterfaceList();

// Regular addresses a member may advertise, and the loopback addresses.
// Interfaces that are down or named "zt..." are ignored; 100.64.0.0/10
// (except 100.115.92.0/23) and fd7a:115c:a1e0::/48 are never advertised;
// IPv6 link-local addresses are dropped; IPv4 link-local and IPv6 unique
// local addresses are used only when nothing else is there. Both lists are
// sorted (IPv4 first, each ascending).
struct LocalAddrs {
  std::vector<netip::Addr> regular;
  std::vector<netip::Addr> loopback;
};
Result<LocalAddrs> LocalAddresses();
// The classification itself, over a given list.
LocalAddrs ClassifyLocalAddresses(const InterfaceList& list);

// Calls fn once per interface with its prefixes sorted by address.
Status ForeachInterface(const std::function<void(const Interface&, const std::vector<netip::Prefix>&)>& fn);
// Calls fn once per address of every interface, in the operating system's order.
Status ForeachInterfaceAddress(const std::function<void(const Interface&, const netip::Prefix&)>& fn);

// The name of the default route's interface: from "/proc/net/route", else
// from the kernel's routing table over netlink. "no default route found"
// when neither has one.
Result<std::string> DefaultRouteInterface();

// The first route from a netlink route dump that has a gateway, no
// destination and an output interface that exists.
Result<std::string> DefaultRouteFromNetlink();

struct HomeRouter {
  netip::Addr gateway;
  netip::Addr own;  // absent when no address of ours is on the router's network
  bool found = false;
};
HomeRouter LikelyHomeRouterIP();

}  // namespace zenmar::interfaces
