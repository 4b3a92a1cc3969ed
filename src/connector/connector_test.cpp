/*
 * Tests how the dialers split addresses, shape their errors and share one time budget.
 * SplitHostPort runs over a table; real dials go to a closed loopback port and to loopback servers
 * over TCP and TLS. DialWithin gets lookup and connect steps that refuse or block until their
 * context ends, which shows that each step sees the same deadline, that a spent budget reads as a
 * timeout, and that the caller's own cancel keeps ErrCanceled.
 */
#include "connector/connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/errc.h"
#include "base/task.h"
#include "tls/testing/test_pki.h"
#include "tls/tls.h"

namespace zenmar::connector {
namespace {

using namespace std::chrono_literals;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host;
    // A negative port marks an address SplitHostPort must reject: a bare IPv6 literal has too many
    // colons, "[::1]443" lacks the colon after the bracket, "8x" is not all digits and 65536 is
    // past the range.
    int port;  // -1: error
  } cases[] = {
      {"nodehost:80", "nodehost", 80},
      {"192.0.2.7:80", "192.0.2.7", 80},
      {"[2001:db8::5]:443", "2001:db8::5", 443},
      {"[::1]:0", "::1", 0},
      {"2001:db8::5:443", "", -1},
      {"nodehost", "", -1},
      {"nodehost:", "", -1},
      {"nodehost:65536", "", -1},
      {"nodehost:8x", "", -1},
      {"[::1]443", "", -1},
      {"[::1", "", -1},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.port < 0) {
      EXPECT_FALSE(hp) << c.in;
      continue;
    }
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

// The network failure comes back as its cause, without "dial tcp ...".
TEST(Dial, FailuresAreTheirCauseAlone) {
  uint16_t port;
  {
    // Port 0 lets the system pick a free port; the listener closes at the end of the block, so a
    // connect there is refused.
    auto l = *base::listen_tcp("127.0.0.1", 0);
    port = l->port();
  }  // closed: nothing listens there now
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto c = DialContext(Context::background(), addr);
  ASSERT_FALSE(c);
  // The text is only the errno message: cause_of walks the single-wrap chain down to the generic
  // error code and drops "dial tcp ADDR" and "connect:".
  EXPECT_EQ(c.error().text(), std::error_code(ECONNREFUSED, std::generic_category()).message());
  EXPECT_TRUE(is(c.error(), std::errc::connection_refused));

  // The TLS dial fails at its TCP step, before any handshake, and carries the same bare cause.
  auto t = TlsDialContext(Context::background(), "localhost", addr);
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), std::errc::connection_refused));
  EXPECT_EQ(t.error().text().find("dial tcp"), std::string::npos);

  auto ctx = Context::background().child();
  ctx.cancel();
  // DialWithin's bounded context is a child of this cancelled one; LookupHost returns its error,
  // and since the caller's context is done, ended() yields ErrCanceled rather than a timeout.
  c = DialContext(ctx, addr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), base::ErrCanceled())) << c.error().text();

  c = DialContext(Context::background(), "no-port");
  ASSERT_FALSE(c);
  // A bad address text comes back from SplitHostPort unchanged.
  EXPECT_EQ(c.error().text(), "address no-port: missing port in address");
}

// One budget covers the name look-up and the connects to all its addresses:
// every step runs under the same deadline, and a step that hangs ends with
// the budget as "i/o timeout".
TEST(Dial, OneBudgetForLookupAndConnects) {
  using Deadline = std::optional<Context::Clock::time_point>;
  struct Case {
    const char* name;
    bool hang_lookup;
    // connects is compared with this index, so with 2 the first two refuse and the third blocks;
    // -1 never matches and all three refuse.
    int hang_connect;  // index of the address whose connect hangs; -1: all refuse
    std::size_t connects;  // connects tried
    bool timeout;          // the dial ends with "i/o timeout"
  } cases[] = {
      {"every address refuses", false, -1, 3, false},
      {"the look-up hangs", true, -1, 0, true},
      {"the first connect hangs", false, 0, 1, true},
      {"the last connect hangs", false, 2, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Deadline> seen;
    detail::DialSteps steps;
    steps.lookup = [&](const Context& ctx, const std::string& host) -> Result<std::vector<std::string>> {
      EXPECT_EQ(host, "nodehost");
      seen.push_back(ctx.deadline());
      if (c.hang_lookup) {
        ctx.wait();
        return base::fail(ctx.err());
      }
      return std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::3"};
    };
    std::size_t connects = 0;
    steps.connect = [&](const Context& ctx, const std::string&, uint16_t port) -> Result<std::unique_ptr<base::Conn>> {
      EXPECT_EQ(port, 80);
      seen.push_back(ctx.deadline());
      if (static_cast<int>(connects++) == c.hang_connect) {
        ctx.wait();
        return base::fail(ctx.err());
      }
      // A generic-category code, so cause_of reduces it to its message and the dial that runs out
      // of addresses ends with connection_refused.
      return base::fail(Error(std::make_error_code(std::errc::connection_refused), "connect"));
    };
    const auto before = Context::Clock::now();
    // Background never ends, so when the 50 ms budget runs out ended() reports ErrTimeout.
    auto conn = detail::DialWithin(Context::background(), "nodehost:80", 50ms, steps);
    ASSERT_FALSE(conn);
    EXPECT_EQ(connects, c.connects);
    if (c.timeout) {
      EXPECT_TRUE(is(conn.error(), base::ErrTimeout())) << conn.error().text();
    } else {
      EXPECT_TRUE(is(conn.error(), std::errc::connection_refused)) << conn.error().text();
    }
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(seen.front());
    // One deadline fixed when the budget was applied: no step gets a fresh 50 ms, and every
    // recorded deadline equals the first.
    EXPECT_LE(*seen.front(), before + 50ms + 1s);  // set from the budget, not per step
    for (const auto& d : seen) EXPECT_EQ(d, seen.front());
  }
}

// The caller's own end keeps its cause, also during the look-up.
TEST(Dial, CancelledDuringLookup) {
  detail::DialSteps steps;
  auto ctx = Context::background().child();
  steps.lookup = [&](const Context& c, const std::string&) -> Result<std::vector<std::string>> {
    // Cancelling the caller's context ends the bounded child the lookup waits on; DialWithin
    // returns right after the failed lookup, so connect must not run.
    ctx.cancel();
    c.wait();
    return base::fail(c.err());
  };
  steps.connect = [](const Context&, const std::string&, uint16_t) -> Result<std::unique_ptr<base::Conn>> {
    ADD_FAILURE() << "no connect after the caller gave up";
    return base::fail(Error("unexpected"));
  };
  auto conn = detail::DialWithin(ctx, "nodehost:80", 5s, steps);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(is(conn.error(), base::ErrCanceled())) << conn.error().text();
}

TEST(LookupHost, LiteralsAndNames) {
  // A literal is returned as it is, without starting a getaddrinfo thread.
  auto v6 = LookupHost(Context::background(), "2001:db8::5");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, std::vector<std::string>{"2001:db8::5"});
  auto local = LookupHost(Context::background().with_timeout(10s), "localhost");  // from /etc/hosts
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_TRUE(std::find(local->begin(), local->end(), "127.0.0.1") != local->end() ||
              std::find(local->begin(), local->end(), "::1") != local->end());
  auto cancelled = Context::background().child();
  cancelled.cancel();
  // A context already done fails before any thread is started.
  auto r = LookupHost(cancelled, "localhost");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), base::ErrCanceled()));
}

TEST(Dial, TcpAndTlsReachALoopbackServer) {
  tls::testing::TestPKI pki;
  ::setenv("SSL_CERT_FILE", pki.ca().c_str(), 1);
  for (bool use_tls : {false, true}) {
    for (std::string host : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(host + (use_tls ? " tls" : " tcp"));
      auto l = *base::listen_tcp(host, 0);
      // Serves one connection: accept, the TLS server handshake when use_tls, then write "hi".
      base::Task server = base::go([&] {
        auto c = l->accept(Context::background());
        if (!c) return;
        std::unique_ptr<base::Conn> conn = std::move(*c);
        if (use_tls) {
          auto s = tls::Server(Context::background().with_timeout(10s), std::move(conn), {pki.cert(), pki.key()});
          if (!s) return;
          conn = std::move(*s);
        }
        const uint8_t hi[] = {'h', 'i'};
        (void)conn->write(hi);
      });
      // An IPv6 host needs brackets in the address text, or SplitHostPort rejects it for too many
      // colons.
      const std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(l->port())
                                                                    : host + ":" + std::to_string(l->port());
      // The host literal doubles as the TLS server name the certificate is checked against.
      auto c = use_tls ? TlsDialContext(Context::background(), host, addr) : DialContext(Context::background(), addr);
      ASSERT_TRUE(c) << c.error().text();
      uint8_t buf[2];
      ASSERT_TRUE(base::read_full(Context::background().with_timeout(10s), **c, buf));
      EXPECT_EQ(buf[0], 'h');
      server.join();
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

// A node that accepts but never answers the TLS handshake: the dial ends
// with the caller's context (its own 30 s bound is the backstop).
TEST(Dial, SilentTlsNodeEndsWithTheContext) {
  // The listener never accepts, yet the TCP connect completes through the backlog; the handshake
  // then waits for an answer that never comes.
  auto l = *base::listen_tcp("127.0.0.1", 0);
  auto start = Context::Clock::now();
  auto c = TlsDialContext(Context::background().with_timeout(200ms), "localhost",
                          "127.0.0.1:" + std::to_string(l->port()));
  ASSERT_FALSE(c);
  // The caller's 200 ms deadline ends the handshake long before the 30 s TLS bound, and the error
  // is its deadline error, not a timeout.
  EXPECT_TRUE(is(c.error(), base::ErrDeadlineExceeded())) << c.error().text();
  EXPECT_LT(Context::Clock::now() - start, 10s);
}

}  // namespace
}  // namespace zenmar::connector
