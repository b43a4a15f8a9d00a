// The chip sections' rules as tables: registry counters and badges, the
// stage track's nearest stop, the name an installed bundle registers under,
// chip access read and written in both server formats, usage sums and
// durations, the security controls' reading, and a cloud company's versions
// and grants.
import { describe, expect, it } from "vitest";
import {
  accessSummary,
  asChipEntries,
  cloudVersion,
  counters,
  functionGrants,
  installName,
  nearestStop,
  readAccess,
  statusBadge,
  storedBuilds,
  visibleChips,
  withTeamGrants,
  writeAccess,
  type ChipAccess,
} from "../../surfaces/company-admin/sections/chips/rules";
import { duration, sumTeams, sumUsage, type MetricRow } from "../../surfaces/company-admin/sections/chips/usage-rules";
import { turnedOn } from "../../surfaces/company-admin/sections/chips/access";
import { forcedLogoutText, readControls, twoStepRoles } from "../../surfaces/company-admin/sections/system/security";

const chips = asChipEntries([
  { id: "a", name: "Asset Board", category: "Pipeline", stage: "live", version: "1.0", updatedAt: 30 },
  { id: "b", name: "Brush Kit", blurb: "Paint strokes", stage: "live", suspended: true, updatedAt: 10 },
  { id: "c", name: "Cue Sheet", stage: "demo", pendingVersion: "2.0", updatedAt: 20 },
  { id: "d", name: "Dailies", stage: "loaded", updatedAt: "1970-01-01T00:00:00.040Z" },
  { id: "e", name: "Edit Log", stage: "live", pendingVersion: "3.1", version: "3.0", history: ["2.9", "3.0"] },
  { name: "no id" },
]);

describe("registry", () => {
  it("counts installed, live (not suspended), early access, and testing with pending builds", () => {
    expect(counters(chips)).toEqual({ installed: 5, live: 2, early: 1, testing: 3 });
  });

  it.each([
    [{ stage: "live", suspended: true }, "Suspended"],
    [{ stage: "live", suspended: false }, "Live on server"],
    [{ stage: "demo", suspended: false }, "Early access"],
    [{ stage: "loaded", suspended: false }, "Testing · admins only"],
  ] as const)("badge of %o is %s", (c, badge) => expect(statusBadge(c)).toBe(badge));

  it("searches name, blurb and category; sorts by name, recency or stage", () => {
    expect(visibleChips(chips, "PAINT", "name").map((c) => c.id)).toEqual(["b"]);
    expect(visibleChips(chips, "pipeline", "name").map((c) => c.id)).toEqual(["a"]);
    expect(visibleChips(chips, "", "recent").map((c) => c.id)).toEqual(["d", "a", "c", "b", "e"]);
    expect(visibleChips(chips, "", "stage").map((c) => c.id)).toEqual(["d", "c", "a", "b", "e"]);
  });

  it.each([
    [0, "loaded"],
    [24, "loaded"],
    [25, "loaded"],
    [26, "demo"],
    [60, "demo"],
    [76, "live"],
    [140, "live"],
    [-5, "loaded"],
    [Number.NaN, "loaded"],
  ] as const)("a thumb let go at %d%% lands on %s", (at, stage) => expect(nearestStop(at)).toBe(stage));

  it.each([
    ["paint-tools_v2.zip", "Paint Tools V2"],
    ["cue__sheet.chip", "Cue Sheet"],
    ["C:\\bundles\\asset-board.zip", "Asset Board"],
    ["noext", "Noext"],
    [".zip", "New plugin"],
    ["-_.chip", "New plugin"],
    ["my.chip.v1.zip", "My.chip.v1"],
  ])("%s installs as %s", (file, name) => expect(installName(file)).toBe(name));

  it("lists stored builds once each: pending, current, history", () => {
    expect(storedBuilds(chips.find((c) => c.id === "e")!)).toEqual([
      { version: "3.1", mark: "New" },
      { version: "3.0", mark: "Current" },
      { version: "2.9", mark: null },
    ]);
  });
});

describe("chip access", () => {
  const roster = {
    teams: [
      { id: "t1", name: "Paint", subTeamIds: ["s1"] },
      { id: "t2", name: "Rig", subTeamIds: ["s2"] },
    ],
    subTeams: [
      { id: "s1", name: "Matte" },
      { id: "s2", name: "Faces" },
    ],
    people: [{ id: "ana", displayName: "Ana Lima" }, { id: "bo" }],
  };
  const base: ChipAccess = { mode: "teams_people", teamIds: [], subTeamIds: [], usernames: [], functionRoles: [] };

  it.each([
    [{ level: "admins" }, "admins", "new"],
    [{ level: "teams_people", teamIds: ["t1"] }, "teams_people", "new"],
    [{ level: "function_role", functionRoles: ["finance", "boss"] }, "function_role", "new"],
    [{ level: "everyone" }, "everyone", "new"],
    [{ level: "admin" }, "admins", "old"],
    [{ level: "teams" }, "teams_people", "old"],
    [{ level: "individuals" }, "teams_people", "old"],
    [{ level: "global" }, "everyone", "old"],
    [{ level: "whatever" }, "everyone", "old"],
    [null, "everyone", "old"],
  ])("reads %o as %s in the %s format", (raw, mode, format) => {
    const r = readAccess(raw);
    expect([r.access.mode, r.format]).toEqual([mode, format]);
  });

  it("keeps only the five known function roles", () => {
    expect(readAccess({ level: "function_role", functionRoles: ["finance", "boss", 3] }).access.functionRoles).toEqual(["finance"]);
  });

  it.each([
    ["new", { ...base, mode: "everyone" }, { level: "everyone", teamIds: [], subTeamIds: [], usernames: [], functionRoles: [] }],
    ["new", base, { level: "teams_people", teamIds: [], subTeamIds: [], usernames: [], functionRoles: [] }],
    ["new", { ...base, mode: "function_role", functionRoles: ["it"] }, { level: "function_role", teamIds: [], subTeamIds: [], usernames: [], functionRoles: ["it"] }],
    ["old", { ...base, mode: "admins" }, { level: "admin", teamIds: [], subTeamIds: [], usernames: [] }],
    ["old", { ...base, teamIds: ["t1"], usernames: ["ana"] }, { level: "teams", teamIds: ["t1"], subTeamIds: [], usernames: ["ana"] }],
    ["old", { ...base, subTeamIds: ["s1"] }, { level: "teams", teamIds: [], subTeamIds: ["s1"], usernames: [] }],
    ["old", { ...base, usernames: ["ana"] }, { level: "individuals", teamIds: [], subTeamIds: [], usernames: ["ana"] }],
    ["old", { ...base, mode: "everyone", teamIds: ["t1"] }, { level: "global", teamIds: ["t1"], subTeamIds: [], usernames: [] }],
  ] as const)("writes in the %s format %o as %o", (format, access, record) => {
    expect(writeAccess(access as ChipAccess, format)).toEqual({ ok: true, record });
  });

  it("an old-format server is not sent teams & people with nothing picked, nor a function role", () => {
    expect(writeAccess(base, "old")).toEqual({ ok: true, skip: true });
    expect(writeAccess({ ...base, mode: "function_role", functionRoles: ["it"] }, "old")).toEqual({
      ok: false,
      error: "This needs the roles update on the company server.",
    });
  });

  it.each([
    [{ ...base, mode: "admins" }, "new", "Admins only"],
    [{ ...base, mode: "everyone" }, "old", "Everyone"],
    [{ ...base, mode: "function_role" }, "new", "No role picked yet"],
    [{ ...base, mode: "function_role", functionRoles: ["it", "hr_manager"] }, "new", "HR manager, IT"],
    [base, "new", "Nothing picked yet — admins only"],
    [base, "old", "Nothing picked yet — everyone can use it"],
    [{ ...base, teamIds: ["t1"], subTeamIds: ["s1", "s2"], usernames: ["ana", "bo"] }, "new", "Paint (whole team), Rig › Faces, Ana Lima, bo"],
  ] as const)("summarises %o (%s) as %s", (access, format, text) => {
    expect(accessSummary(access as ChipAccess, format, roster)).toBe(text);
  });

  it("counts who turned a chip on from either shape of the module matrix", () => {
    const list = turnedOn({ userState: [{ moduleId: "a", username: "ana", enabled: true }, { moduleId: "a", username: "bo", enabled: false }] });
    expect([...list]).toEqual([["a", ["ana"]]]);
    expect([...turnedOn({ userState: { a: { ana: { enabled: true }, bo: true, cy: false } } })]).toEqual([["a", ["ana", "bo"]]]);
    expect(turnedOn(null).size).toBe(0);
  });
});

describe("usage", () => {
  const row = (username: string, pluginId: string, metric: string, value: number, day = "2026-12-01"): MetricRow => ({ day, username, pluginId, metric, value });
  const rows: MetricRow[] = [
    row("ana", "a", "ev.opened", 3),
    row("ana", "a", "ev.seconds", 5400),
    row("ana", "a", "ev.tool.export_png", 2),
    row("ana", "_core", "ev.tab.home.seconds", 600),
    row("ana", "_core", "ev.tab.home.opened", 4),
    row("ana", "_core", "ev.settings.appearance.opened", 1),
    row("ana", "_core", "ev.dictation.start", 9),
    row("ana", "_core", "ev.pilot.ask", 9),
    row("ana", "_core", "ev.command.run", 9),
    row("ana", "_core", "ev.tool.search", 5),
    row("ana", "_core", "ev.quick_note", 1),
    row("bo", "b", "ev.opened", 1, "2026-12-02"),
    row("bo", "b", "ev.seconds", 30, "2026-12-02"),
    row("bo", "_core", "heartbeat", 1, "2026-12-03"),
    row("gone", "a", "ev.opened", 1),
    row("gone", "a", "ev.seconds", 60),
  ];

  it("sums people, chips, core pages, Settings pages and core tools", () => {
    const s = sumUsage(rows);
    expect(s.totals).toEqual({ people: 3, opens: 5, seconds: 6090 });
    const ana = s.people[0];
    expect([ana.username, ana.days, ana.opens, ana.seconds]).toEqual(["ana", 1, 3, 6000]);
    const bo = s.people.find((p) => p.username === "bo")!;
    expect([bo.days, bo.lastDay]).toEqual([2, "2026-12-03"]);
    expect(s.chips.map((c) => [c.id, c.people.size, c.opens, c.seconds])).toEqual([
      ["a", 2, 4, 5460],
      ["b", 1, 1, 30],
    ]);
    expect(s.chips[0].tools).toEqual([["export_png", 2]]);
    expect(s.core.pages).toEqual([{ page: "home", opens: 4, seconds: 600 }]);
    expect(s.core.settings).toEqual([["appearance", 1]]);
    expect(s.core.tools).toEqual([
      ["search", 5],
      ["quick_note", 1],
    ]);
  });

  it("a scope keeps only its people", () => {
    const s = sumUsage(rows, new Set(["bo"]));
    expect(s.totals).toEqual({ people: 1, opens: 1, seconds: 30 });
    expect(s.core.tools).toEqual([]);
  });

  it("counts people without a team and logins off the roster under No team", () => {
    const teams = sumTeams(
      sumUsage(rows),
      [
        { id: "ana", teamId: "t1" },
        { id: "bo", teamId: null },
        { id: "cy", teamId: "t1" },
        { id: "dee", teamId: "t-gone" },
      ],
      [{ id: "t1", name: "Paint" }, { id: "t2", name: "Empty" }],
    );
    expect(teams.map((t) => [t.name, t.members, t.active, t.opens, t.seconds])).toEqual([
      ["Paint", 2, 1, 3, 6000],
      ["No team", 0, 2, 2, 90],
    ]);
  });

  it.each([
    [0, "0m"],
    [59, "<1m"],
    [60, "1m"],
    [89, "1m"],
    [90, "2m"],
    [3599, "60m"],
    [3600, "1.0h"],
    [5400, "1.5h"],
    [35999, "10.0h"],
    [36000, "10h"],
    [90000, "25h"],
  ])("%d seconds read %s", (s, text) => expect(duration(s)).toBe(text));
});

describe("security", () => {
  it("shows the defaults until the server's values arrive, and reads only the controls it has", () => {
    expect(readControls(undefined)).toEqual({ sessionTimeoutMins: 30, logRetentionDays: 90, nightlyBackup: false, webhookUrl: "" });
    expect(readControls({ sessionTimeoutMins: 240, nightlyBackup: true, webhookUrl: "https://h.test", suspiciousAlerts: true })).toEqual({
      sessionTimeoutMins: 240,
      logRetentionDays: 90,
      nightlyBackup: true,
      webhookUrl: "https://h.test",
    });
  });

  it.each([
    [0, "Forced logout · 0 sessions ended"],
    [1, "Forced logout · 1 session ended"],
    [7, "Forced logout · 7 sessions ended"],
  ])("force logout with %d revoked toasts %s", (n, text) => expect(forcedLogoutText(n)).toBe(text));

  it("only the payroll approver role requires two-step", () => {
    expect(twoStepRoles(["finance", "payroll_approver"])).toEqual(["Payroll approver"]);
    expect(twoStepRoles(["hr_manager"])).toEqual([]);
  });
});

describe("cloud company", () => {
  it.each([
    [{ latestVersion: "1.2" }, { version: "1.2", held: false, pinned: false }],
    [{ latestVersion: "1.2", pinnedVersion: "1.1" }, { version: "1.1", held: false, pinned: true }],
    [{ latestVersion: "1.2", pinnedVersion: "1.1", staffPinnedVersion: "1.0" }, { version: "1.0", held: true, pinned: false }],
    [{}, { version: null, held: false, pinned: false }],
  ])("versions of %o", (row, v) => expect(cloudVersion(row)).toEqual(v));

  it("team picks keep person grants and replace team and sub-team grants; role picks go alone", () => {
    const grants = [
      { kind: "team", ref: "t1" },
      { kind: "user", ref: "ana" },
      { kind: "subteam", ref: "s1" },
      { kind: "function", ref: "it" },
    ];
    expect(withTeamGrants(grants, ["t2"], [])).toEqual([
      { kind: "user", ref: "ana" },
      { kind: "function", ref: "it" },
      { kind: "team", ref: "t2" },
    ]);
    expect(functionGrants(["finance"])).toEqual([{ kind: "function", ref: "finance" }]);
  });
});
