// printf-style formatting with the verbs the system's texts are written in:
//   %d %i     integers (also %x %X %o %c on integers)
//   %s        texts, errors, anything with a String() member or a fmt formatter
//   %v        any value in its natural form (errors as their text)
//   %w        an error, which errorf() also wraps into the result
//   %q        a double-quoted, escaped text
//   %t        a boolean ("true"/"false")
//   %x %X     integers in hex; byte sequences and texts as hex digits
//   %f %e %g  floating point
//   %%        a literal percent sign
// with flags "-+ #0", a width and a precision. Text widths count characters
// (UTF-8 code points), not bytes, so "%-5s" pads Chinese texts correctly.
// A verb without an argument prints "%!v(MISSING)"; arguments left over are
// appended as "%!(EXTRA ...)", so a bad format never crashes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace zenmar::base {

// One argument, type-erased; refers to the caller's value, valid for the call.
class FormatArg {
 public:
  enum class Kind { Int, Uint, Double, Bool, Text, Err, Bytes, Custom };

  template <class T>
  FormatArg(const T& value) {  // NOLINT(google-explicit-constructor)
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      kind_ = Kind::Bool;
      b_ = value;
    } else if constexpr (std::is_same_v<U, char>) {
      kind_ = Kind::Int;
      i_ = value;
    } else if constexpr (std::is_enum_v<U>) {
      kind_ = Kind::Int;
      i_ = static_cast<int64_t>(value);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind_ = Kind::Int;
      i_ = value;
    } else if constexpr (std::is_integral_v<U>) {
      kind_ = Kind::Uint;
      u_ = value;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind_ = Kind::Double;
      d_ = value;
    } else if constexpr (std::is_same_v<U, Error>) {
      kind_ = Kind::Err;
      err_ = &value;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      kind_ = Kind::Text;
      text_ = std::string_view(value);
    } else if constexpr (std::is_convertible_v<const U&, std::span<const uint8_t>>) {
      kind_ = Kind::Bytes;
      bytes_ = std::span<const uint8_t>(value);
    } else if constexpr (requires { value.String(); }) {
      kind_ = Kind::Custom;
      custom_ = [&value] { return std::string(value.String()); };
    } else if constexpr (fmt::is_formattable<U>::value) {
      kind_ = Kind::Custom;
      custom_ = [&value] { return fmt::format("{}", value); };
    } else {
      static_assert(sizeof(U) == 0, "type cannot be formatted");
    }
  }

  Kind kind() const { return kind_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_double() const { return d_; }
  bool as_bool() const { return b_; }
  std::string_view as_text() const { return text_; }
  const Error& as_error() const { return *err_; }
  std::span<const uint8_t> as_bytes() const { return bytes_; }
  std::string custom_text() const { return custom_(); }

 private:
  Kind kind_ = Kind::Int;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string_view text_;
  const Error* err_ = nullptr;
  std::span<const uint8_t> bytes_;
  std::function<std::string()> custom_;
};

// Formats; the errors given to %w verbs are appended to *wrapped when set.
std::string vformat(std::string_view format, std::span<const FormatArg> args,
                    std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return vformat(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// An error with the formatted text, wrapping every error given to %w.
template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  std::vector<Error> wrapped;
  auto text = vformat(format, std::span<const FormatArg>(list, sizeof...(Args)), &wrapped);
  return Error(std::move(text), std::move(wrapped));
}

// Double-quoted, escaped form of a text (the %q verb).
std::string quote(std::string_view text);

}  // namespace zenmar::base

namespace zenmar {
using base::errorf;
}  // namespace zenmar
