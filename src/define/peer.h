// Device, node and subnet records, and the profile the control service
// sends in answer to every report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "define/json.h"
#include "define/quantity.h"
#include "netip/addr.h"
#include "netip/prefix.h"

namespace zenmar::define {

// The device record of one member (the peer record).
struct Peer {
  uint64_t ID = 0;  // the peer id
  std::string Name;
  uint64_t SubnetID = 0;
  netip::Prefix IPv4;  // subnet address with the subnet's prefix length
  netip::Prefix IPv6;
  int64_t IPForward = 0;  // 1: relay frames for other members are forwarded
  int64_t QuickBoot = 0;  // 1: node connections use the quick upgrade start
  int64_t UseTls = 0;     // 1: node connections use TLS and the HTTPS port
  bool Online = false;

  bool operator==(const Peer&) const = default;
};

// A relay node (the node record).
struct Node {
  uint64_t ID = 0;
  uint16_t HTTPPort = 0;
  uint16_t HTTPSPort = 0;
  uint16_t STUNPort = 0;
  netip::Addr PublicIPv4;
  netip::Addr PublicIPv6;
  std::string Host;

  bool operator==(const Node&) const = default;
};

struct Subnet {
  uint64_t ID = 0;
  std::string Name;
  netip::Prefix CIDR;
  std::vector<uint64_t> Nodes;     // main relay nodes
  std::vector<uint64_t> NodesBak;  // backup relay nodes
  Bits RateLimitUp;
  Bits RateLimitDown;
  int64_t MaxConnNum = 0;
  double UserCash = 0;
  Bytes FlowQuota;
  std::string LinkMode;
  int64_t Ver = 0;

  bool operator==(const Subnet&) const = default;
};

// Answer of the report. The own device record's keys sit at the top level.
struct PeerProfile : Peer {
  std::string Email;
  std::string Mobile;
  double UserCash = 0;
  Bytes FlowQuota;
  std::string Notice;
  std::string Warning;
  std::optional<define::Subnet> Subnet;
  std::vector<Node> Nodes;
  std::vector<Peer> Mesh;

  Peer& peer() { return *this; }
  const Peer& peer() const { return *this; }

  bool operator==(const PeerProfile&) const = default;
};

void to_json(Json& j, const Peer& v);
void from_json(const Json& j, Peer& v);
void to_json(Json& j, const Node& v);
void from_json(const Json& j, Node& v);
void to_json(Json& j, const Subnet& v);
void from_json(const Json& j, Subnet& v);
void to_json(Json& j, const PeerProfile& v);
void from_json(const Json& j, PeerProfile& v);

}  // namespace zenmar::define
