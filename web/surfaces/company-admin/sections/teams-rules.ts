// The rules of teams, leadership and employment categories: the name
// checks, the lead pickers' choices, the missing default categories and the
// colour of a category.

export interface OrgPerson {
  id: string;
  displayName?: string | null;
  disabled?: boolean | null;
  isLeadership?: boolean | null;
  teamId?: string | null;
  subTeamId?: string | null;
  talentCategoryId?: string | null;
}
export interface OrgTeam {
  id: string;
  name: string;
  description?: string | null;
  subTeamIds?: string[] | null;
  memberCount?: number | null;
  leadUsername?: string | null;
}
export interface OrgSubTeam {
  id: string;
  name: string;
  leadUsername?: string | null;
}
export interface OrgCategory {
  id: string;
  name: string;
  kind?: string | null;
  kindNeedsReview?: boolean | null;
}

export const payrollTypes = [
  ["permanent", "Permanent"],
  ["fixed_term", "Fixed Term"],
  ["part_time", "Part-Time"],
  ["intern", "Intern"],
  ["freelancer", "Freelancer"],
  ["external_partner", "External Partner"],
  ["other", "Other (not on payroll)"],
] as const;
export type PayrollType = (typeof payrollTypes)[number][0];
const payrollLabels = new Map<string, string>(payrollTypes);
export const payrollLabel = (kind: unknown) => payrollLabels.get(String(kind)) ?? "Other (not on payroll)";
export const isPayrollType = (kind: unknown): kind is PayrollType => payrollLabels.has(String(kind));

const same = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();
export const nameOf = (p: OrgPerson) => p.displayName || p.id;
export const byName = (a: OrgPerson, b: OrgPerson) => nameOf(a).localeCompare(nameOf(b));

export function checkTeamName(name: string, teams: OrgTeam[], editing?: string): string | null {
  if (!name.trim()) return "Team name required";
  if (editing === undefined && teams.some((t) => same(t.name, name))) return "That team already exists";
  return null;
}

// A new sub-team's name: nothing to do when it is empty or already in the
// team (in any case).
export function subTeamNameTaken(name: string, team: OrgTeam, subTeams: OrgSubTeam[]): boolean {
  const ids = new Set(team.subTeamIds ?? []);
  return subTeams.some((s) => ids.has(s.id) && same(s.name, name));
}

export const isLeadershipName = (name: string | null | undefined) => same(name ?? "", "leadership");

export function checkCategory(name: string, kind: string, categories: OrgCategory[], editing?: string): string | null {
  if (!name.trim()) return "Category name required";
  if (isLeadershipName(name)) return "Leadership is set with the leadership switch on each person — pick a work category name";
  if (!kind) return "Pick a payroll type";
  if (categories.some((c) => c.id !== editing && same(c.name, name))) return "That category already exists";
  return null;
}

// The payroll types (other than "other") that no category has yet.
export function missingDefaults(categories: OrgCategory[]): { kind: PayrollType; label: string }[] {
  const have = new Set(categories.map((c) => c.kind));
  return payrollTypes.filter(([k]) => k !== "other" && !have.has(k)).map(([kind, label]) => ({ kind, label }));
}

const typeColours: Record<string, string> = {
  permanent: "var(--accent)",
  fixed_term: "var(--info, #5b9bd8)",
  part_time: "var(--green, #3fa34d)",
  intern: "var(--leave, #b8a3e8)",
  freelancer: "var(--amber, #f4b942)",
  external_partner: "var(--pink, #f48fb1)",
  other: "var(--muted, #8a8f98)",
};
const hashColours = ["#e8893a", "#5b9bd8", "#3fa34d", "#4FD8EB", "#b8a3e8", "#f4b942"];

export function nameHash(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  return h;
}
export function categoryColour(c: { name: string; kind?: string | null }): string {
  if (c.kind && typeColours[c.kind]) return typeColours[c.kind];
  return hashColours[nameHash(c.name) % 6];
}

export interface LeadOption {
  id: string;
  label: string;
}

// The choices of a lead picker: people placed here first, then the other
// active people marked as elsewhere; a lead no longer among them (say,
// suspended) stays as the current choice.
export function leadOptions<P extends OrgPerson>(o: {
  people: P[];
  placedHere: (p: P) => boolean;
  current: string | null | undefined;
  live: boolean;
}): LeadOption[] {
  const active = o.people.filter((p) => !p.disabled).sort(byName);
  const here = active.filter(o.placedHere).map((p) => ({ id: p.id, label: nameOf(p) }));
  const elsewhere = active.filter((p) => !o.placedHere(p)).map((p) => ({ id: p.id, label: `${nameOf(p)} · elsewhere` }));
  const out: LeadOption[] = [{ id: "", label: o.live ? "No lead set" : "No lead" }, ...here, ...elsewhere];
  if (o.current && !out.some((x) => x.id === o.current)) out.push({ id: o.current, label: `${o.current} (suspended)` });
  return out;
}

// Who is placed in a team: on it, or on one of its sub-teams.
export const placedInTeam = (team: OrgTeam) => (p: OrgPerson) =>
  p.teamId === team.id || (!!p.subTeamId && (team.subTeamIds ?? []).includes(p.subTeamId));

export const peopleCount = (n: number) => (n === 1 ? "1 person" : `${n} people`);
