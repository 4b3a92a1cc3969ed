#include "tun/tun.h"

#include <linux/netlink.h>

#include "base/format.h"
#include "logger/logger.h"
#include "netlink/socket.h"
#include "netlink/genl.h"

namespace zenmar::tun {

namespace {

// <linux/ethtool_netlink.h>
constexpr uint8_t kEthtoolMsgLinkModesSet = 5;      // ETHTOOL_MSG_LINKMODES_SET
constexpr uint8_t kEthtoolGenlVersion = 1;          // ETHTOOL_GENL_VERSION
constexpr uint16_t kEthtoolLinkModesHeader = 1;     // ETHTOOL_A_LINKMODES_HEADER (nested)
constexpr uint16_t kEthtoolHeaderDevName = 2;       // ETHTOOL_A_HEADER_DEV_NAME
constexpr uint16_t kEthtoolLinkModesSpeed = 5;      // ETHTOOL_A_LINKMODES_SPEED
// SPEED_UNKNOWN (<linux/ethtool.h>): the link states no speed.
constexpr uint32_t kSpeedUnknown = 0xffffffff;

}  // namespace

Status SetLinkSpeed(Device& device) {
  auto name = device.Name();
  if (!name) return base::fail(name.error());
  auto conn = netlink::Socket::open(NETLINK_GENERIC);
  if (!conn) return base::fail(conn.error());
  // The Socket closes itself when it goes out of scope, on every path.
  if (auto s = conn->set_strict_check(true); !s) return s;
  auto family = netlink::resolve_family(*conn, "ethtool");
  if (!family) return base::fail(family.error());
  auto req = netlink::genl_request(*family, NLM_F_REQUEST | NLM_F_ACK, kEthtoolMsgLinkModesSet, kEthtoolGenlVersion);
  const std::size_t header = req.begin_nested(kEthtoolLinkModesHeader);
  req.attr_string(kEthtoolHeaderDevName, *name);
  req.end_nested(header);
  req.attr_u32(kEthtoolLinkModesSpeed, kSpeedUnknown);
  return conn->execute(req);
}

Result<Created> New(std::string_view name) { return New(name, Options{}); }

Result<Created> New(std::string_view name, const Options& options) {
  auto dev = CreateTUN(name, options);
  if (!dev) return base::fail(errorf("create device fail: %w", dev.error()));
  if (auto s = SetLinkSpeed(**dev); !s) logger::Error("setting link attributes: %v", s.error());
  auto actual = (*dev)->Name();
  if (!actual) {
    (void)(*dev)->Close();
    return base::fail(actual.error());
  }
  return Created{std::move(*dev), std::move(*actual)};
}

}  // namespace zenmar::tun
