// Schedules: the reader, the validation texts, the cron
// dialect and its next-fire computation, the interval grid.
#include <gtest/gtest.h>

#include "tovel/caps/schedule_spec.h"
#include "tovel/core/time.h"

using namespace tovel;
using namespace tovel::caps;

namespace {

// Milliseconds since the epoch; a fraction survives, so "00:04:59.500Z" ends in 500. An unreadable
// time is recorded as a failure and gives 0, because a fatal assertion cannot be used in a
// function that returns a value.
std::int64_t at(const char* iso) {
  auto t = parse_iso8601(iso);
  EXPECT_TRUE(t.has_value()) << iso;
  return t ? t->secs * 1000 + t->nanos / 1000000 : 0;
}

// Drops the milliseconds, so comparisons made through it are exact to the second only.
std::string iso(std::int64_t ms) { return format_iso8601(UtcDateTime{ms / 1000, 0}); }

// "" when accepted, else the refusal's message.
std::string validate(const Json& spec) {
  // Reading and validating are separate stages. The "reader: " prefix keeps a spec refused for its
  // shape from passing as one refused by validation, whose errors must also be marked as not
  // retryable.
  auto s = read_schedule_spec(spec);
  if (!s) return "reader: " + s.error();
  auto c = parse_schedule(*s);
  if (!c) {
    EXPECT_EQ(c.error().code, ApiErrorCode::InvalidArgument);
    EXPECT_EQ(c.error().retryable, std::optional<bool>(false));
    return c.error().message;
  }
  return "";
}

// A spec with the fixed id "a", so that only the expression can be at fault.
Json cron(const char* expr) { return Json{{"id", "a"}, {"every", {{"cron", expr}}}}; }

}  // namespace

TEST(ScheduleSpec, ValidationTexts) {
  // One text serves for whatever is wrong in the expression; it does not say which field failed.
  const std::string bad_cron = "bad cron expression: Invalid expression: Invalid cron expression.";
  struct Case {
    Json spec;
    std::string expected;
  };
  const Case cases[] = {
      {{{"id", "a"}, {"every", {{"intervalMs", 999}}}}, "intervalMs must be >= 1000"},
      {{{"id", "a"}, {"every", {{"intervalMs", 0}}}}, "intervalMs must be >= 1000"},
      {{{"id", "a"}, {"every", {{"intervalMs", 1000}}}}, ""},
      {{{"id", "a"}, {"every", {{"intervalMs", 99999999999999}}}}, ""},
      {{{"id", "a"}, {"every", {{"intervalMs", 5000}, {"cron", "@daily"}}}},
       "set exactly one of intervalMs or cron, not both"},
      {{{"id", "a"}, {"every", {{"intervalMs", 5}, {"cron", "nonsense"}}}},
       "set exactly one of intervalMs or cron, not both"},
      {{{"id", "a"}, {"every", {{"intervalMs", nullptr}, {"cron", nullptr}}}}, "set one of intervalMs or cron"},
      {{{"id", "a"}, {"every", Json::object()}}, "set one of intervalMs or cron"},
      {{{"id", ""}, {"every", Json::object()}}, "invalid schedule id \"\""},
      {{{"id", "a\"b"}, {"every", {{"intervalMs", 999}}}}, "invalid schedule id \"a\\\"b\""},
      {{{"id", ".."}, {"every", {{"intervalMs", 1000}}}}, "invalid schedule id \"..\""},
      {cron("*/5 * * * *"), bad_cron},
      {cron("0 */5 * * * *"), ""},
      {cron(" \t@daily\n "), ""},
      {cron("@DAILY"), bad_cron},
      {cron("@every"), bad_cron},
      {cron("@reboot"), bad_cron},
      {cron("0 60 * * * *"), bad_cron},
      {cron("0 0 24 * * *"), bad_cron},
      {cron("0 0 0 0 * *"), bad_cron},
      {cron("0 0 0 * 13 *"), bad_cron},
      {cron("0 0 0 * * 0"), bad_cron},
      {cron("0 0 0 * * 8"), bad_cron},
      {cron("0 0 0 * * * 1969"), bad_cron},
      {cron("0 0 0 * * * 2101"), bad_cron},
      {cron("0 0 0 * * * 2030 x"), bad_cron},
      {cron("*/0 * * * * *"), bad_cron},
      {cron("5-2 * * * * *"), bad_cron},
      {cron("1,,2 * * * * *"), bad_cron},
      {cron("0 0 0 * JAN,feb,March Mon-FRI,sunday"), ""},
      {cron("0 0 0 * * * 2030-2035/2"), ""},
      {cron(""), bad_cron},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.spec), c.expected) << c.spec.dump();
}

TEST(ScheduleSpec, ReaderFormsAndRefusals) {
  struct Case {
    Json spec;
    bool ok;
  };
  // A spec may also come as an array in the order id, every, action, with every itself as
  // intervalMs, cron. Trailing items may be left out, but extra ones are refused. Negative,
  // fractional and quoted intervals fail here, whereas 0 and 999 are read and left to validation.
  const Case cases[] = {
      {Json::array({"a", Json::array({1000})}), true},
      {Json::array({"a", Json::array({nullptr, "@daily"}), {{"wasm", "f"}}}), true},
      {Json::array({"a", Json::array({1000}), nullptr, 4}), false},
      {Json::array({"a", Json::array({1000, nullptr, 3})}), false},
      {{{"every", {{"intervalMs", 1000}}}}, false},
      {{{"id", "a"}}, false},
      {{{"id", 5}, {"every", {{"intervalMs", 1000}}}}, false},
      {{{"id", "a"}, {"every", {{"intervalMs", -1000}}}}, false},
      {{{"id", "a"}, {"every", {{"intervalMs", 1500.5}}}}, false},
      {{{"id", "a"}, {"every", {{"intervalMs", "1000"}}}}, false},
      {{{"id", "a"}, {"every", {{"cron", 5}}}}, false},
      {{{"id", "a"}, {"every", "@daily"}}, false},
      {Json("a"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_schedule_spec(c.spec).has_value(), c.ok) << c.spec.dump();
  // The empty every object is no reading error; validation refuses it later, so the missing id is
  // what gets reported.
  EXPECT_EQ(read_schedule_spec(Json{{"every", Json::object()}}).error(), "missing field `id`");
}

TEST(ScheduleSpec, PersistedFormSortsAndDropsUnknownKeys) {
  // Unknown keys are lost at both levels, and fields that were not set are written as null.
  // Comparing the dumped text makes the key order part of the check.
  auto s = read_schedule_spec(Json{{"id", "t"}, {"junk", 1}, {"every", {{"intervalMs", 1000}, {"x", 2}}}});
  ASSERT_TRUE(s);
  EXPECT_EQ(schedule_spec_to_json(*s).dump(), R"({"action":null,"every":{"cron":null,"intervalMs":1000},"id":"t"})");
  // The action is free-form, so nothing in it is dropped; its keys are sorted at each depth, here
  // z after a and y after b.
  auto w = read_schedule_spec(Json{{"every", {{"cron", "@hourly"}}}, {"id", "w"}, {"action", {{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}}}});
  ASSERT_TRUE(w);
  EXPECT_EQ(schedule_spec_to_json(*w).dump(),
            R"({"action":{"a":{"b":2,"y":1},"z":1},"every":{"cron":"@hourly","intervalMs":null},"id":"w"})");
  // What was stored reads back the same.
  auto again = read_schedule_spec(schedule_spec_to_json(*w));
  ASSERT_TRUE(again);
  EXPECT_EQ(schedule_spec_to_json(*again), schedule_spec_to_json(*w));
}

TEST(Cron, NextOccurrence) {
  struct Case {
    const char* expr;
    const char* now;
    const char* next;  // nullptr: never
  };
  // Some steps worked out: "15/20" means from 15 on in steps of 20, so 15, 35 and 55, and from
  // second 36 the next is 55. "10-20/5" starts at 10. Weekday 2 is Monday and 6 is Friday, since 1
  // is Sunday. For "jan,MAR mon-fri", 30 January 2027 is a Saturday and the 31st a Sunday, so the
  // search moves on to Monday 1 March. The search ends with the year 2100, which is why a date
  // that cannot occur gives no result instead of looping.
  const Case cases[] = {
      {"0 */5 * * * *", "2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z"},
      {"0 */5 * * * *", "2026-01-01T00:04:59.500Z", "2026-01-01T00:05:00Z"},
      // Always later than now, even on a matching second.
      {"0 */5 * * * *", "2026-01-01T00:05:00Z", "2026-01-01T00:10:00Z"},
      {"* * * * * *", "2026-01-01T00:00:00.999Z", "2026-01-01T00:00:01Z"},
      {"0 0 0 31 2 *", "2026-01-01T00:00:00Z", nullptr},
      {"0 0 0 31 4,6,9,11 *", "2026-01-01T00:00:00Z", nullptr},
      {"0 0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 29 2 *", "2096-03-01T00:00:00Z", nullptr},  // 2100 is no leap year
      {"0 0 9 * * 2", "2026-12-22T00:00:00Z", "2026-12-28T09:00:00Z"},  // Mondays
      {"0 0 9 * * mon", "2026-12-21T08:59:59Z", "2026-12-21T09:00:00Z"},
      // Day of month and weekday must both match: Friday the 13th.
      {"0 0 12 13 * 6", "2026-01-01T00:00:00Z", "2026-02-13T12:00:00Z"},
      {"@yearly", "2026-06-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"@monthly", "2026-12-21T10:00:00Z", "2027-01-01T00:00:00Z"},
      {"@weekly", "2026-12-21T10:00:00Z", "2026-12-27T00:00:00Z"},
      {"@daily", "2026-12-31T23:59:59Z", "2027-01-01T00:00:00Z"},
      {"@hourly", "2026-12-21T10:00:00Z", "2026-12-21T11:00:00Z"},
      {"0 30 8 * jan,MAR mon-fri", "2027-01-30T00:00:00Z", "2027-03-01T08:30:00Z"},
      {"0 30 8 * JANUARY Saturday", "2027-01-01T00:00:00Z", "2027-01-02T08:30:00Z"},
      {"10-20/5 0 0 1 1 * 2030", "2026-05-05T00:00:00Z", "2030-01-01T00:00:10Z"},
      {"15/20 * * * * *", "2026-01-01T00:00:36Z", "2026-01-01T00:00:55Z"},
      {"0 0 0 1 1 * 1999", "2026-01-01T00:00:00Z", nullptr},
      {"0 0 0 1 1 * 2100", "2099-06-01T00:00:00Z", "2100-01-01T00:00:00Z"},
      {"59 59 23 31 12 * 2100", "2100-12-31T23:59:58Z", "2100-12-31T23:59:59Z"},
      {"59 59 23 31 12 * 2100", "2100-12-31T23:59:59Z", nullptr},
      {"0\t0\n12 * * *", "2026-01-01T00:00:00Z", "2026-01-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cron(c.expr);
    ASSERT_TRUE(parsed) << c.expr;
    auto next = next_occurrence(*parsed, at(c.now));
    // An empty result is an answer of its own here, so value_or keeps the failure text from
    // reading a time that is not there.
    if (c.next == nullptr) {
      EXPECT_FALSE(next) << c.expr << " from " << c.now << " gave " << iso(next.value_or(0));
    } else {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(next) << c.expr << " from " << c.now;
      EXPECT_EQ(iso(*next), c.next) << c.expr << " from " << c.now;
    }
  }
}

TEST(Cron, IntervalGridSkipsMissedTicks) {
  // due is the tick that was waited for, now the time it was handled, next the tick to wait for
  // afterwards.
  struct Case {
    std::int64_t due, now, next;
  };
  // Armed at 0 with a period of 1000.
  const Case cases[] = {
      {1000, 1000, 2000},
      {1000, 1005, 2000},   // within the tolerance: the next tick keeps its place
      {1000, 1006, 2000},   // late, but the next grid point after now is still 2000
      {1000, 2500, 3000},   // one missed
      {1000, 7300, 8000},   // stalled for several periods: no burst
      {1000, 8000, 9000},
  };
  // The result is the first multiple of the period, counted from the arming time, that lies
  // strictly after now: 7300 gives 8000, and 8000 itself gives 9000. Counting from the arming time
  // and not from now keeps lateness from adding up.
  for (const auto& c : cases) EXPECT_EQ(next_interval_due(0, 1000, c.due, c.now), c.next) << c.now;
}
