// The datagram socket the port mapper talks to the gateway through, as an
// interface so that the client's logic can run against a scripted gateway
// in memory.
//
// listenPacket() makes the real one: an IPv4 UDP socket on an ephemeral
// port, with the socket policy applied before it is bound (the bypass mark,
// or the default route's interface), so that requests to the gateway never
// enter the subnet's routes.
//
// Thread safety: close() may be called from any thread and unblocks a
// blocked recv_from(); otherwise one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "netip/addr_port.h"

namespace zenmar::portmapper {

class PacketSocket {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~PacketSocket() = default;

  // Sends one datagram. Failures carry the errno identity (EPERM when a
  // firewall refuses it).
  virtual Status send_to(std::span<const uint8_t> data, const netip::AddrPort& to) = 0;
  // Receives one datagram: its length and sender (IPv4-mapped senders as
  // IPv4). base::ErrTimeout() once the read deadline passed,
  // base::ErrNetClosed() after close().
  virtual Result<std::pair<std::size_t, netip::AddrPort>> recv_from(std::span<uint8_t> buf) = 0;
  // Absolute steady-clock time; the zero time_point removes the deadline.
  virtual void set_read_deadline(time_point t) = 0;
  virtual void close() = 0;
};

// listenPacket(ctx, "udp4", ":0"): the gateway socket.
using ListenPacketFn =
    std::function<Result<std::unique_ptr<PacketSocket>>(const Context& ctx, std::string_view network,
                                                        std::string_view address)>;
Result<std::unique_ptr<PacketSocket>> listenPacket(const Context& ctx, std::string_view network,
                                                   std::string_view address);

// closeCloserOnContextDone: closes the socket when ctx ends first; calling
// the returned stop function (or dropping it) ends the watch.
class ContextCloser {
 public:
  ContextCloser(const Context& ctx, PacketSocket& sock);
  void stop() { reg_ = {}; }

 private:
  Context::Registration reg_;
};

}  // namespace zenmar::portmapper
