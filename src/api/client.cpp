/*
 * Talks to the control service over HTTP: each endpoint method encodes its form or JSON body and
 * hands a Call to `request`, which adds the stored token, a default content type and the version
 * header, then `send` retries `Perform` under one overall deadline. The answer is a JSON envelope
 * whose errno and message are judged before the HTTP status, and only then is its "data" decoded
 * into the endpoint's record by `decode_data`. The token is shared state, read and written under
 * `token_mutex_`.
 */
#include "api/client.h"

#include <unistd.h>

#include <curl/curl.h>

#include <map>
#include <optional>

#include "api/arch.h"
#include "api/form.h"
#include "api/mask.h"
#include "base/format.h"
#include "logger/logger.h"
#include "settings/build_settings.h"

namespace zenmar::api {

namespace {

// The envelope: "errno" and "msg" are judged first; "data" stays undecoded
// until then. "code" and "rid" are not used, but a value of the wrong kind
// in them still makes the answer unreadable (define::BaseResp's decoder).
struct Envelope {
  define::BaseResp resp;
  std::optional<define::Json> data;  // nullopt when absent
};

// The whole document is decoded as BaseResp, while "data" is kept as raw JSON;
// {"errno":0,"data":null} gives data holding null, and an answer without "data" leaves it nullopt.
base::Result<Envelope> decode_envelope(const std::string& body) {
  auto doc = define::parse_json(body);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail(base::errorf("json: cannot unmarshal %s into envelope", doc->type_name()));
  auto resp = define::decode_json<define::BaseResp>(*doc);
  if (!resp) return base::fail(resp.error());
  Envelope envelope;
  envelope.resp = std::move(*resp);
  if (auto it = doc->find("data"); it != doc->end()) envelope.data = std::move(*it);
  return envelope;
}

// "data" into a record; the decoder's error comes back unchanged. A null
// "data" leaves the record empty, an absent one is an error.
template <class T>
base::Result<T> decode_data(const std::optional<define::Json>& data) {
  if (!data) return base::fail(base::Error(std::string("json: response has no data")));
  return define::decode_json<T>(*data);
}

// The answer of "/token".
struct TokenAnswer {
  std::string token;
};

void from_json(const define::Json& j, TokenAnswer& answer) {
  define::ObjectReader reader(j, "token answer");
  reader.field("token", answer.token);
}

// Below this much of the request's budget no new attempt is started.
constexpr std::chrono::milliseconds kMinAttempt{50};

// The buffer is zeroed and one byte is held back, so a name cut at 255 bytes still ends in a
// terminator; on failure the name sent is empty.
std::string host_name() {
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::shared_ptr<Client> Client::New(std::string base_url) { return New(std::move(base_url), Options{}); }

std::shared_ptr<Client> Client::New(std::string base_url, Options options) {
  return std::make_shared<Client>(std::move(base_url), std::move(options));
}

// A missing resolver gets the default and attempts below 1 become 1, so `send` always starts at
// least one attempt when its budget allows.
Client::Client(std::string base_url, Options options)
    : BaseURL(std::move(base_url)), options_([&] {
        if (!options.resolver) options.resolver = DefaultResolver();
        if (options.attempts < 1) options.attempts = 1;
        return std::move(options);
      }()) {}

std::string Client::GetToken() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

void Client::SetToken(std::string token) {
  std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
}

base::Result<HttpResponse> Client::send(const base::Context& ctx, const HttpRequest& request) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers every attempt: with a 10 s timeout and a first attempt failing after 9.97
  // s, 30 ms remain, which is below kMinAttempt, so no retry is made.
  const auto deadline = Clock::now() + options_.timeout;
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < options_.attempts; ++attempt) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // An attempt that timed out used up the budget save a few milliseconds;
    // a new connection cannot complete an exchange in what is left.
    if (remaining < kMinAttempt) break;
    TransportOptions transport;
    // Each attempt may use only what is left of the budget, for the connect phase as well.
    transport.connect_timeout = std::min(options_.connect_timeout, remaining);
    transport.timeout = remaining;
    transport.resolver = options_.resolver.get();
    auto response = Perform(ctx, request, transport);
    if (response) return response;
    last = response.error();
    if (ctx.done()) break;  // cancelled: no point in trying again
  }
  // No error is recorded only when the budget was under 50 ms before any attempt; that case is
  // reported as a curl timeout.
  if (!last) last = base::Error(CurlError(CURLE_OPERATION_TIMEDOUT), "request timed out");
  return base::fail(*last);
}

base::Result<std::optional<define::Json>> Client::request(const base::Context& ctx, Call call) {
  Headers headers = std::move(call.headers);
  // A stored token overwrites any Authorization header the call brought, so the code header
  // `Token` sets survives only while no token is stored.
  if (auto token = GetToken(); !token.empty()) headers["Authorization"] = token;
  if (call.method == "POST") {
    auto it = headers.find("Content-Type");
    // A POST gets the form content type unless the call set a non-empty one, as `Report` does for
    // JSON.
    if (it == headers.end() || it->second.empty()) headers["Content-Type"] = "application/x-www-form-urlencoded";
  }
  headers["X-Version"] = settings::kVersion;

  HttpRequest http;
  http.method = call.method;
  http.url = JoinURL(BaseURL, call.path);
  http.headers = std::move(headers);
  http.body = std::move(call.body);

  auto response = send(ctx, http);
  if (!response) return base::fail(base::errorf("%w %s %w", ErrRequestFail(), http.url, response.error()));

  if (logger::Enabled(logger::Level::Debug)) {
    // Answers marked secret have their "code" and "token" fields masked before they reach the
    // debug log.
    logger::Debug("resp: %s", call.secret_answer ? MaskJSON(response->body, {"code", "token"}) : response->body);
  }

  auto envelope = decode_envelope(response->body);
  if (!envelope) return base::fail(base::join({ErrResponseContent(), envelope.error()}));
  // The service's errno and message win over the HTTP status: a non-200 answer with errno 0 is
  // reported as "network error", and an unreadable body fails before either check.
  if (envelope->resp.Errno != 0) return base::fail(base::errorf("%w: %s", ErrRequestAPIFail(), envelope->resp.Msg));
  if (response->status != 200) return base::fail(base::errorf("%w: %s", ErrRequestAPIFail(), "network error"));
  return std::move(envelope->data);
}

base::Result<define::APICheckUpdateResponse> Client::CheckUpdate(const base::Context& ctx,
                                                                 std::string_view version) {
  // Architecture, OS and current version go in the query string.
  const std::string query = EncodeForm({{"arch", BuildArch()}, {"os", BuildOS()}, {"version", std::string(version)}});
  auto data = request(ctx, Call{"GET", "/check_update?" + query, {}, {}, false});
  if (!data) return base::fail(data.error());
  return decode_data<define::APICheckUpdateResponse>(*data);
}

base::Result<define::APICodeResponse> Client::Code(const base::Context& ctx, std::string_view account,
                                                   std::string_view password) {
  const std::string body = EncodeForm({{"username", std::string(account)}, {"password", std::string(password)}});
  auto data = request(ctx, Call{"POST", "/code", body, {}, true});
  if (!data) return base::fail(data.error());
  return decode_data<define::APICodeResponse>(*data);
}

base::Result<std::string> Client::Token(const base::Context& ctx, std::string_view code, uint64_t peer_id) {
  const std::string body = EncodeForm({{"peer_id", std::to_string(peer_id)}, {"name", host_name()}});
  Headers headers;
  // The one-time code is sent as the Authorization header.
  headers["Authorization"] = std::string(code);
  auto data = request(ctx, Call{"POST", "/token", body, std::move(headers), true});
  if (!data) return base::fail(data.error());
  auto answer = decode_data<TokenAnswer>(*data);
  if (!answer) return base::fail(answer.error());
  return std::move(answer->token);
}

base::Result<define::PeerProfile> Client::Report(const base::Context& ctx, const define::PeerReport& report) {
  static constexpr const char* kPath = "/report";
  std::string body;
  // Encoding may throw; the exception is logged and returned as the error.
  try {
    body = define::encode(report);
  } catch (const std::exception& e) {
    base::Error err{std::string(e.what())};
    logger::Error("marshal json fail: %v", err);
    return base::fail(err);
  }
  logger::Debug("request api %s body: %s", kPath, body);

  Headers headers;
  headers["Content-Type"] = "application/json";
  auto data = request(ctx, Call{"POST", kPath, std::move(body), std::move(headers), false});
  // The profile's error is either the request's or the decode's; both reach the debug log below.
  base::Result<define::PeerProfile> profile =
      data ? decode_data<define::PeerProfile>(*data) : base::Result<define::PeerProfile>(base::fail(data.error()));

  if (logger::Enabled(logger::Level::Debug)) {
    // On failure an empty profile is logged next to the error text; on success "<nil>" stands for
    // the absent error.
    const std::string shown = define::encode(profile ? *profile : define::PeerProfile{});
    logger::Debug("request api %s resp: %v err: %v", kPath, shown,
                  profile ? std::string("<nil>") : profile.error().text());
  }
  return profile;
}

}  // namespace zenmar::api
