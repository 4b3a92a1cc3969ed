#include "tls/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/errc.h"
#include "base/task.h"
#include "tls/testing/test_pki.h"

namespace zenmar::tls {
namespace {

using namespace std::chrono_literals;
using testing::OpenFds;
using testing::TestPKI;

TestPKI& Pki() {
  static TestPKI* pki = new TestPKI();
  return *pki;
}

void WarmUp();

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)Pki();
    ::setenv("SSL_CERT_FILE", Pki().ca().c_str(), 1);
    WarmUp();
    fds_ = OpenFds();
  }
  void TearDown() override {
    // A descriptor whose last holder was a deadline callback is closed on
    // the timer's thread a moment after the call returned: only one that
    // stays open is a leak.
    for (int i = 0; i < 200 && OpenFds() != fds_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(OpenFds(), fds_) << "descriptor leak";
  }
  int fds_ = 0;
};

// A one-connection TLS server on loopback whose body runs on a task.
struct Server {
  std::unique_ptr<base::TcpListener> listener;
  base::Task task;
  std::atomic<bool> handshake_ok{false};

  Server(const std::string& host, ServerConfig config, std::function<void(base::Conn&)> body) {
    listener = *base::listen_tcp(host, 0);
    task = base::go([this, config, body] {
      auto raw = listener->accept(Context::background());
      if (!raw) return;
      auto conn = tls::Server(Context::background().with_timeout(10s), std::move(*raw), config);
      if (!conn) return;
      handshake_ok = true;
      body(**conn);
    });
  }
  ~Server() {
    listener->close();
    task.join();
  }
  uint16_t port() const { return listener->port(); }
};

Result<std::unique_ptr<base::Conn>> Dial(const std::string& host, uint16_t port, const std::string& name) {
  auto raw = base::dial_tcp(Context::background(), host, port, 5s);
  if (!raw) return base::fail(raw.error());
  return Client(Context::background().with_timeout(10s), std::move(*raw), ClientConfig{name});
}

void Echo(base::Conn& c) {
  uint8_t buf[4096];
  for (;;) {
    auto n = c.read(buf);
    if (!n || !c.write(std::span<const uint8_t>(buf, *n))) return;
  }
}

// One handshake before counting descriptors: process-wide pieces made on
// first use (the deadline timer, OpenSSL's state) stay open for good.
void WarmUp() {
  static bool done = false;
  if (done) return;
  done = true;
  testing::WarmUpDescriptors();
  Server server("127.0.0.1", {Pki().cert(), Pki().key()}, Echo);
  (void)Dial("127.0.0.1", server.port(), "localhost");
}

// Host-name and IP verification, and the trust in SSL_CERT_FILE's authority.
TEST_F(TlsTest, VerifiesTheCertificateForTheServerName) {
  struct Case {
    std::string listen, name;
    bool rogue;
    std::string want_error;  // empty: the handshake succeeds
  } cases[] = {
      {"127.0.0.1", "localhost", false, ""},
      {"127.0.0.1", "node.test", false, ""},
      {"127.0.0.1", "127.0.0.1", false, ""},
      {"::1", "::1", false, ""},
      {"127.0.0.1", "other.test", false, "tls: failed to verify certificate: hostname mismatch"},
      {"127.0.0.1", "127.0.0.2", false, "tls: failed to verify certificate: IP address mismatch"},
      {"127.0.0.1", "localhost", true, "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.name);
    ServerConfig cfg{c.rogue ? Pki().rogue_cert() : Pki().cert(), c.rogue ? Pki().rogue_key() : Pki().key()};
    Server server(c.listen, cfg, Echo);
    auto conn = Dial(c.listen, server.port(), c.name);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().text();
    const std::string msg = "hello over tls";
    ASSERT_TRUE((*conn)->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    std::string got(msg.size(), '\0');
    ASSERT_TRUE(base::read_full(Context::background(), **conn,
                                std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, msg);
  }
}

TEST_F(TlsTest, WithoutTheLabAuthorityTheSystemStoreAloneRefusesIt) {
  ::unsetenv("SSL_CERT_FILE");
  Server server("127.0.0.1", {Pki().cert(), Pki().key()}, Echo);
  auto conn = Dial("127.0.0.1", server.port(), "localhost");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("tls: failed to verify certificate"), std::string::npos) << conn.error().text();
}

// SNI carries a host name, never an IP literal: read the ClientHello raw.
TEST_F(TlsTest, SendsTheHostNameAsSNIButNotAnIPLiteral) {
  for (std::string name : {"node.test", "127.0.0.1"}) {
    auto listener = *base::listen_tcp("127.0.0.1", 0);
    std::string hello;
    base::Task t = base::go([&] {
      auto c = listener->accept(Context::background());
      if (!c) return;
      uint8_t buf[4096];
      auto n = (*c)->read(buf);  // the ClientHello fits one read on loopback
      if (n) hello.assign(reinterpret_cast<char*>(buf), *n);
      (void)(*c)->close();
    });
    auto conn = Dial("127.0.0.1", listener->port(), name);
    EXPECT_FALSE(conn);
    t.join();
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(static_cast<uint8_t>(hello[0]), 0x16);  // handshake record
    EXPECT_EQ(hello.find(name) != std::string::npos, name == "node.test") << name;
  }
}

// One reader and one writer at once, much more data than one record.
TEST_F(TlsTest, ConcurrentReadAndWriteCarryEveryByte) {
  Server server("127.0.0.1", {Pki().cert(), Pki().key()}, Echo);
  auto conn = Dial("127.0.0.1", server.port(), "localhost");
  ASSERT_TRUE(conn) << conn.error().text();
  std::vector<uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  base::Task writer = base::go([&] {
    for (std::size_t off = 0; off < data.size(); off += 10000)
      ASSERT_TRUE((*conn)->write(std::span<const uint8_t>(data).subspan(off, std::min<std::size_t>(10000, data.size() - off))));
  });
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(base::read_full(Context::background().with_timeout(30s), **conn, got));
  writer.join();
  EXPECT_EQ(got, data);
}

// close_notify ends the peer's reading; the other direction keeps working.
TEST_F(TlsTest, CloseWriteIsAHalfClose) {
  Server server("127.0.0.1", {Pki().cert(), Pki().key()}, [](base::Conn& c) {
    uint8_t buf[64];
    std::string got;
    for (;;) {
      auto n = c.read(buf);
      if (!n) {
        if (!is(n.error(), base::ErrEOF())) return;
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    got = "got:" + got;
    (void)c.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
    (void)c.close_write();
  });
  auto conn = Dial("127.0.0.1", server.port(), "localhost");
  ASSERT_TRUE(conn) << conn.error().text();
  const std::string msg = "abc";
  ASSERT_TRUE((*conn)->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  ASSERT_TRUE((*conn)->close_write());
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto n = (*conn)->read(Context::background().with_timeout(10s), buf);
    if (!n) {
      EXPECT_TRUE(is(n.error(), base::ErrEOF())) << n.error().text();
      EXPECT_EQ(n.error().text(), "EOF");  // a clean end, not a cut stream
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "got:abc");
}

// A stream cut in the middle of a record is not a clean end.
TEST_F(TlsTest, CutInsideARecordIsUnexpectedEOF) {
  // Proxy: client <-> proxy <-> TLS echo server; the proxy forwards the
  // handshake, then only the first 3 bytes of the next server record.
  Server server("127.0.0.1", {Pki().cert(), Pki().key()}, [](base::Conn& c) {
    const std::string msg(100, 'x');
    (void)c.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    uint8_t b[1];
    (void)c.read(b);
  });
  auto front = *base::listen_tcp("127.0.0.1", 0);
  base::Task proxy = base::go([&] {
    auto down = front->accept(Context::background());
    auto up = base::dial_tcp(Context::background(), "127.0.0.1", server.port(), 5s);
    if (!down || !up) return;
    base::Task up_copy = base::go([&] {
      uint8_t buf[8192];
      for (;;) {
        auto n = (*down)->read(buf);
        if (!n || !(*up)->write(std::span<const uint8_t>(buf, *n))) return;
      }
    });
    // Server to client: pass whole handshake records; cut the first
    // application-data record (content type 23) after 3 bytes.
    std::vector<uint8_t> pending;
    uint8_t buf[8192];
    bool cut = false;
    while (!cut) {
      auto n = (*up)->read(buf);
      if (!n) break;
      pending.insert(pending.end(), buf, buf + *n);
      while (pending.size() >= 5) {
        std::size_t len = 5 + (pending[3] << 8 | pending[4]);
        if (pending[0] == 23 && !cut) {
          // TLS 1.3 also wraps its last handshake messages in type 23; the
          // server sends them before our data, so cut the record that is as
          // long as a 100-byte message plus the AEAD overhead (17 bytes).
          if (len == 5 + 100 + 17) {
            (void)(*down)->write(std::span<const uint8_t>(pending.data(), 3));
            cut = true;
            break;
          }
        }
        if (pending.size() < len) break;
        (void)(*down)->write(std::span<const uint8_t>(pending.data(), len));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(len));
      }
    }
    (void)(*down)->close();
    (void)(*up)->close();
    up_copy.join();
  });
  auto conn = Dial("127.0.0.1", front->port(), "localhost");
  ASSERT_TRUE(conn) << conn.error().text();
  uint8_t buf[256];
  auto n = (*conn)->read(Context::background().with_timeout(10s), buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "tls: unexpected EOF: EOF");
  EXPECT_TRUE(is(n.error(), base::ErrEOF()));
  (void)(*conn)->close();
  proxy.join();
  front->close();
}

// Blocked reads end with close(), a deadline or the context; the handshake
// ends with its context against a silent server.
TEST_F(TlsTest, BlockedOperationsEnd) {
  Server server("127.0.0.1", {Pki().cert(), Pki().key()}, [](base::Conn& c) {
    uint8_t b[1];
    (void)c.read(Context::background().with_timeout(20s), b);
  });
  auto conn = Dial("127.0.0.1", server.port(), "localhost");
  ASSERT_TRUE(conn) << conn.error().text();
  uint8_t buf[16];

  (*conn)->set_read_deadline(base::Conn::time_point(Context::Clock::now() + 50ms));
  auto n = (*conn)->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), base::ErrTimeout()));
  (*conn)->set_read_deadline(base::Conn::kNoDeadline);

  auto ctx = Context::background().child();
  base::Task cancel = base::go([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  n = (*conn)->read(ctx, buf);
  cancel.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), base::ErrCanceled()));

  base::Task closer = base::go([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*conn)->close();
  });
  n = (*conn)->read(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), base::ErrNetClosed()));
  EXPECT_FALSE((*conn)->write(std::span<const uint8_t>(buf, 1)));

  // A server that accepts but never answers the ClientHello.
  auto silent = *base::listen_tcp("127.0.0.1", 0);
  auto raw = base::dial_tcp(Context::background(), "127.0.0.1", silent->port(), 5s);
  ASSERT_TRUE(raw);
  auto held = silent->accept(Context::background());
  auto start = Context::Clock::now();
  auto c = Client(Context::background().with_timeout(100ms), std::move(*raw), {"localhost"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), base::ErrDeadlineExceeded())) << c.error().text();
  EXPECT_LT(Context::Clock::now() - start, 5s);
}

TEST_F(TlsTest, NonTLSPeerFailsTheHandshake) {
  auto listener = *base::listen_tcp("127.0.0.1", 0);
  base::Task t = base::go([&] {
    auto c = listener->accept(Context::background());
    if (!c) return;
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    uint8_t buf[1024];
    (void)(*c)->read(buf);
    (void)(*c)->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    (void)(*c)->close();
  });
  auto conn = Dial("127.0.0.1", listener->port(), "localhost");
  t.join();
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("tls: handshake failure"), std::string::npos) << conn.error().text();
}

TEST(Tls, EmptyServerNameIsRefused) {
  auto listener = *base::listen_tcp("127.0.0.1", 0);
  auto raw = base::dial_tcp(Context::background(), "127.0.0.1", listener->port(), 5s);
  ASSERT_TRUE(raw);
  auto c = Client(Context::background(), std::move(*raw), {""});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "tls: either ServerName or InsecureSkipVerify must be specified");
}

}  // namespace
}  // namespace zenmar::tls
