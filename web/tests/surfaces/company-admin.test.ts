// @vitest-environment happy-dom
// Company Admin's rules as tables: sections per mode and deep links, the
// roster's failed lists, the login and password of a new person, query
// chips, invitation parsing, the record's storage cap and last-admin guard,
// the typing of server bytes, and the move review's grouping.
import { describe, expect, it } from "vitest";
import { chipRegistry, registerBuiltInChip, registerChips } from "../../sdk/chip-registry";
import { ServerHttpError } from "../../shell/server-client";
import {
  capacityOf,
  eyebrowFor,
  functionsByPerson,
  loadRoles,
  loadRoster,
  loginAddress,
  mapMigrationReport,
  pivotsFor,
  resolveView,
  type AdminServer,
  type Person,
  type Team,
} from "../../surfaces/company-admin/data";
import {
  externalAddresses,
  externalNote,
  filterPeople,
  generatePassword,
  inviteLink,
  newLogin,
  parseInvites,
  PASSWORD_WORDS,
  sortPeople,
  suggestEmail,
  type QueryChip,
} from "../../surfaces/company-admin/directory";
import { capStorage, nextLevel, onlyActiveAdmin, sniffType } from "../../surfaces/company-admin/record";
import { auditResult, auditWhat, groupItems } from "../../surfaces/company-admin/roles";

describe("the module entry", () => {
  it("stays in the registry through every registration of loaded chips, ahead of a loaded chip of the same id", () => {
    const View = () => null;
    registerBuiltInChip({ id: "studioadmin", label: "Company Admin", roleGated: true, tab: { label: "Company Admin", order: 351, pinOnly: true }, View });
    registerChips([{ id: "hr", label: "HR", View }, { id: "studioadmin", label: "Impostor", View }]);
    registerChips([{ id: "flow", label: "Flow", View }]);
    expect(chipRegistry.get().map((c) => [c.id, c.label, c.builtIn === true])).toEqual([
      ["studioadmin", "Company Admin", true],
      ["flow", "Flow", false],
    ]);
  });
});

describe("sections and deep links", () => {
  it("offers the pivots each mode has", () => {
    const shape = (mode: "cloud" | "server") => pivotsFor(mode).map((p) => `${p.label}: ${p.sections.map((s) => s.label).join(", ")}`);
    expect(shape("cloud")).toEqual([
      "People: Directory",
      "Organisation: Teams & sub-teams, Leadership, Employment categories, Company details",
      "Roles & access: Function roles, Who can do what, AI assistants",
      "Skills: Skill groups, Skill levels, Skills, Talent matrix",
      "Chips: Chips",
      "System: App update",
    ]);
    expect(shape("server")).toEqual([
      "People: Directory",
      "Organisation: Teams & sub-teams, Leadership, Employment categories",
      "Roles & access: Function roles, Who can do what, Moved from the old setup",
      "Skills: Skill groups, Skill levels, Skills, Talent matrix",
      "Chips: Registry, Access, Early access, Deploy groups, Sideloading, Usage",
      "System: Security, App update, Server update, Cloud backup, System ops",
    ]);
  });

  it.each([
    ["plugins", "server", "chips/registry"],
    ["plugins", "cloud", "chips/registry"],
    ["matrix", "cloud", "skills/matrix"],
    ["organisation/details", "cloud", "organisation/details"],
    ["organisation/details", "server", null],
    ["roles/moved", "cloud", null],
    ["roles/moved", "server", "roles/moved"],
    ["usage", "cloud", null],
    ["nowhere/at-all", "server", "people/directory"],
    ["skills/bogus", "server", "skills/groups"],
    ["roles", "cloud", "roles/functions"],
    ["", "server", null],
  ] as const)("%s in %s mode opens %s", (link, mode, want) => {
    const v = resolveView(link, mode);
    expect(v ? `${v.pivot}/${v.section}` : null).toBe(want);
  });

  it("shows the eyebrow's suffix for the mode", () => {
    expect(eyebrowFor("People · Studio server", "server")).toBe("People · Company server");
    expect(eyebrowFor("People · Studio server", "cloud")).toBe("People · Cloud");
    expect(eyebrowFor("Roles & access · Reference", "cloud")).toBe("Roles & access · Reference");
  });
});

// A server whose members answer from a table; a missing member rejects.
function fakeServer(answers: Record<string, unknown>): AdminServer {
  const call = (name: string) => async () => {
    const v = answers[name];
    if (v instanceof Error) throw v;
    return v;
  };
  return {
    listProfiles: call("listProfiles"),
    adminGetSettings: call("adminGetSettings"),
    teams: { list: call("teams.list") },
    directory: { list: call("directory.list") },
    admin: {
      teams: { list: call("admin.teams.list") },
      categories: { list: call("categories.list") },
      tags: { list: call("tags.list") },
      ranks: { list: call("ranks.list") },
      skillCategories: { list: call("skillCategories.list") },
      roles: { listFunctions: call("listFunctions"), migrationReport: call("migrationReport") },
      security: { controls: { get: call("controls") } },
    },
  } as unknown as AdminServer;
}

describe("roster and roles data", () => {
  it("names each failed list and counts it as empty; only the profiles fail the load", async () => {
    const boom = new ServerHttpError(500, "HTTP 500");
    const r = await loadRoster(
      fakeServer({
        listProfiles: [{ id: "ana" }, { nope: 1 }],
        adminGetSettings: { storageCapacityTb: 0 },
        "teams.list": [],
        "admin.teams.list": [{ id: "t1", name: "Paint" }],
        "categories.list": [],
        "tags.list": [],
        "ranks.list": boom,
        "skillCategories.list": [],
      }),
    );
    expect(r.warnings).toEqual(["ranks.list"]);
    expect(r.ranks).toEqual([]);
    expect(r.profiles.map((p) => p.id)).toEqual(["ana"]);
    expect(r.storageCapacityTb).toBe(40);
    expect(r.error).toBeNull();
    const down = await loadRoster(fakeServer({ listProfiles: boom, adminGetSettings: boom, "teams.list": boom }));
    expect(down.error).toBe("HTTP 500");
    expect(down.warnings).toEqual(["subTeams.list", "adminGetSettings"]);
  });

  it.each([
    [{ storageCapacityTb: 12.5 }, 12.5],
    [{ storageCapacityTb: 0 }, 40],
    [{ storageCapacityTb: -3 }, 40],
    [{}, 40],
    [null, 40],
  ])("a capacity setting of %j gives %d TB", (settings, tb) => {
    expect(capacityOf(settings)).toBe(tb);
  });

  it("reads roles live only when the functions route answers; 404 and 405 mean no roles update", async () => {
    for (const status of [404, 405, 500]) {
      const r = await loadRoles(fakeServer({ listFunctions: new ServerHttpError(status, "nope") }));
      expect(r.live).toBe(false);
    }
    const r = await loadRoles(
      fakeServer({
        listFunctions: [{ username: "ana", functions: ["it", "wizard", "finance"] }],
        "admin.teams.list": [{ id: "t1", name: "Paint", leadUsername: "ana" }],
        "teams.list": new ServerHttpError(500, "x"),
        migrationReport: new ServerHttpError(404, "none"),
        controls: { mfaGraceDays: 7 },
        "directory.list": [{ id: "ana", mfa: true }],
      }),
    );
    expect(r.live).toBe(true);
    expect(r.functions.get("ana")).toEqual(["it", "finance"]);
    expect(r.teamLeads.get("t1")).toBe("ana");
    expect(r.migration).toBeNull();
    expect(r.mfaGraceDays).toBe(7);
    expect(r.mfaByUser.get("ana")).toBe(true);
    expect(functionsByPerson({ bo: ["hr_manager"], cy: "it" })).toEqual(new Map([["bo", ["hr_manager"]], ["cy", []]]));
  });

  it("maps the move report's kinds to display kinds, details and groups in first-met order", () => {
    const report = mapMigrationReport({
      generatedAt: 1700000000000,
      items: [
        { id: "1", kind: "chip_audience_shrinks", title: "Paint", status: "pending", hasProposal: true },
        { id: "2", kind: "team_needs_lead", summary: "Rigging", status: "accepted" },
        { id: "3", kind: "something_new", title: "x", status: "weird" },
        { id: "4", kind: "chip_grants_empty", title: "y", status: "kept" },
      ],
      seniority: [{ username: "ana", value: "Senior" }],
    })!;
    expect(report.items.map((i) => [i.kind, i.status, i.hasProposal])).toEqual([
      ["chip_access", "pending", true],
      ["team_lead", "accepted", false],
      ["function_role", "pending", false],
      ["chip_access", "kept", false],
    ]);
    expect(report.items[1]).toMatchObject({ title: "Rigging", detail: "No single obvious lead — choose one." });
    expect(report.items[2].detail).toBe("");
    expect(report.seniority).toEqual([{ username: "ana", displayName: "ana", value: "Senior" }]);
    expect(groupItems(report.items).map(([k, l]) => [k, l.map((i) => i.id)])).toEqual([
      ["chip_access", ["1", "4"]],
      ["team_lead", ["2"]],
      ["function_role", ["3"]],
    ]);
    expect(mapMigrationReport({ items: [], seniority: [] })).toBeNull();
  });
});

describe("adding a person", () => {
  it.each([
    ["Ana Lima", "studio.test", "a.lima@studio.test"],
    ["  Ana   de la Cruz ", "studio.test", "a.cruz@studio.test"],
    ["Ana", "studio.test", "ana@studio.test"],
    ["Zoë O'Brien", "studio.test", "z.obrien@studio.test"],
    ["Ana Lima", null, ""],
    ["   ", "studio.test", ""],
  ])("%j at %s suggests %j", (name, domain, want) => {
    expect(suggestEmail(name, domain)).toBe(want);
  });

  const roster: Person[] = [{ id: "a.lima@studio.test", displayName: "Ana Lima" }, { id: "a.lima2" }, { id: "bo" }];
  it.each([
    [{ name: "Ana Lima", email: "" }, { ok: true, login: "a.lima3@studio.test", displayName: "Ana Lima (new)" }],
    [{ name: "Bo", email: "" }, { ok: true, login: "bo2@studio.test", displayName: "Bo" }],
    [{ name: "Cy", email: "CY+Ops@Elsewhere.test" }, { ok: true, login: "cyops@elsewhere.test", displayName: "Cy" }],
    [{ name: "Dee", email: "%%%" }, { ok: true, login: "user@studio.test", displayName: "Dee" }],
    [{ name: "", email: "x@y.test" }, { ok: false, error: "Name required" }],
  ])("%j becomes %j", (input, want) => {
    expect(newLogin({ ...input, domain: "studio.test", people: roster })).toEqual(want);
  });

  it("asks for an address when there is neither one nor an own domain", () => {
    expect(newLogin({ name: "Eve", email: "eve", domain: null, people: [] })).toEqual({ ok: false, error: "Enter their work email" });
    expect(newLogin({ name: "Eve", email: "eve@x.test", domain: null, people: [] })).toMatchObject({ ok: true, login: "eve@x.test" });
  });

  it("draws four list words and a two-digit number from the secure source, without bias", () => {
    expect(PASSWORD_WORDS).toHaveLength(128);
    expect(new Set(PASSWORD_WORDS).size).toBe(128);
    const pw = generatePassword();
    expect(pw).toMatch(/^([a-z]+-){4}\d{2}$/);
    const parts = pw.split("-");
    expect(parts.slice(0, 4).every((w) => PASSWORD_WORDS.includes(w))).toBe(true);
    const n = Number(parts[4]);
    expect(n >= 10 && n <= 99).toBe(true);
    // Bytes from a scripted source: the high bit is dropped for words, and
    // numbers at or above 180 are drawn again.
    const script = [[0, 127, 128, 255], [200], [179]];
    const fill = (b: Uint8Array) => {
      b.set(script.shift()!);
      return b;
    };
    expect(generatePassword(fill)).toBe(`${PASSWORD_WORDS[0]}-${PASSWORD_WORDS[127]}-${PASSWORD_WORDS[0]}-${PASSWORD_WORDS[127]}-99`);
  });

  it("gives the login address of ids without a domain", () => {
    expect(loginAddress("ana", "me@studio.test")).toBe("ana@studio.test");
    expect(loginAddress("ana@else.test", "me@studio.test")).toBe("ana@else.test");
    expect(loginAddress("ana", "admin")).toBe("ana");
  });
});

describe("query chips and sorting", () => {
  const teams: Team[] = [
    { id: "paint", name: "Paint", subTeamIds: ["tex"] },
    { id: "rig", name: "Rig", subTeamIds: [] },
  ];
  const people: Person[] = [
    { id: "ana", displayName: "Ana", subTeamId: "tex", teamId: "rig", isLeadership: true, nationality: "Peru", title: "Lead painter" },
    { id: "bo", displayName: "Bo", teamId: "rig", overallTier: "senior", talentCategoryId: "perm" },
    { id: "cy", displayName: "Cy", nationality: "Chile" },
  ];
  const skills = new Map([["bo", [{ username: "bo", tag: "Houdini", kind: "software" }]]]);
  const chip = (category: string, value: string): QueryChip => ({ category, value, label: value });
  const ids = (chips: QueryChip[], search = "", skillsByUser: typeof skills | null = skills) =>
    filterPeople(people, search, chips, { teams, skillsByUser }).map((p) => p.id);

  it.each([
    [[chip("team", "paint")], ["ana"]],
    [[chip("team", "rig")], ["bo"]],
    [[chip("team", "rig"), chip("team", "paint")], []],
    [[chip("subteam", "tex")], ["ana"]],
    [[chip("leadership", "yes")], ["ana"]],
    [[chip("leadership", "no")], ["bo", "cy"]],
    [[chip("proficiency", "senior"), chip("category", "perm")], ["bo"]],
    [[chip("group:software", "Houdini")], ["bo"]],
    [[chip("group:software", "Maya")], []],
  ])("%j matches %j", (chips, want) => {
    expect(ids(chips)).toEqual(want);
  });

  it("a skill chip, named by the tag's label, finds people whose skill names the tag by its id", () => {
    const byId = new Map([["cy", [{ username: "cy", tag: "k-tex", kind: "craft" }]]]);
    const tags = [{ id: "k-tex", label: "Texturing", kind: "craft" }];
    const found = (chip: QueryChip) => filterPeople(people, "", [chip], { teams, skillsByUser: byId, tags }).map((p) => p.id);
    expect(found({ category: "group:craft", value: "Texturing", label: "Texturing" })).toEqual(["cy"]);
    expect(found({ category: "group:other", value: "Texturing", label: "Texturing" })).toEqual([]);
  });

  it("searches name, title and login; a skill chip holds nobody back before the skills arrive", () => {
    expect(ids([], "  PAINTER ")).toEqual(["ana"]);
    expect(ids([], "cy")).toEqual(["cy"]);
    expect(ids([chip("group:software", "Maya")], "", null)).toEqual(["ana", "bo", "cy"]);
  });

  it("sorts people without a value last", () => {
    const names = { teams, categories: [] };
    expect(sortPeople(people, "nationality", names).map((p) => p.id)).toEqual(["cy", "ana", "bo"]);
    expect(sortPeople(people, "team", names).map((p) => p.id)).toEqual(["ana", "bo", "cy"]);
    expect(sortPeople([...people].reverse(), "name", names).map((p) => p.id)).toEqual(["ana", "bo", "cy"]);
  });
});

describe("inviting people", () => {
  it("keeps valid addresses once, lists malformed words with @ and ignores the rest", () => {
    expect(parseInvites("ana@studio.test, <Bo@Studio.Test>; bob@nowhere hello ana@studio.test\n@ x@y.z")).toEqual({
      valid: ["ana@studio.test", "bo@studio.test", "x@y.z"],
      invalid: ["bob@nowhere", "@"],
    });
    expect(parseInvites("")).toEqual({ valid: [], invalid: [] });
  });

  it("names addresses outside the company's domains", () => {
    const ext = externalAddresses(["a@studio.test", "b@else.test", "c@far.test"], ["@Studio.test"]);
    expect(ext).toEqual(["b@else.test", "c@far.test"]);
    expect(externalNote(ext.slice(0, 1), "Paint Shop")).toBe(
      "External address: b@else.test. Please note you are sending an invite to an address outside of the Paint Shop organization.",
    );
    expect(externalNote(ext, null)).toBe(
      "External addresses: b@else.test, c@far.test. Please note you are sending invites to addresses outside of your organization.",
    );
    expect(externalAddresses(["b@else.test"], [])).toEqual([]);
  });

  it("builds the link from the sign-up address and the encoded token", () => {
    expect(inviteLink("https://tovel.test/signup//", "a b/c")).toBe("https://tovel.test/signup/#/invite?t=a%20b%2Fc");
  });
});

describe("person record", () => {
  it.each([
    ["5", 40, 37.5, { kind: "ok", value: 2.5, capped: true, free: 2.5 }],
    ["1.26", 40, 37.5, { kind: "ok", value: 1.3, capped: false, free: 2.5 }],
    ["", 40, 0, { kind: "ok", value: null, capped: false, free: 40 }],
    ["lots", 40, 0, { kind: "invalid" }],
    ["-1", 40, 0, { kind: "invalid" }],
    ["3", 40, 45, { kind: "ok", value: 0, capped: true, free: 0 }],
  ])("storage %j of %d TB with %d TB elsewhere gives %j", (typed, cap, others, want) => {
    expect(capStorage(typed, cap, others)).toEqual(want);
  });

  it("cycles skill levels, wrapping around; unrated goes to the first", () => {
    const ranks = [{ id: "jr", name: "Junior" }, { id: "sr", name: "Senior" }];
    expect(nextLevel("jr", ranks)).toBe("sr");
    expect(nextLevel("sr", ranks)).toBe("jr");
    expect(nextLevel(null, ranks)).toBe("jr");
    expect(nextLevel("jr", [])).toBeNull();
  });

  it("guards the only active admin until a second admin exists", () => {
    const ana: Person = { id: "ana", role: "admin" };
    const bo: Person = { id: "bo", role: "admin", disabled: true };
    expect(onlyActiveAdmin(ana, [ana, bo, { id: "cy" }])).toBe(true);
    expect(onlyActiveAdmin(ana, [ana, { ...bo, disabled: false }])).toBe(false);
    expect(onlyActiveAdmin({ id: "cy" }, [ana, { id: "cy" }])).toBe(false);
  });

  it.each([
    [[0x25, 0x50, 0x44, 0x46, 0x2d, 0x31], "application/pdf"],
    [[0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0], "image/png"],
    [[0xff, 0xd8, 0xff, 0xe0], "image/jpeg"],
    [[0x3c, 0x73, 0x76, 0x67], "application/octet-stream"],
    [[0x3c, 0x68, 0x74, 0x6d, 0x6c], "application/octet-stream"],
    [[0x25, 0x50], "application/octet-stream"],
  ])("bytes %j are typed %s", (bytes, type) => {
    expect(sniffType(new Uint8Array(bytes))).toBe(type);
  });
});

describe("AI assistants change log", () => {
  it.each([
    ["create_task", { title: "Fix rig" }, "Created a task: Fix rig"],
    ["draft_wiki_page", { name: "Notes", title: "ignored" }, "Drafted a Wiki page: Notes"],
    ["mystery_tool", null, "mystery_tool"],
  ])("%s %j reads %j", (tool, args, want) => {
    expect(auditWhat(tool, args)).toBe(want);
  });
  it("shows a refusal with its status", () => {
    expect([auditResult(200), auditResult(399), auditResult(403)]).toEqual(["Done", "Done", "Refused (403)"]);
  });
});
