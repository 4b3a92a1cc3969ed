/*
 * Converts the device, node, subnet and profile records to and from JSON objects, one key per
 * field. Values go out through write_json and come back through ObjectReader::field under the same
 * names. The order of the assignments is the key order of the written text, which the literal
 * tests compare byte for byte, so reordering them breaks those tests. Peer's keys are handled by a
 * pair of shared helpers, so a PeerProfile carries its own device record as top-level keys ahead
 * of its profile keys rather than as a nested object.
 */
#include "define/peer.h"

namespace zenmar::define {
namespace {

// Shared by the Peer and PeerProfile writers; j must already be an object, and these nine keys
// come first in both.
void write_peer_fields(Json& j, const Peer& v) {
  j["id"] = write_json(v.ID);
  j["name"] = write_json(v.Name);
  j["subnet_id"] = write_json(v.SubnetID);
  j["ipv4"] = write_json(v.IPv4);
  j["ipv6"] = write_json(v.IPv6);
  j["ip_forward"] = write_json(v.IPForward);
  j["quick_boot"] = write_json(v.QuickBoot);
  j["use_tls"] = write_json(v.UseTls);
  j["online"] = write_json(v.Online);
}

// Takes the caller's reader, so a PeerProfile reads its device keys from the same object as its
// other keys.
void read_peer_fields(const ObjectReader& r, Peer& v) {
  r.field("id", v.ID);
  r.field("name", v.Name);
  r.field("subnet_id", v.SubnetID);
  r.field("ipv4", v.IPv4);
  r.field("ipv6", v.IPv6);
  r.field("ip_forward", v.IPForward);
  r.field("quick_boot", v.QuickBoot);
  r.field("use_tls", v.UseTls);
  r.field("online", v.Online);
}

}  // namespace

void to_json(Json& j, const Peer& v) {
  // Replaces whatever j held, so no key from an earlier value survives into the new object.
  j = Json::object();
  write_peer_fields(j, v);
}

void from_json(const Json& j, Peer& v) { read_peer_fields(ObjectReader(j, "define.Peer"), v); }

void to_json(Json& j, const Node& v) {
  j = Json::object();
  j["id"] = write_json(v.ID);
  j["http_port"] = write_json(v.HTTPPort);
  j["https_port"] = write_json(v.HTTPSPort);
  j["stun_port"] = write_json(v.STUNPort);
  j["public_ipv4"] = write_json(v.PublicIPv4);
  j["public_ipv6"] = write_json(v.PublicIPv6);
  j["host"] = write_json(v.Host);
}

void from_json(const Json& j, Node& v) {
  ObjectReader r(j, "define.Node");
  r.field("id", v.ID);
  r.field("http_port", v.HTTPPort);
  r.field("https_port", v.HTTPSPort);
  r.field("stun_port", v.STUNPort);
  r.field("public_ipv4", v.PublicIPv4);
  r.field("public_ipv6", v.PublicIPv6);
  r.field("host", v.Host);
}

void to_json(Json& j, const Subnet& v) {
  j = Json::object();
  j["id"] = write_json(v.ID);
  j["name"] = write_json(v.Name);
  j["cidr"] = write_json(v.CIDR);
  // Empty Nodes or NodesBak lists are written as null, and a null list reads back as an empty
  // vector, as the tests expect.
  j["nodes"] = write_json(v.Nodes);
  j["nodes_bak"] = write_json(v.NodesBak);
  j["rate_limit_up"] = write_json(v.RateLimitUp);
  j["rate_limit_down"] = write_json(v.RateLimitDown);
  j["max_conn_num"] = write_json(v.MaxConnNum);
  j["user_cash"] = write_json(v.UserCash);
  j["flow_quota"] = write_json(v.FlowQuota);
  j["link_mode"] = write_json(v.LinkMode);
  j["ver"] = write_json(v.Ver);
}

void from_json(const Json& j, Subnet& v) {
  ObjectReader r(j, "define.Subnet");
  r.field("id", v.ID);
  r.field("name", v.Name);
  r.field("cidr", v.CIDR);
  r.field("nodes", v.Nodes);
  r.field("nodes_bak", v.NodesBak);
  r.field("rate_limit_up", v.RateLimitUp);
  r.field("rate_limit_down", v.RateLimitDown);
  r.field("max_conn_num", v.MaxConnNum);
  r.field("user_cash", v.UserCash);
  r.field("flow_quota", v.FlowQuota);
  r.field("link_mode", v.LinkMode);
  r.field("ver", v.Ver);
}

void to_json(Json& j, const PeerProfile& v) {
  j = Json::object();
  write_peer_fields(j, v);
  // UserCash and FlowQuota also appear inside "subnet"; these top-level ones are the profile's
  // own, separate fields.
  j["email"] = write_json(v.Email);
  j["mobile"] = write_json(v.Mobile);
  j["user_cash"] = write_json(v.UserCash);
  j["flow_quota"] = write_json(v.FlowQuota);
  j["notice"] = write_json(v.Notice);
  j["warning"] = write_json(v.Warning);
  // An absent Subnet is written as null.
  j["subnet"] = write_json(v.Subnet);
  j["nodes"] = write_json(v.Nodes);
  j["mesh"] = write_json(v.Mesh);
}

void from_json(const Json& j, PeerProfile& v) {
  ObjectReader r(j, "define.PeerProfile");
  read_peer_fields(r, v);
  r.field("email", v.Email);
  r.field("mobile", v.Mobile);
  r.field("user_cash", v.UserCash);
  r.field("flow_quota", v.FlowQuota);
  r.field("notice", v.Notice);
  r.field("warning", v.Warning);
  r.field("subnet", v.Subnet);
  r.field("nodes", v.Nodes);
  r.field("mesh", v.Mesh);
}

}  // namespace zenmar::define
