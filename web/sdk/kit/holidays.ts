// The public holidays of the studio's regions (Trinidad & Tobago, the United
// States), worked out for any year: Home's calendar and Help's closed days
// read the same days.
// Local midnight of a time.
export const startOfDay = (t: number) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

// Easter Sunday by the anonymous Gregorian computus, as [month 1-12, day].
export function easterSunday(year: number): [number, number] {
  const a = year % 19;
  const b = Math.floor(year / 100);
  const c = year % 100;
  const d = Math.floor(b / 4);
  const e = b % 4;
  const f = Math.floor((b + 8) / 25);
  const g = Math.floor((b - f + 1) / 3);
  const h = (19 * a + b - d - g + 15) % 30;
  const i = Math.floor(c / 4);
  const k = c % 4;
  const l = (32 + 2 * e + 2 * i - h - k) % 7;
  const m = Math.floor((a + 11 * h + 22 * l) / 451);
  const month = Math.floor((h + l - 7 * m + 114) / 31);
  const day = ((h + l - 7 * m + 114) % 31) + 1;
  return [month, day];
}

export type Region = "tt" | "us";
export const regionNames: Record<Region, string> = { tt: "Trinidad & Tobago", us: "United States" };
export interface Holiday {
  date: number; // local midnight
  name: string;
  region: Region;
  observed?: boolean;
  estimated?: boolean;
}

const estimates: Record<number, [string, number, number][]> = {
  2026: [["Eid al-Fitr", 3, 20], ["Divali", 11, 8]],
  2027: [["Eid al-Fitr", 3, 10], ["Divali", 10, 29]],
};

// The nth given weekday of a month (n = -1 for the last).
function nthWeekday(year: number, month: number, weekday: number, n: number): Date {
  if (n < 0) {
    const d = new Date(year, month, 0);
    while (d.getDay() !== weekday) d.setDate(d.getDate() - 1);
    return d;
  }
  const d = new Date(year, month - 1, 1);
  while (d.getDay() !== weekday) d.setDate(d.getDate() + 1);
  d.setDate(d.getDate() + 7 * (n - 1));
  return d;
}

export function holidaysOf(year: number, region: Region): Holiday[] {
  const at = (m: number, d: number) => new Date(year, m - 1, d).getTime();
  const out: Holiday[] = [];
  if (region === "tt") {
    const [em, ed] = easterSunday(year);
    const easter = (offset: number) => new Date(year, em - 1, ed + offset).getTime();
    out.push(
      { date: at(1, 1), name: "New Year's Day", region },
      { date: easter(-48), name: "Carnival Monday", region, observed: true },
      { date: easter(-47), name: "Carnival Tuesday", region, observed: true },
      { date: at(3, 30), name: "Spiritual Baptist Liberation Day", region },
      { date: easter(-2), name: "Good Friday", region },
      { date: easter(1), name: "Easter Monday", region },
      { date: at(5, 30), name: "Indian Arrival Day", region },
      { date: easter(60), name: "Corpus Christi", region },
      { date: at(6, 19), name: "Labour Day", region },
      { date: at(8, 1), name: "Emancipation Day", region },
      { date: at(8, 31), name: "Independence Day", region },
      { date: at(9, 24), name: "Republic Day", region },
      { date: at(12, 25), name: "Christmas Day", region },
      { date: at(12, 26), name: "Boxing Day", region },
    );
    for (const [name, m, d] of estimates[year] ?? []) out.push({ date: at(m, d), name, region, estimated: true });
  } else {
    const t = (d: Date) => d.getTime();
    out.push(
      { date: at(1, 1), name: "New Year's Day", region },
      { date: t(nthWeekday(year, 1, 1, 3)), name: "Martin Luther King Jr. Day", region },
      { date: t(nthWeekday(year, 2, 1, 3)), name: "Presidents' Day", region },
      { date: t(nthWeekday(year, 5, 1, -1)), name: "Memorial Day", region },
      { date: at(6, 19), name: "Juneteenth", region },
      { date: at(7, 4), name: "Independence Day", region },
      { date: t(nthWeekday(year, 9, 1, 1)), name: "Labor Day", region },
      { date: t(nthWeekday(year, 10, 1, 2)), name: "Columbus Day", region },
      { date: at(11, 11), name: "Veterans Day", region },
      { date: t(nthWeekday(year, 11, 4, 4)), name: "Thanksgiving", region },
      { date: at(12, 25), name: "Christmas Day", region },
    );
  }
  return out.sort((a, b) => a.date - b.date);
}

export function readRegions(v: unknown): Region[] {
  const r = Array.isArray(v) ? v.filter((x): x is Region => x === "tt" || x === "us") : [];
  return r.length ? [...new Set(r)] : ["tt"];
}

export function upcomingHolidays(now: number, regions: Region[], count = 3): Holiday[] {
  const today = startOfDay(now);
  const y = new Date(now).getFullYear();
  const all = regions.flatMap((r) => [...holidaysOf(y, r), ...holidaysOf(y + 1, r)]);
  return all.filter((h) => h.date >= today).sort((a, b) => a.date - b.date || a.name.localeCompare(b.name)).slice(0, count);
}

export function holidaysBetween(from: number, to: number, regions: Region[]): Holiday[] {
  const years = new Set([new Date(from).getFullYear(), new Date(to).getFullYear()]);
  return regions
    .flatMap((r) => [...years].flatMap((y) => holidaysOf(y, r)))
    .filter((h) => h.date >= from && h.date <= to)
    .sort((a, b) => a.date - b.date);
}
