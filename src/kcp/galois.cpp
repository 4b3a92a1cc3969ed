/*
 * Builds the GF(2^8) log, exponent and full product tables once, on first use, and serves
 * multiplication, division, inverse, power and row-wise multiply-accumulate from them.
 */
#include "kcp/galois.h"

#include <array>
#include <cassert>

namespace zenmar::kcp::gf {
namespace {

constexpr unsigned kPolynomial = 0x11D;

struct Tables {
  std::array<uint8_t, 256> log{};
  std::array<uint8_t, 510> exp{};  // doubled, so log a + log b needs no modulo
  std::array<std::array<uint8_t, 256>, 256> mul{};

  Tables() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      exp[i + 255] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Bit 8 set means the doubled value left the field, so XOR with the polynomial reduces it.
      if (x & 0x100) x ^= kPolynomial;
    }
    // Row and column 0 are skipped and stay zero, so any product with 0 is 0.
    for (unsigned a = 1; a < 256; ++a) {
      for (unsigned b = 1; b < 256; ++b) mul[a][b] = exp[log[a] + log[b]];
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const uint8_t* mul_row(uint8_t a) { return tables().mul[a].data(); }

uint8_t div(uint8_t a, uint8_t b) {
  assert(b != 0);
  if (a == 0) return 0;
  const Tables& t = tables();
  // The index stays within 1..509 of the doubled table; a == b gives exp[255] = 1.
  return t.exp[t.log[a] + 255 - t.log[b]];
}

uint8_t inv(uint8_t a) { return div(1, a); }

uint8_t exp(uint8_t a, unsigned n) {
  uint8_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = mul(r, a);
  return r;
}

void mul_add(uint8_t c, const uint8_t* in, uint8_t* out, std::size_t n, bool assign) {
  const uint8_t* row = mul_row(c);
  if (assign) {
    for (std::size_t i = 0; i < n; ++i) out[i] = row[in[i]];
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] ^= row[in[i]];
  }
}

}  // namespace zenmar::kcp::gf
