// The kit's one way of writing a date for people: day, short month and year
// ("27 Dec 2026"), with the time as 24-hour "14:05" where a moment is meant.
// Texts that name only a weekday or a day and month keep their own forms.
// The formatters are made on first use: the first one made in a page loads
// the locale data, which the page's start need not wait on.
const lazyFormat = (options: Intl.DateTimeFormatOptions) => {
  let made: Intl.DateTimeFormat | null = null;
  return () => (made ??= new Intl.DateTimeFormat("en-GB", options));
};
const dateFormatOf = lazyFormat({ day: "numeric", month: "short", year: "numeric" });
const dateFormatUtcOf = lazyFormat({ day: "numeric", month: "short", year: "numeric", timeZone: "UTC" });
const timeFormatOf = lazyFormat({ hour: "2-digit", minute: "2-digit", hour12: false });

// Makes the formats ahead, for a page that has a moment to spare before it
// first writes a date.
export function prepareDateFormats(): void {
  dateFormatOf();
  dateFormatUtcOf();
}

const when = (v: number | string | Date): Date | null => {
  const d = v instanceof Date ? v : new Date(v);
  return Number.isFinite(d.getTime()) ? d : null;
};

// A date in local time, or in UTC for dates that are whole days (a birth
// date, a contract's start).
export function formatDate(v: number | string | Date, options: { utc?: boolean } = {}): string {
  const d = when(v);
  return d ? (options.utc ? dateFormatUtcOf() : dateFormatOf()).format(d) : "";
}

export function formatTime(v: number | string | Date): string {
  const d = when(v);
  return d ? timeFormatOf().format(d) : "";
}

export function formatDateTime(v: number | string | Date): string {
  const d = when(v);
  return d ? `${dateFormatOf().format(d)}, ${timeFormatOf().format(d)}` : "";
}

const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const months = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

// A month (1–12) written as `formatDate` writes it ("Dec"). Every month but
// September has one short form in British English, its first three
// letters, and needs no locale data; September's ("Sept" or "Sep") depends
// on the engine's locale data, so it is read from the format itself.
export function monthShort(month: number): string {
  if (!Number.isInteger(month) || month < 1 || month > 12) return String(month);
  if (month !== 9) return months[month - 1].slice(0, 3);
  const d = new Date(Date.UTC(2000, month - 1, 1));
  return dateFormatUtcOf().formatToParts(d).find((p) => p.type === "month")?.value ?? String(month);
}

// A day and its short month in local time: "28 Dec".
export function formatDayMonth(v: number | string | Date): string {
  const d = when(v);
  return d ? `${d.getDate()} ${monthShort(d.getMonth() + 1)}` : "";
}

// A month and its year in local time: "December 2026".
export function formatMonthYear(v: number | string | Date): string {
  const d = when(v);
  return d ? `${months[d.getMonth()]} ${d.getFullYear()}` : "";
}

// A day by its weekday, day and month: "Monday 28 December", or short
// "Mon 28 Dec" (the short month as `formatDate` writes it). Put together
// from the day's numbers rather than one formatted text, whose form differs
// between engines (WebKitGTK's adds a comma after the weekday), so the text
// reads the same wherever the page runs. `timeZone` names the zone the day
// is counted in (local time by default).
export function formatDay(v: number | string | Date, options: { short?: boolean; timeZone?: string } = {}): string {
  const d = when(v);
  if (!d) return "";
  let y = d.getFullYear();
  let m = d.getMonth();
  let day = d.getDate();
  if (options.timeZone) {
    const parts = new Intl.DateTimeFormat("en-GB", { year: "numeric", month: "numeric", day: "numeric", timeZone: options.timeZone }).formatToParts(d);
    const part = (t: string) => Number(parts.find((p) => p.type === t)?.value);
    [y, m, day] = [part("year"), part("month") - 1, part("day")];
  }
  const wd = weekdays[new Date(Date.UTC(y, m, day)).getUTCDay()];
  return options.short ? `${wd.slice(0, 3)} ${day} ${monthShort(m + 1)}` : `${wd} ${day} ${months[m]}`;
}
