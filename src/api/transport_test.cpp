/*
 * Tests Perform and the resolvers against TestServer on the loopback address, with FakeResolver
 * supplying addresses where a test needs host names. The transport tests check that status and
 * body pass through, that the resolver picks the address, how resolution failures are worded and
 * logged, what libcurl's debug output may contain, and certificate checks. Those checks use a
 * self-signed certificate made for each test and trusted through SSL_CERT_FILE. The resolver tests
 * point HTTPDNSResolver at the server with a fixed clock, drive CachingResolver with an injected
 * clock, and query SystemResolver with numeric hosts only.
 */
#include "api/transport.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/resolver.h"
#include "api/testing/test_server.h"
#include "logger/logger.h"

namespace zenmar::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::TestServer;

using testing::FakeResolver;
using testing::Table;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path temp_dir() {
  char tmpl[] = "/tmp/zenmar-api-XXXXXX";
  // EXPECT is not fatal: when mkdtemp fails, the unchanged template is returned and the later file
  // operations fail instead.
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

TEST(TransportTest, AnyStatusIsAnAnswerAndTheBodyComesBack) {
  // A 503 still counts as a success for Perform. The header reads back as 'content-type' because
  // Headers compares names without case. Expect is absent because Perform adds an empty 'Expect:'
  // line, which libcurl leaves out.
  TestServer server([](const testing::RecordedRequest& r) { return Reply{503, "busy:" + r.body}; });
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/x");
  request.body = "abc";
  request.headers["Content-Type"] = "text/plain";
  auto response = Perform(base::Context::background(), request, {});
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "busy:abc");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.at("content-type"), "text/plain");
  EXPECT_EQ(server.requests()[0].headers.count("Expect"), 0u);
}

TEST(TransportTest, OurResolverPicksTheAddressAndTheHostNameIsKept) {
  TestServer server([](const testing::RecordedRequest&) { return Reply{200, "{}"}; });
  FakeResolver resolver(Table{{"control.test", {"127.0.0.1"}}});
  HttpRequest request;
  request.url = "http://control.test:" + std::to_string(server.port()) + "/api/peer/check_update";
  TransportOptions options;
  options.resolver = &resolver;
  auto response = Perform(base::Context::background(), request, options);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(resolver.lookups.load(), 1);
  // The Host header keeps the URL's name and port; the resolver changed only the address libcurl
  // connects to.
  EXPECT_EQ(server.requests().at(0).headers.at("Host"), "control.test:" + std::to_string(server.port()));

  // Address literals are not looked up.
  request.url = server.url("/y");
  ASSERT_TRUE(Perform(base::Context::background(), request, options).has_value());
  EXPECT_EQ(resolver.lookups.load(), 1);
}

TEST(TransportTest, ResolutionFailureIsWrappedAndLogged) {
  const auto dir = temp_dir();
  ASSERT_TRUE(logger::InitLogger(dir.string(), 5, "hourly", "24").has_value());
  FakeResolver resolver(Table{});
  HttpRequest request;
  // Port 1 is never contacted, because the empty table makes the lookup fail before any connection
  // is made.
  request.url = "http://nowhere.test:1/api/peer/code";
  TransportOptions options;
  options.resolver = &resolver;
  auto response = Perform(base::Context::background(), request, options);
  ASSERT_FALSE(response.has_value());
  // FakeResolver's text, wrapped in Perform's 'resolve dns fail: ' prefix.
  EXPECT_EQ(response.error().text(), "resolve dns fail: lookup nowhere.test: no such host");
  logger::Shutdown();
  // Perform logs the same error at Error level, and the log line is tagged with the source file.
  EXPECT_THAT(slurp(dir / "error.log"), HasSubstr("[ERROR] [transport.cpp:"));
  EXPECT_THAT(slurp(dir / "error.log"), HasSubstr("] resolve dns fail: lookup nowhere.test: no such host\n"));
  fs::remove_all(dir);
}

// Runs with debug logging on, so libcurl's verbose mode and on_debug are active. Only libcurl's
// informational texts may reach debug.log; the Authorization value, the request body and the
// response body must not.
TEST(TransportTest, CurlTextsGoToDebugButNeverHeadersOrBodies) {
  const auto dir = temp_dir();
  ASSERT_TRUE(logger::InitLogger(dir.string(), 7, "hourly", "24").has_value());
  TestServer server([](const testing::RecordedRequest&) { return Reply{200, R"({"secret-answer":1})"}; });
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/api/peer/code");
  request.headers["Authorization"] = "AUTH-SECRET-1";
  request.body = "password=BODY-SECRET-2";
  ASSERT_TRUE(Perform(base::Context::background(), request, {}).has_value());
  logger::Shutdown();
  const auto log = slurp(dir / "debug.log");
  EXPECT_THAT(log, HasSubstr("[DEBUG]"));  // libcurl said something ("Connected to ...")
  EXPECT_THAT(log, Not(HasSubstr("AUTH-SECRET-1")));
  EXPECT_THAT(log, Not(HasSubstr("BODY-SECRET-2")));
  EXPECT_THAT(log, Not(HasSubstr("secret-answer")));
  fs::remove_all(dir);
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=zenmar-test"
        " -addext subjectAltName=IP:127.0.0.1,DNS:control.test -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(TLSTest, CertificateFromSSLCertFileIsTrustedAndHostNameChecked) {
  TestServer server([](const testing::RecordedRequest&) { return Reply{200, "{}"}; },
                    TestServer::TLSFiles{(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()});
  // Both names lead to the same server, so only the certificate's subjectAltName tells them apart.
  FakeResolver resolver(Table{{"control.test", {"127.0.0.1"}}, {"other.test", {"127.0.0.1"}}});
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;
    std::string url;
    bool ok;
  };
  // In the failing cases, other.test is not named in the certificate, the self-signed certificate
  // is not trusted without SSL_CERT_FILE, and a missing file only logs an error and adds nothing.
  // Each failure must carry CURLE_PEER_FAILED_VERIFICATION.
  const Case cases[] = {
      {"trusted, address in certificate", (dir_ / "cert.pem").string(), server.url("/p"), true},
      {"trusted, name in certificate", (dir_ / "cert.pem").string(), "https://control.test:" + port + "/p", true},
      {"trusted, name not in certificate", (dir_ / "cert.pem").string(), "https://other.test:" + port + "/p", false},
      {"not trusted", std::nullopt, server.url("/p"), false},
      {"file missing", (dir_ / "missing.pem").string(), server.url("/p"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cert_file) {
      // Set before each Perform: the variable is read when libcurl prepares the TLS context, and
      // every request opens a new connection.
      setenv("SSL_CERT_FILE", c.cert_file->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    HttpRequest request;
    request.url = c.url;
    TransportOptions options;
    options.resolver = &resolver;
    auto response = Perform(base::Context::background(), request, options);
    EXPECT_EQ(response.has_value(), c.ok) << (response ? "" : response.error().text());
    if (c.ok && response) {
      EXPECT_EQ(response->status, 200);
    }
    if (!c.ok && !response) {
      EXPECT_TRUE(base::is(response.error(), CurlError(CURLE_PEER_FAILED_VERIFICATION))) << response.error().text();
    }
  }
}

// The HTTP-DNS fallback against a local stand-in of the service.
TEST(HTTPDNSResolverTest, SignsTheRequestAndReadsTheAddresses) {
  TestServer server([](const testing::RecordedRequest& r) {
    // rfind at position 0 tests for a prefix; any target that does not start with the endpoint
    // path and the account id gets a 404.
    if (r.target.rfind("/v6/0010/123456?", 0) != 0) return Reply{404, "{}"};
    // The answer puts an invalid entry in the IPv4 list. The test expects it to be dropped and the
    // IPv4 address to come before the IPv6 one.
    return Reply{200, R"({"data":{"control.test":{"ip":["127.0.0.1","bogus"],"ipv6":["::1"],"ttl":60}},"msg":"ok"})"};
  });
  HTTPDNSResolver::Config config;
  config.endpoint = server.url("/v6/0010");
  config.account_id = "123456";
  config.secret = "S3cretS3cretS3cretS3";
  // A fixed clock makes the signature predictable: the expiry t is 1700000000 + 300 = 1700000300.
  config.unix_now = [] { return int64_t(1700000000); };
  HTTPDNSResolver resolver(config);

  auto addresses = resolver.Lookup(base::Context::background(), "control.test");
  ASSERT_TRUE(addresses.has_value()) << addresses.error().text();
  EXPECT_EQ(*addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));

  // sign = md5("control.test-<secret>-<expiry>"), expiry five minutes ahead.
  const std::string signed_text = "control.test-S3cretS3cretS3cretS3-1700000300";
  unsigned char digest[16];
  unsigned int size = 0;
  // Takes the MD5 digest of the signed text through OpenSSL, then turns its 16 bytes into 32
  // lowercase hex digits. Each snprintf of size 3 writes two digits and the terminator.
  EVP_Digest(signed_text.data(), signed_text.size(), digest, &size, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target,
            std::string("/v6/0010/123456?dn=control.test&m=getdns&t=1700000300&sign=") + hex);
  // The secret enters only the signature, never the URL.
  EXPECT_THAT(server.requests()[0].target, Not(HasSubstr("S3cret")));

  auto missing = resolver.Lookup(base::Context::background(), "unknown.test");
  ASSERT_FALSE(missing.has_value());
  // unknown.test has no entry in the answer, and the error text ends with the service's msg value.
  EXPECT_EQ(missing.error().text(), "httpdns lookup unknown.test: no address (ok)");
}

TEST(CachingResolverTest, CachesAnswersAndFallsBackOnlyOnFailure) {
  auto primary = std::make_shared<FakeResolver>(Table{
      {"a.test", {"192.0.2.1"}}});
  auto fallback = std::make_shared<FakeResolver>(Table{
      {"a.test", {"192.0.2.9"}}, {"b.test", {"192.0.2.2"}}});
  // The injected clock returns this variable, so the test moves time by hand.
  CachingResolver::Clock::time_point now{};
  CachingResolver resolver(primary, fallback, std::chrono::minutes(10), [&] { return now; });
  const auto ctx = base::Context::background();

  EXPECT_EQ(*resolver.Lookup(ctx, "a.test"), std::vector<std::string>{"192.0.2.1"});
  // The entry made at time 0 expires at 10 minutes: at 9 minutes it is still served, and at 11
  // minutes below it is looked up again.
  now += std::chrono::minutes(9);
  EXPECT_EQ(*resolver.Lookup(ctx, "a.test"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(primary->lookups.load(), 1);  // the second answer came from the cache
  EXPECT_EQ(fallback->lookups.load(), 0);  // never asked while the primary answers
  now += std::chrono::minutes(2);
  EXPECT_EQ(*resolver.Lookup(ctx, "a.test"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(primary->lookups.load(), 2);  // expired: asked again

  // b.test is unknown to the primary, so the fallback answers.
  EXPECT_EQ(*resolver.Lookup(ctx, "b.test"), std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(fallback->lookups.load(), 1);

  auto none = resolver.Lookup(ctx, "c.test");
  ASSERT_FALSE(none.has_value());
  // Both resolvers fail, and their errors are joined by a newline, the primary's first.
  EXPECT_EQ(none.error().text(), "lookup c.test: no such host\nlookup c.test: no such host");
  resolver.Lookup(ctx, "c.test");
  // Primary lookups so far: a.test twice, b.test once and c.test twice, giving 5.
  EXPECT_EQ(primary->lookups.load(), 5);  // failures are not cached

  // With a null fallback, only the primary's error comes back.
  CachingResolver alone(primary, nullptr);
  auto single = alone.Lookup(ctx, "c.test");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().text(), "lookup c.test: no such host");
}

TEST(SystemResolverTest, ResolvesAddressesAndFailsOnInvalidNames) {
  SystemResolver resolver;
  // Numeric hosts: a minimal system may have no /etc/hosts naming localhost.
  auto local = resolver.Lookup(base::Context::background(), "127.0.0.1");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_THAT(*local, ::testing::Contains("127.0.0.1"));
  auto local6 = resolver.Lookup(base::Context::background(), "::1");
  ASSERT_TRUE(local6.has_value()) << local6.error().text();
  EXPECT_THAT(*local6, ::testing::Contains("::1"));
  // ".invalid" never resolves (RFC 6761).
  auto bad = resolver.Lookup(base::Context::background(), "no-such-host.invalid");
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is checked, because the rest of the text comes from the system's getaddrinfo
  // error message.
  EXPECT_THAT(bad.error().text(), HasSubstr("lookup no-such-host.invalid: "));
}

}  // namespace
}  // namespace zenmar::api
