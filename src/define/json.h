// JSON coding of the control-plane records, with the decoding rules of the
// control service's own encoder and decoder (which the service relies on):
//
//   - unknown keys are ignored; a key matches a field exactly or, failing
//     that, ignoring ASCII case;
//   - a missing key leaves the field as it was (zero in a fresh record);
//   - `null` leaves a scalar, a text-form value or a record unchanged and
//     empties a list or map and resets an optional record;
//   - a value of the wrong JSON type is an error, and so is a number that
//     does not fit its field exactly (300 into uint8, -1 or 1.5 into an
//     integer, 2^64 into uint64); unsigned 64-bit ids above 2^53 are exact;
//   - map keys are texts: ids in decimal, keys and address book entries in
//     their text forms; maps are written with their keys sorted as texts;
//   - empty lists and maps and absent optional records are written as null.
//
// Records provide to_json/from_json in namespace zenmar::define (found by
// argument-dependent lookup, so nlohmann's get<>() works too); from_json
// throws DecodeError. Callers use decode()/encode(), which never throw and
// report a readable error.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "key/key.h"
#include "netip/addr.h"
#include "netip/addr_port.h"
#include "netip/prefix.h"

namespace zenmar::define {

// Declared key order is kept on output.
using Json = nlohmann::ordered_json;

// A duration travels as an integer count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Raised while decoding; carries the path of the field where it happened.
class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  // Called on the way out of a field, innermost first.
  void add_field(std::string_view name);
  const std::string& path() const { return path_; }
  const std::string& message() const { return message_; }
  // "json: field \"subnet.id\": cannot unmarshal string into uint64"
  std::string text() const;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::string path_;
};

namespace json_detail {

// "string", "number", "bool", "array", "object", "null".
const char* kind(const Json& j);
// "number 300" for numbers, else the kind.
std::string describe(const Json& j);
[[noreturn]] void mismatch(const Json& j, std::string_view type);

template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}

// Parses a decimal map key into an integer of the given range.
bool parse_decimal(std::string_view text, bool is_signed, int64_t min, uint64_t max, int64_t* s, uint64_t* u);

// The float32 value as the double that prints in its shortest float form
// (12.3f is written as 12.3, not 12.300000190734863).
double shortest_float(float v);

}  // namespace json_detail

// ---- reading: declarations first, so every overload is visible to the templates.

void read_json(const Json& j, bool& v);
void read_json(const Json& j, std::string& v);
void read_json(const Json& j, double& v);
void read_json(const Json& j, float& v);
void read_json(const Json& j, netip::Addr& v);
void read_json(const Json& j, netip::Prefix& v);
void read_json(const Json& j, netip::AddrPort& v);
void read_json(const Json& j, key::Public& v);
void read_json(const Json& j, Duration& v);
template <std::integral T>
  requires(!std::same_as<T, bool>)
void read_json(const Json& j, T& v);
template <class E>
  requires std::is_enum_v<E>
void read_json(const Json& j, E& v);
template <class T>
void read_json(const Json& j, std::vector<T>& v);
template <class T>
void read_json(const Json& j, std::optional<T>& v);
template <class K, class V, class C>
void read_json(const Json& j, std::map<K, V, C>& m);
template <class T>
  requires requires(const Json& j, T& v) { from_json(j, v); }
void read_json(const Json& j, T& v) {
  from_json(j, v);
}

void parse_key(std::string_view text, std::string& k);
template <std::integral T>
void parse_key(std::string_view text, T& k);
template <class T>
  requires requires(T& k, std::string_view t) { k.UnmarshalText(t); }
void parse_key(std::string_view text, T& k);

// ---- writing

Json write_json(bool v);
Json write_json(const std::string& v);
Json write_json(double v);
Json write_json(float v);
Json write_json(const netip::Addr& v);
Json write_json(const netip::Prefix& v);
Json write_json(const netip::AddrPort& v);
Json write_json(const key::Public& v);
Json write_json(Duration v);
template <std::integral T>
  requires(!std::same_as<T, bool>)
Json write_json(T v) {
  return Json(v);
}
template <class E>
  requires std::is_enum_v<E>
Json write_json(E v) {
  return Json(static_cast<std::underlying_type_t<E>>(v));
}
template <class T>
Json write_json(const std::vector<T>& v);
template <class T>
Json write_json(const std::optional<T>& v);
template <class K, class V, class C>
Json write_json(const std::map<K, V, C>& m);
template <class T>
  requires requires(Json& j, const T& v) { to_json(j, v); }
Json write_json(const T& v) {
  Json j;
  to_json(j, v);
  return j;
}

inline std::string key_text(const std::string& k) { return k; }
template <std::integral T>
std::string key_text(T k) {
  return std::to_string(k);
}
template <class T>
  requires requires(const T& k) { k.MarshalText(); }
std::string key_text(const T& k) {
  return k.MarshalText();
}

// ---- records: fields by key

// Reads the fields of one JSON object into a record. A null object leaves
// the record unchanged (present() is false); anything but an object or null
// is an error.
class ObjectReader {
 public:
  ObjectReader(const Json& j, std::string_view type);
  bool present() const { return obj_ != nullptr; }

  template <class T>
  void field(std::string_view key, T& out) const {
    const Json* v = find(key);
    if (v == nullptr) return;
    try {
      read_json(*v, out);
    } catch (DecodeError& e) {
      e.add_field(key);
      throw;
    }
  }

 private:
  const Json* find(std::string_view key) const;
  const Json* obj_ = nullptr;
};

// ---- template definitions

template <std::integral T>
  requires(!std::same_as<T, bool>)
void read_json(const Json& j, T& v) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      v = static_cast<T>(u);
      return;
    }
  } else if (j.is_number_integer()) {  // negative (or -0) values only
    auto s = j.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (s >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
        v = static_cast<T>(s);
        return;
      }
    }
  }
  json_detail::mismatch(j, json_detail::int_name<T>());
}

template <class E>
  requires std::is_enum_v<E>
void read_json(const Json& j, E& v) {
  std::underlying_type_t<E> raw = static_cast<std::underlying_type_t<E>>(v);
  read_json(j, raw);
  v = static_cast<E>(raw);
}

template <class T>
void read_json(const Json& j, std::vector<T>& v) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_array()) json_detail::mismatch(j, "list");
  std::vector<T> out(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    try {
      read_json(j[i], out[i]);
    } catch (DecodeError& e) {
      e.add_field("[" + std::to_string(i) + "]");
      throw;
    }
  }
  v = std::move(out);
}

template <class T>
void read_json(const Json& j, std::optional<T>& v) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  if (!v) v.emplace();
  read_json(j, *v);
}

template <class K, class V, class C>
void read_json(const Json& j, std::map<K, V, C>& m) {
  if (j.is_null()) {
    m.clear();
    return;
  }
  if (!j.is_object()) json_detail::mismatch(j, "map");
  std::map<K, V, C> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    try {
      K k{};
      parse_key(it.key(), k);
      V value{};
      read_json(it.value(), value);
      out.insert_or_assign(std::move(k), std::move(value));
    } catch (DecodeError& e) {
      e.add_field(it.key());
      throw;
    }
  }
  m = std::move(out);
}

template <std::integral T>
void parse_key(std::string_view text, T& k) {
  int64_t s = 0;
  uint64_t u = 0;
  if (!json_detail::parse_decimal(text, std::is_signed_v<T>, static_cast<int64_t>(std::numeric_limits<T>::min()),
                                  static_cast<uint64_t>(std::numeric_limits<T>::max()), &s, &u))
    throw DecodeError(std::string("cannot unmarshal number ") + std::string(text) + " into " + json_detail::int_name<T>());
  k = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
}

template <class T>
  requires requires(T& k, std::string_view t) { k.UnmarshalText(t); }
void parse_key(std::string_view text, T& k) {
  if (auto st = k.UnmarshalText(text); !st) throw DecodeError(st.error().text());
}

template <class T>
Json write_json(const std::vector<T>& v) {
  if (v.empty()) return Json(nullptr);
  Json j = Json::array();
  for (const auto& e : v) j.push_back(write_json(e));
  return j;
}

template <class T>
Json write_json(const std::optional<T>& v) {
  if (!v) return Json(nullptr);
  return write_json(*v);
}

template <class K, class V, class C>
Json write_json(const std::map<K, V, C>& m) {
  if (m.empty()) return Json(nullptr);
  std::vector<std::pair<std::string, const V*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(key_text(k), &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json j = Json::object();
  for (const auto& [k, v] : entries) j[k] = write_json(*v);
  return j;
}

// ---- entry points

// Parses JSON text; a syntax error becomes an Error.
Result<Json> parse_json(std::string_view text);

// Decodes into an existing value, like the control service's decoder does
// (fields not in the JSON keep their values).
template <class T>
Status decode_into(const Json& j, T& out) {
  try {
    read_json(j, out);
    return base::ok();
  } catch (const DecodeError& e) {
    return base::fail(Error(e.text()));
  }
}

// Decodes a parsed value (the client decodes an answer's "data" this way).
template <class T>
Result<T> decode_json(const Json& j) {
  T out{};
  if (auto st = decode_into(j, out); !st) return base::fail(st.error());
  return out;
}

template <class T>
Result<T> decode(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return base::fail(j.error());
  return decode_json<T>(*j);
}

// Compact JSON text; invalid UTF-8 in texts is replaced by U+FFFD.
std::string dump(const Json& j);

template <class T>
std::string encode(const T& v) {
  return dump(write_json(v));
}

}  // namespace zenmar::define
