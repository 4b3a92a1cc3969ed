// NAT-PMP and PCP messages: requests byte for byte, answers of every length
// and kind, error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "portmapper/errors.h"
#include "portmapper/answers_test_util.h"
#include "portmapper/pcp.h"
#include "portmapper/pmp.h"

namespace zenmar::portmapper {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::pcp_map_answer;
using testing::pmp_answer;

// The 16-byte IPv4-mapped IPv6 form (ten zero bytes, two 0xff bytes, then the four IPv4 bytes) of
// 203.0.113.5. MapAnswers expects it back as a plain IPv4 endpoint.
const Bytes kMapped203 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 5};

// Pins the NAT-PMP requests. The public-address request is just version 0 and opcode 0. A mapping
// request is version, opcode 1, two reserved bytes, then internal port, external port and
// lifetime, all big-endian.
TEST(PmpRequest, BytesOnTheWire) {
  auto pub = build_pmp_request_public_addr();
  EXPECT_EQ(Bytes({0, 0}), Bytes(pub.begin(), pub.end()));
  auto m = build_pmp_request_mapping_packet(41641, 0xBEEF, 7200);
  // Worked: 41641 is 0xA2A9, 0xBEEF is written as is, and 7200 seconds is the four bytes
  // 0x00001C20.
  EXPECT_EQ(Bytes({0, 1, 0, 0, 0xA2, 0xA9, 0xBE, 0xEF, 0, 0, 0x1C, 0x20}), Bytes(m.begin(), m.end()));
  // A lifetime of 0 releases a mapping and is encoded like any other lifetime.
  auto rel = build_pmp_request_mapping_packet(1, 2, 0);
  EXPECT_EQ(Bytes({0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0}), Bytes(rel.begin(), rel.end()));
}

TEST(PmpResponse, PublicAddressAndMapping) {
  // pmp_answer takes opcode, result code, seconds since epoch and the opcode's tail. For opcode
  // 128 that tail is the four public address bytes.
  auto pub = parse_pmp_response(pmp_answer(128, 0, 77, {203, 0, 113, 5}));
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_EQ(128, pub->OpCode);
  EXPECT_EQ(PmpResultCode::OK, pub->ResultCode);
  EXPECT_EQ(77u, pub->SecondsSinceEpoch);
  EXPECT_EQ("203.0.113.5", pub->PublicAddr.String());

  // For opcode 129 the tail is internal port 0xA2A9 (41641), external port 0xA2AA (41642) and
  // lifetime 0x00001C20 (7200).
  auto map = parse_pmp_response(pmp_answer(129, 0, 0x01020304, {0xA2, 0xA9, 0xA2, 0xAA, 0, 0, 0x1C, 0x20}));
  ASSERT_TRUE(map);
  EXPECT_EQ(0x01020304u, map->SecondsSinceEpoch);
  EXPECT_EQ(41641, map->InternalPort);
  EXPECT_EQ(41642, map->ExternalPort);
  EXPECT_EQ(7200u, map->MappingValidSeconds);

  // A refusal still parses; the result code is the caller's business.
  auto refused = parse_pmp_response(pmp_answer(129, 2, 0, Bytes(8, 0)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(PmpResultCode::NotAuthorized, refused->ResultCode);
}

// Every length from 0 to 70 for each interesting first two bytes: exactly the
// documented lengths parse, nothing reads past the end.
TEST(PmpResponse, EveryLength) {
  struct Case {
    uint8_t version, op;
    std::vector<std::size_t> good;  // lengths that parse
  };
  // Lengths from 12 up to the 70 the loop tries: an answer with no known body is accepted at any
  // length from 12 bytes on.
  std::vector<std::size_t> at_least_12;
  for (std::size_t n = 12; n <= 70; ++n) at_least_12.push_back(n);
  // Known answers must have exactly their size (12 bytes for 128, 16 for 129). A version other
  // than 0 rejects every length.
  const Case cases[] = {
      {0, 128, {12}},
      {0, 129, {16}},
      {0, 130, at_least_12},  // unknown opcode: common fields only
      {0, 0, at_least_12},    // a request echoed back
      {1, 128, {}},         // wrong version
      {2, 129, {}},
  };
  for (const auto& c : cases) {
    // Filling with 0xAB keeps every unset field non-zero. Only the bytes the length allows are
    // set, so a short buffer carries just its prefix: version, opcode, and the result code zeroed
    // when n > 3.
    for (std::size_t n = 0; n <= 70; ++n) {
      Bytes b(n, 0xAB);
      if (n > 0) b[0] = c.version;
      if (n > 1) b[1] = c.op;
      if (n > 3) b[2] = b[3] = 0;
      bool want = std::find(c.good.begin(), c.good.end(), n) != c.good.end();
      auto res = parse_pmp_response(b);
      EXPECT_EQ(want, res.has_value()) << "version " << int(c.version) << " op " << int(c.op) << " len " << n;
      if (!res) {
        // Every rejection carries the same text, whatever the reason.
        EXPECT_EQ("invalid NAT-PMP response", res.error().text());
      }
    }
  }
}

// String() names known codes and otherwise falls back to the type name with the number in
// parentheses. 65535 checks the top of the uint16_t range.
TEST(PmpResultCode, Names) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0, "OK"},           {1, "UnsupportedVersion"}, {2, "NotAuthorized"},         {3, "NetworkFailure"},
      {4, "OutOfResources"}, {5, "UnsupportedOpcode"}, {6, "pmpResultCode(6)"}, {65535, "pmpResultCode(65535)"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(name, String(static_cast<PmpResultCode>(code)));
  // PCP codes follow the same scheme: 2 and 12 have names, 8 does not.
  EXPECT_EQ("OK", String(PcpResultCode::OK));
  EXPECT_EQ("NotAuthorized", String(static_cast<PcpResultCode>(2)));
  EXPECT_EQ("AddressMismatch", String(static_cast<PcpResultCode>(12)));
  EXPECT_EQ("pcpResultCode(8)", String(static_cast<PcpResultCode>(8)));
}

// Pins a PCP MAP request byte for byte; the trailing comments in `want` give each field. Ports
// 41641 and 41642 appear as 0xA2A9 and 0xA2AA. Both IPv4 addresses are written in IPv4-mapped
// form.
TEST(PcpRequest, ReleaseBytes) {
  const std::array<uint8_t, 12> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto pkt = build_pcp_request_mapping_packet(netip::Addr::v4(192, 168, 77, 2), 41641, 41642, 0,
                                              netip::Addr::v4(203, 0, 113, 5), nonce);
  Bytes want = {2, 1, 0, 0, 0, 0, 0, 0,                          // version, MAP, reserved, lifetime 0
                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 77, 2,  // client address
                1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,           // nonce
                17, 0, 0, 0,                                     // UDP, reserved
                0xA2, 0xA9, 0xA2, 0xAA,                          // internal, external port
                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 5};
  EXPECT_EQ(want, Bytes(pkt.begin(), pkt.end()));

  // Fresh nonce per packet; an unknown external address is all zeros.
  auto a = build_pcp_request_mapping_packet(netip::Addr::v4(10, 0, 0, 2), 1, 0, 0, netip::Addr());
  auto b = build_pcp_request_mapping_packet(netip::Addr::v4(10, 0, 0, 2), 1, 0, 0, netip::Addr());
  EXPECT_NE(Bytes(a.begin() + 24, a.begin() + 36), Bytes(b.begin() + 24, b.begin() + 36));
  EXPECT_EQ(Bytes(16, 0), Bytes(a.begin() + 44, a.end()));
}

// The common header is 24 bytes. Version is at byte 0, opcode at byte 1 and result code at byte 3.
// Lifetime is bytes 4–7 and epoch bytes 8–11, big-endian; setting only their last bytes gives 120
// and 5. 0x81 is opcode 1 with the high bit set.
TEST(PcpResponse, CommonHeader) {
  Bytes h(24, 0);
  h[0] = 2;
  h[1] = 0x81;
  h[3] = 12;
  h[7] = 120;
  h[11] = 5;
  PcpResponse res;
  ASSERT_TRUE(parse_pcp_response(h, &res));
  EXPECT_EQ(0x81, res.OpCode);
  EXPECT_EQ(PcpResultCode::AddressMismatch, res.ResultCode);
  EXPECT_EQ(120u, res.Lifetime);
  EXPECT_EQ(5u, res.Epoch);
  // One byte short of 24, or a version other than 2, fails.
  EXPECT_FALSE(parse_pcp_response(Bytes(h.begin(), h.begin() + 23), &res));
  h[0] = 1;
  EXPECT_FALSE(parse_pcp_response(h, &res));
}

TEST(PcpResponse, MapAnswers) {
  // pcp_map_answer takes result code, lifetime, external port and the 16 external address bytes.
  // It builds a 60-byte MAP answer.
  auto ok = parse_pcp_map_response(pcp_map_answer(0, 7200, 41642, kMapped203));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ("203.0.113.5:41642", ok->external.String());
  // The mapped address comes back unmapped, as IPv4.
  EXPECT_TRUE(ok->external.addr().is_4());
  EXPECT_EQ(7200u, ok->lifetime_sec);

  // A real IPv6 address passes through and prints in brackets.
  Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto six = parse_pcp_map_response(pcp_map_answer(0, 60, 1000, v6));
  ASSERT_TRUE(six);
  EXPECT_EQ("[2001:db8::1]:1000", six->external.String());

  // Longer answers (options after the MAP body) are fine.
  auto longer = pcp_map_answer(0, 60, 1000, kMapped203);
  // Bytes past the 60-byte MAP body are ignored.
  longer.resize(100, 0);
  EXPECT_TRUE(parse_pcp_map_response(longer));

  struct Bad {
    Bytes pkt;
    std::string text;
  };
  const Bytes good = pcp_map_answer(0, 60, 1, kMapped203);
  auto wrong_version = good;
  wrong_version[0] = 0;
  // Result code 2 has its own text, and other non-zero codes report their number. A wrong version
  // gives the header text. 59 bytes is one short of a full MAP answer.
  const Bad bad[] = {
      {pcp_map_answer(2, 0, 0, kMapped203), "PCP is implemented but not enabled in the router"},
      {pcp_map_answer(8, 0, 0, kMapped203), "PCP response not ok, code 8"},
      {pcp_map_answer(1, 0, 0, kMapped203), "PCP response not ok, code 1"},
      {wrong_version, "Invalid PCP common header"},
      {Bytes(good.begin(), good.begin() + 59), "Does not appear to be PCP MAP response"},
  };
  for (const auto& c : bad) {
    auto res = parse_pcp_map_response(c.pkt);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(c.text, res.error().text());
  }
  // Every length below 60 fails with the same text, whatever the bytes.
  for (std::size_t n = 0; n < 60; ++n) {
    auto res = parse_pcp_map_response(Bytes(good.begin(), good.begin() + n));
    ASSERT_FALSE(res);
    EXPECT_EQ("Does not appear to be PCP MAP response", res.error().text()) << n;
  }
}

// The wrapper prefixes the cause's text. base::is sees through it to the cause, and NoMappingCause
// returns that cause.
TEST(NoMapping, WrapsItsCause) {
  auto err = NoMappingError(ErrNoServices());
  EXPECT_EQ("no NAT mapping available: no port mapping services were found", err.text());
  EXPECT_TRUE(IsNoMappingError(err));
  EXPECT_TRUE(base::is(err, ErrNoServices()));
  EXPECT_FALSE(base::is(err, ErrGatewayRange()));
  EXPECT_TRUE(NoMappingCause(err).same(ErrNoServices()));
  // The bare cause is not itself a no-mapping error.
  EXPECT_FALSE(IsNoMappingError(ErrNoServices()));
  // Wrapped once more by a caller, it is still recognised.
  auto outer = base::errorf("portmap: %w", err);
  EXPECT_TRUE(IsNoMappingError(outer));
}

}  // namespace
}  // namespace zenmar::portmapper
