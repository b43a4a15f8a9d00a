// The kit's day text: the same words whatever engine's date data the page
// runs on, counted in the zone asked for.
import { describe, expect, it } from "vitest";
import { formatDay } from "../../sdk/kit/dates";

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
