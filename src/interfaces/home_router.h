// The home-router guess behind LikelyHomeRouterIP, with its inputs
// injectable: the routing file, the byte order its addresses are printed in,
// and the interface list.
//
// The guess reads "/proc/net/route" for the first route that is up and has
// a private IPv4 gateway (10/8, 172.16/12, 192.168/16). A routing file that
// cannot be read, or that runs to 1000 lines without such a gateway, is
// marked unusable for good: every later guess answers "not found" at once
// (on a router with a full routing table the walk would cost every time).
//
// Thread safety: guess() and likely() may be called from any thread; the
// unusable flag is atomic.
#pragma once

#include <atomic>
#include <bit>
#include <functional>
#include <string>

#include "interfaces/interfaces.h"

namespace zenmar::interfaces {

class HomeRouterGuess {
 public:
  using ListFn = std::function<Result<InterfaceList>()>;

  HomeRouterGuess(std::string route_file, std::endian order, ListFn list);

  // The routing-file part: the gateway and the first IPv4 address (by
  // address order) of the gateway's interface.
  HomeRouter guess();
  // LikelyHomeRouterIP: guess(), then, when our own address is missing, the
  // first private IPv4 address of an up interface whose prefix contains the
  // (private) gateway. found only when both are known.
  HomeRouter likely();

  bool unusable() const { return unusable_.load(); }

 private:
  std::string route_file_;
  std::endian order_;
  ListFn list_;
  std::atomic<bool> unusable_{false};
};

}  // namespace zenmar::interfaces
