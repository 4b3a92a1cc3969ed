#include "key/key.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zenmar::key {
namespace {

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
    EXPECT_FALSE(k.is_zero());
    seen.insert(k.String());
  }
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
  EXPECT_EQ(Public::parse(text).value(), pub);
}

TEST(KeyTest, UnmarshalTextErrorsAndShortTexts) {
  Raw ones;
  ones.fill(0x11);
  struct Case {
    std::string text;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"abcd", nullptr},
      {"", nullptr},
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A"},
      {"ab g", "encoding/hex: invalid byte: U+0020"},
      {std::string(66, 'a'), "longer than 64"},
  };
  for (const auto& c : cases) {
    Public k(ones);
    auto st = k.UnmarshalText(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << c.text;
      // Only the leading bytes change.
      for (size_t i = 0; i < kSize; ++i) EXPECT_EQ(k.raw()[i], i < c.text.size() / 2 ? (i == 0 ? 0xab : 0xcd) : 0x11);
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
      EXPECT_EQ(k, Public(ones)) << "failed decode changed the key";
    }
  }
  EXPECT_FALSE(Public::parse("abcd"));
}

TEST(KeyTest, ComparisonAndMapKeys) {
  Raw a{}, b{};
  a[31] = 1;
  b[0] = 1;
  std::map<Public, int> m{{Public(b), 2}, {Public(a), 1}};
  EXPECT_EQ(m.begin()->second, 1);
  EXPECT_NE(Public(a), Public(b));
  EXPECT_TRUE(Public().is_zero());
  EXPECT_TRUE(Private(a).equal(Private(a)));
  EXPECT_FALSE(Private(a).equal(Private(b)));
}

TEST(KeyDeathTest, ZeroPrivateKeyHasNoPublicKey) {
  EXPECT_DEATH(Private().Public(), "can't take the public key of a zero NodePrivate");
}

}  // namespace
}  // namespace zenmar::key
