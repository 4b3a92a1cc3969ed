/*
 * Builds the interface list from two route-netlink dumps, one of links and one of addresses. From
 * that list it derives the advertisable local addresses, the per-interface callbacks and the
 * home-router guess. GetInterfaceList is called afresh by LocalAddresses, both Foreach functions
 * and the process-wide HomeRouterGuess. Each of those calls therefore opens its own netlink socket
 * and sees the current state. The classification is kept separate in ClassifyLocalAddresses so it
 * can run over any given list.
 */
#include "interfaces/interfaces.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "base/format.h"
#include "interfaces/home_router.h"
#include "interfaces/route_file.h"
#include "netlink/socket.h"
#include "netlink/route.h"

namespace zenmar::interfaces {

bool Interface::IsUp() const { return (Interface.Flags & IFF_UP) != 0; }
bool Interface::IsLoopback() const { return (Interface.Flags & IFF_LOOPBACK) != 0; }

Result<InterfaceList> GetInterfaceList() {
  auto conn = netlink::Socket::open(NETLINK_ROUTE);
  if (!conn) return fail(conn.error());
  auto links = netlink::list_links(*conn);
  if (!links) return fail(links.error());
  auto addrs = netlink::list_addrs(*conn, AF_UNSPEC);
  if (!addrs) return fail(addrs.error());

  InterfaceList out;
  // Maps a kernel interface index to its position in out, so addresses from the second dump can be
  // attached to their link.
  std::map<int, std::size_t> by_index;
  for (const auto& l : *links) {
    Interface ifc;
    ifc.Interface.Index = l.index;
    ifc.Interface.Name = l.name;
    ifc.Interface.Flags = l.flags;
    ifc.Interface.MTU = static_cast<int>(l.mtu);
    ifc.Interface.HardwareAddr = l.hardware_addr;
    by_index[l.index] = out.size();
    out.emplace_back(std::move(ifc), std::vector<netip::Prefix>{});
  }
  for (const auto& a : *addrs) {
    auto it = by_index.find(a.index);
    if (it == by_index.end()) continue;  // the link went away between the dumps
    netip::Prefix p = a.prefix;
    if (p.addr().is_4in6() && p.bits() >= 96) p = netip::Prefix(p.addr().unmap(), p.bits() - 96);
    if (!p.is_valid()) continue;
    out[it->second].second.push_back(p);
  }
  return out;
}

namespace {

// Addresses of our own overlay and of the shared carrier-grade NAT range
// (RFC 6598, used by overlay networks for member addresses) are never
// advertised; 100.115.92.0/23 is the range a Chromebook's Android container
// uses, which is a real local address.
bool never_advertised(const netip::Addr& a) {
  static const netip::Prefix cgnat = *netip::Prefix::parse("100.64.0.0/10");
  static const netip::Prefix chromeos = *netip::Prefix::parse("100.115.92.0/23");
  static const netip::Prefix ula_overlay = *netip::Prefix::parse("fd7a:115c:a1e0::/48");
  if (a.is_4()) return cgnat.contains(a) && !chromeos.contains(a);
  return ula_overlay.contains(a);
}

}  // namespace

LocalAddrs ClassifyLocalAddresses(const InterfaceList& list) {
  std::vector<netip::Addr> regular4, regular6, linklocal4, ula6, loopback;
  for (const auto& [ifc, prefixes] : list) {
    // An interface named "zt..." is skipped whole, whatever addresses it has.
    if (!ifc.IsUp() || ifc.Interface.Name.starts_with("zt")) continue;
    for (const auto& p : prefixes) {
      netip::Addr a = p.addr().unmap();
      if (!a.is_valid() || never_advertised(a)) continue;
      if (a.is_loopback() || ifc.IsLoopback()) {
        loopback.push_back(a);
      } else if (a.is_link_local_unicast()) {
        // IPv6 link-local addresses enter this branch and are not kept anywhere.
        if (a.is_4()) linklocal4.push_back(a);
      } else if (a.is_6() && a.is_private()) {
        ula6.push_back(a);
      } else if (a.is_4()) {
        regular4.push_back(a);
      } else {
        regular6.push_back(a);
      }
    }
  }
  if (regular4.empty() && regular6.empty()) {
    regular4 = linklocal4;
    regular6 = ula6;
  }
  LocalAddrs out;
  out.regular = regular4;
  out.regular.insert(out.regular.end(), regular6.begin(), regular6.end());
  std::sort(out.regular.begin(), out.regular.end());
  out.loopback = loopback;
  std::sort(out.loopback.begin(), out.loopback.end());
  return out;
}

Result<LocalAddrs> LocalAddresses() {
  auto list = GetInterfaceList();
  if (!list) return fail(list.error());
  return ClassifyLocalAddresses(*list);
}

Status ForeachInterface(const std::function<void(const Interface&, const std::vector<netip::Prefix>&)>& fn) {
  auto list = GetInterfaceList();
  if (!list) return fail(list.error());
  for (auto& [ifc, prefixes] : *list) {
    // Sorts this call's own copy of the list, so fn sees each interface's prefixes in address
    // order.
    std::sort(prefixes.begin(), prefixes.end(),
              [](const netip::Prefix& a, const netip::Prefix& b) { return a.addr() < b.addr(); });
    fn(ifc, prefixes);
  }
  return ok();
}

Status ForeachInterfaceAddress(const std::function<void(const Interface&, const netip::Prefix&)>& fn) {
  auto list = GetInterfaceList();
  if (!list) return fail(list.error());
  for (const auto& [ifc, prefixes] : *list)
    for (const auto& p : prefixes) fn(ifc, p);
  return ok();
}

Result<std::string> DefaultRouteFromNetlink() {
  auto conn = netlink::Socket::open(NETLINK_ROUTE);
  if (!conn) return fail(errorf("defaultRouteFromNetlink: Dial: %w", conn.error()));
  auto routes = netlink::list_routes(*conn, AF_UNSPEC);
  if (!routes) return fail(errorf("defaultRouteFromNetlink: List: %w", routes.error()));
  for (const auto& r : *routes) {
    // A default route here is one with a gateway, no destination prefix and a nonzero output
    // interface. A route whose interface cannot be looked up is passed over rather than failing
    // the call.
    if (!r.gateway.is_valid() || r.dst.is_valid() || r.oif == 0) continue;
    auto link = netlink::link_by_index(*conn, r.oif);
    if (!link) continue;
    return link->name;
  }
  return fail(Error("no default route found"));
}

Result<std::string> DefaultRouteInterface() {
  auto name = default_route_interface_from_file("/proc/net/route");
  // Any failure of the file reader, including "no default route found", falls through to netlink.
  if (name) return name;
  return DefaultRouteFromNetlink();
}

HomeRouter LikelyHomeRouterIP() {
  // Constructed once, on the first call; from then on its unusable flag holds for the rest of the
  // process.
  static HomeRouterGuess process_guess("/proc/net/route", std::endian::native, GetInterfaceList);
  return process_guess.likely();
}

}  // namespace zenmar::interfaces
