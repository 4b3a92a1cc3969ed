/*
 * Checks the builder's byte layout against offsets worked out by hand, and reads built nested
 * attributes back through the readers. MessageReader, AttrReader and parse_attrs are run over
 * tables of well-formed data and data whose lengths lie. Each case counts the items next() returns
 * before it stops and compares ok() with the expected outcome. The last tests check the exact-size
 * rule of the value helpers and how error_code handles the sign.
 */
#include "netlink/message.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <bit>
#include <vector>

#include "base/bytes.h"

namespace zenmar::netlink {
namespace {

// Host-order reads at a byte offset, used to check header and attribute fields in the built bytes.
uint32_t ne32(std::span<const uint8_t> b, std::size_t at) { return ByteReader(b.subspan(at)).u32ne(); }
uint16_t ne16(std::span<const uint8_t> b, std::size_t at) { return ByteReader(b.subspan(at)).u16ne(); }

TEST(MessageBuilder, HeaderFamilyHeaderAndPaddedAttributes) {
  MessageBuilder b(0x1234, NLM_F_REQUEST | NLM_F_ACK);
  b.u8(7);  // a 1-byte family header, padded to 4
  b.pad();
  b.attr_u8(1, 0xaa);        // 4 + 1, padded to 8
  b.attr_string(2, "abc");   // 4 + 4 ("abc\0")
  b.attr_u32be(3, 0x01020304);
  auto out = b.finish(99, 5);

  // 16 header + 4 (1-byte family header padded) + 8 (u8 attribute, 5 padded) + 8 (string) + 8
  // (u32be).
  ASSERT_EQ(out.size(), 16u + 4 + 8 + 8 + 8);
  EXPECT_EQ(ne32(out, 0), out.size());
  EXPECT_EQ(ne16(out, 4), 0x1234);
  EXPECT_EQ(ne16(out, 6), NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(ne32(out, 8), 99u);
  EXPECT_EQ(ne32(out, 12), 5u);
  EXPECT_EQ(out[16], 7);
  // Bytes 17 to 19 are the zeros that pad() added after the family header.
  EXPECT_EQ((std::vector<uint8_t>(out.begin() + 17, out.begin() + 20)), (std::vector<uint8_t>{0, 0, 0}));
  // u8 attribute: length 5 (unpadded), then the value and 3 padding bytes.
  EXPECT_EQ(ne16(out, 20), 5);
  EXPECT_EQ(ne16(out, 22), 1);
  EXPECT_EQ(out[24], 0xaa);
  // The string attribute starts at 28 = 20 + 8, straight after the padded u8 attribute.
  EXPECT_EQ(ne16(out, 28), 8);
  EXPECT_EQ(std::string(out.begin() + 32, out.begin() + 36), std::string("abc\0", 4));
  // Network-order value, whatever this host's order.
  EXPECT_EQ((std::vector<uint8_t>(out.begin() + 40, out.begin() + 44)), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(MessageBuilder, NestedAttributesCarryFlagAndTotalLength) {
  MessageBuilder b(20, 0);
  auto outer = b.begin_nested(1);
  b.attr_u32(2, 7);
  auto inner = b.begin_nested(3);
  b.attr_u8(4, 1);
  b.end_nested(inner);
  b.end_nested(outer);
  ASSERT_TRUE(b.ok());
  auto out = b.finish(1);
  // outer: 4 + (8) + inner(4 + 8) = 24
  EXPECT_EQ(ne16(out, 16), 24);
  EXPECT_EQ(ne16(out, 18), 1 | kAttrNested);
  // The inner header sits at 28 = 16 + 4 (outer header) + 8 (u32 member); its length is 4 + 8 for
  // the padded u8.
  EXPECT_EQ(ne16(out, 28), 12);
  EXPECT_EQ(ne16(out, 30), 3 | kAttrNested);

  // Read it back through the parsers.
  MessageReader mr(out);
  Message m;
  ASSERT_TRUE(mr.next(m));
  AttrReader ar(m.payload);
  Attr a;
  ASSERT_TRUE(ar.next(a));
  EXPECT_TRUE(a.nested);
  EXPECT_EQ(a.type, 1);
  auto t = parse_attrs(a.value, 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(value_u32(*(*t)[2]), 7u);
  ASSERT_TRUE((*t)[3]);
  auto t2 = parse_attrs(*(*t)[3], 4);
  ASSERT_TRUE(t2);
  EXPECT_EQ(value_u8(*(*t2)[4]), 1);
  // The single outer attribute fills the payload, so the walk ends cleanly with ok() still true.
  EXPECT_FALSE(ar.next(a));
  EXPECT_TRUE(ar.ok());
}

TEST(MessageBuilder, OversizedAttributeMarksBuilderFailed) {
  MessageBuilder b(20, 0);
  // 65532 bytes plus the 4-byte header make 65536, one more than the u16 length can hold.
  std::vector<uint8_t> big(0xffff - 3);  // 4 + 65532 > 65535
  b.attr(1, big);
  EXPECT_FALSE(b.ok());

  MessageBuilder n(20, 0);
  auto tok = n.begin_nested(1);
  // Each member fits alone, but the nest totals 4 + 2 × 40004 = 80012 bytes, so only end_nested
  // overflows.
  n.attr(2, std::vector<uint8_t>(40000));
  n.attr(3, std::vector<uint8_t>(40000));
  n.end_nested(tok);
  EXPECT_FALSE(n.ok());
}

// A bare 16-byte header with sequence 1 and the given length, without any payload.
std::vector<uint8_t> header(uint32_t len, uint16_t type) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u32ne(len);
  w.u16ne(type);
  w.u16ne(0);
  w.u32ne(1);
  w.u32ne(0);
  return out;
}

TEST(MessageReader, RejectsLengthsThatLie) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int messages;
    bool ok;
  };
  // The first message claims 20 bytes: its header plus 4 bytes of 0xee, already aligned, so the
  // second header follows directly.
  auto two = header(20, 1);
  two.resize(20, 0xee);
  auto second = header(16, 2);
  two.insert(two.end(), second.begin(), second.end());
  // Length 17 with one payload byte and no padding: the reader advances by min(20, 17) and ends
  // cleanly.
  auto unpadded_last = header(17, 1);
  unpadded_last.push_back(0);
  std::vector<Case> cases = {
      {"empty", {}, 0, true},
      {"two messages, first padded", two, 2, true},
      {"last message without padding", unpadded_last, 1, true},
      {"length below the header", header(8, 1), 0, false},
      {"length beyond the datagram", header(64, 1), 0, false},
      {"truncated header", std::vector<uint8_t>(10, 0), 0, false},
  };
  for (const auto& c : cases) {
    MessageReader r(c.data);
    Message m;
    int n = 0;
    while (r.next(m)) {
      ++n;
      // Each payload is the claimed length minus the 16-byte header.
      EXPECT_EQ(m.payload.size() + kHeaderLen, m.len) << c.name;
    }
    EXPECT_EQ(n, c.messages) << c.name;
    EXPECT_EQ(r.ok(), c.ok) << c.name;
  }
}

TEST(AttrReader, MalformedAttributesEndTheWalk) {
  auto attr = [](uint16_t len, uint16_t type, std::size_t body) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.u16ne(len);
    w.u16ne(type);
    w.zeros(body);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int attrs;
    bool ok;
  };
  std::vector<Case> cases = {
      {"one u32", attr(8, 1, 4), 1, true},
      {"trailing padding shorter than a header", [&] { auto v = attr(8, 1, 4); v.push_back(0); return v; }(), 1, true},
      {"length below the header", attr(2, 1, 4), 0, false},
      {"length beyond the data", attr(200, 1, 4), 0, false},
      {"good then bad", [&] { auto v = attr(8, 1, 4); auto b = attr(9, 2, 2); v.insert(v.end(), b.begin(), b.end()); return v; }(), 1, false},
  };
  for (const auto& c : cases) {
    AttrReader r(c.data);
    Attr a;
    int n = 0;
    while (r.next(a)) ++n;
    EXPECT_EQ(n, c.attrs) << c.name;
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // parse_attrs has to fail in exactly the cases where the reader fails.
    EXPECT_EQ(parse_attrs(c.data, 5).has_value(), c.ok) << c.name;
  }
}

TEST(AttrValues, SizesMustMatchExactly) {
  std::vector<uint8_t> three{1, 2, 3};
  std::vector<uint8_t> four{1, 2, 3, 4};
  EXPECT_FALSE(value_u32(three));
  EXPECT_FALSE(value_u16(three));
  EXPECT_FALSE(value_u64(four));
  EXPECT_EQ(value_u32be(four), 0x01020304u);
  EXPECT_EQ(value_u16be(std::vector<uint8_t>{1, 2}), 0x0102);
  // A host-order read gives the reversed value on a little-endian machine.
  EXPECT_EQ(value_u32(four), std::endian::native == std::endian::big ? 0x01020304u : 0x04030201u);
  // Bytes after the first zero are ignored.
  EXPECT_EQ(value_string(std::vector<uint8_t>{'e', 't', 'h', 0, 'x'}), "eth");
  EXPECT_EQ(value_string(std::vector<uint8_t>{'l', 'o'}), "lo");
}

TEST(ErrorMessage, CodeIsPositiveErrno) {
  std::vector<uint8_t> payload;
  // The kernel sends -17 as a 32-bit two's complement value.
  ByteWriter(payload).u32ne(static_cast<uint32_t>(-17));
  Message m;
  m.payload = payload;
  EXPECT_EQ(error_code(m), 17);
  std::vector<uint8_t> zero(4, 0);
  m.payload = zero;
  EXPECT_EQ(error_code(m), 0);
  // Three bytes cannot hold the 4-byte error field.
  m.payload = std::span<const uint8_t>(zero).first(3);
  EXPECT_FALSE(error_code(m));
}

}  // namespace
}  // namespace zenmar::netlink
