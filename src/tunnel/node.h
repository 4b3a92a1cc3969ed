// Node: the agent's connection to one relay node of its subnet.
//
// Connect dials the node (TLS on its HTTPS port or TCP on its HTTP port, per
// the session's UseTls; its host name first, then its public IPv6 and IPv4
// addresses), upgrades the stream with method "connect" (tunnel/upgrade.h)
// and runs a command channel on it (bridge::Command) with a heartbeat. The
// node's commands reach the agent through the handlers:
//   "close"      ShutdownHandler(node, "Closed by Server"); answered "e...:close"
//   "renew"      RenewHandler(ctx, data)
//   "signaling"  SignalingHandler(ctx, node, data)
//   "pipe"       a forwarded service connection (below)
//   any other    answered with empty data
// EnabledRelay opens the relay channel (method "relay") when it is not open;
// Request sends a command ("signaling") over the command channel.
//
// Pipe: the command's data is a forward rule (JSON). A second upgraded
// connection (method "pipe", the rule's JSON as X-Echo) is dialled while the
// executor opens the destination; the two are then spliced, or the
// executor's serving function gets the raw stream. The node receives the
// command's answer only once the pipe stands or has failed; whichever half
// was opened for a pipe that failed is closed again. A pipe that stands
// lives as long as its splice or serving function, or until Connect's
// context ends: losing the command channel or destroying the node object
// does not cut it (Options::pipes).
//
// Lifecycle: created with its fields and handlers set (they are not changed
// afterwards) -> Connect -> connected -> closed. The command channel closes
// when its stream fails, a bad frame arrives, the heartbeat gives up (four
// unanswered pings in a row) or Close is called; its close handler closes
// the relay channel, stops the heartbeat and calls ClosedHandler. A closed
// node is not connected again: the agent makes a new one.
//
// Ownership and threads: held by shared_ptr. The handlers run on the node's
// own tasks (command bodies, the reader, heartbeat pings) and ClosedHandler
// also on whichever thread calls Close. The destructor joins all of those
// tasks, so the last reference must never be dropped on one of them: an
// owner that forgets a node from a handler hands the reference to a task of
// its own. The destructor closes everything without calling ClosedHandler
// (the owner is already forgetting the node). Connect, EnabledRelay,
// Request, Close and the accessors may be called from any thread;
// EnabledRelay calls are serialised. State must be set before Connect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/task.h"
#include "bridge/command.h"
#include "heartbeat/heartbeat.h"
#include "logger/logger.h"
#include "netip/addr.h"
#include "pps/counter.h"
#include "relay/relay.h"
#include "tunnel/host.h"

namespace zenmar::tunnel {

using Bytes = std::vector<uint8_t>;

// Upgrade methods.
inline constexpr const char* kMethodConnect = "connect";
inline constexpr const char* kMethodRelay = "relay";
inline constexpr const char* kMethodPipe = "pipe";

// A pipe whose destination scheme is one of these is connected through and
// spliced; any other scheme is served by the executor itself.
bool IsConnectionScheme(std::string_view scheme);

// "dial fail"
const Error& ErrDialFail();

// The value under which the relay channel's context carries the node's id
// (the context key "node_id").
struct NodeIDValue {
  uint64_t id = 0;
};

// The addresses dial tries, in order: host (bracketed when it contains
// ":"), then the public IPv6 address, then the public IPv4 address, each
// with `port`; absent addresses are skipped.
std::vector<std::string> Candidates(const std::string& host, const netip::Addr& ipv6, const netip::Addr& ipv4,
                                    uint16_t port);

struct Options {
  logger::Logs logs;
  // Heartbeat ticks (command and relay channels).
  base::Clock* clock = &base::system_clock();
  // The upgrade watchdog: a node that has not completed the upgrade this
  // long after the stream connected gets its stream closed.
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(10);
  // Heartbeat of the command channel.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(4);
  int ping_not_response_limit = 3;
  std::shared_ptr<Executor> executor = UnsupportedExecutor();
  // Where pipes run. A pipe lives as long as its splice or serving function
  // (or until the context given to Connect ends), not as long as the node
  // object: the agent forgets a node whose command channel was lost while
  // its forwarded connections are still in use. The owner that wants to
  // join them gives its own list; by default they run on one list for the
  // process (PipeTasks()).
  std::shared_ptr<base::TaskList> pipes;
};

// The process-wide list pipes run on unless Options::pipes names another.
// Never destroyed: a pipe still running at exit must not hold up the exit.
const std::shared_ptr<base::TaskList>& PipeTasks();

class Node {
 public:
  using ClosedFn = std::function<void(Node&)>;
  using SignalingFn = std::function<Result<Bytes>(const Context&, Node&, std::span<const uint8_t>)>;
  using RenewFn = std::function<Result<Bytes>(const Context&, std::span<const uint8_t>)>;
  using ShutdownFn = std::function<void(Node&, const Error&)>;

  explicit Node(Options options = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- set by the creator before Connect
  uint64_t ID = 0;
  std::shared_ptr<const SessionView> State;
  uint16_t HTTPPort = 0, HTTPSPort = 0, STUNPort = 0;
  netip::Addr PublicIPv4, PublicIPv6;
  std::string Host;
  std::string Token;
  int64_t Session = 0;
  ClosedFn ClosedHandler;
  SignalingFn SignalingHandler;
  RenewFn RenewHandler;
  ShutdownFn ShutdownHandler;

  // Relay packets read from and written to this node (counted by the
  // single-link transport).
  pps::Counter RelayRPPS, RelayWPPS;

  // ---- operations
  // Dials with method "connect" and starts the command channel and its
  // heartbeat. Failure: the dial error joined with ErrDialFail() (a refusal
  // with "already login" in its body keeps that text).
  Status Connect(const Context& ctx);
  // Opens the relay channel unless it is open. Failure: ErrDialFail()
  // joined with the dial error, or the channel's own.
  Status EnabledRelay(const Context& ctx, std::shared_ptr<relay::ReceiveQueue> rq,
                      std::shared_ptr<relay::SendQueue> sq);
  // A command over the command channel (connection type 0).
  Result<Bytes> Request(const Context& ctx, std::string_view cmd, std::span<const uint8_t> data);
  // Resets the counters, closes the command channel (when there is one),
  // then the relay channel; the join of their errors.
  Status Close();
  // True once Connect succeeded (also after the channel closed: the agent
  // forgets closed nodes).
  bool IsConnected() const;

  const std::shared_ptr<relay::PacketConn>& Relay() const { return relay_; }
  std::chrono::steady_clock::duration RTT() const { return std::chrono::steady_clock::duration(rtt_.load()); }

 private:
  Result<std::unique_ptr<base::Conn>> dial(const Context& ctx, std::string_view method, const std::string& echo);
  Result<std::vector<uint8_t>> upgrade(const Context& ctx, base::Conn& stream, std::string_view method,
                                       const std::string& echo);
  Result<Bytes> handlerReceive(const Context& ctx, bridge::Conn& conn, std::string_view cmd,
                               std::span<const uint8_t> data);
  Result<Bytes> pipe(const Context& ctx, std::span<const uint8_t> data);
  void on_closed();

  Options opt_;
  std::shared_ptr<relay::PacketConn> relay_;
  std::mutex relay_mu_;  // serialises EnabledRelay
  std::atomic<int64_t> rtt_{0};

  // The command channel as Connect set it up; read by the close handler,
  // the pipes and the destructor from their own threads.
  struct Channel {
    std::shared_ptr<bridge::ConnImpl> conn;
    std::shared_ptr<bridge::Command> signaling;
    std::shared_ptr<heartbeat::Heartbeat> heartbeat;
    Context hb_ctx = Context::background();  // the heartbeat's; ended by the close handler
    Context life = Context::background();    // pipes run under it: Connect's context
    bool destroying = false;
  };
  base::Guarded<Channel> channel_;
  base::Task hb_task_;  // the heartbeat's loop: started by Connect, joined by the destructor
};

}  // namespace zenmar::tunnel
