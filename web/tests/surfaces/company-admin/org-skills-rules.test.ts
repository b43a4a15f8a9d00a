// The rules of teams, categories, skill levels, the talent matrix and the
// company background.
import { describe, expect, it } from "vitest";
import {
  ageBandCounts,
  genderShares,
  inScope,
  matrixCounts,
  scopeLabel,
  softSkillGaps,
  teamOf,
  type MatrixPerson,
  type MatrixSkill,
} from "../../../surfaces/company-admin/sections/matrix-rules";
import { canRemoveLevel, checkLevelName, levelPlace, moveLevel } from "../../../surfaces/company-admin/sections/skill-rules";
import { readBackground, sameBackground } from "../../../surfaces/company-admin/sections/details-rules";
import {
  categoryColour,
  checkCategory,
  leadOptions,
  missingDefaults,
  nameHash,
  placedInTeam,
  subTeamNameTaken,
} from "../../../surfaces/company-admin/sections/teams-rules";

const teams = [
  { id: "art", name: "Art", subTeamIds: ["env", "chr"] },
  { id: "code", name: "Code", subTeamIds: [] },
];
const people: MatrixPerson[] = [
  { id: "ana", subTeamId: "env", talentCategoryId: "perm", gender: "F", dob: "2000-06-01", nationality: "TT" },
  { id: "ben", teamId: "art", talentCategoryId: "free", gender: "male", dob: Date.UTC(1990, 0, 1), nationality: "BB" },
  { id: "cat", teamId: "code", talentCategoryId: "perm", gender: "nb", dob: "1980-01-01" },
  { id: "dan", teamId: "art", subTeamId: "chr", talentCategoryId: "perm", gender: "", dob: "2010-01-01" },
];

describe("scope", () => {
  it("with one team and one category, counts only people on that team and in that category", () => {
    const scope = { teams: ["art"], subTeams: [], categories: ["perm"] };
    expect(people.filter((p) => inScope(p, scope, teams)).map((p) => p.id)).toEqual(["ana", "dan"]);
  });
  it("places a person by the team that holds their sub-team", () => {
    expect(teamOf({ id: "x", teamId: "code", subTeamId: "env" }, teams)).toBe("art");
    expect(teamOf({ id: "x", subTeamId: "gone" }, teams)).toBeNull();
  });
  it("labels the scope", () => {
    const label = (_: string, id: string) => id.toUpperCase();
    expect(scopeLabel({ teams: [], subTeams: [], categories: [] }, label)).toBe("Whole company");
    expect(scopeLabel({ teams: ["art"], subTeams: ["env"], categories: ["perm"] }, label)).toBe("ART · ENV · PERM");
  });
});

describe("matrix counts", () => {
  const tags = [
    { id: "t-paint", label: "Painting", kind: "art" },
    { id: "t-doc", label: "Documentation", kind: "soft" },
    { id: "t-lead", label: "leadership ", kind: "soft" },
  ];
  const skills = new Map<string, MatrixSkill[]>([
    ["ana", [{ tag: "t-paint", tier: "senior" }, { tag: "t-paint", tier: "junior" }, { tag: "t-doc", tier: "junior" }]],
    ["ben", [{ tag: "Painting", tier: "senior" }, { tag: "t-gone", tier: "senior" }, { tag: "t-doc", tier: null }]],
    ["cat", [{ tag: "t-lead", tier: "junior" }, { tag: "t-doc", tier: "junior" }]],
  ]);
  it("counts each person once per skill at their level; unknown tags and unrated skills count nowhere", () => {
    const m = matrixCounts(people, skills, tags);
    expect(Object.fromEntries(m.get("t-paint")!)).toEqual({ senior: 2 });
    expect(Object.fromEntries(m.get("t-doc")!)).toEqual({ junior: 2 });
    expect(Object.fromEntries(m.get("t-lead")!)).toEqual({ junior: 1 });
  });
  it("names the first missing soft skill per team, else counts both", () => {
    const gaps = softSkillGaps(people, teams, tags, skills)!;
    expect(gaps.map((g) => [g.team.id, g.people, g.kind, g.text])).toEqual([
      ["art", 3, "gap", "0× Leadership on this team"],
      ["code", 1, "balanced", "Documentation ×1 · Leadership ×1"],
    ]);
    expect(softSkillGaps(people, teams, [tags[0]], skills)).toBeNull();
    expect(softSkillGaps(people, teams, [{ ...tags[1], kind: "art" }], skills)).toBeNull();
  });
  it("reads the make-up of the people in scope", () => {
    expect(genderShares(people)).toEqual({ F: { n: 1, pct: 25 }, M: { n: 1, pct: 25 }, NB: { n: 1, pct: 25 } });
    expect(ageBandCounts(people, new Date(Date.UTC(2026, 5, 1)))).toEqual({ "20–26": 1, "27–33": 0, "34–40": 1, "41+": 1 });
    const turning20 = [{ id: "x", dob: "2006-06-02" }, { id: "y", dob: "2006-06-01" }, { id: "z", dob: "not a date" }];
    expect(ageBandCounts(turning20, new Date(Date.UTC(2026, 5, 1)))).toEqual({ "20–26": 1, "27–33": 0, "34–40": 0, "41+": 0 });
  });
});

describe("skill levels", () => {
  it("refuses removing a level with two or fewer", () => {
    expect([1, 2, 3].map(canRemoveLevel)).toEqual([false, false, true]);
  });
  it.each([
    [["a", "b", "c"], "b", "up", ["a", "c", "b"]],
    [["a", "b", "c"], "b", "down", ["b", "a", "c"]],
    [["a", "b", "c"], "c", "up", null],
    [["a", "b", "c"], "a", "down", null],
  ] as const)("moves %o %s %s", (ids, id, dir, want) => {
    expect(moveLevel([...ids], id, dir)).toEqual(want);
  });
  it("names the ladder's ends and checks new names", () => {
    expect([0, 1, 2].map((i) => levelPlace(i, 3))).toEqual(["Lowest", "Mid", "Highest"]);
    expect(checkLevelName(" senior ", [{ name: "Senior" }])).toBe("That skill level already exists");
    expect(checkLevelName("  ", [])).toBe("Skill level name required");
  });
});

describe("teams and categories", () => {
  const org = [
    { id: "ana", displayName: "Ana", subTeamId: "env" },
    { id: "ben", displayName: "Ben", teamId: "code" },
    { id: "old", displayName: "Old", teamId: "art", disabled: true },
  ];
  it("offers people placed in the team first, the rest as elsewhere, and keeps a suspended lead", () => {
    expect(leadOptions({ people: org, placedHere: placedInTeam(teams[0]), current: "old", live: true })).toEqual([
      { id: "", label: "No lead set" },
      { id: "ana", label: "Ana" },
      { id: "ben", label: "Ben · elsewhere" },
      { id: "old", label: "old (suspended)" },
    ]);
    expect(leadOptions({ people: [], placedHere: () => true, current: null, live: false })).toEqual([{ id: "", label: "No lead" }]);
  });
  it("finds a sub-team name already in the team in any case, not in another team", () => {
    const subs = [{ id: "env", name: "Environment" }, { id: "fx", name: "FX" }];
    expect(subTeamNameTaken("environment", teams[0], subs)).toBe(true);
    expect(subTeamNameTaken("fx", teams[0], subs)).toBe(false);
  });
  it.each([
    ["", "permanent", "Category name required"],
    [" Leadership ", "permanent", "Leadership is set with the leadership switch on each person — pick a work category name"],
    ["Staff", "", "Pick a payroll type"],
    ["perm staff", "permanent", "That category already exists"],
    ["Interns", "intern", null],
  ])("checks the category %j", (name, kind, want) => {
    expect(checkCategory(name, kind, [{ id: "c1", name: "Perm Staff", kind: "permanent" }])).toBe(want);
  });
  it("lists missing default types and colours untyped categories by their name's hash", () => {
    expect(missingDefaults([{ id: "a", name: "A", kind: "permanent" }, { id: "b", name: "B", kind: "other" }]).map((m) => m.kind)).toEqual([
      "fixed_term", "part_time", "intern", "freelancer", "external_partner",
    ]);
    expect(nameHash("ab")).toBe(97 * 31 + 98);
    expect(nameHash("x".repeat(40))).toBeLessThan(2 ** 32);
    expect(categoryColour({ name: "ab" })).toBe(categoryColour({ name: "ab", kind: "bogus" }));
  });
});

describe("company background", () => {
  it.each([
    ["no company record", { company: null }, { mode: "photo", light: "#eef0f3", dark: "#16181c" }],
    ["a plain colour, stored in lower case", { company: { mode: "colour", light: "#F4EFE6", dark: "#121A26" } }, { mode: "colour", light: "#f4efe6", dark: "#121a26" }],
    ["unreadable colours keep the defaults", { company: { mode: "colour", light: "red", dark: 7 } }, { mode: "colour", light: "#eef0f3", dark: "#16181c" }],
    ["any other mode is the photo", { company: { mode: "video" } }, { mode: "photo" }],
  ])("reads %s", (_, answer, want) => {
    expect(readBackground(answer)).toMatchObject(want);
  });
  it("counts a choice as unchanged only when it would store the same", () => {
    const photo = { mode: "photo" as const, light: "#eef0f3", dark: "#16181c" };
    expect(sameBackground(photo, { ...photo, dark: "#22161d" })).toBe(true);
    expect(sameBackground({ ...photo, mode: "colour" }, { ...photo, mode: "colour", dark: "#22161d" })).toBe(false);
    expect(sameBackground(photo, { ...photo, mode: "colour" })).toBe(false);
  });
});
