// Client of the control service's HTTP API ("/api/peer"): the version check,
// the two login steps and the periodic report whose answer is the profile.
//
// Every answer is one JSON envelope {"code","errno","msg","rid","data"}.
// Failures come back as errors built on three fixed values (api/errors.h):
//   no HTTP answer        "request fail <url> <transport error>"
//   not a JSON envelope   "response content error\n<decoder error>"
//   "errno" != 0          "request api fail: <msg>"
//   status != 200         "request api fail: network error"
//   "data" does not fit   the decoder's error, unchanged
//
// Transport: a fresh connection per request, 5 s to connect, 30 s for the
// whole request including its attempts; a request that gets no HTTP answer
// is sent again at once, four attempts in all (not after cancellation).
//
// Thread safety: one Client is shared by the start-up code, the state loop
// and the node connections; every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.h"
#include "api/resolver.h"
#include "api/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "define/define.h"

namespace zenmar::api {

class Client {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{5000};
    // Budget of one request, all attempts together.
    std::chrono::milliseconds timeout{30000};
    int attempts = 4;
    // Null: DefaultResolver() (system resolver, cache, HTTP-DNS fallback).
    std::shared_ptr<Resolver> resolver;
  };

  // `base_url`: "https://host/api/peer" (http:// works too, for the lab).
  static std::shared_ptr<Client> New(std::string base_url);
  static std::shared_ptr<Client> New(std::string base_url, Options options);

  Client(std::string base_url, Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET "/check_update?arch=..&os=linux&version=..": the update's type and
  // download URL.
  base::Result<define::APICheckUpdateResponse> CheckUpdate(const base::Context& ctx, std::string_view version);
  // POST "/code" with the account and password: the login code and the
  // account's device records.
  base::Result<define::APICodeResponse> Code(const base::Context& ctx, std::string_view account,
                                             std::string_view password);
  // POST "/token" for a device record (0: a new one named after this host),
  // authorised by the login code: the login token.
  base::Result<std::string> Token(const base::Context& ctx, std::string_view code, uint64_t peer_id);
  // POST "/report" with the report as JSON: the current profile.
  base::Result<define::PeerProfile> Report(const base::Context& ctx, const define::PeerReport& report);

  std::string GetToken() const;
  void SetToken(std::string token);

  const std::string BaseURL;

 private:
  struct Call {
    std::string method;
    std::string path;
    std::string body;
    Headers headers;
    // The answer carries the login code or the token: masked in the log.
    bool secret_answer = false;
  };

  // Sends the call and judges the envelope; on success the undecoded
  // "data" (nullopt when the answer has none).
  base::Result<std::optional<define::Json>> request(const base::Context& ctx, Call call);
  base::Result<HttpResponse> send(const base::Context& ctx, const HttpRequest& request);

  const Options options_;
  mutable std::mutex token_mutex_;
  std::string token_;
};

}  // namespace zenmar::api
