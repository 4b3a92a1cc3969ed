/*
 * Implements the key types. Text goes through hex and hex_value, zero checks through all_zero, and
 * equality through CRYPTO_memcmp. Private::New and Private::Public use OpenSSL, and fatal aborts
 * where no error can be returned.
 */
#include "key/key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace zenmar::key {
namespace {

// Aborts instead of throwing, so no caller continues with a key that could not be made.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string hex(const Raw& k) {
  static const char digits[] = "0123456789abcdef";
  std::string s(2 * kSize, '0');
  for (size_t i = 0; i < kSize; ++i) {
    // High nibble first: byte 0xa5 becomes "a5".
    s[2 * i] = digits[k[i] >> 4];
    s[2 * i + 1] = digits[k[i] & 15];
  }
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_zero(const Raw& k) {
  uint8_t acc = 0;
  // ORs every byte without an early exit, so the time taken does not depend on where a non-zero
  // byte sits.
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

}  // namespace

bool Public::is_zero() const { return all_zero(k_); }

std::string Public::String() const { return hex(k_); }

Status Public::UnmarshalText(std::string_view text) {
  // Character errors are reported before the length error, so that the first
  // bad digit is what the caller sees.
  for (char c : text) {
    if (hex_value(c) < 0) return base::fail(errorf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(c)));
  }
  // k_ is written only after both checks pass, so a failed decode leaves the key unchanged; 63
  // valid digits fail here with "got 63".
  if (text.size() != 2 * kSize) return base::fail(errorf("key: want %d hex digits, got %d", 2 * kSize, text.size()));
  for (size_t i = 0; i < kSize; ++i)
    k_[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  return base::ok();
}

Result<Public> Public::parse(std::string_view text) {
  Public k;
  if (auto st = k.UnmarshalText(text); !st) return base::fail(st.error());
  return k;
}

bool Public::operator==(const Public& other) const { return CRYPTO_memcmp(k_.data(), other.k_.data(), kSize) == 0; }

std::strong_ordering Public::operator<=>(const Public& other) const {
  // Lexicographic, byte 0 most significant: a key with only byte 0 set sorts after one with only
  // byte 31 set.
  return std::memcmp(k_.data(), other.k_.data(), kSize) <=> 0;
}

size_t Public::hash() const {
  size_t h;
  // Uses the first sizeof(size_t) bytes, in the machine's byte order.
  std::memcpy(&h, k_.data(), sizeof h);  // keys are uniformly distributed
  return h;
}

Private Private::New() {
  Raw k;
  if (RAND_bytes(k.data(), static_cast<int>(kSize)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    fatal(base::sprintf("unable to read random bytes from OS: %v", reason));
  }
  // Curve25519 clamping (RFC 7748 section 5).
  k[0] &= 248;
  // Clears the low three bits of byte 0; in byte 31 clears bit 7 and sets bit 6, so byte 31 lies
  // in 64..127 and the key is never zero.
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return Private(k);
}

key::Public Private::Public() const {
  if (is_zero()) fatal("can't take the public key of a zero NodePrivate");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k_.data(), kSize), &EVP_PKEY_free);
  Raw pub{};
  size_t len = kSize;
  // len is in-out: OpenSSL writes back the length it filled, which must be exactly kSize.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != kSize)
    fatal("key: X25519 scalar multiplication failed");
  return key::Public(pub);
}

bool Private::is_zero() const { return all_zero(k_); }

bool Private::equal(const Private& other) const { return CRYPTO_memcmp(k_.data(), other.k_.data(), kSize) == 0; }

std::string Private::String() const { return hex(k_); }

}  // namespace zenmar::key
