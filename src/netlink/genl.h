// Generic netlink (NETLINK_GENERIC): the genlmsghdr and family resolution
// through the kernel's "nlctrl" controller; netfilter netlink's nfgenmsg.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "netlink/socket.h"
#include "netlink/message.h"

namespace zenmar::netlink {

// A generic netlink request to the family with id `family`: the netlink
// header followed by genlmsghdr (cmd, version, reserved).
MessageBuilder genl_request(uint16_t family, uint16_t flags, uint8_t cmd, uint8_t version);

// The id of a generic netlink family ("ethtool", ...). A family the kernel
// does not know fails with ENOENT as the error's identity.
Result<uint16_t> resolve_family(Socket& conn, std::string_view name);

// The family id in a CTRL_CMD_NEWFAMILY answer's payload (genlmsghdr and
// attributes); nullopt when missing or malformed.
std::optional<uint16_t> parse_family_id(std::span<const uint8_t> payload);

// A netfilter netlink request: type is (subsystem << 8) | message, then
// nfgenmsg (family, version NFNETLINK_V0, resource id in network order).
MessageBuilder nfnl_request(uint8_t subsystem, uint8_t msg, uint16_t flags, uint8_t family, uint16_t res_id);

}  // namespace zenmar::netlink
