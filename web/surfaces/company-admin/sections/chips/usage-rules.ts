// Usage sums: the daily counters every window posts, added up per person,
// per chip, per team and for the application's own pages, Settings pages
// and tools; and how durations and counts read.
import { settingsGroupLabel } from "../../../../shell/settings-groups";

export interface MetricRow {
  day: string;
  username: string;
  pluginId: string;
  metric: string;
  value: number;
}

export interface PersonUsage {
  username: string;
  days: number;
  lastDay: string;
  opens: number;
  seconds: number;
  chips: { id: string; opens: number; seconds: number }[];
  // Tool counts by chip id ("_core" for the application's own).
  tools: Map<string, Map<string, number>>;
}
export interface ChipUsage {
  id: string;
  people: Set<string>;
  opens: number;
  seconds: number;
  tools: [string, number][];
  byPerson: { username: string; opens: number; seconds: number }[];
}
export interface CoreUsage {
  pages: { page: string; opens: number; seconds: number }[];
  settings: [string, number][];
  tools: [string, number][];
}
export interface UsageSums {
  people: PersonUsage[];
  chips: ChipUsage[];
  core: CoreUsage;
  totals: { people: number; opens: number; seconds: number };
}

const ignoredCore = /^(dictation|pilot|command)\./;
const byCount = (a: [string, number], b: [string, number]) => b[1] - a[1] || a[0].localeCompare(b[0]);
const bump = (m: Map<string, number>, k: string, v: number) => m.set(k, (m.get(k) ?? 0) + v);

// `only`, when given, keeps the rows of those logins alone.
export function sumUsage(rows: readonly MetricRow[], only?: ReadonlySet<string> | null): UsageSums {
  interface P {
    days: Set<string>;
    last: string;
    opens: number;
    seconds: number;
    chips: Map<string, { opens: number; seconds: number }>;
    tools: Map<string, Map<string, number>>;
  }
  interface C {
    people: Set<string>;
    opens: number;
    seconds: number;
    tools: Map<string, number>;
    by: Map<string, { opens: number; seconds: number }>;
  }
  const people = new Map<string, P>();
  const chips = new Map<string, C>();
  const pages = new Map<string, { opens: number; seconds: number }>();
  const settings = new Map<string, number>();
  const coreTools = new Map<string, number>();

  for (const r of rows) {
    const user = r.username;
    if (only && !only.has(user)) continue;
    let p = people.get(user);
    if (!p) people.set(user, (p = { days: new Set(), last: "", opens: 0, seconds: 0, chips: new Map(), tools: new Map() }));
    p.days.add(r.day);
    if (r.day > p.last) p.last = r.day;
    if (!r.metric.startsWith("ev.")) continue;
    const m = r.metric.slice(3);
    const v = Number(r.value) || 0;
    if (r.pluginId === "_core") {
      const tab = /^tab\.(.+)\.(opened|seconds)$/.exec(m);
      if (tab) {
        let pg = pages.get(tab[1]);
        if (!pg) pages.set(tab[1], (pg = { opens: 0, seconds: 0 }));
        if (tab[2] === "opened") pg.opens += v;
        else {
          pg.seconds += v;
          p.seconds += v;
        }
        continue;
      }
      const st = /^settings\.(.+)\.opened$/.exec(m);
      if (st) {
        bump(settings, st[1], v);
        continue;
      }
      if (ignoredCore.test(m)) continue;
      const tool = m.startsWith("tool.") ? m.slice(5) : m;
      bump(coreTools, tool, v);
      let t = p.tools.get("_core");
      if (!t) p.tools.set("_core", (t = new Map()));
      bump(t, tool, v);
      continue;
    }
    let c = chips.get(r.pluginId);
    if (!c) chips.set(r.pluginId, (c = { people: new Set(), opens: 0, seconds: 0, tools: new Map(), by: new Map() }));
    let pc = p.chips.get(r.pluginId);
    if (!pc) p.chips.set(r.pluginId, (pc = { opens: 0, seconds: 0 }));
    let cp = c.by.get(user);
    if (!cp) c.by.set(user, (cp = { opens: 0, seconds: 0 }));
    c.people.add(user);
    if (m === "opened") {
      c.opens += v;
      pc.opens += v;
      cp.opens += v;
      p.opens += v;
    } else if (m === "seconds") {
      c.seconds += v;
      pc.seconds += v;
      cp.seconds += v;
      p.seconds += v;
    } else if (m.startsWith("tool.")) {
      const name = m.slice(5);
      bump(c.tools, name, v);
      let t = p.tools.get(r.pluginId);
      if (!t) p.tools.set(r.pluginId, (t = new Map()));
      bump(t, name, v);
    }
  }

  const bySecondsOpens = <T extends { seconds: number; opens: number }>(a: T, b: T) => b.seconds - a.seconds || b.opens - a.opens;
  const personList: PersonUsage[] = [...people].map(([username, p]) => ({
    username,
    days: p.days.size,
    lastDay: p.last,
    opens: p.opens,
    seconds: p.seconds,
    chips: [...p.chips].map(([id, x]) => ({ id, ...x })).sort(bySecondsOpens),
    tools: p.tools,
  }));
  personList.sort((a, b) => bySecondsOpens(a, b) || b.days - a.days || a.username.localeCompare(b.username));
  const chipList: ChipUsage[] = [...chips].map(([id, c]) => ({
    id,
    people: c.people,
    opens: c.opens,
    seconds: c.seconds,
    tools: [...c.tools].sort(byCount),
    byPerson: [...c.by].map(([username, x]) => ({ username, ...x })).sort(bySecondsOpens),
  }));
  chipList.sort((a, b) => b.people.size - a.people.size || bySecondsOpens(a, b) || a.id.localeCompare(b.id));
  return {
    people: personList,
    chips: chipList,
    core: {
      pages: [...pages].map(([page, x]) => ({ page, ...x })).sort((a, b) => bySecondsOpens(a, b) || a.page.localeCompare(b.page)),
      settings: [...settings].sort(byCount),
      tools: [...coreTools].sort(byCount),
    },
    totals: {
      people: personList.length,
      opens: personList.reduce((s, p) => s + p.opens, 0),
      seconds: personList.reduce((s, p) => s + p.seconds, 0),
    },
  };
}

export interface TeamUsage {
  id: string | null;
  name: string;
  members: number;
  active: number;
  opens: number;
  seconds: number;
  chips: { id: string; seconds: number; opens: number }[];
}

export const NO_TEAM = "No team";

interface UsageTeam {
  id: string;
  name: string;
  subTeamIds?: string[];
}
interface UsagePerson {
  id: string;
  teamId?: string | null;
  subTeamId?: string | null;
  disabled?: boolean;
}

// The team a person counts under: the team holding their sub-team, else
// their own team when it exists.
export function usageTeamOf(p: UsagePerson, teams: UsageTeam[]): string | null {
  const holder = p.subTeamId ? teams.find((t) => Array.isArray(t.subTeamIds) && t.subTeamIds.includes(p.subTeamId as string)) : undefined;
  if (holder) return holder.id;
  return p.teamId && teams.some((t) => t.id === p.teamId) ? p.teamId : null;
}

// Every person's team from the roster; people without a team, and logins
// no longer on the roster, count under "No team".
export function sumTeams(sums: UsageSums, roster: UsagePerson[], teams: UsageTeam[]): TeamUsage[] {
  const teamOf = new Map<string, string | null>();
  for (const p of roster) teamOf.set(p.id, usageTeamOf(p, teams));
  const rows = new Map<string | null, TeamUsage & { chipMap: Map<string, { seconds: number; opens: number }> }>();
  const row = (id: string | null) => {
    let r = rows.get(id);
    if (!r) {
      const name = id === null ? NO_TEAM : (teams.find((t) => t.id === id)?.name ?? id);
      rows.set(id, (r = { id, name, members: 0, active: 0, opens: 0, seconds: 0, chips: [], chipMap: new Map() }));
    }
    return r;
  };
  for (const p of roster) if (teamOf.get(p.id)) row(teamOf.get(p.id)!).members++;
  for (const p of sums.people) {
    const r = row(teamOf.get(p.username) ?? null);
    r.active++;
    r.opens += p.opens;
    r.seconds += p.seconds;
    for (const c of p.chips) {
      const x = r.chipMap.get(c.id) ?? { seconds: 0, opens: 0 };
      x.seconds += c.seconds;
      x.opens += c.opens;
      r.chipMap.set(c.id, x);
    }
  }
  return [...rows.values()]
    .filter((r) => r.members > 0 || r.active > 0)
    .map(({ chipMap, ...r }) => ({
      ...r,
      chips: [...chipMap].map(([id, x]) => ({ id, ...x })).sort((a, b) => b.seconds - a.seconds || b.opens - a.opens),
    }))
    .sort((a, b) => b.seconds - a.seconds || b.opens - a.opens || b.members - a.members || a.name.localeCompare(b.name));
}

export function duration(seconds: number): string {
  const s = Math.max(0, Number(seconds) || 0);
  if (s === 0) return "0m";
  if (s < 60) return "<1m";
  if (s < 3600) return `${Math.round(s / 60)}m`;
  const h = s / 3600;
  return h < 10 ? `${(Math.round(h * 10) / 10).toFixed(1)}h` : `${Math.round(h)}h`;
}

const countFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
export const count = (n: number) => countFormat.format(Math.round(n));

const pageNames: Record<string, string> = {
  home: "Home",
  tools: "Chips grid",
  history: "History (retired)",
  settings: "Settings",
  profile: "My profile",
  overview: "Overview",
};
export const pageName = (page: string) => pageNames[page] ?? toolName(page);
// The counters hold a Settings group's id; people read its label.
export const settingsPageName = (page: string) => settingsGroupLabel(page) ?? toolName(page);
export const toolName = (name: string) => name.replace(/[._]/g, " ");

export function asRows(v: unknown): { rows: MetricRow[]; sinceDay: string | null } {
  const r = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  const list = Array.isArray(r.rows) ? r.rows : [];
  const rows: MetricRow[] = [];
  for (const x of list) {
    if (!x || typeof x !== "object") continue;
    const o = x as Record<string, unknown>;
    if (typeof o.username !== "string" || typeof o.metric !== "string") continue;
    rows.push({ day: String(o.day ?? ""), username: o.username, pluginId: String(o.pluginId ?? ""), metric: o.metric, value: Number(o.value) || 0 });
  }
  return { rows, sinceDay: typeof r.sinceDay === "string" ? r.sinceDay : null };
}
