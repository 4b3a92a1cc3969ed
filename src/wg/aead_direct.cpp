/*
 * ChaCha20-Poly1305 sealing and opening built on libcrypto's ChaCha20_ctr32 and Poly1305 routines
 * when ZENMAR_AEAD_DIRECT is defined; otherwise linked() reports false and seal and open abort.
 * Keystream block 0 supplies the one-time Poly1305 key, and the payload is encrypted from block 1
 * onward. tag_of authenticates the associated data and the ciphertext, each padded to 16 bytes,
 * then both lengths. seal encrypts and then tags. open tags and compares before it decrypts
 * anything.
 */
#include "wg/aead_direct.h"

#include <openssl/crypto.h>

#include <cstdlib>

#ifdef ZENMAR_AEAD_DIRECT
// libcrypto's internal routines (crypto/chacha, crypto/poly1305), unchanged
// in signature since OpenSSL 1.1.0. The counter block is four host-order
// words: the block counter, then the nonce's three little-endian words.
extern "C" {
void ChaCha20_ctr32(unsigned char* out, const unsigned char* in, size_t len, const unsigned int key[8],
                    const unsigned int counter[4]);
size_t Poly1305_ctx_size(void);
void Poly1305_Init(void* ctx, const unsigned char key[32]);
void Poly1305_Update(void* ctx, const unsigned char* in, size_t len);
void Poly1305_Final(void* ctx, unsigned char mac[16]);
}
#endif

namespace zenmar::wg::direct {

// Each four key bytes become one word, least significant first: bytes 01 02 03 04 give 0x04030201.
KeyWords key_words(const uint8_t key[32]) {
  KeyWords k;
  for (int i = 0; i < 8; ++i) {
    const uint8_t* p = key + 4 * i;
    k.w[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  return k;
}

#ifdef ZENMAR_AEAD_DIRECT

namespace {

// Room for OpenSSL's Poly1305 state (248 bytes in 3.0), checked once.
constexpr std::size_t kPolyState = 512;
// Zero plaintext for keystream block 0, and the source of padding bytes (at most 15 are read).
constexpr uint8_t kZero[64] = {};

// The block counter, then the nonce as three words: the zero word, then the counter's low and high
// halves. Counter 0x100000000 gives {block, 0, 0, 1}.
struct Counter {
  unsigned int words[4];
  Counter(uint32_t block, uint64_t counter)
      : words{block, 0, static_cast<unsigned int>(counter), static_cast<unsigned int>(counter >> 32)} {}
};

// Zero-pads to the next 16-byte boundary: 12 bytes need 4, and 16 or 0 bytes need none.
void pad16(void* poly, std::size_t len) {
  if (len % 16) Poly1305_Update(poly, kZero, 16 - len % 16);
}

// The tag over ad and ciphertext with the one-time key of block 0.
void tag_of(const KeyWords& key, uint64_t counter, const uint8_t* cipher, std::size_t len,
            std::span<const uint8_t> ad, uint8_t tag[16]) {
  // Sized for the library's state, which linked() confirms by comparing it with
  // Poly1305_ctx_size().
  alignas(64) unsigned char poly[kPolyState];
  uint8_t block0[64];
  Counter zero(0, counter);
  // Encrypting zeros with block counter 0 yields keystream block 0; its first 32 bytes key
  // Poly1305.
  ChaCha20_ctr32(block0, kZero, sizeof block0, key.w, zero.words);
  Poly1305_Init(poly, block0);
  // The one-time key is erased as soon as Poly1305 holds it.
  OPENSSL_cleanse(block0, sizeof block0);
  if (!ad.empty()) {
    Poly1305_Update(poly, ad.data(), ad.size());
    pad16(poly, ad.size());
  }
  if (len) Poly1305_Update(poly, cipher, len);
  pad16(poly, len);
  uint8_t lengths[16];
  // Both lengths as 64-bit little-endian values: 12 bytes of ad and 100 of ciphertext give 0c then
  // 64, each followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(uint64_t(ad.size()) >> (8 * i));
    lengths[8 + i] = static_cast<uint8_t>(uint64_t(len) >> (8 * i));
  }
  Poly1305_Update(poly, lengths, sizeof lengths);
  Poly1305_Final(poly, tag);
}

}  // namespace

// Only true when the library's Poly1305 state fits the fixed buffer tag_of uses.
bool linked() { return Poly1305_ctx_size() <= kPolyState; }

void seal(const KeyWords& key, uint64_t counter, uint8_t* data, std::size_t len, std::span<const uint8_t> ad) {
  // Block 1 onward, because block 0 went to the Poly1305 key. data needs len + 16 bytes, since the
  // tag is written right after the ciphertext.
  Counter first(1, counter);
  if (len) ChaCha20_ctr32(data, data, len, key.w, first.words);
  tag_of(key, counter, data, len, ad, data + len);
}

bool open(const KeyWords& key, uint64_t counter, uint8_t* data, std::size_t len, std::span<const uint8_t> ad) {
  // len counts the tag, so anything shorter than the tag cannot hold one.
  if (len < 16) return false;
  std::size_t body = len - 16;
  uint8_t tag[16];
  tag_of(key, counter, data, body, ad, tag);
  // Constant-time comparison; on a mismatch the buffer is returned untouched because decryption
  // has not started.
  if (CRYPTO_memcmp(tag, data + body, sizeof tag) != 0) return false;
  Counter first(1, counter);
  if (body) ChaCha20_ctr32(data, data, body, key.w, first.words);
  return true;
}

#else

bool linked() { return false; }

// Without the routines, calling seal or open is a hard failure; callers are expected to have
// checked linked().
void seal(const KeyWords&, uint64_t, uint8_t*, std::size_t, std::span<const uint8_t>) { std::abort(); }

bool open(const KeyWords&, uint64_t, uint8_t*, std::size_t, std::span<const uint8_t>) { std::abort(); }

#endif

}  // namespace zenmar::wg::direct
