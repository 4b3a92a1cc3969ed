/*
 * Tests the key types: X25519 public keys against fixed key pairs, clamping and uniqueness of
 * fresh keys, strict 64-digit text decoding and its round trips, byte ordering for map keys, and
 * the abort on a zero private key.
 */
#include "key/key.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zenmar::key {
namespace {

// Uses Public's decoder because both key types share the hex form; a bad literal fails the test
// through EXPECT_TRUE and yields the zero key.
Raw raw_from_hex(std::string_view hex) {
  Public k;
  EXPECT_TRUE(k.UnmarshalText(hex));
  return k.raw();
}

TEST(KeyTest, PublicKeyMatchesRfc7748Vectors) {
  struct Case {
    const char* priv;
    const char* pub;
  };
  // RFC 7748 section 6.1: Alice's and Bob's key pairs.
  const Case cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    Private priv(raw_from_hex(c.priv));
    // String() must reproduce the lower-case input, so the encoder and decoder agree byte for
    // byte.
    EXPECT_EQ(priv.String(), c.priv);
    EXPECT_EQ(priv.Public().String(), c.pub);
  }
}

TEST(KeyTest, NewKeysAreClampedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Private k = Private::New();
    EXPECT_EQ(k.raw()[0] % 8, 0);
    EXPECT_GE(k.raw()[31], 64);
    EXPECT_LE(k.raw()[31], 127);
    // Follows from clamping: bit 6 of byte 31 is always set.
    EXPECT_FALSE(k.is_zero());
    seen.insert(k.String());
  }
  // 64 distinct strings from 64 draws; a repeated key would shrink the set.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(KeyTest, PublicTextRoundTrip) {
  Public pub = Private::New().Public();
  std::string text = pub.MarshalText();
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  Public back;
  ASSERT_TRUE(back.UnmarshalText(text));
  EXPECT_EQ(back, pub);
  // Upper-case digits decode to the same key.
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Public from_upper;
  ASSERT_TRUE(from_upper.UnmarshalText(upper));
  EXPECT_EQ(from_upper, pub);
  // parse must agree with UnmarshalText on the same text.
  EXPECT_EQ(Public::parse(text).value(), pub);
}

// Only a whole key is taken; everything else fails and leaves the key as it
// was (0x11 in every byte here).
TEST(KeyTest, UnmarshalTextTakesExactly64Digits) {
  Raw ones;
  ones.fill(0x11);
  const std::string k64 = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  std::string upper = k64;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_char = k64;
  // The length stays 64, so only the character check can reject this text.
  bad_char[10] = 'g';
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: decodes to k64
  };
  const Case cases[] = {
      {"64 digits", k64, nullptr},
      {"upper case", upper, nullptr},
      {"63 digits", k64.substr(0, 63), "want 64 hex digits, got 63"},
      {"62 digits", k64.substr(0, 62), "want 64 hex digits, got 62"},
      {"65 digits", k64 + "0", "want 64 hex digits, got 65"},
      {"66 digits", k64 + "00", "want 64 hex digits, got 66"},
      {"two digits", "ab", "want 64 hex digits, got 2"},
      {"empty", "", "want 64 hex digits, got 0"},
      {"non-hex character", bad_char, "encoding/hex: invalid byte: U+0067"},
      {"space", " " + k64.substr(1), "encoding/hex: invalid byte: U+0020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key for each case, so one case's decode cannot leak into the next; parse runs on the
    // same text and must succeed or fail together with UnmarshalText.
    Public k(ones);
    auto st = k.UnmarshalText(c.text);
    auto parsed = Public::parse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(k.String(), k64);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, k);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
      EXPECT_EQ(k, Public(ones)) << "failed decode changed the key";
      EXPECT_FALSE(parsed);
    }
  }
}

TEST(KeyTest, ZeroKeyTextRoundTrips) {
  Raw ones;
  ones.fill(0x11);
  Public k(ones);
  // Decoding 64 zeros must overwrite the 0x11 bytes and give the zero key, not be refused.
  ASSERT_TRUE(k.UnmarshalText(Public().String()));
  EXPECT_TRUE(k.is_zero());
  EXPECT_EQ(Public().String(), std::string(64, '0'));
}

TEST(KeyTest, ComparisonAndMapKeys) {
  Raw a{}, b{};
  a[31] = 1;
  b[0] = 1;
  // a has its only 1 in byte 31 and b in byte 0. Byte-wise ordering puts a first, so begin() holds
  // 1 despite the order of insertion.
  std::map<Public, int> m{{Public(b), 2}, {Public(a), 1}};
  EXPECT_EQ(m.begin()->second, 1);
  EXPECT_NE(Public(a), Public(b));
  EXPECT_TRUE(Public().is_zero());
  EXPECT_TRUE(Private(a).equal(Private(a)));
  EXPECT_FALSE(Private(a).equal(Private(b)));
}

TEST(KeyDeathTest, ZeroPrivateKeyHasNoPublicKey) {
  // The expected text must match the message that Private::Public passes to fatal.
  EXPECT_DEATH(Private().Public(), "can't take the public key of a zero NodePrivate");
}

}  // namespace
}  // namespace zenmar::key
