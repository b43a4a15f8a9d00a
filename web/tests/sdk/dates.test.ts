// The kit's day text: the same words whatever engine's date data the page
// runs on, counted in the zone asked for.
import { describe, expect, it } from "vitest";
import { formatDay, formatDayMonth, formatMonthYear, monthShort } from "../../sdk/kit/dates";

describe("formatDay", () => {
  it.each([
    // 02:00 UTC on the 12th is still the 11th in Port of Spain.
    ["2026-02-12T02:00:00Z", { short: true, timeZone: "America/Port_of_Spain" }, "Wed 11 Feb"],
    ["2026-02-12T02:00:00Z", { timeZone: "UTC" }, "Thursday 12 February"],
    ["2026-06-01T12:00:00Z", { short: true, timeZone: "UTC" }, "Mon 1 Jun"],
    ["2026-12-28T23:30:00Z", { timeZone: "Asia/Tokyo" }, "Tuesday 29 December"],
    ["not a date", {}, ""],
  ])("%s %j", (v, options, want) => expect(formatDay(v, options)).toBe(want));

  it("counts a day in local time by default", () => {
    const d = new Date(2027, 0, 1, 0, 5);
    expect(formatDay(d)).toBe("Friday 1 January");
    expect(formatDay(d.getTime(), { short: true })).toBe("Fri 1 Jan");
  });
});

// The short months and the day-and-month and month-and-year texts are put
// together without the locale data where British English has one form; they
// must read exactly as the engine's own British format writes them.
describe("months without the locale data", () => {
  const days = Array.from({ length: 12 }, (_, m) => new Date(2026, m, m === 8 ? 5 : 28, 15, 0));

  it("writes every month as the engine's British format does", () => {
    const format = new Intl.DateTimeFormat("en-GB", { month: "short", timeZone: "UTC" });
    for (let m = 1; m <= 12; m++) expect(monthShort(m)).toBe(format.format(new Date(Date.UTC(2000, m - 1, 1))));
  });

  it.each(days.map((d) => [d.toDateString(), d]))("%s", (_, d) => {
    expect(formatDayMonth(d)).toBe(d.toLocaleDateString("en-GB", { day: "numeric", month: "short" }));
    expect(formatMonthYear(d.getTime())).toBe(d.toLocaleDateString("en-GB", { month: "long", year: "numeric" }));
  });

  it.each([0, 13, 1.5, NaN])("leaves a month number out of range as it is (%s)", (m) => expect(monthShort(m)).toBe(String(m)));

  it("writes nothing for what is not a date", () => {
    expect(formatDayMonth("not a date")).toBe("");
    expect(formatMonthYear(NaN)).toBe("");
  });
});
