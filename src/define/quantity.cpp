/*
 * Formats byte counts with binary divisors and bit rates with decimal ones, and moves both to and
 * from JSON as bare integers.
 */
#include "define/quantity.h"

#include <cmath>

#include "base/format.h"

namespace zenmar::define {
namespace {

struct Unit {
  double threshold;
  double divisor;
  const char* format;
};

// Walks the units from the largest threshold down and formats with the first one whose threshold
// the absolute value reaches, so negatives keep their sign: -2000 bytes gives -2000/1024,
// "-1.95KB".
std::string display(int64_t v, const Unit (&units)[5], const char* plain) {
  double magnitude = std::fabs(static_cast<double>(v));
  for (const auto& u : units)
    if (magnitude >= u.threshold) return base::sprintf(u.format, static_cast<double>(v) / u.divisor);
  return base::sprintf(plain, v);
}

}  // namespace

// The thresholds are decimal but the divisors binary, so 999999 bytes shows as "976.56KB" and
// 1000000 as "0.95MB".
std::string Bytes::String() const {
  static const Unit units[5] = {
      {1e15, 1125899906842624.0, "%.2fPB"},  // 2^50
      {1e12, 1099511627776.0, "%.2fTB"},     // 2^40
      {1e9, 1073741824.0, "%.2fGB"},         // 2^30
      {1e6, 1048576.0, "%.2fMB"},            // 2^20
      {1e3, 1024.0, "%.2fKB"},               // 2^10
  };
  return display(value, units, "%dB");
}

std::string Bits::String() const {
  static const Unit units[5] = {
      {1e15, 1e15, "%.2fPb"}, {1e12, 1e12, "%.2fTb"}, {1e9, 1e9, "%.2fGb"},
      {1e6, 1e6, "%.2fMb"},   {1e3, 1e3, "%.2fKb"},
  };
  return display(value, units, "%db");
}

void to_json(Json& j, const Bytes& v) { j = v.value; }
void from_json(const Json& j, Bytes& v) { read_json(j, v.value); }
void to_json(Json& j, const Bits& v) { j = v.value; }
void from_json(const Json& j, Bits& v) { read_json(j, v.value); }

}  // namespace zenmar::define
