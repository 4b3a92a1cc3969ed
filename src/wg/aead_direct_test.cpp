// The direct ChaCha20-Poly1305 against OpenSSL's EVP cipher from the same
// static libcrypto: the same bytes for every length class the routines
// branch on (empty, partial and whole blocks, the vector paths' sizes),
// counters beyond 32 bits, with and without associated data; and nothing
// changed opens.
#include "wg/aead_direct.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

namespace zenmar::wg {
namespace {

// Reference result from the EVP cipher: the nonce is four zero bytes and then the counter
// little-endian, so counter 0x100000000 sets nonce[8] to 1. The output is ciphertext followed by
// the 16-byte tag.
std::vector<uint8_t> evp_seal(const uint8_t key[32], uint64_t counter, const std::vector<uint8_t>& plain,
                              const std::vector<uint8_t>& ad) {
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  std::vector<uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, nonce), 1);
  if (!ad.empty()) {
    // Associated data goes in through an update with no output buffer.
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())), 1);
  }
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + plain.size(), &len), 1);
  // The tag is fetched into the 16 bytes after the ciphertext, matching where direct::seal writes
  // it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(AeadDirect, SealsAndOpensAsEvpDoes) {
  // Fails rather than skips when the build lacks the routines.
  ASSERT_TRUE(direct::linked());
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const direct::KeyWords words = direct::key_words(key);
  // Lengths on either side of the 16-byte Poly1305 block and the 64-byte ChaCha20 block, up to
  // several kilobytes.
  for (std::size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 255, 256, 257, 511, 512, 1023, 1280, 1420, 4096}) {
    // 0xffffffff and 0x100000000 check that the counter's high half lands in its own nonce word.
    // ~0 - 1 is the largest value tried.
    for (uint64_t counter : {uint64_t{0}, uint64_t{1}, uint64_t{0xffffffff}, uint64_t{0x100000000}, ~uint64_t{0} - 1}) {
      for (std::size_t ad_len : {0, 12, 16}) {
        SCOPED_TRACE(testing::Message() << "len " << len << " counter " << counter << " ad " << ad_len);
        std::vector<uint8_t> plain(len), ad(ad_len);
        // Mixing the counter into the plaintext makes each case's input differ.
        for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 29 + counter);
        for (std::size_t i = 0; i < ad_len; ++i) ad[i] = static_cast<uint8_t>(0x50 + i);
        const std::vector<uint8_t> want = evp_seal(key, counter, plain, ad);

        std::vector<uint8_t> got(plain);
        // The plaintext plus 16 spare bytes, where seal puts the tag.
        got.resize(len + 16);
        direct::seal(words, counter, got.data(), len, ad);
        ASSERT_EQ(got, want);

        // open takes the full sealed length, tag included, and must restore the plaintext in
        // place.
        ASSERT_TRUE(direct::open(words, counter, got.data(), got.size(), ad));
        ASSERT_TRUE(std::equal(plain.begin(), plain.end(), got.begin()));
      }
    }
  }
}

TEST(AeadDirect, RefusesWhatWasChangedAndLeavesItAlone) {
  uint8_t key[32] = {7};
  const direct::KeyWords words = direct::key_words(key);
  std::vector<uint8_t> ad = {1, 2, 3};
  // 100 bytes of 0x33 sealed with counter 42: indexes 0 to 99 are ciphertext and 100 to 115 the
  // tag, which are the first and last bytes the flip cases hit.
  std::vector<uint8_t> sealed(100 + 16, 0x33);
  direct::seal(words, 42, sealed.data(), 100, ad);

  struct Case {
    const char* what;
    std::size_t flip;  // byte of the sealed message to change; npos: none
    uint64_t counter;
    bool change_ad;
    bool other_key;
  };
  const std::size_t none = std::size_t(-1);
  for (const Case& c : {Case{"ciphertext", 0, 42, false, false}, Case{"last ciphertext byte", 99, 42, false, false},
                        Case{"tag", 100, 42, false, false}, Case{"last tag byte", 115, 42, false, false},
                        Case{"counter", none, 43, false, false}, Case{"associated data", none, 42, true, false},
                        Case{"key", none, 42, false, true}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> m = sealed;
    // A single-bit change at the chosen index.
    if (c.flip != none) m[c.flip] ^= 0x01;
    std::vector<uint8_t> a = ad;
    // Flips the top bit of the middle associated-data byte.
    if (c.change_ad) a[1] ^= 0x80;
    uint8_t other[32] = {8};
    const direct::KeyWords k = c.other_key ? direct::key_words(other) : words;
    const std::vector<uint8_t> before = m;
    EXPECT_FALSE(direct::open(k, c.counter, m.data(), m.size(), a));
    // An unchanged buffer shows that open verifies before it decrypts.
    EXPECT_EQ(m, before);
  }
  std::vector<uint8_t> short_message(15);
  // 15 bytes is one short of a bare tag.
  EXPECT_FALSE(direct::open(words, 0, short_message.data(), short_message.size(), {}));
}

}  // namespace
}  // namespace zenmar::wg
