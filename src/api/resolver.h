// Name resolution for the control service client. libcurl gets the address
// we pick (CURLOPT_RESOLVE), so the choice of resolver, the cache and the
// fallback are ours:
//   - SystemResolver: getaddrinfo, i.e. /etc/hosts and the system's DNS;
//   - HTTPDNSResolver: Baidu's HTTP-DNS service, the fallback when the
//     system resolver fails (some networks poison or block DNS);
//   - CachingResolver: remembers answers for a while and consults the
//     fallback only when the primary fails.
//
// Thread safety: every Lookup may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zenmar::api {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` as texts ("192.0.2.1", "2001:db8::1"); never an
  // empty list on success.
  virtual base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, const std::string& host) = 0;
};

class SystemResolver final : public Resolver {
 public:
  // getaddrinfo cannot be interrupted: a cancelled context is only noticed
  // before the call and after it returns.
  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, const std::string& host) override;
};

// Baidu HTTP-DNS: GET <endpoint>/<account id>?dn=<host>&m=getdns&t=<expiry>
// &sign=<md5 hex of "host-secret-expiry">, answered with
// {"data":{"<host>":{"ip":[...],"ipv6":[...]}}, "msg":"ok"}. The secret only
// ever enters the signature; it is never logged nor sent.
class HTTPDNSResolver final : public Resolver {
 public:
  struct Config {
    std::string endpoint = "http://180.76.76.200/v6/0010";
    std::string account_id;
    std::string secret;
    std::chrono::milliseconds timeout{5000};
    // Current Unix time (injectable so a test can check the signature).
    std::function<int64_t()> unix_now;
  };
  explicit HTTPDNSResolver(Config config);
  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, const std::string& host) override;

  // The request URL for `host` at Unix time `now` (exposed for tests).
  std::string RequestURL(const std::string& host, int64_t now) const;

 private:
  Config config_;
};

class CachingResolver final : public Resolver {
 public:
  using Clock = std::chrono::steady_clock;
  // `fallback` may be null. Answers are kept for `ttl`; failures are not
  // cached.
  CachingResolver(std::shared_ptr<Resolver> primary, std::shared_ptr<Resolver> fallback,
                  Clock::duration ttl = std::chrono::minutes(10),
                  std::function<Clock::time_point()> now = [] { return Clock::now(); });
  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, const std::string& host) override;

 private:
  struct Entry {
    std::vector<std::string> addresses;
    Clock::time_point expires;
  };
  std::shared_ptr<Resolver> primary_;
  std::shared_ptr<Resolver> fallback_;
  Clock::duration ttl_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Entry> cache_;
};

// The agent's resolver: the system resolver behind a 10-minute cache, with
// the HTTP-DNS fallback when the build settings give both its account id
// and its secret.
std::shared_ptr<Resolver> DefaultResolver();

}  // namespace zenmar::api
