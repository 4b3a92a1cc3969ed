// The relay node's pure parts: the upgrade request parser, the STUN
// responder's codec, address splitting.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin.h"
#include "log.h"
#include "base/prefix_conn.h"
#include "base/task.h"
#include "stun.h"
#include "upgrade.h"

namespace zenmar::lab {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Upgrade, ParsesTheAgentsRequest) {
  const std::string head =
      "GET /connection?method=pipe HTTP/1.1\r\n"
      "Host: relay.example\r\n"
      "Authorization: tok en\r\n"
      "Session: -42\r\n"
      "X-Echo: {\"from\":0,\"to\":7}\r\n"
      "X-Version: 0.1.40\r\n"
      "Upgrade: zenmar\r\n"
      "Connection: Upgrade\r\n"
      "x-zenmar-quick-start: 1\r\n\r\n";
  ASSERT_EQ(HeadEnd(bytes(head)), head.size());
  auto r = ParseUpgrade(head);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->http_method, "GET");
  EXPECT_EQ(r->path, "/connection");
  EXPECT_EQ(r->method, "pipe");
  EXPECT_EQ(r->token, "tok en");
  EXPECT_EQ(r->session, -42);
  EXPECT_EQ(r->echo, "{\"from\":0,\"to\":7}");
  EXPECT_EQ(r->version, "0.1.40");
  EXPECT_EQ(r->upgrade, "zenmar");
  EXPECT_TRUE(r->quick_start);
}

TEST(Upgrade, EdgeCases) {
  struct Case {
    std::string head;
    bool ok;
    std::string method;
    bool quick;
  };
  const std::vector<Case> cases = {
      // Empty X-Echo for connect and relay; no quick start header.
      {"GET /connection?method=relay HTTP/1.1\r\nX-Echo: \r\nSession: 1\r\n\r\n", true, "relay", false},
      // LF-only line ends; the method among other parameters, escaped.
      {"GET /connection?a=1&method=con%6Eect HTTP/1.1\nSession: 9\n\n", true, "connect", false},
      // Quick start only with the value 1.
      {"GET /connection?method=connect HTTP/1.1\r\nX-Zenmar-Quick-Start: 0\r\n\r\n", true, "connect", false},
      {"GET /connection HTTP/1.1\r\n\r\n", true, "", false},
      {"GET /connection\r\n\r\n", false, "", false},
      {"GET /connection?method=connect HTTP/1.1\r\nSession: abc\r\n\r\n", false, "", false},
      {"GET /connection?method=connect HTTP/1.1\r\nno colon here\r\n\r\n", false, "", false},
  };
  for (const auto& c : cases) {
    auto r = ParseUpgrade(c.head);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.head;
    if (r && c.ok) {
      EXPECT_EQ(r->method, c.method) << c.head;
      EXPECT_EQ(r->quick_start, c.quick) << c.head;
    }
  }
  EXPECT_EQ(HeadEnd(bytes("GET / HTTP/1.1\r\nA: b\r\n")), 0u);
  EXPECT_EQ(HeadEnd(bytes("GET / HTTP/1.1\r\n\r\nrest")), 18u);
}

TEST(Upgrade, ReadKeepsTheBytesBehindTheHead) {
  auto [a, b] = base::pipe();
  // With quick start the agent's first frame follows its request at once;
  // it may arrive in the same read as the head, or split across reads.
  const std::string head = "GET /connection?method=connect HTTP/1.1\r\nSession: 3\r\n\r\n";
  const std::string frame("\x11\x40\x00\x01\x00\x05\xff\xfaping:", 13);
  auto writer = base::go([&] {
    std::string all = head + frame;
    (void)a->write(bytes(all.substr(0, 20)));
    (void)a->write(bytes(all.substr(20)));
  });
  auto r = ReadUpgrade(*b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->request.session, 3);
  auto conn = base::WithPrefix(std::move(b), std::move(r->rest));
  std::string got;
  while (got.size() < frame.size()) {
    uint8_t buf[64];
    auto n = conn->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, frame);
  writer.join();
}

TEST(Upgrade, RefusalCarriesItsBody) {
  EXPECT_EQ(RefusalResponse(403, "already login"),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\nalready login");
}

TEST(Stun, Crc32) {
  EXPECT_EQ(Crc32(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
}

// A binding request with the transaction id of RFC 5769's sample messages.
std::vector<uint8_t> binding_request(bool fingerprint) {
  std::vector<uint8_t> r = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0xb7, 0xe7,
                            0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  if (fingerprint) {
    r[3] = 8;
    uint32_t crc = Crc32(std::span<const uint8_t>(r.data(), r.size())) ^ 0x5354554E;
    const uint8_t attr[] = {0x80, 0x28, 0x00, 0x04, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                            static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    r.insert(r.end(), attr, attr + 8);
  }
  return r;
}

sockaddr_storage v4(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  return ss;
}

sockaddr_storage v6(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in6&>(ss);
  in.sin6_family = AF_INET6;
  in.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &in.sin6_addr);
  return ss;
}

std::vector<uint8_t> attr(std::span<const uint8_t> msg, uint16_t type) {
  for (std::size_t at = 20; at + 4 <= msg.size();) {
    uint16_t t = static_cast<uint16_t>(msg[at] << 8 | msg[at + 1]);
    std::size_t len = static_cast<std::size_t>(msg[at + 2] << 8 | msg[at + 3]);
    if (t == type) return std::vector<uint8_t>(msg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                               msg.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
    at += 4 + ((len + 3) & ~std::size_t{3});
  }
  return {};
}

TEST(Stun, AnswersWithTheSourceAddress) {
  // Expected XOR-MAPPED-ADDRESS values from RFC 5769, sections 2.2 and 2.3.
  struct Case {
    sockaddr_storage from;
    std::vector<uint8_t> xored;
    std::vector<uint8_t> plain;
  };
  const std::vector<Case> cases = {
      {v4("192.0.2.1", 32853), {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43},
       {0x00, 0x01, 0x80, 0x55, 192, 0, 2, 1}},
      {v6("2001:db8:1234:5678:11:2233:4455:6677", 32853),
       {0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2,
        0xb9, 0xd9},
       {0x00, 0x02, 0x80, 0x55, 0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
        0x66, 0x77}},
      // An IPv4 client on a dual-stack socket is reported as IPv4.
      {v6("::ffff:192.0.2.1", 32853), {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43},
       {0x00, 0x01, 0x80, 0x55, 192, 0, 2, 1}},
  };
  for (bool fp : {false, true}) {
    const auto req = binding_request(fp);
    for (const auto& c : cases) {
      std::array<uint8_t, kStunMaxResponse> out{};
      const std::size_t n = StunAnswer(req, c.from, out);
      ASSERT_GT(n, 20u);
      std::span<const uint8_t> msg(out.data(), n);
      EXPECT_EQ(msg[0], 0x01);
      EXPECT_EQ(msg[1], 0x01);
      EXPECT_EQ(static_cast<std::size_t>(msg[2] << 8 | msg[3]), n - 20);
      EXPECT_TRUE(std::equal(req.begin() + 4, req.begin() + 20, msg.begin() + 4));  // cookie and id
      EXPECT_EQ(attr(msg, kStunXorMappedAddress), c.xored);
      EXPECT_EQ(attr(msg, kStunMappedAddress), c.plain);
      auto f = attr(msg, kStunFingerprint);
      if (!fp) {
        EXPECT_TRUE(f.empty());
        continue;
      }
      ASSERT_EQ(f.size(), 4u);
      uint32_t got = static_cast<uint32_t>(f[0]) << 24 | f[1] << 16 | f[2] << 8 | f[3];
      EXPECT_EQ(got, Crc32(msg.first(n - 8)) ^ 0x5354554E);
    }
  }
}

TEST(Stun, IgnoresWhatIsNotABindingRequest) {
  std::array<uint8_t, kStunMaxResponse> out{};
  const auto from = v4("127.0.0.1", 1);
  auto req = binding_request(false);
  EXPECT_EQ(StunAnswer(std::span<const uint8_t>(req).first(19), from, out), 0u);
  auto other = req;
  other[1] = 0x11;  // a binding indication
  EXPECT_EQ(StunAnswer(other, from, out), 0u);
  other = req;
  other[0] = 0x40;  // first two bits must be zero
  EXPECT_EQ(StunAnswer(other, from, out), 0u);
  other = req;
  other[4] = 0;  // no magic cookie
  EXPECT_EQ(StunAnswer(other, from, out), 0u);
  other = req;
  other[3] = 4;  // attributes longer than the datagram
  EXPECT_EQ(StunAnswer(other, from, out), 0u);
  other = binding_request(true);
  other[23] = 200;  // attribute running past the declared length
  EXPECT_EQ(StunAnswer(other, from, out), 0u);
}

TEST(Admin, SplitHostPort) {
  auto a = SplitHostPort("127.0.0.1:8080");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, "127.0.0.1");
  EXPECT_EQ(a->second, 8080);
  auto b = SplitHostPort("[::1]:0");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, "::1");
  EXPECT_EQ(b->second, 0);
  for (const char* bad : {"127.0.0.1", ":80", "host:99999", "[::1]80", "host:8x"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
}

}  // namespace
}  // namespace zenmar::lab

namespace zenmar::lab {
namespace {

TEST(Log, WithoutPasswords) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"pipe 1 127.0.0.1:0 file://u:pw@localhost/srv", "pipe 1 127.0.0.1:0 file://u:xxxxx@localhost/srv"},
      {R"({"dst":"ftp://a:b@h","src":"tcp://x:1"})", R"({"dst":"ftp://a:xxxxx@h","src":"tcp://x:1"})"},
      {"tcp://127.0.0.1:22 file://u@h/x", "tcp://127.0.0.1:22 file://u@h/x"},  // no password
      {"file://u:@h/x and http://p:q@r:8/", "file://u:xxxxx@h/x and http://p:xxxxx@r:8/"},
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutPasswords(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zenmar::lab
