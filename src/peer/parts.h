// The pieces the agent owns, as the agent uses them. Each has a real
// implementation over the host (host.cpp, transport.cpp) and fakes in the
// tests, so that the agent's rules (which nodes to connect or close, the
// teardown order, the ends of the session) are checked without a kernel,
// a relay node or a control service.
//
// Thread safety: as stated per interface; the agent never holds a lock of
// its own while calling into them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "define/address_book.h"
#include "define/peer.h"
#include "relay/relay.h"
#include "router/router.h"
#include "state/report_builder.h"
#include "wg/bind.h"

namespace zenmar::peer {

using Bytes = std::vector<uint8_t>;

// One connection to a relay node (tunnel::Node behind it). Every operation
// may be called from any thread.
class NodeConn {
 public:
  virtual ~NodeConn() = default;
  virtual uint64_t ID() const = 0;
  // Opens the relay channel unless it is open.
  virtual Status EnabledRelay(const Context& ctx, std::shared_ptr<relay::ReceiveQueue> rq,
                              std::shared_ptr<relay::SendQueue> sq) = 0;
  virtual Status Close() = 0;
  // A command over the command channel ("signaling").
  virtual Result<Bytes> Request(const Context& ctx, std::string_view cmd, std::span<const uint8_t> data) = 0;
  // The relay channel, or null before EnabledRelay.
  virtual std::shared_ptr<relay::PacketConn> Relay() const = 0;
  // Relay packet counters (packets per second, last second).
  virtual void CountRead() = 0;
  virtual void CountWrite() = 0;
  virtual state::NodeRates Rates() const = 0;
  // The record the connection was made from (its STUN port and addresses).
  virtual const define::Node& Record() const = 0;
};

// What the agent's node-connection handlers do; connectNode builds one
// per connection.
struct NodeHandlers {
  // Gets the connection's last reference but one (the caller's own is
  // handed over): the handler runs on one of the connection's own threads,
  // where the connection must not be destroyed.
  std::function<void(std::shared_ptr<NodeConn>)> closed;
  std::function<Result<Bytes>(const Context&, std::span<const uint8_t>)> signaling;
  std::function<Result<Bytes>(const Context&, std::span<const uint8_t>)> renew;
  std::function<void(const Error&)> shutdown;
};

// The WireGuard device on the TUN interface (wg::Tunnel behind it). All
// operations may be called from any thread.
class Device {
 public:
  virtual ~Device() = default;
  virtual Status IpcSet(std::string_view text) = 0;
  virtual Result<std::string> IpcGet() = 0;
  virtual Status Up() = 0;
  virtual Status Down() = 0;
  virtual void Close() = 0;
};

// The TUN interface, created but not yet given to a device.
class Tun {
 public:
  virtual ~Tun() = default;
  virtual const std::string& Name() const = 0;
};

// The transport binding with its mesh registry (bind::NetBind and
// p2p::Mesh behind it). All operations may be called from any thread.
class Transport {
 public:
  virtual ~Transport() = default;
  // Registers an online member and offers it our key and addresses.
  virtual void StorePeer(const define::Peer& record) = 0;
  virtual void DeletePeer(uint64_t id) = 0;
  virtual std::vector<uint64_t> PeerIDs() const = 0;
  // Our own address discovery: once now (ReSTUN), or `repeats` times
  // (after a node was added).
  virtual void ReSTUN(const Context& ctx) = 0;
  virtual void UpdateAddress(const Context& ctx, int repeats) = 0;
  // The answer to a node's "signaling" command.
  virtual Result<std::string> HandleSignaling(std::span<const uint8_t> payload) = 0;
  // The report's transport part: NAT type, own address book, members.
  virtual void Figures(state::ReportInputs& in) const = 0;
  // The binding the WireGuard device takes (called once).
  virtual std::unique_ptr<wg::Bind> TakeBind() = 0;
  // Shutdown: the mesh registry's link, then the binding.
  virtual Status CloseLink() = 0;
  virtual Status Close() = 0;
};

}  // namespace zenmar::peer
