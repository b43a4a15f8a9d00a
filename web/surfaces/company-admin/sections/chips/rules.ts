// The rules the chip sections draw from, kept free of React: the registry's
// counters, badges, search and sort, the stage track's stops, the name an
// installed bundle registers under, chip access in the company server's two
// formats, and the version a cloud company is held on.
import { FUNCTION_ROLES, type Person, type SubTeam, type Team } from "../../data";

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));
const strList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// ---- the registry

export type Stage = "loaded" | "demo" | "live";
export const STAGES: { id: Stage; label: string; at: number }[] = [
  { id: "loaded", label: "Testing", at: 0 },
  { id: "demo", label: "Early access", at: 50 },
  { id: "live", label: "Live", at: 100 },
];
export const stageLabel = (s: Stage) => STAGES.find((x) => x.id === s)?.label ?? "Testing";
export const stageAt = (s: Stage) => STAGES.find((x) => x.id === s)?.at ?? 0;

export interface ChipEntry {
  id: string;
  name: string;
  blurb: string;
  category: string;
  version: string;
  pendingVersion: string | null;
  history: string[];
  stage: Stage;
  suspended: boolean;
  core: boolean;
  beta: boolean;
  updatedAt: number;
  accessLevel: string;
}

const asStage = (v: unknown): Stage => (v === "demo" || v === "live" ? v : "loaded");
const timeOf = (v: unknown) => {
  if (typeof v === "number") return v;
  const t = Date.parse(str(v));
  return Number.isFinite(t) ? t : 0;
};

export function asChipEntries(v: unknown): ChipEntry[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((x): x is Rec => !!x && typeof x === "object" && typeof (x as Rec).id === "string")
    .map((x) => ({
      id: x.id as string,
      name: str(x.name) || (x.id as string),
      blurb: str(x.blurb),
      category: str(x.category),
      version: str(x.version),
      pendingVersion: x.pendingVersion ? str(x.pendingVersion) : null,
      history: strList(x.history),
      stage: asStage(x.stage),
      suspended: x.suspended === true,
      core: x.core === true,
      beta: x.beta === true,
      updatedAt: timeOf(x.updatedAt),
      accessLevel: str(x.accessLevel),
    }));
}

export function counters(list: ChipEntry[]) {
  return {
    installed: list.length,
    live: list.filter((c) => c.stage === "live" && !c.suspended).length,
    early: list.filter((c) => c.stage === "demo").length,
    testing: list.filter((c) => c.stage === "loaded" || !!c.pendingVersion).length,
  };
}

export function statusBadge(c: Pick<ChipEntry, "stage" | "suspended">): string {
  if (c.suspended) return "Suspended";
  if (c.stage === "live") return "Live on server";
  if (c.stage === "demo") return "Early access";
  return "Testing · admins only";
}

export type ChipSort = "name" | "recent" | "stage";
export function visibleChips(list: ChipEntry[], search: string, sort: ChipSort): ChipEntry[] {
  const q = search.trim().toLowerCase();
  const hit = q ? list.filter((c) => `${c.name}\n${c.blurb}\n${c.category}`.toLowerCase().includes(q)) : [...list];
  const byName = (a: ChipEntry, b: ChipEntry) => a.name.localeCompare(b.name);
  if (sort === "recent") return hit.sort((a, b) => b.updatedAt - a.updatedAt || byName(a, b));
  if (sort === "stage") return hit.sort((a, b) => stageAt(a.stage) - stageAt(b.stage) || byName(a, b));
  return hit.sort(byName);
}

// Where the stage thumb lands when it is let go: the nearest stop (a tie
// goes to the earlier stage).
export function nearestStop(percent: number): Stage {
  const p = Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0;
  let best = STAGES[0];
  for (const s of STAGES) if (Math.abs(s.at - p) < Math.abs(best.at - p)) best = s;
  return best.id;
}

// "paint-tools_v2.zip" registers as "Paint Tools V2".
export function installName(filename: string): string {
  const base = filename.replace(/^.*[\\/]/, "");
  const dot = base.lastIndexOf(".");
  const stem = dot >= 0 ? base.slice(0, dot) : base;
  const words = stem.replace(/[-_]/g, " ").split(/\s+/).filter(Boolean);
  const name = words.map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(" ");
  return name || "New plugin";
}

export const isBundleName = (name: string) => /\.(chip|zip)$/i.test(name);

// The stored builds of the build menu: the pending build, the current one,
// then the history, each once.
export function storedBuilds(c: Pick<ChipEntry, "pendingVersion" | "version" | "history">): { version: string; mark: "New" | "Current" | null }[] {
  const out: { version: string; mark: "New" | "Current" | null }[] = [];
  const seen = new Set<string>();
  const add = (v: string | null, mark: "New" | "Current" | null) => {
    if (!v || seen.has(v)) return;
    seen.add(v);
    out.push({ version: v, mark });
  };
  add(c.pendingVersion, "New");
  add(c.version, "Current");
  for (const h of c.history) add(h, null);
  return out;
}

// ---- chip access

export type AccessMode = "everyone" | "teams_people" | "function_role" | "admins";
export type AccessFormat = "new" | "old";
export interface ChipAccess {
  mode: AccessMode;
  teamIds: string[];
  subTeamIds: string[];
  usernames: string[];
  functionRoles: string[];
}
export const ACCESS_MODES: { id: AccessMode; label: string; hint: string }[] = [
  { id: "everyone", label: "Everyone", hint: "Everyone in the company can use this chip." },
  { id: "teams_people", label: "Teams & people", hint: "Only the teams, sub-teams and people picked below (and admins)." },
  { id: "function_role", label: "Function role", hint: "Only people who hold one of the function roles picked below (and admins)." },
  { id: "admins", label: "Admins only", hint: "Only admins can use this chip." },
];
const modes = new Set<string>(ACCESS_MODES.map((m) => m.id));
const knownRoles = new Set(FUNCTION_ROLES.map((r) => r.id));

export const FUNCTION_ROLE_OLD_SERVER = "This needs the roles update on the company server.";

export function modeOfLevel(level: unknown): AccessMode {
  if (level === "admin" || level === "admins") return "admins";
  if (level === "teams" || level === "individuals" || level === "teams_people") return "teams_people";
  if (level === "function_role") return "function_role";
  return "everyone";
}

// Reads an access answer; a `level` that is one of the four modes marks the
// new format, anything else the old.
export function readAccess(raw: unknown): { access: ChipAccess; format: AccessFormat } {
  const r = raw && typeof raw === "object" ? (raw as Rec) : {};
  const format: AccessFormat = typeof r.level === "string" && modes.has(r.level) ? "new" : "old";
  return {
    format,
    access: {
      mode: modeOfLevel(r.level),
      teamIds: strList(r.teamIds),
      subTeamIds: strList(r.subTeamIds),
      usernames: strList(r.usernames),
      functionRoles: format === "new" ? strList(r.functionRoles).filter((f) => knownRoles.has(f)) : [],
    },
  };
}

const nothingPicked = (a: ChipAccess) => !a.teamIds.length && !a.subTeamIds.length && !a.usernames.length;
// An old-format server opens "individuals" with empty lists to everyone, so
// "Teams & people" with nothing picked is not sent there until a pick is made.
export const waitsForPick = (a: ChipAccess, format: AccessFormat) => format === "old" && a.mode === "teams_people" && nothingPicked(a);

// The record to send, in the chip's format. `skip` means there is nothing
// safe to send yet: an old-format server opens "individuals" with empty
// lists to everyone, so "Teams & people" waits there until a pick is made.
export function writeAccess(
  a: ChipAccess,
  format: AccessFormat,
): { ok: true; record: Rec } | { ok: true; skip: true } | { ok: false; error: string } {
  const lists = { teamIds: a.teamIds, subTeamIds: a.subTeamIds, usernames: a.usernames };
  if (format === "new") return { ok: true, record: { level: a.mode, ...lists, functionRoles: a.functionRoles } };
  if (a.mode === "function_role") return { ok: false, error: FUNCTION_ROLE_OLD_SERVER };
  if (waitsForPick(a, format)) return { ok: true, skip: true };
  const level =
    a.mode === "admins" ? "admin" : a.mode === "everyone" ? "global" : a.teamIds.length || a.subTeamIds.length ? "teams" : "individuals";
  return { ok: true, record: { level, ...lists } };
}

export function accessSummary(
  a: ChipAccess,
  format: AccessFormat,
  roster: { teams: Team[]; subTeams: SubTeam[]; people: Person[] },
): string {
  if (a.mode === "admins") return "Admins only";
  if (a.mode === "everyone") return "Everyone";
  if (a.mode === "function_role") {
    const labels = FUNCTION_ROLES.filter((r) => a.functionRoles.includes(r.id)).map((r) => r.label);
    return labels.length ? labels.join(", ") : "No role picked yet";
  }
  const teamName = (id: string) => roster.teams.find((t) => t.id === id)?.name ?? id;
  const parts: string[] = a.teamIds.map((id) => `${teamName(id)} (whole team)`);
  for (const sid of a.subTeamIds) {
    const parent = roster.teams.find((t) => t.subTeamIds?.includes(sid));
    if (parent && a.teamIds.includes(parent.id)) continue;
    const sub = roster.subTeams.find((s) => s.id === sid)?.name ?? sid;
    parts.push(parent ? `${parent.name} › ${sub}` : sub);
  }
  for (const u of a.usernames) {
    const p = roster.people.find((x) => x.id === u);
    parts.push(p?.displayName ? String(p.displayName) : u);
  }
  if (parts.length) return parts.join(", ");
  return format === "new" ? "Nothing picked yet — admins only" : "Nothing picked yet — everyone can use it";
}

export const accessFromLevel = (level: unknown): ChipAccess => ({
  mode: modeOfLevel(level),
  teamIds: [],
  subTeamIds: [],
  usernames: [],
  functionRoles: [],
});

// ---- a chip in a cloud company

export interface CloudChipVersion {
  version: string | null;
  held: boolean;
  pinned: boolean;
}
export function cloudVersion(row: { latestVersion?: unknown; pinnedVersion?: unknown; staffPinnedVersion?: unknown }): CloudChipVersion {
  const held = row.staffPinnedVersion ? str(row.staffPinnedVersion) : "";
  const pinned = row.pinnedVersion ? str(row.pinnedVersion) : "";
  const latest = row.latestVersion ? str(row.latestVersion) : "";
  return { version: held || pinned || latest || null, held: !!held, pinned: !held && !!pinned };
}

export type Grant = { kind: string; ref: string };
// Team picks replace the team and sub-team grants and keep the others;
// function-role picks are sent alone.
export function withTeamGrants(grants: Grant[], teamRefs: string[], subTeamRefs: string[]): Grant[] {
  return [
    ...grants.filter((g) => g.kind !== "team" && g.kind !== "subteam"),
    ...teamRefs.map((ref) => ({ kind: "team", ref })),
    ...subTeamRefs.map((ref) => ({ kind: "subteam", ref })),
  ];
}
export const functionGrants = (roles: string[]): Grant[] => roles.map((ref) => ({ kind: "function", ref }));

// Writes of one record that a person may change again before the server
// answered: one at a time, in the order made, since answers arriving out of
// order could leave the view at an older value than the server keeps.
// `before` is what the server held when no write is under way; each write
// answers what the server now holds (a refused one keeps what it held).
// Once the last write is answered, `done` gets what the server answered last.
export function orderedWrites<T>() {
  let chain: Promise<void> = Promise.resolve();
  let pending = 0;
  let held: { value: T } | null = null;
  return {
    run(before: T, write: () => Promise<T>, done: (last: T) => void, failed: (e: unknown) => void) {
      held ??= { value: before };
      pending++;
      chain = chain.then(async () => {
        try {
          held = { value: await write() };
        } catch (e) {
          failed(e);
        }
        if (--pending === 0) {
          const last = held!.value;
          held = null;
          done(last);
        }
      });
    },
  };
}
