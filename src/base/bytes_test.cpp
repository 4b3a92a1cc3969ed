/*
 * Tests ByteReader and ByteWriter together: each fixed-width read or write uses big-endian,
 * little-endian or host byte order. A short input or a full buffer makes the object fail and stay
 * failed, without moving its position or touching the output. A sub-reader stays inside its
 * length, and a writer can append after a vector's existing content and patch a length field
 * later. Bytes that were written are read back with a ByteReader, so both sides must agree.
 */
#include "base/bytes.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace zenmar::base {
namespace {

TEST(ByteReaderTest, FieldsInBothOrders) {
  const std::vector<uint8_t> wire{0x01,                                            // u8
                                  0x12, 0x34,                                      // u16be
                                  0x12, 0x34,                                      // u16le
                                  0xde, 0xad, 0xbe, 0xef,                          // u32be
                                  0xde, 0xad, 0xbe, 0xef,                          // u32le
                                  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // u64be
                                  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // u64le
                                  0xaa, 0xbb};
  ByteReader r(wire);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16be(), 0x1234);
  // These are the same bytes 0x12 0x34 that the big-endian read took, so the little-endian read
  // gives the swapped 0x3412.
  EXPECT_EQ(r.u16le(), 0x3412);
  EXPECT_EQ(r.u32be(), 0xdeadbeefu);
  EXPECT_EQ(r.u32le(), 0xefbeaddeu);
  EXPECT_EQ(r.u64be(), 0x0102030405060708ull);
  EXPECT_EQ(r.u64le(), 0x0807060504030201ull);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(r.position(), wire.size() - 2);
  auto rest = r.rest();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.data(), wire.data() + wire.size() - 2);  // a view, not a copy
  EXPECT_TRUE(r.ok());
  // rest() hands out everything that was left, so remaining() drops from 2 to 0 while the reader
  // stays ok.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReaderTest, ShortInputFailsStickilyWithoutConsuming) {
  // Every read kind, one byte short of what it needs.
  struct Case {
    const char* name;
    std::size_t have;
    // Does one read and reports whether it returned the failure value: 0 for numbers, an empty
    // span for bytes(), and false for skip() and copy_to().
    bool (*read)(ByteReader&);
  };
  const Case cases[] = {
      {"u8", 0, [](ByteReader& r) { return r.u8() == 0; }},
      {"u16be", 1, [](ByteReader& r) { return r.u16be() == 0; }},
      {"u16le", 1, [](ByteReader& r) { return r.u16le() == 0; }},
      {"u32be", 3, [](ByteReader& r) { return r.u32be() == 0; }},
      {"u32le", 3, [](ByteReader& r) { return r.u32le() == 0; }},
      {"u64be", 7, [](ByteReader& r) { return r.u64be() == 0; }},
      {"u64le", 7, [](ByteReader& r) { return r.u64le() == 0; }},
      {"bytes", 4, [](ByteReader& r) { return r.bytes(5).empty(); }},
      {"skip", 4, [](ByteReader& r) { return !r.skip(5); }},
      {"copy_to", 4,
       [](ByteReader& r) {
         std::array<uint8_t, 5> out{9, 9, 9, 9, 9};
         // out[0] still being 9 shows that a failed copy_to wrote nothing into the caller's
         // buffer.
         return !r.copy_to(out) && out[0] == 9;
       }},
      {"huge", 4, [](ByteReader& r) { return r.bytes(SIZE_MAX).empty(); }},  // no overflow in the check
  };
  const std::vector<uint8_t> data(8, 0xff);
  for (const auto& c : cases) {
    // Each case sees exactly `have` of the 8 bytes, one fewer than it needs (4 for the 5-byte
    // reads). The SIZE_MAX case checks that the length is rejected rather than wrapped.
    ByteReader r(std::span<const uint8_t>(data).first(c.have));
    EXPECT_TRUE(c.read(r)) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
    // Position 0 shows that the failed read consumed nothing, even a u64 that had 7 of its 8
    // bytes.
    EXPECT_EQ(r.position(), 0u) << c.name;
    // Sticky: even a read that would fit now fails.
    EXPECT_EQ(r.u8(), 0) << c.name;
    // Once failed, the reader reports nothing left, although `have` bytes were never read.
    EXPECT_EQ(r.remaining(), 0u) << c.name;
    EXPECT_TRUE(r.rest().empty()) << c.name;
  }
}

TEST(ByteReaderTest, SubReadersAndPeek) {
  const std::vector<uint8_t> wire{0x00, 0x03, 'a', 'b', 'c', 0x7f};
  ByteReader r(wire);
  uint16_t len = r.u16be();       // part length
  // sub(3) makes 'abc' a reader of its own and moves r past those bytes, so only 0x7f is left for
  // r.
  ByteReader part = r.sub(len);   // the part
  EXPECT_EQ(part.remaining(), 3u);
  EXPECT_EQ(part.u8(), 'a');
  EXPECT_EQ(part.bytes(2).size(), 2u);
  EXPECT_EQ(part.u8(), 0);  // past the part's end, not into the next field
  EXPECT_FALSE(part.ok());
  EXPECT_TRUE(r.ok());
  // One byte is left, so peek(1) sees it, and peek(2) comes back empty.
  EXPECT_EQ(r.peek(1).size(), 1u);
  EXPECT_TRUE(r.peek(2).empty());
  EXPECT_TRUE(r.ok());  // peek does not fail the reader
  EXPECT_EQ(r.u8(), 0x7f);

  ByteReader short_input(wire);
  // Asking for 100 of 6 bytes fails the parent and returns a failed sub-reader whose reads give 0.
  auto too_long = short_input.sub(100);
  EXPECT_FALSE(short_input.ok());
  EXPECT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.u8(), 0);
}

TEST(ByteWriterTest, FixedBufferRoundTripAndOverflow) {
  std::array<uint8_t, 16> buf{};
  ByteWriter w(buf);
  w.u8(0x01);            // version
  w.u16be(0x1234);       // type
  w.u32le(0xdeadbeef);   // little-endian field
  w.u64be(0x0102030405060708ull);
  EXPECT_TRUE(w.ok());
  // 1 + 2 + 4 + 8 = 15 bytes written, leaving 1 of the 16.
  EXPECT_EQ(w.size(), 15u);
  EXPECT_EQ(w.remaining(), 1u);
  w.u16be(0xffff);  // one byte of room: nothing written
  EXPECT_FALSE(w.ok());
  // buf started zeroed, so 0 here shows that the failed two-byte write left no partial byte.
  EXPECT_EQ(buf[15], 0);
  w.u8(1);  // sticky
  EXPECT_EQ(w.size(), 15u);

  // The u32le field is stored low byte first (ef be ad de); the big-endian fields are stored high
  // byte first.
  const std::vector<uint8_t> want{0x01, 0x12, 0x34, 0xef, 0xbe, 0xad, 0xde, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::vector<uint8_t>(w.written().begin(), w.written().end()), want);

  ByteReader r(w.written());
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16be(), 0x1234);
  EXPECT_EQ(r.u32le(), 0xdeadbeefu);
  EXPECT_EQ(r.u64be(), 0x0102030405060708ull);
  EXPECT_TRUE(r.ok());
}

TEST(ByteWriterTest, VectorAppendsAndPatchesLengths) {
  std::vector<uint8_t> out{0xee};  // existing content stays in front
  ByteWriter w(out);
  w.u16be(0);  // length, patched below
  w.bytes(std::vector<uint8_t>{'h', 'i'});
  w.zeros(2);
  w.u16le(0x0102);
  // Sizes and offsets count only this writer's bytes, not the 0xee in front. size() is 8, so the
  // length is 8 - 2 = 6, stored at offset 0, which is out[1].
  w.u16be_at(0, static_cast<uint16_t>(w.size() - 2));
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, (std::vector<uint8_t>{0xee, 0x00, 0x06, 'h', 'i', 0, 0, 0x02, 0x01}));
  // Offset 8 - 3 = 5 plus four bytes would end at 9, past the 8 written, so the patch fails and
  // the vector keeps its 9 bytes.
  w.u32be_at(w.size() - 3, 1);  // would run past what was written
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(out.size(), 9u);

  std::vector<uint8_t> native;
  ByteWriter n(native);
  // u32ne uses host byte order, so both the reader's u32ne and a raw memcpy get 0x01020304 back on
  // any machine.
  n.u32ne(0x01020304);
  ByteReader nr(native);
  EXPECT_EQ(nr.u32ne(), 0x01020304u);
  uint32_t raw;
  std::memcpy(&raw, native.data(), 4);
  EXPECT_EQ(raw, 0x01020304u);  // host order, as the kernel reads it
}

}  // namespace
}  // namespace zenmar::base
