/*
 * Supplies the agent's parts backed by the real host: HostDeps fills a Deps with callbacks that
 * open relay-node connections over tunnel::Node, create the TUN interface, build the WireGuard
 * device, make the netlink router, clean up firewall rules and read system figures. A node
 * connection is built, wired to its handlers through a weak pointer, then connected. A failed
 * Connect drops the wrapper. The TUN from d.tun is a HostTun. d.device accepts only that type,
 * takes its device out and hands it to wg::Tunnel together with the transport's binding.
 */
#include "peer/host.h"

#include <utility>

#include "firewall/firewall.h"
#include "monitor/sys_monitor.h"
#include "peer/service_executor.h"
#include "peer/tuntap.h"
#include "router/linux_router.h"
#include "router/netfilter.h"
#include "tun/tun.h"
#include "tunnel/node.h"
#include "wg/tunnel.h"

namespace zenmar::peer {
namespace {

// A node connection over tunnel::Node. The node holds its handlers; they
// reach this wrapper through a weak pointer, so a closed notification that
// races the wrapper's destruction is dropped.
class HostNode final : public NodeConn, public std::enable_shared_from_this<HostNode> {
 public:
  // Copies the record's ports and addresses, plus the dial's view, token and session, onto the
  // node. Every connection gets the same shared ServiceExecutor.
  HostNode(const define::Node& record, NodeDial dial) : record_(record), dial_(std::move(dial)) {
    tunnel::Options options;
    options.executor = ServiceExecutor();
    node_ = std::make_unique<tunnel::Node>(std::move(options));
    node_->ID = record.ID;
    node_->State = dial_.view;
    node_->HTTPPort = record.HTTPPort;
    node_->HTTPSPort = record.HTTPSPort;
    node_->STUNPort = record.STUNPort;
    node_->PublicIPv4 = record.PublicIPv4;
    node_->PublicIPv6 = record.PublicIPv6;
    node_->Host = record.Host;
    node_->Token = dial_.token;
    node_->Session = dial_.session;
  }

  // The handlers need the shared pointer of this wrapper.
  void wire() {
    // Call only once the wrapper is owned by a shared_ptr. Otherwise weak_from_this is empty and
    // every closed notification is silently dropped. HostDeps calls this after make_shared and
    // before Connect, so the handlers are in place before the node can fire any of them.
    std::weak_ptr<HostNode> weak = weak_from_this();
    auto& h = dial_.handlers;
    node_->ClosedHandler = [weak, closed = h.closed](tunnel::Node&) {
      // The reference is handed to the handler, so it is never the last one
      // dropped here, on the connection's own thread.
      if (auto self = weak.lock(); self && closed) closed(std::move(self));
    };
    // The lambdas capture copies of the agent's std::function handlers and drop the tunnel::Node
    // argument to match NodeHandlers. Renew needs no adapter because its signature is assigned
    // unchanged.
    node_->SignalingHandler = [fn = h.signaling](const Context& ctx, tunnel::Node&, std::span<const uint8_t> data) {
      return fn(ctx, data);
    };
    node_->RenewHandler = h.renew;
    node_->ShutdownHandler = [fn = h.shutdown](tunnel::Node&, const Error& cause) { fn(cause); };
  }

  Status Connect(const Context& ctx) { return node_->Connect(ctx); }

  uint64_t ID() const override { return record_.ID; }
  Status EnabledRelay(const Context& ctx, std::shared_ptr<relay::ReceiveQueue> rq,
                      std::shared_ptr<relay::SendQueue> sq) override {
    return node_->EnabledRelay(ctx, std::move(rq), std::move(sq));
  }
  Status Close() override { return node_->Close(); }
  Result<Bytes> Request(const Context& ctx, std::string_view cmd, std::span<const uint8_t> data) override {
    return node_->Request(ctx, cmd, data);
  }
  std::shared_ptr<relay::PacketConn> Relay() const override { return node_->Relay(); }
  // These counters are the ones Rates reads back as read and write packets per second.
  void CountRead() override { node_->RelayRPPS.Add(); }
  void CountWrite() override { node_->RelayWPPS.Add(); }
  state::NodeRates Rates() const override { return {node_->RelayRPPS.PPS(), node_->RelayWPPS.PPS()}; }
  const define::Node& Record() const override { return record_; }

 private:
  define::Node record_;
  NodeDial dial_;
  // Owned only by this wrapper, so the node and the handlers it holds are destroyed together with
  // it.
  std::unique_ptr<tunnel::Node> node_;
};

// Keeps the created interface until d.device takes its device out. After that, Name still reads
// the stored name.
class HostTun final : public Tun {
 public:
  explicit HostTun(tun::Created made) : made_(std::move(made)) {}
  const std::string& Name() const override { return made_.name; }
  // Moves the device out. A second call returns null because a moved-from unique_ptr is empty.
  std::unique_ptr<tun::Device> take() { return std::move(made_.device); }

 private:
  tun::Created made_;
};

class HostDevice final : public Device {
 public:
  explicit HostDevice(std::unique_ptr<wg::Tunnel> t) : t_(std::move(t)) {}
  Status IpcSet(std::string_view text) override { return t_->IpcSet(text); }
  Result<std::string> IpcGet() override { return t_->IpcGet(); }
  Status Up() override { return t_->Up(); }
  Status Down() override { return t_->Down(); }
  void Close() override { t_->Close(); }

 private:
  std::unique_ptr<wg::Tunnel> t_;
};

}  // namespace

// Each callback builds a fresh object per call. No state is kept between calls apart from the
// shared service executor.
Deps HostDeps() {
  Deps d;
  d.connect = [](const Context& ctx, const define::Node& record, NodeDial dial) -> Result<std::shared_ptr<NodeConn>> {
    auto node = std::make_shared<HostNode>(record, std::move(dial));
    node->wire();
    // On failure the local shared_ptr is the only owner, so the half-made connection is destroyed
    // on return.
    if (auto st = node->Connect(ctx); !st) return base::fail(st.error());
    return std::shared_ptr<NodeConn>(node);
  };
  d.transport = NewNetTransport;
  // A new firewall object is made for every clean-up call.
  d.cleanup = [](const std::string& device) { router::cleanup(device, firewall::MakeFirewall()); };
  d.tun = [](const Context& ctx, const std::string& name) {
    TuntapEnv env;
    // Wraps tun::New's result in a HostTun so that d.device can later recognise it and take the
    // device out.
    env.create = [](const std::string& n) -> Result<std::unique_ptr<Tun>> {
      auto made = tun::New(n);
      if (!made) return base::fail(made.error());
      return std::unique_ptr<Tun>(std::make_unique<HostTun>(std::move(*made)));
    };
    env.diagnose = [](const std::string& n, const Error& err) { return tun::Diagnose(n, err); };
    return newTuntap(ctx, name, env);
  };
  d.device = [](std::unique_ptr<Tun> t, std::unique_ptr<wg::Bind> bind) -> Result<std::unique_ptr<Device>> {
    // Rejects any Tun not made by the create callback above, and a missing binding, with the same
    // "init device fail" error.
    auto* host = dynamic_cast<HostTun*>(t.get());
    if (host == nullptr || !bind) return base::fail(Error("init device fail"));
    // The device's verbose lines are logged at info level.
    logger::Logs log{.Debug = logger::WithPrefix(logger::Info, "WG: "), .Error = logger::WithPrefix(logger::Error, "WG: ")};
    // After take, t still owns the emptied HostTun and destroys it when this lambda returns. The
    // device now lives in the tunnel.
    auto tunnel = std::make_unique<wg::Tunnel>(host->take(), std::move(bind), log);
    // Roaming off: a member's endpoint is its peer id, set by configuration;
    // the source of a datagram must never replace it.
    tunnel->DisableRoaming();
    return std::unique_ptr<Device>(std::make_unique<HostDevice>(std::move(tunnel)));
  };
  d.router = [](const std::string& device) -> Result<std::unique_ptr<router::Router>> {
    auto ops = router::NewNetlinkOps();
    if (!ops) return base::fail(ops.error());
    router::RouterDeps deps;
    deps.ops = *ops;
    deps.firewall = firewall::MakeFirewall();
    // The name callback always returns the device name captured here.
    return router::newUserspaceRouter([device]() -> Result<std::string> { return device; }, std::move(deps));
  };
  d.sys_monitor = [] { return monitor::ReportSysMonitor().figures; };
  return d;
}

}  // namespace zenmar::peer
