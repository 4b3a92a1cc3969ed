#include "connector/connector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/blocking_queue.h"
#include "base/errc.h"
#include "base/format.h"
#include "base/task.h"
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

namespace {

// One look-up on a thread of its own (getaddrinfo cannot be interrupted),
// shared by the dial waiting for it and the thread running it.
struct PendingLookup {
  std::string host;
  addrinfo* result = nullptr;
  base::BlockingQueue<int> done{1};  // getaddrinfo's return code
  std::atomic<bool> finished{false};  // the thread is about to end
  ~PendingLookup() {
    if (result) ::freeaddrinfo(result);
  }
};

// The threads of look-ups whose dial ran out of time: each is joined by a
// later give-up once it has finished. Never destroyed, so a look-up still
// hanging at exit does not hold up the exit.
class AbandonedLookups {
 public:
  static AbandonedLookups& get() {
    static auto* lookups = new AbandonedLookups;
    return *lookups;
  }
  void adopt(base::Task thread, std::shared_ptr<PendingLookup> lookup) {
    std::vector<Entry> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->lookup->finished.load()) {
          finished.push_back(std::move(*it));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      entries_.push_back(Entry{std::move(thread), std::move(lookup)});
    }
    for (auto& e : finished) e.thread.join();
  }

 private:
  struct Entry {
    base::Task thread;
    std::shared_ptr<PendingLookup> lookup;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

bool is_ip_literal(const std::string& host) {
  in6_addr buf;
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

Result<std::unique_ptr<base::Conn>> connect_literal(const Context& ctx, const std::string& ip, uint16_t port) {
  // No bound of its own: the caller's context carries the dial's budget.
  return base::dial_tcp(ctx, ip, port, std::chrono::milliseconds(0));
}

}  // namespace

Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) {
  if (ctx.done()) return base::fail(ctx.err());
  if (is_ip_literal(host)) return std::vector<std::string>{host};

  auto lookup = std::make_shared<PendingLookup>();
  lookup->host = host;
  base::Task thread = base::go([lookup] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int rc = ::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &lookup->result);
    (void)lookup->done.try_push(rc);
    lookup->finished.store(true);
  });
  auto rc = lookup->done.pop(ctx);
  if (!rc) {
    // Out of time or cancelled: the look-up finishes on its own.
    AbandonedLookups::get().adopt(std::move(thread), lookup);
    return base::fail(rc.error());
  }
  thread.join();  // it has handed over its answer and is ending
  if (*rc != 0) return base::fail(errorf("lookup %s: %s", host, ::gai_strerror(*rc)));

  std::vector<std::string> out;
  for (const addrinfo* ai = lookup->result; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* at = nullptr;
    if (ai->ai_family == AF_INET) at = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) at = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (!at || !::inet_ntop(ai->ai_family, at, text, sizeof text)) continue;
    out.emplace_back(text);
  }
  if (out.empty()) return base::fail(errorf("lookup %s: no such host", host));
  return out;
}

namespace detail {

Result<std::unique_ptr<base::Conn>> DialWithin(const Context& ctx, const std::string& address,
                                               std::chrono::milliseconds budget, const DialSteps& steps) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::fail(hp.error());
  Context bounded = ctx.with_timeout(budget);
  // The budget ran out while the caller still waits: a timeout, as a
  // connect timeout reads; the caller's own end keeps its own cause.
  auto ended = [&]() -> Error { return ctx.done() ? ctx.err() : base::ErrTimeout(); };

  auto addrs = steps.lookup(bounded, hp->host);
  if (!addrs) {
    if (bounded.done()) return base::fail(ended());
    return base::fail(addrs.error());
  }
  Error last("no address");
  for (const auto& ip : *addrs) {
    auto conn = steps.connect(bounded, ip, hp->port);
    if (conn) return conn;
    if (bounded.done()) return base::fail(ended());
    last = cause_of(conn.error());
  }
  return base::fail(last);
}

}  // namespace detail

Result<std::unique_ptr<base::Conn>> DialContext(const Context& ctx, const std::string& address) {
  return detail::DialWithin(ctx, address, kDialTimeout, detail::DialSteps{LookupHost, connect_literal});
}

Result<std::unique_ptr<base::Conn>> TlsDialContext(const Context& ctx, const std::string& server_name,
                                                   const std::string& address) {
  Context bounded = ctx.with_timeout(kTlsDialTimeout);
  auto conn = detail::DialWithin(bounded, address, kTlsDialTimeout, detail::DialSteps{LookupHost, connect_literal});
  if (!conn) return base::fail(conn.error());
  return tls::Client(bounded, std::move(*conn), tls::ClientConfig{server_name});
}

}  // namespace zenmar::connector
