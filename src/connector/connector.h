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
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace zenmar::connector {

// TCP connect timeout of the command and relay channels.
inline constexpr std::chrono::seconds kDialTimeout{5};
// TLS dial timeout: covers the TCP connect and the handshake together, so a
// node that accepts but never answers cannot hold the dial.
inline constexpr std::chrono::seconds kTlsDialTimeout{30};

Result<std::unique_ptr<base::Conn>> DialContext(const Context& ctx, const std::string& address);
Result<std::unique_ptr<base::Conn>> TlsDialContext(const Context& ctx, const std::string& server_name,
                                                   const std::string& address);

// Splits "host:port" / "[v6]:port".
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(const std::string& address);

}  // namespace zenmar::connector
