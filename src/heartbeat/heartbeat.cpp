/*
 * Start sleeps to absolute ticks and puts each ping on pings_. A ping either clears the failure
 * count through reset or raises it through incNotRespCount, which stops the loop and closes the
 * channel once past the limit. starting_, switched under mu_, keeps Start, Stop and that path to a
 * single running loop.
 */
#include "heartbeat/heartbeat.h"


#include "base/format.h"

namespace zenmar::heartbeat {

namespace {

std::string caller_of(const Context& ctx) {
  auto c = ctx.value<Caller>();
  return c ? c->name : std::string("<nil>");
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.LogError = logger::Stderr();
  return c;
}

Heartbeat::Heartbeat(bridge::Command conn, std::optional<Config> config, base::Clock& clock)
    : config_(config ? std::move(*config) : DefaultConfig()), conn_(std::move(conn)), clock_(clock) {
  if (!config_.LogError) config_.LogError = logger::Stderr();
}

Heartbeat::~Heartbeat() {
  Stop();
  pings_.JoinAll();
}

Status Heartbeat::Start(const Context& ctx) {
  Context run = Context::background();
  {
    std::lock_guard lock(mu_);
    if (starting_.load() != 0) return base::ok();
    starting_.store(1);
    run_ = ctx.child();
    run = run_;
  }
  alive_ = true;
  notRespCount_ = 0;

  Status result = base::ok();
  auto next = clock_.now() + config_.PingInterval;
  for (;;) {
    // sleep_until fails once run is cancelled. A finished caller context gives its error; a Stop
    // or a close leaves ok.
    if (!clock_.sleep_until(run, next)) {
      if (ctx.done()) result = base::fail(ctx.err());
      break;  // stopped
    }
    next += config_.PingInterval;
    pings_.Go([this, run] { ping(run); });
    if (starting_.load() != 1) break;
  }
  // Cancelling run ends pings still waiting on their deadline, so the join does not wait out
  // PingTimeout.
  run.cancel();
  pings_.JoinAll();
  return result;
}

void Heartbeat::Stop() {
  std::lock_guard lock(mu_);
  uint32_t one = 1;
  // Only the swap from 1 to 0 cancels, so Stop on a heartbeat that is not running does nothing.
  if (starting_.compare_exchange_strong(one, 0)) run_.cancel();
}

void Heartbeat::ping(const Context& ctx) {
  auto start = clock_.now();
  Context pctx = ctx.with_deadline(clock_, start + config_.PingTimeout);
  auto r = conn_.request(pctx, "ping", {}, bridge::kTypeFramed);
  auto rtt = clock_.now() - start;
  pctx.cancel();
  if (!r) {
    if (starting_.load() != 1) return;  // stopped meanwhile: not the node's fault
    config_.LogError("ping %v fail: %v", caller_of(pctx), r.error());
    incNotRespCount(pctx);
    return;
  }
  if (config_.HandlerPong) config_.HandlerPong(rtt);
  reset();
}

void Heartbeat::incNotRespCount(const Context& ctx) {
  uint32_t n = notRespCount_.fetch_add(1) + 1;
  // With the limit at 3, failures 1 to 3 return here, and the fourth in a row (n = 4) closes. mu_
  // is released before conn_.Close, since the close handler may call Stop, which takes mu_.
  if (n <= static_cast<uint32_t>(config_.PingNotResponseLimit)) return;
  config_.LogError("ping %v timeout, closed", caller_of(ctx));
  alive_ = false;
  {
    std::lock_guard lock(mu_);
    starting_.store(0);
    run_.cancel();
  }
  (void)conn_.Close();
}

void Heartbeat::reset() {
  alive_ = true;
  notRespCount_ = 0;
}

}  // namespace zenmar::heartbeat
