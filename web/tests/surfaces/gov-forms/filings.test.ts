import { describe, expect, it } from "vitest";
import { CalendarError, daysUntil, dueDateText, missingDetailAdvice, nextFilings, readCalendar } from "../../../surfaces/gov-forms/filings";

const item = (obligation_id: string, due_date: string, name = obligation_id) => ({ obligation_id, name, due_date });

describe("the filing calendar's answer", () => {
  it("reads a list of items and orders them by due date, keeping the calendar's order on ties", () => {
    const list = readCalendar([item("vat", "2027-03-01"), item("paye", "2027-01-15"), item("nis", "2027-01-15"), item("cit", "2027-04-30")]);
    expect(nextFilings(list, 0).map((f) => f.obligationId)).toEqual(["paye", "nis", "vat", "cit"]);
    expect(nextFilings(list, 2).map((f) => f.obligationId)).toEqual(["paye", "nis"]);
    expect(readCalendar([])).toEqual([]);
  });

  it.each([
    ["an object", { items: [] }],
    ["null", null],
    ["an item without a due date", [item("a", "2027-01-01"), { obligation_id: "b", name: "B" }]],
    ["a date that does not exist", [item("a", "2027-02-30")]],
    ["a date in another form", [item("a", "01/02/2027")]],
    ["an item without a name", [{ obligation_id: "a", name: " ", due_date: "2027-01-01" }]],
  ])("refuses %s as a whole", (_, answer) => {
    expect(() => readCalendar(answer)).toThrow(CalendarError);
  });

  it("counts days from the person's own day to the due date and shows the date", () => {
    const [f] = readCalendar([item("a", "2027-01-31")]);
    expect(daysUntil(f, new Date(2027, 0, 30, 23, 59).getTime())).toBe(1);
    expect(daysUntil(f, new Date(2027, 1, 2, 0, 1).getTime())).toBe(-2);
    expect(dueDateText(f)).toBe("31 Jan 2027");
  });
});

describe("advice for an empty calendar", () => {
  const full = { country: "TT", legal_form: "private_company", registration_date: "2015-03-31", fy_end_month: 12, fy_end_day: 31 };
  it.each([
    ["no profile at all", null, null],
    ["no company type", { ...full, legal_form: null }, "Choose the type of company to see what you file."],
    ["a company without its date of incorporation", { ...full, registration_date: null }, "Add your date of incorporation to see your annual return date."],
    ["an NPO without its registration date", { ...full, legal_form: "npo" }, "Add the date you registered as an NPO to see your NPO annual return date."],
    ["half a year end", { ...full, fy_end_day: null }, "Add your financial year end."],
    ["a sole trader without a business name number", { ...full, legal_form: "sole_trader", registration_date: null }, "Register your business name with the Companies Registry before trading, then add its number."],
    ["no country", { ...full, country: null }, "Add the missing company details."],
    ["nothing missing", full, null],
  ])("%s", (_, profile, advice) => {
    expect(missingDetailAdvice(profile)).toBe(advice);
  });
});
