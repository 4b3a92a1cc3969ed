// What a node connection needs from the agent that owns it.
//
// The agent (and its session state) do not live in this component; the node
// connection sees them through these narrow interfaces, which the agent
// implements and tests fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "define/forward_rule.h"

namespace zenmar::tunnel {

// The parts of the session state a node connection reads on every dial.
// Called from node connection threads: implementations must be thread-safe.
class SessionView {
 public:
  virtual ~SessionView() = default;
  // 1: TLS and the node's HTTPS port; otherwise TCP and its HTTP port.
  virtual int64_t UseTls() const = 0;
  // 1: the upgrade's quick start (no HTTP answer is read).
  virtual int64_t QuickBoot() const = 0;
  // The agent's own device id (its peer record's ID).
  virtual uint64_t PeerID() const = 0;
};

// The service executor: reaches or serves the destination of a pipe.
class Executor {
 public:
  // Serves one pipe stream until it ends; runs on a task of its own.
  using ServeFunc = std::function<void(const Context& ctx, base::Conn& stream)>;
  // Maps a name the executor asks for ("IPv4") to a text ("" when unknown).
  using Resolver = std::function<std::string(std::string_view name)>;

  virtual ~Executor() = default;
  // Opens the destination of a rule whose scheme is a connection scheme
  // (http, https, tcp, udp, remotedesktop).
  virtual Result<std::unique_ptr<base::Conn>> Conn(const Context& ctx, const define::ForwardRule& rule) = 0;
  // A serving function for any other scheme.
  virtual Result<ServeFunc> Serve(const define::ForwardRule& rule, Resolver resolve) = 0;
};

// "unsupported"
const Error& ErrUnsupported();

// The executor until the real one exists: every destination is refused with
// ErrUnsupported().
std::shared_ptr<Executor> UnsupportedExecutor();

}  // namespace zenmar::tunnel
