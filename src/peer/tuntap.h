// newTuntap: creating the TUN interface, with retries. An interface left by
// a process that is just ending, or a tun module still loading, goes away
// within moments, so failures are retried with a growing pause for up to
// 120 s; from the fifth failure on, causes that no retry can mend (no
// permission, another running instance) end the attempts at once with a
// text the user can act on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logger/logger.h"
#include "peer/parts.h"

namespace zenmar::peer {

// The whole procedure is bounded by this.
inline constexpr std::chrono::seconds kTuntapBudget{120};

struct TuntapEnv {
  std::function<Result<std::unique_ptr<Tun>>(const std::string& name)> create;
  // The explanation of a failure (tun::Diagnose); it is joined to the error.
  std::function<Error(const std::string& name, const Error& err)> diagnose;
  base::Clock* clock = &base::system_clock();
  // Spread of each pause, uniform in [0.5, 1.5); random when not set.
  std::function<double()> jitter;
  logger::Logs logs;  // Warn and Error are used
};

// The pause after the n-th consecutive failure before jitter:
// min(n² × 10 ms, 5 s).
std::chrono::milliseconds TuntapBackoff(int n);

Result<std::unique_ptr<Tun>> newTuntap(const Context& ctx, const std::string& name, const TuntapEnv& env);

}  // namespace zenmar::peer
