// Port mapper: asks the home gateway to forward a public UDP port to the
// agent's WireGuard socket, over NAT-PMP (RFC 6886). A gateway that
// answers in PCP (RFC 6887) is asked again in PCP, and only a PCP answer
// echoing that request's nonce is taken; any other PCP answer (a forgery
// from the LAN, a stale answer) is logged as unexpected and ignored.
//
// It keeps at most one mapping. GetCachedMappingOrStartCreatingOne() hands
// out the cached external address without ever waiting for the network and
// starts a background attempt when there is no mapping, or when half of the
// mapping's lifetime has passed (renewal). A change of the gateway, of our
// own address on its network, or of the local port drops the mapping and
// releases it at the gateway. After every successful attempt onChange runs
// on a thread of its own (the binding then gathers its addresses again).
//
//   portmapper::Client pm(interfaces::LikelyHomeRouterIP, [&] { bind.regather(); });
//   pm.SetLocalPort(41641);
//   if (auto ext = pm.GetCachedMappingOrStartCreatingOne()) advertise(*ext);
//
// Expected empty outcomes (no gateway, an IPv6 gateway, no service
// answering within 250 ms, a refusal) are NoMappingErrors and are not
// logged; anything else a background attempt meets is logged at warning
// level.
//
// Thread safety: every public member may be called from any thread; one
// lock guards the state and is never held across the network exchange; at
// most one attempt runs at a time. The destructor closes the client and
// waits for its threads (attempt, onChange calls): do not destroy it from
// inside onChange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "interfaces/interfaces.h"
#include "logger/logger.h"
#include "netip/addr.h"
#include "netip/addr_port.h"
#include "portmapper/errors.h"
#include "portmapper/mapping.h"
#include "portmapper/pcp.h"
#include "portmapper/pmp.h"
#include "portmapper/socket.h"

namespace zenmar::portmapper {

// How long an attempt waits for the gateway's answers: a gateway on the
// local network answers in a few milliseconds or not at all.
inline constexpr std::chrono::milliseconds kPmpReadTimeout{250};
// Bound of one whole background attempt.
inline constexpr std::chrono::seconds kCreateMappingTimeout{5};
// A service seen within this long counts as present.
inline constexpr std::chrono::minutes kServiceSeenRecently{10};

struct ClientOptions {
  // Mapping lifetimes follow this clock; socket read deadlines are real time.
  base::Clock* clock = nullptr;  // system clock when null
  ListenPacketFn listen = listenPacket;
  // The gateway's service port; only tests use another one.
  uint16_t gateway_port = kPmpPort;
  logger::Logf logf = logger::Warn;
};

class Client {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // The gateway and our own address on its network (LikelyHomeRouterIP).
  using IpAndGatewayFn = std::function<interfaces::HomeRouter()>;

  Client(IpAndGatewayFn ipAndGateway, std::function<void()> onChange, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The external address of a mapping still good now, or nothing. Starts a
  // background attempt when there is none or it is due for renewal.
  std::optional<netip::AddrPort> GetCachedMappingOrStartCreatingOne();
  // The local UDP port to map; a change releases the old mapping.
  void SetLocalPort(uint16_t port);
  // Releases the mapping and ends the running attempt; always succeeds.
  Status Close();

  // One attempt in the caller's thread (the background attempt's body).
  Result<netip::AddrPort> createOrGetMapping(const Context& ctx);
  // True while a background attempt runs.
  bool attempt_running() const;
  bool have_mapping() const;
  // The mapping held now, with its times (status and tests).
  struct MappingInfo {
    netip::AddrPort external;
    time_point goodUntil;
    time_point renewAfter;
    bool pcp = false;  // granted in a PCP answer
  };
  std::optional<MappingInfo> current_mapping() const;

 private:
  friend class pmpMapping;
  friend class pcpMapping;

  void createMapping();
  interfaces::HomeRouter gatewayAndSelfIP();
  // Forgets the mapping and the services seen; returns the mapping for the
  // caller to release once the lock is gone.
  std::shared_ptr<mapping> invalidateMappingsLocked();
  void maybeStartMappingLocked();
  bool sawPMPRecentlyLocked(time_point now) const;
  bool sawPCPRecentlyLocked(time_point now) const;
  // Stores a mapping unless the client closed or the local port moved on
  // meanwhile; returns false when it was not stored.
  bool store_mapping(std::shared_ptr<mapping> m, uint16_t for_port);

  const IpAndGatewayFn ipAndGateway_;
  const std::function<void()> onChange_;
  base::Clock& clock_;
  const ClientOptions opts_;
  // Cancelled by Close(): ends the running attempt.
  const Context root_;

  mutable std::mutex mu_;
  bool runningCreate_ = false;
  netip::Addr lastMyIP_;
  netip::Addr lastGW_;
  bool closed_ = false;
  time_point lastProbe_{};
  netip::Addr pmpPubIP_;
  time_point pmpPubIPTime_{};
  uint32_t pmpLastEpoch_ = 0;
  time_point pcpSawTime_{};
  uint16_t localPort_ = 0;
  std::shared_ptr<mapping> mapping_;

  // The mapping attempts and change notifications, joined by the destructor
  // (last member: joined before the rest goes).
  base::TaskList tasks_;
};

}  // namespace zenmar::portmapper
