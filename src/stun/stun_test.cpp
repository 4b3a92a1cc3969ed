/*
 * Tests the STUN codec against the RFC 5769 vectors and against hand-built datagrams. It covers
 * the checksum functions, response parsing, request layout and round trip, the Is classifier,
 * binding-request checks and the family-to-length helper. The message and attr helpers write
 * headers and attributes byte by byte, so a test can corrupt or misplace a single field. Each
 * table then compares either the parsed value or the error text, which lets one table hold both
 * accepted and rejected input.
 */
#include "stun/stun.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace zenmar::stun {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 5769 test vectors (section 2.1 to 2.3).
const Bytes kRfcRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
const Bytes kRfcResponse4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
const Bytes kRfcResponse6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};
// Transaction ID that all three vectors carry in header bytes 8..19.
const TxID kRfcTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Big-endian value of the last four bytes, which is the value of a trailing FINGERPRINT attribute.
// last(4) requires b to hold at least four bytes.
uint32_t last_u32(const Bytes& b) {
  base::ByteReader r(std::span<const uint8_t>(b).last(4));
  return r.u32be();
}

TEST(StunFingerprint, MatchesCrc32CheckValueAndRfc5769Vectors) {
  const std::string check = "123456789";
  // The CRC-32 of "123456789" must equal the well-known check value, which pins crc32 to the
  // common polynomial.
  EXPECT_EQ(detail::crc32(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xCBF43926u);
  for (const Bytes* v : {&kRfcRequest, &kRfcResponse4, &kRfcResponse6}) {
    // Each fingerprint covers everything before the 8-byte FINGERPRINT attribute (4 bytes of head
    // plus 4 of value) and must equal the value stored in it.
    EXPECT_EQ(detail::fingerPrint(std::span<const uint8_t>(*v).first(v->size() - 8)), last_u32(*v));
  }
}

TEST(StunResponse, Rfc5769Vectors) {
  auto r4 = ParseResponse(kRfcResponse4);
  ASSERT_TRUE(r4) << r4.error().text();
  EXPECT_EQ(r4->tx, kRfcTx);
  EXPECT_EQ(r4->addr.String(), "192.0.2.1:32853");
  auto r6 = ParseResponse(kRfcResponse6);
  ASSERT_TRUE(r6) << r6.error().text();
  // The IPv6 form prints the address in brackets before the port; the IPv4 form has no brackets.
  EXPECT_EQ(r6->addr.String(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  // The RFC's request is a STUN request, but not ours.
  EXPECT_TRUE(Is(kRfcRequest));
  auto req = ParseBindingRequest(kRfcRequest);
  ASSERT_FALSE(req);
  // ParseBindingRequest gets past the header and the attribute walk and fails only on SOFTWARE,
  // while ParseResponse rejects the same bytes on their message type.
  EXPECT_TRUE(is(req.error(), ErrNonSoftware()));
  EXPECT_TRUE(is(ParseResponse(kRfcRequest).error(), ErrNotResponse()));
}

TEST(StunRequest, LayoutIsExact) {
  const TxID tx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto req = Request(tx);
  // Layout: binding request type, length 20 (12 for SOFTWARE as a 4-byte head plus 8-byte value, 8
  // for FINGERPRINT), cookie, tx, SOFTWARE, then the FINGERPRINT head. Its 4-byte value follows,
  // for 40 bytes in all.
  const Bytes head = {0x00, 0x01, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42, 1,    2,    3,    4,    5,    6,    7,    8,
                      9,    10,   11,   12,   0x80, 0x22, 0x00, 0x08, 'z',  'e',  'n',  'm',  'a',  'r',  's',  'v',
                      0x80, 0x28, 0x00, 0x04};
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 36), head);
  Bytes all(req.begin(), req.end());
  // The fingerprint is the CRC-32 of bytes 0..31, everything before the FINGERPRINT attribute,
  // XORed with a fixed constant.
  EXPECT_EQ(last_u32(all), detail::crc32(std::span<const uint8_t>(req).first(32)) ^ 0x5354554Eu);
  EXPECT_TRUE(Is(req));
  EXPECT_NE(NewTxID(), NewTxID());
}

TEST(StunRequest, OwnRequestRoundTripsAndEveryCoveredByteIsChecked) {
  const TxID tx = NewTxID();
  auto req = Request(tx);
  auto back = ParseBindingRequest(req);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, tx);
  // Bytes 0..19 that keep it a binding request with the cookie (the length
  // field is not consulted, so only the fingerprint catches it), and bytes
  // of the attributes, whose own checks come first.
  const std::pair<std::size_t, const Error*> cases[] = {
      {2, &ErrBogusFingerprint()},  {3, &ErrBogusFingerprint()},  {8, &ErrBogusFingerprint()},
      {13, &ErrBogusFingerprint()}, {19, &ErrBogusFingerprint()},
      {20, &ErrNonSoftware()},     // type 0x8122: no SOFTWARE left
      {22, &ErrMalformedAttrs()},  // length 0x0108 runs past the end
      {24, &ErrNonSoftware()},     {31, &ErrNonSoftware()},
  };
  // Each case flips the low bit of one byte in a valid request and expects the error from the
  // first check that this change trips.
  for (auto [i, want] : cases) {
    // A fresh copy per case, so only one byte differs from req.
    auto bad = req;
    bad[i] ^= 0x01;
    auto got = ParseBindingRequest(bad);
    ASSERT_FALSE(got) << "byte " << i;
    EXPECT_TRUE(is(got.error(), *want)) << "byte " << i << ": " << got.error().text();
  }
  auto bad = req;
  // Byte 39 is the last byte of the fingerprint value. Flipping its high bit covers a bit that the
  // low-bit loop never touches.
  bad[39] ^= 0x80;
  EXPECT_TRUE(is(ParseBindingRequest(bad).error(), ErrBogusFingerprint()));
}

// A hand-built message: header (type, given attributes, length from their
// size unless overridden) and raw attribute bytes.
Bytes message(uint16_t type, const TxID& tx, const Bytes& attrs, int length = -1) {
  Bytes out;
  base::ByteWriter w(out);
  w.u16be(type);
  // A negative length means attrs.size(). An explicit length lets a test declare more or fewer
  // bytes than actually follow. Either value is cast to 16 bits, so sizes above 65535 wrap.
  w.u16be(length < 0 ? static_cast<uint16_t>(attrs.size()) : static_cast<uint16_t>(length));
  w.u32be(kMagicCookie);
  w.bytes(tx);
  w.bytes(attrs);
  return out;
}
Bytes attr(uint16_t type, const Bytes& value, std::size_t pad_to = 0) {
  Bytes out;
  base::ByteWriter w(out);
  w.u16be(type);
  w.u16be(static_cast<uint16_t>(value.size()));
  w.bytes(value);
  // Rounds the value up to a four-byte boundary: a 3-byte value gives (3 + 3) / 4 * 4 = 4, so one
  // zero is written. A non-zero pad_to sets this padded size directly and must be at least
  // value.size().
  std::size_t padded = pad_to ? pad_to : (value.size() + 3) / 4 * 4;
  w.zeros(padded - value.size());
  return out;
}
// a is taken by value, so a chain like m1 + soft + x1 builds new buffers and leaves the named
// operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// XOR-MAPPED-ADDRESS value for IPv4 address a.b.c.d and port.
Bytes xor4(const TxID&, std::array<uint8_t, 4> ip, uint16_t port) {
  // These are the cookie bytes. The port is XORed with the first two and each IPv4 byte with its
  // matching one, after a zero byte and family 1.
  const uint8_t c[4] = {0x21, 0x12, 0xA4, 0x42};
  return {0, 1, static_cast<uint8_t>((port >> 8) ^ 0x21), static_cast<uint8_t>((port & 0xFF) ^ 0x12),
          static_cast<uint8_t>(ip[0] ^ c[0]), static_cast<uint8_t>(ip[1] ^ c[1]), static_cast<uint8_t>(ip[2] ^ c[2]),
          static_cast<uint8_t>(ip[3] ^ c[3])};
}
Bytes plain4(std::array<uint8_t, 4> ip, uint16_t port) {
  // Same layout as xor4 but with port and address in the clear; the cast keeps only the port's low
  // byte.
  return {0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), ip[0], ip[1], ip[2], ip[3]};
}
// ::ffff:192.0.2.1 port 3478 as MAPPED-ADDRESS.
Bytes plain_mapped6() {
  // Family 2, port 0x0D96 = 13 * 256 + 150 = 3478, then a 16-byte address of ten zeros, FF FF and
  // the four IPv4 bytes: 20 bytes in all.
  Bytes v = {0, 2, 0x0D, 0x96};
  for (int i = 0; i < 10; ++i) v.push_back(0);
  v.push_back(0xFF);
  v.push_back(0xFF);
  for (uint8_t b : {192, 0, 2, 1}) v.push_back(b);
  return v;
}

TEST(StunResponse, Cases) {
  const TxID tx = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  // x1 is 12 bytes (a 4-byte head plus an 8-byte value), which later cases use to set header
  // lengths.
  const Bytes x1 = attr(kAttrXorMappedAddress, xor4(tx, {198, 51, 100, 7}, 4242));
  const Bytes xold = attr(kAttrXorMappedAddressOld, xor4(tx, {198, 51, 100, 8}, 4243));
  const Bytes m1 = attr(kAttrMappedAddress, plain4({203, 0, 113, 9}, 99));
  const Bytes soft = attr(kAttrSoftware, {'a', 'b', 'c'});  // padded 3 -> 4
  struct Case {
    const char* name;
    Bytes datagram;
    const char* want;  // address text, or the error text
  };
  // Cases cover precedence between address attributes, the header length against the datagram
  // size, the bounds of the attribute walk, address value checks and the message type. Every
  // malformed input gives the same error text, whatever the fault.
  const Case cases[] = {
      {"xor and mapped: xor wins", message(kBindingSuccess, tx, m1 + soft + x1), "198.51.100.7:4242"},
      {"old xor code point", message(kBindingSuccess, tx, xold), "198.51.100.8:4243"},
      {"later xor overwrites earlier", message(kBindingSuccess, tx, x1 + xold), "198.51.100.8:4243"},
      {"mapped only", message(kBindingSuccess, tx, soft + m1), "203.0.113.9:99"},
      {"mapped 4in6 comes back as IPv4", message(kBindingSuccess, tx, attr(kAttrMappedAddress, plain_mapped6())),
       "192.0.2.1:3478"},
      {"neither", message(kBindingSuccess, tx, soft), "STUN response has malformed attributes"},
      {"no attributes", message(kBindingSuccess, tx, {}), "STUN response has malformed attributes"},
      {"header length beyond datagram", message(kBindingSuccess, tx, x1, static_cast<int>(x1.size()) + 4),
       "STUN response has malformed attributes"},
      {"trailing bytes after declared length ignored",
       message(kBindingSuccess, tx, x1 + Bytes{1, 2, 3}, static_cast<int>(x1.size())), "198.51.100.7:4242"},
      {"padded length past the end though value fits",
       message(kBindingSuccess, tx, x1 + Bytes{0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c'}),
       "STUN response has malformed attributes"},
      {"attribute head cut short", message(kBindingSuccess, tx, x1 + Bytes{0x00, 0x20}),
       "STUN response has malformed attributes"},
      {"xor value shorter than 4", message(kBindingSuccess, tx, attr(kAttrXorMappedAddress, {0, 1, 2})),
       "STUN response has malformed attributes"},
      {"xor unknown family", message(kBindingSuccess, tx, attr(kAttrXorMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4})),
       "STUN response has malformed attributes"},
      {"xor IPv6 family with 4 address bytes", message(kBindingSuccess, tx, attr(kAttrXorMappedAddress, {0, 2, 0, 1, 1, 2, 3, 4})),
       "STUN response has malformed attributes"},
      {"broken mapped spoils a good xor", message(kBindingSuccess, tx, x1 + attr(kAttrMappedAddress, {0, 1, 0})),
       "STUN response has malformed attributes"},
      {"a request is not a response", message(kBindingRequest, tx, x1), "STUN packet is not a response"},
      {"error response", message(0x0111, tx, x1), "STUN packet is not a response"},
  };
  for (const auto& c : cases) {
    auto got = ParseResponse(c.datagram);
    // Holds either the address or the error text, so each case has one expected string.
    const std::string text = got ? got->addr.String() : got.error().text();
    EXPECT_EQ(text, c.want) << c.name;
    if (got) {
      // On success the transaction ID must equal the one written into the header.
      EXPECT_EQ(got->tx, tx) << c.name;
    }
  }
}

TEST(StunIs, Classifier) {
  const auto req = Request(NewTxID());
  Bytes b(req.begin(), req.end());
  struct Case {
    const char* name;
    Bytes datagram;
    bool want;
  };
  Bytes nineteen(b.begin(), b.begin() + 19);
  Bytes twenty(b.begin(), b.begin() + 20);
  Bytes top = b;
  // 0x40 sets the second-highest bit of the message type, which must be zero for STUN, though the
  // rest is a valid request.
  top[0] = 0x40;
  Bytes cookie = b;
  // Flips one bit in the cookie's last byte.
  cookie[7] ^= 1;
  // A ping probe: 00 00 F0 9F 91 8B ... (bytes 4..7 are 91 8B 00 00).
  Bytes probe = {0, 0, 0xF0, 0x9F, 0x91, 0x8B, 0, 0};
  // Padding to 28 bytes gets the probe past the length check, so it fails only on the cookie.
  probe.resize(28, 0xAB);
  const Case cases[] = {{"request", b, true},        {"19 bytes", nineteen, false}, {"header only", twenty, true},
                        {"first byte 0x40", top, false}, {"no cookie", cookie, false}, {"ping probe", probe, false},
                        {"empty", {}, false}};
  for (const auto& c : cases) EXPECT_EQ(Is(c.datagram), c.want) << c.name;
  // Below 20 bytes there is no full header, so ParseResponse fails at the classification step.
  EXPECT_TRUE(is(ParseResponse(nineteen).error(), ErrNotSTUN()));
  EXPECT_EQ(ParseBindingRequest(top).error().text(), "response is not a STUN packet");
}

TEST(StunBindingRequest, Cases) {
  const TxID tx = NewTxID();
  const Bytes soft = attr(kAttrSoftware, {'z', 'e', 'n', 'm', 'a', 'r', 's', 'v'});
  const Bytes other = attr(kAttrSoftware, {'z', 'e', 'n', 'm', 'a', 'r', 's', 'w'});
  // A request ending in a correct fingerprint of whatever precedes it.
  auto with_fingerprint = [&](Bytes attrs) {
    // The header length already counts the 8 FINGERPRINT bytes appended below. The fingerprint is
    // computed over this header with its final length, so any attrs get a correct one.
    Bytes m = message(kBindingRequest, tx, attrs, static_cast<int>(attrs.size() + 8));
    Bytes fp;
    base::ByteWriter w(fp);
    w.u16be(kAttrFingerprint);
    w.u16be(4);
    w.u32be(detail::fingerPrint(m));
    return m + fp;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    const char* want_err;  // nullptr: accepted
  };
  // "walk fault" leaves one byte, too short for an attribute head, and has no fingerprint either.
  // It shows the walk fails before the fingerprint is looked for.
  const Case cases[] = {
      {"ours, built by hand", with_fingerprint(soft), nullptr},
      {"ours with an extra attribute first", with_fingerprint(attr(0x0024, {1, 2, 3, 4}) + soft), nullptr},
      {"other software", with_fingerprint(other), "STUN request came from non software"},
      {"no software", with_fingerprint({}), "STUN request came from non software"},
      {"no fingerprint", message(kBindingRequest, tx, soft), "STUN request didn't end in fingerprint"},
      {"fingerprint not last", with_fingerprint(soft) + attr(0x0024, {1, 2, 3, 4}),
       "STUN request didn't end in fingerprint"},
      {"walk fault", message(kBindingRequest, tx, soft + Bytes{0x80}), "STUN response has malformed attributes"},
      {"success response", message(kBindingSuccess, tx, soft), "STUN request not a binding request"},
  };
  for (const auto& c : cases) {
    auto got = ParseBindingRequest(c.datagram);
    if (c.want_err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want_err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, tx) << c.name;
    }
  }
}

TEST(StunDetail, FamilyAddrLen) {
  const std::pair<uint8_t, std::size_t> cases[] = {{0, 0}, {1, 4}, {2, 16}, {3, 0}, {255, 0}};
  // Family 1 gives 4 bytes and family 2 gives 16; every other family listed, including 0 and 255,
  // gives 0.
  for (auto [family, len] : cases) EXPECT_EQ(detail::familyAddrLen(family), len) << int(family);
}

}  // namespace
}  // namespace zenmar::stun
