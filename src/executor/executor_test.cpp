#include "executor/executor.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/errc.h"
#include "base/task.h"
#include "executor/listener.h"
#include "executor/test_serve.h"
#include "remotedesktop/remotedesktop.h"
#include "base/format.h"
#include <sys/stat.h>

namespace zenmar::executor {
namespace {

using namespace std::chrono_literals;

define::ForwardRule rule_for(const std::string& dst, const std::string& option = "") {
  define::ForwardRule r;
  auto u = define::URL::parse(dst);
  EXPECT_TRUE(u) << dst;
  if (u) r.Dst = *u;
  if (!option.empty()) r.Options.Set("scheme", option);
  return r;
}

const AddressOf kNoAddress = [](std::string_view) { return std::string(); };

TEST(Conn, TcpAndHttpReachARealListener) {
  auto l = base::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const std::string port = std::to_string((*l)->port());
  for (const std::string scheme : {"tcp", "http", "https", "TCP"}) {
    SCOPED_TRACE(scheme);
    auto c = Conn(Context::background(), rule_for(scheme + "://127.0.0.1:" + port));
    ASSERT_TRUE(c) << c.error().text();
    auto peer = (*l)->accept(Context::background().with_timeout(5s));
    ASSERT_TRUE(peer);
    const uint8_t msg[] = {'h', 'i'};
    ASSERT_TRUE((*c)->write(msg));
    uint8_t got[2];
    ASSERT_TRUE(base::read_full(Context::background().with_timeout(5s), **peer, got));
    EXPECT_EQ(got[1], 'i');
  }
}

TEST(Conn, UdpGoesThroughTheAdapter) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  Task echo = go([fd] {
    uint8_t buf[2048];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n >= 0) ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });
  auto c = Conn(Context::background(), rule_for("udp://127.0.0.1:" + std::to_string(ntohs(in.sin_port))));
  ASSERT_TRUE(c) << c.error().text();
  // One frame out: header (identifier 0, length 3, check 0xFFFC), payload.
  const uint8_t frame[] = {0, 0, 0, 0, 0, 3, 0xFF, 0xFC, 'a', 'b', 'c'};
  ASSERT_TRUE((*c)->write(frame));
  uint8_t back[sizeof frame];
  ASSERT_TRUE(base::read_full(Context::background().with_timeout(5s), **c, back));
  EXPECT_EQ(0, std::memcmp(back, frame, sizeof frame));
  echo.join();
  ::close(fd);
}

// Default ports and their absence; failures name the address.
TEST(Conn, DefaultPortsAndErrors) {
  struct Case {
    std::string dst, error_part;
  } cases[] = {
      {"http://127.0.0.1", "addr: 127.0.0.1:80"},
      {"https://127.0.0.1", "addr: 127.0.0.1:443"},
      {"http://[::1]", "missing port in address"},  // a ":" in the host: nothing appended
      {"tcp://127.0.0.1", "missing port in address"},
      {"udp://no-such-host.invalid:53", "addr: no-such-host.invalid:53"},
      {"ftp://127.0.0.1:21", "unsupported"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dst);
    auto c = Conn(Context::background(), rule_for(tc.dst));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find(tc.error_part), std::string::npos) << c.error().text();
  }
  auto refused = Conn(Context::background(), rule_for("http://127.0.0.1"));
  EXPECT_TRUE(is(refused.error(), std::errc::connection_refused)) << refused.error().text();
}

TEST(Serve, DispatchAndErrors) {
  char tmpl[] = "/tmp/zenmar-serve-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  struct Case {
    std::string dst, option, error;  // error "": a serve function
  } cases[] = {
      {"file://" + dir, "", ""},
      {"FILE://" + dir, "", ""},  // compared in lower case
      {"file://" + dir + "/missing", "", "file does not exist"},
      {"HTTP://127.0.0.1:80", "", "unsupported"},  // reaches Serve, which has no "http"
      {"gopher://x/", "", "unsupported"},
      {"file://" + dir, "ftp", ""},
      {"file://" + dir, "webdav", ""},
      {"file://" + dir + "/missing", "ftp", "file does not exist"},
      {"file://" + dir + "/missing", "webdav", "file does not exist"},
      {"cgi://localhost" + dir + "/missing.cgi", "", "file does not exist"},
      {"fastcgi://127.0.0.1:9000" + dir, "", ""},  // the application is dialled per request
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dst + " " + tc.option);
    auto fn = Serve(rule_for(tc.dst, tc.option), kNoAddress);
    if (tc.error.empty()) {
      EXPECT_TRUE(fn) << fn.error().text();
    } else {
      ASSERT_FALSE(fn);
      EXPECT_EQ(fn.error().text(), tc.error);
    }
  }
  EXPECT_TRUE(is(Serve(rule_for("file://" + dir + "/missing"), kNoAddress).error(), ErrNotExist()));
  ::rmdir(dir.c_str());
}

// Over an in-memory stream: the serve function answers, and returns as
// soon as the client ends the stream.
TEST(Serve, EndsWhenTheStreamEnds) {
  char tmpl[] = "/tmp/zenmar-serve-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto fn = Serve(rule_for("file://" + dir), kNoAddress);
  ASSERT_TRUE(fn);
  auto [client, server] = base::pipe();
  Task serving = go([&, s = server.get()] { (*fn)(Context::background(), *s); });
  const std::string req = "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client->write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  std::string got;
  uint8_t buf[512];
  while (got.find("404 page not found\n") == std::string::npos) {
    auto n = client->read(Context::background().with_timeout(5s), buf);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << got;
  ASSERT_TRUE(client->close_write());
  serving.join();  // hangs (and times out) if the server waited for more
  ::rmdir(dir.c_str());
}

// Every kind of serve function answers over an in-memory stream and
// returns once the client has ended it.
TEST(Serve, EverySchemeEndsWithItsStream) {
  char tmpl[] = "/tmp/zenmar-serve-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string script = dir + "/hello.cgi";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nhi from cgi'\n", f);
    std::fclose(f);
    ::chmod(script.c_str(), 0755);
  }
  struct Case {
    std::string dst, option, request, expect;
  } cases[] = {
      {"file://" + dir, "webdav", "PROPFIND " + dir + "/ HTTP/1.1\r\nHost: x\r\nDepth: 0\r\n\r\n", "HTTP/1.1 207"},
      {"file://" + dir, "ftp", "USER a\r\nPASS b\r\nPWD\r\nQUIT\r\n", "221 Goodbye."},
      {"cgi://localhost" + script, "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "hi from cgi"},
      {"fastcgi://127.0.0.1:1" + dir, "", "GET /a.php HTTP/1.1\r\nHost: x\r\n\r\n",
       "failed to connect to FastCGI application"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dst + " " + tc.option);
    auto fn = Serve(rule_for(tc.dst, tc.option), kNoAddress);
    ASSERT_TRUE(fn) << fn.error().text();
    auto [client, server] = base::pipe();
    Task serving = go([&, s = server.get()] { (*fn)(Context::background(), *s); });
    // The pipe has no buffer and an FTP server speaks first: write aside.
    Task writer = go([&, c = client.get()] {
      EXPECT_TRUE(c->write(std::span(reinterpret_cast<const uint8_t*>(tc.request.data()), tc.request.size())));
    });
    std::string got;
    uint8_t buf[512];
    while (got.find(tc.expect) == std::string::npos) {
      auto n = client->read(Context::background().with_timeout(5s), buf);
      ASSERT_TRUE(n) << got;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    writer.join();
    ASSERT_TRUE(client->close_write());
    // The rest of the answer is read aside; the stream's owner closes its
    // end once the serve function returned, as the node connection does.
    Task drain = go([c = client.get()] {
      uint8_t rest[512];
      while (c->read(Context::background().with_timeout(5s), rest)) {
      }
    });
    serving.join();
    (void)server->close();
    drain.join();
  }
  ::unlink(script.c_str());
  ::rmdir(dir.c_str());
}

// The FTP server's passive port is one above Src's port (none or a bad
// one counts as 0), announced with the relay node's public IPv4.
TEST(Serve, FtpPassivePortAndAddress) {
  char tmpl[] = "/tmp/zenmar-serve-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  struct Case {
    std::string src;
    int port;
  } cases[] = {{"tcp://203.0.113.1:40000", 40001}, {"tcp://203.0.113.1", 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.src);
    auto rule = rule_for("file://" + dir, "ftp");
    rule.Src = *define::URL::parse(tc.src);
    auto fn = Serve(rule, [](std::string_view n) { return n == "IPv4" ? std::string("198.51.100.9") : std::string(); });
    ASSERT_TRUE(fn);
    auto [client, server] = base::pipe();
    Task serving = go([&, s = server.get()] { (*fn)(Context::background(), *s); });
    const std::string req = "USER a\r\nPASS b\r\nEPSV\r\nPASV\r\nQUIT\r\n";
    Task writer = go([&, c = client.get()] {
      EXPECT_TRUE(c->write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
    });
    std::string got;
    uint8_t buf[512];
    while (got.find("221 ") == std::string::npos) {
      auto n = client->read(Context::background().with_timeout(5s), buf);
      ASSERT_TRUE(n) << got;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_NE(got.find("220 Welcome to the Zenmar FTP Server\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find(base::sprintf("229 Entering Extended Passive Mode (|||%d|)", tc.port)), std::string::npos) << got;
    EXPECT_NE(got.find(base::sprintf("227 Entering Passive Mode (198,51,100,9,%d,%d)", tc.port >> 8, tc.port & 255)),
              std::string::npos)
        << got;
    writer.join();
    serving.join();
  }
  ::rmdir(dir.c_str());
}

// "remotedesktop": the port comes from the remote desktop module (a
// scripted systemctl here); a failure there reads "init remote dist fail".
TEST(Conn, RemoteDesktop) {
  char tmpl[] = "/tmp/zenmar-rdconn-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string script = dir + "/systemctl", config = dir + "/vncserver.users";
  // A display whose port (5900 + n) is free to listen on here.
  std::unique_ptr<base::TcpListener> vnc;
  int display = 0;
  for (int n = 40; n < 200 && !vnc; ++n) {
    if (auto l = base::listen_tcp("127.0.0.1", static_cast<uint16_t>(5900 + n))) {
      vnc = std::move(*l);
      display = n;
    }
  }
  ASSERT_TRUE(vnc);
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("#!/bin/sh\n[ \"$1\" = is-active ] && { cat \"$(dirname \"$0\")/state\"; exit $(cat \"$(dirname \"$0\")/rc\"); }\nexit 0\n", f);
    std::fclose(f);
    ::chmod(script.c_str(), 0755);
  }
  auto put = [](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  remotedesktop::SetConfigPathForTesting(config);

  put(dir + "/state", "active\n");
  put(dir + "/rc", "0");
  put(config, base::sprintf(":%d=alice\n", display));
  auto c = Conn(Context::background(), rule_for("remotedesktop://x"));
  EXPECT_TRUE(c) << c.error().text();
  if (c) {
    EXPECT_TRUE(vnc->accept(Context::background().with_timeout(5s)));
  }

  put(dir + "/rc", "3");
  auto failed = Conn(Context::background(), rule_for("remotedesktop://x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("init remote dist fail: ", 0), 0u) << failed.error().text();

  ::setenv("PATH", old_path.c_str(), 1);
  remotedesktop::SetConfigPathForTesting("");
  for (auto* f : {"systemctl", "vncserver.users", "state", "rc"}) ::unlink((dir + "/" + f).c_str());
  ::rmdir(dir.c_str());
}

TEST(Listener, HandsOutItsStreamOnce) {
  auto [a, b] = base::pipe();
  Listener l(*a);
  auto first = l.Accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, a.get());
  auto second = l.Accept();
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), ErrListenerClosed()));
  EXPECT_EQ(l.Addr(), "");

  Listener closed(*b);
  EXPECT_TRUE(closed.Close());
  EXPECT_TRUE(closed.Close());
  EXPECT_FALSE(closed.Accept());
}

TEST(CleanPath, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"//srv///share/", "/srv/share"}, {"/srv/./a/../b", "/srv/b"},
      {"/../..", "/"},     {"a/../../b", "../b"}, {"\\\\x", "\\\\x"},
  };
  for (const auto& tc : cases) EXPECT_EQ(CleanPath(tc.in), tc.out) << tc.in;
}

TEST(PathExists, Kinds) {
  auto root = PathExists("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(*root);
  auto missing = PathExists("/no/such/thing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto err = PathExists(std::string(5000, 'a'));  // too long a name: neither yes nor no
  EXPECT_FALSE(err);
}

TEST(Redacted, HidesOnlyThePassword) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"tcp://user:s3cret@host:1/srv", "tcp://user:xxxxx@host:1/srv"},
      {"tcp://user:@host:1/srv", "tcp://user:xxxxx@host:1/srv"},
      {"tcp://user@host:1/srv", "tcp://user@host:1/srv"},
      {"tcp://user:p%40ss@host:1/srv?q=a@b", "tcp://user:xxxxx@host:1/srv?q=a@b"},
      {"tcp://127.0.0.1:22", "tcp://127.0.0.1:22"},
  };
  for (const auto& tc : cases) {
    auto u = define::URL::parse(tc.in);
    ASSERT_TRUE(u) << tc.in << ": " << u.error().text();
    EXPECT_EQ(Redacted(*u), tc.out) << tc.in;
  }
}

}  // namespace
}  // namespace zenmar::executor
