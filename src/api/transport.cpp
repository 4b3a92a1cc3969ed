#include "api/transport.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/resolver.h"
#include "base/format.h"
#include "logger/logger.h"
#include "settings/build_settings.h"

namespace zenmar::api {

namespace {

// Answers larger than this are refused: a profile is a few hundred KiB at
// most, and a router cannot afford to buffer an unbounded body.
constexpr size_t kMaxBody = 32 * 1024 * 1024;

// How long one wait for socket activity may last before the loop looks
// again; the context's wake-up fd normally ends the wait much earlier.
constexpr int kPollMillis = 1000;

class CurlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

struct Body {
  std::string data;
  bool too_large = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->data.size() + n > kMaxBody) {
    body->too_large = true;
    return 0;  // makes libcurl fail the transfer with CURLE_WRITE_ERROR
  }
  body->data.append(data, n);
  return n;
}

// Only libcurl's own informational texts: CURLINFO_HEADER_OUT and the data
// types would put the Authorization header, passwords and tokens in the log.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT) return 0;
  std::string_view text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) logger::Debug("%s", text);
  return 0;
}

// libcurl loads its built-in CA bundle explicitly, so OpenSSL's own reading
// of SSL_CERT_FILE never happens; and where it does, it replaces the system
// store. We want both: the system store, plus the certificates of the file
// SSL_CERT_FILE names (a private control service's authority).
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file && *file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store && X509_STORE_load_file(store, file) != 1) {
      logger::Error("load certificates from SSL_CERT_FILE %s fail", file);
    }
    ERR_clear_error();
  }
  return CURLE_OK;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

const std::string& pick(const std::vector<std::string>& addresses) {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<size_t> dist(0, addresses.size() - 1);
  return addresses[dist(rng)];
}

struct Target {
  std::string host;  // without brackets
  long port = 0;
};

base::Result<Target> parse_target(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return base::fail(base::Error(std::string("out of memory")));
  if (auto rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::fail(base::errorf("parse url %q: %s", url, curl_url_strerror(rc)));
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host);
    return base::fail(base::errorf("parse url %q: no host or port", url));
  }
  std::unique_ptr<char, CurlFree> host_owner(host), port_owner(port);
  Target target;
  target.host = host;
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = std::strtol(port, nullptr, 10);
  return target;
}

}  // namespace

const std::error_category& curl_category() {
  static const CurlCategory category;
  return category;
}

base::Result<HttpResponse> Perform(const base::Context& ctx, const HttpRequest& request,
                                   const TransportOptions& options) {
  global_init();
  if (ctx.done()) return base::fail(ctx.err());

  auto target = parse_target(request.url);
  if (!target) return base::fail(target.error());

  // Our resolver picks the address; libcurl is told to use it for this
  // host and port only.
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (options.resolver && !is_ip_literal(target->host)) {
    auto addresses = options.resolver->Lookup(ctx, target->host);
    if (!addresses || addresses->empty()) {
      base::Error err = addresses ? base::errorf("lookup %s: no address", target->host) : addresses.error();
      logger::Error("resolve dns fail: %v", err);
      return base::fail(base::errorf("resolve dns fail: %w", err));
    }
    const std::string& address = pick(*addresses);
    const bool v6 = address.find(':') != std::string::npos;
    const std::string entry =
        base::sprintf("%s:%d:%s", target->host, target->port, v6 ? "[" + address + "]" : address);
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::fail(base::Error(std::string("curl init fail")));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  // Without this libcurl waits up to a second for "100 Continue" before
  // sending a body larger than 1 KiB (a report is).
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Body body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string user_agent = std::string("zenmar/") + settings::kVersion;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // straight to the service: our resolver decides the address
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, options.timeout.count())));
  // Every request opens a connection of its own and closes it afterwards.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (logger::Enabled(logger::Level::Debug)) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  // The multi interface lets one poll wait on the transfer's sockets and on
  // the context's wake-up fd together, so cancellation is immediate.
  curl_multi_add_handle(multi.get(), h);
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), h};

  const int wake = ctx.wake_fd();
  int running = 1;
  for (;;) {
    if (auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return base::fail(base::Error(std::string(curl_multi_strerror(mc))));
    }
    if (!running) break;
    if (ctx.done()) return base::fail(ctx.err());
    curl_waitfd extra{wake, CURL_WAIT_POLLIN, 0};
    if (auto mc = curl_multi_poll(multi.get(), wake >= 0 ? &extra : nullptr, wake >= 0 ? 1 : 0, kPollMillis,
                                  nullptr);
        mc != CURLM_OK) {
      return base::fail(base::Error(std::string(curl_multi_strerror(mc))));
    }
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  if (result != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (body.too_large) text = base::sprintf("response body larger than %d bytes", kMaxBody);
    logger::Error("%s", text);
    return base::fail(base::Error(CurlError(result), text));
  }

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.data);
  return response;
}

}  // namespace zenmar::api
