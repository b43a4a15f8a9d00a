// A small sample studio on the fake team server: a dozen people in teams and
// sub-teams (one admin, the rest members), chips in every release stage,
// notifications, Home's records (the HR collections: people, time off,
// working from home, balances, announcements) and Company Admin's lists.
// The demo (`scripts/run --demo`) serves it to the real program, and browser
// checks that walk every surface sign in to it. Dates are placed around
// `now`, so Home always shows something coming up.
import {
  seedAdmin,
  seedChips,
  seedSystem,
  startFakeTeamServer,
  type FakeAdminData,
  type FakeChipsData,
  type FakeSystemData,
  type FakeTeamServer,
  type TeamUser,
} from "./fake-team-server";

export interface SampleAccount {
  username: string;
  password: string;
  displayName: string;
}
export interface SampleStudio {
  team: FakeTeamServer;
  admin: FakeAdminData;
  chips: FakeChipsData;
  system: FakeSystemData;
  // The studio's admin and one plain member, with their passwords.
  owner: SampleAccount;
  member: SampleAccount;
  people: SamplePerson[];
  // A session token for `username`, as a sign-in would give it.
  tokenFor(username: string): string;
}

export interface SamplePerson {
  username: string;
  displayName: string;
  title: string;
  team: string;
  subTeam: string | null;
  role: "admin" | "member";
  rank: string;
  category: string;
  status: "office" | "remote" | "away";
  gender: "F" | "M" | "NB";
  lead?: boolean;
}

export const sampleDomain = "sample-studio.test";
const at = (name: string) => `${name}@${sampleDomain}`;

// Teams and their sub-teams, by id.
const teams = [
  { id: "t-art", name: "Art", subTeams: [{ id: "s-paint", name: "Paint" }, { id: "s-modelling", name: "Modelling" }] },
  { id: "t-animation", name: "Animation", subTeams: [{ id: "s-rigging", name: "Rigging" }, { id: "s-layout", name: "Layout" }] },
  { id: "t-production", name: "Production", subTeams: [{ id: "s-coordination", name: "Coordination" }] },
  { id: "t-people", name: "People", subTeams: [] },
];

export const samplePeople: SamplePerson[] = [
  { username: at("mara"), displayName: "Mara Quinn", title: "Studio Director", team: "t-production", subTeam: null, role: "admin", rank: "r-lead", category: "c-permanent", status: "office", gender: "F", lead: true },
  { username: at("ned"), displayName: "Ned Okafor", title: "Texture Artist", team: "t-art", subTeam: "s-paint", role: "member", rank: "r-mid", category: "c-permanent", status: "office", gender: "M" },
  { username: at("ines"), displayName: "Ines Duarte", title: "Art Lead", team: "t-art", subTeam: null, role: "member", rank: "r-lead", category: "c-permanent", status: "office", gender: "F", lead: true },
  { username: at("kai"), displayName: "Kai Nakamura", title: "Concept Painter", team: "t-art", subTeam: "s-paint", role: "member", rank: "r-senior", category: "c-permanent", status: "remote", gender: "M" },
  { username: at("lena"), displayName: "Lena Vogt", title: "3D Modeller", team: "t-art", subTeam: "s-modelling", role: "member", rank: "r-mid", category: "c-fixed", status: "office", gender: "F" },
  { username: at("omar"), displayName: "Omar Haddad", title: "Modeller", team: "t-art", subTeam: "s-modelling", role: "member", rank: "r-junior", category: "c-intern", status: "office", gender: "M" },
  { username: at("priya"), displayName: "Priya Raman", title: "Animation Lead", team: "t-animation", subTeam: null, role: "member", rank: "r-lead", category: "c-permanent", status: "remote", gender: "F", lead: true },
  { username: at("tomas"), displayName: "Tomás Ruiz", title: "Rigger", team: "t-animation", subTeam: "s-rigging", role: "member", rank: "r-senior", category: "c-permanent", status: "office", gender: "M" },
  { username: at("yuki"), displayName: "Yuki Sato", title: "Layout Artist", team: "t-animation", subTeam: "s-layout", role: "member", rank: "r-mid", category: "c-part", status: "away", gender: "NB" },
  { username: at("sam"), displayName: "Sam Adeyemi", title: "Animator", team: "t-animation", subTeam: "s-layout", role: "member", rank: "r-junior", category: "c-freelance", status: "remote", gender: "M" },
  { username: at("greta"), displayName: "Greta Lind", title: "Production Coordinator", team: "t-production", subTeam: "s-coordination", role: "member", rank: "r-mid", category: "c-permanent", status: "office", gender: "F" },
  { username: at("hana"), displayName: "Hana Ito", title: "People Partner", team: "t-people", subTeam: null, role: "member", rank: "r-senior", category: "c-permanent", status: "office", gender: "F" },
];

const teamName = (id: string) => teams.find((t) => t.id === id)?.name ?? "";
const subTeamName = (id: string | null) => teams.flatMap((t) => t.subTeams).find((s) => s.id === id)?.name ?? "";

// Seeds `team` with the sample studio. The passwords are the sample's own
// (the stand-in keeps nothing, and they open nothing else).
export function seedSampleStudio(team: FakeTeamServer, users: Map<string, TeamUser>, now = Date.now()): Omit<SampleStudio, "team" | "tokenFor"> {
  const day = 86400000;
  const midnight = now - (now % day);
  const owner: SampleAccount = { username: at("mara"), password: users.get(at("mara"))!.password, displayName: "Mara Quinn" };
  const member: SampleAccount = { username: at("ned"), password: users.get(at("ned"))!.password, displayName: "Ned Okafor" };

  const admin = seedAdmin(team, {
    profiles: samplePeople.map((p, i) => ({
      id: p.username,
      displayName: p.displayName,
      title: p.title,
      role: p.role,
      teamId: p.team,
      subTeamId: p.subTeam,
      // The names as a person's profile shows them.
      team: teamName(p.team),
      subTeam: subTeamName(p.subTeam),
      overallTier: p.rank,
      talentCategoryId: p.category,
      presence: p.status === "away" ? "away" : "active",
      isLeadership: p.role === "admin",
      gender: p.gender,
      // Terabytes of the storage array given to the person.
      storageTb: [4, 2.5, 1, 0.5, 3.5, 0, 1.5][i % 7],
      // The record's dates as the server keeps them: a birth day, and a
      // contract's start and end in milliseconds (a day at midnight UTC);
      // a fixed-term contract ends.
      dob: `${1980 + ((i * 7) % 19)}-${String(1 + ((i * 5) % 12)).padStart(2, "0")}-${String(1 + ((i * 11) % 28)).padStart(2, "0")}`,
      contractStart: Date.UTC(2019 + (i % 6), (i * 3) % 12, 1),
      ...(p.category === "c-fixed" ? { contractEnd: Date.UTC(2027, 5, 30) } : {}),
    })),
    teams: teams.map((t) => ({ id: t.id, name: t.name, subTeamIds: t.subTeams.map((s) => s.id), leadUsername: samplePeople.find((p) => p.team === t.id && p.lead)?.username ?? null })),
    subTeams: teams.flatMap((t) => t.subTeams.map((s) => ({ id: s.id, name: s.name, teamId: t.id, leadUsername: null }))),
    categories: [
      { id: "c-permanent", name: "Permanent", kind: "permanent" },
      { id: "c-fixed", name: "Fixed Term", kind: "fixed_term" },
      { id: "c-part", name: "Part-Time", kind: "part_time" },
      { id: "c-intern", name: "Intern", kind: "intern" },
      { id: "c-freelance", name: "Freelancer", kind: "freelancer" },
    ],
    ranks: [
      { id: "r-junior", name: "Junior", color: "#7a8a99" },
      { id: "r-mid", name: "Mid", color: "#3d7fb8" },
      { id: "r-senior", name: "Senior", color: "#6a4fb0" },
      { id: "r-lead", name: "Lead", color: "#b0632a" },
    ],
    // Skill groups and their tags, and the people's skills, as the server
    // keeps them: a tag's `kind` is its group, a person's skill names its
    // tag and level.
    skillCategories: [{ id: "g-craft", label: "Craft", color: "#3d7fb8" }, { id: "g-tools", label: "Tools", color: "#6a4fb0" }],
    tags: [
      { id: "k-texturing", label: "Texturing", kind: "g-craft" },
      { id: "k-rigging", label: "Rigging", kind: "g-craft" },
      { id: "k-sculpting", label: "Sculpting", kind: "g-craft" },
      { id: "k-compositing", label: "Compositing", kind: "g-tools" },
    ],
    skills: [
      { username: at("ned"), tag: "k-texturing", kind: "g-craft", tier: "r-mid", addedAt: now - 30 * day },
      { username: at("ines"), tag: "k-sculpting", kind: "g-craft", tier: "r-lead", addedAt: now - 60 * day },
      { username: at("ines"), tag: "k-compositing", kind: "g-tools", tier: "r-senior", addedAt: now - 45 * day },
    ],
    settings: { companyName: "Sample Studio", approvedEmailDomain: sampleDomain },
    functions: { [at("hana")]: ["hr_manager"] },
  });
  // The directory as Home reads it: everyone on the roster as it stands
  // (a person added in Company Admin included), with their name and team.
  team.routes.unshift((r) => {
    if (r.method !== "GET" || r.path.split("?")[0] !== "/v1/directory") return undefined;
    if (!team.tokens.has((r.headers.authorization ?? "").replace(/^Bearer /, ""))) return undefined;
    const teamOf = (p: Record<string, unknown>) => teams.find((t) => t.id === p.teamId || t.subTeams.some((x) => x.id === p.subTeamId));
    return {
      body: admin.profiles.map((p) => ({
        id: p.id,
        displayName: p.displayName,
        title: p.title ?? null,
        team: teamOf(p)?.name ?? "",
        subTeam: subTeamName((p.subTeamId as string | null) ?? null),
        role: p.role,
        // The function roles as Company Admin last set them.
        functions: admin.functions?.[String(p.id)] ?? [],
        mfa: false,
      })),
    };
  });

  // The company's module catalogue, as the shell and Company Admin read it.
  const catalogue = [
    { id: "asset-board", enabled: true },
    { id: "shot-tracker", enabled: true },
    { id: "mood-board", enabled: true },
  ];
  team.modules.push(...catalogue);
  const chips = seedChips(team, {
    plugins: [
      // `updatedAt`: the last lifecycle change, in milliseconds.
      { id: "asset-board", name: "Asset Board", blurb: "The studio's assets by show and stage.", category: "Pipeline", stage: "live", version: "1.4.0", accessLevel: "everyone", history: ["1.3.2"], updatedAt: now - 40 * day },
      { id: "shot-tracker", name: "Shot Tracker", blurb: "Shots, their owners and their review state.", category: "Production", stage: "live", version: "2.1.0", accessLevel: "everyone", updatedAt: now - 25 * day },
      { id: "brush-kit", name: "Brush Kit", blurb: "The studio's shared brushes.", category: "Art", stage: "live", version: "0.9.3", suspended: true, updatedAt: now - 2 * day },
      { id: "cue-sheet", name: "Cue Sheet", blurb: "Music cues per shot.", category: "Production", stage: "demo", version: "2.0.0", pendingVersion: "2.1.0", updatedAt: now - day },
      { id: "rig-check", name: "Rig Check", blurb: "Checks a rig before it goes to animation.", category: "Animation", stage: "demo", version: "0.4.0", updatedAt: now - 9 * day },
      { id: "dailies", name: "Dailies", blurb: "The day's renders for review.", category: "Review", stage: "loaded", version: "0.1.0", updatedAt: now - 4 * day },
      { id: "palette-lab", name: "Palette Lab", blurb: "Colour scripts and palettes.", category: "Art", stage: "loaded", version: "0.2.0", updatedAt: now - 14 * day },
    ],
    demoGroup: [at("ines"), at("priya")],
    deployGroups: [{ id: "g-leads", name: "Leads", members: [at("ines"), at("priya"), at("mara")] }],
    sideload: samplePeople.map((p) => ({ username: p.username, displayName: p.displayName, isAdmin: p.role === "admin", canSideload: p.role === "admin" || !!p.lead })),
    modules: catalogue,
    // Who turned each chip on, as the module matrix answers it.
    userState: samplePeople.slice(0, 7).flatMap((p, i) => [
      { moduleId: "asset-board", username: p.username, enabled: true },
      ...(i % 2 ? [] : [{ moduleId: "shot-tracker", username: p.username, enabled: true }]),
    ]),
    metrics: {
      sinceDay: new Date(midnight - 14 * day).toISOString().slice(0, 10),
      // The daily counters as windows post them: a person's opens and
      // active seconds per chip, and the application's own pages.
      rows: samplePeople.slice(0, 6).flatMap((p, i) => {
        const dayText = new Date(midnight - (1 + (i % 3)) * day).toISOString().slice(0, 10);
        const row = (pluginId: string, metric: string, value: number) => ({ day: dayText, username: p.username, pluginId, metric, value });
        return [
          row("asset-board", "ev.opened", 3 + i),
          row("asset-board", "ev.seconds", 900 + 300 * i),
          row("asset-board", "ev.tool.export_png", 1 + (i % 2)),
          row("shot-tracker", "ev.opened", 1 + (i % 3)),
          row("shot-tracker", "ev.seconds", 240 * (1 + (i % 3))),
          row("_core", "ev.tab.home.opened", 2),
          row("_core", "ev.tab.home.seconds", 120),
          row("_core", `ev.settings.${i % 2 ? "appearance" : "aiassistants"}.opened`, 1),
        ];
      }),
    },
    sessions: samplePeople.slice(0, 4).map((p, i) => ({
      id: `s-${i + 1}`,
      kind: i === 3 ? "failed" : "login",
      username: p.username,
      ip: `10.0.0.${20 + i}`,
      at: now - i * 3600000,
      detail: i === 3 ? "wrong password" : null,
    })),
  });
  const system = seedSystem(team, {
    artifacts: [{ target: "windows-x86_64", version: "0.3.4", size: 48_000_000, notes: "The sample studio's current build." }],
  });

  // Home: the HR collections of the plug-in data store.
  const pd = team.pluginData;
  for (const p of samplePeople) {
    const id = p.username.split("@")[0];
    pd.put("hr", "employees", `e-${id}`, {
      username: p.username,
      name: p.displayName,
      team: teamName(p.team),
      subTeam: subTeamName(p.subTeam),
      title: p.title,
      status: p.status,
      ...(p.lead ? { lead: true } : {}),
    });
    pd.put("hr", "balances", `bal-${id}`, { id: `bal-${id}`, employee: p.username, vacTotal: 25, vacUsed: (id.length * 3) % 11 });
  }
  pd.put("hr", "leaveRequests", "lv-1", { id: "lv-1", employee: at("kai"), employeeName: "Kai Nakamura", type: "annual", startDate: midnight + 5 * day, endDate: midnight + 9 * day, status: "pending" });
  pd.put("hr", "leaveRequests", "lv-2", { id: "lv-2", employee: at("yuki"), employeeName: "Yuki Sato", type: "annual", startDate: midnight - day, endDate: midnight + 2 * day, status: "approved" });
  pd.put("hr", "leaveRequests", "lv-3", { id: "lv-3", employee: at("ned"), employeeName: "Ned Okafor", type: "sick", startDate: midnight - 7 * day, endDate: midnight - 6 * day, status: "approved" });
  pd.put("hr", "wfhRequests", "w-1", { employee: at("sam"), employeeName: "Sam Adeyemi", date: midnight + 2 * day, recurrence: "once", status: "pending" });
  pd.put("hr", "wfhRequests", "w-2", { employee: at("priya"), employeeName: "Priya Raman", date: midnight, recurrence: "weekly", weekdays: [1, 3], status: "approved" });
  pd.put("hr", "announcements", "an-1", {
    title: "Welcome to the sample studio",
    body: "Everything here is sample data on a stand-in server: look round every surface, change what you like. Nothing is kept.",
    stage: "published",
    publishAt: midnight - 2 * day,
    requiresAck: false,
    audience: { mode: "all" },
  });
  pd.put("hr", "announcements", "an-2", {
    title: "New render nodes",
    body: "The farm gained four nodes; long renders queue less from Monday.",
    stage: "published",
    publishAt: midnight - day,
    requiresAck: true,
    audience: { mode: "all" },
  });

  // Each person's own notifications (their list and their read marks): a
  // few read, a few not, for the admin and for the member.
  const notes = [
    { to: at("mara"), kind: "info", title: "Shot 040 approved", body: "Priya approved the layout of shot 040.", pluginId: "shot-tracker", sender: at("priya"), read: false, createdAt: new Date(now - 20 * 60000).toISOString() },
    { to: at("mara"), kind: "action", title: "Time off to decide", body: "Kai asked for five days off next week.", pluginId: "hr", sender: at("kai"), read: false, createdAt: new Date(now - 2 * 3600000).toISOString() },
    { to: at("mara"), kind: "warning", title: "Brush Kit suspended", body: "Brush Kit is suspended until its next build.", pluginId: null, sender: "system", read: true, createdAt: new Date(now - day).toISOString() },
    { to: at("mara"), kind: "info", title: "Dailies at 16:00", body: "Review room two, as every Thursday.", pluginId: null, sender: at("greta"), read: true, createdAt: new Date(now - 2 * day).toISOString() },
    { to: at("ned"), kind: "info", title: "Texture notes on shot 040", body: "Ines left two notes on the wall textures.", pluginId: "shot-tracker", sender: at("ines"), read: false, createdAt: new Date(now - 45 * 60000).toISOString() },
    { to: at("ned"), kind: "timeoff", title: "Sick days recorded", body: "Sick leave - 2 days", pluginId: "hr", sender: at("hana"), read: true, createdAt: new Date(now - 6 * day).toISOString() },
    { to: at("ned"), kind: "info", title: "Dailies at 16:00", body: "Review room two, as every Thursday.", pluginId: null, sender: at("greta"), read: false, createdAt: new Date(now - 2 * day).toISOString() },
  ];
  for (const n of notes) team.notifications.push(n);

  return { admin, chips, system, owner, member, people: samplePeople };
}

// A fresh fake team server on loopback holding the sample studio.
// `passwords` gives every sample account its password (a fresh random one
// each unless given).
export async function startSampleStudio(options: { password?: (username: string) => string; now?: number } = {}): Promise<SampleStudio> {
  const password = options.password ?? (() => randomPassword());
  const users = new Map<string, TeamUser>(
    samplePeople.map((p) => [
      p.username,
      { username: p.username, password: password(p.username), role: p.role, isLeadership: p.role === "admin", teamLeadOf: { teams: p.lead ? [p.team] : [], subTeams: [] }, functions: p.username === at("hana") ? ["hr_manager"] : [] },
    ]),
  );
  const team = await startFakeTeamServer({ users: [...users.values()] });
  const seeded = seedSampleStudio(team, users, options.now);
  return {
    team,
    ...seeded,
    tokenFor(username: string) {
      const token = `sample-${username.split("@")[0]}-${randomPassword()}`;
      team.tokens.set(token, username);
      return token;
    },
  };
}

function randomPassword(): string {
  const alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join("");
}
