#pragma once
// Wall-clock time and the one text layout in which date-times are written.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovel {

std::uint64_t now_ms();
std::uint64_t now_secs();

// A UTC instant: seconds since the epoch and the nanoseconds within that
// second. Years -9999 to 9999.
struct UtcDateTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

struct RangeError {
  std::string component;  // "timestamp"
};

std::expected<UtcDateTime, RangeError> utc_from_ms(std::int64_t ms);
std::int64_t ms_from_utc(const UtcDateTime& t);
// RFC 3339; the value is converted to UTC.
std::expected<UtcDateTime, std::string> parse_iso8601(std::string_view text);
// 2026-12-15T09:23:38Z (no fraction).
std::string format_iso8601(const UtcDateTime& t);

}  // namespace tovel
