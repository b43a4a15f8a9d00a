#pragma once
// A chip's timer: its record and JSON forms, the validation
// into a cadence, and our cron dialect with its next-fire computation.
#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::caps {

struct ScheduleTimer {
  std::optional<std::uint64_t> interval_ms;
  std::optional<std::string> cron;
};

struct ScheduleSpec {
  std::string id;
  ScheduleTimer every;
  Json action;  // null when absent
};

// Second, minute, hour, day of month, month, day of week (1 = Sunday) and
// year (1970 to 2100), each as the set of values that belong to it.
struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;      // 1..31
  std::bitset<13> months;    // 1..12
  std::bitset<8> weekdays;   // 1..7
  std::bitset<131> years;    // 1970 + index
};

struct IntervalCadence {
  std::uint64_t period_ms = 0;
};
using Cadence = std::variant<IntervalCadence, CronSchedule>;

inline constexpr std::uint64_t kMinIntervalMs = 1000;

// From the command argument or a stored document: an object, or an array of
// the field values in order. Unknown keys are dropped.
std::expected<ScheduleSpec, std::string> read_schedule_spec(const Json& v);
// {"action", "every": {"cron", "intervalMs"}, "id"}: names in ascending order.
Json schedule_spec_to_json(const ScheduleSpec& spec);
// invalidArgument, not retryable, with the texts chips are told.
std::expected<Cadence, ApiError> parse_schedule(const ScheduleSpec& spec);

// Nullopt for any refusal; callers report the one message chips see.
std::optional<CronSchedule> parse_cron(std::string_view expr);
// The first matching whole second after now_ms (UTC), or none up to the end of 2100.
std::optional<std::int64_t> next_occurrence(const CronSchedule& cron, std::int64_t now_ms);

// Where an interval ticker waits next, on a grid laid at arming: a tick that
// came more than 5 ms late is followed by the first grid point after now, so
// a stall never causes a burst of catch-up firings.
std::int64_t next_interval_due(std::int64_t armed_at, std::int64_t period, std::int64_t due, std::int64_t now);

}  // namespace tovel::caps
