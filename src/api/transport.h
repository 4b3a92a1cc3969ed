// One HTTP exchange on libcurl: the transport under the control service
// client (and the HTTP-DNS resolver). A fresh connection every time (no
// reuse), our own resolver, certificate and host-name verification against
// the system store plus the certificates of the file named by
// SSL_CERT_FILE, and cancellation through the Context: a cancelled or
// expired context aborts a running transfer within one poll wake-up.
//
// libcurl's informational texts go to the log at Debug (never headers or
// bodies: those carry the token and the password); its error texts at Error.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <strings.h>
#include <system_error>

#include "base/context.h"
#include "base/error.h"

namespace zenmar::api {

class Resolver;

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
// Header names compare without regard to case, as in HTTP.
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // Limit of the whole exchange, connection set-up included.
  std::chrono::milliseconds timeout{30000};
  // Resolves host names; null leaves resolution to libcurl.
  Resolver* resolver = nullptr;
};

// libcurl's result codes as an error category ("curl"); transport errors
// carry them, e.g. is(err, CurlError(CURLE_OPERATION_TIMEDOUT)).
const std::error_category& curl_category();
inline std::error_code CurlError(int code) { return {code, curl_category()}; }

// Performs the exchange. Fails when no HTTP answer arrived: the error then
// is libcurl's (with its code), "resolve dns fail: ..." from the resolver,
// or the context's cause when it was cancelled. Any HTTP status is a success
// here.
base::Result<HttpResponse> Perform(const base::Context& ctx, const HttpRequest& request,
                                   const TransportOptions& options);

}  // namespace zenmar::api
