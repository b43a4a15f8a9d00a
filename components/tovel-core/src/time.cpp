/*
 * Reads the clock and converts between milliseconds, UTC seconds with nanoseconds, and ISO 8601
 * text. Calendar work goes through day counts from 1970-01-01: parsing turns a date into days,
 * formatting turns days back into a date. Seconds are floored and nanos count upward from them,
 * also before 1970. utc_from_ms and parse_iso8601 enforce the limits kMinSecs to kMaxSecs;
 * format_iso8601 does not check them again.
 */
#include "tovel/core/time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tovel {

namespace {

constexpr std::int64_t kMinSecs = -377'705'116'800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxSecs = 253'402'300'799;   // 9999-12-31T23:59:59Z

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls last.
  y -= m <= 2;
  // Rounds toward minus infinity, so that yoe stays in 0..399 for negative years too.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Inverse of days_from_civil. For z = 0 doe is 135080, yoe 369 and doy 306, which gives month 1,
// day 1 and, after the January shift, year 1970.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// C++ division truncates toward zero; -1 / 1000 must give -1 here, so that the remainder callers
// compute is not negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::uint64_t now_ms() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  // A clock set before 1970 answers 0, since the cast to unsigned would turn a negative count into
  // a huge one.
  if (d.count() < 0) return 0;
  auto s = duration_cast<seconds>(d);
  auto ns = duration_cast<nanoseconds>(d - s);
  return static_cast<std::uint64_t>(s.count()) * 1000 + static_cast<std::uint64_t>(ns.count()) / 1'000'000;
}

std::uint64_t now_secs() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<seconds>(d).count());
}

std::expected<UtcDateTime, RangeError> utc_from_ms(std::int64_t ms) {
  // -1 ms becomes second -1 plus 999 ms, that is nanos 999000000.
  std::int64_t secs = floor_div(ms, 1000);
  auto rem = static_cast<std::uint32_t>(ms - secs * 1000);
  if (secs < kMinSecs || secs > kMaxSecs) return std::unexpected(RangeError{"timestamp"});
  return UtcDateTime{secs, rem * 1'000'000};
}

std::int64_t ms_from_utc(const UtcDateTime& t) {
  // Total nanoseconds divided by 10^6, truncated toward zero.
  if (t.secs >= 0) return t.secs * 1000 + t.nanos / 1'000'000;
  // Negative instants: secs*10^9 + nanos is negative or zero; truncate toward zero.
  std::int64_t ms_floor = t.secs * 1000 + t.nanos / 1'000'000;
  // The floor lies one below the truncated value unless the milliseconds are whole: secs -1 with
  // nanos 999500000 is -0.5 ms, floors to -1 and is corrected to 0.
  bool exact = t.nanos % 1'000'000 == 0;
  std::int64_t total_ms_times = ms_floor;
  if (!exact && ms_floor < 0) total_ms_times += 1;
  return total_ms_times;
}

std::expected<UtcDateTime, std::string> parse_iso8601(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int& out) -> bool {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto lit = [&](char c) -> bool {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !lit('-') || !digits(2, month) || !lit('-') || !digits(2, day)) {
    return std::unexpected("invalid date: expected YYYY-MM-DD");
  }
  if (!(lit('T') || lit('t'))) return std::unexpected("invalid separator: expected 'T'");
  if (!digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') || !digits(2, second)) {
    return std::unexpected("invalid time: expected HH:MM:SS");
  }
  std::uint32_t nanos = 0;
  if (lit('.')) {
    std::size_t start = i;
    // The first digit is worth 100000000 ns, so .5 gives 500000000. After nine digits scale is 0,
    // and further ones are read but add nothing.
    std::uint64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::unexpected("invalid fraction of a second");
  }
  int offset_secs = 0;
  if (lit('Z') || lit('z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) {
      return std::unexpected("invalid offset: expected +HH:MM");
    }
    offset_secs = sign * (oh * 3600 + om * 60);
  } else {
    return std::unexpected("invalid offset: expected 'Z' or +HH:MM");
  }
  if (i != s.size()) return std::unexpected("trailing characters");
  // The month has to be checked before days_in_month uses it as an index.
  if (month < 1 || month > 12) return std::unexpected("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return std::unexpected("day out of range");
  }
  if (hour > 23) return std::unexpected("hour out of range");
  if (minute > 59) return std::unexpected("minute out of range");
  if (second > 59) return std::unexpected("second out of range");
  // Local time minus its offset is UTC: 12:00+02:00 becomes 10:00Z. The limits are tested
  // afterwards because an offset can carry 9999-12-31T23:59:59 past them.
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset_secs;
  if (secs < kMinSecs || secs > kMaxSecs) return std::unexpected("value out of range");
  return UtcDateTime{secs, nanos};
}

std::string format_iso8601(const UtcDateTime& t) {
  // Flooring keeps the time of day in 0..86399: second -1 is day -1 at 23:59:59. nanos are not
  // written.
  std::int64_t days = floor_div(t.secs, 86400);
  std::int64_t rem = t.secs - days * 86400;
  Civil c = civil_from_days(days);
  char buf[64];
  int n;
  if (c.y < 0) {
    n = std::snprintf(buf, sizeof buf, "-%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(-c.y), c.m, c.d,
                      static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
  } else {
    n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(c.y), c.m, c.d,
                      static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
  }
  if (n <= 0) {
    std::fputs("formatting an OffsetDateTime with a fixed layout cannot fail\n", stderr);
    std::abort();
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tovel
