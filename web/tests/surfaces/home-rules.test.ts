// Home's rules as tables: layouts, people of the day, day counts and
// balances, holidays, announcements and the clock texts. Home works in
// local days; the file pins the zone so local days are UTC days here.
import { beforeAll, describe, expect, it } from "vitest";
import { filingWhen } from "../../surfaces/gov-forms/filings";
import {
  balanceRows,
  easterSunday,
  effectiveLayout,
  greeting,
  holidayWhen,
  holidaysOf,
  lateBy,
  lateCurrent,
  lateNote,
  layoutStorageKey,
  leaveCovers,
  mayDecide,
  nearestSize,
  peopleOfDay,
  readLayout,
  standardLayout,
  teamsOf,
  upcomingHolidays,
  viewerAnnouncements,
  weekdayCount,
  wfhApplies,
  type Doc,
  type Viewer,
} from "../../surfaces/home/rules";

beforeAll(() => {
  process.env.TZ = "UTC";
});
const at = (s: string) => new Date(s).getTime();
const viewer = (over: Partial<Viewer> = {}): Viewer => ({
  isJoiner: false,
  me: "ana",
  isHrManager: false,
  isTeamLead: false,
  isAdmin: false,
  isLeadership: false,
  isCloudAdmin: false,
  isCloudFinance: false,
  ...over,
});
const ids = (l: { items: { id: string; size: string }[] }) => l.items.map((i) => `${i.id}:${i.size}`);

describe("layouts", () => {
  it.each([
    ["member", viewer(), ["announcements:m", "timeoff:s", "whosin:m", "holidays:s", "calendar:m", "chips:s"]],
    [
      "HR manager who also leads a team: approvals second, once",
      viewer({ isHrManager: true, isTeamLead: true }),
      ["announcements:m", "approvals:s", "whosin:m", "timeoff:s", "calendar:m", "holidays:s", "chips:l"],
    ],
    [
      "cloud owner joining",
      viewer({ isJoiner: true, isCloudAdmin: true }),
      ["welcome:l", "setup:l", "filings:l", "announcements:m", "timeoff:s", "whosin:m", "holidays:s", "calendar:m", "chips:s"],
    ],
    ["finance only", viewer({ isCloudFinance: true }), ["filings:l", "announcements:m", "timeoff:s", "whosin:m", "holidays:s", "calendar:m", "chips:s"]],
  ])("standard layout: %s", (_, v, want) => {
    expect(ids(standardLayout(v))).toEqual(want);
    expect(ids(effectiveLayout(standardLayout(v), v))).toEqual(want);
  });

  it("a stored layout drops what the viewer may not see, fixes sizes and appends the rest", () => {
    const stored = readLayout({
      v: 1,
      items: [
        { id: "approvals", size: "s" }, // no longer an approver
        { id: "holidays", size: "xl", opts: { regions: ["us"] } }, // xl reads m, allowed s or m
        { id: "timeoff", size: "l" }, // l is not allowed: nearest is m
        { id: "whosin", size: "s" }, // s is not allowed: nearest m
        { id: "nosuch", size: "m" },
        { id: "holidays", size: "s" }, // a duplicate is left out
      ],
      hidden: ["calendar"],
    })!;
    const eff = effectiveLayout(stored, viewer());
    expect(ids(eff)).toEqual(["holidays:m", "timeoff:m", "whosin:m", "announcements:m", "chips:l"]);
    expect(eff.items[0].opts).toEqual({ regions: ["us"] });
  });

  it.each([
    ["m", ["s", "l"], "s"],
    ["l", ["s", "m"], "m"],
    ["s", ["m", "l"], "m"],
    ["m", ["m", "l"], "m"],
  ] as const)("nearest of %s among %j is %s", (want, allowed, got) => {
    expect(nearestSize(want, [...allowed])).toBe(got);
  });

  it("reads only trustworthy layouts and options", () => {
    expect(readLayout(null)).toBeNull();
    expect(readLayout({ items: "x" })).toBeNull();
    const many = Array.from({ length: 50 }, (_, i) => ({ id: `w${i}`, size: "s" }));
    expect(readLayout({ items: many })!.items).toHaveLength(40);
    const opts = Object.fromEntries(Array.from({ length: 15 }, (_, i) => [`k${i}`, i]));
    const l = readLayout({
      items: [
        { id: "-bad", size: "s" },
        { id: "a.b:c_d-e", size: "s", opts: { ...opts } },
        { id: "x", opts: { list: Array.from({ length: 20 }, (_, i) => `v${i}`), nan: NaN, obj: {}, ok: true } },
      ],
    })!;
    expect(l.items.map((i) => i.id)).toEqual(["a.b:c_d-e", "x"]);
    expect(Object.keys(l.items[0].opts!)).toHaveLength(12);
    expect(l.items[1].opts).toEqual({ list: Array.from({ length: 12 }, (_, i) => `v${i}`), ok: true });
    expect(l.items[1].size).toBe("m");
  });

  it("without any session only the company reminders are shown", () => {
    const v = viewer({ isCloudAdmin: true });
    expect(ids(effectiveLayout(standardLayout(v), v, { any: false }))).toEqual(["setup:l", "filings:l"]);
  });

  it.each([
    ["ana@studio.test", "tovel.home.layout.ana_studio.test"],
    ["a b/c", "tovel.home.layout.a_b_c"],
    [null, "tovel.home.layout.me"],
    ["x".repeat(150), `tovel.home.layout.${"x".repeat(100)}`],
  ])("layout key of %j", (h, key) => expect(layoutStorageKey(h)).toBe(key));
});

describe("people of the day", () => {
  const now = at("2026-02-10T09:00:00Z"); // a Tuesday
  const day = (s: string) => at(`${s}T00:00:00Z`);
  const emp = (username: string, over: Record<string, unknown> = {}) => ({ username, name: username.toUpperCase(), team: "Art", status: "office", ...over });

  it.each([
    ["approved leave today", { status: "approved", type: "annual", startDate: day("2026-02-09"), endDate: day("2026-02-11") }, "leave"],
    ["approved sick leave", { status: "approved", type: "medical", startDate: day("2026-02-10"), endDate: day("2026-02-10") }, "sick"],
    ["pending leave", { status: "pending", type: "annual", startDate: day("2026-02-10"), endDate: day("2026-02-10") }, "office"],
    ["deleted leave", { status: "approved", deletedAt: 1, startDate: day("2026-02-10"), endDate: day("2026-02-10") }, "office"],
    ["half day pm before noon", { status: "approved", portion: "half", halfPeriod: "pm", startDate: day("2026-02-10"), endDate: day("2026-02-10") }, "office"],
    ["half day am before noon", { status: "approved", portion: "half", halfPeriod: "am", startDate: day("2026-02-10"), endDate: day("2026-02-10") }, "leave"],
  ])("%s", (_, req, want) => {
    const [p] = peopleOfDay([emp("ana")], [], [{ employee: "ANA@studio.test", ...req }], [], now);
    expect(p.status).toBe(want);
  });

  it("a half-day pm leave counts only from noon", () => {
    const req = { status: "approved", portion: "half", halfPeriod: "pm", startDate: day("2026-02-10"), endDate: day("2026-02-10") };
    expect(leaveCovers(req, at("2026-02-10T11:59:00Z"))).toBe(false);
    expect(leaveCovers(req, at("2026-02-10T12:00:00Z"))).toBe(true);
  });

  it.each([
    ["once on the day", { recurrence: "once", date: day("2026-02-10") }, true],
    ["once on another day", { recurrence: "once", date: day("2026-02-09") }, false],
    ["weekly on Tuesdays", { recurrence: "weekly", date: day("2026-01-06"), weekdays: [2] }, true],
    ["weekly, not today's weekday", { recurrence: "weekly", date: day("2026-01-06"), weekdays: [1, 3] }, false],
    ["weekly, not started yet", { recurrence: "weekly", date: day("2026-02-17"), weekdays: [2] }, false],
    ["weekly, ended", { recurrence: "weekly", date: day("2026-01-06"), weekdays: [2], endDate: day("2026-02-09") }, false],
    ["biweekly, on week", { recurrence: "biweekly", date: day("2026-01-27"), weekdays: [2] }, true],
    ["biweekly, off week", { recurrence: "biweekly", date: day("2026-02-03"), weekdays: [2] }, false],
    ["monthly, second Tuesday", { recurrence: "monthly", date: day("2026-01-06"), weekdays: [2] }, false],
  ])("WFH %s", (_, req, want) => {
    expect(wfhApplies({ status: "approved", ...req }, now)).toBe(want);
  });
  it("monthly WFH applies on the first such weekday", () => {
    expect(wfhApplies({ status: "approved", recurrence: "monthly", date: day("2026-01-06"), weekdays: [2] }, at("2026-02-03T09:00:00Z"))).toBe(true);
  });

  it("merges the directory: deleted-but-listed stays, photos come over, missing people are added", () => {
    const people = peopleOfDay(
      [emp("ana", { deletedAt: 5 }), emp("bo", { deletedAt: 5 }), emp("cy", { status: "strange" })],
      [
        { handle: "ana@studio.test", name: "Ana Lima", team: "Art", subTeam: "", photo: "blob:a", role: "", email: "ana@studio.test", admin: false, portfolio: null, functions: null },
        { handle: "dee", name: "Dee", team: "", subTeam: "", photo: null, role: "", email: null, admin: false, portfolio: null, functions: null },
      ],
      [],
      [{ employee: "dee", status: "approved", recurrence: "once", date: day("2026-02-10") }],
      now,
    );
    expect(people.map((p) => [p.handle, p.status, p.photo])).toEqual([
      ["ana", "office", "blob:a"],
      ["cy", "office", null],
      ["dee", "wfh", null],
    ]);
    expect(teamsOf(people)).toEqual(["Art", "Unassigned"]);
  });
});

describe("day counts and balances", () => {
  const day = (s: string) => at(`${s}T00:00:00Z`);
  it.each([
    ["Mon to Fri", "2026-02-09", "2026-02-13", false, 5],
    ["Saturday to Sunday", "2026-02-14", "2026-02-15", false, 0],
    ["over a weekend", "2026-02-13", "2026-02-16", false, 2],
    ["one half day", "2026-02-10", "2026-02-10", true, 0.5],
    ["a half day on a Saturday", "2026-02-14", "2026-02-14", true, 0],
    ["end before start", "2026-02-13", "2026-02-09", false, 0],
    ["capped at 400 days", "2026-01-01", "2030-01-01", false, 286],
  ])("%s", (_, a, b, half, n) => expect(weekdayCount(day(a), day(b), half)).toBe(n));

  it("balances add this year's vouchers, count approved PTO and never go below zero", () => {
    const rows = balanceRows(
      {
        vacUsed: 30,
        sickTotal: 12,
        sickUsed: 2,
        special: [{ kind: "pto", days: 4 }],
        vouchers: [
          { bucket: "annual", days: 2, year: 2026 },
          { bucket: "annual", days: 9, year: 2025 },
          { bucket: "sick", days: 1, year: 2026, tomb: true },
        ],
      },
      [
        { type: "pto", status: "approved", startDate: day("2026-02-09"), endDate: day("2026-02-10") },
        { type: "pto", status: "pending", startDate: day("2026-02-11"), endDate: day("2026-02-11") },
        { type: "pto", status: "approved", startDate: day("2025-03-03"), endDate: day("2025-03-03") },
      ],
      2026,
    );
    expect(rows).toEqual([
      { kind: "Annual", total: 27, remaining: 0, voucher: 2 },
      { kind: "Sick", total: 12, remaining: 10, voucher: 0 },
      { kind: "PTO", total: 4, remaining: 2, voucher: 0 },
    ]);
    expect(balanceRows(null, [], 2026)).toBeNull();
  });

  it.each([
    ["HR manager, someone else", { isHrManager: true, teams: [], subTeams: [] }, { employee: "bo" }, null, true],
    ["HR manager, own request", { isHrManager: true, teams: [], subTeams: [] }, { employee: "Ana@x" }, null, false],
    ["lead of the team", { isHrManager: false, teams: ["Art"], subTeams: [] }, { employee: "bo" }, { team: "Art", subTeam: "" }, true],
    ["lead of the sub-team", { isHrManager: false, teams: [], subTeams: ["3D"] }, { employee: "bo" }, { team: "Art", subTeam: "3D" }, true],
    ["lead of another team", { isHrManager: false, teams: ["Ops"], subTeams: [] }, { employee: "bo" }, { team: "Art", subTeam: "" }, false],
  ])("may decide: %s", (_, a, req, emp, want) => expect(mayDecide({ me: "ana", ...a }, req, emp)).toBe(want));
});

describe("holidays", () => {
  it.each([
    [2024, [3, 31]],
    [2025, [4, 20]],
    [2026, [4, 5]],
    [2027, [3, 28]],
    [2038, [4, 25]],
    [2285, [3, 22]],
  ])("Easter %i", (y, md) => expect(easterSunday(y)).toEqual(md));

  it("Trinidad & Tobago 2026 follows Easter on 5 April", () => {
    const h = holidaysOf(2026, "tt");
    const on = (name: string) => {
      const x = h.find((e) => e.name === name)!;
      return [new Date(x.date).toISOString().slice(0, 10), !!x.observed, !!x.estimated];
    };
    expect(on("Carnival Monday")).toEqual(["2026-02-16", true, false]);
    expect(on("Carnival Tuesday")).toEqual(["2026-02-17", true, false]);
    expect(on("Good Friday")).toEqual(["2026-04-03", false, false]);
    expect(on("Corpus Christi")).toEqual(["2026-06-04", false, false]);
    expect(on("Divali")).toEqual(["2026-11-08", false, true]);
    expect(holidaysOf(2028, "tt").some((e) => e.estimated)).toBe(false);
  });

  it("United States 2026 counts its Mondays and Thursdays", () => {
    const got = holidaysOf(2026, "us").map((e) => `${new Date(e.date).toISOString().slice(5, 10)} ${e.name}`);
    expect(got).toEqual([
      "01-01 New Year's Day",
      "01-19 Martin Luther King Jr. Day",
      "02-16 Presidents' Day",
      "05-25 Memorial Day",
      "06-19 Juneteenth",
      "07-04 Independence Day",
      "09-07 Labor Day",
      "10-12 Columbus Day",
      "11-11 Veterans Day",
      "11-26 Thanksgiving",
      "12-25 Christmas Day",
    ]);
  });

  it("the next three run over the year's end", () => {
    const next = upcomingHolidays(at("2026-12-25T10:00:00Z"), ["tt"]);
    expect(next.map((h) => h.name)).toEqual(["Christmas Day", "Boxing Day", "New Year's Day"]);
    expect(upcomingHolidays(at("2026-02-10T09:00:00Z"), ["tt"])[0].name).toBe("Carnival Monday");
  });
});

describe("clock texts", () => {
  it.each([
    [0, "Today"],
    [1, "Tomorrow"],
    [13, "in 13 days"],
    [14, "in 2 weeks"],
    [59, "in 8 weeks"],
    [60, "in 2 months"],
  ])("holiday in %i days: %s", (n, t) => expect(holidayWhen(n)).toBe(t));
  it.each([
    [-1, "Overdue"],
    [0, "Today"],
    [1, "Tomorrow"],
    [20, "In 20 days"],
    [21, "In 3 weeks"],
    [90, "In 3 months"],
  ])("filing in %i days: %s", (n, t) => expect(filingWhen(n)).toBe(t));
  it.each([
    ["2026-02-10T09:00:00Z", "Good morning"],
    ["2026-02-10T12:00:00Z", "Good afternoon"],
    ["2026-02-10T17:59:00Z", "Good afternoon"],
    ["2026-02-10T18:00:00Z", "Good evening"],
  ])("greeting at %s", (t, g) => expect(greeting(at(t))).toBe(g));

  it("a late time is now plus the choice, up to the next 5 minutes", () => {
    expect(lateNote(lateBy(at("2026-02-10T09:02:10Z"), 15))).toBe("Running late · about 9:20 am");
    expect(lateNote(lateBy(at("2026-02-10T12:40:00Z"), 30))).toBe("Running late · about 1:10 pm");
  });
  it.each([
    ["9:30 set at 9:10, at 9:34", "Running late · about 9:30 am", "09:10", "09:34", true],
    ["9:30 set at 9:10, at 9:35", "Running late · about 9:30 am", "09:10", "09:35", false],
    ["an unreadable time lasts 4 hours", "Running late · about soon", "09:10", "13:09", true],
    ["an unreadable time, after 4 hours", "Running late · about soon", "09:10", "13:10", false],
    ["a time well before setting means tomorrow", "Running late · about 1:00 am", "23:30", "23:59", true],
    ["not a late note", "Heads down", "09:10", "09:11", false],
  ])("late note %s", (_, note, set, now, want) => {
    expect(lateCurrent(note, at(`2026-02-10T${set}:00Z`), at(`2026-02-10T${now}:00Z`))).toBe(want);
  });
});

describe("announcements", () => {
  const now = at("2026-02-10T09:00:00Z");
  const doc = (id: string, body: Record<string, unknown>): Doc => ({ id, body: { stage: "published", publishAt: now - 1000, ...body }, updatedAt: 0, owner: null, canEdit: true });
  const ack = (announcementId: string, status: string): Doc => ({ id: `k-${announcementId}-${status}`, body: { user: "ana", announcementId, status }, updatedAt: 0, owner: null, canEdit: true });
  it("orders awaiting, overdue, unseen, then priority and newness; hides what does not apply", () => {
    const list = viewerAnnouncements(
      [
        doc("plain", { priority: "normal" }),
        doc("urgent", { priority: "urgent" }),
        doc("need", { requiresAck: true }),
        doc("late", { requiresAck: true, expiresAt: now - 1 }),
        doc("expired", { expiresAt: now - 1 }),
        doc("done", { requiresAck: true }),
        doc("draft", { stage: "draft" }),
        doc("future", { publishAt: now + 1000 }),
        doc("revoked", { revokedAt: 1 }),
        doc("other team", { audience: { mode: "scoped", names: ["Ops"] } }),
        doc("my team", { audience: { mode: "scoped", names: ["3D"] }, publishAt: now - 5000 }),
        doc("mine", { audience: { mode: "scoped", names: ["Ops"] }, createdBy: "ana" }),
      ],
      [ack("done", "viewed"), ack("done", "acknowledged"), ack("plain", "viewed")],
      { me: "ana", team: "Art", subTeam: "3D" },
      now,
    );
    expect(list.map((a) => `${a.doc.id}:${a.state}`)).toEqual([
      "need:awaiting",
      "late:overdue",
      "urgent:unseen",
      "mine:unseen",
      "my team:unseen",
      "done:acknowledged",
      "plain:seen",
    ]);
  });
});
