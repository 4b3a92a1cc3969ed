// A point in time as the control service writes it: RFC 3339 text with up
// to nine fractional digits (trailing zeros dropped) and the zone offset,
// "Z" for UTC. The zero Time is 0001-01-01T00:00:00Z, the value of a time
// that was never set, so the type reaches back to year 1.
//
// Values compare by the instant they name; the zone offset only affects the
// text form.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "define/json.h"

namespace zenmar::define {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now() { return from_sys(std::chrono::system_clock::now()); }
  // The instant in UTC.
  static Time from_sys(std::chrono::system_clock::time_point tp);
  static Time from_unix(int64_t sec, int64_t nsec = 0);
  std::chrono::system_clock::time_point to_sys() const;

  // Parses "2006-01-02T15:04:05.999999999Z07:00" (T and Z upper case,
  // seconds below 60, offsets below 24 hours; fraction digits past nine are
  // dropped).
  static Result<Time> parse(std::string_view text);
  std::string rfc3339() const;

  bool is_zero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t unix() const;
  int64_t unix_nano() const;
  int32_t nanosecond() const { return nsec_; }
  // Zone offset east of UTC in seconds, as parsed (0 for times made here).
  int32_t offset() const { return offset_; }

  Time add(Duration d) const;
  Duration sub(const Time& earlier) const;

  std::strong_ordering operator<=>(const Time& other) const;
  bool operator==(const Time& other) const { return sec_ == other.sec_ && nsec_ == other.nsec_; }

 private:
  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // 0..999999999
  int32_t offset_ = 0;  // seconds east of UTC, for the text form only
};

void to_json(Json& j, const Time& t);
void from_json(const Json& j, Time& t);

}  // namespace zenmar::define
