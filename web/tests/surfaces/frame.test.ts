// The frame's rules as tables: error texts, the gate, the company choice,
// pins and navigation hashes.
import { describe, expect, it } from "vitest";
import { friendlyError } from "../../shell/friendly-error";
import { computeGate, type GateInputs } from "../../surfaces/frame/gate";
import { hashForTarget, targetFromHash } from "../../sdk/navigation";
import { moveItem, normalisePins } from "../../shell/prefs";
import { chooseCompany } from "../../shell/session";
import { initials, lowerHeading } from "../../sdk/kit/initials";

describe("friendlyError", () => {
  it.each([
    ["cloud:network: fetch failed", "general", "Can't connect. Check your connection and try again."],
    ["cloud:not_signed_in: no company", "general", "You've been signed out. Sign in again to continue."],
    ["cloud:email_address_invalid: bad", "send", "That email address doesn't look right. Check it and try again."],
    ["cloud:otp_expired: Token has expired", "verify", "That code is wrong or has expired. Check it, or send a new one."],
    ["cloud:over_request_rate_limit: slow", "general", "Too many tries. Wait a minute, then try again."],
    ["cloud:over_email_send_rate_limit: x", "send", "We couldn't send your code right now. Please try again later."],
    ["cloud:unexpected_failure: x", "general", "We had a problem on our side. Please try again in a moment."],
    ["cloud:signup_disabled: x", "send", "New sign-ups are paused right now. Please try again later."],
    ["cloud:weird: x", "verify", "That code didn't work. Send a new one and try again."],
    ["cloud:weird: x", "send", "We had a problem on our side. Please try again."],
    ["pg:28000: jwt expired", "general", "You've been signed out. Sign in again to continue."],
    ["pg:42501: permission denied for table people", "general", "You don't have permission to do that."],
    ['pg:23505: duplicate key value violates unique constraint "teams_org_name_key"', "general", "Two teams have the same name. Rename one of them."],
    ["pg:: something", "general", "We had a problem on our side. Please try again."],
    ["pg:http_502: bad gateway", "general", "We had a problem on our side. Please try again."],
    ["pg:22P02: invalid input syntax for type uuid", "general", "Something in that isn't valid. Check it and try again."],
    ["pg:P0001: company is archived", "general", "Company is archived."],
    ["storage:413: too big", "general", "That image is too large. Use one under 5 MB."],
    ["storage:403: no", "general", "You don't have permission to upload that."],
    ["storage:500: boom", "general", "The upload didn't go through. Please try again."],
    ["the server said no", "general", "The server said no."],
    ["Already done!", "general", "Already done!"],
    ["", "general", "Something went wrong. Please try again."],
  ] as const)("%s (%s)", (message, context, text) => {
    expect(friendlyError(new Error(message), context)).toBe(text);
  });
  it("takes strings and non-errors", () => {
    expect(friendlyError("cloud:network: x")).toBe("Can't connect. Check your connection and try again.");
    expect(friendlyError(null)).toBe("Something went wrong. Please try again.");
  });
});

const base: GateInputs = {
  suppressed: false,
  nasAuthed: false,
  mustChangePw: false,
  onboarded: true,
  cloudStatus: "signedIn",
  companyCount: 1,
  companyActive: true,
  activeRole: "member",
  setupCompleted: true,
  setupDeferred: false,
  setupReopened: false,
};

describe("gate", () => {
  it.each([
    ["preview switch wins", { suppressed: true, cloudStatus: "unknown" }, "hub", "none"],
    ["nobody known yet", { cloudStatus: "unknown" }, "splash", "none"],
    ["signed out", { cloudStatus: "signedOut" }, "login", "none"],
    ["team server only", { cloudStatus: "signedOut", nasAuthed: true }, "hub", "none"],
    ["team server while the cloud answers", { cloudStatus: "unknown", nasAuthed: true }, "hub", "none"],
    ["two companies, none active", { companyCount: 2, companyActive: false }, "hub", "companyPicker"],
    ["two companies, one active", { companyCount: 2 }, "hub", "none"],
    ["one company, not taken (the stored one vanished)", { companyCount: 1, companyActive: false }, "hub", "companyPicker"],
    ["no company, no team server", { companyCount: 0, companyActive: false }, "hub", "companyPicker"],
    ["no company, team server", { companyCount: 0, companyActive: false, nasAuthed: true }, "hub", "none"],
    ["list not loaded", { companyCount: null, companyActive: false }, "hub", "none"],
    ["owner, set-up open", { activeRole: "owner", setupCompleted: false }, "hub", "companySetup"],
    ["owner, set-up deferred", { activeRole: "owner", setupCompleted: false, setupDeferred: true }, "hub", "none"],
    ["admin, set-up reopened", { activeRole: "admin", setupReopened: true }, "hub", "companySetup"],
    ["member, set-up open", { setupCompleted: false }, "hub", "none"],
    ["team server, not onboarded", { cloudStatus: "signedOut", nasAuthed: true, onboarded: false }, "hub", "firstRun"],
  ] as [string, Partial<GateInputs>, string, string][])("%s", (_, patch, kind, overlay) => {
    const g = computeGate({ ...base, ...patch });
    expect([g.kind, g.overlay]).toEqual([kind, overlay]);
  });
  it("asks only for the password when onboarded", () => {
    const on = computeGate({ ...base, cloudStatus: "signedOut", nasAuthed: true, mustChangePw: true });
    const off = computeGate({ ...base, cloudStatus: "signedOut", nasAuthed: true, mustChangePw: true, onboarded: false });
    expect([on.overlay, on.passwordOnly, off.overlay, off.passwordOnly]).toEqual(["firstRun", true, "firstRun", false]);
  });
});

describe("company choice", () => {
  const a = { org_id: "a" };
  const b = { org_id: "b" };
  it.each([
    ["keeps the current one", "b", "a", [a, b], false, "b"],
    ["current gone: the stored one", "x", "a", [a, b], false, "a"],
    ["fresh sign-in ignores the stored one", null, "a", [a, b], true, null],
    ["one company is taken", null, null, [a], true, "a"],
    ["one company, stored is it", null, "a", [a], false, "a"],
    ["stored company vanished: no silent pick", null, "gone", [a], false, null],
    ["two companies, nothing stored", null, null, [a, b], false, null],
    ["no companies", null, "a", [], false, null],
  ] as [string, string | null, string | null, { org_id: string }[], boolean, string | null][])(
    "%s",
    (_, current, stored, list, fresh, want) => {
      expect(chooseCompany(current, stored, list, fresh)).toBe(want);
    },
  );
});

describe("pins and navigation", () => {
  it("reads old entry keys as their chip and drops duplicates", () => {
    expect(normalisePins(["flow#spaces", "flow", "hr", 3, "hr", "flow#docs"])).toEqual(["flow", "hr", "flow#docs"]);
    expect(normalisePins("nonsense")).toEqual(["hr", "flow", "flow#docs", "flow#dashboards"]);
  });
  it("moves a pin by one and leaves the ends alone", () => {
    expect(moveItem(["a", "b", "c"], 1, 0)).toEqual(["b", "a", "c"]);
    const list = ["a", "b"];
    expect(moveItem(list, 0, -1)).toBe(list);
  });
  it("round-trips targets through the hash and refuses anything else", () => {
    const t = { kind: "chip", chipId: "hr", route: "approvals/lv-1" } as const;
    expect(hashForTarget(t)).toBe(`#open=${encodeURIComponent(JSON.stringify(t))}`);
    expect(targetFromHash(hashForTarget(t))).toEqual(t);
    expect(targetFromHash("#support")).toBeNull();
    expect(targetFromHash("#open=%7Bbroken")).toBeNull();
    expect(targetFromHash(`#open=${encodeURIComponent('{"kind":"core","surface":"nowhere"}')}`)).toBeNull();
  });
  it.each([
    ["ana.lopez@studio.test", "AL"],
    ["ana", "AN"],
    ["mary ann de la cruz", "MC"],
    ["", "?"],
    [null, "?"],
  ])("initials of %s", (text, want) => {
    expect(initials(text)).toBe(want);
  });
  it.each([
    ["AI assistants", "AI assistants"],
    ["Company VPN", "company VPN"],
    ["Two-step sign-in (2FA)", "two-step sign-in (2FA)"],
    ["Where Your Data Lives", "where your data lives"],
    ["A note", "a note"],
  ])("the lower-case heading of %s", (text, want) => {
    expect(lowerHeading(text)).toBe(want);
  });
});

import { chipWindowParams } from "../../sdk/chip-window";

describe("chip window parameters", () => {
  it.each([
    ["the init script's record", { plugin: "hr", surface: "chip", params: { route: "leave/1", n: 3 } }, "", { plugin: "hr", surface: "chip", params: { route: "leave/1" } }],
    ["the address", undefined, "?surface=pluginwin&plugin=flow&tvsurface=board&id=7", { plugin: "flow", surface: "board", params: { id: "7" } }],
    ["the address, view defaulting to chip", undefined, "?surface=pluginwin&plugin=flow", { plugin: "flow", surface: "chip", params: {} }],
    ["a main window", undefined, "?plugin=flow", null],
  ] as [string, any, string, unknown][])("%s", (_, global, search, want) => {
    expect(chipWindowParams(global, search)).toEqual(want);
  });
});
