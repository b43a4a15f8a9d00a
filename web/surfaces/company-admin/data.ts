// Company Admin's shared data: the records every section reads, the
// vocabularies they share, which sections each mode offers, and the roster
// and roles data loaded once per visit. Sections reach it through
// `useAdminData()`; the frame owns the loading and its refresh rules.
import { createContext, createElement, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { server } from "../../shell/cloud-adapters";
import { friendlyError } from "../../shell/friendly-error";
import { showNotice } from "../../shell/notice";
import { cloudSession } from "../../shell/session";
import { currentUser, isCloudMode, ServerHttpError } from "../../shell/server-client";

type Rec = Record<string, unknown>;

// ---- records, as the team server (or the cloud adapters) answer them

export interface Person {
  id: string;
  displayName?: string | null;
  title?: string | null;
  role?: string | null;
  disabled?: boolean;
  isLeadership?: boolean;
  teamId?: string | null;
  subTeamId?: string | null;
  talentCategoryId?: string | null;
  overallTier?: string | null;
  nationality?: string | null;
  address?: string | null;
  phone?: string | null;
  gender?: string | null;
  dob?: number | string | null;
  contractStart?: number | null;
  contractEnd?: number | null;
  storageTb?: number | null;
  presence?: string | null;
  avatarRef?: string | null;
  device?: { gpus?: { isReal?: boolean; vendor?: string; name?: string }[]; cpu?: { name?: string } } | null;
  [k: string]: unknown;
}
export interface Team {
  id: string;
  name: string;
  description?: string | null;
  subTeamIds?: string[];
  memberCount?: number;
  leadUsername?: string | null;
}
export interface SubTeam {
  id: string;
  name: string;
  leadUsername?: string | null;
}
export interface Category {
  id: string;
  name: string;
  kind?: string | null;
  kindNeedsReview?: boolean;
}
export interface SkillTag {
  id: string;
  label: string;
  kind: string;
}
// A skill's tag as people read it: the repository's label for a tag id (or
// for a tag already stored by its label), else the text as stored.
export function tagLabel(tags: SkillTag[], tag: string): string {
  const t = tags.find((x) => x.id === tag) ?? tags.find((x) => x.label === tag);
  return t?.label || tag;
}

export interface SkillGroup {
  id: string;
  label: string;
  color?: string | null;
}
export interface SkillLevel {
  id: string;
  name: string;
  color?: string | null;
}
export interface PersonSkill {
  username: string;
  tag: string;
  kind: string;
  tier?: string | null;
  addedAt?: number | string | null;
}

// ---- vocabularies

export const PAYROLL_TYPES: { id: string; label: string }[] = [
  { id: "permanent", label: "Permanent" },
  { id: "fixed_term", label: "Fixed Term" },
  { id: "part_time", label: "Part-Time" },
  { id: "intern", label: "Intern" },
  { id: "freelancer", label: "Freelancer" },
  { id: "external_partner", label: "External Partner" },
  { id: "other", label: "Other (not on payroll)" },
];
export function payrollLabel(kind: unknown): string {
  return PAYROLL_TYPES.find((t) => t.id === kind)?.label ?? "Other (not on payroll)";
}

export interface FunctionRole {
  id: string;
  label: string;
  description: string;
  twoStep?: boolean;
}
export const FUNCTION_ROLES: FunctionRole[] = [
  { id: "hr_manager", label: "HR manager", description: "Runs HR: people records, cases, leave and reviews. Reviews payslips with a payroll approver." },
  { id: "payroll_preparer", label: "Payroll preparer", description: "Prepares pay runs and draft payslips." },
  { id: "payroll_approver", label: "Payroll approver", description: "Approves and sends payslips, together with an HR manager.", twoStep: true },
  { id: "finance", label: "Finance", description: "Bookkeeping entry: invoices, bills, payments and banking." },
  { id: "it", label: "IT", description: "IT steps in onboarding, offboarding and Papers cases." },
];
const knownRoles = new Set(FUNCTION_ROLES.map((r) => r.id));

export const LEADERSHIP_LABEL = "Head of the company (Leadership)";
export const ROLES_UNAVAILABLE = "Available once the company server has the roles update.";

export const displayName = (p: Pick<Person, "id" | "displayName">) => (p.displayName ? String(p.displayName) : p.id);
export const firstName = (p: Pick<Person, "id" | "displayName">) => displayName(p).trim().split(/\s+/)[0] ?? "";

// The signed-in person's own login: the cloud e-mail in a cloud company,
// else the team-server user.
export function ownLogin(): string | null {
  if (isCloudMode()) return cloudSession.current().email ?? currentUser();
  return currentUser();
}
export function ownDomain(login: string | null = ownLogin()): string | null {
  if (!login) return null;
  const at = login.lastIndexOf("@");
  const d = at >= 0 ? login.slice(at + 1).trim() : "";
  return d || null;
}
export function loginAddress(id: string, own: string | null = ownLogin()): string {
  if (id.includes("@")) return id;
  const d = ownDomain(own);
  return d ? `${id}@${d}` : id;
}

// ---- sections per mode

export type Mode = "cloud" | "server";
export interface SubSection {
  id: string;
  label: string;
}
export interface Pivot {
  id: string;
  label: string;
  sections: SubSection[];
}

const allPivots: (Pivot & { only?: Partial<Record<Mode, string[]>>; cloudLabels?: Record<string, string> })[] = [
  { id: "people", label: "People", sections: [{ id: "directory", label: "Directory" }] },
  {
    id: "organisation",
    label: "Organisation",
    sections: [
      { id: "teams", label: "Teams & sub-teams" },
      { id: "leadership", label: "Leadership" },
      { id: "categories", label: "Employment categories" },
      { id: "details", label: "Company details" },
    ],
    only: { server: ["teams", "leadership", "categories"] },
  },
  {
    id: "roles",
    label: "Roles & access",
    sections: [
      { id: "functions", label: "Function roles" },
      { id: "who", label: "Who can do what" },
      { id: "moved", label: "Moved from the old setup" },
      { id: "assistants", label: "AI assistants" },
    ],
    only: { cloud: ["functions", "who", "assistants"], server: ["functions", "who", "moved"] },
  },
  {
    id: "skills",
    label: "Skills",
    sections: [
      { id: "groups", label: "Skill groups" },
      { id: "levels", label: "Skill levels" },
      { id: "skills", label: "Skills" },
      { id: "matrix", label: "Talent matrix" },
    ],
  },
  {
    id: "chips",
    label: "Chips",
    sections: [
      { id: "registry", label: "Registry" },
      { id: "access", label: "Access" },
      { id: "early", label: "Early access" },
      { id: "deploy", label: "Deploy groups" },
      { id: "sideloading", label: "Sideloading" },
      { id: "usage", label: "Usage" },
    ],
    only: { cloud: ["registry"] },
    cloudLabels: { registry: "Chips" },
  },
  {
    id: "system",
    label: "System",
    sections: [
      { id: "security", label: "Security" },
      { id: "appupdate", label: "App update" },
      { id: "serverupdate", label: "Server update" },
      { id: "backup", label: "Cloud backup" },
      { id: "ops", label: "System ops" },
    ],
    only: { cloud: ["appupdate"] },
  },
];

export function pivotsFor(mode: Mode): Pivot[] {
  return allPivots.map((p) => {
    const keep = p.only?.[mode];
    const sections = p.sections
      .filter((s) => !keep || keep.includes(s.id))
      .map((s) => (mode === "cloud" && p.cloudLabels?.[s.id] ? { ...s, label: p.cloudLabels[s.id] } : s));
    return { id: p.id, label: p.label, sections };
  });
}

export interface View {
  pivot: string;
  section: string;
}
const aliases: Record<string, View> = {
  directory: { pivot: "people", section: "directory" },
  teams: { pivot: "organisation", section: "teams" },
  matrix: { pivot: "skills", section: "matrix" },
  plugins: { pivot: "chips", section: "registry" },
  usage: { pivot: "chips", section: "usage" },
  ops: { pivot: "system", section: "ops" },
  security: { pivot: "system", section: "security" },
  appupdate: { pivot: "system", section: "appupdate" },
  serverupdate: { pivot: "system", section: "serverupdate" },
  backup: { pivot: "system", section: "backup" },
};

// A deep link: an alias, or "{pivot}/{sub-section}". An unknown pivot means
// People and an unknown sub-section the pivot's first; a view the mode does
// not offer gives null (the link is ignored).
export function resolveView(value: unknown, mode: Mode): View | null {
  if (typeof value !== "string" || !value.trim()) return null;
  const v = value.trim();
  const pivots = pivotsFor(mode);
  let wanted: View;
  if (aliases[v]) wanted = aliases[v];
  else {
    const [p, s] = v.split("/", 2);
    const known = allPivots.find((x) => x.id === p);
    if (!known) wanted = { pivot: "people", section: "directory" };
    else wanted = { pivot: known.id, section: known.sections.some((x) => x.id === s) ? s : known.sections[0].id };
  }
  const pivot = pivots.find((x) => x.id === wanted.pivot);
  return pivot?.sections.some((s) => s.id === wanted.section) ? wanted : null;
}

// Eyebrows are written "… · Studio server" and shown for the mode.
export function eyebrowFor(text: string, mode: Mode): string {
  return text.replace(/· Studio server$/, mode === "cloud" ? "· Cloud" : "· Company server");
}

// ---- roster data

export interface RosterData {
  profiles: Person[];
  teams: Team[];
  subTeams: SubTeam[];
  categories: Category[];
  tags: SkillTag[];
  ranks: SkillLevel[];
  skillCategories: SkillGroup[];
  settings: Rec;
  storageCapacityTb: number;
  warnings: string[];
  error: string | null;
}
export const emptyRoster: RosterData = {
  profiles: [],
  teams: [],
  subTeams: [],
  categories: [],
  tags: [],
  ranks: [],
  skillCategories: [],
  settings: {},
  storageCapacityTb: 40,
  warnings: [],
  error: null,
};

const asList = <T>(v: unknown): T[] => (Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as T[]) : []);
// A failure as people read it: the cloud's, the database's and storage's
// coded messages ("pg:…", "cloud:…", "storage:…") become their sentences.
export const messageOf = (e: unknown, fallback = "Update failed") => {
  if (!(e instanceof Error) || !e.message) return fallback;
  return /^(cloud|pg|storage):/.test(e.message) ? friendlyError(e) : e.message;
};

export function capacityOf(settings: unknown): number {
  const n = Number((settings as Rec | null)?.storageCapacityTb);
  return Number.isFinite(n) && n > 0 ? n : 40;
}

// The server the sections talk to; tests and the benchmark hand in their own.
export type AdminServer = typeof server;

export async function loadRoster(api: AdminServer = server): Promise<RosterData> {
  const warnings: string[] = [];
  const list = async <T>(name: string, call: () => Promise<unknown>): Promise<T[]> => {
    try {
      return asList<T>(await call());
    } catch {
      warnings.push(name);
      return [];
    }
  };
  const [profiles, teams, subTeams, categories, tags, ranks, skillCategories, settings] = await Promise.all([
    api.listProfiles().then(
      (v) => ({ ok: true as const, list: asList<Person>(v).filter((p) => typeof p.id === "string") }),
      (e) => ({ ok: false as const, error: messageOf(e, "Couldn't load the roster") }),
    ),
    list<Team>("teams.list", () => api.admin.teams.list()),
    list<SubTeam>("subTeams.list", () => api.teams.list()),
    list<Category>("categories.list", () => api.admin.categories.list()),
    list<SkillTag>("tags.list", () => api.admin.tags.list()),
    list<SkillLevel>("ranks.list", () => api.admin.ranks.list()),
    list<SkillGroup>("skillCategories.list", () => api.admin.skillCategories.list()),
    api.adminGetSettings().then(
      (v) => (v && typeof v === "object" ? (v as Rec) : {}),
      () => {
        warnings.push("adminGetSettings");
        return {} as Rec;
      },
    ),
  ]);
  return {
    profiles: profiles.ok ? profiles.list : [],
    teams,
    subTeams,
    categories,
    tags,
    ranks,
    skillCategories,
    settings,
    storageCapacityTb: capacityOf(settings),
    warnings,
    error: profiles.ok ? null : profiles.error,
  };
}

// The roster asked for ahead of the view (the person pointed at the way
// in): a view of the same company and person that opens within a few
// seconds takes it, answered or still on its way, instead of asking again.
const AHEAD_MS = 5000;
interface EarlyRoster {
  key: string;
  at: number;
  roster: Promise<RosterData>;
  value?: RosterData;
}
let early: EarlyRoster | null = null;
const rosterKey = (mode: Mode) => JSON.stringify([mode, ownLogin(), cloudSession.current().activeOrgId ?? null]);
const earlyFor = (mode: Mode) => (early && early.key === rosterKey(mode) && Date.now() - early.at < AHEAD_MS ? early : null);

export function loadRosterAhead(mode: Mode) {
  if (earlyFor(mode)) return;
  const entry: EarlyRoster = { key: rosterKey(mode), at: Date.now(), roster: loadRoster(server) };
  void entry.roster.then((v) => (entry.value = v));
  early = entry;
}

export function skillsMap(rows: unknown): Map<string, PersonSkill[]> {
  const map = new Map<string, PersonSkill[]>();
  for (const r of asList<PersonSkill>(rows)) {
    if (typeof r.username !== "string") continue;
    let l = map.get(r.username);
    if (!l) map.set(r.username, (l = []));
    l.push(r);
  }
  return map;
}

// ---- roles data

export type MigrationKind = "team_lead" | "function_role" | "chip_access" | "team_membership" | "two_step" | "seniority";
export interface MigrationItem {
  id: string;
  kind: MigrationKind;
  rawKind: string;
  title: string;
  subject: string;
  detail: string;
  status: "pending" | "accepted" | "kept";
  hasProposal: boolean;
}
export interface MigrationReport {
  generatedAt: number | string | null;
  items: MigrationItem[];
  seniority: { username: string; displayName: string; value: string }[];
}

const kindTable: Record<string, [MigrationKind, string]> = {
  team_lead_set: ["team_lead", "Picked because they were the only leadership person placed in it."],
  subteam_lead_set: ["team_lead", "Picked because they were the only leadership person placed in it."],
  team_needs_lead: ["team_lead", "No single obvious lead — choose one."],
  subteam_needs_lead: ["team_lead", "No single obvious lead — choose one."],
  function_granted: ["function_role", "Granted so they keep the access they had before."],
  bk_payroll_flag_removed: ["function_role", "The Bookkeeping payroll flag became a function role."],
  papers_list_removed: ["function_role", "The Papers HR / payroll / IT name lists became function roles."],
  chip_access_mapped: ["chip_access", ""],
  chip_team_grant_moved: ["chip_access", ""],
  chip_audience_shrinks: [
    "chip_access",
    "Marked Admins only, but everyone could use it in practice. It stays open to everyone until you apply the suggestion.",
  ],
  chip_grants_empty: ["chip_access", "Limited to teams or people, but none were picked."],
  team_member_placed: ["team_membership", ""],
  team_member_conflict: ["team_membership", "Was listed on more than one team — check their placement."],
  mfa_grace_started: ["two_step", "Needs two-step sign-in; the grace window has started."],
  seniority_removed: ["seniority", "The free-text seniority field was removed. The old value is kept below."],
};

const str = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));

export function mapMigrationReport(v: unknown): MigrationReport | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Rec;
  const items = asList<Rec>(r.items).map((it): MigrationItem => {
    const rawKind = str(it.kind);
    const [kind, detail] = kindTable[rawKind] ?? ["function_role", ""];
    const status = it.status === "accepted" || it.status === "kept" ? it.status : "pending";
    return {
      id: str(it.id),
      kind,
      rawKind,
      title: str(it.title ?? it.summary),
      subject: str(it.subject),
      detail,
      status,
      hasProposal: it.hasProposal === true || (it.hasProposal === undefined && !!it.proposal),
    };
  });
  const seniority = asList<Rec>(r.seniority).map((s) => ({
    username: str(s.username),
    displayName: str(s.displayName || s.username),
    value: str(s.value),
  }));
  const generatedAt = (r.generatedAt ?? r.ranAt ?? null) as number | string | null;
  if (!items.length && !seniority.length && !generatedAt) return null;
  return { generatedAt, items, seniority };
}

export interface RolesData {
  live: boolean;
  functions: Map<string, string[]>;
  teamLeads: Map<string, string>;
  migration: MigrationReport | null;
  mfaGraceDays: number;
  mfaByUser: Map<string, boolean>;
}
export const emptyRoles: RolesData = {
  live: false,
  functions: new Map(),
  teamLeads: new Map(),
  migration: null,
  mfaGraceDays: 14,
  mfaByUser: new Map(),
};

// Function roles per person: rows {username, functions}, or one record from
// login to its list.
export function functionsByPerson(v: unknown): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const keep = (l: unknown) => (Array.isArray(l) ? l.filter((f): f is string => typeof f === "string" && knownRoles.has(f)) : []);
  if (Array.isArray(v)) {
    for (const row of asList<Rec>(v)) {
      const who = row.username ?? row.id ?? row.handle;
      if (typeof who === "string") out.set(who, keep(row.functions));
    }
  } else if (v && typeof v === "object") {
    for (const [who, l] of Object.entries(v as Rec)) out.set(who, keep(l));
  }
  return out;
}

const statusOf = (e: unknown) => (e instanceof ServerHttpError ? e.status : null);

export async function loadRoles(api: AdminServer = server): Promise<RolesData> {
  let answer: unknown;
  try {
    answer = await api.admin.roles.listFunctions();
  } catch (e) {
    const s = statusOf(e);
    if (s !== 404 && s !== 405) console.error("[studioadmin] function roles unavailable", e);
    return { ...emptyRoles, functions: new Map(), teamLeads: new Map(), mfaByUser: new Map() };
  }
  const quiet = async <T>(call: () => Promise<T>, fallback: T): Promise<T> => {
    try {
      return await call();
    } catch {
      return fallback;
    }
  };
  const [teams, subTeams, report, controls, directory] = await Promise.all([
    quiet(() => api.admin.teams.list(), [] as unknown),
    quiet(() => api.teams.list(), [] as unknown),
    quiet(() => api.admin.roles.migrationReport(), null as unknown),
    quiet(() => api.admin.security.controls.get(), {} as unknown),
    quiet(() => api.directory.list(), [] as unknown),
  ]);
  const teamLeads = new Map<string, string>();
  for (const t of [...asList<Team>(teams), ...asList<SubTeam>(subTeams)]) {
    if (typeof t.id === "string" && typeof t.leadUsername === "string" && t.leadUsername) teamLeads.set(t.id, t.leadUsername);
  }
  const grace = Number((controls as Rec | null)?.mfaGraceDays);
  const mfaByUser = new Map<string, boolean>();
  for (const d of asList<Rec>(directory)) {
    if (typeof d.id === "string" && typeof d.mfa === "boolean") mfaByUser.set(d.id, d.mfa);
  }
  return {
    live: true,
    functions: functionsByPerson(answer),
    teamLeads,
    migration: mapMigrationReport(report),
    mfaGraceDays: Number.isFinite(grace) && grace >= 0 ? grace : 14,
    mfaByUser,
  };
}

// ---- the shared state and its hook

export interface AdminData {
  mode: Mode;
  api: AdminServer;
  roster: RosterData & { loading: boolean; loaded: boolean };
  roles: RolesData & { loaded: boolean };
  skillsByUser: Map<string, PersonSkill[]> | null;
  reloadRoster(): Promise<void>;
  setStorageCapacity(tb: number): Promise<boolean>;
  ensureSkills(): Promise<void>;
  reloadSkills(): Promise<void>;
  // Roles actions: each toasts its text, reloads the roles data and answers
  // true; a failure toasts the error's message and answers false.
  setFunctions(user: string, functions: string[], success: string): Promise<boolean>;
  setTeamLead(teamId: string, username: string, success: string): Promise<boolean>;
  setSubTeamLead(teamId: string, username: string, success: string): Promise<boolean>;
  reviewMigration(ids: string[], action: "accept" | "keep"): Promise<boolean>;
  setMfaPolicy(record: Rec, success: string): Promise<boolean>;
  resetMfa(user: string, success: string): Promise<boolean>;
}

const AdminContext = createContext<AdminData | null>(null);

export function useAdminData(): AdminData {
  const v = useContext(AdminContext);
  if (!v) throw new Error("useAdminData outside Company Admin");
  return v;
}

// Holds both data sets for as long as the view lives: the roster loads on
// open and whenever the window regains focus, the roles on open and after
// every roles action, the skills map on first need.
export function AdminDataProvider(props: { mode: Mode; api?: AdminServer; children: ReactNode }) {
  const api = props.api ?? server;
  // The roster asked for ahead, taken once: shown at once when it has
  // answered by the first render, else awaited by the first effect.
  const ahead = useRef<{ entry: EarlyRoster | null; shown: boolean } | null>(null);
  if (!ahead.current) {
    const entry = api === server ? earlyFor(props.mode) : null;
    ahead.current = { entry, shown: !!entry?.value };
  }
  const [roster, setRoster] = useState<AdminData["roster"]>(() => {
    const { entry, shown } = ahead.current!;
    return shown && entry?.value ? { ...entry.value, loading: false, loaded: true } : { ...emptyRoster, loading: true, loaded: false };
  });
  const [roles, setRoles] = useState<AdminData["roles"]>({ ...emptyRoles, loaded: false });
  const [skills, setSkills] = useState<Map<string, PersonSkill[]> | null>(null);
  const live = useRef(true);
  const skillsWanted = useRef(false);
  const rosterRun = useRef(0);

  // `asked`: an answer already on its way, awaited instead of asking again.
  const takeRoster = useCallback(
    async (asked?: Promise<RosterData>) => {
      const run = ++rosterRun.current;
      setRoster((r) => (r.loading ? r : { ...r, loading: true }));
      const next = await (asked ?? loadRoster(api));
      if (live.current && run === rosterRun.current) setRoster({ ...next, loading: false, loaded: true });
    },
    [api],
  );
  const reloadRoster = useCallback(() => takeRoster(), [takeRoster]);

  const reloadRoles = useCallback(async () => {
    const next = await loadRoles(api);
    if (live.current) setRoles({ ...next, loaded: true });
  }, [api]);

  const reloadSkills = useCallback(async () => {
    skillsWanted.current = true;
    try {
      const rows = await api.admin.skills.listAll();
      if (live.current) setSkills(skillsMap(rows));
    } catch {
      if (live.current) setSkills((s) => s ?? new Map());
    }
  }, [api]);

  const ensureSkills = useCallback(async () => {
    if (skillsWanted.current) return;
    await reloadSkills();
  }, [reloadSkills]);

  useEffect(() => {
    live.current = true;
    const { entry, shown } = ahead.current!;
    if (entry && early === entry) early = null;
    if (!shown) void takeRoster(entry?.roster);
    void reloadRoles();
    const focus = () => void reloadRoster();
    window.addEventListener("focus", focus);
    return () => {
      live.current = false;
      window.removeEventListener("focus", focus);
    };
  }, [takeRoster, reloadRoster, reloadRoles]);

  const value = useMemo<AdminData>(() => {
    const action = async (run: () => Promise<unknown>, success: string) => {
      try {
        await run();
        showNotice(success);
        await reloadRoles();
        return true;
      } catch (e) {
        showNotice(messageOf(e));
        return false;
      }
    };
    return {
      mode: props.mode,
      api,
      roster,
      roles,
      skillsByUser: skills,
      reloadRoster,
      ensureSkills,
      reloadSkills,
      // The caller says how it went: System ops has its own failure text.
      async setStorageCapacity(tb) {
        try {
          const sent = { ...roster.settings, storageCapacityTb: tb };
          const answer = (await api.adminPutSettings(sent)) as Rec | undefined;
          // The answer's value is kept; an answer without one leaves what was sent.
          const settings = answer && typeof answer === "object" && "storageCapacityTb" in answer ? answer : sent;
          setRoster((r) => ({ ...r, settings, storageCapacityTb: capacityOf(settings) }));
          return true;
        } catch {
          return false;
        }
      },
      setFunctions: (user, functions, success) => action(() => api.admin.roles.setFunctions(user, functions), success),
      setTeamLead: (teamId, username, success) => action(() => api.admin.roles.setTeamLead(teamId, username), success),
      setSubTeamLead: (teamId, username, success) => action(() => api.admin.roles.setSubTeamLead(teamId, username), success),
      reviewMigration: (ids, a) =>
        action(() => api.admin.roles.reviewMigration(ids, a), a === "accept" ? "Suggestion applied" : "Marked as reviewed"),
      setMfaPolicy: (record, success) => action(() => api.admin.security.controls.put(record), success),
      resetMfa: (user, success) => action(() => api.admin.roles.resetMfa(user), success),
    };
  }, [props.mode, api, roster, roles, skills, reloadRoster, ensureSkills, reloadSkills, reloadRoles]);

  return createElement(AdminContext.Provider, { value }, props.children);
}

// ---- the view shown, for sections that draw several sub-sections

export interface AdminViewState extends View {
  // Moves to a view, or to a deep link's view (ignored when not offered).
  go(to: View | string): void;
}
export const AdminViewContext = createContext<AdminViewState>({ pivot: "people", section: "directory", go() {} });
export const useAdminView = () => useContext(AdminViewContext);
