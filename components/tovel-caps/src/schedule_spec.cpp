/*
 * Turns a schedule given as JSON into a checked cadence and computes when it is next due. Reading
 * looks only at the JSON shape; parse_schedule then applies the rules on the id and the timer and
 * yields either an interval or a parsed cron expression. A cron expression becomes one bitset per
 * field, which next_occurrence walks from year down to second in UTC. Intervals are handled by
 * plain arithmetic in next_interval_due. The functions share no mutable state, so the caller keeps
 * the times between calls.
 */
#include "tovel/caps/schedule_spec.h"

#include <chrono>
#include <vector>

#include "tovel/caps/capability.h"
#include "tovel/caps/data_store.h"

namespace tovel::caps {

namespace {

ApiError invalid(std::string message) { return ApiError{ApiErrorCode::InvalidArgument, std::move(message), false}; }

// Takes an object or a positional array, so [5000] sets the interval alone. Null counts as absent.
// Both or neither may be set at this point; parse_schedule refuses those cases.
std::expected<ScheduleTimer, std::string> read_timer(const Json& v) {
  ScheduleTimer t;
  const Json* interval = nullptr;
  const Json* cron = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("intervalMs"); it != v.end()) interval = &*it;
    if (auto it = v.find("cron"); it != v.end()) cron = &*it;
  } else if (v.is_array()) {
    if (v.size() > 2) return std::unexpected(std::string("invalid length ") + std::to_string(v.size()) +
                                             ", expected struct Timer with 2 elements");
    if (v.size() > 0) interval = &v[0];
    if (v.size() > 1) cron = &v[1];
  } else {
    return std::unexpected(invalid_type(v, "struct Timer"));
  }
  if (interval != nullptr && !interval->is_null()) {
    auto n = read_u64(*interval);
    if (!n) return std::unexpected(n.error());
    t.interval_ms = *n;
  }
  if (cron != nullptr && !cron->is_null()) {
    auto s = read_string(*cron);
    if (!s) return std::unexpected(s.error());
    t.cron = *s;
  }
  return t;
}

// ---- cron dialect ----

constexpr int kFirstYear = 1970;
// Bounds the search in next_occurrence, so an expression that matches no date ends with no result
// instead of looping on.
constexpr int kLastYear = 2100;

// The two name tables are either both null or both hold max - min + 1 entries; parse_value tests
// only short_names before it reads from both.
struct FieldDef {
  int min;
  int max;
  const char* const* short_names;  // indexed from min, or nullptr
  const char* const* long_names;
};

constexpr const char* kMonthShort[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kMonthLong[] = {"january", "february", "march",     "april",   "may",      "june",
                                      "july",    "august",   "september", "october", "november", "december"};
constexpr const char* kDayShort[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr const char* kDayLong[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only the first argument, and only ASCII letters, so the second must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != b[i]) return false;
  }
  return true;
}

// Accepts a number within the field's range or, where the field has names, a short or long name in
// any letter case. The name's index is added to min: "mon" is entry 1 of the days, so it gives 1 +
// 1 = 2.
std::optional<int> parse_value(std::string_view s, const FieldDef& f) {
  if (s.empty()) return std::nullopt;
  bool digits = true;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Six digits at most keep n below 1000000, so the sum cannot overflow an int. Leading zeros
    // are allowed: "07" is 7.
    if (s.size() > 6) return std::nullopt;
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    if (n < f.min || n > f.max) return std::nullopt;
    return n;
  }
  if (f.short_names == nullptr) return std::nullopt;
  for (int i = 0; i <= f.max - f.min; ++i) {
    if (iequals(s, f.short_names[i]) || iequals(s, f.long_names[i])) return f.min + i;
  }
  return std::nullopt;
}

// Zero is refused because the loop in parse_field would not advance with it.
std::optional<int> parse_step(std::string_view s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

// A field: items separated by ",", each "*", "?", a value or a range, with
// an optional "/step".
std::optional<std::vector<bool>> parse_field(std::string_view text, const FieldDef& f) {
  // Indexed by the value itself, so months need 13 slots and slot 0 stays false.
  std::vector<bool> set(static_cast<std::size_t>(f.max + 1), false);
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Refuses an empty text, "1,,2" and a trailing comma as in "1,".
    if (item.empty()) return std::nullopt;
    int step = 1;
    bool stepped = false;
    // The step is cut off first, so that "10-30/5" leaves the range "10-30". A second slash lands
    // in the step text and fails there as a non-digit.
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      auto s = parse_step(item.substr(slash + 1));
      if (!s) return std::nullopt;
      step = *s;
      stepped = true;
      item = item.substr(0, slash);
    }
    int lo = 0;
    int hi = 0;
    if (item == "*" || item == "?") {
      lo = f.min;
      hi = f.max;
    } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
      auto a = parse_value(item.substr(0, dash), f);
      auto b = parse_value(item.substr(dash + 1), f);
      // Ranges do not wrap round: "sat-sun" is 7 to 1 and is refused.
      if (!a || !b || *a > *b) return std::nullopt;
      lo = *a;
      hi = *b;
    } else {
      auto a = parse_value(item, f);
      if (!a) return std::nullopt;
      lo = *a;
      hi = stepped ? f.max : *a;  // "a/n": from a to the end of the range
    }
    // Steps count from the lower bound, not from multiples of the step: "5-20/10" gives 5 and 15,
    // and "50/4" in the seconds field gives 50, 54 and 58.
    for (int v = lo; v <= hi; v += step) set[static_cast<std::size_t>(v)] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

// A set entry i becomes bit i - offset. std::bitset::set throws when the position is not below N,
// so the bitset must have room for the highest value of its field.
template <std::size_t N>
void fill(std::bitset<N>& bits, const std::vector<bool>& set, int offset) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i]) bits.set(i - static_cast<std::size_t>(offset));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The pieces are views into s, so its text must outlive them. Leading, trailing and repeated white
// space yields no empty pieces.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The month must be 1 to 12, as it indexes the table. By the century rule 2000 has a 29 February
// and 2100 does not.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

// Takes an object or the positional array [id, every, action]. id and every are required, while a
// missing action becomes null. Whether the id is well formed and the timer makes sense is left to
// parse_schedule.
std::expected<ScheduleSpec, std::string> read_schedule_spec(const Json& v) {
  const Json* id = nullptr;
  const Json* every = nullptr;
  const Json* action = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("id"); it != v.end()) id = &*it;
    if (auto it = v.find("every"); it != v.end()) every = &*it;
    if (auto it = v.find("action"); it != v.end()) action = &*it;
  } else if (v.is_array()) {
    if (v.size() > 3) return std::unexpected(std::string("invalid length ") + std::to_string(v.size()) +
                                             ", expected struct ScheduleSpec with 3 elements");
    if (v.size() > 0) id = &v[0];
    if (v.size() > 1) every = &v[1];
    if (v.size() > 2) action = &v[2];
  } else {
    return std::unexpected(invalid_type(v, "struct ScheduleSpec"));
  }
  if (id == nullptr) return std::unexpected(missing_field("id"));
  if (every == nullptr) return std::unexpected(missing_field("every"));
  ScheduleSpec spec;
  auto id_text = read_string(*id);
  if (!id_text) return std::unexpected(id_text.error());
  spec.id = *id_text;
  auto timer = read_timer(*every);
  if (!timer) return std::unexpected(timer.error());
  spec.every = *timer;
  spec.action = action == nullptr ? Json(nullptr) : *action;
  return spec;
}

Json schedule_spec_to_json(const ScheduleSpec& spec) {
  Json every = Json::object();
  // Both timer keys are written, the unset one as null, which read_timer takes as absent.
  every["cron"] = spec.every.cron ? Json(*spec.every.cron) : Json(nullptr);
  every["intervalMs"] = spec.every.interval_ms ? Json(*spec.every.interval_ms) : Json(nullptr);
  Json out = Json::object();
  out["action"] = sorted_keys(spec.action);
  out["every"] = std::move(every);
  out["id"] = spec.id;
  return out;
}

// Exactly one timer must be set. A cron failure is reported with one fixed text, since parse_cron
// gives no reason.
std::expected<Cadence, ApiError> parse_schedule(const ScheduleSpec& spec) {
  if (!is_valid_segment(spec.id)) return std::unexpected(invalid("invalid schedule id " + caps::quoted(spec.id)));
  const auto& t = spec.every;
  if (t.interval_ms && t.cron) return std::unexpected(invalid("set exactly one of intervalMs or cron, not both"));
  if (t.interval_ms) {
    if (*t.interval_ms < kMinIntervalMs) {
      return std::unexpected(invalid("intervalMs must be >= " + std::to_string(kMinIntervalMs)));
    }
    return IntervalCadence{*t.interval_ms};
  }
  if (!t.cron) return std::unexpected(invalid("set one of intervalMs or cron"));
  auto cron = parse_cron(*t.cron);
  if (!cron) return std::unexpected(invalid("bad cron expression: Invalid expression: Invalid cron expression."));
  return *cron;
}

// Expects six fields, second, minute, hour, day of month, month and weekday, with an optional
// seventh for the year; five fields are refused. Weekdays run from 1 for Sunday, so "@weekly"
// means Sunday at midnight. The "@" names are parsed again as their six-field form.
std::optional<CronSchedule> parse_cron(std::string_view expr) {
  auto fields = split_ws(expr);
  if (fields.size() == 1 && !fields[0].empty() && fields[0][0] == '@') {
    std::string_view n = fields[0];
    if (n == "@yearly") return parse_cron("0 0 0 1 1 *");
    if (n == "@monthly") return parse_cron("0 0 0 1 * *");
    if (n == "@weekly") return parse_cron("0 0 0 * * 1");
    if (n == "@daily") return parse_cron("0 0 0 * * *");
    if (n == "@hourly") return parse_cron("0 0 * * * *");
    return std::nullopt;
  }
  if (fields.size() != 6 && fields.size() != 7) return std::nullopt;
  static const FieldDef kDefs[] = {
      {0, 59, nullptr, nullptr},       {0, 59, nullptr, nullptr},       {0, 23, nullptr, nullptr},
      {1, 31, nullptr, nullptr},       {1, 12, kMonthShort, kMonthLong}, {1, 7, kDayShort, kDayLong},
      {kFirstYear, kLastYear, nullptr, nullptr},
  };
  CronSchedule c;
  for (std::size_t i = 0; i < 7; ++i) {
    // A missing year field reads as "*", so the years bitset is filled in either case.
    std::string_view text = i < fields.size() ? fields[i] : std::string_view("*");
    auto set = parse_field(text, kDefs[i]);
    if (!set) return std::nullopt;
    switch (i) {
      case 0: fill(c.seconds, *set, 0); break;
      case 1: fill(c.minutes, *set, 0); break;
      case 2: fill(c.hours, *set, 0); break;
      case 3: fill(c.days, *set, 0); break;
      case 4: fill(c.months, *set, 0); break;
      case 5: fill(c.weekdays, *set, 0); break;
      default: {
        // Only the bits from 1970 on are ours.
        std::vector<bool> years(set->begin() + kFirstYear, set->end());
        // Dropping the first 1970 slots puts 2024 on bit 54, the same y - kFirstYear that
        // next_occurrence tests.
        fill(c.years, years, 0);
      }
    }
  }
  return c;
}

// Finds the first matching second after now_ms, in milliseconds, or nothing if there is none up to
// the end of kLastYear. Day of month and weekday must both match: "0 0 0 13 * fri" means Friday
// the 13th only.
std::optional<std::int64_t> next_occurrence(const CronSchedule& c, std::int64_t now_ms) {
  using namespace std::chrono;
  // Rounds down to a whole second, then adds one, so the second that holds now is not returned
  // again: 1500 and 1999 start at 2, 2000 starts at 3. Subtracting 999 makes negative times round
  // down too: -1 starts at 0.
  std::int64_t start_s = (now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000) + 1;
  sys_seconds start{seconds(start_s)};
  auto start_day = floor<days>(start);
  year_month_day ymd{start_day};
  hh_mm_ss tod{start - start_day};
  int sy = static_cast<int>(ymd.year());
  int sm = static_cast<int>(static_cast<unsigned>(ymd.month()));
  int sd = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int sh = static_cast<int>(tod.hours().count());
  int smin = static_cast<int>(tod.minutes().count());
  int ssec = static_cast<int>(tod.seconds().count());
  // Starts at the first supported instant, since an earlier year would give a negative index into
  // the years bitset.
  if (sy < kFirstYear) {
    sy = kFirstYear, sm = 1, sd = 1, sh = 0, smin = 0, ssec = 0;
  }
  for (int y = sy; y <= kLastYear; ++y) {
    if (!c.years.test(static_cast<std::size_t>(y - kFirstYear))) continue;
    // This flag and those below it tell whether the outer fields still equal the start. While they
    // do, the next field begins at its start value, afterwards at its lowest. With "0 0 * * * *"
    // and a start of 10:59:31, hour 10 is tried from minute 59 and fails, then hour 11 from minute
    // 0 gives 11:00:00.
    bool y0 = y == sy;
    for (int m = y0 ? sm : 1; m <= 12; ++m) {
      if (!c.months.test(static_cast<std::size_t>(m))) continue;
      bool m0 = y0 && m == sm;
      // Stopping at the month's real length skips dates such as 30 February, which could not form
      // a valid day below.
      for (int d = m0 ? sd : 1; d <= days_in_month(y, m); ++d) {
        if (!c.days.test(static_cast<std::size_t>(d))) continue;
        sys_days day{year{y} / month{static_cast<unsigned>(m)} / std::chrono::day{static_cast<unsigned>(d)}};
        unsigned wd = weekday{day}.c_encoding() + 1;  // 1 = Sunday
        if (!c.weekdays.test(wd)) continue;
        bool d0 = m0 && d == sd;
        for (int h = d0 ? sh : 0; h < 24; ++h) {
          if (!c.hours.test(static_cast<std::size_t>(h))) continue;
          bool h0 = d0 && h == sh;
          for (int mi = h0 ? smin : 0; mi < 60; ++mi) {
            if (!c.minutes.test(static_cast<std::size_t>(mi))) continue;
            bool mi0 = h0 && mi == smin;
            for (int s = mi0 ? ssec : 0; s < 60; ++s) {
              if (!c.seconds.test(static_cast<std::size_t>(s))) continue;
              auto t = day + hours(h) + minutes(mi) + seconds(s);
              return static_cast<std::int64_t>(t.time_since_epoch().count()) * 1000;
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

// Keeps runs on the grid of armed_at plus whole periods. Up to 5 late, the next run is one period
// after due; later than that, missed runs are dropped and the first grid point after now is taken.
// Armed at 0 with period 1000 and due 1000, now 1003 gives 2000, while now 3500 gives k = 4 and so
// 4000. The period must not be zero, as it is the divisor.
std::int64_t next_interval_due(std::int64_t armed_at, std::int64_t period, std::int64_t due, std::int64_t now) {
  if (now - due <= 5) return due + period;
  std::int64_t k = (now - armed_at) / period + 1;
  return armed_at + k * period;
}

}  // namespace tovel::caps
