// The talent matrix's counting: who is in scope, people per skill and level,
// the soft-skill gaps per team, and the make-up of the people in scope.

export interface MatrixPerson {
  id: string;
  displayName?: string | null;
  teamId?: string | null;
  subTeamId?: string | null;
  talentCategoryId?: string | null;
  overallTier?: string | null;
  gender?: string | null;
  dob?: unknown;
  nationality?: string | null;
}
export interface MatrixSkill {
  username?: string;
  tag: string;
  kind?: string;
  tier?: string | null;
}
export interface MatrixTag {
  id: string;
  label: string;
  kind: string;
}
export interface MatrixTeam {
  id: string;
  name: string;
  subTeamIds?: string[] | null;
}
export interface Scope {
  teams: string[];
  subTeams: string[];
  categories: string[];
}
export const emptyScope: Scope = { teams: [], subTeams: [], categories: [] };

// A person's team: the team that holds their sub-team, else their own.
export function teamOf(p: MatrixPerson, teams: MatrixTeam[]): string | null {
  if (p.subTeamId) {
    const holder = teams.find((t) => (t.subTeamIds ?? []).includes(p.subTeamId!));
    if (holder) return holder.id;
  }
  return p.teamId ?? null;
}

// In scope: one of the chosen values of every kind that has a choice.
export function inScope(p: MatrixPerson, scope: Scope, teams: MatrixTeam[]): boolean {
  if (scope.teams.length && !scope.teams.includes(teamOf(p, teams) ?? "")) return false;
  if (scope.subTeams.length && !scope.subTeams.includes(p.subTeamId ?? "")) return false;
  if (scope.categories.length && !scope.categories.includes(p.talentCategoryId ?? "")) return false;
  return true;
}

export function toggleScope(scope: Scope, kind: keyof Scope, id: string): Scope {
  const list = scope[kind];
  return { ...scope, [kind]: list.includes(id) ? list.filter((x) => x !== id) : [...list, id] };
}

export function scopeLabel(scope: Scope, labelOf: (kind: keyof Scope, id: string) => string): string {
  const labels = (["teams", "subTeams", "categories"] as const).flatMap((k) => scope[k].map((id) => labelOf(k, id)));
  return labels.length ? labels.join(" · ") : "Whole company";
}

// A person's skill names its tag by id (or, from older servers, by label).
const holds = (s: MatrixSkill, tag: MatrixTag) => s.tag === tag.id || s.tag === tag.label;

// Per tag id, per level id: how many people in scope hold that skill at that
// level. A person counts once per skill.
export function matrixCounts(
  people: MatrixPerson[],
  skillsByUser: Map<string, MatrixSkill[]> | Record<string, MatrixSkill[]>,
  tags: MatrixTag[],
): Map<string, Map<string, number>> {
  const get = (id: string) => (skillsByUser instanceof Map ? skillsByUser.get(id) : skillsByUser[id]) ?? [];
  const byKey = new Map<string, MatrixTag>();
  for (const t of tags) {
    byKey.set(t.id, t);
    if (!byKey.has(t.label)) byKey.set(t.label, t);
  }
  const out = new Map<string, Map<string, number>>();
  for (const t of tags) out.set(t.id, new Map());
  for (const p of people) {
    const seen = new Set<string>();
    for (const s of get(p.id)) {
      const tag = byKey.get(s.tag);
      if (!tag || !s.tier || seen.has(tag.id)) continue;
      seen.add(tag.id);
      const row = out.get(tag.id)!;
      row.set(s.tier, (row.get(s.tier) ?? 0) + 1);
    }
  }
  return out;
}

// How strongly a cell takes its group's colour, in per cent, and whether its
// number is written in ink (from three people).
export const cellMix = (n: number) => Math.min(18 + 22 * n, 85);
export const cellInk = (n: number) => n >= 3;
export const levelColumnLabel = (name: string) => name.replace(/Standard/g, "Std");

export type GapRow =
  | { team: MatrixTeam; people: number; kind: "gap"; text: string }
  | { team: MatrixTeam; people: number; kind: "balanced"; text: string };

export const softSkillsMissingText =
  'Add "Documentation" and "Leadership" soft skills to the tag repository to track team coverage.';

// Coverage of the soft skills "Documentation" and "Leadership" per team;
// null when neither skill exists.
export function softSkillGaps(
  people: MatrixPerson[],
  teams: MatrixTeam[],
  tags: MatrixTag[],
  skillsByUser: Map<string, MatrixSkill[]>,
  groups: { id: string; label: string }[] = [],
): GapRow[] | null {
  const soft = new Set(["soft", ...groups.filter((g) => g.label.trim().toLowerCase() === "soft").map((g) => g.id)]);
  const find = (name: string) => tags.find((t) => soft.has(t.kind) && t.label.trim().toLowerCase() === name.toLowerCase());
  const skills = [
    { name: "Documentation", tag: find("Documentation") },
    { name: "Leadership", tag: find("Leadership") },
  ].filter((s): s is { name: string; tag: MatrixTag } => !!s.tag);
  if (skills.length === 0) return null;
  return teams.map((team) => {
    const members = people.filter((p) => teamOf(p, teams) === team.id);
    const counts = skills.map((s) => ({
      ...s,
      n: members.filter((p) => (skillsByUser.get(p.id) ?? []).some((x) => holds(x, s.tag))).length,
    }));
    const gap = counts.find((c) => c.n === 0);
    if (gap) return { team, people: members.length, kind: "gap", text: `0× ${gap.name} on this team` };
    return { team, people: members.length, kind: "balanced", text: counts.map((c) => `${c.name} ×${c.n}`).join(" · ") };
  });
}

export type Gender = "F" | "M" | "NB";
export function genderOf(v: unknown): Gender | null {
  const g = String(v ?? "").trim().toLowerCase().replace(/[\s_-]/g, "");
  if (g === "f" || g === "female" || g === "woman") return "F";
  if (g === "m" || g === "male" || g === "man") return "M";
  if (g === "nb" || g === "nonbinary" || g === "x") return "NB";
  return null;
}

// Shares of the people in scope, in whole per cent; the rest of the ring
// stays empty.
export function genderShares(people: MatrixPerson[]): Record<Gender, { n: number; pct: number }> {
  const out = { F: { n: 0, pct: 0 }, M: { n: 0, pct: 0 }, NB: { n: 0, pct: 0 } };
  for (const p of people) {
    const g = genderOf(p.gender);
    if (g) out[g].n++;
  }
  for (const g of ["F", "M", "NB"] as const) out[g].pct = people.length ? Math.round((out[g].n / people.length) * 100) : 0;
  return out;
}

function birthDate(v: unknown): Date | null {
  if (typeof v === "number" && Number.isFinite(v)) return new Date(v);
  if (typeof v === "string" && v.trim()) {
    const d = new Date(/^\d{4}-\d{2}-\d{2}$/.test(v.trim()) ? `${v.trim()}T00:00:00Z` : v);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  return null;
}
export function ageOn(dob: unknown, today: Date): number | null {
  const d = birthDate(dob);
  if (!d) return null;
  let age = today.getUTCFullYear() - d.getUTCFullYear();
  const m = today.getUTCMonth() - d.getUTCMonth();
  if (m < 0 || (m === 0 && today.getUTCDate() < d.getUTCDate())) age--;
  return age;
}

export const ageBands = ["20–26", "27–33", "34–40", "41+"] as const;
export function ageBandCounts(people: MatrixPerson[], today = new Date()): Record<(typeof ageBands)[number], number> {
  const out = { "20–26": 0, "27–33": 0, "34–40": 0, "41+": 0 };
  for (const p of people) {
    const a = ageOn(p.dob, today);
    if (a === null || a < 20) continue;
    out[a <= 26 ? "20–26" : a <= 33 ? "27–33" : a <= 40 ? "34–40" : "41+"]++;
  }
  return out;
}

// People per value of one field, largest first, ties by label.
export function countBy(people: MatrixPerson[], key: (p: MatrixPerson) => string | null | undefined, label: (v: string) => string = (v) => v) {
  const m = new Map<string, number>();
  for (const p of people) {
    const v = key(p);
    if (v === null || v === undefined || v === "") continue;
    m.set(v, (m.get(v) ?? 0) + 1);
  }
  return [...m.entries()]
    .map(([id, n]) => ({ id, label: label(id), n }))
    .sort((a, b) => b.n - a.n || a.label.localeCompare(b.label));
}
