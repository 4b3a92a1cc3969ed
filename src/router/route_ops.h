// The kernel operations the router uses, as an interface: the real one runs
// route netlink on one connection; tests wrap it to make single operations
// fail (a kernel without policy routing, a refused address).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/addr.h"
#include "netip/prefix.h"
#include "netlink/route.h"

namespace zenmar::router {

class RouteOps {
 public:
  virtual ~RouteOps() = default;
  virtual Result<std::vector<netlink::Rule>> list_rules(int family) = 0;
  virtual Status add_rule(const netlink::Rule& rule) = 0;
  virtual Status delete_rule(const netlink::Rule& rule) = 0;
  virtual Result<netlink::Link> link_by_name(std::string_view name) = 0;
  virtual Status set_link_up(int index, bool up) = 0;
  virtual Status set_link_mtu(int index, uint32_t mtu) = 0;
  // Keep the other IPv4 addresses of a subnet when its primary address is
  // deleted (net.ipv4.conf.<if>.promote_secondaries).
  virtual Status set_promote_secondaries(int index) = 0;
  virtual Status replace_addr(int index, const netip::Prefix& prefix) = 0;
  virtual Status delete_addr(int index, const netip::Prefix& prefix) = 0;
  virtual Status replace_route(const netlink::Route& route) = 0;
  virtual Status delete_route(const netlink::Route& route) = 0;
  virtual Result<std::vector<netlink::Route>> route_get(const netip::Addr& dst) = 0;
};

// Route netlink in the network namespace of the calling thread.
Result<std::shared_ptr<RouteOps>> NewNetlinkOps();

}  // namespace zenmar::router
