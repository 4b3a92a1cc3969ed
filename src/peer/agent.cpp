/*
 * Owns the session state and wires its change handlers to the methods that connect relay nodes,
 * build the transport, tun device and router, apply settings, and sync the mesh peer set. Node
 * connections are kept in nodes_, and references to them are let go through retire, so the last
 * one is dropped on the pool rather than on a node's own thread. Device IPC calls wait on gate_,
 * which initDevice opens on every return. Shutdown and Stop run teardown once on its own task,
 * wait up to deps_.shutdown_wait for it, then close every node; other background work goes through
 * post, which Drain waits out.
 */
#include "peer/agent.h"

#include <iostream>
#include <random>
#include <set>
#include <utility>

#include "base/format.h"
#include "bridge/log.h"
#include "mac/hardware_addr.h"

namespace zenmar::peer {
namespace {

// "init device fail": configuration asked of a device that was never made.
const Error& ErrInitDevice() {
  // Built once on first use and shared by every caller.
  static const Error e("init device fail");
  return e;
}

// A non-negative 63-bit number from a generator seeded with the time in
// nanoseconds; sent by every node connection so a node can tell sessions of
// one device apart.
int64_t new_session() {
  std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  // Shifting right by one clears the top bit, so the value stays non-negative as an int64_t.
  return static_cast<int64_t>(gen() >> 1);
}

// Matches on error text, since the failures tested here are recognized only by their message.
bool contains(const Error& err, std::string_view text) { return err.text().find(text) != std::string::npos; }

}  // namespace

// The node connections' view of the session state.
class Agent::View final : public tunnel::SessionView {
 public:
  explicit View(state::State& s) : s_(s) {}
  // Reads Self() on every call, so the node connections see state changes without a new view.
  int64_t UseTls() const override { return s_.Self().UseTls; }
  int64_t QuickBoot() const override { return s_.Self().QuickBoot; }
  uint64_t PeerID() const override { return s_.ID(); }

 private:
  state::State& s_;
};

void Agent::Gate::wait() {
  std::unique_lock lock(mu);
  // Waits until the gate has been released; nothing shown closes it again, so later waits return
  // at once.
  cv.wait(lock, [&] { return open; });
}

void Agent::Gate::release() {
  {
    std::lock_guard lock(mu);
    open = true;
  }
  // Notified after the lock is released, so woken waiters do not block on it straight away.
  cv.notify_all();
}

std::shared_ptr<Agent> Agent::New(std::shared_ptr<api::Client> client, bool debug) {
  // Read before the client is moved into the state.
  std::string token = client->GetToken();
  return std::make_shared<Agent>(state::FromClient(std::move(client)), std::move(token), debug, HostDeps());
}

Agent::Agent(std::shared_ptr<state::ControlService> api, std::string token, bool debug, Deps deps,
             state::State::Options state_options)
    : debug_(debug),
      session_(new_session()),
      token_(std::move(token)),
      deps_(std::move(deps)),
      state_(std::make_unique<state::State>(std::move(api), key::Private::New(), std::move(state_options))),
      view_(std::make_shared<View>(*state_)),
      receive_queue_(std::make_shared<relay::ReceiveQueue>()),
      send_queue_(std::make_shared<relay::SendQueue>()) {
  // Each handler calls back into this agent, which owns state_.
  state_->DeviceChangeHandler = [this](const Context& ctx) { return initDevice(ctx); };
  state_->NodeChangeHandler = [this](const Context& ctx, const std::vector<define::Node>& n) {
    return initNode(ctx, n);
  };
  state_->MeshChangeHandler = [this](const Context& ctx, const std::vector<define::Peer>& p) {
    return initMesh(ctx, p);
  };
  state_->SettingsChangeHandler = [this](const Context& ctx) { return initSettings(ctx); };
  state_->PeerReport = [this](const Context& ctx) { return PeerReport(ctx); };
}

Agent::~Agent() {
  {
    std::lock_guard lock(teardown_mu_);
    // The teardown task is joined first, so it no longer touches parts or nodes while the rest
    // goes away.
    if (teardown_task_.joinable()) teardown_task_.join();
  }
  pool_.close();
  // Node connections still held close without calling back (their
  // destructors join their own tasks; we are on none of them).
  nodes_.clear();
  std::lock_guard lock(graveyard_mu_);
  // Dropped last, so connections retired by the node clearing above are released here.
  graveyard_.clear();
}

Status Agent::Start(const Context& parent) {
  bridge::SetLogHooks(logger::Logs{});
  Context ctx = parent.child();
  {
    std::lock_guard lock(ctx_mu_);
    ctx_ = ctx;
    // A Shutdown that came before Start ends the session at once.
    if (closed_.load()) ctx.cancel(early_cause_.value_or(base::ErrCanceled()));
  }
  return state_->Bootstrap(ctx);
}

// ---- node connections

NodeHandlers Agent::handlers() {
  NodeHandlers h;
  h.closed = [this](std::shared_ptr<NodeConn> conn) {
    const uint64_t id = conn->ID();
    // Runs on one of the node's own threads: every reference taken here is
    // handed to the pool, so none is the last one dropped on them.
    if (auto held = nodes_.load(id)) {
      // Erased only if the map still holds this same connection, so a newer connection stored
      // under the id stays.
      if (held->get() == conn.get()) nodes_.erase_if_equal(id, *held);
      // The held reference is retired whether or not it was erased, so none is dropped on this
      // thread.
      retire(std::move(*held));
    }
    retire(std::move(conn));
    logger::Info("node conn closed: %d", id);
  };
  h.signaling = [this](const Context&, std::span<const uint8_t> data) -> Result<Bytes> {
    auto transport = parts().transport;
    // Until initDevice has made the transport, a signaling request fails with "init device fail".
    if (!transport) return base::fail(ErrInitDevice());
    auto answer = transport->HandleSignaling(data);
    if (!answer) return base::fail(answer.error());
    return Bytes(answer->begin(), answer->end());
  };
  h.renew = [this](const Context&, std::span<const uint8_t>) -> Result<Bytes> {
    // Always answers "ok"; the renewal itself is left to the state.
    state_->Renew(true);
    return Bytes{'o', 'k'};
  };
  // A shutdown from a node announces the exit, as Shutdown does.
  h.shutdown = [this](const Error& cause) { Shutdown(cause); };
  return h;
}

Result<std::shared_ptr<NodeConn>> Agent::connectNode(const Context& ctx, const define::Node& record) {
  if (ctx.done()) return base::fail(ctx.err());
  logger::Info("connect node: %d", record.ID);
  auto conn = deps_.connect(ctx, record, NodeDial{view_, token_, session_, handlers()});
  if (!conn) {
    const Error& err = conn.error();
    // A node refusing the login as a duplicate shuts the whole agent down, with an error naming
    // this device's hardware form of its id and its IPv4 prefix.
    if (contains(err, "already login")) {
      const define::Peer self = state_->Self();
      Error login(base::sprintf("%s (%s) already login", mac::FromPeerID(self.ID).String(), self.IPv4.String()));
      Shutdown(login);
      return base::fail(login);
    }
    // Once the context is done, the failure is returned without a warning.
    if (ctx.done()) return base::fail(err);
    logger::Warn("node connected fail: %d, %v", record.ID, err);
    return base::fail(err);
  }
  logger::Info("connected node: %d", record.ID);
  return *conn;
}

Status Agent::initNode(const Context& ctx, const std::vector<define::Node>& records) {
  // Every listed id is gathered, so stored nodes missing from the list can be found afterwards.
  std::set<uint64_t> wanted;
  bool added = false;
  for (const auto& record : records) {
    wanted.insert(record.ID);
    if (auto held = nodes_.load(record.ID)) {
      // Nothing to do while its relay channel is open.
      (void)(*held)->EnabledRelay(ctx, receive_queue_, send_queue_);
      continue;
    }
    auto conn = connectNode(ctx, record);
    if (!conn) {
      // A duplicate login ends the whole update; any other failure skips this node.
      if (contains(conn.error(), "already login")) {
        logger::Warn("connect node fail: %v", conn.error());
        return base::fail(conn.error());
      }
      logger::Error("connect node fail: %v", conn.error());
      continue;
    }
    auto [kept, loaded] = nodes_.load_or_store(record.ID, *conn);
    // Another caller stored a connection under this id first; the one just made is closed and
    // retired on the pool.
    if (loaded) {
      logger::Error("already created a new node %d, closed", record.ID);
      auto extra = *conn;
      post([this, extra] {
        (void)extra->Close();
        retire(extra);
      });
      continue;
    }
    (void)kept->EnabledRelay(ctx, receive_queue_, send_queue_);
    added = true;
  }
  for (const auto& [id, conn] : nodes_.snapshot()) {
    if (wanted.count(id)) continue;
    // Nodes no longer listed are closed on the pool, and erased only if still the same connection,
    // so a replacement survives.
    post([this, id = id, conn = conn] {
      auto err = conn->Close();
      // A successful Close logs "<nil>".
      logger::Info("node deleted: %d, %v", id, err ? std::string("<nil>") : err.error().text());
      if (nodes_.erase_if_equal(id, conn)) retire(conn);
    });
  }
  // When at least one node was added and a transport exists, the transport's addresses are updated
  // on the pool.
  if (added) {
    if (auto transport = parts().transport) {
      post([transport, ctx] { transport->UpdateAddress(ctx, 3); });
    }
  }
  return base::ok();
}

std::vector<uint64_t> Agent::NodeIDs() const {
  std::vector<uint64_t> ids;
  for (const auto& [id, conn] : nodes_.snapshot()) ids.push_back(id);
  // Sorted, so callers get the ids in a stable order whatever the map's order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// An unknown id gives nullptr.
std::shared_ptr<NodeConn> Agent::NodeByID(uint64_t id) const { return nodes_.load(id).value_or(nullptr); }

// ---- device

Agent::Parts Agent::parts() const {
  std::lock_guard lock(parts_mu_);
  // A copy taken under the lock, so callers use the shared pointers without holding parts_mu_.
  return parts_;
}

Status Agent::ipc_set(std::string_view text) {
  // Blocks until initDevice has returned, so the device is either made or known to be absent.
  gate_->wait();
  auto dev = parts().dev;
  if (!dev) return base::fail(ErrInitDevice());
  return dev->IpcSet(text);
}

Result<std::string> Agent::ipc_get() {
  gate_->wait();
  auto dev = parts().dev;
  if (!dev) return base::fail(ErrInitDevice());
  return dev->IpcGet();
}

Status Agent::initDevice(const Context& ctx) {
  // device_tried_ allows only one attempt, even one that failed; later calls return ok without
  // retrying.
  if (device_tried_ || parts().dev) {
    logger::Debug("already init");
    return base::ok();
  }
  if (ctx.done()) return base::fail(ctx.err());
  device_tried_ = true;
  // A Shutdown that ran while the parts were being made found none of
  // them: they are closed here instead.
  struct LateClose {
    Agent* a;
    ~LateClose() {
      if (a->closed_.load()) a->close_parts(a->parts());
    }
  } late_close{this};
  struct Release {
    std::shared_ptr<Gate> g;
    ~Release() { g->release(); }
  } release{gate_};

  TransportEnv env;
  env.ctx = ctx;
  env.self = [s = state_.get()] { return s->Self(); };
  env.subnet = state_->Subnet().value_or(define::Subnet{});
  env.private_key = state_->PrivateKey();
  // Device configuration from the transport goes through ipc_set and so waits on the same gate.
  env.ipc_set = [this](std::string_view text) { return ipc_set(text); };
  env.nodes = [this] {
    std::vector<std::shared_ptr<NodeConn>> out;
    for (auto& [id, conn] : nodes_.snapshot()) out.push_back(conn);
    return out;
  };
  env.node_by_id = [this](uint64_t id) -> std::shared_ptr<NodeConn> {
    auto conn = NodeByID(id);
    if (!conn) logger::Notice("node not found: %d", id);
    return conn;
  };
  env.receive_queue = receive_queue_;
  env.send_queue = send_queue_;
  auto transport = deps_.transport(std::move(env));
  if (!transport) return base::fail(transport.error());
  std::shared_ptr<Transport> shared_transport = std::move(*transport);
  {
    std::lock_guard lock(parts_mu_);
    // Published before the device exists, so signaling requests can reach the transport early.
    parts_.transport = shared_transport;
  }

  // Any leftover device under the same name is cleaned up before the new one is created.
  deps_.cleanup(kDeviceName);
  auto tun = deps_.tun(ctx, kDeviceName);
  if (!tun) {
    logger::Error("create device fail: %v", tun.error());
    return base::fail(tun.error());
  }
  const std::string name = (*tun)->Name();
  logger::Debug("dev name: %s", name);

  // The device gets the transport's bind, so its packets travel through the transport.
  auto dev = deps_.device(std::move(*tun), shared_transport->TakeBind());
  if (!dev) return base::fail(dev.error());
  std::shared_ptr<Device> shared_dev = std::move(*dev);
  {
    std::lock_guard lock(parts_mu_);
    parts_.dev = shared_dev;
  }
  auto router = deps_.router(name);
  if (!router) return base::fail(router.error());
  std::shared_ptr<router::Router> shared_router = std::move(*router);
  {
    std::lock_guard lock(parts_mu_);
    parts_.router = shared_router;
  }

  // Both are brought up even if one fails; one error is returned as is, and two are joined.
  std::vector<Error> errs;
  if (auto st = shared_dev->Up(); !st) errs.push_back(st.error());
  {
    std::lock_guard lock(router_mu_);
    // Runs under router_mu_, so it never overlaps close_parts closing the router.
    if (auto st = shared_router->Up(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return base::ok();
  if (errs.size() == 1) return base::fail(errs[0]);
  return base::fail(base::join(std::move(errs)));
}

Status Agent::initSettings(const Context& ctx) {
  // Waits on the gate, and fails with "init device fail" when no device was made.
  if (auto st = ipc_set(base::sprintf("private_key=%s\n", state_->PrivateKey().String())); !st) return st;
  const define::Peer self = state_->Self();
  logger::Debug("init settings");
  logger::Debug("ipv4: %s, ipv4 masked: %s", self.IPv4.String(), self.IPv4.masked().String());
  logger::Debug("ipv6: %s, ipv6 masked: %s", self.IPv6.String(), self.IPv6.masked().String());

  router::Config cfg;
  // Own addresses are installed at full length, /32 and /128.
  if (self.IPv4.is_valid()) cfg.LocalAddrs.emplace_back(self.IPv4.addr(), 32);
  if (self.IPv6.is_valid()) cfg.LocalAddrs.emplace_back(self.IPv6.addr(), 128);
  if (self.IPv4.is_valid()) cfg.Routes.push_back(self.IPv4.masked());
  // The subnet's IPv6 network is always the /96 around our address,
  // whatever length the record gives.
  if (self.IPv6.is_valid()) cfg.Routes.push_back(netip::Prefix(self.IPv6.addr(), 96).masked());
  if (auto router = parts().router) {
    std::lock_guard lock(router_mu_);
    // closed_ is read under router_mu_, so settings are never set on a router that teardown has
    // already closed.
    if (!closed_.load()) (void)router->Set(&cfg);
  }
  if (auto transport = parts().transport) transport->ReSTUN(ctx);
  return base::ok();
}

// ---- mesh

Status Agent::initMesh(const Context&, const std::vector<define::Peer>& peers) {
  auto transport = parts().transport;
  std::set<uint64_t> stored;
  for (const auto& record : peers) {
    // Offline records and those without any valid address are skipped; only stored ids are kept in
    // the next step.
    if (!record.Online || (!record.IPv4.is_valid() && !record.IPv6.is_valid())) continue;
    logger::Debug("info: %v %v", record.ID, record.IPv4.is_valid());
    if (transport) transport->StorePeer(record);
    stored.insert(record.ID);
  }
  if (!transport) return base::ok();
  // Transport peers not among the stored ids are deleted on the pool.
  for (uint64_t id : transport->PeerIDs()) {
    if (stored.count(id)) continue;
    post([transport, id] {
      logger::Info("mesh peer deleted: %d", id);
      transport->DeletePeer(id);
    });
  }
  return base::ok();
}

// ---- report

define::PeerReport Agent::PeerReport(const Context&) {
  state::ReportInputs in;
  auto p = parts();
  // Without a transport, the report is built from default inputs.
  if (p.transport) {
    in.have_transport = true;
    in.public_key = state_->PrivateKey().Public();
    p.transport->Figures(in);
    // Waits on the gate like every IPC call.
    in.wg_dump = ipc_get();
    if (deps_.sys_monitor) in.sys_monitor = deps_.sys_monitor();
    in.mesh = state_->Mesh();
    for (const auto& [id, conn] : nodes_.snapshot()) in.nodes[id] = conn->Rates();
  }
  return state::BuildPeerReport(in);
}

define::PeerProfile Agent::Profile() const {
  define::PeerProfile p;
  p.peer() = state_->Self();
  p.Email = state_->Email();
  p.Mobile = state_->Mobile();
  p.UserCash = state_->UserCash();
  p.FlowQuota = state_->FlowQuota();
  p.Subnet = state_->Subnet();
  p.Nodes = state_->Nodes();
  p.Mesh = state_->Mesh();
  return p;
}

// ---- jobs

void Agent::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mu_);
    // Counted before posting, so Drain cannot see zero while this job is still queued.
    ++jobs_;
  }
  auto finish = [this] {
    {
      std::lock_guard lock(jobs_mu_);
      --jobs_;
    }
    jobs_cv_.notify_all();
  };
  const bool posted = pool_.post([job = std::move(job), finish] {
    job();
    finish();
  });
  // A refused job is uncounted here, so Drain does not wait for it forever.
  if (!posted) finish();  // closed pool: the agent is being destroyed
}

void Agent::Drain() {
  std::unique_lock lock(jobs_mu_);
  // retire's jobs go straight to the pool, so Drain does not wait for them.
  jobs_cv_.wait(lock, [&] { return jobs_ == 0; });
}

void Agent::retire(std::shared_ptr<NodeConn> node) {
  // A null connection is ignored.
  if (!node) return;
  // The caller keeps no reference, not even for a moment after the pool
  // has run: a job that captured a copy could finish first and leave the
  // caller's the last one. The pool empties the graveyard; a closed pool
  // leaves it to the destructor.
  {
    std::lock_guard lock(graveyard_mu_);
    graveyard_.push_back(std::move(node));
  }
  (void)pool_.post([this] {
    std::vector<std::shared_ptr<NodeConn>> dead;
    {
      std::lock_guard lock(graveyard_mu_);
      // Swapped out under the lock; the connections are destroyed when dead leaves scope on the
      // pool thread.
      dead.swap(graveyard_);
    }
  });
}

// ---- shutdown

void Agent::teardown(const Error& cause, bool announce) {
  {
    std::lock_guard lock(ctx_mu_);
    // Before Start there is no context, so the cause is saved for Start to apply.
    if (ctx_) ctx_->cancel(cause);
    else early_cause_ = cause;
  }
  if (announce) {
    if (on_exiting_) on_exiting_();
    // Writes to the injected stream when given, else to standard output.
    std::ostream& out = deps_.out ? *deps_.out : std::cout;
    out << "\n\nExiting...\n" << std::flush;
  }
  // Closes the parts that exist now; parts initDevice finishes later are closed by its LateClose.
  close_parts(parts());
}

void Agent::close_parts(const Parts& p) {
  if (p.router) {
    // Taken so closing never overlaps a router Up or Set.
    std::lock_guard lock(router_mu_);
    (void)p.router->Close();
    logger::Debug("router closed");
  }
  if (p.dev) {
    (void)p.dev->Down();
    p.dev->Close();
    logger::Debug("dev closed");
  }
  // The relay queues close after the device and before the transport.
  receive_queue_->close();
  send_queue_->close();
  if (p.transport) {
    (void)p.transport->CloseLink();
    (void)p.transport->Close();
    logger::Debug("bind closed");
  }
}

// Shutdown announces the exit; Stop below tears down without the message.
void Agent::Shutdown(std::optional<Error> cause) { shutdown(std::move(cause), true); }

void Agent::Stop() { shutdown(std::nullopt, false); }

void Agent::shutdown(std::optional<Error> cause, bool announce) {
  // Only the first call gets past this; later calls return at once.
  if (closed_.exchange(true)) return;
  const Error why = cause.value_or(base::ErrCanceled());
  auto done = std::make_shared<Gate>();
  {
    std::lock_guard lock(teardown_mu_);
    // Teardown runs on its own task so the wait below can be bounded; the destructor joins it.
    teardown_task_ = base::go([this, why, done, announce] {
      teardown(why, announce);
      done->release();
    });
  }
  {
    std::unique_lock lock(done->mu);
    // Waits at most shutdown_wait; if teardown is still running, shutdown goes on without it.
    done->cv.wait_for(lock, deps_.shutdown_wait, [&] { return done->open; });
  }
  logger::Debug("canceled");
  // Shutdown may run on a node's own thread (its "close" command): the
  // references are dropped on the pool.
  for (auto& [id, conn] : nodes_.snapshot()) {
    (void)conn->Close();
    retire(std::move(conn));
  }
}

}  // namespace zenmar::peer
