#include "netcheck/netcheck.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "stun/stun.h"

namespace zenmar::netcheck {

namespace {

struct Probe {
  netip::AddrPort server;
  stun::TxID tx{};
  bool ended = false;
};

// How a probe ended: an address, an error, or neither (the caller gave up).
struct Outcome {
  std::optional<netip::AddrPort> addr;
  std::optional<Error> err;
};

}  // namespace

const Error& ErrConcurrentGetReport() {
  static const Error e("invalid concurrent call to GetReport");
  return e;
}

std::string Report::String() const {
  return base::sprintf("&{%d %s %s}", static_cast<int>(NatType), GlobalV4, GlobalV6);
}

struct Client::ReportState {
  explicit ReportState(logger::Logs l) : logs(std::move(l)) {}
  const logger::Logs logs;  // a copy: a timer callback may still log after GetReport returned
  std::mutex mu;  // guards everything below
  std::condition_variable all_ended;
  Report report;
  std::unordered_map<stun::TxID, std::size_t, stun::TxIDHash> inFlight;  // -> index in probes
  std::vector<Probe> probes;
  std::size_t pending = 0;
  std::optional<netip::AddrPort> last_v4;  // the IPv4 answer of the probe that ended before

  // Ends probe i once; later calls for it do nothing. Logs after unlocking.
  void end(std::size_t i, Outcome out) {
    std::optional<std::string> warn;
    {
      std::lock_guard lock(mu);
      Probe& p = probes[i];
      if (p.ended) return;
      p.ended = true;
      inFlight.erase(p.tx);
      --pending;
      if (out.err) {
        warn = out.err->text();
      } else if (out.addr && out.addr->addr().is_4()) {
        if (last_v4) {
          if (*last_v4 != *out.addr) {
            report.NatType = define::NatType4787::EndpointDependent;
          } else if (report.NatType == define::NatType4787::Unknown) {
            report.NatType = define::NatType4787::EndpointIndependent;
          }
        }
        last_v4 = out.addr;
        report.GlobalV4 = out.addr->String();
      } else if (out.addr && out.addr->addr().is_6()) {
        report.GlobalV6 = out.addr->String();
      }
    }
    if (warn) logs.Warn("run probe fail: %v", *warn);
    all_ended.notify_all();
  }

  // Ends every probe still waiting.
  void end_all(const Outcome& out) {
    std::vector<std::size_t> open;
    {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < probes.size(); ++i)
        if (!probes[i].ended) open.push_back(i);
    }
    for (auto i : open) end(i, out);
  }
};

Client::Client(SendFn send, base::TimerQueue& timers, portmapper::Client* port_mapper, logger::Logs logs)
    : send_(std::move(send)), timers_(timers), port_mapper_(port_mapper), logs_(std::move(logs)) {}

Client::~Client() = default;

Result<Report> Client::GetReport(const Context& ctx, std::span<const netip::AddrPort> servers) {
  auto st = std::make_shared<ReportState>(logs_);
  {
    std::lock_guard lock(mu_);
    if (cur_) return base::fail(ErrConcurrentGetReport());
    cur_ = st;
  }
  // Whatever happens below, the next report may start once this one is done.
  struct Clear {
    Client* c;
    ~Clear() {
      std::lock_guard lock(c->mu_);
      c->cur_.reset();
    }
  } clear{this};

  base::Clock& clock = timers_.clock();
  // Our deadline on the queue's clock; the caller's context deadline, real
  // time, counts from now when it comes sooner.
  auto deadline = clock.now() + kReportTimeout;
  if (auto d = ctx.deadline()) {
    auto left = *d - std::chrono::steady_clock::now();
    deadline = std::min(deadline, clock.now() + std::max(left, base::Clock::duration::zero()));
  }

  {
    std::lock_guard lock(st->mu);
    for (const auto& server : servers) {
      Probe p;
      p.server = server;
      p.tx = stun::NewTxID();
      st->inFlight[p.tx] = st->probes.size();
      st->probes.push_back(p);
    }
    st->pending = st->probes.size();
  }

  const Outcome timed_out{std::nullopt, base::ErrDeadlineExceeded()};
  auto timer = timers_.add_at(deadline, [st, timed_out] { st->end_all(timed_out); });
  // A closed timer queue means the agent is shutting down: nothing would
  // ever end the wait, so the deadline counts as passed.
  if (!timer) st->end_all(timed_out);
  auto done_watch = ctx.on_done([st, ctx] {
    // The caller's deadline counts as ours; a plain cancellation ends the
    // waiting probes without an address and without a complaint.
    if (base::is(ctx.err(), base::ErrDeadlineExceeded())) {
      st->end_all(Outcome{std::nullopt, ctx.err()});
    } else {
      st->end_all(Outcome{});
    }
  });

  for (std::size_t i = 0; i < st->probes.size(); ++i) {
    const Probe& p = st->probes[i];  // the vector no longer changes
    const auto req = stun::Request(p.tx);
    auto sent = send_(req, p.server);
    if (!sent || *sent < req.size()) {
      const Error err = sent ? Error(base::sprintf("short write: %d of %d bytes", *sent, req.size())) : sent.error();
      // A local firewall refusing the datagram is expected and not worth a line.
      if (!base::is(err, std::errc::operation_not_permitted)) {
        logs_.Warn("send stun packet fail: %v %v", err, std::span<const uint8_t>(req));
      }
    }
    logs_.Debug("sent to %v", p.server);
  }

  Report out;
  {
    std::unique_lock lock(st->mu);
    st->all_ended.wait(lock, [&] { return st->pending == 0; });
    out = st->report;
  }
  timers_.cancel(timer);
  return out;
}

void Client::ReceiveSTUNPacket(std::span<const uint8_t> datagram, const netip::AddrPort& src) {
  logs_.Debug("received STUN packet from %s", src);
  std::shared_ptr<ReportState> st;
  {
    std::lock_guard lock(mu_);
    st = cur_;
  }
  if (!st) return;
  auto res = stun::ParseResponse(datagram);
  if (!res) {
    // Our own request, hairpinned back by the NAT, is no surprise.
    if (!stun::ParseBindingRequest(datagram)) {
      logs_.Warn("netcheck: received unexpected STUN message response from %v: %v", src, res.error());
    }
    return;
  }
  std::optional<std::size_t> index;
  {
    std::lock_guard lock(st->mu);
    auto it = st->inFlight.find(res->tx);
    if (it == st->inFlight.end()) return;  // late, duplicate or foreign
    index = it->second;
  }
  logs_.Debug("probe global ip is: %s", res->addr);
  st->end(*index, Outcome{res->addr, std::nullopt});
}

}  // namespace zenmar::netcheck
