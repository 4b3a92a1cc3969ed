/*
 * Gives RouteOps its kernel form: each call forwards to the netlink function of the same purpose
 * on one route-netlink socket. Every call holds the same mutex for its whole exchange, so requests
 * from different callers never interleave on the socket. NewNetlinkOps opens the socket and hands
 * out the operations as a shared object, which owns the socket from then on.
 */
#include "router/route_ops.h"

#include <linux/ip.h>
#include <linux/netlink.h>

#include <mutex>

namespace zenmar::router {

namespace {

class NetlinkOps final : public RouteOps {
 public:
  // Takes the socket by move, so this object alone owns it.
  explicit NetlinkOps(netlink::Socket conn) : conn_(std::move(conn)) {}

  Result<std::vector<netlink::Rule>> list_rules(int family) override {
    std::lock_guard lock(mu_);
    return netlink::list_rules(conn_, family);
  }
  Status add_rule(const netlink::Rule& rule) override {
    std::lock_guard lock(mu_);
    return netlink::add_rule(conn_, rule);
  }
  Status delete_rule(const netlink::Rule& rule) override {
    std::lock_guard lock(mu_);
    return netlink::delete_rule(conn_, rule);
  }
  Result<netlink::Link> link_by_name(std::string_view name) override {
    std::lock_guard lock(mu_);
    return netlink::link_by_name(conn_, name);
  }
  Status set_link_up(int index, bool up) override {
    std::lock_guard lock(mu_);
    return netlink::set_link_up(conn_, index, up);
  }
  Status set_link_mtu(int index, uint32_t mtu) override {
    std::lock_guard lock(mu_);
    return netlink::set_link_mtu(conn_, index, mtu);
  }
  // Sets the interface's IPv4 devconf promote_secondaries value to 1.
  Status set_promote_secondaries(int index) override {
    std::lock_guard lock(mu_);
    return netlink::set_link_ipv4_conf(conn_, index, IPV4_DEVCONF_PROMOTE_SECONDARIES, 1);
  }
  Status replace_addr(int index, const netip::Prefix& prefix) override {
    std::lock_guard lock(mu_);
    return netlink::replace_addr(conn_, index, prefix);
  }
  Status delete_addr(int index, const netip::Prefix& prefix) override {
    std::lock_guard lock(mu_);
    return netlink::delete_addr(conn_, index, prefix);
  }
  Status replace_route(const netlink::Route& route) override {
    std::lock_guard lock(mu_);
    return netlink::replace_route(conn_, route);
  }
  Status delete_route(const netlink::Route& route) override {
    std::lock_guard lock(mu_);
    return netlink::delete_route(conn_, route);
  }
  Result<std::vector<netlink::Route>> route_get(const netip::Addr& dst) override {
    std::lock_guard lock(mu_);
    return netlink::route_get(conn_, dst);
  }

 private:
  // One exchange at a time on the shared socket (the router and the firewall
  // module may share these operations).
  std::mutex mu_;
  netlink::Socket conn_;
};

}  // namespace

// A failure to open the socket is returned unchanged.
Result<std::shared_ptr<RouteOps>> NewNetlinkOps() {
  auto conn = netlink::Socket::open(NETLINK_ROUTE);
  if (!conn) return fail(conn.error());
  return std::shared_ptr<RouteOps>(std::make_shared<NetlinkOps>(std::move(*conn)));
}

}  // namespace zenmar::router
