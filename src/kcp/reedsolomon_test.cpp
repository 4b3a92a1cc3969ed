/*
 * Tests for the GF(2^8) arithmetic and the ReedSolomon codec. The field checks compare the product
 * table with a bit-by-bit reference multiply, slow_mul, which later also checks parity bytes. The
 * codec checks cover the shape limits of create, the systematic encoding matrix with hand-worked
 * (2, 1) values, and a (10, 3) codec that must rebuild its data shards for every choice of three
 * lost shards but refuse when four are lost.
 */
#include "kcp/reedsolomon.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kcp/galois.h"

namespace zenmar::kcp {
namespace {

// Carry-less multiplication reduced by 0x11D, bit by bit: the definition
// the product table must agree with.
uint8_t slow_mul(uint8_t a, uint8_t b) {
  // r accumulates a times each set bit of b; x holds a times x^i, reduced by 0x11D whenever bit 8
  // is set so it stays below 256. For example, 0x80 shifted becomes 0x100, and the XOR gives 0x1D,
  // which matches the exp(2, 8) check below.
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(r);
}

TEST(Galois, TableMatchesFieldDefinition) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(gf::mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                slow_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
          << a << "*" << b;
    }
    if (a) {
      // Every non-zero a must have an inverse whose product with a is 1; zero is skipped because
      // it has none.
      EXPECT_EQ(gf::mul(static_cast<uint8_t>(a), gf::inv(static_cast<uint8_t>(a))), 1) << a;
    }
  }
  EXPECT_EQ(gf::exp(0, 0), 1);
  EXPECT_EQ(gf::exp(0, 3), 0);
  EXPECT_EQ(gf::exp(2, 8), 0x1D);  // x^8 = x^4 + x^3 + x^2 + 1
  EXPECT_EQ(gf::div(gf::mul(0x53, 0xCA), 0xCA), 0x53);
}

TEST(ReedSolomon, ShapeBounds) {
  struct Case {
    int data, parity;
    bool ok;
  };
  // {255, 2} fails because 257 shards exceed the 256 allowed, while {128, 128} and {255, 1} reach
  // exactly 256.
  const Case cases[] = {{1, 1, true},   {10, 3, true},  {0, 1, false},   {1, 0, false},
                        {-1, 3, false}, {255, 1, true}, {255, 2, false}, {128, 128, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReedSolomon::create(c.data, c.parity) != nullptr, c.ok) << c.data << "+" << c.parity;
  }
}

TEST(ReedSolomon, MatrixIsSystematicAndMatchesHandComputedRows) {
  // (2, 1): V = [1 0; 1 1; 1 2]; its top square [1 0; 1 1] is its own
  // inverse (characteristic 2), so the parity row is [1 2] times it:
  // [1 ^ 2, 2] = [3, 2].
  auto rs = ReedSolomon::create(2, 1);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->matrix(0, 0), 1);
  EXPECT_EQ(rs->matrix(0, 1), 0);
  EXPECT_EQ(rs->matrix(1, 0), 0);
  EXPECT_EQ(rs->matrix(1, 1), 1);
  EXPECT_EQ(rs->matrix(2, 0), 3);
  EXPECT_EQ(rs->matrix(2, 1), 2);

  // (1, 1): parity is a copy.
  auto copy = ReedSolomon::create(1, 1);
  EXPECT_EQ(copy->matrix(1, 0), 1);

  // (200, 56) uses all 256 Vandermonde rows, the largest matrix create accepts.
  for (auto [d, p] : {std::pair{10, 3}, std::pair{4, 2}, std::pair{200, 56}}) {
    auto m = ReedSolomon::create(d, p);
    for (int r = 0; r < d; ++r) {
      for (int c = 0; c < d; ++c) ASSERT_EQ(m->matrix(r, c), r == c ? 1 : 0) << d << "+" << p;
    }
  }

  // Parity bytes by hand: 3*d0 ^ 2*d1.
  uint8_t d0[] = {0x01, 0x80, 0xFF}, d1[] = {0x02, 0x01, 0xFF}, par[3];
  const uint8_t* in[] = {d0, d1};
  uint8_t* out[] = {par};
  rs->encode(in, out, 3);
  // For i = 0: 3*0x01 ^ 2*0x02 = 0x03 ^ 0x04 = 0x07.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(par[i], slow_mul(3, d0[i]) ^ slow_mul(2, d1[i])) << i;
}

// A (10, 3) codec rebuilds the data shards whichever three of the thirteen
// are lost; four lost is too many.
TEST(ReedSolomon, TenThreeRebuildsAnyThreeLostShards) {
  constexpr int D = 10, P = 3, T = D + P;
  constexpr std::size_t len = 97;
  auto rs = ReedSolomon::create(D, P);
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> shards(T, std::vector<uint8_t>(len));
  for (int i = 0; i < D; ++i)
    for (auto& b : shards[static_cast<std::size_t>(i)]) b = static_cast<uint8_t>(rng());
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> out;
  for (int i = 0; i < D; ++i) in.push_back(shards[static_cast<std::size_t>(i)].data());
  for (int i = D; i < T; ++i) out.push_back(shards[static_cast<std::size_t>(i)].data());
  rs->encode(in, out, len);

  int combos = 0, data_only = 0;
  for (int a = 0; a < T; ++a) {
    for (int b = a + 1; b < T; ++b) {
      for (int c = b + 1; c < T; ++c) {
        auto work = shards;
        std::vector<uint8_t*> ptr;
        bool present[T];
        for (int i = 0; i < T; ++i) {
          present[i] = i != a && i != b && i != c;
          // Lost shards are filled with 0xEE, so a rebuild that skipped one or read its stale
          // bytes would fail the comparison.
          if (!present[i]) std::fill(work[static_cast<std::size_t>(i)].begin(), work[static_cast<std::size_t>(i)].end(), 0xEE);
          ptr.push_back(work[static_cast<std::size_t>(i)].data());
        }
        ASSERT_TRUE(rs->reconstruct_data(ptr, std::span<const bool>(present, T), len));
        for (int i = 0; i < D; ++i) ASSERT_EQ(work[static_cast<std::size_t>(i)], shards[static_cast<std::size_t>(i)]) << a << b << c;
        ++combos;
        // c < D implies a and b are data shards too, so this counts the C(10, 3) = 120 triples of
        // lost data shards among the C(13, 3) = 286 triples in total.
        if (c < D) ++data_only;
      }
    }
  }
  EXPECT_EQ(combos, 286);
  EXPECT_EQ(data_only, 120);

  std::vector<uint8_t*> ptr;
  bool present[T];
  for (int i = 0; i < T; ++i) {
    // Losing shards 0 to 3 leaves nine present, one short of the ten needed, so reconstruct_data
    // returns false before writing anything.
    present[i] = i >= 4;
    ptr.push_back(shards[static_cast<std::size_t>(i)].data());
  }
  EXPECT_FALSE(rs->reconstruct_data(ptr, std::span<const bool>(present, T), len));
}

}  // namespace
}  // namespace zenmar::kcp
