// newTuntap's retries on a fake clock: the pauses, the causes that end the
// attempts from the fifth failure on, and the 120 s budget.
#include "peer/tuntap.h"

#include <gtest/gtest.h>


#include "base/format.h"
#include "logger/testing/capture.h"

namespace zenmar::peer {
namespace {

TEST(TuntapBackoff, GrowsWithTheSquareUpToFiveSeconds) {
  const std::vector<std::pair<int, int64_t>> cases = {{1, 10}, {2, 40}, {3, 90}, {22, 4840}, {23, 5000}, {100, 5000}};
  for (auto [n, ms] : cases) EXPECT_EQ(TuntapBackoff(n).count(), ms) << n;
}

class NamedTun final : public Tun {
 public:
  const std::string& Name() const override { return name_; }

 private:
  std::string name_ = "zenmar";
};

struct Outcome {
  Result<std::unique_ptr<Tun>> result = base::fail(Error("not run"));
  int attempts = 0;
  std::vector<std::string> backoffs;
  base::Clock::duration elapsed{};
};

// A fake clock whose sleeps move it straight to the wake-up time, so the
// procedure runs on one thread and the time it spent is exactly the sum of
// the pauses it asked for.
class JumpingClock final : public base::Clock {
 public:
  time_point now() const override { return fake_.now(); }
  wall_time wall_now() const override { return fake_.wall_now(); }
  Status sleep_until(const Context& ctx, time_point t) override {
    if (ctx.done()) return base::fail(ctx.err());
    if (t > fake_.now()) fake_.advance(t - fake_.now());
    return base::ok();
  }

 private:
  base::FakeClock fake_;
};

// Runs newTuntap: `fail_first` failures (-1: all) with `text`, then success.
Outcome attempt(const std::string& text, int fail_first) {
  JumpingClock clock;
  logger::Capture warn, error;
  Outcome r;
  TuntapEnv env;
  env.create = [&](const std::string&) -> Result<std::unique_ptr<Tun>> {
    ++r.attempts;
    if (fail_first < 0 || r.attempts <= fail_first) return base::fail(Error(text));
    return std::unique_ptr<Tun>(std::make_unique<NamedTun>());
  };
  env.diagnose = [](const std::string&, const Error&) { return Error("no problem found"); };
  env.clock = &clock;
  env.jitter = [] { return 1.0; };
  env.logs.Warn = warn.logf();
  env.logs.Error = error.logf();
  const auto start = clock.now();
  r.result = newTuntap(Context::background(), "zenmar", env);
  r.backoffs = error.lines();
  r.elapsed = clock.now() - start;
  return r;
}

TEST(NewTuntap, EndsOnKnownCausesFromTheFifthFailure) {
  struct Case {
    std::string error;
    std::string want;  // "" : success
    int fail_first;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"open /dev/net/tun: operation not permitted", "Insufficient permissions, please run as root", -1, 5},
      {"create device fail: file already exists", "There is an Instance of Zenmar already running", -1, 5},
      {"The specified module could not be found", "The specified module could not be found", -1, 5},
      {"operation not permitted", "", 4, 5},  // the fifth attempt succeeds
      {"device or resource busy", "", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Outcome r = attempt(c.error, c.fail_first);
    EXPECT_EQ(r.attempts, c.attempts);
    if (c.want.empty()) {
      ASSERT_TRUE(r.result);
      EXPECT_EQ((*r.result)->Name(), "zenmar");
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().text(), c.want);
    }
    // A pause after every failure that is retried: n² × 10 ms.
    std::vector<std::string> want_backoffs;
    for (int n = 1; n < c.attempts; ++n) want_backoffs.push_back(base::sprintf("tuntap: [v1] backoff: %d msec", n * n * 10));
    EXPECT_EQ(r.backoffs, want_backoffs);
  }
}

TEST(NewTuntap, GivesUpAfter120Seconds) {
  Outcome r = attempt("device or resource busy", -1);
  ASSERT_FALSE(r.result);
  EXPECT_NE(r.result.error().text().find("device or resource busy"), std::string::npos);
  EXPECT_NE(r.result.error().text().find("context deadline exceeded"), std::string::npos);
  EXPECT_EQ(r.elapsed, std::chrono::seconds(120));
  // 22 pauses of n² × 10 ms (37.95 s), 16 of 5 s (117.95 s), then the
  // 39th failure's pause is cut at the budget.
  EXPECT_EQ(r.attempts, 39);
}

}  // namespace
}  // namespace zenmar::peer
