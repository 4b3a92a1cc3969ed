/*
 * Runs the session loop and holds the latest profile. Bootstrap counts one renew request, runs
 * run() on the calling thread and closes the pass queue on return. Each pass asks loop.h whether
 * to report. report() builds and posts the report, and refreshProfile() stores the answer in held_
 * and calls the node, device and mesh handlers for what changed. The node handler then runs again,
 * followed by the settings handler when one is due. Renew requests and their serving are two
 * atomic counters compared at the start of each pass.
 */
#include "state/state.h"

#include <chrono>
#include <utility>

namespace zenmar::state {

using base::Error;
using base::fail;
using base::ok;

State::State(std::shared_ptr<ControlService> api, key::Private private_key)
    : State(std::move(api), std::move(private_key), Options{}) {}

// A null clock option selects the system clock. clock_ is a reference, so a clock passed in must
// outlive the State.
State::State(std::shared_ptr<ControlService> api, key::Private private_key, Options options)
    : api_(std::move(api)),
      private_key_(std::move(private_key)),
      clock_(options.clock ? *options.clock : base::system_clock()),
      logs_(std::move(options.logs)) {}

base::Status State::Bootstrap(const base::Context& ctx) {
  // The request counted here makes the first pass report and, if that report succeeds, apply
  // settings.
  Renew(true);
  auto result = run(ctx);
  // Tells every receiver of the pass signal that the state is gone.
  ready_->close();
  return result;
}

// Renew(false) marks every request counted so far as served. Pending requests are dropped without
// a settings pass; requests made after this call still count.
void State::Renew(bool flag) {
  if (flag) {
    requested_.fetch_add(1);
  } else {
    serve(requested_.load());
  }
}

// served_ only grows: the loop and Renew(false) may race.
void State::serve(uint64_t upto) {
  uint64_t cur = served_.load();
  // On failure compare_exchange_weak reloads cur, so the loop stops once any thread has stored
  // upto or more. For example, cur 3 and upto 5 stores 5, but a racing store of 6 is left in
  // place.
  while (cur < upto && !served_.compare_exchange_weak(cur, upto)) {
  }
}

Error State::ended(const base::Context& ctx) { return ctx.err(); }

base::Status State::run(const base::Context& ctx) {
  bool owed = false;      // a refresh changed the nodes or the own record; settings not yet applied
  bool follow_up = false; // the pass after a settings pass reports again
  for (;;) {
    const auto start = clock_.now();
    if (ctx.done()) break;
    logs_.Debug("run report loop");

    // The count is read once per pass. A settings pass serves only up to want, so a Renew that
    // arrives during the report stays pending for a later pass.
    const uint64_t want = requested_.load();
    const bool requested = want > served_.load();
    bool settings = false;
    if (ReportDue(start, mtime_, requested || owed || follow_up)) {
      logs_.Debug("report");
      ReportOutcome outcome;
      outcome.reported = true;
      // An ID of 0 means no profile is held yet, which makes a failed report fatal.
      outcome.have_profile = ID() != 0;
      outcome.started = started_.load();
      std::optional<Error> err;
      auto profile = report(ctx);
      if (!profile) {
        // Everything stays pending; mtime too, so the next pass reports.
        logs_.Error("report fail: %v", profile.error());
        err = profile.error();
      } else {
        outcome.report_ok = true;
        follow_up = false;
        auto refresh = refreshProfile(ctx, *profile);
        // owed survives failed reports and is cleared only by a settings pass.
        if (refresh.renew) owed = true;
        outcome.refresh_ok = !refresh.err;
        if (refresh.err) {
          logs_.Error("refresh profile fail: %v", *refresh.err);
          err = refresh.err;
        }
      }
      switch (Judge(outcome)) {
        case AfterReport::Proceed:
          break;
        case AfterReport::NextPassNow:
          // Skips the node handler, settings and sleep. started_ and the pass signal are not
          // updated, and the next pass reports because follow_up was cleared only after a
          // successful report.
          continue;
        case AfterReport::Fatal:
          // Once the context has ended the failure is the shutdown's doing:
          // the caller gets the shutdown's cause, not a transport error.
          if (ctx.done()) return fail(ended(ctx));
          return fail(*err);
      }
      settings = SettingsDue(outcome.report_ok, requested, owed);
    }

    // An error ends the loop only when its text contains "already login"; any other error is
    // logged and the pass goes on.
    if (NodeChangeHandler) {
      auto st = NodeChangeHandler(ctx, Nodes());
      if (!st) {
        logs_.Error("node change fail: %v", st.error());
        if (st.error().text().find("already login") != std::string::npos) return fail(st.error());
      }
    }

    if (settings) {
      logs_.Debug("renew");
      if (SettingsChangeHandler) {
        auto st = SettingsChangeHandler(ctx);
        if (!st) logs_.Error("seeting change fail: err: %v", st.error());
      }
      // A failed settings handler still counts as served. follow_up makes the next pass report
      // again at once.
      serve(want);
      owed = false;
      follow_up = true;
    }
    started_.store(true);
    // Offered, never waited for: nobody may be receiving.
    (void)ready_->try_send(settings ? 0 : 1);

    const auto now = clock_.now();
    if (!settings) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
      logs_.Debug("report loop : %d ms", static_cast<int64_t>(took.count()));
    }
    // A settings pass goes on at once. An ended context is seen at the top.
    (void)clock_.sleep_until(ctx, NextPass(settings, start, now));
  }
  return fail(ended(ctx));
}

base::Result<define::PeerProfile> State::report(const base::Context& ctx) {
  define::PeerReport body = PeerReport ? PeerReport(ctx) : define::PeerReport{};
  return api_->Report(ctx, body);
}

// Each handler runs outside held_'s guard, after its field has been stored. Handler errors are
// logged and collected, and later handlers still run.
State::Refresh State::refreshProfile(const base::Context& ctx, const define::PeerProfile& profile) {
  std::vector<Error> errs;
  bool self_equal = true;
  bool subnet_equal = true;
  held_.with([&](Held& h) {
    h.email = profile.Email;
    h.mobile = profile.Mobile;
    h.user_cash = profile.UserCash;
    h.flow_quota = profile.FlowQuota;
    self_equal = h.self == profile.peer();
    if (!self_equal) h.self = profile.peer();
    subnet_equal = h.subnet == profile.Subnet;
    if (!subnet_equal) h.subnet = profile.Subnet;
  });

  Refresh out;
  const bool nodes_changed = held_.with([&](Held& h) {
    if (h.nodes == profile.Nodes) return false;
    h.nodes = profile.Nodes;
    return true;
  });
  if (nodes_changed) {
    out.renew = true;
    if (NodeChangeHandler) {
      auto st = NodeChangeHandler(ctx, profile.Nodes);
      if (!st) {
        logs_.Warn("node change fail: %v", st.error());
        errs.push_back(st.error());
      }
    }
  } else {
    // With the node list unchanged, only a changed own record sets renew; a changed node list
    // always sets it.
    out.renew = !self_equal;
  }

  const bool new_device = held_.with([&](Held& h) {
    // Compared with the constant kDeviceName, so the device handler runs only the first time a
    // profile is applied.
    if (h.device_name == kDeviceName) return false;
    h.device_name = kDeviceName;
    return true;
  });
  if (new_device && DeviceChangeHandler) {
    auto st = DeviceChangeHandler(ctx);
    if (!st) {
      logs_.Warn("device change fail: %v", st.error());
      errs.push_back(st.error());
    }
  }

  const bool mesh_changed = held_.with([&](Held& h) {
    // A changed subnet replaces the mesh and calls the handler even when the member list compares
    // equal.
    if (subnet_equal && h.mesh == profile.Mesh) return false;
    h.mesh = profile.Mesh;
    return true;
  });
  if (mesh_changed && MeshChangeHandler) {
    auto st = MeshChangeHandler(ctx, profile.Mesh);
    if (!st) {
      logs_.Warn("mesh change fail: %v", st.error());
      errs.push_back(st.error());
    }
  }

  // Set even when handlers failed, so the next report falls due 10 s later unless something urgent
  // is pending.
  mtime_ = clock_.now();
  if (!errs.empty()) out.err = base::join(std::move(errs));
  return out;
}

// Each accessor returns a copy of its field taken through held_.read, so callers on other threads
// get a snapshot.
define::Peer State::Self() const {
  return held_.read([](const Held& h) { return h.self; });
}
uint64_t State::ID() const {
  return held_.read([](const Held& h) { return h.self.ID; });
}
std::string State::Email() const {
  return held_.read([](const Held& h) { return h.email; });
}
std::string State::Mobile() const {
  return held_.read([](const Held& h) { return h.mobile; });
}
double State::UserCash() const {
  return held_.read([](const Held& h) { return h.user_cash; });
}
define::Bytes State::FlowQuota() const {
  return held_.read([](const Held& h) { return h.flow_quota; });
}
std::optional<define::Subnet> State::Subnet() const {
  return held_.read([](const Held& h) { return h.subnet; });
}
std::string State::DeviceName() const {
  return held_.read([](const Held& h) { return h.device_name; });
}
std::vector<define::Node> State::Nodes() const {
  return held_.read([](const Held& h) { return h.nodes; });
}
std::vector<define::Peer> State::Mesh() const {
  return held_.read([](const Held& h) { return h.mesh; });
}

}  // namespace zenmar::state
