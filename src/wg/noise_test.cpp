// Known answers for the primitives under the handshake, and cross-checks
// against independent OpenSSL constructions where no published vector fits.
#include "wg/noise.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace zenmar::wg {
namespace {

// Parses the text as pairs of hex digits. The loop needs i + 1 < size, so a trailing odd digit is
// dropped. std::stoi stops at a pair's first non-hex character and throws if the pair starts with
// one.
std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

template <class T>
std::string hex(const T& b) {
  // Lowercase digits, high nibble first: 0xa5 becomes "a5", which matches the lowercase literals
  // the tests compare against.
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Callers pass 64 hex digits, one pair per Key byte, because std::copy writes every parsed byte
// into the Key.
Key key_of(std::string_view h) {
  Key k;
  auto v = unhex(h);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// The length excludes any terminator, so str("abc") covers 3 bytes and str("") covers none.
Bytes str(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The second check splits the input across three pieces, one of them empty, so hash() must give
// the same result as for the whole input.
TEST(Noise, Blake2sKnownAnswers) {
  // RFC 7693 appendix B.
  EXPECT_EQ(hex(hash({str("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input hashes like the whole.
  EXPECT_EQ(hash({str("a"), str(""), str("bc")}), hash({str("abc")}));
  // Keyed BLAKE2s, reference KAT (key 00..1f, empty message, 32-byte output).
  Key k;
  // Key bytes 0x00 through 0x1f, in order, as the reference vector uses.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 32> out;
  keyed_blake2s(k, {}, out);
  EXPECT_EQ(hex(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  // The 16-byte MAC is a different parameter block, not a truncation.
  Mac m = mac(k, {});
  // substr(0, 32) keeps 32 hex characters, which is the first 16 bytes of the 32-byte keyed
  // output.
  EXPECT_NE(hex(m), hex(out).substr(0, 32));
}

// Compares hmac against OpenSSL's HMAC with BLAKE2S-256 as the digest. The key lengths sit around
// the 64-byte block: empty, short, half, exactly one block, and longer than a block, which HMAC
// hashes first.
TEST(Noise, HmacMatchesOpenSslHmac) {
  EVP_MAC* hm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ASSERT_NE(hm, nullptr);
  for (std::size_t klen : {0u, 1u, 32u, 64u, 100u}) {
    for (std::size_t mlen : {0u, 3u, 64u, 200u}) {
      std::vector<uint8_t> key(klen), msg(mlen);
      random_bytes(key);
      random_bytes(msg);
      EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hm);
      // The string goes in a writable array because the OpenSSL parameter constructor takes char*.
      // The size 0 lets OpenSSL take the string's own length.
      char digest[] = "BLAKE2S-256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
      uint8_t dummy = 0;
      // An empty vector may have a null data(), so the zero-length key gets a valid one-byte
      // address instead.
      ASSERT_EQ(EVP_MAC_init(ctx, klen ? key.data() : &dummy, klen, params), 1);
      EVP_MAC_update(ctx, msg.data(), msg.size());
      Hash want;
      std::size_t len = 0;
      EVP_MAC_final(ctx, want.data(), &len, want.size());
      EVP_MAC_CTX_free(ctx);
      // The streamed lengths label which key and message combination failed.
      EXPECT_EQ(hex(hmac(key, {msg})), hex(want)) << klen << " " << mlen;
    }
  }
  EVP_MAC_free(hm);
}

// Builds the KDF chain by hand: t0 = HMAC(ck, input), t1 = HMAC(t0, 0x01), and each next ti =
// HMAC(t0, t(i-1) || i). kdf1, kdf2 and kdf3 must each return the first one, two or three links of
// the same chain.
TEST(Noise, KdfChainsHmac) {
  Key ck = key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto in = str("input");
  Key a, b, c, x, y, z;
  kdf3(ck, in, a, b, c);
  kdf2(ck, in, x, y);
  kdf1(ck, in, z);
  Hash t0 = hmac(ck, {in});
  uint8_t one = 1, two = 2, three = 3;
  Hash t1 = hmac(t0, {Bytes(&one, 1)});
  Hash t2 = hmac(t0, {t1, Bytes(&two, 1)});
  Hash t3 = hmac(t0, {t2, Bytes(&three, 1)});
  EXPECT_EQ(a, t1);
  EXPECT_EQ(b, t2);
  EXPECT_EQ(c, t3);
  EXPECT_EQ(x, t1);
  EXPECT_EQ(y, t2);
  EXPECT_EQ(z, t1);
}

TEST(Noise, ChaCha20Poly1305Rfc8439) {
  // RFC 8439 §2.8.2.
  Key key = key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = unhex("070000004041424344454647");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  // The output holds the ciphertext plus 16 bytes for the tag. The last 32 hex characters of the
  // expected value are that tag.
  std::vector<uint8_t> out(plain.size() + 16);
  chacha20poly1305_seal(key, std::span<const uint8_t, 12>(nonce.data(), 12), str(plain), ad, out);
  EXPECT_EQ(hex(out),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
            "6586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(chacha20poly1305_open(key, std::span<const uint8_t, 12>(nonce.data(), 12), out, ad, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  // Flipping one ciphertext bit must make the tag check fail.
  out[5] ^= 1;
  EXPECT_FALSE(chacha20poly1305_open(key, std::span<const uint8_t, 12>(nonce.data(), 12), out, ad, back));
}

TEST(Noise, WireGuardNonceAndReusableContext) {
  Key key = generate_private();
  // aead() with a counter equals the raw construction with 4 zero bytes then the LE counter.
  uint64_t counter = 0x0102030405060708ull;
  // Four zero bytes, then the counter 0x0102030405060708 little-endian, lowest byte first.
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  auto msg = str("hello transport");
  std::vector<uint8_t> a(msg.size() + 16), b(msg.size() + 16);
  aead_seal(key, counter, msg, {}, a);
  chacha20poly1305_seal(key, std::span<const uint8_t, 12>(nonce, 12), msg, {}, b);
  EXPECT_EQ(a, b);
  // The per-session context gives the same bytes, in place, packet after packet.
  AeadContext enc(key, true), dec(key, false);
  // The counters go down as well as up, so a context must accept any counter order.
  for (uint64_t c : {counter, uint64_t(0), uint64_t(7)}) {
    std::vector<uint8_t> buf(msg.begin(), msg.end());
    buf.resize(msg.size() + 16);
    // Seals in place: the plaintext at the front of buf is overwritten with ciphertext, and the
    // tag fills the 16 bytes after it.
    enc.seal(c, buf.data(), msg.size(), {});
    std::vector<uint8_t> want(msg.size() + 16);
    aead_seal(key, c, msg, {}, want);
    EXPECT_EQ(buf, want);
    // Opens in place over the full length, tag included. Afterwards the first msg.size() bytes are
    // the plaintext again.
    ASSERT_TRUE(dec.open(c, buf.data(), buf.size(), {}));
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
  }
  std::vector<uint8_t> buf(msg.size() + 16);
  aead_seal(key, 1, msg, {}, buf);
  EXPECT_FALSE(dec.open(2, buf.data(), buf.size(), {}));  // wrong counter
  // 15 bytes is one less than a 16-byte tag.
  EXPECT_FALSE(dec.open(1, buf.data(), 15, {}));          // shorter than a tag
}

TEST(Noise, HChaCha20) {
  // draft-irtf-cfrg-xchacha §2.2.1.
  Key key = key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = unhex("000000090000004a0000000031415927");
  EXPECT_EQ(hex(hchacha20(key, std::span<const uint8_t, 16>(nonce.data(), 16))),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
  // Independent check on random input: a ChaCha20 block is the same rounds
  // plus the input state, so subtracting the input from OpenSSL's keystream
  // (counter = first nonce word, 12-byte nonce = the rest) gives HChaCha20.
  for (int round = 0; round < 8; ++round) {
    Key k;
    uint8_t n[16];
    random_bytes(k);
    random_bytes(n);
    uint8_t zeros[64] = {}, block[64];
    int len = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, k.data(), n), 1);
    // Encrypting 64 zero bytes yields one raw keystream block, the ChaCha20 output for this key,
    // counter and nonce.
    EVP_EncryptUpdate(c, block, &len, zeros, 64);
    EVP_CIPHER_CTX_free(c);
    // Reads a 32-bit word little-endian, as ChaCha20 lays out its state.
    auto word = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
    // The fixed input words 0–3 of the ChaCha20 state.
    const uint32_t consts[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    Key want;
    for (int i = 0; i < 4; ++i) {
      // Each block word is the round output plus the input word, and unsigned subtraction undoes
      // that addition modulo 2^32. Words 0–3 lose the constants, and words 12–15 (byte 48 on) lose
      // the 16 bytes of counter and nonce.
      uint32_t v = word(block + 4 * i) - consts[i];
      for (int j = 0; j < 4; ++j) want[4 * i + j] = static_cast<uint8_t>(v >> (8 * j));
      uint32_t w = word(block + 48 + 4 * i) - word(n + 4 * i);
      for (int j = 0; j < 4; ++j) want[16 + 4 * i + j] = static_cast<uint8_t>(w >> (8 * j));
    }
    EXPECT_EQ(hchacha20(k, std::span<const uint8_t, 16>(n, 16)), want);
  }
}

TEST(Noise, XChaCha20Poly1305) {
  Key key = generate_private();
  XNonce nonce;
  random_bytes(nonce);
  auto ad = str("mac1 of the message");
  Mac cookie;
  random_bytes(cookie);
  // 16 bytes of sealed cookie followed by the 16-byte tag.
  std::array<uint8_t, 32> sealed;
  xaead_seal(key, nonce, cookie, ad, sealed);
  // Equals ChaCha20-Poly1305 under the HChaCha20 subkey with nonce 0^4 || n[16..24].
  Key sub = hchacha20(key, std::span<const uint8_t, 16>(nonce.data(), 16));
  uint8_t n12[12] = {};
  // Nonce bytes 16..23 fill positions 4..11, and the first four stay zero.
  std::copy(nonce.begin() + 16, nonce.end(), n12 + 4);
  std::array<uint8_t, 32> want;
  chacha20poly1305_seal(sub, std::span<const uint8_t, 12>(n12, 12), cookie, ad, want);
  EXPECT_EQ(sealed, want);
  Mac back;
  ASSERT_TRUE(xaead_open(key, nonce, sealed, ad, back));
  EXPECT_EQ(back, cookie);
  EXPECT_FALSE(xaead_open(key, nonce, sealed, str("other ad"), back));
  // This byte goes into the 12-byte nonce rather than the subkey, so changing it alone must still
  // fail.
  nonce[20] ^= 1;
  EXPECT_FALSE(xaead_open(key, nonce, sealed, ad, back));
}

TEST(Noise, X25519Rfc7748) {
  Key alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(public_of(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(public_of(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1, s2;
  ASSERT_TRUE(dh(alice, public_of(bob), s1));
  ASSERT_TRUE(dh(bob, public_of(alice), s2));
  EXPECT_EQ(hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  // Low-order points give an all-zero secret: refused.
  Key zero{}, one{};
  one[0] = 1;
  EXPECT_FALSE(dh(alice, zero, s1));
  EXPECT_FALSE(dh(alice, one, s1));
  Key g = generate_private();
  // X25519 clamping: the low three bits are cleared, and in the top byte bit 7 is cleared and bit
  // 6 set.
  EXPECT_EQ(g[0] & 7, 0);
  EXPECT_EQ(g[31] & 0xc0, 0x40);
}

TEST(Noise, Tai64nOrdersAndEncodes) {
  using namespace std::chrono;
  system_clock::time_point t(seconds(1704067200) + nanoseconds(123456789));
  Timestamp ts = tai64n(t);
  // 2^62 + 10 + 1704067200 = 0x400000006592008a; 123456789 = 0x075bcd15.
  EXPECT_EQ(hex(ts), "400000006592008a075bcd15");
  // One nanosecond later must compare greater, so the nanosecond field counts in the ordering.
  EXPECT_LT(ts, tai64n(t + nanoseconds(1)));
  // The last nanosecond of a second orders before the next whole second, which needs the seconds
  // field to come before the nanoseconds.
  EXPECT_LT(tai64n(t + nanoseconds(999999999)), tai64n(t + seconds(1)));
}

TEST(Noise, ConstantTimeHelpers) {
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
  EXPECT_TRUE(equal(a, a));
  EXPECT_FALSE(equal(a, b));
  // Same leading bytes but different lengths must compare unequal.
  EXPECT_FALSE(equal(Bytes(a, 3), Bytes(a, 4)));
  EXPECT_FALSE(is_zero(a));
  // After wipe every byte is zero, which is_zero confirms.
  wipe(a);
  EXPECT_TRUE(is_zero(a));
}

}  // namespace
}  // namespace zenmar::wg
