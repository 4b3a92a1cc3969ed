// State: the agent's copy of its profile at the control service, and the
// session loop that keeps it current.
//
// Bootstrap() runs the loop on the calling thread: one pass a second, a
// report every 10 to 11 s (at once when a renew is pending, every second
// while reports fail after the first profile). The answer to a report is the
// whole profile; refreshProfile() compares it with what is held and calls
// the change handlers the agent installed, in this order: nodes, device
// (first profile only), mesh. The node handler also runs on every pass so
// that lost node connections are made again. The settings handler runs in a
// pass whose report succeeded when a renew was requested (Renew, and once at
// start) or the node list or own record changed; the next pass then reports
// again at once. The rules themselves are in loop.h.
//
// After every pass the loop offers 1 (steady pass) or 0 (settings pass) on
// the pass-finished queue (Change()). The offer never waits: a status view
// that is busy drawing misses that signal (it redraws on the next one, a
// second later) rather than stalling the loop. The queue is closed when
// Bootstrap returns, which tells every receiver the state is gone.
//
// Fatal (Bootstrap returns the error): a failed report before the first
// profile, a failed refresh before the first completed pass, a node handler
// error whose text contains "already login". When the context has ended by
// then, its cause is returned instead. Otherwise Bootstrap returns the
// context's cause once it ends.
//
// Threads: Bootstrap, refreshProfile and report run on the loop's thread,
// and so do the handlers, one at a time. The accessors (Self, Email, ...,
// Started) and Renew may be called from any thread. The handler members are
// set before Bootstrap and not changed while it runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/guarded.h"
#include "define/peer.h"
#include "define/quantity.h"
#include "define/report.h"
#include "key/key.h"
#include "logger/logger.h"
#include "state/control.h"
#include "state/loop.h"

namespace zenmar::state {

// Name of the virtual network device, set when the device is first asked
// for.
inline constexpr const char* kDeviceName = "zenmar";

class State {
 public:
  struct Options {
    base::Clock* clock = nullptr;  // null: the system clock
    logger::Logs logs;  // where the loop logs; tests capture the lines
  };

  State(std::shared_ptr<ControlService> api, key::Private private_key);
  State(std::shared_ptr<ControlService> api, key::Private private_key, Options options);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Installed by the agent before Bootstrap.
  std::function<base::Status(const base::Context&, const std::vector<define::Node>&)> NodeChangeHandler;
  std::function<base::Status(const base::Context&)> DeviceChangeHandler;
  std::function<base::Status(const base::Context&, const std::vector<define::Peer>&)> MeshChangeHandler;
  std::function<base::Status(const base::Context&)> SettingsChangeHandler;
  // The report builder; an unset one sends an empty report.
  std::function<define::PeerReport(const base::Context&)> PeerReport;

  // Runs the loop until the context ends or a fatal condition (above). Call
  // once.
  base::Status Bootstrap(const base::Context& ctx);
  // true: asks for a report at once and a settings pass ("renew" from a
  // node); false: withdraws the requests not yet served.
  void Renew(bool flag);
  // At least one pass has completed.
  bool Started() const { return started_.load(); }
  // The receiving end of the pass-finished signal; closed when Bootstrap
  // returns. Shared so a receiver may outlive the state.
  std::shared_ptr<base::Chan<int>> Change() const { return ready_; }

  // One report: builds it with PeerReport and posts it; the answer is the
  // profile.
  base::Result<define::PeerProfile> report(const base::Context& ctx);
  // Applies a profile. `renew` is true when the node list or the own record
  // changed; `err` joins the errors of the handlers that failed.
  struct Refresh {
    bool renew = false;
    std::optional<base::Error> err;
  };
  Refresh refreshProfile(const base::Context& ctx, const define::PeerProfile& profile);

  // Copies of the held profile, for any thread. An ID of 0 means no profile
  // has been received yet.
  define::Peer Self() const;
  uint64_t ID() const;
  std::string Email() const;
  std::string Mobile() const;
  double UserCash() const;
  define::Bytes FlowQuota() const;
  std::optional<define::Subnet> Subnet() const;
  std::string DeviceName() const;
  std::vector<define::Node> Nodes() const;
  std::vector<define::Peer> Mesh() const;
  const key::Private& PrivateKey() const { return private_key_; }

 private:
  struct Held {
    define::Peer self;
    std::string email;
    std::string mobile;
    double user_cash = 0;
    define::Bytes flow_quota;
    std::optional<define::Subnet> subnet;
    std::string device_name;
    std::vector<define::Node> nodes;
    std::vector<define::Peer> mesh;
  };

  base::Status run(const base::Context& ctx);
  // Cause of the context's end, the error Bootstrap returns then.
  static base::Error ended(const base::Context& ctx);

  const std::shared_ptr<ControlService> api_;
  const key::Private private_key_;
  base::Clock& clock_;
  const logger::Logs logs_;

  base::Guarded<Held> held_;
  // When the profile was last applied (loop thread only).
  std::optional<Clock::time_point> mtime_;
  std::atomic<bool> started_{false};
  // Renew requests: counted, so that one arriving while a report is in
  // flight is not taken as served by that report. A request is served by
  // the settings pass that follows a successful report.
  std::atomic<uint64_t> requested_{0};
  std::atomic<uint64_t> served_{0};
  void serve(uint64_t upto);
  const std::shared_ptr<base::Chan<int>> ready_ = std::make_shared<base::Chan<int>>(0);
};

}  // namespace zenmar::state
