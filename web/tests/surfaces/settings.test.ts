// The settings surface's rules as tables: which route opens what, how the
// search ranks, and the texts the panes compute.
import { describe, expect, it } from "vitest";
import { listedGroups, resolveSettingsRoute, searchSettings, type SettingsEnv } from "../../surfaces/settings/catalogue";
import {
  agoText,
  bytesText,
  countdownText,
  erasedText,
  gigabytesText,
  handshakeText,
  lastCheckedText,
  lastUsedText,
  osFamily,
  pairingState,
  releaseNotes,
  requestText,
} from "../../surfaces/settings/texts";

const desktop: SettingsEnv = { popOut: true, sideload: true };
const browser: SettingsEnv = { popOut: false, sideload: false };
const pending: SettingsEnv = { popOut: false, sideload: null };

describe("resolveSettingsRoute", () => {
  it.each([
    ["info", desktop, { group: "about", focus: "device" }],
    ["about/updates", desktop, { group: "about", focus: "updates" }],
    ["  updates ", desktop, { group: "about", focus: "updates" }],
    ["privacy", desktop, { group: "privacy" }],
    ["privacy/nothing-here", desktop, { group: "privacy" }],
    ["localchips", browser, null],
    ["localchips", pending, { group: "connections", focus: "localchips" }],
    ["connections/localchips", browser, { group: "connections" }],
    ["chipopen", browser, null],
    ["chipopen", desktop, { group: "general", focus: "chipopen" }],
    ["", desktop, null],
    ["   ", desktop, null],
    ["nowhere", desktop, null],
  ])("%j", (route, env, want) => {
    expect(resolveSettingsRoute(route, env)).toEqual(want);
  });

  it("every group stays listed without the environment's entries", () => {
    expect(listedGroups(browser).map((g) => g.id)).toEqual(["appearance", "notifications", "general", "privacy", "aiassistants", "connections", "about"]);
  });
});

describe("searchSettings", () => {
  it.each([
    // keyword whole word 40 plus the whole-query keyword bonus 50
    ["dark", "theme"],
    ["vpn", "studiovpn"],
    ["glâss", "glass"],
    ["trash", "trash"],
    ["info", "device"],
    ["launch login", "launch"],
  ])("%j ranks %j first", (query, first) => {
    const hits = searchSettings(query, desktop);
    expect(hits[0]?.id).toBe(first);
  });

  it("matches nothing for an unknown or blank query, and no substring under three letters", () => {
    expect(searchSettings("zq", desktop)).toEqual([]);
    expect(searchSettings("  ", desktop)).toEqual([]);
    // "rk" sits inside "dark" but is no word or word start anywhere.
    expect(searchSettings("rk", desktop)).toEqual([]);
    // Three letters inside a word do match.
    expect(searchSettings("ark", desktop).map((h) => h.id)).toContain("theme");
  });

  it("every word must score, ties go by title, and twelve at most", () => {
    expect(searchSettings("dark zq", desktop)).toEqual([]);
    const ai = searchSettings("ai", desktop).map((h) => h.id);
    // "ai": a title word (60) beats a keyword (40), both with the bonus.
    expect(ai.slice(0, 2)).toEqual(["connectai", "aiapps"]);
    expect(searchSettings("e", desktop).length).toBeLessThanOrEqual(12);
  });

  it("leaves out what the environment hides", () => {
    expect(searchSettings("sideload", browser)).toEqual([]);
    expect(searchSettings("pop out", browser)).toEqual([]);
    expect(searchSettings("sideload", pending)[0]?.id).toBe("localchips");
  });
});

describe("time and size texts", () => {
  const now = Date.UTC(2026, 11, 27, 12, 0, 0);
  it.each([
    [null, "never"],
    [now - 59_000, "just now"],
    [now - 60_000, "1 min ago"],
    [now - 5 * 60_000, "5 mins ago"],
    [now - 60 * 60_000, "1 hour ago"],
    [now - 23 * 3600_000, "23 hours ago"],
    [now - 24 * 3600_000, "1 day ago"],
    [now - 3 * 86400_000, "3 days ago"],
  ])("last checked %j → %j", (at, want) => {
    expect(lastCheckedText(at, now)).toBe(want);
  });

  it.each([
    [undefined, "never"],
    [now - 30_000, "just now"],
    [now - 12 * 60_000, "12 min ago"],
    // 89.6 s rounds to 90 s, then to 2 min
    [now - 89_600, "2 min ago"],
    [now - 90 * 60_000, "2 h ago"],
    [now - 36 * 3600_000, "2 d ago"],
  ])("seen %j → %j", (at, want) => {
    expect(agoText(at, now)).toBe(want);
  });

  it.each([
    [61_200, "1:02"],
    [60_000, "1:00"],
    [999, "0:01"],
    [0, "0:00"],
    [-5, "0:00"],
  ])("countdown %j → %j", (ms, want) => {
    expect(countdownText(ms)).toBe(want);
  });

  it.each([
    [NaN, "0 B"],
    [-1, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1024 * 1.5, "1.5 MB"],
    [1024 ** 3 * 2, "2.0 GB"],
    [1024 ** 4 * 3.25, "3.3 TB"],
    ["12", "0 B"],
  ])("bytes %j → %j", (n, want) => {
    expect(bytesText(n)).toBe(want);
  });

  it.each([
    [undefined, null],
    [0, null],
    [Infinity, null],
    [16 * 1024 ** 3, "16 GB"],
    [8.54 * 1024 ** 3, "8.5 GB"],
  ])("gigabytes %j → %j", (n, want) => {
    expect(gigabytesText(n)).toBe(want);
  });

  it("handshakes, trash ages and last use", () => {
    expect(handshakeText(42)).toBe("42s ago");
    expect(handshakeText(150)).toBe("3 min ago");
    expect(erasedText(new Date(now + 36 * 3600_000).toISOString(), now)).toBe("in 2 days");
    expect(erasedText(new Date(now + 3600_000).toISOString(), now)).toBe("in 1 day");
    expect(erasedText(new Date(now - 3600_000).toISOString(), now)).toBe("today");
    expect(erasedText("not a date", now)).toBe("today");
    expect(lastUsedText(null)).toBe("never");
    expect(lastUsedText("soon-ish")).toBe("—");
    expect(lastUsedText("2026-12-01T10:00:00Z")).toMatch(/2026/);
  });
});

describe("release notes", () => {
  it.each([
    ["", []],
    ["  One fix.  ", ["One fix."]],
    ["What's new:\n- Faster search\n• Fewer crashes", ["Faster search", "Fewer crashes"]],
    ["What's new:  - Faster search  * Fewer crashes", ["Faster search", "Fewer crashes"]],
    ["Fixes:\n\n\n", ["Fixes:"]],
    ["A heading that is far too long to be only a heading, really:\n- one\n- two", ["A heading that is far too long to be only a heading, really:", "one", "two"]],
    ["- just one bullet", ["just one bullet"]],
    ["Line one\r\nLine two", ["Line one", "Line two"]],
  ])("%j", (text, want) => {
    expect(releaseNotes(text)).toEqual(want);
  });
});

describe("pairing state", () => {
  const now = 10_000_000;
  const dev = (integration: string, lastSeenAt?: number) => ({ integration, sessionId: `s-${integration}-${lastSeenAt}`, lastSeenAt });
  it.each([
    ["maya", { integrations: [], devices: [] }, "unpaired"],
    ["maya", { integrations: ["maya"], devices: null }, "paired"],
    ["maya", { integrations: ["maya"], devices: [dev("maya", now - 60_000)] }, "connected"],
    ["maya", { integrations: ["maya"], devices: [dev("maya", now - 300_000)] }, "connected"],
    ["maya", { integrations: ["maya"], devices: [dev("maya", now - 12 * 60_000), dev("unreal", now)] }, "stale"],
    ["maya", { integrations: ["maya"], devices: [] }, "stale"],
  ] as const)("%s with %j is %s", (id, paired, want) => {
    expect(pairingState(id, { integrations: [...paired.integrations], devices: paired.devices ? [...paired.devices] : null }, now)).toBe(want);
  });
});

describe("device texts", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "mac"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "other"],
  ])("%s → %s", (ua, want) => {
    expect(osFamily(ua)).toBe(want);
  });

  it.each([
    [{ id: "1", action: "company.bk_attachment_delete", payload: { fileName: "scan.pdf", docType: "credit_note", docId: "D7" } }, "Remove “scan.pdf” from credit note D7"],
    [{ id: "2", action: "company.bk_attachment_delete", payload: {} }, "Remove “an attachment” from bill"],
    [{ id: "3", action: "company.bk_attachment_delete", payload: { docType: "bill", docNumber: "B-12", docId: "x" } }, "Remove “an attachment” from bill B-12"],
    [{ id: "4", action: "company.other", reason: "Close the books" }, "Close the books"],
  ])("request %#", (r, want) => {
    expect(requestText(r)).toBe(want);
  });
});
