/*
 * Tests the SDP wire form and its refusal of bad input, then the signaling offer payload, its
 * parse errors, and make_offer's walk over nodes. sample() gives one SDP used for the round trips.
 * ScriptedSender answers each node from a map, records the order in which nodes were asked and the
 * last payload sent, and asserts that a deadline came with each request. With it, the order, the
 * node marks and the error text of make_offer can be checked case by case.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "p2p/sdp.h"
#include "p2p/signaling.h"

namespace zenmar::p2p {
namespace {

// 64 lower-case hex digits, the length a public key must have to parse.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

SDP sample() {
  SDP s;
  s.PublicKey = *key::Public::parse(kKey);
  s.NatType = define::NatType4787::EndpointIndependent;
  s.Address = {*define::AddressBook::parse("2|1.2.3.4:41641"), *define::AddressBook::parse("1|[2001:db8::1]:5")};
  return s;
}

TEST(SDP, WireFormExactAndRoundTrips) {
  EXPECT_EQ(encode_sdp(sample()),
            R"({"public_key":")" + kKey + R"(","nat_type":1,"address_book":["2|1.2.3.4:41641","1|[2001:db8::1]:5"]})");
  EXPECT_EQ(*decode_sdp(encode_sdp(sample())), sample());
  // A book never saved goes out as null.
  EXPECT_EQ(encode_sdp(SDP{}), R"({"public_key":")" + std::string(64, '0') + R"(","nat_type":0,"address_book":null})");
}

TEST(SDP, DecodeToleratesMissingAndUnknownKeys) {
  // "extra" is ignored, and the upper-case "NAT_TYPE" still matches nat_type through the
  // case-insensitive key lookup.
  auto s = decode_sdp(R"({"extra":[1,2],"NAT_TYPE":2})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->PublicKey.is_zero());
  EXPECT_EQ(s->NatType, define::NatType4787::EndpointDependent);
  EXPECT_TRUE(s->Address.empty());
}

TEST(SDP, HostileInputIsRefused) {
  std::string many = "[";
  // i runs 0 to 64 inclusive, giving 65 entries, one more than kMaxAddressBook allows.
  for (int i = 0; i <= 64; ++i) many += std::string(i ? "," : "") + "\"2|1.1.1.1:" + std::to_string(i + 1) + "\"";
  many += "]";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"short key", R"({"public_key":"0123"})"},
      {"63 digits", R"({"public_key":")" + kKey.substr(1) + R"("})"},
      {"65 digits", R"({"public_key":")" + kKey + R"(0"})"},
      {"non-hex key", R"({"public_key":")" + std::string(63, 'a') + R"(g"})"},
      {"empty key", R"({"public_key":""})"},
      {"key as number", R"({"public_key":12})"},
      {"nat type 3", R"({"nat_type":3})"},
      {"nat type 256", R"({"nat_type":256})"},
      {"nat type -1", R"({"nat_type":-1})"},
      {"nat type text", R"({"nat_type":"1"})"},
      {"book entry without bar", R"({"address_book":["1.2.3.4:5"]})"},
      {"book entry bad type", R"({"address_book":["x|1.2.3.4:5"]})"},
      {"book entry number", R"({"address_book":[7]})"},
      {"book as object", R"({"address_book":{"a":1}})"},
      {"book too long", R"({"address_book":)" + many + "}"},
      {"not an object", R"([1,2])"},
      {"null", "null"},
      {"truncated", R"({"nat_type":1)"},
  };
  // Every row must fail to decode.
  for (const auto& [name, text] : cases) EXPECT_FALSE(decode_sdp(text)) << name;
}

TEST(SDP, UnparsableAddressIsKeptAbsentForTheMeshToDrop) {
  // The entry type parses but its address does not; decoding still succeeds, and the entry keeps
  // an invalid address.
  auto s = decode_sdp(R"({"address_book":["2|not-an-address"]})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Address.size(), 1u);
  EXPECT_FALSE(s->Address[0].Addr.is_valid());
}

TEST(Signaling, OfferPayloadRoundTrip) {
  std::string payload = offer_payload(0x0102030405060708ULL, sample());
  // Head bytes: offer header 0, then the peer id big-endian, 01 through 08.
  EXPECT_EQ(payload.substr(0, 9), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08", 9));
  // Trailing bytes are tolerated because the offer body is read only up to the end of its first
  // JSON value.
  auto got = parse_offer(payload + "trailing bytes after the value");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->from, 0x0102030405060708ULL);
  EXPECT_EQ(got->sdp, sample());
}

TEST(Signaling, MalformedPayloadErrors) {
  // Only error prefixes are compared. Four id bytes after the header give "unexpected EOF" and
  // none give plain "EOF". A full head with an empty body, a 4-digit key or NAT type 9 fails the
  // SDP decode.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty signaling"},
      {std::string("\x01", 1) + std::string(8, '\0') + "{}", "undefined signaling"},
      {std::string("\x00\x00\x00\x00\x01", 5), "read peer id fail: unexpected EOF"},
      {std::string("\x00", 1), "read peer id fail: EOF"},
      {std::string(9, '\0') + "{\"public_key\":\"12\"}", "decode addr fail: "},
      {std::string(9, '\0'), "decode addr fail: "},
      {std::string(9, '\0') + "{\"nat_type\":9}", "decode addr fail: "},
  };
  for (const auto& [payload, want] : cases) {
    auto got = parse_offer(payload);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().text().substr(0, want.size()), want);
  }
}

TEST(Signaling, BadAnswerCarriesReplyText) {
  auto got = parse_answer("oops");
  ASSERT_FALSE(got);
  // The reply text follows the decoding error after ": ".
  EXPECT_NE(got.error().text().find(": oops"), std::string::npos);
}

// A sender whose reply per node is scripted; an absent script is an error.
struct ScriptedSender : SignalingSender {
  std::map<uint64_t, std::string> replies;
  std::vector<uint64_t> asked;
  std::string last_payload;
  Result<std::string> request(const Context& ctx, uint64_t node, std::string_view payload) override {
    EXPECT_TRUE(ctx.deadline().has_value());
    asked.push_back(node);
    last_payload = std::string(payload);
    auto it = replies.find(node);
    // A node with no scripted reply fails the way a timed-out request would.
    if (it == replies.end()) return base::fail(Error("request timeout"));
    return it->second;
  }
};

TEST(Signaling, MakeOfferTriesNodesInOrder) {
  const std::vector<uint64_t> nodes = {1, 2, 3};
  struct Case {
    const char* name;
    std::map<uint64_t, std::string> replies;
    std::vector<uint64_t> asked;
    std::vector<std::pair<uint64_t, bool>> marks;
    std::string error;  // empty: success
  };
  // "second of three": node 1 fails and is marked bad, node 2 answers and is marked good, node 3
  // is never asked. "peer not found" replies, even with a prefix, mark nothing, and the error
  // names the last node tried. "bad answer" shows a node is marked good before its reply is
  // decoded.
  const std::vector<Case> cases = {
      {"second of three", {{2, encode_sdp(sample())}}, {1, 2}, {{1, false}, {2, true}}, ""},
      {"peer not found everywhere",
       {{1, "peer not found"}, {2, "x peer not found"}, {3, "peer not found"}},
       {1, 2, 3},
       {},
       "peer not found, node: 3 pid: 77"},
      {"all fail", {}, {1, 2, 3}, {{1, false}, {2, false}, {3, false}}, "request timeout"},
      {"bad answer", {{1, "{"}}, {1}, {{1, true}}, ": {"},
  };
  for (const auto& c : cases) {
    ScriptedSender s;
    s.replies = c.replies;
    std::vector<std::pair<uint64_t, bool>> marks;
    auto got = make_offer(Context::background(), s, nodes, 77, sample(),
                          [&](uint64_t n, bool ok) { marks.emplace_back(n, ok); });
    EXPECT_EQ(s.asked, c.asked) << c.name;
    EXPECT_EQ(marks, c.marks) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, sample());
      EXPECT_EQ(s.last_payload, offer_payload(77, sample()));
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << c.name << ": " << got.error().text();
    }
  }
  ScriptedSender none;
  // With no nodes, make_offer fails before sending anything.
  auto got = make_offer(Context::background(), none, {}, 77, sample(), [](uint64_t, bool) {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "node not found");
  EXPECT_TRUE(none.asked.empty());
}

}  // namespace
}  // namespace zenmar::p2p
