// Decoding rules shared by every record: types, ranges, null, missing and
// unknown keys, error texts.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "define/define.h"

namespace zenmar::define {
namespace {

// Each integer field rejects any number that is not an exact integer in its type's range, and
// every error message names the JSON kind and the target type.
TEST(JsonDecodeTest, IntegersMustFitTheirFieldExactly) {
  struct Case {
    const char* json;
    const char* error;  // substring; nullptr for success
  };
  // Node: id uint64, http_port uint16.  PeerReportNode: pps uint32.  Peer: ip_forward int64.
  const Case node_cases[] = {
      {R"({"id":18446744073709551615})", nullptr},
      {R"({"id":18446744073709551616})", "cannot unmarshal number 1.8446744073709552e+19 into uint64"},
      {R"({"id":-1})", "cannot unmarshal number -1 into uint64"},
      {R"({"id":-0})", "into uint64"},
      {R"({"id":1.5})", "cannot unmarshal number 1.5 into uint64"},
      {R"({"id":1.0})", "into uint64"},
      {R"({"id":1e3})", "into uint64"},
      {R"({"id":"1"})", "cannot unmarshal string into uint64"},
      {R"({"id":true})", "cannot unmarshal bool into uint64"},
      {R"({"id":[1]})", "cannot unmarshal array into uint64"},
      {R"({"http_port":65535})", nullptr},
      {R"({"http_port":70000})", "cannot unmarshal number 70000 into uint16"},
      {R"({"host":5})", "cannot unmarshal number 5 into string"},
      {R"({"public_ipv4":"1.2.3"})", "ParseAddr"},
      {R"({"public_ipv4":7})", "cannot unmarshal number 7 into netip.Addr"},
      {R"([])", "cannot unmarshal array into define.Node"},
      {R"("node")", "cannot unmarshal string into define.Node"},
  };
  // A case with a null error must decode; any other case must fail with a message containing the
  // given substring.
  for (const auto& c : node_cases) {
    auto r = decode<Node>(c.json);
    if (!c.error) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.json << " -> " << r.error().text();
  }
  // 300 does not fit the uint8 that backs NatType4787.
  EXPECT_FALSE(decode<MeshPeerAddress>(R"({"nat_type":300})"));
  // 255 is accepted although no enumerator has that value, because only the underlying range is
  // checked.
  EXPECT_EQ(decode<MeshPeerAddress>(R"({"nat_type":255})").value().NatType, static_cast<NatType4787>(255));
  // 2^32 is one past uint32's range.
  EXPECT_FALSE(decode<PeerReportNode>(R"({"pps":4294967296})"));
  // The most negative int64 is accepted, and one past int64's maximum is rejected.
  EXPECT_EQ(decode<Peer>(R"({"ip_forward":-9223372036854775808})").value().IPForward, INT64_MIN);
  EXPECT_FALSE(decode<Peer>(R"({"ip_forward":9223372036854775808})"));
  // 2^31 must fail, so num_fds cannot hold it.
  EXPECT_FALSE(decode<SysMontor>(R"({"num_fds":2147483648})"));
  // 1e39 exceeds float's maximum and is rejected rather than becoming infinity.
  EXPECT_FALSE(decode<SysMontor>(R"({"mem_percent":1e39})"));
  // An integer JSON number is accepted into a double field.
  EXPECT_EQ(decode<SysMontor>(R"({"cpu_percent":3})").value().CPUPercent, 3.0);
}

TEST(JsonDecodeTest, IdsAbove2To53AreExact) {
  // 2^53 + 1 is the first integer a double cannot hold, so it must stay in nlohmann's integer
  // storage throughout.
  const uint64_t big = (uint64_t{1} << 53) + 1;  // not representable as a double
  auto p = decode<Peer>(R"({"id":9007199254740993,"subnet_id":18446744073709551615})").value();
  EXPECT_EQ(p.ID, big);
  EXPECT_EQ(p.SubnetID, UINT64_MAX);
  // rfind at position 0 checks a prefix: the id is written exactly, followed by the key "name".
  EXPECT_EQ(encode(p).rfind(R"({"id":9007199254740993,"name":"",)", 0), 0u) << encode(p);
}

TEST(JsonDecodeTest, NullMissingAndUnknownKeys) {
  PeerProfile prof;
  prof.Name = "kept";
  prof.ID = 7;
  prof.Online = true;
  prof.Nodes = {Node{}};
  prof.Subnet = Subnet{};
  prof.Email = "a@b";
  // null keeps scalars, empties lists, resets optional records; missing keys
  // keep values; unknown keys are ignored.
  ASSERT_TRUE(decode_into(*parse_json(R"({"name":null,"online":null,"nodes":null,"subnet":null,"extra":{"x":[1,2]},"id":8})"), prof));
  // The null name and online values kept "kept" and true.
  EXPECT_EQ(prof.Name, "kept");
  EXPECT_TRUE(prof.Online);
  // The null list emptied nodes, the null optional subnet was reset, the missing email kept its
  // value and the unknown "extra" key was skipped.
  EXPECT_TRUE(prof.Nodes.empty());
  EXPECT_FALSE(prof.Subnet);
  EXPECT_EQ(prof.Email, "a@b");
  EXPECT_EQ(prof.ID, 8u);

  auto with_null_subnet = decode<PeerProfile>(R"({"id":1,"subnet":null})").value();
  EXPECT_FALSE(with_null_subnet.Subnet.has_value());
  // {} gives a fresh Subnet record whose fields are zero, unlike null, which leaves it absent.
  auto with_subnet = decode<PeerProfile>(R"({"id":1,"subnet":{}})").value();
  ASSERT_TRUE(with_subnet.Subnet.has_value());
  EXPECT_EQ(with_subnet.Subnet->ID, 0u);

  // A record given as null stays as it was.
  Peer p;
  p.Name = "x";
  // A top-level null reaches ObjectReader, which reads no fields.
  ASSERT_TRUE(decode_into(*parse_json("null"), p));
  EXPECT_EQ(p.Name, "x");
  // Time, keys and addresses: null leaves them, "" clears addresses.
  PeerQuality q;
  q.LastCheck = Time::from_unix(5);
  ASSERT_TRUE(decode_into(*parse_json(R"({"last_check":null})"), q));
  EXPECT_EQ(q.LastCheck, Time::from_unix(5));
  Node n;
  n.PublicIPv4 = netip::Addr::v4(1, 2, 3, 4);
  ASSERT_TRUE(decode_into(*parse_json(R"({"public_ipv4":null})"), n));
  EXPECT_EQ(n.PublicIPv4.String(), "1.2.3.4");
  // Unlike null, an empty string clears the address.
  ASSERT_TRUE(decode_into(*parse_json(R"({"public_ipv4":""})"), n));
  EXPECT_FALSE(n.PublicIPv4.is_valid());
}

TEST(JsonDecodeTest, KeysMatchIgnoringCaseWhenNoExactMatch) {
  // "name" matches exactly and wins over "Name". "ID" and "SUBNET_ID" match only when case is
  // ignored.
  auto p = decode<Peer>(R"({"ID":5,"Name":"upper","name":"exact","SUBNET_ID":3})").value();
  EXPECT_EQ(p.ID, 5u);
  EXPECT_EQ(p.Name, "exact");
  EXPECT_EQ(p.SubnetID, 3u);
}

TEST(JsonDecodeTest, ErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Each path reads from the outermost field inward, list indexes included. A top-level error has
  // no field part.
  const Case cases[] = {
      {R"({"subnet":{"nodes":[1,"2"]}})", R"(json: field "subnet.nodes[1]": cannot unmarshal string into uint64)"},
      {R"({"mesh":[{},{"ipv4":"10.1.0.5"}]})", R"(json: field "mesh[1].ipv4": netip.ParsePrefix("10.1.0.5"): no '/')"},
      {R"({"nodes":{}})", R"(json: field "nodes": cannot unmarshal object into list)"},
      {R"({"id":"1"})", R"(json: field "id": cannot unmarshal string into uint64)"},
      {R"(42)", R"(json: cannot unmarshal number 42 into define.PeerProfile)"},
  };
  for (const auto& c : cases) {
    auto r = decode<PeerProfile>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto report = decode<PeerReport>(R"({"mesh":{"12x":{}}})");
  ASSERT_FALSE(report);
  // A map key that fails to parse is named in the path, just as a field is.
  EXPECT_EQ(report.error().text(), R"(json: field "mesh.12x": cannot unmarshal number 12x into uint64)");
  auto syntax = decode<PeerProfile>(R"({"id":)");
  ASSERT_FALSE(syntax);
  // A syntax error keeps nlohmann's exception text after the "json: " prefix.
  EXPECT_EQ(syntax.error().text().rfind("json: [json.exception.parse_error", 0), 0u) << syntax.error().text();
  EXPECT_FALSE(decode<PeerProfile>(""));
  EXPECT_FALSE(decode<PeerProfile>(R"({} {})"));
}

TEST(JsonDecodeTest, MapKeysInTextForms) {
  auto r = decode<PeerReport>(R"({
    "wg_config": {"0101010101010101010101010101010101010101010101010101010101010101": {"endpoint": 17}},
    "mesh": {"9007199254740993": {"mesh_peer_address": {"address": {"2|1.2.3.4:5": {"rtt": 1500000}}}}},
    "nodes": {"+1": {"pps": 3}}
  })");
  // The whole decode fails on the one bad key, even though the other maps are valid.
  ASSERT_FALSE(r);  // "+1" is no unsigned decimal
  r = decode<PeerReport>(R"({
    "wg_config": {"0101010101010101010101010101010101010101010101010101010101010101": {"endpoint": 17}},
    "mesh": {"9007199254740993": {"mesh_peer_address": {"address": {"2|1.2.3.4:5": {"rtt": 1500000}}}}},
    "nodes": {"1": {"pps": 3}}
  })");
  ASSERT_TRUE(r) << r.error().text();
  key::Raw ones;
  ones.fill(1);
  EXPECT_EQ(r->WgConfig.at(key::Public(ones)).Endpoint, 17);
  const auto& addr = r->Mesh.at(9007199254740993ull).MeshPeerAddress.Address;
  ASSERT_EQ(addr.size(), 1u);
  EXPECT_EQ(addr.begin()->first.MarshalText(), "2|1.2.3.4:5");
  // rtt 1500000 is a count of nanoseconds, which equals 1500 microseconds.
  EXPECT_EQ(addr.begin()->second.Rtt, std::chrono::microseconds(1500));
  EXPECT_EQ(r->Nodes.at(1).PPS, 3u);
  // "zz" is not a valid public key text.
  EXPECT_FALSE(decode<PeerReport>(R"({"wg_config":{"zz":{}}})"));
  // "x" is not a decimal type, and the object form fails because an entry must be a JSON string.
  EXPECT_FALSE(decode<PeerReport>(R"({"address_book":["x|1.2.3.4:5"]})"));
  EXPECT_FALSE(decode<PeerReport>(R"({"address_book":[{"addr":"1.2.3.4:5","type":2}]})"));
}

// A float field is written as the double that std::to_chars(float) prints,
// computed without it: the table, then a sweep over the float bit patterns
// against to_chars itself.
TEST(JsonEncodeTest, ShortestFloatIsWhatToCharsPrints) {
  const std::pair<float, double> cases[] = {
      {12.3f, 12.3},       {0.1f, 0.1},      {-0.5f, -0.5},    {0.0f, 0.0},
      {100.0f, 100.0},     {1e10f, 1e10},    {1e30f, 1e30},    {3.4028235e38f, 3.4028235e38},
      {1e-45f, 1e-45},     {33559088.0f, 33559088.0},  // exact in fixed notation, not 33559090
      {123456792.0f, 123456792.0}, {16777216.0f, 16777216.0},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(json_detail::shortest_float(f), want) << f;
  int compared = 0;
  // With a stride of 4099 over 2^32 patterns, about 1,047,800 are tried. About 4,000 of them are
  // infinities or NaNs and are skipped, which leaves more than the million checked below.
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4099) {
    const auto u = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &u, sizeof f);
    if (!std::isfinite(f)) continue;
    char buf[64];
    // The last byte is kept free for the terminator that strtod needs.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, f);
    ASSERT_EQ(ec, std::errc());
    *end = '\0';
    ASSERT_EQ(json_detail::shortest_float(f), std::strtod(buf, nullptr)) << buf;
    ++compared;
  }
  EXPECT_GT(compared, 1000000);
}

TEST(JsonEncodeTest, FloatsAndInvalidText) {
  SysMontor m;
  m.MemPercent = 12.3f;
  m.CPUPercent = 0.25;
  // Record keys follow to_json's order, not sorted order. 12.3f is written as 12.3, and the empty
  // mem_info is written as null.
  EXPECT_EQ(encode(m),
            R"({"cpu_percent":0.25,"mem_percent":12.3,"mem_info":null,"num_fds":0,"num_gc":0,"num_goroutine":0,"num_threads":0})");
  Peer p;
  p.Name = std::string("a\xff") + "b";
  // The invalid byte 0xFF becomes the UTF-8 bytes of U+FFFD instead of making dump throw.
  EXPECT_NE(encode(p).find("\"a\xEF\xBF\xBD" "b\""), std::string::npos);  // U+FFFD, no throw
}

}  // namespace
}  // namespace zenmar::define
