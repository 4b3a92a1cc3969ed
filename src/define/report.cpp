/*
 * Converts the agent's report, and the link-quality records it nests, to and from JSON objects.
 * Keys are written in assignment order and read back through ObjectReader under the same names.
 * PeerReport holds a map of PeerReportMesh, which embeds a MeshPeerAddress with its map of
 * PeerQuality plus its own map of NodeQuality, so each writer relies on write_json to recurse into
 * the next level. Map keys, whether numbers, public keys or addresses, come out as text object
 * keys in text order, so node ids 1, 9 and 10 appear as "1","10","9".
 */
#include "define/report.h"

namespace zenmar::define {

void to_json(Json& j, const PeerQuality& v) {
  j = Json::object();
  // A Duration goes out as a count of nanoseconds: 12 ms becomes 12000000, and kRttUnknown stays
  // -1.
  j["rtt"] = write_json(v.Rtt);
  // A zero Time is written as "0001-01-01T00:00:00Z", and a time with an offset such as "+08:00"
  // keeps that offset.
  j["last_available"] = write_json(v.LastAvailable);
  j["last_check"] = write_json(v.LastCheck);
  j["fail_count"] = write_json(v.FailCount);
}

void from_json(const Json& j, PeerQuality& v) {
  ObjectReader r(j, "define.PeerQuality");
  r.field("rtt", v.Rtt);
  r.field("last_available", v.LastAvailable);
  r.field("last_check", v.LastCheck);
  r.field("fail_count", v.FailCount);
}

void to_json(Json& j, const NodeQuality& v) {
  j = Json::object();
  j["rtt"] = write_json(v.Rtt);
  j["block_before"] = write_json(v.BlockBefore);
  j["last_check"] = write_json(v.LastCheck);
  j["fail_count"] = write_json(v.FailCount);
}

void from_json(const Json& j, NodeQuality& v) {
  ObjectReader r(j, "define.NodeQuality");
  r.field("rtt", v.Rtt);
  r.field("block_before", v.BlockBefore);
  r.field("last_check", v.LastCheck);
  r.field("fail_count", v.FailCount);
}

void to_json(Json& j, const MeshPeerAddress& v) {
  j = Json::object();
  j["public_key"] = write_json(v.PublicKEY);
  j["nat_type"] = write_json(v.NatType);
  j["best"] = write_json(v.Best);
  j["address"] = write_json(v.Address);
  j["mtime"] = write_json(v.Mtime);
}

void from_json(const Json& j, MeshPeerAddress& v) {
  ObjectReader r(j, "define.MeshPeerAddress");
  r.field("public_key", v.PublicKEY);
  r.field("nat_type", v.NatType);
  r.field("best", v.Best);
  r.field("address", v.Address);
  r.field("mtime", v.Mtime);
}

void to_json(Json& j, const PeerReportMesh& v) {
  j = Json::object();
  j["mesh_peer_address"] = write_json(v.MeshPeerAddress);
  // Uses the plain Peer writer, so a member's record here has the same nine keys as the entries in
  // a profile's mesh list.
  j["peer"] = write_json(v.Peer);
  j["relay_node_id"] = write_json(v.RelayNodeID);
  j["nodes"] = write_json(v.Nodes);
}

void from_json(const Json& j, PeerReportMesh& v) {
  ObjectReader r(j, "define.PeerReportMesh");
  r.field("mesh_peer_address", v.MeshPeerAddress);
  r.field("peer", v.Peer);
  r.field("relay_node_id", v.RelayNodeID);
  r.field("nodes", v.Nodes);
}

void to_json(Json& j, const PeerReportNode& v) {
  j = Json::object();
  j["pps"] = write_json(v.PPS);
}

void from_json(const Json& j, PeerReportNode& v) {
  ObjectReader r(j, "define.PeerReportNode");
  r.field("pps", v.PPS);
}

void to_json(Json& j, const PeerReport& v) {
  j = Json::object();
  j["public_key"] = write_json(v.PublicKEY);
  j["nat_type"] = write_json(v.NatType);
  j["version"] = write_json(v.Version);
  j["address_book"] = write_json(v.AddressBook);
  j["sys_monitor"] = write_json(v.SysMonitor);
  j["wg_config"] = write_json(v.WgConfig);
  j["mesh"] = write_json(v.Mesh);
  j["nodes"] = write_json(v.Nodes);
}

void from_json(const Json& j, PeerReport& v) {
  ObjectReader r(j, "define.PeerReport");
  r.field("public_key", v.PublicKEY);
  r.field("nat_type", v.NatType);
  r.field("version", v.Version);
  r.field("address_book", v.AddressBook);
  r.field("sys_monitor", v.SysMonitor);
  r.field("wg_config", v.WgConfig);
  r.field("mesh", v.Mesh);
  r.field("nodes", v.Nodes);
}

}  // namespace zenmar::define
