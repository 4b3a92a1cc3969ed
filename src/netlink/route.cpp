/*
 * Parses and builds rtnetlink messages for links, addresses, routes and policy rules, and runs
 * them over a Socket. Each parse_* reads the fixed family header with a ByteReader, then the
 * attribute table behind it, and returns nullopt when either is short or an address does not fit
 * its family. Each *_request writes that fixed header field by field and appends attributes; the
 * public calls send changes with NLM_F_REQUEST | NLM_F_ACK through execute. Listings go through
 * dump, which keeps only messages of the wanted type and turns the first one that does not parse
 * into an error.
 */
#include "netlink/route.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "base/bytes.h"
#include "base/format.h"

namespace zenmar::netlink {

namespace {

// An address attribute must be exactly as long as its family's address (4 bytes for AF_INET, 16
// for AF_INET6); any other size yields an empty Addr, which callers test with is_valid.
netip::Addr addr_of(std::span<const uint8_t> v, int family) {
  if (family == AF_INET && v.size() == 4) return netip::Addr::from_slice(v);
  if (family == AF_INET6 && v.size() == 16) return netip::Addr::from_slice(v);
  return {};
}

// IPv4 addresses go out as 4 bytes, every other address as 16.
void addr_attr(MessageBuilder& b, uint16_t type, const netip::Addr& a) {
  if (a.is_4()) {
    auto v4 = a.as4();
    b.attr(type, v4);
  } else {
    b.attr(type, a.as16());
  }
}

// Anything not IPv4 counts as AF_INET6.
int family_of(const netip::Addr& a) { return a.is_4() ? AF_INET : AF_INET6; }

}  // namespace

// Reads the 16-byte ifinfomsg; only the index and flags are kept.
std::optional<Link> parse_link(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  r.u8();  // ifi_family
  r.u8();  // padding
  r.u16ne();  // ifi_type
  auto index = static_cast<int32_t>(r.u32ne());  // ifi_index
  uint32_t flags = r.u32ne();  // ifi_flags
  r.u32ne();  // ifi_change
  if (!r.ok()) return std::nullopt;
  // The table reaches the larger of IFLA_MTU and IFLA_IFNAME so both lookups below are in range;
  // IFLA_ADDRESS sits below both.
  auto attrs = parse_attrs(r.rest(), IFLA_MTU > IFLA_IFNAME ? IFLA_MTU : IFLA_IFNAME);
  if (!attrs) return std::nullopt;
  Link link;
  link.index = index;
  link.flags = flags;
  if (auto& v = (*attrs)[IFLA_IFNAME]) link.name = value_string(*v);
  // An MTU attribute of the wrong size gives 0 rather than failing the link.
  if (auto& v = (*attrs)[IFLA_MTU]) link.mtu = value_u32(*v).value_or(0);
  // The hardware address is kept as raw bytes of whatever length the kernel sent.
  if (auto& v = (*attrs)[IFLA_ADDRESS]) link.hardware_addr.assign(v->begin(), v->end());
  return link;
}

// Reads the 8-byte ifaddrmsg; ifa_flags is skipped.
std::optional<LinkAddr> parse_addr(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  uint8_t family = r.u8();     // ifa_family
  uint8_t prefixlen = r.u8();  // ifa_prefixlen
  r.u8();                      // ifa_flags
  uint8_t scope = r.u8();      // ifa_scope
  auto index = static_cast<int32_t>(r.u32ne());  // ifa_index
  if (!r.ok()) return std::nullopt;
  auto attrs = parse_attrs(r.rest(), IFA_LOCAL);
  if (!attrs) return std::nullopt;
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
  // point-to-point link and the same as IFA_LOCAL elsewhere (IPv6 sends only
  // IFA_ADDRESS).
  netip::Addr a;
  if (auto& v = (*attrs)[IFA_LOCAL]) a = addr_of(*v, family);
  if (!a.is_valid())
    if (auto& v = (*attrs)[IFA_ADDRESS]) a = addr_of(*v, family);
  // A message with neither a usable IFA_LOCAL nor IFA_ADDRESS is refused.
  if (!a.is_valid()) return std::nullopt;
  LinkAddr out;
  out.index = index;
  out.scope = scope;
  out.prefix = netip::Prefix(a, prefixlen);
  // The prefix length comes straight from ifa_prefixlen, so a length netip::Prefix does not accept
  // for the address refuses the message.
  if (!out.prefix.is_valid()) return std::nullopt;
  return out;
}

// Reads the 12-byte rtmsg; a route without RTA_DST keeps an empty dst.
std::optional<Route> parse_route(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  Route rt;
  rt.family = r.u8();   // rtm_family
  rt.dst_len = r.u8();  // rtm_dst_len
  r.u8();               // rtm_src_len
  r.u8();               // rtm_tos
  rt.table = r.u8();    // rtm_table
  rt.protocol = r.u8(); // rtm_protocol
  rt.scope = r.u8();    // rtm_scope
  rt.type = r.u8();     // rtm_type
  r.u32ne();            // rtm_flags
  if (!r.ok()) return std::nullopt;
  auto attrs = parse_attrs(r.rest(), RTA_TABLE);
  if (!attrs) return std::nullopt;
  if (auto& v = (*attrs)[RTA_DST]) {
    auto a = addr_of(*v, rt.family);
    // A destination of the wrong size refuses the whole route, while a bad gateway below only
    // leaves gateway invalid.
    if (!a.is_valid()) return std::nullopt;
    rt.dst = netip::Prefix(a, rt.dst_len);
    if (!rt.dst.is_valid()) return std::nullopt;
  }
  if (auto& v = (*attrs)[RTA_GATEWAY]) rt.gateway = addr_of(*v, rt.family);
  if (auto& v = (*attrs)[RTA_OIF]) rt.oif = static_cast<int>(value_u32(*v).value_or(0));
  // rtm_table has only 8 bits; RTA_TABLE, when 4 bytes long, overrides it with the full number, as
  // needed for tables of 256 and above.
  if (auto& v = (*attrs)[RTA_TABLE])
    if (auto t = value_u32(*v)) rt.table = *t;
  return rt;
}

// Reads the 12-byte fib_rule_hdr; the table byte is overridden by FRA_TABLE when present.
std::optional<Rule> parse_rule(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  Rule rule;
  rule.family = r.u8();  // family
  r.u8();                // dst_len
  r.u8();                // src_len
  r.u8();                // tos
  rule.table = r.u8();   // table
  r.u8();                // res1
  r.u8();                // res2
  rule.action = r.u8();  // action
  r.u32ne();             // flags
  if (!r.ok()) return std::nullopt;
  auto attrs = parse_attrs(r.rest(), FRA_TABLE > FRA_FWMASK ? FRA_TABLE : FRA_FWMASK);
  if (!attrs) return std::nullopt;
  // has_priority and has_mark tell an absent attribute from a value of 0.
  if (auto& v = (*attrs)[FRA_PRIORITY])
    if (auto p = value_u32(*v)) {
      rule.priority = *p;
      rule.has_priority = true;
    }
  if (auto& v = (*attrs)[FRA_TABLE])
    if (auto t = value_u32(*v)) rule.table = *t;
  if (auto& v = (*attrs)[FRA_FWMARK])
    if (auto m = value_u32(*v)) {
      rule.mark = *m;
      rule.has_mark = true;
    }
  if (auto& v = (*attrs)[FRA_FWMASK])
    if (auto m = value_u32(*v)) rule.mask = *m;
  return rule;
}

// ifi_change is the mask of flag bits the kernel may change and ifi_flags their new values; the
// parameters come in the opposite order to the fields.
MessageBuilder link_request(uint16_t type, uint16_t flags, int index, uint32_t change_flags, uint32_t set_flags) {
  MessageBuilder b(type, flags);
  b.u8(AF_UNSPEC);  // ifi_family
  b.u8(0);          // padding
  b.u16(0);         // ifi_type
  b.u32(static_cast<uint32_t>(index));  // ifi_index
  b.u32(set_flags);     // ifi_flags
  b.u32(change_flags);  // ifi_change
  return b;
}

// IFA_LOCAL and IFA_ADDRESS both carry the same address, with universe scope.
MessageBuilder addr_request(uint16_t type, uint16_t flags, int index, const netip::Prefix& prefix) {
  MessageBuilder b(type, flags);
  const auto& a = prefix.addr();
  b.u8(static_cast<uint8_t>(family_of(a)));     // ifa_family
  b.u8(static_cast<uint8_t>(prefix.bits()));    // ifa_prefixlen
  b.u8(0);                                      // ifa_flags
  b.u8(RT_SCOPE_UNIVERSE);                      // ifa_scope
  b.u32(static_cast<uint32_t>(index));          // ifa_index
  addr_attr(b, IFA_LOCAL, a);
  addr_attr(b, IFA_ADDRESS, a);
  return b;
}

// Deletion sends RTPROT_UNSPEC and RT_SCOPE_NOWHERE so those header fields do not narrow the
// match.
MessageBuilder route_request(uint16_t type, uint16_t flags, const Route& route) {
  MessageBuilder b(type, flags);
  const bool del = type == RTM_DELROUTE;
  const auto& dst = route.dst.addr();
  b.u8(static_cast<uint8_t>(route.family ? route.family : family_of(dst)));  // rtm_family
  b.u8(static_cast<uint8_t>(route.dst.bits()));       // rtm_dst_len
  b.u8(0);                                             // rtm_src_len
  b.u8(0);                                             // rtm_tos
  // A table of 256 or more does not fit the byte, so the header says RT_TABLE_UNSPEC and RTA_TABLE
  // below carries it; for table 52 both carry 52.
  b.u8(route.table < 256 ? static_cast<uint8_t>(route.table) : uint8_t{RT_TABLE_UNSPEC});  // rtm_table
  // Unset protocol becomes RTPROT_BOOT on additions.
  b.u8(del ? uint8_t{RTPROT_UNSPEC} : (route.protocol ? route.protocol : uint8_t{RTPROT_BOOT}));  // rtm_protocol
  // A route without gateway reaches its destination on the link; deletion
  // matches any scope.
  b.u8(del ? uint8_t{RT_SCOPE_NOWHERE} : (route.gateway.is_valid() ? uint8_t{RT_SCOPE_UNIVERSE} : uint8_t{RT_SCOPE_LINK}));  // rtm_scope
  b.u8(route.type ? route.type : uint8_t{RTN_UNICAST});         // rtm_type
  b.u32(0);                                            // rtm_flags
  // A zero-length destination sends no RTA_DST, which makes it the default route.
  if (route.dst.bits() > 0) addr_attr(b, RTA_DST, dst);
  if (route.gateway.is_valid()) addr_attr(b, RTA_GATEWAY, route.gateway);
  // An oif of 0 and a table of 0 are left out.
  if (route.oif) b.attr_u32(RTA_OIF, static_cast<uint32_t>(route.oif));
  if (route.table) b.attr_u32(RTA_TABLE, route.table);
  return b;
}

// Tables are written as in route_request: the byte for tables below 256 and FRA_TABLE whenever
// nonzero.
MessageBuilder rule_request(uint16_t type, uint16_t flags, const Rule& rule) {
  MessageBuilder b(type, flags);
  b.u8(static_cast<uint8_t>(rule.family));  // family
  b.u8(0);                                  // dst_len
  b.u8(0);                                  // src_len
  b.u8(0);                                  // tos
  b.u8(rule.table < 256 ? static_cast<uint8_t>(rule.table) : uint8_t{RT_TABLE_UNSPEC});  // table
  b.u8(0);                                  // res1
  b.u8(0);                                  // res2
  b.u8(rule.action);                        // action
  b.u32(0);                                 // flags
  if (rule.has_priority) b.attr_u32(FRA_PRIORITY, rule.priority);
  if (rule.table) b.attr_u32(FRA_TABLE, rule.table);
  // The mask is sent only with a mark, so a rule with has_mark and mask 0 still sends both.
  if (rule.has_mark) {
    b.attr_u32(FRA_FWMARK, rule.mark);
    b.attr_u32(FRA_FWMASK, rule.mask);
  }
  return b;
}

namespace {

// Collects every answer of want_type through parse; other types pass through unread, and a record
// that does not parse makes the callback fail with a malformed-message error that the listing
// returns.
template <class T, class Parse>
Result<std::vector<T>> dump(Socket& conn, MessageBuilder req, uint16_t want_type, Parse parse) {
  std::vector<T> out;
  auto st = conn.execute(req, [&](const Message& m) -> Status {
    if (m.type != want_type) return ok();
    auto v = parse(m.payload);
    if (!v) return fail(errorf("netlink: malformed message of type %d", m.type));
    out.push_back(std::move(*v));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

// The request body is the family byte followed by zeros up to header_len, the size of that message
// type's fixed header (8 for ifaddrmsg, 12 for rtmsg and fib_rule_hdr).
MessageBuilder family_dump(uint16_t type, int family, std::size_t header_len) {
  MessageBuilder b(type, NLM_F_REQUEST | NLM_F_DUMP);
  b.u8(static_cast<uint8_t>(family));
  for (std::size_t i = 1; i < header_len; ++i) b.u8(0);
  return b;
}

// NLM_F_ACK makes the kernel answer each change, so success is reported too.
constexpr uint16_t kAckFlags = NLM_F_REQUEST | NLM_F_ACK;

}  // namespace

Result<std::vector<Link>> list_links(Socket& conn) {
  return dump<Link>(conn, link_request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0, 0, 0), RTM_NEWLINK, parse_link);
}

// IFNAMSIZ counts the terminating NUL, so names of IFNAMSIZ or more bytes, and empty ones, fail
// with ENODEV before anything is sent.
Result<Link> link_by_name(Socket& conn, std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return fail(Error::from_errno(ENODEV));
  // Without NLM_F_DUMP the kernel looks up the single link named by IFLA_IFNAME; dump only
  // collects the answer.
  auto req = link_request(RTM_GETLINK, NLM_F_REQUEST, 0, 0, 0);
  req.attr_string(IFLA_IFNAME, name);
  auto links = dump<Link>(conn, std::move(req), RTM_NEWLINK, parse_link);
  if (!links) return fail(links.error());
  if (links->empty()) return fail(Error::from_errno(ENODEV));
  return links->front();
}

Result<Link> link_by_index(Socket& conn, int index) {
  // Indexes start at 1, so 0 and negatives fail with ENODEV without asking the kernel.
  if (index <= 0) return fail(Error::from_errno(ENODEV));
  auto links = dump<Link>(conn, link_request(RTM_GETLINK, NLM_F_REQUEST, index, 0, 0), RTM_NEWLINK, parse_link);
  if (!links) return fail(links.error());
  if (links->empty()) return fail(Error::from_errno(ENODEV));
  return links->front();
}

Status set_link_up(Socket& conn, int index, bool up) {
  // The change mask is IFF_UP alone, so only that bit moves; up=false sets it to 0.
  return conn.execute(link_request(RTM_NEWLINK, kAckFlags, index, IFF_UP, up ? IFF_UP : 0));
}

Status set_link_mtu(Socket& conn, int index, uint32_t mtu) {
  auto req = link_request(RTM_NEWLINK, kAckFlags, index, 0, 0);
  req.attr_u32(IFLA_MTU, mtu);
  return conn.execute(req);
}

// The value sits at IFLA_AF_SPEC, then AF_INET, then IFLA_INET_CONF; the nests are closed
// innermost first so each length covers its children.
Status set_link_ipv4_conf(Socket& conn, int index, uint16_t conf, uint32_t value) {
  auto req = link_request(RTM_NEWLINK, kAckFlags, index, 0, 0);
  auto per_family = req.begin_nested(IFLA_AF_SPEC);
  auto inet = req.begin_nested(AF_INET);
  auto confs = req.begin_nested(IFLA_INET_CONF);
  req.attr_u32(conf, value);
  req.end_nested(confs);
  req.end_nested(inet);
  req.end_nested(per_family);
  return conn.execute(req);
}

Result<std::vector<LinkAddr>> list_addrs(Socket& conn, int family) {
  return dump<LinkAddr>(conn, family_dump(RTM_GETADDR, family, 8), RTM_NEWADDR, parse_addr);
}

Status replace_addr(Socket& conn, int index, const netip::Prefix& prefix) {
  // NLM_F_CREATE | NLM_F_REPLACE adds the address or replaces an existing one.
  return conn.execute(addr_request(RTM_NEWADDR, kAckFlags | NLM_F_CREATE | NLM_F_REPLACE, index, prefix));
}

Status delete_addr(Socket& conn, int index, const netip::Prefix& prefix) {
  return conn.execute(addr_request(RTM_DELADDR, kAckFlags, index, prefix));
}

Result<std::vector<Route>> list_routes(Socket& conn, int family) {
  return dump<Route>(conn, family_dump(RTM_GETROUTE, family, 12), RTM_NEWROUTE, parse_route);
}

Status replace_route(Socket& conn, const Route& route) {
  return conn.execute(route_request(RTM_NEWROUTE, kAckFlags | NLM_F_CREATE | NLM_F_REPLACE, route));
}

Status delete_route(Socket& conn, const Route& route) {
  return conn.execute(route_request(RTM_DELROUTE, kAckFlags, route));
}

// Asks which route the kernel would use for dst; rtm_dst_len is the full address width, 32 or 128
// bits, and the request carries no NLM_F_DUMP.
Result<std::vector<Route>> route_get(Socket& conn, const netip::Addr& dst) {
  MessageBuilder b(RTM_GETROUTE, NLM_F_REQUEST);
  b.u8(static_cast<uint8_t>(family_of(dst)));                 // rtm_family
  b.u8(static_cast<uint8_t>(dst.bit_len()));                  // rtm_dst_len
  for (int i = 0; i < 6; ++i) b.u8(0);                         // src_len .. type
  b.u32(0);                                                   // rtm_flags
  addr_attr(b, RTA_DST, dst);
  return dump<Route>(conn, std::move(b), RTM_NEWROUTE, parse_route);
}

Result<std::vector<Rule>> list_rules(Socket& conn, int family) {
  return dump<Rule>(conn, family_dump(RTM_GETRULE, family, 12), RTM_NEWRULE, parse_rule);
}

Status add_rule(Socket& conn, const Rule& rule) {
  // NLM_F_EXCL makes the kernel refuse a rule equal to one already present instead of adding a
  // second.
  return conn.execute(rule_request(RTM_NEWRULE, kAckFlags | NLM_F_CREATE | NLM_F_EXCL, rule));
}

Status delete_rule(Socket& conn, const Rule& rule) {
  return conn.execute(rule_request(RTM_DELRULE, kAckFlags, rule));
}

}  // namespace zenmar::netlink
