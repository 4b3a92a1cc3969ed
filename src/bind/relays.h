// What the single link and the transport binding need from the agent's
// node connections and their relay channels, as one small interface so the
// agent plugs its node map and the two shared relay queues in and tests
// use a fake.
//
// Thread safety: every operation may be called from any thread; none holds
// a lock of the caller's while it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "define/peer.h"
#include "relay/relay.h"
#include "uniaddr/uniaddr.h"

namespace zenmar::bind {

// One relayed datagram taken from the agent's receive queue.
struct RelayRead {
  relay::MsgReply reply;  // byte count, sender (port 1), read error
  uint64_t node = 0;      // the node whose relay channel delivered it
};

class Relays {
 public:
  virtual ~Relays() = default;

  // Whether a node connection with this id exists (the mesh's NodeByID).
  virtual bool HasNode(uint64_t node) = 0;
  // Whether that node's relay channel is open.
  virtual bool RelayOpen(uint64_t node) = 0;
  // One relay message through the node's relay channel; the payload bytes
  // written. Fails with relay::ErrRelayNotEnabled() when the channel is
  // not open (it may close between RelayOpen and this call).
  virtual Result<std::size_t> RelayWrite(uint64_t node, std::span<const uint8_t> packet,
                                         const uniaddr::UniAddr& dst) = 0;
  // A copy of the packet onto the agent's shared send queue (any open
  // relay channel takes it); waits while the queue is full.
  virtual Status Enqueue(std::span<const uint8_t> packet, const uniaddr::UniAddr& dst) = 0;
  // Waits for the next relay channel on the agent's receive queue and
  // reads its oldest packet into buf. Fails with base::ErrClosedPipe()
  // once the receive queue is closed.
  virtual Result<RelayRead> Receive(std::span<uint8_t> buf) = 0;
  // Relay packet counters of a node (RelayWPPS, RelayRPPS).
  virtual void CountWrite(uint64_t node) = 0;
  virtual void CountRead(uint64_t node) = 0;
  // The records of the agent's node connections (STUN servers).
  virtual std::vector<define::Node> Nodes() = 0;
};

}  // namespace zenmar::bind
