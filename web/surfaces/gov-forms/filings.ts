// The company's filing calendar as the cloud answers it, the texts that say
// how soon each filing is due, and the advice shown when the calendar is
// empty because a company detail it needs is missing.
//
// The calendar is read as a list of items, each with `obligation_id`, `name`
// and `due_date` ("YYYY-MM-DD"). Anything else is an unreadable answer: a
// filing quietly dropped would be a deadline the company never hears of, so
// one bad item fails the whole answer rather than being skipped.

export interface Filing {
  obligationId: string;
  name: string;
  // "YYYY-MM-DD"
  dueDate: string;
}

export class CalendarError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CalendarError";
  }
}

const isoDate = /^(\d{4})-(\d{2})-(\d{2})$/;

// Days since the epoch of a calendar date, or null when it is no real date.
export function dayNumber(iso: string): number | null {
  const m = isoDate.exec(iso);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  const t = Date.UTC(y, mo, d);
  const back = new Date(t);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo || back.getUTCDate() !== d) return null;
  return t / 86400000;
}

// Today in the person's own time zone, as a day number.
export const today = (now: number) => {
  const d = new Date(now);
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86400000;
};

export function readCalendar(answer: unknown): Filing[] {
  if (!Array.isArray(answer)) throw new CalendarError("The filing calendar's answer could not be read.");
  return answer.map((raw, i) => {
    const r = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
    const id = typeof r.obligation_id === "string" ? r.obligation_id.trim() : "";
    const name = typeof r.name === "string" ? r.name.trim() : "";
    const due = typeof r.due_date === "string" ? r.due_date.trim() : "";
    if (!id || !name || dayNumber(due) === null) {
      throw new CalendarError(`The filing calendar's answer could not be read (item ${i + 1}).`);
    }
    return { obligationId: id, name, dueDate: due };
  });
}

// Soonest first; ties keep the calendar's order. `count` 0 keeps them all.
export function nextFilings(list: readonly Filing[], count: number): Filing[] {
  const sorted = list
    .map((f, i) => ({ f, i, day: dayNumber(f.dueDate)! }))
    .sort((a, b) => a.day - b.day || a.i - b.i)
    .map((x) => x.f);
  return count > 0 ? sorted.slice(0, count) : sorted;
}

export function filingWhen(days: number): string {
  if (days < 0) return "Overdue";
  if (days === 0) return "Today";
  if (days === 1) return "Tomorrow";
  if (days < 21) return `In ${days} days`;
  if (days < 60) return `In ${Math.round(days / 7)} weeks`;
  return `In ${Math.round(days / 30)} months`;
}

export const daysUntil = (f: Filing, now: number) => dayNumber(f.dueDate)! - today(now);

// "30 Apr 2027"
export const dueDateText = (f: Filing) =>
  new Date(dayNumber(f.dueDate)! * 86400000).toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" });

// ---- advice for an empty calendar

const businessNameTypes = ["sole_trader", "partnership"];
const companyTypes = ["private_company", "public_company", "other"];

const blank = (v: unknown) => v === null || v === undefined || (typeof v === "string" && v.trim() === "");

// The calendar can only work out a filing from the details it depends on, so
// an empty calendar is explained by the first of them the company profile
// lacks, in the order the advice texts are given. A profile that cannot be
// read gives no advice. The general text covers the one other detail every
// filing date needs: the country.
export function missingDetailAdvice(profile: Record<string, unknown> | null): string | null {
  if (!profile) return null;
  const form = typeof profile.legal_form === "string" ? profile.legal_form : "";
  if (!form) return "Choose the type of company to see what you file.";
  if (companyTypes.includes(form) && blank(profile.registration_date)) return "Add your date of incorporation to see your annual return date.";
  if (form === "npo" && blank(profile.npo_reg_date)) return "Add the date you registered as an NPO to see your NPO annual return date.";
  if (blank(profile.fy_end_month) || blank(profile.fy_end_day)) return "Add your financial year end.";
  if (businessNameTypes.includes(form) && blank(profile.business_name_reg_number)) {
    return "Register your business name with the Companies Registry before trading, then add its number.";
  }
  if (blank(profile.country)) return "Add the missing company details.";
  return null;
}

export const noFilingsText = "No filings in the next 12 months.";
