// SingleLink: the packet connection for members that cannot be reached
// directly. Every datagram written goes through one relay node picked at
// random among the member's usable nodes; every datagram a node relays to
// us is read from it. Relayed ping probes are answered here (through the
// node they came by) and never reach the reader.
//
// Synchronous mode writes through the chosen node's relay channel at once;
// asynchronous mode (under the multi link) puts a copy on the agent's
// shared send queue. Both choose the node first, so a member without a
// usable node fails the same way in either mode, before anything is queued.
//
// Thread safety: WriteTo from any number of threads (no state of its own);
// ReadFrom from one thread at a time. Relayed probes are handled as short
// jobs on `post` (a worker pool), never on a thread of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "bind/link_conn.h"
#include "bind/relays.h"
#include "p2p/mesh.h"
#include "ping/queue.h"
#include "uniaddr/uniaddr.h"

namespace zenmar::bind {

// "io: read/write on closed pipe"; is() also sees base::ErrNetClosed() in
// it, so a device loop that stops on a closed connection stops on it too.
const Error& ErrClosedPipe();
// "unexpected EOF" (wraps base::ErrEOF()).
const Error& ErrUnexpectedEOF();

using RelayPingQueue = ping::Queue<ping::PeerNode>;
using PostFn = std::function<void(std::function<void()>)>;

class SingleLink final : public LinkConn {
 public:
  struct Deps {
    std::shared_ptr<p2p::Mesh> mesh;
    Relays* relays = nullptr;
    RelayPingQueue* ping = nullptr;    // answers relayed probes
    std::function<uint64_t()> self_id;  // our own peer id
    PostFn post;                        // runs probe jobs; inline when empty
    bool async = false;
  };
  explicit SingleLink(Deps deps);

  Result<std::size_t> WriteTo(std::span<const uint8_t> datagram, const uniaddr::UniAddr& addr) override;
  Result<ReadResult> ReadFrom(std::span<uint8_t> buf) override { return ReadFrom(buf, nullptr); }
  // On failure the count and address the channel reported are lost with
  // the error, except that n is still written to *partial when given.
  Result<ReadResult> ReadFrom(std::span<uint8_t> buf, std::size_t* partial);
  uniaddr::UniAddr LocalAddr() const override;
  void AddPeer(uint64_t) override {}
  void RemovePeer(uint64_t) override {}
  Status Serve(const Context&) override { return base::ok(); }
  Status Close() override { return base::ok(); }

  bool async() const { return d_.async; }

  // Answers a relayed probe in the background; false when the datagram is
  // not a probe. The datagram is copied: buf is free again on return.
  bool autoPing(std::span<const uint8_t> datagram, uint64_t node, const relay::AddrPtr& from);

 private:
  Deps d_;
};

}  // namespace zenmar::bind
