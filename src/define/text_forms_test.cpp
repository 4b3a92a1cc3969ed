// Display and text forms: quantities, address book entries, times, URLs,
// the WireGuard dump reader.
#include <gtest/gtest.h>

#include "define/define.h"

namespace zenmar::define {
namespace {

TEST(QuantityTest, BytesDisplay) {
  struct Case {
    int64_t v;
    const char* text;
  };
  const Case cases[] = {
      {0, "0B"},
      {999, "999B"},
      {-999, "-999B"},
      {1000, "0.98KB"},
      {-2000, "-1.95KB"},
      {1 << 20, "1.00MB"},
      {1000000, "0.95MB"},
      {int64_t{5} << 30, "5.00GB"},
      {1000000000000, "0.91TB"},
      {int64_t{1} << 50, "1.00PB"},
      {INT64_MAX, "8192.00PB"},
      {INT64_MIN, "-8192.00PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.v).String(), c.text) << c.v;
}

TEST(QuantityTest, BitsDisplay) {
  struct Case {
    int64_t v;
    const char* text;
  };
  const Case cases[] = {
      {999, "999b"},   {1000, "1.00Kb"},          {1500000, "1.50Mb"},        {-1500000, "-1.50Mb"},
      {2500000000, "2.50Gb"}, {1000000000000, "1.00Tb"}, {3000000000000000, "3.00Pb"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bits(c.v).String(), c.text) << c.v;
}

TEST(AddressBookTest, TextForms) {
  struct Case {
    const char* text;
    const char* error;  // substring of the error, nullptr for success
    int type;
    const char* addr;
    const char* back;  // MarshalText of the result
  };
  const Case cases[] = {
      {"2|1.2.3.4:5", nullptr, 2, "1.2.3.4:5", "2|1.2.3.4:5"},
      {"2|1.2.3.4:41641", nullptr, 2, "1.2.3.4:41641", "2|1.2.3.4:41641"},
      {"1|[fd00::1]:7", nullptr, 1, "[fd00::1]:7", "1|[fd00::1]:7"},
      {"2|nonsense", nullptr, 2, "", "2|"},
      {"2|", nullptr, 2, "", "2|"},
      {"6|1.2.3.4:5|junk", nullptr, 6, "", "6|"},  // split at the first bar only
      {"258|1.2.3.4:5", nullptr, 2, "1.2.3.4:5", "2|1.2.3.4:5"},  // low 8 bits
      {"-1|1.2.3.4:5", nullptr, 255, "1.2.3.4:5", "255|1.2.3.4:5"},
      {"+3|1.2.3.4:5", nullptr, 3, "1.2.3.4:5", "3|1.2.3.4:5"},
      {"2", "parse address book fail", 0, "", ""},
      {"", "parse address book fail", 0, "", ""},
      {"x|1.2.3.4:5", "strconv.Atoi: parsing \"x\": invalid syntax", 0, "", ""},
      {"|1.2.3.4:5", "strconv.Atoi: parsing \"\": invalid syntax", 0, "", ""},
      {"99999999999999999999|1.2.3.4:5", "value out of range", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto ab = AddressBook::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(ab) << c.text;
      EXPECT_NE(ab.error().text().find(c.error), std::string::npos) << ab.error().text();
      continue;
    }
    ASSERT_TRUE(ab) << c.text << ": " << ab.error().text();
    EXPECT_EQ(static_cast<int>(ab->Type), c.type) << c.text;
    EXPECT_EQ(ab->Addr.String(), c.addr) << c.text;
    EXPECT_EQ(ab->MarshalText(), c.back) << c.text;
  }
  AddressBook built{netip::AddrPort::parse("1.2.3.4:5").value(), AddressType::STUN};
  EXPECT_EQ(built.MarshalText(), "2|1.2.3.4:5");
  EXPECT_EQ(AddressBook::parse(built.MarshalText()).value(), built);
}

TEST(TimeTest, ZeroTimeAndNanoseconds) {
  EXPECT_EQ(Time().rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().is_zero());
  EXPECT_EQ(Time::parse("0001-01-01T00:00:00Z").value(), Time());
  EXPECT_TRUE(Time::parse("0001-01-01T00:00:00Z").value().is_zero());

  Time t = Time::from_unix(1700000000, 123456789);
  EXPECT_EQ(t.rfc3339(), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(Time::from_unix(1700000000, 120000000).rfc3339(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time::from_unix(0).rfc3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::from_unix(-1, 999999999).rfc3339(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(t.unix_nano(), 1700000000123456789);
  EXPECT_EQ(Time::from_sys(t.to_sys()), t);
  EXPECT_EQ(t.add(std::chrono::milliseconds(900)).rfc3339(), "2023-11-14T22:13:21.023456789Z");
  EXPECT_EQ(t.add(std::chrono::seconds(-1)).rfc3339(), "2023-11-14T22:13:19.123456789Z");
  EXPECT_EQ(t.add(Duration(-123456790)).rfc3339(), "2023-11-14T22:13:19.999999999Z");
  EXPECT_EQ(t.sub(Time::from_unix(1700000000)), Duration(123456789));
  EXPECT_LT(Time(), t);
}

TEST(TimeTest, ParsesRfc3339) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
    int64_t unix;
  };
  const Case cases[] = {
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z", 1709208000},
      {"2024-02-29T20:00:00+08:00", "2024-02-29T20:00:00+08:00", 1709208000},
      {"2024-02-29T06:30:00-05:30", "2024-02-29T06:30:00-05:30", 1709208000},
      {"2024-02-29T12:00:00.5Z", "2024-02-29T12:00:00.5Z", 1709208000},
      {"2024-02-29T12:00:00.000000001Z", "2024-02-29T12:00:00.000000001Z", 1709208000},
      {"2024-02-29T12:00:00.1234567891Z", "2024-02-29T12:00:00.123456789Z", 1709208000},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 253402300799},
      {"2023-02-29T12:00:00Z", nullptr, 0},
      {"2024-13-01T12:00:00Z", nullptr, 0},
      {"2024-02-29T24:00:00Z", nullptr, 0},
      {"2024-02-29T12:60:00Z", nullptr, 0},
      {"2024-02-29T12:00:60Z", nullptr, 0},
      {"2024-02-29 12:00:00Z", nullptr, 0},
      {"2024-02-29T12:00:00", nullptr, 0},
      {"2024-02-29T12:00:00.Z", nullptr, 0},
      {"2024-02-29T12:00:00+8:00", nullptr, 0},
      {"2024-02-29T12:00:00+24:00", nullptr, 0},
      {"2024-02-29T12:00:00z", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->rfc3339(), c.out);
    EXPECT_EQ(t->unix(), c.unix) << c.in;
  }
  // Same instant, different offsets: equal.
  EXPECT_EQ(Time::parse("2024-02-29T20:00:00+08:00").value(), Time::parse("2024-02-29T12:00:00Z").value());
}

TEST(UrlTest, KeepsThePiecesTheExecutorNeeds) {
  auto u = URL::parse("ftp://alice:s%20cret@[fd00::1]:2121/srv/share?a=1&b=%20#top").value();
  EXPECT_EQ(u.Scheme, "ftp");
  EXPECT_EQ(u.User, "alice");
  EXPECT_EQ(u.Password, "s cret");
  EXPECT_TRUE(u.HasPassword);
  EXPECT_EQ(u.Hostname, "fd00::1");
  EXPECT_EQ(u.Port, "2121");
  EXPECT_EQ(u.Host, "[fd00::1]:2121");
  EXPECT_EQ(u.Path, "/srv/share");
  EXPECT_EQ(u.RawQuery, "a=1&b=%20");
  EXPECT_EQ(u.Fragment, "top");
  EXPECT_EQ(u.String(), "ftp://alice:s%20cret@[fd00::1]:2121/srv/share?a=1&b=%20#top");

  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    bool has_password;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:22", "tcp", "127.0.0.1:22", "", false},
      {"udp://10.0.0.1:53", "udp", "10.0.0.1:53", "", false},
      {"http://intranet", "http", "intranet", "", false},
      {"file:///srv/share", "file", "", "/srv/share", false},
      {"file:///srv/../etc", "file", "", "/srv/../etc", false},
      {"remotedesktop://", "remotedesktop", "", "", false},
      {"fastcgi://127.0.0.1:9000/var/www", "fastcgi", "127.0.0.1:9000", "/var/www", false},
      {"ftp://bob:@host:21/", "ftp", "host:21", "/", true},
      {"ftp://bob@host:21/", "ftp", "host:21", "/", false},
      {"TCP://Host:1", "tcp", "Host:1", "", false},
      // User information on any scheme, also "file" (an FTP share's login).
      {"file://alice:s3cret@/srv/x", "file", "", "/srv/x", true},
      {"file://alice:s3cret@localhost/srv/x", "file", "localhost", "/srv/x", true},
      {"file://host/srv", "file", "host", "/srv", false},
      // An empty authority leaves the whole path as written.
      {"cgi:///tmp/x/env.cgi", "cgi", "", "/tmp/x/env.cgi", false},
      {"fastcgi:///var/www/app", "fastcgi", "", "/var/www/app", false},
  };
  for (const auto& c : cases) {
    auto p = URL::parse(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().text();
    EXPECT_EQ(p->Scheme, c.scheme) << c.in;
    EXPECT_EQ(p->Host, c.host) << c.in;
    EXPECT_EQ(p->Path, c.path) << c.in;
    EXPECT_EQ(p->HasPassword, c.has_password) << c.in;
    EXPECT_EQ(p->Text, c.in);
  }
  for (const char* bad : {"tcp://host:port", "tcp://[::1", "no scheme", "http://a b.com/", "tcp://h:99999",
                          "://x", "1tcp://h", "file:///a%zz", "file:///a%2", "tcp://[]:1", "tcp://a:b:c",
                          "ftp://u:p%@h/", "tcp://h\x01"})
    EXPECT_FALSE(URL::parse(bad)) << bad;
  EXPECT_TRUE(URL::parse("").value().empty());
}

TEST(WgConfigTest, ParsesTheDeviceDump) {
  const std::string k1(64, 'a');
  const std::string k2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string dump =
      "private_key=" + std::string(64, 'e') + "\n"
      "listen_port=51820\n"
      "public_key=" + k1 + "\n"
      "preshared_key=" + std::string(64, '0') + "\n"
      "protocol_version=1\n"
      "endpoint=17\n"
      "last_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=42\n"
      "tx_bytes=18446744073709551615\n"
      "rx_bytes=99\n"
      "persistent_keepalive_interval=25\n"
      "allowed_ip=10.1.0.5/32\n"
      "allowed_ip=fd00::5/128\n"
      "public_key=" + std::string(64, '0') + "\n"
      "allowed_ip=10.9.9.9/32\n"
      "public_key=" + k2 + "\n"
      "endpoint=x17\n"
      "rx_bytes=12abc\n"
      "allowed_ip=10.1.0.6/32,bogus,10.2.0.0/16\n"
      "a=b=c\n"
      "errno=0\n";
  auto m = ParseWgConfig(dump);
  ASSERT_EQ(m.size(), 2u);
  const auto& a = m.at(key::Public::parse(k1).value());
  EXPECT_EQ(a.PresharedKey, std::string(64, '0'));
  EXPECT_EQ(a.ProtocolVersion, 1);
  EXPECT_EQ(a.Endpoint, 17);
  EXPECT_EQ(a.LastHandshakeTimeSec, 1700000000);
  EXPECT_EQ(a.LastHandshakeTimeNsec, 42);
  EXPECT_EQ(a.TxBytes, UINT64_MAX);
  EXPECT_EQ(a.RxBytes, 99u);
  EXPECT_EQ(a.PersistentKeepalive, 25);
  ASSERT_EQ(a.AllowedIP.size(), 2u);
  EXPECT_EQ(a.AllowedIP[0].String(), "10.1.0.5/32");
  EXPECT_EQ(a.AllowedIP[1].String(), "fd00::5/128");

  const auto& b = m.at(key::Public::parse(k2).value());
  EXPECT_EQ(b.Endpoint, 0);   // "x17" does not start with a number
  EXPECT_EQ(b.RxBytes, 12u);  // the number at the start counts
  // The zero-key peer is dropped, and its allowed IP does not leak into b.
  ASSERT_EQ(b.AllowedIP.size(), 2u);
  EXPECT_EQ(b.AllowedIP[0].String(), "10.1.0.6/32");
  EXPECT_EQ(b.AllowedIP[1].String(), "10.2.0.0/16");

  // Texts from the device are carried as they are; bytes that are no UTF-8
  // (found by the fuzzer) are written as U+FFFD instead of failing the report.
  auto odd = ParseWgConfig("public_key=" + k1 + "\npreshared_key=00\xff" "00\n");
  ASSERT_EQ(odd.size(), 1u);
  PeerReport r;
  r.WgConfig = odd;
  std::string once = encode(r);
  EXPECT_NE(once.find("\"preshared_key\":\"00\xEF\xBF\xBD" "00\""), std::string::npos) << once;
  EXPECT_EQ(encode(decode<PeerReport>(once).value()), once);

  EXPECT_TRUE(ParseWgConfig("").empty());
  EXPECT_TRUE(ParseWgConfig("endpoint=5\nallowed_ip=10.0.0.1/32\n").empty());
}

TEST(ForwardRuleTest, TextFormIsItsJson) {
  ForwardRule r;
  r.From = 11;
  r.To = 9007199254740993ull;
  r.Src = URL::parse("tcp://203.0.113.5:2121").value();
  r.Dst = URL::parse("file:///srv/share").value();
  r.Options.Set("scheme", "ftp");
  EXPECT_EQ(r.String(),
            R"({"from":11,"to":9007199254740993,"src":"tcp://203.0.113.5:2121","dst":"file:///srv/share","options":{"scheme":"ftp"}})");
  EXPECT_EQ(r.Options.Get("scheme"), "ftp");
  EXPECT_EQ(r.Options.Get("absent"), "");
  auto back = decode<ForwardRule>(r.String()).value();
  EXPECT_EQ(back.To, r.To);
  EXPECT_EQ(back.Dst.Path, "/srv/share");
  EXPECT_EQ(back.Options, r.Options);
  EXPECT_EQ(ForwardRule().String(), R"({"from":0,"to":0,"src":"","dst":"","options":null})");

  auto bad = decode<ForwardRule>(R"({"dst":"tcp://[::1"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("\"dst\""), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace zenmar::define
