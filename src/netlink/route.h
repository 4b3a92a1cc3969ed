// Route netlink (NETLINK_ROUTE): links, addresses, routes and policy rules.
//
// Two layers: encode/parse functions that turn the records below into
// request messages and kernel messages into records (pure, tested with
// crafted bytes), and operations that run them over a Socket.
//
// Errors from the kernel carry their errno identity: the callers test
// is(err, std::errc::file_exists) (EEXIST), no_such_process (ESRCH),
// no_such_file_or_directory (ENOENT), no_such_device (ENODEV).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/addr.h"
#include "netip/prefix.h"
#include "netlink/socket.h"
#include "netlink/message.h"

namespace zenmar::netlink {

// Routing table numbers the kernel reserves.
inline constexpr uint32_t kTableDefault = 253;  // RT_TABLE_DEFAULT
inline constexpr uint32_t kTableMain = 254;     // RT_TABLE_MAIN

struct Link {
  int index = 0;
  std::string name;
  uint32_t flags = 0;  // IFF_UP, IFF_LOOPBACK, ... (ifinfomsg.ifi_flags)
  uint32_t mtu = 0;
  std::vector<uint8_t> hardware_addr;
};

// One address of an interface (ifaddrmsg + IFA_LOCAL / IFA_ADDRESS).
struct LinkAddr {
  int index = 0;
  netip::Prefix prefix;  // the interface's own address with its prefix length
  uint8_t scope = 0;
};

struct Route {
  int family = 0;          // AF_INET or AF_INET6
  netip::Prefix dst;       // absent for a default route (no RTA_DST)
  int dst_len = 0;
  netip::Addr gateway;     // absent when the route has no gateway
  int oif = 0;             // output interface index, 0 when none
  uint32_t table = 0;      // RTA_TABLE, else the header's table
  uint8_t type = 0;        // RTN_UNICAST, ...
  uint8_t protocol = 0;
  uint8_t scope = 0;
};

struct Rule {
  int family = 0;
  uint32_t priority = 0;
  bool has_priority = false;
  uint32_t table = 0;  // 0: none (unreachable rules)
  uint8_t action = 0;  // FR_ACT_TO_TBL, FR_ACT_UNREACHABLE, ...
  uint32_t mark = 0;
  uint32_t mask = 0;
  bool has_mark = false;
};

// Parsers of kernel messages (RTM_NEWLINK, RTM_NEWADDR, RTM_NEWROUTE,
// RTM_NEWRULE payloads). nullopt on a malformed payload; unknown attributes
// are ignored.
std::optional<Link> parse_link(std::span<const uint8_t> payload);
std::optional<LinkAddr> parse_addr(std::span<const uint8_t> payload);
std::optional<Route> parse_route(std::span<const uint8_t> payload);
std::optional<Rule> parse_rule(std::span<const uint8_t> payload);

// Request builders.
MessageBuilder link_request(uint16_t type, uint16_t flags, int index, uint32_t change_flags, uint32_t set_flags);
MessageBuilder addr_request(uint16_t type, uint16_t flags, int index, const netip::Prefix& prefix);
// A route to route.dst (host bits must already be cleared) via route.oif in
// route.table; for deletion the scope is left open (RT_SCOPE_NOWHERE).
MessageBuilder route_request(uint16_t type, uint16_t flags, const Route& route);
MessageBuilder rule_request(uint16_t type, uint16_t flags, const Rule& rule);

// Operations.
Result<std::vector<Link>> list_links(Socket& conn);
Result<Link> link_by_name(Socket& conn, std::string_view name);
Result<Link> link_by_index(Socket& conn, int index);
Status set_link_up(Socket& conn, int index, bool up);
Status set_link_mtu(Socket& conn, int index, uint32_t mtu);
// One IPv4 per-interface setting (IPV4_DEVCONF_*, the values behind
// /proc/sys/net/ipv4/conf/<if>/), through IFLA_AF_SPEC / AF_INET /
// IFLA_INET_CONF.
Status set_link_ipv4_conf(Socket& conn, int index, uint16_t conf, uint32_t value);

// family: AF_UNSPEC for all.
Result<std::vector<LinkAddr>> list_addrs(Socket& conn, int family);
Status replace_addr(Socket& conn, int index, const netip::Prefix& prefix);
Status delete_addr(Socket& conn, int index, const netip::Prefix& prefix);

Result<std::vector<Route>> list_routes(Socket& conn, int family);
Status replace_route(Socket& conn, const Route& route);
Status delete_route(Socket& conn, const Route& route);
// The kernel's answer to "which route would a packet to dst take".
Result<std::vector<Route>> route_get(Socket& conn, const netip::Addr& dst);

Result<std::vector<Rule>> list_rules(Socket& conn, int family);
Status add_rule(Socket& conn, const Rule& rule);
Status delete_rule(Socket& conn, const Rule& rule);

}  // namespace zenmar::netlink
