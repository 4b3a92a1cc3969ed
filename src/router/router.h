// The router puts the subnet onto the host: it brings the virtual interface
// up and down, gives it the member's own addresses, routes the subnet
// prefixes into it through table 52, and installs the policy rules that send
// everything through table 52 except packets carrying the bypass mark.
//
// The agent calls one router from one thread at a time: Up once, Set on
// every change of addresses or routes, Close at shutdown.
#pragma once

#include <vector>

#include "base/error.h"
#include "netip/prefix.h"

namespace zenmar::router {

using base::fail;
using base::ok;

// What Set receives. A missing configuration (nullptr) counts as empty.
struct Config {
  std::vector<netip::Prefix> LocalAddrs;  // assigned to the interface
  std::vector<netip::Prefix> Routes;      // routed into the interface
};

class Router {
 public:
  virtual ~Router() = default;
  virtual Status Close() = 0;
  virtual Status Set(const Config* cfg) = 0;
  virtual Status Up() = 0;
};

}  // namespace zenmar::router
