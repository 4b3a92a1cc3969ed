#include "connector/connector.h"

#include <charconv>
#include <string_view>

#include "base/format.h"
#include "tls/tls.h"

namespace zenmar::connector {

namespace {

// base::dial_tcp reports "dial tcp ADDR: <cause>" where the cause may carry
// its system call ("connect: connection refused"). Keep the cause alone.
Error cause_of(const Error& err) {
  const Error* e = &err;
  while (e->wrapped().size() == 1) e = &e->wrapped().front();
  if (e->code().category() == std::generic_category()) return Error(e->code(), e->code().message());
  if (e == &err) {
    // Not wrapped: a lookup failure, "dial tcp ADDR: lookup HOST: ...".
    const std::string& t = err.text();
    if (t.rfind("dial tcp ", 0) == 0) {
      if (auto colon = t.find(": "); colon != std::string::npos) return Error(t.substr(colon + 2));
    }
  }
  return *e;
}

}  // namespace

Result<HostPort> SplitHostPort(const std::string& address) {
  std::string_view a = address;
  HostPort hp;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':')
      return base::fail(errorf("address %s: missing port in address", address));
    hp.host = std::string(a.substr(1, close - 1));
    port = a.substr(close + 2);
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return base::fail(errorf("address %s: missing port in address", address));
    if (a.substr(0, colon).find(':') != std::string_view::npos)
      return base::fail(errorf("address %s: too many colons in address", address));
    hp.host = std::string(a.substr(0, colon));
    port = a.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return base::fail(errorf("address %s: invalid port", address));
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

Result<std::unique_ptr<base::Conn>> DialContext(const Context& ctx, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::fail(hp.error());
  auto conn = base::dial_tcp(ctx, hp->host, hp->port, kDialTimeout);
  if (!conn) return base::fail(cause_of(conn.error()));
  return conn;
}

Result<std::unique_ptr<base::Conn>> TlsDialContext(const Context& ctx, const std::string& server_name,
                                                   const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::fail(hp.error());
  Context bounded = ctx.with_timeout(kTlsDialTimeout);
  auto conn = base::dial_tcp(bounded, hp->host, hp->port, kTlsDialTimeout);
  if (!conn) return base::fail(cause_of(conn.error()));
  return tls::Client(bounded, std::move(*conn), tls::ClientConfig{server_name});
}

}  // namespace zenmar::connector
