// WireGuard key pairs: Curve25519 private and public keys of 32 bytes whose
// text form is 64 lower-case hexadecimal digits.
//
// Comparisons of key bytes run in constant time. A Private deliberately has
// no ==: compare with equal() when it is really needed.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenmar::key {

inline constexpr size_t kSize = 32;
using Raw = std::array<uint8_t, kSize>;

class Public {
 public:
  Public() = default;
  explicit Public(const Raw& raw) : k_(raw) {}

  const Raw& raw() const { return k_; }
  bool is_zero() const;

  // 64 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly 64 hexadecimal digits, of either case, give the whole key. Any
  // other text (shorter, longer, empty, a non-hexadecimal character) fails
  // and leaves the key unchanged: a partly decoded key would be some other
  // member's key, or a zero tail that no peer can hold. The all-zero key is
  // written as 64 zeros and reads back as the zero key ("not known yet").
  Status UnmarshalText(std::string_view text);
  // A key from exactly 64 hexadecimal digits.
  static Result<Public> parse(std::string_view text);

  // Constant-time equality.
  bool operator==(const Public& other) const;
  // Byte order, for ordered containers; not constant-time (public keys are public).
  std::strong_ordering operator<=>(const Public& other) const;
  size_t hash() const;

 private:
  Raw k_{};
};

class Private {
 public:
  Private() = default;
  explicit Private(const Raw& raw) : k_(raw) {}

  // A fresh clamped key from the operating system's random source. Stops
  // the process if that source fails.
  static Private New();

  // The X25519 public key. Stops the process on a zero key: asking for it
  // is a programming error.
  key::Public Public() const;

  const Raw& raw() const { return k_; }
  bool is_zero() const;
  // Constant-time equality.
  bool equal(const Private& other) const;

  std::string String() const;

 private:
  Raw k_{};
};

}  // namespace zenmar::key

template <>
struct std::hash<zenmar::key::Public> {
  size_t operator()(const zenmar::key::Public& k) const { return k.hash(); }
};
