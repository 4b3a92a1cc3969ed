// Agent: one login of this device. It owns the session state and its loop,
// the node connections, the transport binding with its mesh registry, the
// TUN interface with the WireGuard device on it, and the router. It has no
// loop of its own: Start runs the session loop (state::State::Bootstrap),
// and the work happens in the four change handlers installed there
// (initNode, initDevice, initMesh, initSettings) and in the handlers each
// node connection calls (closed, signaling, renew, shutdown).
//
// Lifecycle: New -> Start (blocks until the session ends) ; Shutdown may
// come from any thread at any time and runs once: it cancels the session
// with its cause, tears the data path down in a fixed order (router,
// WireGuard device, the two relay queues, the mesh link and the binding)
// waiting at most 3 s for that, then closes every node connection. The
// destructor waits for the teardown and the background jobs.
//
// Threads: the handlers run on the session loop's thread, one at a time.
// Closing removed nodes, deleting removed members and the address update
// after a new node are short jobs on the agent's small worker pool, so they
// may overlap the next pass. The node map is a concurrent map; the device,
// binding and router pointers are set once by initDevice and read under
// parts_mu_. Router calls are serialised by router_mu_ (Set on the loop,
// Close from the teardown).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/concurrent_map.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/worker_pool.h"
#include "define/peer.h"
#include "define/sys_monitor.h"
#include "key/key.h"
#include "logger/logger.h"
#include "peer/parts.h"
#include "relay/relay.h"
#include "state/control.h"
#include "state/state.h"
#include "tunnel/host.h"

namespace zenmar::peer {

inline constexpr const char* kDeviceName = "zenmar";
// How long Shutdown waits for the data path to come down before it closes
// the node connections anyway: a hung close must not keep the process.
inline constexpr std::chrono::seconds kShutdownWait{3};

// What a node connection is made with besides its record.
struct NodeDial {
  std::shared_ptr<const tunnel::SessionView> view;  // own record: UseTls, QuickBoot, ID
  std::string token;
  int64_t session = 0;
  NodeHandlers handlers;
};

// What the transport binding and mesh registry are made with.
struct TransportEnv {
  Context ctx = Context::background();  // the agent's; ends at Shutdown
  std::function<define::Peer()> self;
  define::Subnet subnet;  // as it is when the device is made
  key::Private private_key;
  // Applies configuration to the WireGuard device; waits until initDevice
  // has returned and fails with "init device fail" without a device.
  std::function<Status(std::string_view)> ipc_set;
  std::function<std::vector<std::shared_ptr<NodeConn>>()> nodes;
  // The node connection with that id; logs "node not found: %d" at Notice
  // and gives null when there is none.
  std::function<std::shared_ptr<NodeConn>(uint64_t)> node_by_id;
  std::shared_ptr<relay::ReceiveQueue> receive_queue;
  std::shared_ptr<relay::SendQueue> send_queue;
};

// The factories the agent makes its parts with. HostDeps() gives the real
// ones; tests give fakes.
struct Deps {
  // Makes a node connection and connects it (tunnel::Node::Connect).
  std::function<Result<std::shared_ptr<NodeConn>>(const Context&, const define::Node&, NodeDial)> connect;
  std::function<Result<std::unique_ptr<Transport>>(TransportEnv)> transport;
  // Removes firewall rules an earlier run left.
  std::function<void(const std::string& device)> cleanup;
  // The TUN interface, with the back-off of newTuntap.
  std::function<Result<std::unique_ptr<Tun>>(const Context&, const std::string& name)> tun;
  // The WireGuard device on the TUN interface and the binding; roaming off.
  std::function<Result<std::unique_ptr<Device>>(std::unique_ptr<Tun>, std::unique_ptr<wg::Bind>)> device;
  std::function<Result<std::unique_ptr<router::Router>>(const std::string& device)> router;
  std::function<std::optional<define::SysMontor>()> sys_monitor;
  // Where "\n\nExiting..." goes.
  std::ostream* out = nullptr;  // null: standard output
  std::chrono::milliseconds shutdown_wait = kShutdownWait;
};

// The real parts on this host.
Deps HostDeps();

class Agent {
 public:
  // The agent of a logged-in client (its token is set).
  static std::shared_ptr<Agent> New(std::shared_ptr<api::Client> client, bool debug);

  Agent(std::shared_ptr<state::ControlService> api, std::string token, bool debug, Deps deps,
        state::State::Options state_options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs the session loop until it ends; its result (the cause of the
  // shutdown, or the fatal error of the loop).
  Status Start(const Context& ctx);
  // Idempotent, any thread. No cause: the user quit (cancellation).
  void Shutdown(std::optional<Error> cause = std::nullopt);
  // The same teardown without the "Exiting..." line, for a session that
  // ended on its own (a failed first report, a device that could not be
  // made): whatever part of the data path was up comes down. Idempotent,
  // and nothing once Shutdown ran.
  void Stop();

  // Runs on the teardown task just before "\n\nExiting..." is printed
  // (Shutdown only, not Stop): main shuts the status view down there, so
  // the line lands on a restored terminal whoever shut the agent down (the
  // view's Ctrl+C, a signal, a node's "close", an "already login"). Set
  // before Start.
  void OnExiting(std::function<void()> fn) { on_exiting_ = std::move(fn); }

  bool Debug() const { return debug_; }
  int64_t Session() const { return session_; }
  state::State& State() { return *state_; }
  bool Closed() const { return closed_.load(); }

  // The change handlers (public for tests).
  Status initNode(const Context& ctx, const std::vector<define::Node>& nodes);
  Status initDevice(const Context& ctx);
  Status initMesh(const Context& ctx, const std::vector<define::Peer>& peers);
  Status initSettings(const Context& ctx);
  define::PeerReport PeerReport(const Context& ctx);
  // The profile as the session state holds it now (account, balance,
  // quota, own record, subnet, nodes, members), for the status view. Any
  // thread; the fields are read one at a time, so a pass that ends meanwhile
  // may show in some of them only.
  define::PeerProfile Profile() const;

  // Live node connections, by id.
  std::vector<uint64_t> NodeIDs() const;
  std::shared_ptr<NodeConn> NodeByID(uint64_t id) const;
  // Waits until the jobs posted so far (node closes, member deletions,
  // address updates) have run. For tests.
  void Drain();

 private:
  class View;
  struct Parts {
    std::shared_ptr<Transport> transport;
    std::shared_ptr<Device> dev;
    std::shared_ptr<router::Router> router;
  };
  // Opens when the first initDevice returns, whichever way.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait();
    void release();
  };

  Result<std::shared_ptr<NodeConn>> connectNode(const Context& ctx, const define::Node& record);
  NodeHandlers handlers();
  Status ipc_set(std::string_view text);
  Result<std::string> ipc_get();
  Parts parts() const;
  void post(std::function<void()> job);
  // Drops a node connection's last reference on the pool, never on one of
  // its own threads (its destructor joins them).
  void retire(std::shared_ptr<NodeConn> node);
  void shutdown(std::optional<Error> cause, bool announce);
  void teardown(const Error& cause, bool announce);
  // Router, WireGuard device, relay queues, link and binding, in this
  // order; each close is idempotent.
  void close_parts(const Parts& p);

  const bool debug_;
  const int64_t session_;
  const std::string token_;
  Deps deps_;
  std::unique_ptr<state::State> state_;
  std::shared_ptr<View> view_;
  std::shared_ptr<relay::ReceiveQueue> receive_queue_;
  std::shared_ptr<relay::SendQueue> send_queue_;
  base::ConcurrentMap<uint64_t, std::shared_ptr<NodeConn>> nodes_;

  mutable std::mutex parts_mu_;
  Parts parts_;
  bool device_tried_ = false;  // loop thread only
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::mutex router_mu_;

  std::mutex ctx_mu_;
  std::optional<Context> ctx_;  // the agent's, made by Start
  std::atomic<bool> closed_{false};
  std::optional<Error> early_cause_;  // a Shutdown before Start (under ctx_mu_)
  std::function<void()> on_exiting_;

  std::mutex teardown_mu_;
  base::Task teardown_task_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::size_t jobs_ = 0;  // posted and not yet finished
  base::WorkerPool pool_{2};
  std::mutex graveyard_mu_;
  std::vector<std::shared_ptr<NodeConn>> graveyard_;
};

}  // namespace zenmar::peer
