#pragma once

// ChaCha20-Poly1305 (RFC 8439) for the data path, built from OpenSSL's own
// ChaCha20 and Poly1305 routines instead of its EVP cipher. Through EVP every
// packet pays for a re-initialisation of the provider's context (parameter
// lookups by name, state copies, the finalisation) that costs as much as a
// third of sealing a 1280-byte packet; the routines underneath take a key,
// a counter and the bytes and nothing else.
//
// The routines are not part of OpenSSL's public interface: a static
// libcrypto holds them, a shared one does not export them. The build
// defines ZENMAR_AEAD_DIRECT when the libcrypto it links has them; callers
// check linked() and fall back to EVP otherwise (AeadContext does, after
// comparing both on known inputs once).

#include <cstddef>
#include <cstdint>
#include <span>

namespace zenmar::wg::direct {

// A key as the ChaCha20 routine takes it: eight little-endian words.
struct KeyWords {
  uint32_t w[8];
};

// True when this build links the routines.
bool linked();
KeyWords key_words(const uint8_t key[32]);

// WireGuard's nonce: 32 zero bits, then the 64-bit counter little-endian.
// seal encrypts len bytes at data in place and writes the tag at data + len.
void seal(const KeyWords& key, uint64_t counter, uint8_t* data, std::size_t len, std::span<const uint8_t> ad);
// Checks the tag at data + len - 16 first and decrypts in place only when it
// verifies; false (data untouched) otherwise or when len < 16.
bool open(const KeyWords& key, uint64_t counter, uint8_t* data, std::size_t len, std::span<const uint8_t> ad);

}  // namespace zenmar::wg::direct
