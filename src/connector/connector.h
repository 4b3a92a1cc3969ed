// The two dialers of node connections.
//
// DialContext connects over TCP; TlsDialContext connects over TCP and
// completes a TLS client handshake for `server_name` (sent as SNI, verified
// against the node's certificate; see tls/tls.h for the trusted
// authorities). `address` is "host:port", with an IPv6 literal in brackets
// ("[2001:db8::5]:443").
//
// A failure of the network operation itself comes back as its cause alone
// ("connection refused", "i/o timeout", the context's error), without the
// operation and address in front; the callers add their own context. Other
// failures (a bad address text, the TLS handshake) come back as they are.
//
// Thread safety: both may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace zenmar::connector {

// Budget of a TCP dial of the command and relay channels: one bound over
// the name look-up and the connects to every address it gave, so a name
// with many addresses (or a resolver that does not answer) cannot stretch
// a dial to a multiple of it.
inline constexpr std::chrono::seconds kDialTimeout{5};
// TLS dial budget: covers the look-up, the TCP connect and the handshake
// together, so a node that accepts but never answers cannot hold the dial.
inline constexpr std::chrono::seconds kTlsDialTimeout{30};

Result<std::unique_ptr<base::Conn>> DialContext(const Context& ctx, const std::string& address);
Result<std::unique_ptr<base::Conn>> TlsDialContext(const Context& ctx, const std::string& server_name,
                                                   const std::string& address);

// The addresses of `host` ("192.0.2.1", "2001:db8::1"), the literal itself
// for an address literal. Waits at most until ctx ends: the look-up
// (getaddrinfo, which cannot be interrupted) runs on a thread of its own,
// and one given up on finishes there.
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host);

namespace detail {
// The steps of a TCP dial, replaceable in tests.
struct DialSteps {
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)> lookup = LookupHost;
  // Connects to one address literal; bounded only by ctx.
  std::function<Result<std::unique_ptr<base::Conn>>(const Context&, const std::string& ip, uint16_t port)> connect;
};
// Resolves and connects within `budget` (for look-up and every connect
// together). When the budget runs out (ctx itself still live) the error is
// the timeout ("i/o timeout").
Result<std::unique_ptr<base::Conn>> DialWithin(const Context& ctx, const std::string& address,
                                               std::chrono::milliseconds budget, const DialSteps& steps);
}  // namespace detail

// Splits "host:port" / "[v6]:port".
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(const std::string& address);

}  // namespace zenmar::connector
