// LinkConn: the packet connection for relayed traffic, as the binding and
// the mesh see it. Two links stand behind it: the single link (one relay
// message per datagram) and the multi link (one KCP session per member,
// its segments sent through the single link).
//
// Members are addressed by their UniAddr with port 1.
//
// Thread safety: WriteTo from any number of threads; ReadFrom from the
// binding's relay receive function; the rest from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "p2p/interfaces.h"
#include "uniaddr/uniaddr.h"

namespace zenmar::bind {

struct ReadResult {
  std::size_t n = 0;
  uniaddr::UniAddr addr;
};

class LinkConn : public p2p::Link {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual Result<std::size_t> WriteTo(std::span<const uint8_t> datagram, const uniaddr::UniAddr& addr) = 0;
  virtual Result<ReadResult> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual uniaddr::UniAddr LocalAddr() const = 0;
  virtual Status Close() = 0;
  // Accepted and ignored by both links: a reader waits until a datagram
  // comes or the link closes.
  Status SetDeadline(time_point) { return base::ok(); }
  Status SetReadDeadline(time_point) { return base::ok(); }
  Status SetWriteDeadline(time_point) { return base::ok(); }
};

}  // namespace zenmar::bind
