// Arithmetic in GF(2^8) with the reducing polynomial x^8+x^4+x^3+x^2+1
// (0x11D) and generator 2, the field of the Reed-Solomon code that KCP
// peers use for forward error correction.
//
// Addition is XOR. Multiplication is one lookup in a 256x256 product table
// (64 KiB, built once on first use), which keeps the per-byte inner loop of
// coding to a load and an XOR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zenmar::kcp::gf {

// The row of products a * x for every x (a table of 256 bytes).
const uint8_t* mul_row(uint8_t a);

inline uint8_t mul(uint8_t a, uint8_t b) { return mul_row(a)[b]; }
// a / b; b must not be 0.
uint8_t div(uint8_t a, uint8_t b);
// a to the power n (a^0 = 1, also for a = 0).
uint8_t exp(uint8_t a, unsigned n);
// The multiplicative inverse; a must not be 0.
uint8_t inv(uint8_t a);

// out[i] ^= c * in[i] for i < n (out[i] = c * in[i] when assign).
void mul_add(uint8_t c, const uint8_t* in, uint8_t* out, std::size_t n, bool assign);

}  // namespace zenmar::kcp::gf
