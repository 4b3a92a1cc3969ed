// The transport binding (bind::NetBind) with its mesh registry
// (p2p::Mesh), wired to the agent's node connections and relay queues.
//
// Short jobs (offers, probes, address discovery, relayed probe answers) run
// on one small worker pool and every wait on one timer queue, so the number
// of threads stays constant however many members the subnet has.
#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>

#include "base/buffer_pool.h"
#include "base/timer_queue.h"
#include "base/worker_pool.h"
#include "bind/netbind.h"
#include "bind/relays.h"
#include "bind/single_link.h"
#include "logger/logger.h"
#include "p2p/mesh.h"
#include "peer/host.h"

namespace zenmar::peer {
namespace {

// Threads for the mesh's and the binding's short jobs: an offer may hold
// its worker for up to 5 s, so a few run side by side.
constexpr std::size_t kWorkers = 4;

// The agent's node map and its two relay queues, as the binding sees them.
class AgentRelays final : public bind::Relays {
 public:
  // Holds a reference to the environment, not a copy. Inside NetTransport, env_ is declared before
  // relays_, so it is built first and destroyed last.
  explicit AgentRelays(const TransportEnv& env) : env_(env) {}

  bool HasNode(uint64_t node) override { return env_.node_by_id(node) != nullptr; }
  // A relay counts as open only when the node exists, has a relay channel, and that channel is not
  // disabled.
  bool RelayOpen(uint64_t node) override {
    auto n = env_.node_by_id(node);
    if (!n) return false;
    auto r = n->Relay();
    return r && !r->Disabled();
  }
  // Writes directly on the node's relay channel, bypassing the send queue. A missing node, a
  // missing channel or a disabled channel all fail with ErrRelayNotEnabled. On success it returns
  // the count from WriteTo.
  Result<std::size_t> RelayWrite(uint64_t node, std::span<const uint8_t> packet,
                                 const uniaddr::UniAddr& dst) override {
    auto n = env_.node_by_id(node);
    std::shared_ptr<relay::PacketConn> r = n ? n->Relay() : nullptr;
    if (!r || r->Disabled()) return base::fail(relay::ErrRelayNotEnabled());
    auto counted = r->WriteTo(packet, dst);
    if (!counted.ok()) return base::fail(counted.status.error());
    return counted.n;
  }
  // Copies the packet into a pooled buffer, because the caller's span need not outlive this call.
  // Packets up to kPacketBufferSize use the packet pool and larger ones use the large pool.
  // Anything bigger than the chosen pool's slab is refused. P views only the first packet.size()
  // bytes of the slab.
  Status Enqueue(std::span<const uint8_t> packet, const uniaddr::UniAddr& dst) override {
    BufferPool& pool = packet.size() <= base::kPacketBufferSize ? base::packet_pool() : base::large_pool();
    if (packet.size() > pool.slab_size()) return base::fail(Error("relay packet too large"));
    relay::SendMsg msg;
    msg.Buf = pool.get();
    std::memcpy(msg.Buf.data(), packet.data(), packet.size());
    msg.P = msg.Buf.first(packet.size());
    msg.Addr = std::make_shared<const uniaddr::UniAddr>(dst);
    return env_.send_queue->push(env_.ctx, std::move(msg));
  }
  // Pops the next connection from the receive queue, reads one packet from it into buf and tags it
  // with that node's id. When pop yields nothing, the binding sees ErrClosedPipe.
  Result<bind::RelayRead> Receive(std::span<uint8_t> buf) override {
    auto conn = env_.receive_queue->pop(env_.ctx);
    if (!conn) return base::fail(bind::ErrClosedPipe());
    bind::RelayRead out;
    out.reply = (*conn)->ReadFrom(buf);
    out.node = (*conn)->ID();
    return out;
  }
  // Counts for a node that is no longer in the map are ignored.
  void CountWrite(uint64_t node) override {
    if (auto n = env_.node_by_id(node)) n->CountWrite();
  }
  void CountRead(uint64_t node) override {
    if (auto n = env_.node_by_id(node)) n->CountRead();
  }
  // Returns a snapshot of the records of all nodes known at call time.
  std::vector<define::Node> Nodes() override {
    std::vector<define::Node> out;
    for (const auto& n : env_.nodes()) out.push_back(n->Record());
    return out;
  }

 private:
  const TransportEnv& env_;
};

// One object serves the mesh in three roles: node directory, signaling sender and WireGuard
// configuration sink. All three read the same environment reference.
class AgentNodes final : public p2p::NodeDirectory, public p2p::SignalingSender, public p2p::WgDevice {
 public:
  explicit AgentNodes(const TransportEnv& env) : env_(env) {}

  // Uses the same test as RelayOpen, but tells a missing node apart from one whose relay is absent
  // or disabled.
  p2p::NodeState node_state(uint64_t node_id) override {
    auto n = env_.node_by_id(node_id);
    if (!n) return p2p::NodeState::Missing;
    auto r = n->Relay();
    if (!r || r->Disabled()) return p2p::NodeState::RelayDisabled;
    return p2p::NodeState::Ready;
  }
  // Sends the payload as the node's "signaling" command and returns the reply bytes as a string.
  Result<std::string> request(const Context& ctx, uint64_t node_id, std::string_view payload) override {
    auto n = env_.node_by_id(node_id);
    if (!n) return base::fail(Error("node not found"));
    auto reply = n->Request(ctx, "signaling",
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (!reply) return base::fail(reply.error());
    return std::string(reply->begin(), reply->end());
  }
  Status ipc_set(std::string_view text) override { return env_.ipc_set(text); }

 private:
  const TransportEnv& env_;
};

class PoolScheduler final : public p2p::Scheduler {
 public:
  PoolScheduler(base::TimerQueue& timers, base::WorkerPool& pool) : timers_(timers), pool_(pool) {}
  // The timer thread only hands the callback on: callbacks may take a while.
  void after(base::Clock::duration delay, std::function<void()> fn) override {
    // The timer thread only posts the callback to the pool. The lambda captures this, so the
    // scheduler must outlive pending timers. NetTransport closes timers_ in its destructor body,
    // before any member is destroyed.
    timers_.add_after(delay, [this, fn = std::move(fn)]() mutable { pool_.post(std::move(fn)); });
  }
  void post(std::function<void()> fn) override { pool_.post(std::move(fn)); }

 private:
  base::TimerQueue& timers_;
  base::WorkerPool& pool_;
};

// What the WireGuard device holds: the binding, shared with the transport.
class BindHandle final : public wg::Bind {
 public:
  // Shares the binding with the transport, so closing through the device and Transport::Close
  // reach the same NetBind.
  explicit BindHandle(std::shared_ptr<bind::NetBind> b) : b_(std::move(b)) {}
  Result<wg::OpenResult> Open(uint16_t port) override { return b_->Open(port); }
  Status Close() override { return b_->Close(); }
  Status SetMark(uint32_t mark) override { return b_->SetMark(mark); }
  Status Send(std::span<const std::span<const uint8_t>> bufs, wg::Endpoint& ep) override { return b_->Send(bufs, ep); }
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override { return b_->ParseEndpoint(text); }
  std::size_t BatchSize() const override { return b_->BatchSize(); }

 private:
  std::shared_ptr<bind::NetBind> b_;
};

class NetTransport final : public Transport {
 public:
  // relays_ and nodes_ are given the member env_, not the moved-from parameter. Declaration order
  // guarantees env_, timers_ and pool_ are already built when they are used here.
  explicit NetTransport(TransportEnv env)
      : env_(std::move(env)), relays_(env_), nodes_(env_), scheduler_(timers_, pool_) {
    // Empty own-address sources: the binding uses the real ones.
    bind_ = bind::NetBind::create(bind::NetBind::Deps{
        .ctx = env_.ctx,
        .self = env_.self,
        .link_mode = env_.subnet.LinkMode,
        .relays = &relays_,
        .timers = &timers_,
        .post = [this](std::function<void()> fn) { pool_.post(std::move(fn)); },
        .port_mapping = {},
        .set_local_port = {},
        .local_addresses = {},
        .resolve = {},
    });

    p2p::MeshEnv m;
    m.clock = &base::system_clock();
    m.scheduler = &scheduler_;
    m.prober = &bind_->prober();
    m.signaling = &nodes_;
    m.nodes = &nodes_;
    m.wg = &nodes_;
    m.self = env_.self;
    m.subnet = env_.subnet;
    m.private_key = [k = env_.private_key] { return k; };
    // The mesh keeps only a weak pointer to the binding for re-discovery. Once the binding is
    // gone, restun does nothing.
    std::weak_ptr<bind::NetBind> weak = bind_;
    Context ctx = env_.ctx;
    m.restun = [weak, ctx] {
      if (auto b = weak.lock()) b->ReSTUN(ctx);
    };
    mesh_ = p2p::Mesh::create(std::move(m));
    // The binding gets the mesh only after the mesh exists, because the mesh was built with the
    // binding's prober.
    bind_->SetMesh(mesh_);
  }

  // Closes the mesh first so it schedules no new work, then stops the timers and the pool. All of
  // this happens in the body, before bind_, mesh_ and the other members are destroyed.
  ~NetTransport() override {
    mesh_->Close();
    timers_.close();
    pool_.close();
  }

  void StorePeer(const define::Peer& record) override {
    // The first offer may wait up to 5 s for its answer.
    auto mesh = mesh_;
    // Posted to the pool so the caller does not wait for the offer. The job holds its own copies
    // of the mesh pointer and the record.
    pool_.post([mesh, record] { mesh->StorePeer(record); });
  }
  void DeletePeer(uint64_t id) override { mesh_->DeletePeer(id); }
  std::vector<uint64_t> PeerIDs() const override {
    std::vector<uint64_t> ids;
    for (const auto& p : mesh_->RangePeer()) ids.push_back(p->id());
    return ids;
  }
  void ReSTUN(const Context& ctx) override { bind_->ReSTUN(ctx); }
  void UpdateAddress(const Context& ctx, int repeats) override { bind_->UpdateAddress(ctx, repeats); }
  Result<std::string> HandleSignaling(std::span<const uint8_t> payload) override {
    return mesh_->HandleSignaling(payload);
  }
  // A member with no relay node reports relay_node_id 0. Members are keyed by id, so a repeated id
  // keeps the last entry.
  void Figures(state::ReportInputs& in) const override {
    in.nat_type = mesh_->NatType();
    in.address_book = mesh_->OwnAddressBook();
    for (const auto& p : mesh_->RangePeer()) {
      state::MemberFigures f;
      f.address = p->address_state();
      f.relay_node_id = p->Node().value_or(0);
      std::tie(f.main_nodes, f.backup_nodes) = p->relay_qualities();
      in.members[p->id()] = std::move(f);
    }
  }
  // Each call makes a new handle over the same binding.
  std::unique_ptr<wg::Bind> TakeBind() override { return std::make_unique<BindHandle>(bind_); }
  Status CloseLink() override {
    mesh_->Close();
    // The mesh is closed before the binding's link, so it stops using the link first.
    return bind_->link().Close();
  }
  Status Close() override { return bind_->Close(); }

 private:
  TransportEnv env_;
  // timers_ and pool_ are declared before bind_ and mesh_, so they are built before those members
  // and destroyed after them.
  base::TimerQueue timers_{base::system_clock()};
  base::WorkerPool pool_{kWorkers};
  AgentRelays relays_;
  AgentNodes nodes_;
  PoolScheduler scheduler_;
  std::shared_ptr<bind::NetBind> bind_;
  std::shared_ptr<p2p::Mesh> mesh_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewNetTransport(TransportEnv env) {
  return std::unique_ptr<Transport>(std::make_unique<NetTransport>(std::move(env)));
}

}  // namespace zenmar::peer
