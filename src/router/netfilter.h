// What the router needs from the firewall module: a runner that tells
// whether IPv6 can be used through the tunnel, and the two clean-ups of
// leftovers from an earlier run. The firewall module provides the real ones;
// the router only holds them as values.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "logger/logger.h"

namespace zenmar::router {

class NetfilterRunner {
 public:
  virtual ~NetfilterRunner() = default;
  virtual bool HasIPV6() const = 0;
};

struct Firewall {
  // Creates the runner for the requested mode ("" lets the module choose).
  std::function<Result<std::shared_ptr<NetfilterRunner>>(logger::Logf logf, std::string_view mode)> New;
  std::function<void(logger::Logf logf)> IPTablesCleanup;
  std::function<void(logger::Logf logf)> NfTablesCleanUp;
};

// Removes what an earlier run may have left in the packet filter (both
// clean-ups, logging at info level), unless the interface is
// "userspace-networking", which never had any.
void cleanup(std::string_view interface_name, const Firewall& firewall);

}  // namespace zenmar::router
