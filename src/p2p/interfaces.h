// What the mesh registry needs from the rest of the agent, as small
// interfaces so that the real implementations (ping queues, timer queue and
// worker pool, node connections, the WireGuard device) plug in later and
// tests use fakes.
//
// Contract shared by all of them: they may be called from any thread, and
// the registry never holds one of its locks while calling them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netip/addr_port.h"
#include "p2p/path_rules.h"

namespace zenmar::p2p {

// The target of a probe through a relay node: member PeerID via node NodeID.
struct PeerNode {
  uint64_t NodeID = 0;
  uint64_t PeerID = 0;
  bool operator==(const PeerNode&) const = default;
};

struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::Failed;
  Duration rtt{0};      // meaningful for Ok only
  std::string error;    // for the log; empty on Ok
};
using ProbeDone = std::function<void(ProbeResult)>;

// Ping probes (the direct and the relay ping queue). Each call sends one
// ping and calls `done` exactly once, from any thread (also from inside the
// call, e.g. when the send fails at once): Ok with the round trip, Timeout
// when no pong came by `deadline` (a steady-clock time), Failed otherwise.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual void ping_direct(const netip::AddrPort& dst, uint64_t self, base::Clock::time_point deadline,
                           ProbeDone done) = 0;
  virtual void ping_relay(const PeerNode& dst, uint64_t self, base::Clock::time_point deadline, ProbeDone done) = 0;
};

// Where the registry's own work runs: timer callbacks and short jobs on a
// bounded pool, so threads stay a small constant however many members
// there are. Callbacks may run on any thread, never inside the call that
// scheduled them.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs fn once `delay` has passed on the registry's clock.
  virtual void after(base::Clock::duration delay, std::function<void()> fn) = 0;
  // Runs fn soon. Used for jobs that may wait on the network (an offer:
  // at most 5 s).
  virtual void post(std::function<void()> fn) = 0;
};

// The agent's node connections, as far as relaying needs them.
class NodeDirectory {
 public:
  virtual ~NodeDirectory() = default;
  // Missing: no such node or its command channel is down (logs "node not
  // found: %d" itself); RelayDisabled: connected without a relay channel.
  virtual NodeState node_state(uint64_t node_id) = 0;
};

// The registry's side of the relay link (the binding's LinkConn): which
// members exist, and when the link starts serving. Calls never wait on the
// network; AddPeer may wait briefly while the link's member queue is full.
class Link {
 public:
  virtual ~Link() = default;
  // A member was stored (also again): its relayed traffic should be read.
  virtual void AddPeer(uint64_t id) = 0;
  // A member was deleted: its relayed session ends.
  virtual void RemovePeer(uint64_t id) = 0;
  // Starts the link's background work; called once, when the mesh loop
  // starts.
  virtual Status Serve(const Context& ctx) = 0;
};

// Configuration calls of the WireGuard device (wg's text protocol).
class WgDevice {
 public:
  virtual ~WgDevice() = default;
  virtual Status ipc_set(std::string_view text) = 0;
};

}  // namespace zenmar::p2p
