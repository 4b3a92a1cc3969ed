// The cryptographic primitives of WireGuard's Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s
// handshake and its transport, on OpenSSL 3:
//
//   hash(x)            BLAKE2s-256
//   mac(key, x)        keyed BLAKE2s with a 16-byte output (mac1, mac2, cookies)
//   hmac(key, x)       HMAC over BLAKE2s-256 (64-byte blocks)
//   kdf1/2/3(ck, x)    HKDF made of hmac: t0 = hmac(ck, x), t1 = hmac(t0, 0x1),
//                      ti = hmac(t0, t(i-1) || i)
//   aead               ChaCha20-Poly1305, nonce = 4 zero bytes || 64-bit LE counter
//   xaead              XChaCha20-Poly1305 (HChaCha20 subkey, 24-byte nonce)
//   dh                 X25519
//   tai64n             12-byte big-endian TAI64N timestamp
//
// Functions that only fail on a broken OpenSSL stop the process; failures
// that depend on input (a tag that does not verify, a DH result of zero)
// return false. Secrets held in these arrays are wiped by their owners with
// wipe(). Thread safety: every function may be called from any thread; an
// AeadContext belongs to one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "wg/aead_direct.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zenmar::wg {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kTimestampSize = 12;
inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kCookieSize = 16;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Timestamp = std::array<uint8_t, kTimestampSize>;
using XNonce = std::array<uint8_t, kXNonceSize>;
using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 of the concatenation of the parts.
Hash hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s of the concatenation, 16-byte output; key of 1 to 32 bytes.
Mac mac(Bytes key, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with an output of `out.size()` (1..32) bytes; mac() is this with 16.
void keyed_blake2s(Bytes key, std::initializer_list<Bytes> parts, std::span<uint8_t> out);
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);

void kdf1(const Key& ck, Bytes input, Key& t1);
void kdf2(const Key& ck, Bytes input, Key& t1, Key& t2);
void kdf3(const Key& ck, Bytes input, Key& t1, Key& t2, Key& t3);

// ChaCha20-Poly1305 with a raw 12-byte nonce (RFC 8439). `out` holds
// plain.size() + 16 bytes (ciphertext then tag); open writes sealed.size() - 16.
// In-place operation (out.data() == input data) is allowed.
void chacha20poly1305_seal(const Key& key, std::span<const uint8_t, 12> nonce, Bytes plain, Bytes ad,
                           std::span<uint8_t> out);
bool chacha20poly1305_open(const Key& key, std::span<const uint8_t, 12> nonce, Bytes sealed, Bytes ad,
                           std::span<uint8_t> out);

// WireGuard's AEAD: the nonce is 32 zero bits then the counter little-endian.
void aead_seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, std::span<uint8_t> out);
bool aead_open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, std::span<uint8_t> out);

// HChaCha20: a 32-byte subkey from a key and a 16-byte nonce (XChaCha draft, §2.2).
Key hchacha20(const Key& key, std::span<const uint8_t, 16> nonce);
void xaead_seal(const Key& key, const XNonce& nonce, Bytes plain, Bytes ad, std::span<uint8_t> out);
bool xaead_open(const Key& key, const XNonce& nonce, Bytes sealed, Bytes ad, std::span<uint8_t> out);

// A fresh clamped X25519 private key.
Key generate_private();
Key public_of(const Key& private_key);
// X25519(private, public); false when the result is all zero (a low-order
// public key), in which case `out` must not be used.
bool dh(const Key& private_key, const Key& public_key, Key& out);

// TAI64N of a calendar time: 8 bytes of 2^62 + 10 + seconds, 4 bytes of
// nanoseconds, both big-endian. Byte-wise comparison orders timestamps.
Timestamp tai64n(std::chrono::system_clock::time_point t);

void random_bytes(std::span<uint8_t> out);
// Constant-time equality of two equally long byte strings.
bool equal(Bytes a, Bytes b);
bool is_zero(Bytes a);
// Overwrites a secret so that the compiler cannot elide it.
void wipe(std::span<uint8_t> secret);

// A ChaCha20-Poly1305 context bound to one key, reused for every packet of
// a transport direction: per packet only the nonce is set, nothing is
// allocated. Where the build links OpenSSL's ChaCha20 and Poly1305 routines
// and they agree with its EVP cipher (checked once per process), it seals
// and opens with them directly (aead_direct.h); otherwise through an EVP
// context. Move-only; the destructor clears the key.
class AeadContext {
 public:
  AeadContext() = default;
  AeadContext(const Key& key, bool encrypt);
  AeadContext(AeadContext&& other) noexcept { *this = std::move(other); }
  AeadContext& operator=(AeadContext&& other) noexcept;
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  ~AeadContext();

  explicit operator bool() const { return ctx_ != nullptr || direct_; }
  // Whether contexts of this process use the direct routines.
  static bool direct();
  // Encrypts `len` bytes at data in place and appends the tag at data + len;
  // ad may be empty.
  void seal(uint64_t counter, uint8_t* data, std::size_t len, Bytes ad);
  // Decrypts `len` bytes (ciphertext followed by the tag) in place; the
  // plaintext is len - 16 bytes. False when the tag does not verify (the
  // plaintext bytes are then garbage and must be ignored).
  bool open(uint64_t counter, uint8_t* data, std::size_t len, Bytes ad);

 private:
  void clear();

  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool direct_ = false;
  direct::KeyWords words_{};
};

}  // namespace zenmar::wg
