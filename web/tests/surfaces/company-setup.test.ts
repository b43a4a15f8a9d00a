// Company set-up's rules as tables: where the wizard opens, invitations,
// the domain and the teams sent.
import { describe, expect, it } from "vitest";
import {
  domainOk,
  duplicateTeam,
  inviteLink,
  kickerOf,
  openingStep,
  parseInvites,
  suggestedDomain,
  teamsPayload,
} from "../../surfaces/company-setup/rules";

describe("opening", () => {
  it.each([
    ["reopened step wins", "domain", true, "teams", "domain"],
    ["unknown reopened step", "nope", false, "teams", "teams"],
    ["completed", null, true, "teams", "welcome"],
    ["stored step", null, false, "invite", "invite"],
    ["stored done is not resumed", null, false, "done", "welcome"],
    ["nothing stored", null, false, undefined, "welcome"],
  ] as const)("%s", (_, reopened, completed, stored, step) => {
    expect(openingStep(reopened, completed, stored)).toBe(step);
  });
  it("numbers from the company step", () => {
    expect([kickerOf("company"), kickerOf("invite")]).toEqual(["STEP 1 / 7 · COMPANY", "STEP 7 / 7 · INVITE YOUR TEAM"]);
  });
});

describe("invitations", () => {
  it("keeps valid addresses once, lower-cased, and lists the doubtful pieces", () => {
    expect(parseInvites("Ana@Studio.test, <bo@studio.test>; cy@nodot\nana@studio.test  plain words")).toEqual({
      valid: ["ana@studio.test", "bo@studio.test"],
      check: ["cy@nodot"],
    });
    expect(parseInvites(" ;, ")).toEqual({ valid: [], check: [] });
  });
  it("links carry the token encoded, after the sign-up address without its slashes", () => {
    expect(inviteLink("https://tovel.example/signup//", "a b&c")).toBe("https://tovel.example/signup/#/invite?t=a%20b%26c");
  });
});

describe("domain", () => {
  it.each([
    ["studio.test", true],
    ["north-light.co.tt", true],
    ["-bad.test", false],
    ["bad-.test", false],
    ["nodot", false],
    ["studio.t", false],
    ["studio.123", false],
  ])("%s", (d, ok) => {
    expect(domainOk(d)).toBe(ok);
  });
  it.each([
    [[{ domain: "own.test" }], "ana@gmail.com", "own.test"],
    [[], "ana@Northlight.test", "northlight.test"],
    [[], "ana@gmail.com", ""],
    [[], "ana@outlook.co.uk", ""],
    [[], "ana@mailbox.test", "mailbox.test"],
    [[], "ana@localhost", ""],
    [null, null, ""],
  ])("suggests from %j and %j", (domains, email, out) => {
    expect(suggestedDomain(domains, email)).toBe(out);
  });
});

describe("teams", () => {
  it("sends renames, new teams and removals; a cleared name that is switched off goes as removed", () => {
    const rows = [
      { id: "t1", name: "Art ", on: true },
      { id: "t2", name: "  ", on: false },
      { id: null, name: "Audio", on: true },
      { id: null, name: "Gone", on: false },
      { id: "t3", name: "", on: true },
    ];
    expect(teamsPayload(rows)).toEqual([{ id: "t1", name: "Art" }, { id: "t2", name: "removed", remove: true }, { name: "Audio" }]);
  });
  it("two switched-on teams with one name block saving; a switched-off one does not", () => {
    expect(duplicateTeam([{ id: null, name: "Art", on: true }, { id: "x", name: " art ", on: true }])).toBe("art");
    expect(duplicateTeam([{ id: null, name: "Art", on: true }, { id: "x", name: "art", on: false }])).toBeNull();
  });
});
