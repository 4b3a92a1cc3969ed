/*
 * Builds generic netlink and netfilter netlink requests by writing each family header field by
 * field after the netlink header. It also resolves a generic netlink family's numeric id by
 * sending one controller request and reading the id attribute out of the answer.
 */
#include "netlink/genl.h"

#include <linux/genetlink.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cerrno>

#include "base/bytes.h"

namespace zenmar::netlink {

MessageBuilder genl_request(uint16_t family, uint16_t flags, uint8_t cmd, uint8_t version) {
  MessageBuilder b(family, flags);
  b.u8(cmd);      // genlmsghdr.cmd
  b.u8(version);  // genlmsghdr.version
  b.u16(0);       // genlmsghdr.reserved
  return b;
}

std::optional<uint16_t> parse_family_id(std::span<const uint8_t> payload) {
  if (payload.size() < GENL_HDRLEN) return std::nullopt;
  // The table only has to reach CTRL_ATTR_FAMILY_NAME, which follows CTRL_ATTR_FAMILY_ID in the
  // kernel's enum, so the id slot exists; attributes above it are dropped.
  auto attrs = parse_attrs(payload.subspan(GENL_HDRLEN), CTRL_ATTR_FAMILY_NAME);
  if (!attrs || !(*attrs)[CTRL_ATTR_FAMILY_ID]) return std::nullopt;
  return value_u16(*(*attrs)[CTRL_ATTR_FAMILY_ID]);
}

Result<uint16_t> resolve_family(Socket& conn, std::string_view name) {
  auto req = genl_request(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, 1);
  req.attr_string(CTRL_ATTR_FAMILY_NAME, name);
  std::optional<uint16_t> id;
  auto st = conn.execute(req, [&](const Message& m) -> Status {
    // Messages of any other type are let through untouched; only controller answers are expected
    // to carry the id.
    if (m.type != GENL_ID_CTRL) return ok();
    id = parse_family_id(m.payload);
    if (!id) return fail(Error("netlink: malformed generic netlink family answer"));
    return ok();
  });
  if (!st) return fail(st.error());
  // An exchange that succeeded but held no controller answer is reported as ENOENT, the error the
  // header promises for an unknown family.
  if (!id) return fail(Error::from_errno(ENOENT));
  return *id;
}

MessageBuilder nfnl_request(uint8_t subsystem, uint8_t msg, uint16_t flags, uint8_t family, uint16_t res_id) {
  // For example, subsystem 10 and message 6 give the type 0x0a06.
  MessageBuilder b(static_cast<uint16_t>((subsystem << 8) | msg), flags);
  b.u8(family);          // nfgenmsg.nfgen_family
  b.u8(NFNETLINK_V0);    // nfgenmsg.version
  b.u16be(res_id);       // nfgenmsg.res_id (network order)
  return b;
}

}  // namespace zenmar::netlink
