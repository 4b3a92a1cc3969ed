#include "define/time.h"

#include "base/format.h"

namespace zenmar::define {
namespace {

// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kUnixEpochDays = 719162;
constexpr int64_t kUnixToInternal = kUnixEpochDays * 86400;
constexpr int64_t kNano = 1'000'000'000;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::from_unix(int64_t sec, int64_t nsec) {
  sec += floor_div(nsec, kNano);
  nsec -= floor_div(nsec, kNano) * kNano;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::from_sys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return from_unix(0, ns);
}

std::chrono::system_clock::time_point Time::to_sys() const {
  auto d = std::chrono::seconds(unix()) + std::chrono::nanoseconds(nsec_);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

int64_t Time::unix() const { return sec_ - kUnixToInternal; }
int64_t Time::unix_nano() const { return unix() * kNano + nsec_; }

Time Time::add(Duration d) const {
  Time t = *this;
  int64_t ns = d.count();
  int64_t total = static_cast<int64_t>(nsec_) + ns % kNano;
  t.sec_ += ns / kNano + floor_div(total, kNano);
  t.nsec_ = static_cast<int32_t>(total - floor_div(total, kNano) * kNano);
  return t;
}

Duration Time::sub(const Time& earlier) const {
  return Duration((sec_ - earlier.sec_) * kNano + (nsec_ - earlier.nsec_));
}

std::strong_ordering Time::operator<=>(const Time& other) const {
  if (auto c = sec_ <=> other.sec_; c != 0) return c;
  return nsec_ <=> other.nsec_;
}

Result<Time> Time::parse(std::string_view s) {
  auto bad = [s] { return base::fail(errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", s)); };
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !digits(s, 0, 4, &year) || s[4] != '-' || !digits(s, 5, 2, &month) || s[7] != '-' ||
      !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hour) || s[13] != ':' ||
      !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second))
    return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59)
    return base::fail(errorf("parsing time %q: value out of range", s));
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = kNano;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nsec += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, &oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, &om))
      return bad();
    if (oh > 23 || om > 59) return base::fail(errorf("parsing time %q: time zone offset out of range", s));
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count() + kUnixEpochDays;
  Time t;
  t.sec_ = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset;
  return t;
}

std::string Time::rfc3339() const {
  int64_t local = sec_ + offset_;
  int64_t days = floor_div(local, 86400);
  int64_t rem = local - days * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days - kUnixEpochDays))};
  std::string out = base::sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                                  rem / 60 % 60, rem % 60);
  if (nsec_ != 0) {
    std::string frac = base::sprintf("%09d", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    int32_t off = offset_ < 0 ? -offset_ : offset_;
    out += base::sprintf("%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

void to_json(Json& j, const Time& t) { j = t.rfc3339(); }

void from_json(const Json& j, Time& t) {
  if (j.is_null()) return;
  if (!j.is_string()) json_detail::mismatch(j, "time.Time");
  auto parsed = Time::parse(j.get_ref<const std::string&>());
  if (!parsed) throw DecodeError(parsed.error().text());
  t = *parsed;
}

}  // namespace zenmar::define
