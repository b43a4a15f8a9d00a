// Home as a team-server member meets it in web mode, the clock fixed at
// Tuesday 10 February 2026, 09:00 UTC: the greeting, the standard layout,
// the holidays, saving a layout, deciding requests, asking for time off,
// acknowledging an announcement and setting a status.
import { dateText, fillDate } from "../harness/date-field";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { withSeam } from "../harness/browser";
import { paintShop, startFakeCloud } from "../harness/fake-cloud";
import { startFakeTeamServer, type FakeTeamServer, type TeamUser } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

const now = new Date("2026-02-10T09:00:00Z");
const day = (s: string) => new Date(`${s}T00:00:00Z`).getTime();

let web: WebSide;
let team: FakeTeamServer;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  const users: TeamUser[] = [
    { username: "ana", password: "secret1" },
    { username: "hana", password: "secret1", functions: ["hr_manager"] },
    { username: "root", password: "secret1", role: "admin" },
    // /v1/me answers the same role record the session keeps.
    { username: "lee", password: "secret1", teamLeadOf: { teams: ["t-art"], subTeams: [] } },
  ];
  team = await startFakeTeamServer({ users });
  team.tokens.set("t-ana", "ana");
  team.tokens.set("t-hana", "hana");
  team.tokens.set("t-root", "root");
  team.tokens.set("t-lee", "lee");
  // The directory names each person's function roles.
  team.directory.push(
    { id: "ana", displayName: "Ana Lima", team: "Art", functions: [] },
    { id: "bo", displayName: "Bo Chen", team: "Art", functions: [] },
    { id: "hana", displayName: "Hana Ito", team: "People", functions: ["hr_manager"] },
    { id: "root", displayName: "Root Admin", role: "admin", functions: [] },
  );
  const pd = team.pluginData;
  pd.put("hr", "employees", "e-ana", { username: "ana", name: "Ana Lima", team: "Art", status: "office" });
  pd.put("hr", "employees", "e-bo", { username: "bo", name: "Bo Chen", team: "Art", status: "remote" });
  pd.put("hr", "employees", "e-lee", { username: "lee", name: "Lee Park", team: "Art", status: "office", lead: true });
  pd.put("hr", "employees", "e-hana", { username: "hana", name: "Hana Ito", team: "People", status: "office" });
});
afterEach(async () => {
  await team.close();
});

// The team-server session and role record as the shell keeps them for a
// signed-in person.
const roles: Record<string, unknown> = {
  hana: { functions: ["hr_manager"], teamLeadOf: { teams: [], subTeams: [] }, isLeadership: false, mfa: null },
  lee: { functions: [], teamLeadOf: { teams: ["t-art"], subTeams: [] }, isLeadership: false, mfa: null },
};

async function home(user = "ana", at = now, requested: string[] = [], initScript?: string, viewport?: { width: number; height: number }): Promise<Page> {
  const context = await web.browser.newContext({ timezoneId: "UTC", ...(viewport ? { viewport } : {}) });
  context.on("request", (r) => requested.push(new URL(r.url()).pathname));
  if (initScript) await context.addInitScript(initScript);
  await context.clock.setFixedTime(at);
  const keys: Record<string, string> = {
    "tovel.server.url": team.url,
    "tovel.server.token": `t-${user}`,
    "tovel.server.user": user,
    "tovel.server.role": user === "root" ? "admin" : "member",
    "tovel.server.lastAuth": String(now.getTime()),
    "tovel.server.keep": "1",
    // Already moved to cloud sign-in once, so the stored session stays.
    "tovel.cloud.moveFromStudio": JSON.stringify({ at: now.getTime(), email: null }),
    // Past the first run on this device, so it does not cover Home.
    [`tovel.onboarded.${user}`]: "1",
    ...(roles[user] ? { "tovel.server.roles": JSON.stringify(roles[user]) } : {}),
  };
  await context.addInitScript(`for (const [k, v] of Object.entries(${JSON.stringify(keys)})) localStorage.setItem(k, v);`);
  const page = await web.open({ context });
  await page.locator(".home-grid").waitFor();
  return page;
}
// Signs in to the fake cloud by e-mail code, the clock at `now`.
async function cloudSignIn(cloud: { url: string; key: string }, email: string): Promise<Page> {
  const context = await web.browser.newContext({ timezoneId: "UTC" });
  await context.clock.setFixedTime(now);
  const page = await web.open({ context, query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
  await page.getByLabel("Work email").fill(email);
  await page.getByRole("button", { name: "Email me a code" }).click();
  await page.getByLabel("Code").fill("123456");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  return page;
}
const cells = (page: Page) => page.locator(".home-grid > section").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
const widget = (page: Page, name: string) => page.getByRole("region", { name, exact: true });
const puts = (path: RegExp) => team.requests("PUT", path).map((r) => r.json as { body: Record<string, unknown>; acl: unknown; ifRevision?: unknown });

describe("Home", () => {
  it("greets the member by first name, in their standard layout, with Carnival Monday next", async () => {
    const page = await home();
    await page.getByRole("heading", { name: "Good morning, Ana" }).waitFor();
    await page.getByText("Tuesday 10 February").waitFor();
    expect(await cells(page)).toEqual(["Announcements", "My time off", "Who's in today", "Upcoming holidays", "Team calendar", "Your chips"]);
    const holidays = widget(page, "Upcoming holidays");
    await holidays.getByText("Carnival Monday").waitFor();
    expect(await holidays.locator(".home-holiday").first().textContent()).toContain("in 6 days");
    // Who is in: Bo is remote today.
    await widget(page, "Who's in today").getByRole("button", { name: "Remote 1" }).waitFor();
    await widget(page, "Announcements").getByText("You're all caught up — no announcements right now.").waitFor();
    await widget(page, "My time off").getByText("No balance set — ask HR.").waitFor();
  });

  // The boot page runs Home's chunk ahead of the shell's script when the
  // shell will keep the stored session as it stands.
  const bootAhead = async () => {
    const boot = await (await fetch(`${web.bundleUrl}/index.html`)).text();
    const inline = /<script>(\(function \(\) \{[\s\S]*?tovel\.cloud\.moveFromStudio[\s\S]*?)<\/script>/.exec(boot)?.[1] ?? "";
    return [...inline.matchAll(/"(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  };

  // What the page adds to its head while it is still being parsed: the
  // boot page's own asks, before any of the shell's code runs.
  const watchBootPage = `new MutationObserver((records) => {
    if (document.readyState !== "loading") return;
    for (const r of records) for (const n of r.addedNodes) {
      const url = n.getAttribute && (n.getAttribute("src") || n.getAttribute("href"));
      if (url && /^\\/assets\\//.test(url)) (window.__bootAdded ??= []).push(url);
    }
  }).observe(document, { childList: true, subtree: true });`;
  const bootAdded = (page: Page) => page.evaluate(() => (window as unknown as { __bootAdded?: string[] }).__bootAdded ?? []);

  it("the boot page runs Home's code ahead of the shell's with a kept session, each file fetched once", async () => {
    const ahead = await bootAhead();
    const scripts = ahead.filter((f) => f.endsWith(".js"));
    expect(ahead.filter((f) => f.endsWith(".css")).length).toBeGreaterThan(0);
    const code = await Promise.all(scripts.map(async (f) => (await fetch(`${web.bundleUrl}${f}`)).text()));
    expect(code.some((c) => c.includes("Customize mode. Drag widgets"))).toBe(true);
    const requested: string[] = [];
    const page = await home("ana", now, requested, watchBootPage);
    await widget(page, "Who's in today").getByRole("button", { name: "Remote 1" }).waitFor();
    expect((await bootAdded(page)).filter((u) => ahead.includes(u)).sort()).toEqual([...ahead].sort());
    for (const f of ahead) expect(requested.filter((p) => p === f), f).toHaveLength(1);
    for (const f of ahead.filter((x) => x.endsWith(".css"))) expect(await page.locator(`link[rel="stylesheet"][href="${f}"]`).count(), f).toBe(1);
    // Home's chunk is the first module script of the page, before the shell's.
    const modules = await page.locator('script[type="module"]').evaluateAll((els) => els.map((e) => e.getAttribute("src")));
    expect(scripts).toContain(modules[0]);
    expect(modules.length).toBeGreaterThan(1);
  });

  const kept = {
    "tovel.server.url": "http://127.0.0.1:9",
    "tovel.server.token": "t-ana",
    "tovel.server.user": "ana",
    "tovel.server.lastAuth": String(Date.now()),
  };
  const moved = { "tovel.cloud.moveFromStudio": JSON.stringify({ at: Date.now(), email: null }) };
  it.each([
    ["without a session", {}, {}],
    ["before the move to the cloud sign-in, which ends the session", kept, {}],
    ["when the address hands a session over", { ...kept, ...moved }, { _tvToken: "t-bo", _tvUser: "bo" }],
    ["in a chip window", { ...kept, ...moved }, { surface: "pluginwin", plugin: "hr" }],
  ] as [string, Record<string, string>, Record<string, string>][])("the boot page asks for none of Home's code %s", async (_, storage, query) => {
    const ahead = await bootAhead();
    const context = await web.browser.newContext();
    const requested: string[] = [];
    context.on("request", (r) => requested.push(new URL(r.url()).pathname));
    await context.addInitScript(`for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v);`);
    await context.addInitScript(watchBootPage);
    const page = await web.open({ context, query });
    await page.waitForLoadState("load");
    expect((await bootAdded(page)).filter((u) => ahead.includes(u))).toEqual([]);
    // A chip window and a page without a session never show Home.
    if (query.surface || !Object.keys(storage).length) expect(requested.filter((p) => ahead.includes(p))).toEqual([]);
    await context.close();
  });

  it("a removed widget stays removed across a reload; a refused first save is kept under a suffixed key", async () => {
    team.pluginData.refuse.set("_core/homeLayout/ana", 403);
    const page = await home();
    await page.getByRole("button", { name: "Customize" }).click();
    await page.getByText("Customize mode. Drag widgets, resize or remove them, then choose Done.").waitFor();
    await page.getByRole("button", { name: "Remove Team calendar" }).click();
    // Arrow keys move the focused cell.
    await widget(page, "Announcements").focus();
    await page.keyboard.press("ArrowRight");
    expect((await cells(page)).slice(0, 2)).toEqual(["My time off", "Announcements"]);
    await page.getByRole("button", { name: "Upcoming holidays medium" }).click();
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByText("Home layout saved.").waitFor();
    const saved = team.requests("PUT", /^\/v1\/plugin-data\/_core\/homeLayout\//).map((r) => r.path);
    expect(saved[0]).toBe("/v1/plugin-data/_core/homeLayout/ana");
    expect(saved[1]).toMatch(/^\/v1\/plugin-data\/_core\/homeLayout\/ana\.[a-z0-9]{6}$/);
    const body = puts(/homeLayout\/ana\./)[0];
    expect(body.acl).toEqual({ mode: "private" });
    expect((body.body.layout as { hidden: string[] }).hidden).toEqual(["calendar"]);
    // A fresh device reads the document.
    const other = await home();
    await other.locator('[data-widget="holidays"].home-cell--m').waitFor();
    expect(await cells(other)).toEqual(["My time off", "Announcements", "Who's in today", "Upcoming holidays", "Your chips"]);
  });

  it("a layout or a company default the store fails to save says so, and the layout stays on this device", async () => {
    team.pluginData.refuse.set("_core/homeLayout/ana", 500);
    team.pluginData.refuse.set("_core/homeDefault/default", 500);
    const member = await home("ana");
    await member.getByRole("button", { name: "Customize" }).click();
    await member.getByRole("button", { name: "Remove Team calendar" }).click();
    await member.getByRole("button", { name: "Done" }).click();
    await member.getByText("Your layout is saved on this device only — refused by the store").waitFor();
    const kept = await member.evaluate(() => JSON.parse(localStorage.getItem("tovel.home.layout.ana") ?? "null"));
    expect(kept.hidden).toEqual(["calendar"]);
    const admin = await home("root");
    await admin.getByRole("button", { name: "Customize" }).click();
    await admin.getByRole("button", { name: "Add widgets" }).click();
    await admin.getByRole("button", { name: "Save as company default" }).click();
    await admin.getByText("Could not save the company default.").waitFor();
  });

  it("an admin's company default, kept under a suffixed key when refused, is where a member starts", async () => {
    team.pluginData.refuse.set("_core/homeDefault/default", 403);
    // A default written by someone who is not an admin does not count.
    team.pluginData.put("_core", "homeDefault", "rogue", { layout: { v: 1, items: [{ id: "chips", size: "l" }], hidden: [] } }, { owner: "bo", updatedAt: Date.now() + 1e6 });
    const admin = await home("root");
    await admin.getByRole("button", { name: "Customize" }).click();
    await admin.getByRole("button", { name: "Remove Announcements" }).click();
    await admin.getByRole("button", { name: "Add widgets" }).click();
    await admin.getByRole("button", { name: "Save as company default" }).click();
    await admin.getByText("Saved — everyone who hasn't customised Home now starts from this layout.").waitFor();
    const ids = team.pluginData.list("_core", "homeDefault").map((d) => d.id);
    expect(ids.find((id) => id !== "rogue")).toMatch(/^default\.[a-z0-9]{6}$/);
    const member = await home("ana");
    await member.locator('[data-widget="announcements"]').waitFor({ state: "detached" });
    expect(await cells(member)).toEqual(["My time off", "Who's in today", "Upcoming holidays", "Team calendar", "Your chips"]);
  });

  it("an HR manager approves annual leave, the balance follows; a request decided meanwhile says so", async () => {
    const pd = team.pluginData;
    pd.put("hr", "leaveRequests", "lv-1", { id: "lv-1", employee: "bo", employeeName: "Bo Chen", type: "annual", startDate: day("2026-02-16"), endDate: day("2026-02-18"), status: "pending" });
    pd.put("hr", "leaveRequests", "lv-2", { id: "lv-2", employee: "ana", employeeName: "Ana Lima", type: "sick", startDate: day("2026-02-19"), endDate: day("2026-02-19"), status: "pending" });
    const page = await home("hana");
    const approvals = widget(page, "Approvals");
    await approvals.getByText("Bo Chen").waitFor();
    expect((await cells(page)).slice(0, 2)).toEqual(["Announcements", "Approvals"]);
    await approvals.getByRole("listitem").filter({ hasText: "Bo Chen" }).getByRole("button", { name: "Approve" }).click();
    await page.getByText("Approved: Bo Chen, Annual leave").waitFor();
    expect(pd.get("hr", "leaveRequests", "lv-1")!.body).toMatchObject({ status: "approved", decidedBy: "hana" });
    expect(pd.get("hr", "balances", "bal-bo")!.body).toMatchObject({ vacUsed: 3, vacTotal: 25 });
    // Someone else declines Ana's request before this approver acts.
    pd.put("hr", "leaveRequests", "lv-2", { ...pd.get("hr", "leaveRequests", "lv-2")!.body, status: "denied" });
    await approvals.getByRole("listitem").filter({ hasText: "Ana Lima" }).getByRole("button", { name: "Approve" }).click();
    await page.getByText("Already declined by someone else.").waitFor();
    expect(pd.get("hr", "balances", "bal-ana")).toBeUndefined();
  });

  it("a team lead decides for the members of the teams they lead, by the teams' ids", async () => {
    team.subTeams.push({ id: "t-art", name: "Art", leadUsername: null });
    const pd = team.pluginData;
    pd.put("hr", "wfhRequests", "w-1", { employee: "bo", employeeName: "Bo Chen", date: day("2026-02-12"), recurrence: "once", status: "pending" });
    pd.put("hr", "wfhRequests", "w-2", { employee: "hana", employeeName: "Hana Ito", date: day("2026-02-12"), recurrence: "once", status: "pending" });
    pd.put("hr", "wfhRequests", "w-3", { employee: "bo", employeeName: "Bo Chen", date: day("2026-02-02"), recurrence: "weekly", weekdays: [1, 3], status: "pending" });
    const page = await home("lee");
    const approvals = widget(page, "Approvals");
    await approvals.getByText("WFH (weekly) · Every Monday, Wednesday from 2 Feb").waitFor();
    expect(await approvals.getByRole("listitem").filter({ hasText: "WFH (weekly)" }).getByRole("button").allTextContents()).toEqual(["Review in HR"]);
    expect(await approvals.getByText("Hana Ito").count()).toBe(0);
    await approvals.getByRole("listitem").filter({ hasText: "WFH · 12 Feb" }).getByRole("button", { name: "Decline" }).click();
    const dialog = page.getByRole("dialog", { name: "Decline request" });
    await dialog.getByLabel("Reason (optional, sent to Bo)").fill("Studio day");
    await dialog.getByRole("button", { name: "Decline request" }).click();
    await page.getByText("Declined: Bo Chen, WFH").waitFor();
    expect(pd.get("hr", "wfhRequests", "w-1")!.body).toMatchObject({ status: "denied", decidedBy: "lee", decisionNote: "Studio day" });
    const note = pd.list("hr", "notifications")[0].body;
    expect(note).toMatchObject({ to: "bo", title: "Your WFH request was denied", body: 'WFH - 12 Feb — "Studio day"', tab: "schedule" });
    await expect.poll(() => pd.list("hr", "notifications")[0].body.serverMirrored).toBe(true);
    expect(team.notifications.sent).toEqual([expect.objectContaining({ to: "bo", pluginId: "hr", actionSurface: "schedule/w-1" })]);
  });

  it("time off: a weekend cannot be sent; a weekday request is written pending", async () => {
    team.pluginData.put("hr", "balances", "bal-ana", { id: "bal-ana", employee: "ana", vacTotal: 2, vacUsed: 0 });
    team.profiles.push({ id: "hana", functions: ["hr_manager"] }, { id: "ana", functions: [] });
    const page = await home();
    await widget(page, "My time off").getByRole("button", { name: "Request time off" }).click();
    const dialog = page.getByRole("dialog", { name: "Request time off" });
    await fillDate(dialog.getByRole("group", { name: "From" }), "2026-02-14");
    await fillDate(dialog.getByRole("group", { name: "To" }), "2026-02-15");
    await dialog.getByText("Those dates are a weekend, so there's nothing to take.").waitFor();
    expect(await dialog.getByRole("button", { name: "Send request" }).isDisabled()).toBe(true);
    await fillDate(dialog.getByRole("group", { name: "To" }), "2026-02-18");
    await dialog.getByText("You're asking for 3 days · 2 left").waitFor();
    await dialog.getByText("That's more than you have left. You can still ask; HR will decide.").waitFor();
    await dialog.getByText("Lee Park and HR will be asked to approve it.").waitFor();
    await dialog.getByRole("button", { name: "Send request" }).click();
    await dialog.waitFor({ state: "detached" });
    const sent = puts(/^\/v1\/plugin-data\/hr\/leaveRequests\/lv-/);
    expect(sent).toHaveLength(1);
    expect(sent[0].acl).toEqual({ mode: "team", write: "readers" });
    expect(sent[0].body).toMatchObject({ employee: "ana", type: "annual", status: "pending", flags: ["balance"], startDate: day("2026-02-14"), endDate: day("2026-02-18") });
    // The lead of Ana's team and every HR manager are asked.
    const id = String(sent[0].body.id);
    await expect.poll(() => team.notifications.sent.map((n) => n.to).sort()).toEqual(["hana", "lee"]);
    expect(team.notifications.sent[0]).toMatchObject({ pluginId: "hr", title: "New leave request from Ana Lima", body: "Annual leave - 3 days", actionSurface: `approvals/${id}` });
    // A member never asks an admin's route for them.
    expect(team.requests("GET", "/v1/admin/functions")).toEqual([]);
  });

  it("time off where the directory names no HR manager: the lead is asked and HR sees it in their approvals; an admin reads the roles", async () => {
    for (const d of team.directory) delete d.functions;
    // Only an admin may read the company's function roles.
    team.routes.push((r) => (r.method === "GET" && r.path === "/v1/admin/functions" ? { body: [{ username: "hana", functions: ["hr_manager"] }] } : undefined));
    team.pluginData.put("hr", "employees", "e-root", { username: "root", name: "Root Admin", team: "Art", status: "office" });
    const cases: [string, string, string[]][] = [
      ["ana", "Lee Park will be asked to approve it; HR will see the request in their approvals.", ["lee"]],
      ["root", "Lee Park and HR will be asked to approve it.", ["hana", "lee"]],
    ];
    for (const [user, line, told] of cases) {
      team.notifications.sent.length = 0;
      const page = await home(user);
      await widget(page, "My time off").getByRole("button", { name: "Request time off" }).click();
      const dialog = page.getByRole("dialog", { name: "Request time off" });
      await dialog.getByText(line).waitFor();
      await dialog.getByRole("button", { name: "Send request" }).click();
      await dialog.waitFor({ state: "detached" });
      await expect.poll(() => team.notifications.sent.map((n) => n.to).sort()).toEqual(told);
      await page.context().close();
    }
    expect(team.requests("GET", "/v1/admin/functions").map((r) => team.tokens.get(r.headers.authorization.slice(7)))).toEqual(["root"]);
  });

  it("on a Sunday the dialog starts on Monday; the header's button works as the widget's does without the HR chip", async () => {
    const page = await home("ana", new Date("2026-12-27T09:00:00Z"));
    // No HR chip in a plain browser: time off is asked for in the HR
    // records Home writes itself, from the header as from the widget.
    const header = page.locator(".home-actions").getByRole("button", { name: "Request time off" });
    expect(await header.isEnabled()).toBe(true);
    expect(await page.getByText("The HR chip isn't available to you yet").count()).toBe(0);
    await header.click();
    const dialog = page.getByRole("dialog", { name: "Request time off" });
    expect(await dateText(dialog.getByRole("group", { name: "From" }))).toBe("28 Dec 2026");
    await dialog.getByText("You're asking for 1 day").waitFor();
    expect(await dialog.getByText("Those dates are a weekend, so there's nothing to take.").count()).toBe(0);
  });

  it("HR that is not here says so at once, as a failure, with the clock standing still", async () => {
    const page = await home();
    await widget(page, "My time off").getByRole("button", { name: "Request time off" }).click();
    const dialog = page.getByRole("dialog", { name: "Request time off" });
    await dialog.getByText("HR will be asked to approve it.").waitFor();
    // The chips have loaded and the catalogue offers no HR: nothing to wait for.
    await page.clock.pauseAt(now.getTime() + 60000);
    await dialog.getByRole("button", { name: "WFH or more options in HR" }).click();
    const toast = page.locator(".toast", { hasText: "You can't open this chip: it isn't installed or you don't have access. Ask your company admin." });
    await toast.waitFor();
    expect(await toast.evaluate((el) => [el.classList.contains("toast--error"), el.firstElementChild?.textContent])).toEqual([true, "!"]);
    await page.clock.resume();
  });

  it("at 800 px the calendar keeps every entry inside its day and the widget, in the week and the month", async () => {
    const pd = team.pluginData;
    pd.put("hr", "leaveRequests", "lv-x", { id: "lv-x", employee: "bo", employeeName: "Bartholomew Okonkwo-Adeyemi", type: "annual", startDate: day("2026-12-24"), endDate: day("2026-12-28"), status: "approved" });
    pd.put("hr", "leaveRequests", "lv-y", { id: "lv-y", employee: "ana", employeeName: "Ana Lima", type: "sick", startDate: day("2026-12-28"), endDate: day("2026-12-28"), status: "pending" });
    const page = await home("ana", new Date("2026-12-22T09:00:00Z"), [], undefined, { width: 800, height: 900 });
    const cal = widget(page, "Team calendar");
    // Every text of a day lies within that day's box, and every day within the widget.
    const spills = () =>
      cal.evaluate((w) => {
        const box = w.getBoundingClientRect();
        const out: string[] = [];
        for (const d of w.querySelectorAll(".home-cal__day")) {
          const r = d.getBoundingClientRect();
          if (r.left < box.left - 1 || r.right > box.right + 1 || r.bottom > box.bottom + 1) out.push(`day ${d.textContent} outside the widget`);
          const walk = document.createTreeWalker(d, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) {
            if (!n.textContent?.trim()) continue;
            const range = document.createRange();
            range.selectNodeContents(n);
            for (const t of range.getClientRects()) {
              if (t.left < r.left - 1 || t.right > r.right + 1 || t.top < r.top - 1 || t.bottom > r.bottom + 1) out.push(`"${n.textContent}" spills out of its day`);
            }
          }
        }
        return out;
      });
    await cal.getByText("Christmas Day").waitFor();
    expect(await spills()).toEqual([]);
    await cal.getByRole("button", { name: "Month" }).click();
    await cal.getByRole("button", { name: /^Fri 25 Dec, Christmas Day/ }).waitFor();
    expect(await spills()).toEqual([]);
    // The chosen day's entries are told in full under the month.
    await cal.getByRole("button", { name: /^Sat 26 Dec, Boxing Day/ }).click();
    const agenda = cal.locator(".home-cal__agenda");
    await agenda.getByText("Boxing Day").waitFor();
    await agenda.getByText("Bartholomew Okonkwo-Adeyemi · Annual leave").waitFor();
    expect(await agenda.getByText("Christmas Day").count()).toBe(0);
  });

  it("the roster stays put while its search narrows it; a person's card gives focus back, so Escape then closes the roster", async () => {
    const page = await home();
    await widget(page, "Who's in today").getByRole("button", { name: /^(View all \d+|Open the full roster)$/ }).click();
    const roster = page.getByRole("dialog", { name: "Team roster" });
    await roster.getByText("Lee Park").waitFor();
    const box = () => roster.evaluate((el) => { const r = el.getBoundingClientRect(); return [r.top, r.height]; });
    const before = await box();
    await roster.getByLabel("Find a teammate").fill("lee");
    await expect.poll(() => roster.getByText("Bo Chen").count()).toBe(0);
    expect(await box()).toEqual(before);
    await roster.getByLabel("Find a teammate").fill("nobody at all");
    await roster.getByText("No matching teammates").waitFor();
    expect(await box()).toEqual(before);

    await roster.getByLabel("Find a teammate").fill("");
    const row = roster.getByRole("button", { name: /Bo Chen/ });
    await row.click();
    const card = page.getByRole("dialog", { name: "Bo Chen" });
    await card.waitFor();
    await page.keyboard.press("Escape");
    await card.waitFor({ state: "detached" });
    await expect.poll(() => row.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Escape");
    await roster.waitFor({ state: "detached" });
  });

  it("acknowledging an announcement records it for the viewer", async () => {
    team.pluginData.put("hr", "announcements", "an-1", {
      title: "New badges",
      body: "Pick yours up at the desk.",
      stage: "published",
      publishAt: day("2026-02-01"),
      requiresAck: true,
      audience: { mode: "all" },
    });
    const page = await home();
    const ann = widget(page, "Announcements");
    await ann.getByText("Needs your acknowledgement").waitFor();
    await ann.getByRole("button", { name: "New badges" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Acknowledge" }).click();
    await ann.getByText("Needs your acknowledgement").waitFor({ state: "detached" });
    const acks = team.pluginData.list("hr", "announcementAcks").map((d) => d.body);
    expect(acks).toHaveLength(1);
    expect(acks[0]).toMatchObject({ user: "ana", announcementId: "an-1", status: "acknowledged" });
    expect(String(acks[0].id)).toMatch(/^aak-[a-z0-9]+-[a-z0-9]{8}$/);
  });

  it("a status note is written to the viewer's record and shown under their name", async () => {
    const page = await home();
    await page.getByRole("button", { name: "Set my status" }).click();
    const dialog = page.getByRole("dialog", { name: "Set my status" });
    await dialog.getByRole("button", { name: "Heads down" }).click();
    await dialog.getByRole("button", { name: "Save status" }).click();
    await widget(page, "Who's in today").getByText("Heads down").waitFor();
    const body = team.pluginData.get("hr", "employees", "e-ana")!.body;
    expect(body).toMatchObject({ statusNote: "Heads down", updatedAt: now.getTime(), f: { statusNote: now.getTime() } });
  });

  it("a cloud member without an HR record or a directory entry is greeted by their profile's name, not their handle", async () => {
    const cloud = await startFakeCloud();
    try {
      cloud.rpc.set("my_companies", () => ({ body: [paintShop("member", true)] }));
      cloud.rpc.set("set_active_org", () => ({ body: null }));
      cloud.rpc.set("get_me", () => ({ body: { id: "ned", displayName: "Ned Okafor", role: "member", functions: [] } }));
      cloud.rpc.set("pd_list", () => ({ body: [] }));
      const page = await cloudSignIn(cloud, "ned@studio.test");
      await expect.poll(() => page.locator(".home-greeting__hello").textContent()).toBe("Good morning, Ned");
    } finally {
      await cloud.close();
    }
  });

  it("a cloud owner with set-up unfinished sees the reminders first; Resume setup reopens the wizard", async () => {
    const cloud = await startFakeCloud();
    try {
      const org = paintShop("owner", false);
      cloud.rpc.set("my_companies", () => ({ body: [org] }));
      cloud.rpc.set("set_active_org", () => ({ body: null }));
      cloud.rpc.set("get_me", () => ({ body: { id: "ana", role: "member", functions: [] } }));
      cloud.rpc.set("pd_list", () => ({ body: [] }));
      cloud.rpc.set("list_directory", () => ({ body: [{ id: "ana", displayName: "Ana Lima" }] }));
      cloud.rpc.set("compliance_calendar", () => ({ body: [] }));
      cloud.rpc.set("get_company_profile", () => ({
        body: { access: "edit", profile: { country: "TT", legal_form: "private_company", registration_date: "2015-03-31", fy_end_month: 12, fy_end_day: 31, version: 1 } },
      }));
      const page = await cloudSignIn(cloud, "ana@studio.test");
      // The owner meets the set-up wizard first and puts it off.
      await page.getByRole("dialog").getByRole("button", { name: "Finish later" }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
      const setup = widget(page, "Getting started");
      await setup.getByText("Finish setting up Paint Shop: your team, chips and invites take about five minutes.").waitFor();
      expect((await cells(page)).slice(0, 2)).toEqual(["Getting started", "Upcoming filings"]);
      await widget(page, "Upcoming filings").getByText("No filings in the next 12 months.").waitFor();
      expect(cloud.requests("POST", "/rest/v1/rpc/compliance_calendar")[0].json).toEqual({ p_org: org.org_id, p_from: null, p_months: 12 });
      await setup.getByRole("button", { name: "Resume setup" }).click();
      expect(await withSeam(page, async (s) => s.cloudSession.current().reopenStep)).toBe("welcome");
      await page.getByRole("dialog").waitFor();
    } finally {
      await cloud.close();
    }
  });

  it("a filings calendar that fails to load says so as every widget does, and Retry reads it again", async () => {
    const cloud = await startFakeCloud();
    try {
      const org = paintShop("owner");
      let fail = true;
      cloud.rpc.set("my_companies", () => ({ body: [org] }));
      cloud.rpc.set("set_active_org", () => ({ body: null }));
      cloud.rpc.set("get_me", () => ({ body: { id: "ana", role: "member", functions: [] } }));
      cloud.rpc.set("pd_list", () => ({ body: [] }));
      cloud.rpc.set("list_directory", () => ({ body: [{ id: "ana", displayName: "Ana Lima" }] }));
      cloud.rpc.set("get_setup", () => ({ body: { setup: { completed: true, skipped: [] }, domains: [] } }));
      cloud.rpc.set("compliance_calendar", () =>
        fail ? { status: 400, body: { code: "22023", message: "calendar month out of range" } } : { body: [{ obligation_id: "tt.rgd.annual_return", name: "Annual return", due_date: "2027-04-30" }] },
      );
      const context = await web.browser.newContext({ timezoneId: "UTC" });
      await context.clock.setFixedTime(now);
      const page = await web.open({ context, query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
      await page.getByLabel("Work email").fill("ana@studio.test");
      await page.getByRole("button", { name: "Email me a code" }).click();
      await page.getByLabel("Code").fill("123456");
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      const filings = widget(page, "Upcoming filings");
      await filings.getByText("Couldn't load this", { exact: true }).waitFor();
      expect(await filings.getByText(/out of range|We had a problem/).count()).toBe(0);
      fail = false;
      await filings.getByRole("button", { name: "Retry" }).click();
      await filings.getByText("Annual return").waitFor();
    } finally {
      await cloud.close();
    }
  });
});
