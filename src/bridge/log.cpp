/*
 * Keeps the bridge's debug and error hooks behind one mutex; each getter returns a copy, so the
 * caller logs without holding the lock.
 */
#include "bridge/log.h"

#include <mutex>
#include <string>

#include "base/format.h"

namespace zenmar::bridge {

namespace {

struct Hooks {
  std::mutex mu;
  logger::Logf debug = logger::Stderr();
  logger::Logf error = logger::Stderr();
};

Hooks& hooks() {
  // The Hooks object is never destroyed, so the hooks stay usable while static objects are being
  // torn down.
  static Hooks* h = new Hooks();
  return *h;
}

}  // namespace

void SetLogHooks(logger::Logs logs) {
  std::lock_guard lock(hooks().mu);
  hooks().debug = std::move(logs.Debug);
  hooks().error = std::move(logs.Error);
}

logger::Logf DebugLog() {
  std::lock_guard lock(hooks().mu);
  return hooks().debug;
}

logger::Logf ErrorLog() {
  std::lock_guard lock(hooks().mu);
  return hooks().error;
}

}  // namespace zenmar::bridge
