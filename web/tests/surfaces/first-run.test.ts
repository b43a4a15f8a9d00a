// The first run's rules as tables: steps and start, password hints, what
// the answers become, and the greeting.
import { describe, expect, it } from "vitest";
import {
  ageOn,
  firstName,
  firstStep,
  flowSteps,
  goalsText,
  interestsText,
  passwordHints,
  passwordReady,
  portfolioVerdict,
} from "../../surfaces/first-run/rules";

describe("steps", () => {
  it.each([
    ["password demanded, not onboarded", { passwordOnly: false, hasSession: true, mustChange: true }, "password", 8],
    ["member with a session", { passwordOnly: false, hasSession: true, mustChange: false }, "info", 7],
    ["no session yet", { passwordOnly: false, hasSession: false, mustChange: false }, "login", 7],
    ["password only", { passwordOnly: true, hasSession: true, mustChange: true }, "password", 1],
  ] as const)("%s", (_, o, start, count) => {
    expect(firstStep(o)).toBe(start);
    expect(flowSteps({ passwordOnly: o.passwordOnly, withPassword: start === "password" })).toHaveLength(count);
  });
});

describe("password", () => {
  it.each([
    ["abc", "abc", "", ["Use at least 6 characters.", "Pick something different from the issued password."], false],
    ["issued1", "abc", "", ["Use at least 6 characters."], false],
    ["issued1", "issued1", "issued1", ["Pick something different from the issued password."], false],
    ["issued1", "better1", "better", ["Those two don't match yet."], false],
    ["issued1", "better1", "better1", [], true],
    ["", "better1", "better1", [], false],
  ])("current %j, new %j, confirm %j", (current, next, confirm, hints, ready) => {
    expect(passwordHints(current, next, confirm)).toEqual(hints);
    expect(passwordReady(current, next, confirm)).toBe(ready);
  });
});

describe("answers", () => {
  it("a comma inside an interest becomes a semicolon so the list still splits", () => {
    expect(interestsText(["Rigging"], " hard, soft ")).toBe("Rigging, hard; soft");
    expect(interestsText([], "")).toBe("");
  });
  it.each([
    ["", "", null],
    ["  ", "lead", "One day: lead"],
    ["props", "lead", "Get better at: props\nOne day: lead"],
  ])("goals %j / %j", (better, oneDay, out) => {
    expect(goalsText(better, oneDay)).toBe(out);
  });
  it.each([
    ["", null],
    ["https://www.ArtStation.com/ana", "good"],
    ["artstation.com", "odd"],
    ["https://example.com/ana", "odd"],
  ])("portfolio %j", (text, verdict) => {
    expect(portfolioVerdict(text)).toBe(verdict);
  });
});

describe("greeting and record", () => {
  it.each([
    ["ana.lima@studio.test", "x", "Ana"],
    ["  ", "bo_king", "Bo"],
    ["", "", "there"],
    ["maría josé", null, "María"],
    ["@studio.test", null, "there"],
  ])("first name of %j (handle %j)", (name, handle, out) => {
    expect(firstName(name, handle)).toBe(out);
  });
  it("counts whole years up to the birthday", () => {
    const today = new Date(2026, 11, 27);
    expect(ageOn("2000-12-27", today)).toBe(26);
    expect(ageOn("2000-12-28", today)).toBe(25);
    expect(ageOn("not a date", today)).toBeNull();
  });
});
