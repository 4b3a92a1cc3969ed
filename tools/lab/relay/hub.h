// The relay node proper: every upgraded stream from the agents, and what
// flows between them.
//
// Streams (HTTP upgrade on "/connection", see upgrade.h), checked against
// the lab's tokens:
//   "connect"  the command channel of a device: the node pings it, answers
//              its "ping", forwards its "signaling" to another member of
//              its subnet (identifier replaced by the sender's) and sends it
//              the admin commands ("close", "renew", "pipe"). One session
//              per device: a "connect" (or "relay") from another session
//              while one is connected is refused with 403 "already login".
//   "relay"    the relay channel: pinged like the command channel; every
//              plain message starts with the 14-byte relay header and is
//              forwarded to the relay channel of the member named by the
//              destination hardware address, if it is in the same subnet.
//   "pipe"     the device's half of a pipe the admin opened (OpenPipe):
//              matched by the "pipe_id" option of the echoed forward rule
//              and spliced with the local connection that asked for it.
//
// Forwarding runs on the sender's reader thread with a per-channel packet
// buffer and stack headers: no heap allocation per packet. A slow receiver
// pushes back on the sender through TCP.
//
// Threads: every stream is served on a task of the hub (upgrade, then the
// frame reader loop), with a heartbeat task per channel; pipes run on tasks
// of their listener. Shutdown cancels and joins all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/task.h"
#include "bridge/conn.h"
#include "define/forward_rule.h"
#include "proto/frame.h"
#include "state.h"
#include "tls/tls.h"
#include "upgrade.h"

namespace zenmar::lab {

struct HubOptions {
  uint64_t node_id = 0;
  // Heartbeat of the node on every command and relay channel.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(4);
  // TLS handshake plus request head.
  std::chrono::milliseconds upgrade_timeout{10000};
  // A command the node sends on behalf of a member or the admin: the
  // agent's own signaling offer gives up after 5 s, so waiting longer for
  // the other member would be useless.
  std::chrono::milliseconds command_timeout{5000};
  // "pipe" is answered only once the agent has dialled back and opened the
  // destination.
  std::chrono::milliseconds pipe_timeout{30000};
};

struct DeviceStatus {
  uint64_t id = 0;
  int64_t subnet = 0;
  int64_t session = 0;
  std::string remote;
  std::string version;
  bool command = false;  // command channel connected
  bool relay = false;    // relay channel connected
};

class Hub {
 public:
  Hub(State& state, std::optional<tls::ServerConfig> tls, HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Serves one accepted stream on a task of the hub; `tls` runs the server
  // handshake first.
  void Accept(std::unique_ptr<base::Conn> stream, bool tls);

  std::vector<DeviceStatus> Devices() const;
  // Sends a command to a connected device and waits for its answer:
  // "r DATA" or "e TEXT" as the device replied.
  Result<std::string> Command(uint64_t device, std::string_view name, std::string_view data);
  // Listens on host:port; every connection accepted there becomes a
  // "pipe" command to the device with the rule {to: device, src, dst,
  // options: options + {"pipe_id": N}} and is spliced with the stream the
  // device opens for it. Returns the listening address.
  //
  // An FTP rule (option "scheme" = "ftp") needs a second door: the
  // device's FTP server takes its passive data connection on loopback
  // port P = Src's port + 1 and announces P with the node's public IPv4,
  // so the node listens on host:P as well and sends each connection
  // there to the device as a pipe to tcp://127.0.0.1:P. Without a Src
  // the rule gets "tcp://HOST:PORT" of the listener itself. The data
  // listener's address follows the control listener's after a space.
  Result<std::string> OpenPipe(uint64_t device, const define::URL& dst, const define::URL& src,
                               const define::Options& options, const std::string& host, uint16_t port);

  // Closes every stream and listener and joins every task. Idempotent.
  void Shutdown();

 private:
  struct Channel;
  struct PendingPipe;
  struct PipeListener;

  void serve(std::unique_ptr<base::Conn> stream, bool tls);
  void serve_channel(std::unique_ptr<base::Conn> stream, ReadHead head, const Device& device, bool relay);
  void serve_pipe(std::unique_ptr<base::Conn> stream, ReadHead head, const Device& device);
  Result<bridge::Bytes> on_command(const Channel& ch, const Context& ctx, std::string_view name,
                                   std::span<const uint8_t> data);
  Result<bridge::Bytes> forward_signaling(const Channel& from, const Context& ctx, std::span<const uint8_t> data);
  base::Status on_relay(Channel& ch, proto::Reader& payload, const bridge::Reply* reply);
  void pipe_accept_loop(PipeListener& pl);
  void pipe_one(PipeListener& pl, std::shared_ptr<base::Conn> local);
  std::shared_ptr<Channel> command_channel(uint64_t device) const;
  Result<std::unique_ptr<PipeListener>> pipe_listener(uint64_t device, define::ForwardRule rule,
                                                      const std::string& host, uint16_t port);
  void start_pipe_listener(std::unique_ptr<PipeListener> pl);

  State& state_;
  std::optional<tls::ServerConfig> tls_;
  HubOptions opt_;
  Context ctx_ = Context::background().child();
  std::atomic<bool> shut_{false};

  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Channel>> commands_;  // by device id
  std::unordered_map<uint64_t, std::shared_ptr<Channel>> relays_;    // by 48-bit hardware address
  std::unordered_map<std::string, std::shared_ptr<PendingPipe>> pending_;  // by "pipe_id"

  std::mutex pipes_mu_;
  std::list<std::unique_ptr<PipeListener>> pipes_;
  std::atomic<uint64_t> next_pipe_{0};

  base::TaskList tasks_;  // last: joined first
};

}  // namespace zenmar::lab
