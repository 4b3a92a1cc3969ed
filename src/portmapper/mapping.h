// The mappings a Client holds: one granted over NAT-PMP, or one a gateway
// granted in a PCP answer. Each knows how to release itself at the gateway
// (a request of lifetime 0, from a socket under the socket policy;
// failures are ignored: the gateway forgets it when its lifetime ends).
//
// Owned by their Client and used under its lock, except Release(), which the
// client calls after letting go of the lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "netip/addr_port.h"

namespace zenmar::portmapper {

class Client;

class mapping {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~mapping() = default;
  // The public address and port the gateway forwards to us.
  virtual netip::AddrPort External() const = 0;
  // Handed out until then (granted lifetime).
  virtual time_point GoodUntil() const = 0;
  // Renewed in the background after then (half the granted lifetime).
  virtual time_point RenewAfter() const = 0;
  virtual void Release(const Context& ctx) = 0;
};

// What both kinds of mapping hold about a grant.
class GrantedMapping : public mapping {
 public:
  netip::AddrPort External() const override { return external; }
  time_point GoodUntil() const override { return goodUntil; }
  time_point RenewAfter() const override { return renewAfter; }

  Client* c = nullptr;
  netip::AddrPort gw;        // gateway address, port 5351
  netip::AddrPort internal;  // own address and local port
  netip::AddrPort external;
  time_point renewAfter{};
  time_point goodUntil{};
};

class pmpMapping final : public GrantedMapping {
 public:
  // A UDP mapping request with lifetime 0 for our internal port.
  void Release(const Context& ctx) override;

  // external: address from opcode 128, port from opcode 129.
  uint32_t epoch = 0;  // gateway's seconds since its epoch
};

class pcpMapping final : public GrantedMapping {
 public:
  // A PCP MAP request with lifetime 0 for our internal and external
  // address and port.
  void Release(const Context& ctx) override;
};

}  // namespace zenmar::portmapper
