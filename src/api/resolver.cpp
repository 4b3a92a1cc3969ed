/*
 * Turns host names into address texts in three ways: the system resolver, a signed HTTP-DNS query,
 * and a cache over a primary and an optional fallback. CachingResolver tries the primary first and
 * the fallback only after a failure. It keeps successes until their time runs out. DefaultResolver
 * puts the system resolver first and adds HTTP-DNS only when the build settings give both an
 * account and a secret.
 */
#include "api/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "api/form.h"
#include "api/transport.h"
#include "base/format.h"
#include "settings/build_settings.h"

namespace zenmar::api {

// The context is checked only before the blocking getaddrinfo call. AF_UNSPEC asks for IPv4 and
// IPv6, and SOCK_STREAM avoids one entry per socket type. Repeats are dropped while the order is
// kept.
base::Result<std::vector<std::string>> SystemResolver::Lookup(const base::Context& ctx, const std::string& host) {
  if (ctx.done()) return base::fail(ctx.err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return base::fail(base::errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  std::vector<std::string> addresses;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (ai->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (!raw || !::inet_ntop(ai->ai_family, raw, text, sizeof text)) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  ::freeaddrinfo(list);
  if (addresses.empty()) return base::fail(base::errorf("lookup %s: no address", host));
  return addresses;
}

// unix_now can be injected for tests; otherwise it is wall-clock seconds since the epoch.
HTTPDNSResolver::HTTPDNSResolver(Config config) : config_(std::move(config)) {
  if (!config_.unix_now) {
    config_.unix_now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

namespace {

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

bool is_address(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

// The URL is endpoint/account?dn=host&m=getdns&t=expiry&sign=md5("host-secret-expiry"); for
// example, now = 1000 gives t=1300.
std::string HTTPDNSResolver::RequestURL(const std::string& host, int64_t now) const {
  // The signature stays valid for five minutes after it is made.
  const int64_t expiry = now + 300;
  const std::string sign = md5_hex(host + "-" + config_.secret + "-" + std::to_string(expiry));
  return base::sprintf("%s?dn=%s&m=getdns&t=%d&sign=%s", JoinURL(config_.endpoint, QueryEscape(config_.account_id)),
                       QueryEscape(host), expiry, sign);
}

// A transport failure, a non-200 status or a body that is not an object each fails with the host
// named in the message.
base::Result<std::vector<std::string>> HTTPDNSResolver::Lookup(const base::Context& ctx, const std::string& host) {
  HttpRequest request;
  request.url = RequestURL(host, config_.unix_now());
  TransportOptions options;
  options.connect_timeout = config_.timeout;
  options.timeout = config_.timeout;
  auto response = Perform(ctx, request, options);  // the endpoint is an address: no resolver needed
  if (!response) return base::fail(base::errorf("httpdns lookup %s: %w", host, response.error()));
  if (response->status != 200) {
    return base::fail(base::errorf("httpdns lookup %s: status %d", host, response->status));
  }
  auto doc = nlohmann::json::parse(response->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail(base::errorf("httpdns lookup %s: bad answer", host));
  std::vector<std::string> addresses;
  const auto data = doc.find("data");
  // Only strings under data[host].ip, then data[host].ipv6, that parse as IPv4 or IPv6 addresses
  // are taken, so IPv4 comes first and any other entries are skipped.
  if (data != doc.end() && data->is_object()) {
    const auto entry = data->find(host);
    if (entry != data->end() && entry->is_object()) {
      for (const char* key : {"ip", "ipv6"}) {
        const auto list = entry->find(key);
        if (list == entry->end() || !list->is_array()) continue;
        for (const auto& item : *list) {
          if (item.is_string() && is_address(item.get<std::string>())) addresses.push_back(item.get<std::string>());
        }
      }
    }
  }
  if (addresses.empty()) {
    // With no usable address, the service's "msg", if any, goes into the error.
    const auto msg = doc.value("msg", std::string());
    return base::fail(base::errorf("httpdns lookup %s: no address (%s)", host, msg));
  }
  return addresses;
}

CachingResolver::CachingResolver(std::shared_ptr<Resolver> primary, std::shared_ptr<Resolver> fallback,
                                 Clock::duration ttl, std::function<Clock::time_point()> now)
    : primary_(std::move(primary)), fallback_(std::move(fallback)), ttl_(ttl), now_(std::move(now)) {}

// A live entry is answered from the cache; an expired one is erased under the same lock before the
// network is asked.
base::Result<std::vector<std::string>> CachingResolver::Lookup(const base::Context& ctx, const std::string& host) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(host);
    if (it != cache_.end()) {
      if (now_() < it->second.expires) return it->second.addresses;
      cache_.erase(it);
    }
  }
  // No lock across the lookups: they wait on the network.
  auto answer = primary_->Lookup(ctx, host);
  // The fallback runs only after the primary fails, and not once the context is done. If both
  // fail, their errors are joined.
  if (!answer && fallback_ && !ctx.done()) {
    auto second = fallback_->Lookup(ctx, host);
    if (second) {
      answer = std::move(second);
    } else {
      answer = base::fail(base::join({answer.error(), second.error()}));
    }
  }
  // Only successes are cached, so a failed name is looked up again on the next call.
  if (answer) {
    std::lock_guard lock(mutex_);
    cache_[host] = Entry{*answer, now_() + ttl_};
  }
  return answer;
}

// Without both an HTTP-DNS account and a secret there is no fallback, and the cache wraps the
// system resolver alone.
std::shared_ptr<Resolver> DefaultResolver() {
  std::shared_ptr<Resolver> fallback;
  const std::string account = settings::kHTTPDNSAccountID;
  const std::string secret = settings::kHTTPDNSSecret;
  if (!account.empty() && !secret.empty()) {
    HTTPDNSResolver::Config config;
    config.account_id = account;
    config.secret = secret;
    fallback = std::make_shared<HTTPDNSResolver>(std::move(config));
  }
  return std::make_shared<CachingResolver>(std::make_shared<SystemResolver>(), std::move(fallback));
}

}  // namespace zenmar::api
