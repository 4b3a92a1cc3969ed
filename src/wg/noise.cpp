/*
 * Implements the hashing, key derivation, AEAD, X25519 and timestamp primitives on OpenSSL's EVP
 * interfaces, plus a small ChaCha core for HChaCha20. hash and hmac drive a BLAKE2s-256 digest
 * fetched once, mac and keyed_blake2s drive a BLAKE2SMAC fetched once, and the kdf functions chain
 * hmac calls. One-off AEAD calls go through one_shot with a fresh cipher context, while
 * AeadContext keeps one context per direction, or uses the direct routines when they pass a
 * one-time comparison against one_shot. Failures that cannot depend on input abort through fatal;
 * tag and DH failures return false.
 */
#include "wg/noise.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zenmar::wg {
namespace {

// Prints which call failed and aborts, so callers of library-only failures need no error path.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "wg: OpenSSL failure in %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// EVP calls report success as 1; any other value, zero or negative, aborts.
void check(int ok, const char* what) {
  if (ok != 1) fatal(what);
}

// Fetched once: fetching per call would take the provider lock every time.
const EVP_MD* blake2s_md() {
  // A function-local static is initialised once even under concurrent first calls and is never
  // freed, so the pointer stays valid for the whole process.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!m) fatal("EVP_MD_fetch BLAKE2S-256");
    return m;
  }();
  return md;
}

EVP_MAC* blake2s_mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m) fatal("EVP_MAC_fetch BLAKE2SMAC");
    return m;
  }();
  return mac;
}

// BLAKE2s block length, the pad length used by hmac.
constexpr std::size_t kBlake2sBlock = 64;

// Counter 0x0102 gives 00 00 00 00 02 01 00 00 00 00 00 00: four zero bytes, then the counter
// least significant byte first.
void nonce_of(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Callers pass n of 7, 8, 12 or 16, so 32 - n stays below 32 and both shifts are defined.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One ChaCha quarter round, updating the four state words in place.
void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// Runs ChaCha20-Poly1305 over one message with a fresh context (handshake
// and cookie messages only; the data path uses AeadContext).
bool one_shot(const Key& key, const uint8_t nonce[12], Bytes in, Bytes ad, uint8_t* out, bool encrypt) {
  // A sealed input shorter than a tag cannot be opened; returning here also keeps body below from
  // underflowing.
  if (!encrypt && in.size() < kTagSize) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) fatal("EVP_CIPHER_CTX_new");
  bool good = true;
  int len = 0;
  check(EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce, encrypt ? 1 : 0),
        "EVP_CipherInit_ex");
  if (!ad.empty()) check(EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())), "aad");
  // When opening, the last 16 bytes are the tag and only the rest is decrypted; a 48-byte sealed
  // static gives a body of 32.
  std::size_t body = encrypt ? in.size() : in.size() - kTagSize;
  if (!encrypt) {
    // The tag must be set before the ciphertext is processed in place.
    uint8_t tag[kTagSize];
    std::memcpy(tag, in.data() + body, kTagSize);
    check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag), "set tag");
  }
  // Skipped for an empty body, such as the 16-byte sealed empty payload, which is only a tag.
  if (body) check(EVP_CipherUpdate(c, out, &len, in.data(), static_cast<int>(body)), "EVP_CipherUpdate");
  // When opening, Final is where the tag is verified, so a mismatch is an input failure returned
  // as false rather than an abort.
  if (EVP_CipherFinal_ex(c, out + body, &len) != 1) {
    if (encrypt) fatal("EVP_CipherFinal_ex");
    good = false;
  }
  // The tag goes right after the ciphertext, so out needs body + 16 bytes.
  if (encrypt) check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + body), "get tag");
  EVP_CIPHER_CTX_free(c);
  return good;
}

}  // namespace

// Empty parts are skipped so a possibly null data pointer never reaches OpenSSL; they add nothing
// to the digest anyway.
Hash hash(std::initializer_list<Bytes> parts) {
  Hash out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) fatal("EVP_MD_CTX_new");
  check(EVP_DigestInit_ex(ctx, blake2s_md(), nullptr), "EVP_DigestInit_ex");
  for (Bytes p : parts)
    if (!p.empty()) check(EVP_DigestUpdate(ctx, p.data(), p.size()), "EVP_DigestUpdate");
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx, out.data(), &len), "EVP_DigestFinal_ex");
  EVP_MD_CTX_free(ctx);
  return out;
}

void keyed_blake2s(Bytes key, std::initializer_list<Bytes> parts, std::span<uint8_t> out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2s_mac());
  if (!ctx) fatal("EVP_MAC_CTX_new");
  std::size_t size = out.size();
  // The output length is a MAC parameter given at init, so BLAKE2s itself produces out.size()
  // bytes instead of a truncated 32-byte result.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx, key.data(), key.size(), params), "EVP_MAC_init");
  for (Bytes p : parts)
    if (!p.empty()) check(EVP_MAC_update(ctx, p.data(), p.size()), "EVP_MAC_update");
  std::size_t len = 0;
  check(EVP_MAC_final(ctx, out.data(), &len, out.size()), "EVP_MAC_final");
  // A length other than the one requested would leave part of out unwritten, so it is treated as a
  // library failure.
  if (len != out.size()) fatal("EVP_MAC_final size");
  EVP_MAC_CTX_free(ctx);
}

Mac mac(Bytes key, std::initializer_list<Bytes> parts) {
  Mac out;
  keyed_blake2s(key, parts, out);
  return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // Keys here are at most 32 bytes, shorter than the 64-byte block, so the
  // key is only padded, never hashed first.
  uint8_t ipad[kBlake2sBlock] = {};
  uint8_t opad[kBlake2sBlock] = {};
  Hash k{};
  Bytes kb = key;
  // A key longer than a block is replaced by its hash; k holds that hash so it can be wiped at the
  // end.
  if (key.size() > kBlake2sBlock) {
    k = hash({key});
    kb = k;
  }
  // An empty key is legal HMAC input; its span may carry a null pointer,
  // which memcpy must not see even for zero bytes.
  if (!kb.empty()) {
    std::memcpy(ipad, kb.data(), kb.size());
    std::memcpy(opad, kb.data(), kb.size());
  }
  // The XOR covers the whole block, so positions past the key become the bare pad bytes.
  for (std::size_t i = 0; i < kBlake2sBlock; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) fatal("EVP_MD_CTX_new");
  Hash inner;
  unsigned int len = 0;
  // Inner hash: the key-XOR-ipad block, then the parts; the outer pass below reuses the same
  // context over key-XOR-opad and then the inner result.
  check(EVP_DigestInit_ex(ctx, blake2s_md(), nullptr), "EVP_DigestInit_ex");
  check(EVP_DigestUpdate(ctx, ipad, sizeof ipad), "EVP_DigestUpdate");
  for (Bytes p : parts)
    if (!p.empty()) check(EVP_DigestUpdate(ctx, p.data(), p.size()), "EVP_DigestUpdate");
  check(EVP_DigestFinal_ex(ctx, inner.data(), &len), "EVP_DigestFinal_ex");
  Hash out;
  check(EVP_DigestInit_ex(ctx, blake2s_md(), nullptr), "EVP_DigestInit_ex");
  check(EVP_DigestUpdate(ctx, opad, sizeof opad), "EVP_DigestUpdate");
  check(EVP_DigestUpdate(ctx, inner.data(), inner.size()), "EVP_DigestUpdate");
  check(EVP_DigestFinal_ex(ctx, out.data(), &len), "EVP_DigestFinal_ex");
  EVP_MD_CTX_free(ctx);
  // The padded keys and the inner hash are derived from the key, so they are cleared before
  // returning.
  wipe(ipad);
  wipe(opad);
  wipe(inner);
  wipe(k);
  return out;
}

// Only the intermediate t0 is wiped here; the output keys belong to the caller to wipe.
void kdf1(const Key& ck, Bytes input, Key& t1) {
  Hash t0 = hmac(ck, {input});
  const uint8_t one = 1;
  t1 = hmac(t0, {Bytes(&one, 1)});
  wipe(t0);
}

void kdf2(const Key& ck, Bytes input, Key& t1, Key& t2) {
  Hash t0 = hmac(ck, {input});
  const uint8_t one = 1, two = 2;
  Key a = hmac(t0, {Bytes(&one, 1)});
  // Each output feeds the next, b = hmac(t0, a || 2), so a must be computed first.
  Key b = hmac(t0, {a, Bytes(&two, 1)});
  t1 = a;
  t2 = b;
  wipe(t0);
  wipe(a);
  wipe(b);
}

void kdf3(const Key& ck, Bytes input, Key& t1, Key& t2, Key& t3) {
  Hash t0 = hmac(ck, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Key a = hmac(t0, {Bytes(&one, 1)});
  Key b = hmac(t0, {a, Bytes(&two, 1)});
  // The third output chains from the second the same way: c = hmac(t0, b || 3).
  Key c = hmac(t0, {b, Bytes(&three, 1)});
  t1 = a;
  t2 = b;
  t3 = c;
  wipe(t0);
  wipe(a);
  wipe(b);
  wipe(c);
}

void chacha20poly1305_seal(const Key& key, std::span<const uint8_t, 12> nonce, Bytes plain, Bytes ad,
                           std::span<uint8_t> out) {
  // Aborts instead of overrunning out: a short buffer is a caller error, not an input failure.
  if (out.size() < plain.size() + kTagSize) fatal("chacha20poly1305_seal: short output");
  // When sealing, one_shot either returns true or aborts, so its result carries nothing here.
  one_shot(key, nonce.data(), plain, ad, out.data(), true);
}

bool chacha20poly1305_open(const Key& key, std::span<const uint8_t, 12> nonce, Bytes sealed, Bytes ad,
                           std::span<uint8_t> out) {
  // Refuses before decrypting when out cannot hold sealed.size() - 16 plaintext bytes.
  if (sealed.size() < kTagSize || out.size() < sealed.size() - kTagSize) return false;
  return one_shot(key, nonce.data(), sealed, ad, out.data(), false);
}

void aead_seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, std::span<uint8_t> out) {
  uint8_t nonce[12];
  nonce_of(counter, nonce);
  chacha20poly1305_seal(key, std::span<const uint8_t, 12>(nonce, 12), plain, ad, out);
}

bool aead_open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, std::span<uint8_t> out) {
  uint8_t nonce[12];
  nonce_of(counter, nonce);
  return chacha20poly1305_open(key, std::span<const uint8_t, 12>(nonce, 12), sealed, ad, out);
}

Key hchacha20(const Key& key, std::span<const uint8_t, 16> nonce) {
  // "expand 32-byte k"
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // Words 4 to 11 take the key and 12 to 15 the 16-byte nonce, each read little-endian.
  for (int i = 0; i < 8; ++i) s[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = load32(nonce.data() + 4 * i);
  // Ten double rounds, four column quarter rounds then four diagonal ones, for 20 rounds in all.
  for (int round = 0; round < 10; ++round) {
    quarter(s[0], s[4], s[8], s[12]);
    quarter(s[1], s[5], s[9], s[13]);
    quarter(s[2], s[6], s[10], s[14]);
    quarter(s[3], s[7], s[11], s[15]);
    quarter(s[0], s[5], s[10], s[15]);
    quarter(s[1], s[6], s[11], s[12]);
    quarter(s[2], s[7], s[8], s[13]);
    quarter(s[3], s[4], s[9], s[14]);
  }
  // No feed-forward addition: the first and last rows are the subkey.
  Key out;
  for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, s[i]);
  for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, s[12 + i]);
  // The final state holds the subkey, so it is wiped too.
  wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s), sizeof s));
  return out;
}

void xaead_seal(const Key& key, const XNonce& nonce, Bytes plain, Bytes ad, std::span<uint8_t> out) {
  // The first 16 nonce bytes derive the subkey; the last 8 follow four zero bytes to form the
  // 12-byte nonce.
  Key sub = hchacha20(key, std::span<const uint8_t, 16>(nonce.data(), 16));
  uint8_t n[12] = {};
  std::memcpy(n + 4, nonce.data() + 16, 8);
  chacha20poly1305_seal(sub, std::span<const uint8_t, 12>(n, 12), plain, ad, out);
  wipe(sub);
}

bool xaead_open(const Key& key, const XNonce& nonce, Bytes sealed, Bytes ad, std::span<uint8_t> out) {
  Key sub = hchacha20(key, std::span<const uint8_t, 16>(nonce.data(), 16));
  uint8_t n[12] = {};
  std::memcpy(n + 4, nonce.data() + 16, 8);
  bool good = chacha20poly1305_open(sub, std::span<const uint8_t, 12>(n, 12), sealed, ad, out);
  wipe(sub);
  return good;
}

void random_bytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("RAND_bytes");
}

Key generate_private() {
  Key k;
  random_bytes(k);
  // Clamping clears the low three bits of the first byte, clears the top bit of the last byte and
  // sets the bit below it.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key public_of(const Key& private_key) {
  // The raw private key is loaded into an EVP key, and OpenSSL computes the matching public key.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize);
  if (!pkey) fatal("EVP_PKEY_new_raw_private_key");
  Key out;
  std::size_t len = out.size();
  check(EVP_PKEY_get_raw_public_key(pkey, out.data(), &len), "EVP_PKEY_get_raw_public_key");
  EVP_PKEY_free(pkey);
  return out;
}

bool dh(const Key& private_key, const Key& public_key, Key& out) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), kKeySize);
  if (!priv || !pub) fatal("EVP_PKEY_new_raw_key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  if (!ctx) fatal("EVP_PKEY_CTX_new");
  check(EVP_PKEY_derive_init(ctx), "EVP_PKEY_derive_init");
  check(EVP_PKEY_derive_set_peer(ctx, pub), "EVP_PKEY_derive_set_peer");
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret (a low-order point) itself.
  bool good = EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == kKeySize;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);
  // The zero check here makes the false return independent of whether the library refused the
  // result itself.
  if (good && is_zero(out)) good = false;
  // On any failure out is cleared, so no partial secret remains.
  if (!good) wipe(out);
  return good;
}

Timestamp tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast truncates toward zero, so -1.5 s gives -1 s; this step makes it -2 s, and nanos
  // below becomes 500000000, never negative.
  if (since < secs) secs -= seconds(1);  // floor for times before the epoch
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // With secs 0 the label is 0x400000000000000A.
  uint64_t label = (uint64_t(1) << 62) + 10 + static_cast<uint64_t>(secs.count());
  Timestamp out;
  // Most significant byte first, so later times compare greater byte by byte.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(nanos) >> (24 - 8 * i));
  return out;
}

// Unequal lengths return false at once; only the content comparison is constant-time.
bool equal(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

bool is_zero(Bytes a) {
  // Every byte is ORed instead of stopping at the first nonzero one, so the time taken does not
  // depend on where a nonzero byte sits.
  uint8_t acc = 0;
  for (uint8_t x : a) acc |= x;
  return acc == 0;
}

void wipe(std::span<uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

namespace {

// The direct routines count only when they give EVP's bytes: the same
// ciphertext and tag for assorted lengths with and without associated data,
// the ciphertext opened again and a changed byte refused.
bool direct_agrees_with_evp() {
  // Fixed key and plaintext patterns; adding len to the counter gives each length its own nonce.
  if (!direct::linked()) return false;
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + 7 * i);
  const direct::KeyWords words = direct::key_words(key.data());
  const uint8_t ad_bytes[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // Empty input, lengths around the 16- and 64-byte boundaries and a 1280-byte packet, each with
  // and without 13 bytes of associated data.
  for (std::size_t len : {0, 1, 15, 16, 63, 64, 65, 200, 1280}) {
    for (Bytes ad : {Bytes{}, Bytes{ad_bytes}}) {
      const uint64_t counter = 0x0123456789abcdefULL + len;
      std::vector<uint8_t> plain(len), evp(len + kTagSize), ours(len + kTagSize);
      for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 31 + len);
      uint8_t nonce[12];
      nonce_of(counter, nonce);
      one_shot(key, nonce, plain, ad, evp.data(), true);
      // The direct routine works in place, so the plaintext is copied into ours first and the tag
      // lands after it.
      std::copy(plain.begin(), plain.end(), ours.begin());
      direct::seal(words, counter, ours.data(), len, ad);
      if (ours != evp) return false;
      if (!direct::open(words, counter, ours.data(), ours.size(), ad) || !std::equal(plain.begin(), plain.end(), ours.begin()))
        return false;
      // One flipped bit in the middle of the EVP output must make the direct open fail.
      evp[evp.size() / 2] ^= 1;
      if (direct::open(words, counter, evp.data(), evp.size(), ad)) return false;
    }
  }
  return true;
}

}  // namespace

bool AeadContext::direct() {
  // The self-test runs once, on the first call, and every later context uses its result.
  static const bool agrees = direct_agrees_with_evp();
  return agrees;
}

AeadContext::AeadContext(const Key& key, bool encrypt) {
  // A direct context keeps only the key words and allocates no EVP context; ctx_ stays null and
  // operator bool relies on direct_.
  if (direct()) {
    direct_ = true;
    words_ = direct::key_words(key.data());
    return;
  }
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) fatal("EVP_CIPHER_CTX_new");
  // Cipher, key and direction are bound once here; seal and open reset only the nonce for each
  // packet.
  uint8_t nonce[12] = {};
  check(EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nonce, encrypt ? 1 : 0),
        "EVP_CipherInit_ex");
}

// Leaves the object empty, with no context, not direct and its key words cleansed; both the
// destructor and move assignment use it.
void AeadContext::clear() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  direct_ = false;
  OPENSSL_cleanse(&words_, sizeof words_);
}

AeadContext& AeadContext::operator=(AeadContext&& other) noexcept {
  if (this != &other) {
    clear();
    ctx_ = other.ctx_;
    direct_ = other.direct_;
    words_ = other.words_;
    // The pointer is taken from other before other.clear(), so clear does not free the context
    // this object now owns.
    other.ctx_ = nullptr;
    other.clear();
  }
  return *this;
}

AeadContext::~AeadContext() { clear(); }

void AeadContext::seal(uint64_t counter, uint8_t* data, std::size_t len, Bytes ad) {
  if (direct_) return direct::seal(words_, counter, data, len, ad);
  uint8_t nonce[12];
  nonce_of(counter, nonce);
  int out = 0;
  // Null cipher and key keep what the constructor bound and reset only the nonce.
  check(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1), "EVP_CipherInit_ex");
  if (!ad.empty()) check(EVP_CipherUpdate(ctx_, nullptr, &out, ad.data(), static_cast<int>(ad.size())), "aad");
  if (len) check(EVP_CipherUpdate(ctx_, data, &out, data, static_cast<int>(len)), "EVP_CipherUpdate");
  check(EVP_CipherFinal_ex(ctx_, data + len, &out), "EVP_CipherFinal_ex");
  // The tag through the parameter interface directly: the control call
  // would build the same parameter list for every packet.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, data + len, kTagSize),
                         OSSL_PARAM_construct_end()};
  check(EVP_CIPHER_CTX_get_params(ctx_, params), "get tag");
}

bool AeadContext::open(uint64_t counter, uint8_t* data, std::size_t len, Bytes ad) {
  if (direct_) return direct::open(words_, counter, data, len, ad);
  // The EVP path checks length here; a short input would make body underflow.
  if (len < kTagSize) return false;
  std::size_t body = len - kTagSize;
  uint8_t nonce[12];
  nonce_of(counter, nonce);
  int out = 0;
  check(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0), "EVP_CipherInit_ex");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, data + body, kTagSize),
                         OSSL_PARAM_construct_end()};
  // The expected tag is taken from the last 16 bytes and set before any data passes, so Final can
  // verify it.
  check(EVP_CIPHER_CTX_set_params(ctx_, params), "set tag");
  if (!ad.empty()) check(EVP_CipherUpdate(ctx_, nullptr, &out, ad.data(), static_cast<int>(ad.size())), "aad");
  if (body) check(EVP_CipherUpdate(ctx_, data, &out, data, static_cast<int>(body)), "EVP_CipherUpdate");
  // When this fails, the decrypted bytes have already overwritten the ciphertext, so data cannot
  // be opened again.
  return EVP_CipherFinal_ex(ctx_, data + body, &out) == 1;
}

}  // namespace zenmar::wg
