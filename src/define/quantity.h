// Byte counts and bit rates with their display forms. Both travel as plain
// JSON numbers.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "define/json.h"

namespace zenmar::define {

// A byte count. Display thresholds are powers of ten, divisors powers of
// two: 1000 bytes show as "0.98KB", 999 as "999B".
struct Bytes {
  int64_t value = 0;

  constexpr Bytes() = default;
  constexpr Bytes(int64_t v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator int64_t() const { return value; }

  std::string String() const;
  auto operator<=>(const Bytes&) const = default;
};

// A bit rate in bits per second, shown with decimal units: "1.50Mb", "999b".
struct Bits {
  int64_t value = 0;

  constexpr Bits() = default;
  constexpr Bits(int64_t v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator int64_t() const { return value; }

  std::string String() const;
  auto operator<=>(const Bits&) const = default;
};

void to_json(Json& j, const Bytes& v);
void from_json(const Json& j, Bytes& v);
void to_json(Json& j, const Bits& v);
void from_json(const Json& j, Bits& v);

}  // namespace zenmar::define
