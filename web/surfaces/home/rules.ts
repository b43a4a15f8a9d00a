// Home's pure rules: the widget table and who sees what, layouts (reading a
// stored one, the standard one, the effective one), the people of the day,
// weekday counts, public holidays, balances, announcements and the texts
// that depend on the clock. No storage, no network: every case is a row.
import { startOfDay } from "../../sdk/kit/holidays";

export type Size = "s" | "m" | "l";
export type WidgetId =
  | "welcome"
  | "setup"
  | "filings"
  | "announcements"
  | "whosin"
  | "timeoff"
  | "approvals"
  | "calendar"
  | "holidays"
  | "chips";

export interface Viewer {
  isJoiner: boolean;
  me: string | null;
  isHrManager: boolean;
  isTeamLead: boolean;
  isAdmin: boolean;
  isLeadership: boolean;
  isCloudAdmin: boolean;
  isCloudFinance: boolean;
}

type Audience = "joiners" | "cloudAdmins" | "cloudFinance" | "everyone" | "approvers";
export interface WidgetDef {
  id: WidgetId;
  title: string;
  description: string;
  sizes: Size[];
  size: Size;
  rank: number;
  audience: Audience;
}

export const widgets: WidgetDef[] = [
  { id: "welcome", title: "Your welcome", description: "Your onboarding journey: how far along you are and what is next.", sizes: ["m", "l"], size: "l", rank: 0, audience: "joiners" },
  { id: "setup", title: "Getting started", description: "Finish setting up your company, or pick up skipped steps.", sizes: ["m", "l"], size: "l", rank: 0, audience: "cloudAdmins" },
  { id: "filings", title: "Upcoming filings", description: "Your next tax and registry deadlines (reminders only).", sizes: ["m", "l"], size: "l", rank: 0, audience: "cloudFinance" },
  { id: "announcements", title: "Announcements", description: "Company updates — what needs your acknowledgement first.", sizes: ["s", "m", "l"], size: "m", rank: 2, audience: "everyone" },
  { id: "whosin", title: "Who's in today", description: "Who is in, remote, WFH or away — filter by status or team.", sizes: ["m", "l"], size: "m", rank: 4, audience: "everyone" },
  { id: "timeoff", title: "My time off", description: "Your balances and upcoming leave, and a quick way to request more.", sizes: ["s", "m"], size: "s", rank: 1, audience: "everyone" },
  { id: "approvals", title: "Approvals", description: "Leave and WFH requests waiting for your decision.", sizes: ["s", "m", "l"], size: "s", rank: 3, audience: "approvers" },
  { id: "calendar", title: "Team calendar", description: "Who is away this week or month, with holidays.", sizes: ["m", "l"], size: "m", rank: 6, audience: "everyone" },
  { id: "holidays", title: "Upcoming holidays", description: "The next public holidays in your region.", sizes: ["s", "m"], size: "s", rank: 5, audience: "everyone" },
  { id: "chips", title: "Your chips", description: "Launch your active chips; pinned ones first.", sizes: ["s", "m", "l"], size: "l", rank: 7, audience: "everyone" },
];
export const widgetById = (id: string) => widgets.find((w) => w.id === id) ?? null;
export const sizeSpan: Record<Size, number> = { s: 1, m: 2, l: 3 };
export const sizeName: Record<Size, string> = { s: "small", m: "medium", l: "large" };

export function shownTo(w: WidgetDef, v: Viewer, sessions: { any: boolean } = { any: true }): boolean {
  // Without any session only the company's own reminders can be shown.
  if (!sessions.any && w.audience !== "cloudAdmins" && w.audience !== "cloudFinance") return false;
  switch (w.audience) {
    case "joiners":
      return v.isJoiner;
    case "cloudAdmins":
      return v.isCloudAdmin;
    case "cloudFinance":
      return v.isCloudAdmin || v.isCloudFinance;
    case "approvers":
      return v.isHrManager || v.isTeamLead;
    default:
      return true;
  }
}

// ---- layouts

export type OptValue = string | boolean | number | string[];
export interface LayoutItem {
  id: string;
  size: Size;
  opts?: Record<string, OptValue>;
}
export interface Layout {
  v: 1;
  items: LayoutItem[];
  hidden: string[];
}

const idRe = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,63}$/;
const maxItems = 40;
const maxOpts = 12;

function readOpts(v: unknown): Record<string, OptValue> | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const out: Record<string, OptValue> = {};
  let n = 0;
  for (const [k, x] of Object.entries(v as Record<string, unknown>)) {
    if (n >= maxOpts) break;
    if (!idRe.test(k)) continue;
    if (typeof x === "string" || typeof x === "boolean" || (typeof x === "number" && Number.isFinite(x))) out[k] = x;
    else if (Array.isArray(x) && x.every((e) => typeof e === "string")) out[k] = (x as string[]).slice(0, maxOpts);
    else continue;
    n++;
  }
  return n ? out : undefined;
}

// A stored layout as it may be trusted: anything unreadable is left out,
// a size other than s, m or l reads as m.
export function readLayout(raw: unknown): Layout | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (!Array.isArray(r.items)) return null;
  const seen = new Set<string>();
  const items: LayoutItem[] = [];
  for (const it of r.items) {
    if (items.length >= maxItems) break;
    if (!it || typeof it !== "object") continue;
    const e = it as Record<string, unknown>;
    if (typeof e.id !== "string" || !idRe.test(e.id) || seen.has(e.id)) continue;
    seen.add(e.id);
    const size: Size = e.size === "s" || e.size === "m" || e.size === "l" ? e.size : "m";
    const opts = readOpts(e.opts);
    items.push(opts ? { id: e.id, size, opts } : { id: e.id, size });
  }
  const hidden = Array.isArray(r.hidden)
    ? [...new Set(r.hidden.filter((h): h is string => typeof h === "string" && idRe.test(h)))].slice(0, maxItems)
    : [];
  return { v: 1, items, hidden };
}

// The allowed size nearest to the wanted one; ties go to the smaller.
export function nearestSize(want: Size, allowed: Size[]): Size {
  if (allowed.includes(want)) return want;
  let best = allowed[0];
  for (const s of allowed) {
    const d = Math.abs(sizeSpan[s] - sizeSpan[want]);
    const bd = Math.abs(sizeSpan[best] - sizeSpan[want]);
    if (d < bd || (d === bd && sizeSpan[s] < sizeSpan[best])) best = s;
  }
  return best;
}

export function standardLayout(v: Viewer): Layout {
  const items: LayoutItem[] = [];
  if (v.isJoiner) items.push({ id: "welcome", size: "l" });
  if (v.isCloudAdmin) items.push({ id: "setup", size: "l" });
  if (v.isCloudAdmin || v.isCloudFinance) items.push({ id: "filings", size: "l" });
  const rest: [WidgetId, Size][] =
    v.isHrManager || v.isTeamLead
      ? [["announcements", "m"], ["approvals", "s"], ["whosin", "m"], ["timeoff", "s"], ["calendar", "m"], ["holidays", "s"], ["chips", "l"]]
      : [["announcements", "m"], ["timeoff", "s"], ["whosin", "m"], ["holidays", "s"], ["calendar", "m"], ["chips", "s"]];
  for (const [id, size] of rest) items.push({ id, size });
  return { v: 1, items, hidden: [] };
}

// What the grid shows: the listed widgets the viewer may see at an allowed
// size, then every other widget they may see that was not taken off.
export function effectiveLayout(base: Layout, v: Viewer, sessions: { any: boolean } = { any: true }): Layout {
  const items: LayoutItem[] = [];
  const listed = new Set<string>();
  for (const it of base.items) {
    listed.add(it.id);
    const w = widgetById(it.id);
    if (!w || !shownTo(w, v, sessions)) continue;
    items.push({ ...it, size: nearestSize(it.size, w.sizes) });
  }
  const hidden = base.hidden.filter((h) => !listed.has(h));
  for (const w of widgets) {
    if (listed.has(w.id) || hidden.includes(w.id) || !shownTo(w, v, sessions)) continue;
    items.push({ id: w.id, size: w.size });
  }
  return { v: 1, items, hidden };
}

// On narrow screens the grid is one column in rank order.
export const byRank = (items: LayoutItem[]) =>
  [...items].sort((a, b) => (widgetById(a.id)?.rank ?? 99) - (widgetById(b.id)?.rank ?? 99));

export const sameLayout = (a: Layout | null, b: Layout | null) => JSON.stringify(a) === JSON.stringify(b);

// The local storage key of a person's layout copy.
export function layoutStorageKey(handle: string | null): string {
  const key = handle ? handle.replace(/[^A-Za-z0-9._-]/g, "_").slice(0, 100) : "";
  return `tovel.home.layout.${key || "me"}`;
}

// ---- documents of the plug-in data store

export interface Doc<B = Record<string, unknown>> {
  id: string;
  body: B;
  acl?: unknown;
  revision?: unknown;
  updatedAt: number;
  owner: string | null;
  canEdit: boolean;
}

export function readDocs(answer: unknown): Doc[] {
  const rows = Array.isArray(answer) ? answer : ((answer as { items?: unknown[] } | null)?.items ?? []);
  const out: Doc[] = [];
  for (const r of Array.isArray(rows) ? rows : []) {
    if (!r || typeof r !== "object") continue;
    const d = r as Record<string, unknown>;
    if (typeof d.id !== "string") continue;
    const body = d.body && typeof d.body === "object" ? (d.body as Record<string, unknown>) : {};
    const owner = [d.owner, d.ownedBy, d.createdBy, body.createdBy].find((x): x is string => typeof x === "string") ?? null;
    out.push({
      id: d.id,
      body,
      acl: d.acl,
      revision: d.revision ?? d.rev,
      updatedAt: num(d.updatedAt) ?? num(body.savedAt) ?? 0,
      owner,
      canEdit: d.canEdit !== false,
    });
  }
  return out;
}

const num = (v: unknown): number | null => {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && v) {
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : null;
  }
  return null;
};

export const newestDoc = <D extends Doc>(docs: D[]): D | null =>
  docs.reduce<D | null>((best, d) => (!best || d.updatedAt > best.updatedAt || (d.updatedAt === best.updatedAt && d.id > best.id) ? d : best), null);

// ---- people of the day

export type Presence = "office" | "remote" | "wfh" | "sick" | "leave";
export const presences: Presence[] = ["office", "remote", "wfh", "sick", "leave"];
export const presenceLabel: Record<Presence, string> = {
  office: "In office",
  remote: "Remote",
  wfh: "WFH",
  sick: "Off sick",
  leave: "On leave",
};

export interface Person {
  handle: string;
  name: string;
  team: string;
  subTeam: string;
  role: string;
  status: Presence;
  statusNote: string;
  noteSetAt: number | null;
  photo: string | null;
  initials: string;
  lead: boolean;
  email: string | null;
  category: string;
  categoryKind: string;
  hasRecord: boolean;
  portfolio: string | null;
}

// Handles match ignoring case and anything from "@" on.
export const handleKey = (h: unknown) => (typeof h === "string" ? h.split("@", 1)[0].trim().toLowerCase() : "");

const str = (v: unknown) => (typeof v === "string" ? v : "");
// Request dates are mostly midnights already: remember the last few.
const dayCache = new Map<number, number>();
function startOfDayCached(t: number): number {
  let d = dayCache.get(t);
  if (d === undefined) {
    if (dayCache.size > 4096) dayCache.clear();
    d = startOfDay(t);
    dayCache.set(t, d);
  }
  return d;
}
// A date field: milliseconds, or a "YYYY-MM-DD" text read as a local day.
export function dayOf(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return startOfDayCached(v);
  if (typeof v === "string") {
    const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(v);
    if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
    const t = Date.parse(v);
    if (Number.isFinite(t)) return startOfDay(t);
  }
  return null;
}

export const isLive = (b: Record<string, unknown>) => !b.deletedAt;

// The day a moment falls on, worked out once for many requests.
export interface DayContext {
  today: number;
  weekday: number;
  date: number;
  afternoon: boolean;
}
export function dayContext(now: number): DayContext {
  const d = new Date(now);
  return { today: startOfDay(now), weekday: d.getDay(), date: d.getDate(), afternoon: d.getHours() >= 12 };
}

// Whether an approved leave request keeps the person away at this moment;
// a half day only in its half.
export function leaveCovers(b: Record<string, unknown>, now: number | DayContext): boolean {
  if (b.status !== "approved" || !isLive(b)) return false;
  const c = typeof now === "number" ? dayContext(now) : now;
  const from = dayOf(b.startDate);
  if (from === null || c.today < from) return false;
  const to = dayOf(b.endDate) ?? from;
  if (c.today > to) return false;
  if (b.portion === "half") {
    if (b.halfPeriod === "am") return !c.afternoon;
    if (b.halfPeriod === "pm") return c.afternoon;
  }
  return true;
}

const dayMs = 86400000;
const daysBetween = (a: number, b: number) => Math.round((b - a) / dayMs);

// Whether a WFH request applies on the day of `now`.
export function wfhApplies(b: Record<string, unknown>, now: number | DayContext): boolean {
  if (b.status !== "approved" || !isLive(b)) return false;
  const start = dayOf(b.date);
  if (start === null) return false;
  const c = typeof now === "number" ? dayContext(now) : now;
  const today = c.today;
  const rec = str(b.recurrence) || "once";
  if (rec === "once") return today === start;
  if (today < start) return false;
  const end = dayOf(b.endDate);
  if (end !== null && today > end) return false;
  const days = Array.isArray(b.weekdays) ? b.weekdays : [new Date(start).getDay()];
  if (!days.includes(c.weekday)) return false;
  if (rec === "weekly") return true;
  if (rec === "biweekly") {
    // Weeks counted from the week the request starts in.
    const weekStart = (t: number) => t - new Date(t).getDay() * dayMs;
    return Math.floor(daysBetween(weekStart(start), weekStart(today)) / 7) % 2 === 0;
  }
  if (rec === "monthly") return c.date <= 7;
  return false;
}

export function presenceOf(v: unknown): Presence {
  return presences.includes(v as Presence) ? (v as Presence) : "office";
}

export interface DirectoryEntry {
  handle: string;
  name: string;
  team: string;
  subTeam: string;
  photo: string | null;
  role: string;
  email: string | null;
  admin: boolean;
  portfolio: string | null;
  // The function roles the entry carries, or null where the server leaves
  // them out.
  functions: string[] | null;
}

export function readDirectory(answer: unknown): DirectoryEntry[] {
  const rows = Array.isArray(answer) ? answer : ((answer as { items?: unknown[] } | null)?.items ?? []);
  const out: DirectoryEntry[] = [];
  for (const r of Array.isArray(rows) ? rows : []) {
    if (!r || typeof r !== "object") continue;
    const e = r as Record<string, unknown>;
    const handle = str(e.id);
    if (!handle) continue;
    out.push({
      handle,
      name: str(e.displayName) || str(e.name) || handle,
      team: str(e.team),
      subTeam: str(e.subTeam),
      photo: str(e.avatarUrl) || str(e.avatar) || null,
      role: str(e.title) || str(e.jobTitle),
      email: str(e.email) || (handle.includes("@") ? handle : null),
      admin: e.role === "admin" || e.isAdmin === true,
      portfolio: str(e.portfolioUrl) || null,
      functions: Array.isArray(e.functions) ? e.functions.filter((f): f is string => typeof f === "string") : null,
    });
  }
  return out;
}

export function initialsOf(name: string): string {
  const words = name.split("@", 1)[0].split(/[\s._-]+/).filter(Boolean);
  if (!words.length) return "?";
  if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
  return (words[0][0] + words[words.length - 1][0]).toUpperCase();
}

// The employees merged with the directory, each with today's presence.
export function peopleOfDay(
  employees: Record<string, unknown>[],
  directory: DirectoryEntry[],
  leave: Record<string, unknown>[],
  wfh: Record<string, unknown>[],
  now: number,
): Person[] {
  const dir = new Map(directory.map((d) => [handleKey(d.handle), d]));
  // Requests indexed once by handle, so each person looks only at their own.
  const c = dayContext(now);
  const away = new Map<string, Presence>();
  for (const r of leave) {
    if (!leaveCovers(r, c)) continue;
    const k = handleKey(r.employee);
    const t = str(r.type);
    const p: Presence = t === "sick" || t === "medical" ? "sick" : "leave";
    if (!away.has(k) || p === "leave") away.set(k, p);
  }
  const home = new Set<string>();
  for (const r of wfh) if (wfhApplies(r, c)) home.add(handleKey(r.employee));

  const people: Person[] = [];
  const seen = new Set<string>();
  for (const e of employees) {
    const k = handleKey(e.username);
    if (!k || seen.has(k)) continue;
    const d = dir.get(k);
    if (e.deletedAt && !d) continue;
    seen.add(k);
    const f = (e.f && typeof e.f === "object" ? e.f : {}) as Record<string, unknown>;
    const name = str(e.name) || d?.name || str(e.username);
    const given = str(e.initials);
    people.push({
      handle: str(e.username),
      name,
      team: str(e.team) || d?.team || "",
      subTeam: str(e.subTeam) || d?.subTeam || "",
      role: str(e.role) || d?.role || "",
      status: away.get(k) ?? (home.has(k) ? "wfh" : presenceOf(e.status)),
      statusNote: str(e.statusNote),
      noteSetAt: typeof f.statusNote === "number" ? f.statusNote : null,
      photo: d?.photo ?? null,
      // Worked out where an avatar shows them, for the few people shown
      // rather than for everyone.
      get initials() {
        return given || initialsOf(name);
      },
      lead: !!e.lead,
      email: d?.email ?? (str(e.username).includes("@") ? str(e.username) : null),
      category: str(e.category),
      categoryKind: str(e.categoryKind),
      hasRecord: true,
      portfolio: d?.portfolio ?? null,
    });
  }
  for (const d of directory) {
    const k = handleKey(d.handle);
    if (!k || seen.has(k)) continue;
    seen.add(k);
    people.push({
      handle: d.handle,
      name: d.name,
      team: d.team,
      subTeam: d.subTeam,
      role: d.role,
      status: away.get(k) ?? (home.has(k) ? "wfh" : "office"),
      statusNote: "",
      noteSetAt: null,
      photo: d.photo,
      get initials() {
        return initialsOf(d.name);
      },
      lead: false,
      email: d.email,
      category: "",
      categoryKind: "",
      hasRecord: false,
      portfolio: d.portfolio,
    });
  }
  return people;
}

export const unassigned = "Unassigned";
export function teamsOf(people: { team: string }[]): string[] {
  const named = [...new Set(people.map((p) => p.team).filter(Boolean))].sort((a, b) => a.localeCompare(b));
  return people.some((p) => !p.team) ? [...named, unassigned] : named;
}
export const inTeam = (p: { team: string }, team: string) =>
  team === "All" || (team === unassigned ? !p.team : p.team === team);

// ---- day counts and balances

// Weekdays (Monday to Friday) between two dates inclusive, at most 400 days
// looked at; a half-day request of one day counts half.
export function weekdayCount(start: unknown, end: unknown, half = false): number {
  const a = dayOf(start);
  const b = dayOf(end) ?? a;
  if (a === null || b === null || b < a) return 0;
  let n = 0;
  const d = new Date(a);
  for (let i = 0; i < 400 && d.getTime() <= b; i++) {
    const wd = d.getDay();
    if (wd !== 0 && wd !== 6) n++;
    d.setDate(d.getDate() + 1);
  }
  if (half && a === b) return n ? 0.5 : 0;
  return n;
}
export const requestDays = (b: Record<string, unknown>) => weekdayCount(b.startDate, b.endDate, b.portion === "half");

export interface BalanceRow {
  kind: "Annual" | "Sick" | "PTO";
  total: number;
  remaining: number;
  voucher: number;
}

type Rec = Record<string, unknown>;
const list = (v: unknown): Rec[] => (Array.isArray(v) ? v.filter((x): x is Rec => !!x && typeof x === "object") : []);
const n0 = (v: unknown, dflt: number) => (typeof v === "number" && Number.isFinite(v) ? v : dflt);

export function balanceRows(balance: Rec | null, mine: Rec[], year: number): BalanceRow[] | null {
  if (!balance) return null;
  const vouchers = (bucket: string) =>
    list(balance.vouchers)
      .filter((v) => !v.tomb && v.bucket === bucket && (v.year === undefined || Number(v.year) === year))
      .reduce((s, v) => s + n0(v.days, 0), 0);
  const special = list(balance.special).filter((s) => !s.tomb && s.kind === "pto");
  const ptoBase = special.length ? special.reduce((s, x) => s + n0(x.days, 0), 0) : 3;
  const ptoUsed = mine
    .filter((r) => isLive(r) && r.status === "approved" && r.type === "pto" && new Date(dayOf(r.startDate) ?? 0).getFullYear() === year)
    .reduce((s, r) => s + requestDays(r), 0);
  const row = (kind: BalanceRow["kind"], base: number, bucket: string, used: number): BalanceRow => {
    const voucher = vouchers(bucket);
    const total = base + voucher;
    return { kind, total, remaining: Math.max(0, total - used), voucher };
  };
  return [
    row("Annual", n0(balance.vacTotal, 25), "annual", n0(balance.vacUsed, 0)),
    row("Sick", n0(balance.sickTotal, 10), "sick", n0(balance.sickUsed, 0)),
    row("PTO", ptoBase, "pto", ptoUsed),
  ];
}

const typeNames: Record<string, string> = {
  annual: "Annual",
  pto: "PTO",
  personal: "Personal",
  sick: "Sick",
  medical: "Medical",
  maternity: "Maternity",
  paternity: "Paternity",
  bereavement: "Bereavement",
};
export const leaveTypeName = (t: unknown) => {
  const k = str(t) || "annual";
  return `${typeNames[k] ?? k.charAt(0).toUpperCase() + k.slice(1)} leave`;
};

// ---- public holidays (the kit's calendar, which Help reads too)

export { easterSunday, holidaysBetween, holidaysOf, readRegions, regionNames, upcomingHolidays, type Holiday, type Region } from "../../sdk/kit/holidays";

// ---- texts that follow the clock

export const dayDiff = (from: number, to: number) => daysBetween(startOfDay(from), startOfDay(to));

export function holidayWhen(days: number): string {
  if (days <= 0) return "Today";
  if (days === 1) return "Tomorrow";
  if (days < 14) return `in ${days} days`;
  if (days < 60) return `in ${Math.round(days / 7)} weeks`;
  return `in ${Math.round(days / 30)} months`;
}

export function greeting(now: number): string {
  const h = new Date(now).getHours();
  return h < 12 ? "Good morning" : h < 18 ? "Good afternoon" : "Good evening";
}
export const firstName = (name: string | null | undefined) => (name ?? "").trim().split(/[\s@]+/)[0] ?? "";

// "9:05 am"
export function clockText(t: number): string {
  const d = new Date(t);
  const h = d.getHours();
  return `${h % 12 === 0 ? 12 : h % 12}:${String(d.getMinutes()).padStart(2, "0")} ${h < 12 ? "am" : "pm"}`;
}

// Now plus the chosen minutes, rounded up to the next 5 minutes.
export function lateBy(now: number, minutes: number): number {
  const step = 5 * 60000;
  return Math.ceil((now + minutes * 60000) / step) * step;
}
export const latePrefix = "Running late · about ";
export const lateNote = (t: number) => `${latePrefix}${clockText(t)}`;

// When a late note's time is, read back from its text and when it was set.
export function lateTimeOf(note: string, setAt: number): number | null {
  if (!note.startsWith(latePrefix)) return null;
  const m = /^(\d{1,2}):(\d{2}) (am|pm)/.exec(note.slice(latePrefix.length));
  if (!m) return null;
  const d = new Date(setAt);
  let h = Number(m[1]) % 12;
  if (m[3] === "pm") h += 12;
  d.setHours(h, Number(m[2]), 0, 0);
  // A time more than an hour before the moment it was set means tomorrow.
  if (d.getTime() < setAt - 3600000) d.setDate(d.getDate() + 1);
  return d.getTime();
}

export function lateCurrent(note: string, setAt: number | null, now: number): boolean {
  if (!note.startsWith(latePrefix) || setAt === null) return false;
  const t = lateTimeOf(note, setAt);
  if (t === null) return now < setAt + 4 * 3600000;
  return now < t + 5 * 60000;
}

// ---- announcements

export type AckState = "acknowledged" | "awaiting" | "overdue" | "unseen" | "seen";
export interface ShownAnnouncement {
  doc: Doc;
  state: AckState;
  ack: Doc | null;
}

const priorityRank: Record<string, number> = { urgent: 0, important: 1, normal: 2 };
const ackRank = (s: unknown) => (s === "acknowledged" ? 0 : s === "viewed" ? 1 : 2);

export function myAck(acks: Doc[], me: string, announcementId: string): Doc | null {
  const mine = acks.filter((a) => isLive(a.body) && handleKey(a.body.user) === handleKey(me) && a.body.announcementId === announcementId);
  return mine.sort((a, b) => ackRank(a.body.status) - ackRank(b.body.status))[0] ?? null;
}

export function announcementApplies(doc: Doc, viewer: { me: string; team: string; subTeam: string }, now: number, ack: Doc | null): boolean {
  const b = doc.body;
  if (!isLive(b) || b.stage !== "published" || b.revokedAt) return false;
  const pub = num(b.publishAt);
  if (pub !== null && pub > now) return false;
  const exp = num(b.expiresAt);
  const expired = exp !== null && exp <= now;
  if (expired && !(b.requiresAck && ack?.body.status !== "acknowledged")) return false;
  const aud = (b.audience && typeof b.audience === "object" ? b.audience : {}) as Rec;
  if (aud.mode === "scoped" && handleKey(b.createdBy ?? doc.owner) !== handleKey(viewer.me)) {
    const names = Array.isArray(aud.names) ? aud.names : [];
    if (!names.includes(viewer.team) && !(viewer.subTeam && names.includes(viewer.subTeam))) return false;
  }
  return true;
}

export function viewerAnnouncements(
  docs: Doc[],
  acks: Doc[],
  viewer: { me: string; team: string; subTeam: string },
  now: number,
): ShownAnnouncement[] {
  const out: ShownAnnouncement[] = [];
  for (const doc of docs) {
    const ack = myAck(acks, viewer.me, doc.id);
    if (!announcementApplies(doc, viewer, now, ack)) continue;
    const exp = num(doc.body.expiresAt);
    const acked = ack?.body.status === "acknowledged";
    const awaiting = !!doc.body.requiresAck && !acked;
    let state: AckState;
    if (acked) state = "acknowledged";
    else if (awaiting && exp !== null && exp <= now) state = "overdue";
    else if (awaiting) state = "awaiting";
    else if (!ack || ack.body.status === "due") state = "unseen";
    else state = "seen";
    out.push({ doc, state, ack });
  }
  const stateRank: Record<AckState, number> = { awaiting: 0, overdue: 1, unseen: 2, seen: 3, acknowledged: 3 };
  return out.sort(
    (a, b) =>
      stateRank[a.state] - stateRank[b.state] ||
      (priorityRank[str(a.doc.body.priority)] ?? 2) - (priorityRank[str(b.doc.body.priority)] ?? 2) ||
      (num(b.doc.body.publishAt) ?? 0) - (num(a.doc.body.publishAt) ?? 0) ||
      a.doc.id.localeCompare(b.doc.id),
  );
}

// ---- approvals

export interface Approver {
  me: string;
  isHrManager: boolean;
  teams: string[];
  subTeams: string[];
}

export function mayDecide(a: Approver, request: Rec, employee: { team: string; subTeam: string } | null): boolean {
  if (handleKey(request.employee) === handleKey(a.me)) return false;
  if (a.isHrManager) return true;
  const team = employee?.team || str(request.team);
  const sub = employee?.subTeam || "";
  return (!!team && (a.teams.includes(team) || a.subTeams.includes(team))) || (!!sub && (a.subTeams.includes(sub) || a.teams.includes(sub)));
}

export const weekdayNames = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

// Stamps for a changed entry: now, but always after every earlier stamp.
export function nextStamp(f: unknown, now: number): number {
  const prev = f && typeof f === "object" ? Object.values(f as Rec).filter((x): x is number => typeof x === "number") : [];
  return Math.max(now, ...prev.map((p) => p + 1));
}

export function trailEntry(by: string, action: string, what: string, now: number, note?: string) {
  const rnd = Math.random().toString(36).slice(2, 6).padEnd(4, "0");
  return { id: `ae-${now.toString(36)}-${rnd}`, ts: now, by, action, what, ...(note ? { note } : {}) };
}
export const withTrail = (trail: unknown, entry: Rec) => [...list(trail), entry].slice(-500);
export const randomId = (n: number) => {
  let s = "";
  while (s.length < n) s += Math.random().toString(36).slice(2);
  return s.slice(0, n);
};
