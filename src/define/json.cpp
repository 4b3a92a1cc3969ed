/*
 * Implements the non-template side of the JSON coding: decode errors that collect a field path,
 * the scalar and text-form readers, the writers, ASCII-case key lookup, and text parsing and
 * dumping. A read throws DecodeError from the innermost value. Each enclosing ObjectReader field,
 * list index or map key prepends its name while the error propagates, and decode_into turns it
 * into an Error. Floats are written through shortest_float so that their JSON matches what
 * std::to_chars(float) would print.
 */
#include "define/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"

namespace zenmar::define {

void DecodeError::add_field(std::string_view name) {
  if (path_.empty()) {
    // Path segments arrive innermost first: "[1]", then "nodes", then "subnet" build "nodes[1]"
    // and then "subnet.nodes[1]".
    path_ = std::string(name);
  } else if (path_[0] == '[') {
    // An index segment attaches without a dot, giving "nodes[1]" and not "nodes.[1]".
    path_ = std::string(name) + path_;
  } else {
    path_ = std::string(name) + "." + path_;
  }
}

std::string DecodeError::text() const {
  if (path_.empty()) return "json: " + message_;
  return base::sprintf("json: field %q: %s", path_, message_);
}

namespace json_detail {

const char* kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

std::string describe(const Json& j) {
  // A number also shows its value, as in "number 1.5", so range errors name the rejected value.
  if (j.is_number()) return "number " + j.dump();
  return kind(j);
}

void mismatch(const Json& j, std::string_view type) {
  throw DecodeError(base::sprintf("cannot unmarshal %s into %s", describe(j), type));
}

bool parse_decimal(std::string_view text, bool is_signed, int64_t min, uint64_t max, int64_t* s, uint64_t* u) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.empty()) return false;
  if (is_signed) {
    // Only the signed path skips a '+'; the unsigned path below rejects it, so the map key "+1"
    // fails for a uint64 key.
    if (*first == '+') ++first;  // strconv accepts an explicit plus sign
    int64_t value = 0;
    auto [p, ec] = std::from_chars(first, last, value);
    // The value > 0 guard keeps a negative value from being cast to a huge unsigned number in the
    // max comparison.
    if (ec != std::errc() || p != last || value < min || (value > 0 && static_cast<uint64_t>(value) > max)) return false;
    *s = value;
    return true;
  }
  if (*first == '+' || *first == '-') return false;
  uint64_t value = 0;
  auto [p, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || p != last || value > max) return false;
  *u = value;
  return true;
}

// The value std::to_chars(float) would print, without it: its tables for
// every floating type took 127 KB of the static router binary, while fmt's
// shortest form (the same digits) is in the program anyway. to_chars picks
// the shorter of fixed and scientific notation, fixed on a tie; an integral
// value in fixed notation is printed exactly (33559088, where the shortest
// digits give 33559090), so it is the float itself.
double shortest_float(float v) {
  // Infinity and NaN have no digits to analyse and pass through unchanged.
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  // One byte is kept free for the terminator that strtod needs.
  auto r = fmt::format_to_n(buf, sizeof buf - 1, "{}", v);
  *r.out = '\0';
  const double shortest = std::strtod(buf, nullptr);
  // Zero and non-integral values take the shortest digits, since the fixed-versus-scientific
  // choice below only matters for whole numbers.
  if (v == 0 || std::trunc(v) != v) return shortest;
  // Significant digits and decimal exponent of the shortest form.
  const char* e = std::strchr(buf, 'e');
  const char* end = e ? e : r.out;
  // The loop counts the mantissa digits in n, records the positions of the first and last nonzero
  // digits, and records how many digits precede the point.
  int point = -1, first = -1, last = -1, n = 0;
  for (const char* c = buf; c < end; ++c) {
    if (*c == '.') {
      point = n;
      continue;
    }
    if (*c < '0' || *c > '9') continue;
    if (*c != '0') {
      if (first < 0) first = n;
      last = n;
    }
    ++n;
  }
  if (point < 0) point = n;
  const int exp10 = point - 1 - first + (e ? std::atoi(e + 1) : 0);
  const int digits = last - first + 1;
  const int fixed_len = exp10 + 1;
  // The scientific length is the digits, a point when there is more than one digit, "e+" and a
  // two- or three-digit exponent. For 1e10f: exp10 is 10, fixed_len is 11 and scientific_len is 5,
  // so the shortest value 1e10 is returned. For 100.0f: fixed_len is 3 against 5, so the float
  // itself is returned.
  const int scientific_len = digits + (digits > 1 ? 1 : 0) + 2 + (exp10 >= 100 ? 3 : 2);
  return fixed_len <= scientific_len ? static_cast<double>(v) : shortest;
}

}  // namespace json_detail

void read_json(const Json& j, bool& v) {
  if (j.is_null()) return;
  if (!j.is_boolean()) json_detail::mismatch(j, "bool");
  v = j.get<bool>();
}

void read_json(const Json& j, std::string& v) {
  if (j.is_null()) return;
  if (!j.is_string()) json_detail::mismatch(j, "string");
  v = j.get<std::string>();
}

void read_json(const Json& j, double& v) {
  if (j.is_null()) return;
  if (!j.is_number()) json_detail::mismatch(j, "float64");
  double d = j.get<double>();
  // A non-finite result is rejected, so no field can be set to infinity.
  if (!std::isfinite(d)) json_detail::mismatch(j, "float64");
  v = d;
}

void read_json(const Json& j, float& v) {
  if (j.is_null()) return;
  if (!j.is_number()) json_detail::mismatch(j, "float32");
  double d = j.get<double>();
  // A finite value beyond float's range, such as 1e39, is an error rather than being cast to
  // infinity.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) json_detail::mismatch(j, "float32");
  v = static_cast<float>(d);
}

namespace {

// Values written in a text form: a JSON string, or null for no change.
template <class T, class Parse>
void read_text(const Json& j, T& v, std::string_view type, Parse parse) {
  if (j.is_null()) return;
  if (!j.is_string()) json_detail::mismatch(j, type);
  const auto& text = j.get_ref<const std::string&>();
  // An empty string resets the value to its default, so "" clears an address.
  if (text.empty()) {
    v = T();
    return;
  }
  auto parsed = parse(text);
  // The parser's own error text, such as a ParseAddr message, becomes the decode message.
  if (!parsed) throw DecodeError(parsed.error().text());
  v = std::move(*parsed);
}

}  // namespace

void read_json(const Json& j, netip::Addr& v) { read_text(j, v, "netip.Addr", netip::Addr::parse); }
void read_json(const Json& j, netip::Prefix& v) { read_text(j, v, "netip.Prefix", netip::Prefix::parse); }
void read_json(const Json& j, netip::AddrPort& v) { read_text(j, v, "netip.AddrPort", netip::AddrPort::parse); }

void read_json(const Json& j, key::Public& v) {
  if (j.is_null()) return;
  if (!j.is_string()) json_detail::mismatch(j, "key.Public");
  if (auto st = v.UnmarshalText(j.get_ref<const std::string&>()); !st) throw DecodeError(st.error().text());
}

void read_json(const Json& j, Duration& v) {
  // Starting from the current count makes a null leave the duration unchanged. Other values follow
  // the int64 rules as nanoseconds.
  int64_t ns = v.count();
  read_json(j, ns);
  v = Duration(ns);
}

void parse_key(std::string_view text, std::string& k) { k = std::string(text); }

Json write_json(bool v) { return Json(v); }
Json write_json(const std::string& v) { return Json(v); }
Json write_json(double v) { return Json(v); }
Json write_json(float v) { return Json(json_detail::shortest_float(v)); }
Json write_json(const netip::Addr& v) { return Json(v.String()); }
Json write_json(const netip::Prefix& v) { return Json(v.String()); }
Json write_json(const netip::AddrPort& v) { return Json(v.String()); }
Json write_json(const key::Public& v) { return Json(v.String()); }
Json write_json(Duration v) { return Json(static_cast<int64_t>(v.count())); }

ObjectReader::ObjectReader(const Json& j, std::string_view type) {
  // For null, obj_ stays null, so find returns nullptr and every field keeps its value.
  if (j.is_null()) return;
  if (!j.is_object()) json_detail::mismatch(j, type);
  obj_ = &j;
}

const Json* ObjectReader::find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  // An exact match wins, so with both "Name" and "name" present, "name" is read.
  if (auto it = obj_->find(key); it != obj_->end()) return &*it;
  auto fold_equal = [key](const std::string& k) {
    if (k.size() != key.size()) return false;
    for (size_t i = 0; i < k.size(); ++i) {
      char a = k[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) return false;
    }
    return true;
  };
  // Without an exact match, the first key in object order that is equal ignoring ASCII case is
  // used, so "SUBNET_ID" fills subnet_id.
  for (auto it = obj_->begin(); it != obj_->end(); ++it)
    if (fold_equal(it.key())) return &it.value();
  return nullptr;
}

Result<Json> parse_json(std::string_view text) {
  try {
    // Text that is not exactly one JSON value throws, and the throw becomes an Error prefixed
    // "json: ". Empty text and "{} {}" both fail.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return base::fail(Error(base::sprintf("json: %s", e.what())));
  }
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace zenmar::define
