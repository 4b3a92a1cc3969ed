/*
 * Creates the TUN device by calling env.create in a loop until it succeeds, pausing after each
 * failure for a squared backoff scaled by jitter. From the fifth failure on, certain words in the
 * joined error text end the loop with a message the user can act on. The context ending or the 120
 * s budget running out also end it. The clock and jitter come from TuntapEnv, so a test can drive
 * time.
 */
#include "peer/tuntap.h"

#include <algorithm>
#include <random>

#include "base/format.h"

namespace zenmar::peer {
namespace {

bool any_of(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

double random_jitter() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return std::uniform_real_distribution<double>(0.5, 1.5)(gen);
}

}  // namespace

std::chrono::milliseconds TuntapBackoff(int n) {
  // The product is taken in 64 bits so a large n cannot overflow int before the cap; n=22 gives
  // 4840 ms, and n=23 gives 5290 ms, which is cut to 5000.
  const int64_t ms = int64_t{n} * n * 10;
  return std::chrono::milliseconds(std::min<int64_t>(ms, 5000));
}

Result<std::unique_ptr<Tun>> newTuntap(const Context& ctx, const std::string& name, const TuntapEnv& env) {
  base::Clock& clock = *env.clock;
  const auto deadline = clock.now() + kTuntapBudget;
  for (int failures = 1;; ++failures) {
    auto made = env.create(name);
    if (made) return made;
    env.logs.Warn("create tun device [%s] fail: %v", name, made.error());
    Error err = base::join({made.error(), env.diagnose(name, made.error())});
    const std::string text = err.text();
    if (failures >= 5) {
      if (any_of(text, {"non-root user", "not permitted", "Access is denied", "拒绝访问"})) {
        return base::fail(Error("Insufficient permissions, please run as root"));
      }
      if (any_of(text, {"file already exists", "another process"})) {
        return base::fail(Error("There is an Instance of Zenmar already running"));
      }
      if (any_of(text, {"The specified module could not be found"})) {
        return base::fail(Error("The specified module could not be found"));
      }
    }
    // With a jitter of 1.0 the pause is exact: failure 3 waits 90 ms, and with 0.5 it would wait
    // 45 ms.
    const double spread = env.jitter ? env.jitter() : random_jitter();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(TuntapBackoff(failures) * spread);
    env.logs.Error("%s: [v1] backoff: %d msec", "tuntap", wait.count());
    // The pause is cut at the deadline, so the last sleep ends exactly at the budget.
    const auto until = std::min(clock.now() + wait, deadline);
    if (auto slept = clock.sleep_until(ctx, until); !slept) return base::fail(slept.error());
    if (clock.now() >= deadline) return base::fail(base::join({err, base::ErrDeadlineExceeded()}));
  }
}

}  // namespace zenmar::peer
