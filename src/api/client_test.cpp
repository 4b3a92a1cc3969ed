/*
 * Tests the control-service client against an in-process TestServer that records each request and
 * answers with a scripted Reply. The tests cover how envelope and status map to results or errors,
 * the exact method, target, headers and body of every call, retries on transport failure, lookups
 * through an injected resolver, the overall timeout, cancellation, and what the debug log may
 * show. Each test builds its own server and Client, so connections() and requests() count only
 * that test's calls. The two log tests start the logger in a fresh temporary directory and shut it
 * down before reading debug.log.
 */
#include "api/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/arch.h"
#include "api/form.h"
#include "api/testing/test_server.h"
#include "logger/logger.h"

namespace zenmar::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeResolver;
using testing::RecordedRequest;
using testing::Reply;
using testing::Table;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// The query CheckUpdate must send for version 0.1.40, with keys in the sorted order EncodeForm
// gives (arch, os, version); BuildArch() is this build's architecture.
const std::string kQuery = std::string("arch=") + BuildArch() + "&os=linux&version=0.1.40";

// Reads the whole file into a string, so the log tests can search it with HasSubstr.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new device record is named after this host; the buffer is zeroed and one byte short is passed,
// so the name stays terminated even if gethostname truncates it.
std::string host_name() {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// True when err wraps any of the client's three fixed values; a decoder error must match none of
// them.
bool any_sentinel(const base::Error& err) {
  return base::is(err, ErrRequestFail()) || base::is(err, ErrRequestAPIFail()) ||
         base::is(err, ErrResponseContent());
}

// Drives CheckUpdate through one server answer per case. errno is judged before the status (500
// with errno 12 gives "request api fail: x"). A non-200 status with errno 0 fails even when data
// is present. Bodies that are not a JSON object, or whose errno is not a number, are content
// errors. An absent data field fails with the decoder's text. A null data field succeeds with an
// empty update.
TEST(ClientTest, EnvelopeRules) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> want_type;  // success: the update type
    std::string want_error;                // failure: the error text (first line for content errors)
    const base::Error* sentinel;           // failure: the fixed value inside, or null for a decoder error
  };
  const Case cases[] = {
      {"ok", 200, R"({"code":0,"errno":0,"msg":"","rid":7,"data":{"type":"force","url":"https://d/x"}})", "force",
       "", nullptr},
      {"errno wins over status", 500, R"({"errno":12,"msg":"x"})", std::nullopt, "request api fail: x",
       &ErrRequestAPIFail()},
      {"errno with status 200", 200, R"({"errno":3,"msg":"account locked"})", std::nullopt,
       "request api fail: account locked", &ErrRequestAPIFail()},
      {"status without errno", 404, "{}", std::nullopt, "request api fail: network error", &ErrRequestAPIFail()},
      {"status 502 with data", 502, R"({"errno":0,"data":{"type":"x"}})", std::nullopt,
       "request api fail: network error", &ErrRequestAPIFail()},
      {"not json", 200, "<html>bad gateway</html>", std::nullopt, "response content error", &ErrResponseContent()},
      {"not json, status 404", 404, "not found", std::nullopt, "response content error", &ErrResponseContent()},
      {"empty body", 200, "", std::nullopt, "response content error", &ErrResponseContent()},
      {"array", 200, "[1]", std::nullopt, "response content error", &ErrResponseContent()},
      {"errno of the wrong kind", 200, R"({"errno":"12"})", std::nullopt, "response content error",
       &ErrResponseContent()},
      {"data of the wrong kind", 200, R"({"errno":0,"data":{"type":5}})", std::nullopt, "", nullptr},
      {"data absent", 200, R"({"errno":0})", std::nullopt, "json: response has no data", nullptr},
      {"data null", 200, R"({"errno":0,"data":null})", "", "", nullptr},
  };
  // Each case gets a fresh server, so connections() counts only this one call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const RecordedRequest&) { return Reply{c.status, c.body}; });
    auto client = Client::New(server.url("/api/peer"));
    auto answer = client->CheckUpdate(base::Context::background(), "0.1.40");
    // A set want_type means success; the "data null" case expects an empty type, and then an empty
    // URL too.
    if (c.want_type) {
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      EXPECT_EQ(answer->Type, *c.want_type);
      EXPECT_EQ(answer->URL, c.want_type->empty() ? "" : "https://d/x");
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    const auto& err = answer.error();
    // Only the first line is compared, because a content error appends the decoder's message after
    // a newline.
    const std::string first_line = err.text().substr(0, err.text().find('\n'));
    if (c.sentinel == &ErrResponseContent()) {
      EXPECT_EQ(first_line, c.want_error);
      EXPECT_NE(err.text().find('\n'), std::string::npos) << "the decoder's error follows on the next line";
    } else if (!c.want_error.empty()) {
      EXPECT_EQ(err.text(), c.want_error);
    }
    if (c.sentinel) {
      EXPECT_TRUE(base::is(err, *c.sentinel)) << err.text();
    } else {
      EXPECT_FALSE(any_sentinel(err)) << "a decoder error comes back unchanged: " << err.text();
    }
    // Any HTTP answer, even a 5xx or one that is not JSON, is final: one connection only.
    EXPECT_EQ(server.connections(), 1) << "an HTTP answer is never retried";
  }
}

// Makes six calls in a fixed order, then checks the recorded method, target, body and headers of
// each against the table below.
TEST(ClientTest, RequestsCarryTheirPathHeadersAndBodies) {
  TestServer server([](const RecordedRequest& r) {
    if (r.target.find("/token") != std::string::npos) return Reply{200, R"({"errno":0,"data":{"token":"T"}})"};
    if (r.target.find("/code") != std::string::npos) {
      // The peer id is 2^64−1, the largest uint64, so the test shows the decoder keeps all 64
      // bits.
      return Reply{200, R"({"errno":0,"data":{"code":"C","peers":[{"id":18446744073709551615,"name":"box"}]}})"};
    }
    if (r.target.find("/report") != std::string::npos) return Reply{200, R"({"errno":0,"data":{"id":9}})"};
    return Reply{200, R"({"errno":0,"data":{"type":"","url":""}})"};
  });
  // Trailing "/" on the base and leading "/" on the paths: one "/" between.
  auto client = Client::New(server.url("/api/peer/"));
  const auto ctx = base::Context::background();

  ASSERT_TRUE(client->CheckUpdate(ctx, "0.1.40").has_value());
  auto code = client->Code(ctx, "a b@x.com", "p&ss=1");
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_EQ(code->Code, "C");
  ASSERT_EQ(code->Peers.size(), 1u);
  EXPECT_EQ(code->Peers[0].ID, 18446744073709551615ull);
  auto token = client->Token(ctx, "C", 42);
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(*token, "T");
  // Once a token is stored, later requests carry it as Authorization, even Token, which was given
  // the code "C".
  client->SetToken("T");
  ASSERT_TRUE(client->Token(ctx, "C", 0).has_value());
  define::PeerReport report;
  report.Version = "0.1.40";
  auto profile = client->Report(ctx, report);
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_EQ(profile->ID, 9u);
  // This call passes 0.1.39 for the query, while its X-Version header must still read 0.1.40 like
  // every other request.
  ASSERT_TRUE(client->CheckUpdate(ctx, "0.1.39").has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  struct Want {
    const char* method;
    std::string target;
    std::optional<std::string> content_type;
    std::optional<std::string> authorization;
    std::string body;
  };
  // Form posts carry this Content-Type, the report is JSON, and the GETs carry no Content-Type at
  // all.
  const std::string form = "application/x-www-form-urlencoded";
  // The host name goes through QueryEscape, and "name" sorts before "peer_id" in the body.
  const std::string name = "name=" + QueryEscape(host_name());
  const Want want[] = {
      {"GET", "/api/peer/check_update?" + kQuery, std::nullopt, std::nullopt, ""},
      {"POST", "/api/peer/code", form, std::nullopt, "password=p%26ss%3D1&username=a+b%40x.com"},
      {"POST", "/api/peer/token", form, "C", name + "&peer_id=42"},
      // A stored token replaces the code the caller gave.
      {"POST", "/api/peer/token", form, "T", name + "&peer_id=0"},
      {"POST", "/api/peer/report", "application/json", "T", define::encode(report)},
      {"GET", "/api/peer/check_update?arch=" + std::string(BuildArch()) + "&os=linux&version=0.1.39", std::nullopt,
       "T", ""},
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].target);
    const auto& r = requests[i];
    EXPECT_EQ(r.method, want[i].method);
    EXPECT_EQ(r.target, want[i].target);
    EXPECT_EQ(r.body, want[i].body);
    ASSERT_EQ(r.headers.count("X-Version"), 1u);
    EXPECT_EQ(r.headers.at("X-Version"), "0.1.40");
    // Yields nullopt for an absent header, so the checks below also prove a header is missing, not
    // just empty.
    auto header = [&](const char* key) -> std::optional<std::string> {
      auto it = r.headers.find(key);
      if (it == r.headers.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(header("Content-Type"), want[i].content_type);
    EXPECT_EQ(header("Authorization"), want[i].authorization);
  }
}

// closes is the number of connections the server drops without answering before it answers. With 3
// drops the fourth attempt succeeds. With 4 or 100 drops, all four attempts fail and no fifth
// connection is made.
TEST(ClientTest, TransportFailuresAreRetriedUpToFourAttempts) {
  struct Case {
    int closes;  // connections closed without an answer before the first answer
    bool ok;
    int connections;
  };
  const Case cases[] = {{0, true, 1}, {1, true, 2}, {3, true, 4}, {4, false, 4}, {100, false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closes);
    // Counts the handler's calls across every connection; the first c.closes calls drop the
    // connection.
    std::atomic<int> seen{0};
    TestServer server([&](const RecordedRequest&) {
      if (seen++ < c.closes) return Reply{0, "", Reply::Mode::Close};
      return Reply{200, R"({"errno":0,"data":{"type":"t"}})"};
    });
    auto client = Client::New(server.url("/api/peer"));
    auto answer = client->CheckUpdate(base::Context::background(), "0.1.40");
    EXPECT_EQ(answer.has_value(), c.ok);
    EXPECT_EQ(server.connections(), c.connections);
    if (!answer) {
      // The error begins "request fail", then the full URL with its query, then a space. It wraps
      // both ErrRequestFail and curl's code for a connection closed with no data.
      const std::string url = server.url("/api/peer/check_update?" + kQuery);
      EXPECT_THAT(answer.error().text(), StartsWith("request fail " + url + " "));
      EXPECT_TRUE(base::is(answer.error(), ErrRequestFail()));
      EXPECT_TRUE(base::is(answer.error(), CurlError(CURLE_GOT_NOTHING))) << answer.error().text();
    }
  }
}

// Nothing listens on the port, so each attempt is refused; the error names the /code URL and wraps
// CURLE_COULDNT_CONNECT.
TEST(ClientTest, ConnectionRefusedIsARequestFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/peer";
  auto client = Client::New(base);
  auto answer = client->Code(base::Context::background(), "u", "p");
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error().text(), StartsWith("request fail " + base + "/code "));
  EXPECT_TRUE(base::is(answer.error(), ErrRequestFail()));
  EXPECT_TRUE(base::is(answer.error(), CurlError(CURLE_COULDNT_CONNECT))) << answer.error().text();
}

TEST(ClientTest, NameResolutionGoesThroughOurResolver) {
  TestServer server([](const RecordedRequest&) { return Reply{200, R"({"errno":0,"data":{"type":"t"}})"}; });
  Client::Options options;
  auto resolver = std::make_shared<FakeResolver>(Table{{"control.test", {"127.0.0.1"}}});
  options.resolver = resolver;
  auto client = Client::New("http://control.test:" + std::to_string(server.port()) + "/api/peer", options);
  ASSERT_TRUE(client->CheckUpdate(base::Context::background(), "0.1.40").has_value());
  EXPECT_EQ(resolver->lookups.load(), 1);

  auto lost = Client::New("http://nowhere.test:1/api/peer", options);
  auto answer = lost->CheckUpdate(base::Context::background(), "0.1.40");
  ASSERT_FALSE(answer.has_value());
  // A resolver failure appears as "resolve dns fail: " followed by the resolver's own text, after
  // the URL.
  EXPECT_EQ(answer.error().text(), "request fail http://nowhere.test:1/api/peer/check_update?" + kQuery +
                                       " resolve dns fail: lookup nowhere.test: no such host");
  EXPECT_TRUE(base::is(answer.error(), ErrRequestFail()));
  EXPECT_EQ(resolver->lookups.load(), 1 + 4);  // a failed dial is a transport failure: four attempts
}

// In Hang mode the server accepts but never answers. With a 400 ms budget the call must end
// between 350 ms and 1.5 s on a curl timeout, and the one attempt uses up the whole budget, so no
// second connection is made.
TEST(ClientTest, ServerThatNeverAnswersTimesOutWithinTheBudget) {
  TestServer server([](const RecordedRequest&) { return Reply{0, "", Reply::Mode::Hang}; });
  Client::Options options;
  options.timeout = std::chrono::milliseconds(400);
  auto client = Client::New(server.url("/api/peer"), options);
  const auto start = Clock::now();
  auto answer = client->CheckUpdate(base::Context::background(), "0.1.40");
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(base::is(answer.error(), ErrRequestFail()));
  EXPECT_TRUE(base::is(answer.error(), CurlError(CURLE_OPERATION_TIMEDOUT))) << answer.error().text();
  // The budget covers every attempt together.
  EXPECT_GE(elapsed, std::chrono::milliseconds(350));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_EQ(server.connections(), 1);
}

// A cancel from another thread after 200 ms must end the call well inside the 30 s budget (under
// 700 ms). The error wraps both ErrRequestFail and ErrCanceled.
TEST(ClientTest, CancellationAbortsARunningRequestPromptly) {
  TestServer server([](const RecordedRequest&) { return Reply{0, "", Reply::Mode::Hang}; });
  auto client = Client::New(server.url("/api/peer"));  // 30 s budget: only the cancellation can end it early
  auto ctx = base::Context::background().child();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  const auto start = Clock::now();
  auto answer = client->Code(ctx, "u", "p");
  const auto elapsed = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(base::is(answer.error(), ErrRequestFail()));
  EXPECT_TRUE(base::is(answer.error(), base::ErrCanceled())) << answer.error().text();
  EXPECT_LT(elapsed, std::chrono::milliseconds(700));
  EXPECT_EQ(server.connections(), 1) << "no new attempt after cancellation";

  // Already cancelled: nothing is sent.
  auto answer2 = client->Code(ctx, "u", "p");
  ASSERT_FALSE(answer2.has_value());
  EXPECT_TRUE(base::is(answer2.error(), base::ErrCanceled()));
  EXPECT_EQ(server.connections(), 1);
}

// Logs one call of each kind, then reads debug.log. Neither the password nor the login code nor
// the token may appear. The code and token answers come back re-serialised by MaskJSON with sorted
// keys, so "errno" follows "data". The CheckUpdate answer is logged byte for byte.
TEST(ClientTest, DebugLogMasksLoginCodeAndTokenAndNeverShowsPassword) {
  char tmpl[] = "/tmp/zenmar-client-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ASSERT_TRUE(logger::InitLogger(dir.string(), 7, "hourly", "24").has_value());

  TestServer server([](const RecordedRequest& r) {
    if (r.target.find("/code") != std::string::npos) {
      return Reply{200, R"({"code":0,"errno":0,"msg":"","data":{"code":"LOGIN-CODE-77","peers":[{"id":5,"name":"nas"}]}})"};
    }
    if (r.target.find("/token") != std::string::npos) return Reply{200, R"({"errno":0,"data":{"token":"TOKEN-88"}})"};
    // Status 500 with errno 9: errno wins, so the logged error is "request api fail: no such
    // peer".
    if (r.target.find("/report") != std::string::npos) return Reply{500, R"({"errno":9,"msg":"no such peer"})"};
    return Reply{200, R"({"errno":0,"data":{"type":"none","url":"https://dl/none"}})"};
  });
  auto client = Client::New(server.url("/api/peer"));
  const auto ctx = base::Context::background();
  auto code = client->Code(ctx, "user@example.com", "PASSWORD-99");
  ASSERT_TRUE(code.has_value()) << code.error().text();
  ASSERT_TRUE(client->Token(ctx, code->Code, 5).has_value());
  client->SetToken("TOKEN-88");
  ASSERT_TRUE(client->CheckUpdate(ctx, "0.1.40").has_value());
  define::PeerReport report;
  report.Version = "0.1.40";
  auto profile = client->Report(ctx, report);
  ASSERT_FALSE(profile.has_value());
  logger::Shutdown();

  const auto log = slurp(dir / "debug.log");
  fs::remove_all(dir);
  for (const char* secret : {"LOGIN-CODE-77", "TOKEN-88", "PASSWORD-99"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_THAT(log, HasSubstr(R"(resp: {"code":0,"data":{"code":"***","peers":[{"id":5,"name":"nas"}]})"));
  EXPECT_THAT(log, HasSubstr(R"(resp: {"data":{"token":"***"},"errno":0})"));
  // Other answers are logged as they came.
  EXPECT_THAT(log, HasSubstr(R"(resp: {"errno":0,"data":{"type":"none","url":"https://dl/none"}})"));
  EXPECT_THAT(log, HasSubstr("request api /report body: " + define::encode(report) + "\n"));
  // On failure the report log shows an empty, encoded PeerProfile next to the error.
  EXPECT_THAT(log, HasSubstr("request api /report resp: " + define::encode(define::PeerProfile{}) +
                             " err: request api fail: no such peer\n"));
}

// On success the report's log line shows the encoded profile and "err: <nil>".
TEST(ClientTest, ReportLogsTheProfileOnSuccess) {
  char tmpl[] = "/tmp/zenmar-client-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ASSERT_TRUE(logger::InitLogger(dir.string(), 7, "hourly", "24").has_value());
  TestServer server([](const RecordedRequest&) { return Reply{200, R"({"errno":0,"data":{"id":3,"name":"me"}})"}; });
  auto client = Client::New(server.url("/api/peer"));
  auto profile = client->Report(base::Context::background(), define::PeerReport{});
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_EQ(profile->Name, "me");
  logger::Shutdown();
  const auto log = slurp(dir / "debug.log");
  fs::remove_all(dir);
  EXPECT_THAT(log, HasSubstr("request api /report resp: " + define::encode(*profile) + " err: <nil>\n"));
}

}  // namespace
}  // namespace zenmar::api
