// Help and support's rules as tables: error texts, reply times, hours,
// attachments, the built-in articles' search and the service notice.
import { describe, expect, it } from "vitest";
import { addFiles, refusal, screenshotName } from "../../surfaces/help/attachments";
import { bodyLines, builtInSections, searchArticles } from "../../surfaces/help/articles";
import { noticeText, noticeTime, noticeStyle, type ServiceNotice } from "../../surfaces/help/notice";
import { daysText, durationText, hoursLine, sizeText, supportErrorText, validWhatsApp } from "../../surfaces/help/texts";
import { readTarget } from "../../surfaces/help";

describe("support texts", () => {
  it.each([
    ["pg:54000: rate limited", "You've sent a lot of requests in the last hour. Please try again a little later."],
    ["Too Many requests", "You've sent a lot of requests in the last hour. Please try again a little later."],
    ["cloud:not_signed_in: sign in", "Sign in to contact support."],
    ["pg:28000: no", "Sign in to contact support."],
    ["pg:42501: permission denied", "You're not a member of this company any more."],
    ["pg:22023: Subject is too long", "Subject is too long"],
    ["fetch failed", "That didn't go through. Check your connection and try again."],
    ["cloud:network: couldn't reach the cloud (rpc): offline", "That didn't go through. Check your connection and try again."],
    ["pg:http_504: HTTP 504", "That didn't go through. Check your connection and try again."],
    // Refused by the desk rather than lost on the way.
    ["pg:http_500: HTTP 500", "We had a problem on our side. Please try again."],
    ["pg:P0001: attachments are closed on solved requests", "Attachments are closed on solved requests."],
  ])("%j", (m, want) => expect(supportErrorText(new Error(m))).toBe(want));

  it.each([
    [1080, true, "2 business days"],
    [540, true, "1 business day"],
    [1440, false, "1 day"],
    [2880, false, "2 days"],
    [1440, true, "24 hours"],
    [90, false, "2 hours"],
    [60, true, "1 hour"],
    [45, false, "45 minutes"],
    [1, false, "1 minute"],
  ])("%i minutes (business %s) reads %j", (m, b, want) => expect(durationText(m, b)).toBe(want));

  it.each([
    [512, "512 B"],
    [2048, "2 KB"],
    [5 * 1024 * 1024 + 100_000, "5.1 MB"],
  ])("%i bytes is %j", (n, want) => expect(sizeText(n)).toBe(want));

  it.each([
    ["+1 868 555 0100", true],
    ["868 (555) 0100", true],
    ["(868) 555-0100", false], // must start with a digit
    ["8685550100", true],
    ["+1 868", false],
    ["555-0100-", false],
    ["+1 868 555 0100 ext", false],
  ])("WhatsApp number %j valid: %s", (n, want) => expect(validWhatsApp(n)).toBe(want));

  it("writes the days as a range only for more than two days in a row, and adds the person's own clock", () => {
    expect([daysText([1, 2, 3, 4, 5]), daysText([1, 2]), daysText([1, 3, 5])]).toEqual(["Mon–Fri", "Mon, Tue", "Mon, Wed, Fri"]);
    const hours = { days: [1, 2, 3, 4, 5], open: "08:00", close: "17:00", tz: "America/Port_of_Spain" };
    expect(hoursLine(hours, "America/Port_of_Spain")).toBe("Mon–Fri 08:00–17:00 AST");
    expect(hoursLine(hours, "UTC")).toBe("Mon–Fri 08:00–17:00 AST (12:00–21:00 your time)");
    expect(hoursLine(null, "UTC")).toBe("weekdays, AST");
  });

  it.each([
    ["ticket/t-9", { ticketId: "t-9", pivot: "requests" }],
    ["status", { ticketId: null, pivot: "status" }],
    ["nonsense", { ticketId: null, pivot: "help" }],
    [undefined, { ticketId: null, pivot: "help" }],
  ])("navigation target %j", (t, want) => expect(readTarget(t)).toEqual(want));
});

describe("attachments", () => {
  const file = (name: string, size: number, type = "") => ({ name, size, type });
  it.each([
    [file("a.png", 10), null],
    [file("notes.LOG", 10), null],
    [file("blob", 10, "application/pdf"), null], // no extension: the file's type decides
    [file("run.exe", 10, "image/png"), null], // an unknown extension falls back to the type too
    [file("empty.txt", 0), "empty.txt is empty."],
    [file("shot.png", 5 * 1024 * 1024), "shot.png is over 4 MB."],
    [file("run.exe", 10, "application/x-msdownload"), "run.exe: attach an image, PDF, text or zip file."],
  ])("%j", (f, want) => expect(refusal(f)).toBe(want));

  it("takes ten files at most and keeps the others' texts; a refused file leaves the rest", () => {
    const ten = Array.from({ length: 10 }, (_, i) => file(`f${i}.txt`, 1));
    const r = addFiles(ten, [file("big.png", 5 * 1024 * 1024), file("eleventh.txt", 1)]);
    expect(r.files).toHaveLength(10);
    expect(r.errors).toEqual(["big.png is over 4 MB.", "Up to 10 files."]);
    expect(addFiles([], [file("big.png", 5 * 1024 * 1024), file("ok.pdf", 3)]).files.map((f) => f.name)).toEqual(["ok.pdf"]);
  });

  it("names pasted screenshots by the local time, numbering from the second", () => {
    const at = new Date(2026, 1, 10, 9, 5, 7);
    expect([screenshotName(at, 1), screenshotName(at, 2)]).toEqual(["screenshot-2026-02-10-09-05-07.png", "screenshot-2026-02-10-09-05-07-2.png"]);
  });
});

describe("built-in articles", () => {
  it("has the sections and the articles people look for", () => {
    expect(builtInSections.map((s) => s.title)).toEqual(["Getting started", "Company Admin", "HR", "Bookkeeping & payroll", "Spaces", "Wiki", "Billing", "Troubleshooting"]);
    const titles = builtInSections.flatMap((s) => s.articles.map((a) => a.title));
    for (const t of [
      "Desktop app or web: which to use",
      "Find and pin your chips",
      "Invite people to your company",
      "Export your data",
      "Set up two-step sign-in",
      "Invoices, plans and paying",
      "I did not get my sign-in code",
      "What diagnostics are, and why we ask",
    ]) {
      expect(titles).toContain(t);
    }
  });

  it.each([
    ["two-step", ["Set up two-step sign-in", "Change your bank details for pay"]], // title 3, body 1
    ["invoice", ["Invoices, plans and paying"]], // title beats nothing else here
    ["CODE", ["I did not get my sign-in code", "Set up two-step sign-in", "Change your bank details for pay"]], // title, keyword, body
    ["diagnóstics", ["What diagnostics are, and why we ask"]], // accents removed
    ["pin nowhere", []],
  ])("search %j", (q, want) => expect(searchArticles(q).map((a) => a.title)).toEqual(want));

  it("reads bodies as headings, bullets and numbered items", () => {
    expect(bodyLines("## Title\n- one\n1. first\nplain")).toEqual([
      { kind: "heading", text: "Title" },
      { kind: "bullet", text: "one" },
      { kind: "numbered", text: "first" },
      { kind: "text", text: "plain" },
    ]);
  });
});

describe("service notice", () => {
  const base: ServiceNotice = { id: "n1", updatedAt: "1", kind: "incident", title: "Slow sign-in", message: "We're on it." };
  it.each([
    [{ ...base }, "We're investigating: Slow sign-in. We're on it."],
    [{ ...base, status: "identified" }, "Issue identified: Slow sign-in. We're on it."],
    [{ ...base, status: "monitoring" }, "Fix in place, monitoring: Slow sign-in. We're on it."],
    [
      { ...base, kind: "scheduled_maintenance", windowStart: "2026-02-12T02:00:00Z", windowEnd: "2026-02-12T04:00:00Z" },
      "Scheduled maintenance: Slow sign-in, Wed 11 Feb 22:00 AST to Thu 12 Feb 00:00 AST. We're on it.",
    ],
    [{ ...base, kind: "scheduled_maintenance", status: "in_progress" }, "Maintenance in progress: Slow sign-in. We're on it."],
  ])("%j", (n, want) => expect(noticeText(n, "America/Port_of_Spain", Date.parse("2026-02-10T00:00:00Z"))).toBe(want));

  it("adds the person's clock when it differs, and picks the bar's style", () => {
    expect(noticeTime("2026-02-12T02:00:00Z", "UTC")).toBe("Wed 11 Feb 22:00 AST (02:00 your time)");
    expect([noticeStyle({ ...base, impact: "critical" }), noticeStyle({ ...base, impact: "minor" }), noticeStyle({ ...base, kind: "scheduled_maintenance" })]).toEqual([
      "alert",
      "minor",
      "maintenance",
    ]);
  });
});
