// What the running WireGuard device calls on its transport: the binding
// (sockets, or the agent's mesh transport) and the endpoints it names.
//
// Datagrams travel in caller-owned buffers, in batches of at most
// BatchSize(). A receive function fills bufs[i] (from byte 0), sizes[i] and
// eps[i] for the first n slots and returns n; a slot whose endpoint it left
// empty is skipped. It blocks until at least one datagram is there and
// fails with base::ErrNetClosed() once the binding is closed; after any
// other error the device calls it again. The endpoint objects in eps are
// the caller's slots: a binding may reuse an object it finds there when
// nobody else holds it (use_count() == 1), so the steady path does not
// allocate.
//
// Thread safety: each receive function is called by one thread at a time;
// Send, ParseEndpoint and BatchSize from any thread; Open, Close and SetMark
// are serialized by the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "netip/addr.h"

namespace zenmar::wg {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets the local address replies were sent from.
  virtual void ClearSrc() = 0;
  // The text the endpoint is configured and shown with ("192.0.2.1:51820",
  // "[2001:db8::1]:51820", or a binding's own form such as a peer id).
  virtual const std::string& DstToString() const = 0;
  // Address bytes that cookies are bound to (address then port).
  virtual std::span<const uint8_t> DstToBytes() const = 0;
  virtual netip::Addr DstIP() const = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Fills bufs[i] (sizes[i] bytes) and eps[i] for each datagram it returns.
// Instead of copying into bufs[i], it may point bufs[i] at memory of its
// own holding the datagram, writable and valid until its next call; the
// caller hands in its own buffers again for every call.
using ReceiveFunc = std::function<Result<std::size_t>(std::span<std::span<uint8_t>> bufs,
                                                      std::span<std::size_t> sizes, std::span<EndpointPtr> eps)>;

struct OpenResult {
  std::vector<ReceiveFunc> receive;
  uint16_t port = 0;  // the port actually bound (when 0 was asked for)
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the transport on `port` (0: any); the device then runs one
  // receive loop per returned function.
  virtual Result<OpenResult> Open(uint16_t port) = 0;
  // Ends the receive functions (they fail with ErrNetClosed) and Send.
  // Idempotent; the binding may be opened again.
  virtual Status Close() = 0;
  // Marks outgoing datagrams (SO_MARK); 0 clears.
  virtual Status SetMark(uint32_t mark) = 0;
  // Sends each buffer as one datagram to `ep`, in order.
  virtual Status Send(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep) = 0;
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  virtual std::size_t BatchSize() const = 0;
};

}  // namespace zenmar::wg
