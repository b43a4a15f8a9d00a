// A person's record and the account actions of Company Admin as an admin
// meets them, in a real browser against the fakes: password reset, a new
// login email, removal, skills and their levels, contracts, the move review
// and a two-step reset on a company server; the HR file, the vault and the
// failure texts in a cloud company.
import { dateText, fillDate } from "../harness/date-field";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { openCompanyAdmin, openSection, recordToasts, signInToTeam, toast, toastsSeen } from "../harness/admin-page";
import { withSeam } from "../harness/browser";
import { type FakeCloud, paintShop, seedAdminRpc, seedChipRpc, startFakeCloud } from "../harness/fake-cloud";
import { seedAdmin, seedChips, startFakeTeamServer, type FakeAdminData, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});

const record = (page: Page, name: string) => page.getByRole("dialog", { name });
async function openRecord(page: Page, name: string) {
  await page.getByRole("button", { name, exact: true }).click();
  await record(page, name).waitFor();
  return record(page, name);
}
async function manage(page: Page, name: string, item: string) {
  await record(page, name).getByRole("button", { name: "Manage account" }).click();
  await page.getByRole("menu", { name: "Manage account" }).getByRole("menuitem", { name: item }).click();
}

describe("company server", () => {
  let team: FakeTeamServer;
  let admin: FakeAdminData;
  beforeEach(async () => {
    team = await startFakeTeamServer({
      users: [
        { username: "ana@studio.test", password: "pw", role: "admin" },
        { username: "bo@studio.test", password: "issued", role: "member" },
      ],
    });
    admin = seedAdmin(team, {
      profiles: [
        { id: "ana@studio.test", displayName: "Ana Lima", role: "admin" },
        { id: "bo@studio.test", displayName: "Bo Chen", role: "member", title: "Rigger" },
      ],
      skillCategories: [{ id: "g-soft", label: "Software", color: "#5b9bd8" }],
      tags: [
        { id: "tag-1", label: "Houdini", kind: "g-soft" },
        { id: "tag-2", label: "Maya", kind: "g-soft" },
      ],
      ranks: [
        { id: "jr", name: "Junior" },
        { id: "sr", name: "Senior" },
      ],
      skills: [{ username: "bo@studio.test", tag: "Maya", kind: "g-soft", tier: "sr", addedAt: Date.UTC(2026, 0, 5) }],
    });
  });
  afterEach(async () => {
    await team.close();
  });

  async function adminPage() {
    const page = await web.open();
    await signInToTeam(page, team.url, "ana@studio.test");
    await openCompanyAdmin(page);
    return page;
  }
  const signsIn = async (username: string, password: string) =>
    (await fetch(`${team.url}/v1/auth/login`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ username, password }) })).status;

  it("a reset password signs the person in; a new login email closes the record and shows on the roster; removal takes them off", async () => {
    const page = await adminPage();
    await openRecord(page, "Bo Chen");
    await manage(page, "Bo Chen", "Reset password");
    const reset = page.getByRole("dialog", { name: "Reset password" });
    await reset.getByLabel("New password").fill("abc");
    await reset.getByRole("button", { name: "Set password" }).click();
    await reset.getByText("Password must be at least 4 characters").waitFor();
    expect(team.requests("POST", /\/reset-password$/)).toHaveLength(0);
    await reset.getByLabel("New password").fill("  fresh-pass ");
    await reset.getByLabel("New password").press("Enter");
    await toast(page, "Password reset for Bo");
    expect(team.requests("POST", "/v1/profiles/bo%40studio.test/reset-password").map((r) => r.json)).toEqual([{ newPassword: "fresh-pass" }]);
    expect(await signsIn("bo@studio.test", "fresh-pass")).toBe(200);

    await manage(page, "Bo Chen", "Change email");
    const rename = page.getByRole("dialog", { name: "Change email" });
    expect(await rename.getByLabel("New login email").getAttribute("placeholder")).toBe("bo@studio.test");
    await rename.getByLabel("New login email").fill(" Bo.Chen@Studio.test ");
    await rename.getByRole("button", { name: "Change email" }).click();
    await toast(page, "Bo's login email is now bo.chen@studio.test");
    await record(page, "Bo Chen").waitFor({ state: "detached" });
    expect(team.requests("POST", "/v1/profiles/bo%40studio.test/rename").map((r) => r.json)).toEqual([{ newUsername: "bo.chen@studio.test" }]);
    await page.getByRole("list", { name: "Roster" }).getByText("bo.chen@studio.test").waitFor();
    expect(await signsIn("bo.chen@studio.test", "fresh-pass")).toBe(200);

    await openRecord(page, "Bo Chen");
    await manage(page, "Bo Chen", "Remove from roster");
    await page.getByRole("button", { name: "Remove permanently" }).click();
    await toast(page, "Bo Chen removed from the roster");
    await record(page, "Bo Chen").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Bo Chen", exact: true }).waitFor({ state: "detached" });
    expect(team.requests("DELETE", "/v1/users/bo.chen%40studio.test")).toHaveLength(1);
    expect(admin.profiles.map((p) => p.id)).toEqual(["ana@studio.test"]);
  });

  it("at 800 px the roster's search shows its whole placeholder, and a record keeps its tabs on one row and its fields clear of the scrollbar", async () => {
    Object.assign(admin.profiles[1], { contractStart: Date.UTC(2025, 0, 6) });
    const context = await web.browser.newContext({ viewport: { width: 800, height: 900 } });
    const page = await web.open({ context });
    await signInToTeam(page, team.url, "ana@studio.test");
    await openCompanyAdmin(page);
    // The placeholder, measured in the field's own font, fits its box.
    const search = page.getByRole("searchbox", { name: "Search roster" });
    const fit = await search.evaluate((el) => {
      const input = el as HTMLInputElement;
      const cs = getComputedStyle(input);
      const ctx = document.createElement("canvas").getContext("2d")!;
      ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return { text: ctx.measureText(input.placeholder).width, room };
    });
    expect(fit.text).toBeLessThanOrEqual(fit.room);

    const rec = await openRecord(page, "Bo Chen");
    const tops = await rec.getByRole("tab").evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)));
    expect(tops).toHaveLength(4);
    expect(new Set(tops).size).toBe(1);
    // An overlaying scrollbar takes the rail's last 8 pixels: no field reaches them.
    const crowded = await rec.locator(".studioadmin-record__rail").evaluate((rail) => {
      const edge = rail.getBoundingClientRect().right - 8;
      return [...rail.querySelectorAll("input, select, textarea, fieldset, button")]
        .filter((el) => el.getBoundingClientRect().width > 0 && el.getBoundingClientRect().right > edge)
        .map((el) => el.getAttribute("aria-label") ?? el.textContent ?? el.tagName);
    });
    expect(crowded).toEqual([]);
    await rec.getByRole("tab", { name: "Contracts" }).click();
    await rec.getByText("Contract term").waitFor();
    expect(await rec.locator(".studioadmin-contracts > div").first().innerText()).toBe("Contract term 6 Jan 2025 → Ongoing · 0 versions");
    await context.close();
  });

  it("the only active admin cannot be demoted from their record; storage is capped at what the array has free", async () => {
    admin.settings.storageCapacityTb = 40;
    admin.profiles[0].storageTb = 37.5;
    const page = await adminPage();
    await openRecord(page, "Ana Lima");
    await record(page, "Ana Lima").getByRole("button", { name: "Manage account" }).click();
    const menu = page.getByRole("menu", { name: "Manage account" });
    await menu.getByText("The only admin — make someone else admin first").waitFor();
    const adminItem = menu.getByRole("menuitemcheckbox", { name: /^Admin/ });
    expect([await adminItem.isDisabled(), await adminItem.getAttribute("title")]).toEqual([true, "The company needs at least one admin"]);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await record(page, "Ana Lima").waitFor({ state: "detached" });

    const rec = await openRecord(page, "Bo Chen");
    const storage = rec.getByLabel(/^Storage/);
    await storage.fill("5");
    await storage.press("Tab");
    await rec.getByText("Capped at 2.5 TB — only 2.5 TB free of the 40 TB array").waitFor();
    await expect.poll(() => team.requests("PUT", "/v1/admin/talent/bo%40studio.test").map((r) => r.json)).toEqual([{ storageTb: 2.5 }]);
    expect(await storage.inputValue()).toBe("2.5");
  });

  it("Escape in the Manage account menu closes the menu only; the next Escape closes the record", async () => {
    const page = await adminPage();
    const r = await openRecord(page, "Bo Chen");
    await r.getByRole("button", { name: "Manage account" }).click();
    const menu = page.getByRole("menu", { name: "Manage account" });
    await menu.getByRole("menuitem", { name: "Reset password" }).focus();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await r.isVisible()).toBe(true);
    expect(await r.getByRole("button", { name: "Manage account" }).evaluate((b) => b === document.activeElement)).toBe(true);
    await page.keyboard.press("Escape");
    await r.waitFor({ state: "detached" });
  });

  it("adding a skill, changing its level and removing it each reload the shared skills map", async () => {
    const page = await adminPage();
    const r = await openRecord(page, "Bo Chen");
    const group = r.getByRole("region", { name: "Software" });
    await group.getByText("Maya").waitFor();
    const loads = () => team.requests("GET", "/v1/admin/skills").length;

    await group.getByRole("button", { name: "Add" }).click();
    await group.getByLabel("Search the tag repository").fill("hou");
    await group.getByRole("button", { name: "Houdini" }).click();
    await toast(page, "Added Houdini");
    expect(team.requests("PUT", "/v1/admin/talent/bo%40studio.test/skills").map((x) => x.json)).toEqual([{ tag: "Houdini", category: "g-soft" }]);

    const before = loads();
    await group.getByRole("listitem").filter({ hasText: "Houdini" }).getByRole("button", { name: "Unrated" }).click();
    await expect.poll(() => team.requests("PUT", "/v1/admin/talent/bo%40studio.test/skills/Houdini/tier").map((x) => x.json)).toEqual([{ tier: "jr" }]);
    await expect.poll(loads).toBeGreaterThan(before);
    await group.getByRole("listitem").filter({ hasText: "Houdini" }).getByRole("button", { name: "Junior" }).waitFor();
    // A refused change says so and the stored level comes back.
    admin.failing.add("/v1/admin/talent/bo@studio.test/skills/Houdini/tier");
    await group.getByRole("listitem").filter({ hasText: "Houdini" }).getByRole("button", { name: "Junior" }).click();
    await toast(page, "the list broke");
    await group.getByRole("listitem").filter({ hasText: "Houdini" }).getByRole("button", { name: "Junior" }).waitFor();
    admin.failing.clear();

    await group.getByRole("button", { name: "Remove Maya" }).click();
    await toast(page, "Removed Maya");
    await group.getByText("Maya").waitFor({ state: "detached" });
    expect(admin.skills.map((s) => [s.tag, s.tier])).toEqual([["Houdini", "jr"]]);
  });

  it("the date of birth is the kit's date field: empty shows no day, a typed one is saved once on leaving it", async () => {
    const page = await adminPage();
    const r = await openRecord(page, "Bo Chen");
    const dob = r.getByRole("group", { name: "Date of birth" });
    expect(await dateText(dob)).toBe("dd mm yyyy");
    await fillDate(dob, "1990-07-05");
    expect(await dateText(dob)).toBe("5 Jul 1990");
    expect(team.requests("PUT", "/v1/admin/talent/bo%40studio.test")).toHaveLength(0);
    await r.getByLabel("Phone", { exact: true }).click();
    await expect.poll(() => team.requests("PUT", "/v1/admin/talent/bo%40studio.test").map((x) => x.json)).toEqual([{ dob: "1990-07-05" }]);
  });

  it("a contract upload sends the file's bytes; a new version stacks on top as the current one", async () => {
    const page = await adminPage();
    const r = await openRecord(page, "Bo Chen");
    await r.getByRole("tab", { name: "Contracts" }).click();
    await r.getByText("No contract on file").waitFor();
    const bytes = Buffer.from("%PDF-1.4 signed");
    await r.getByLabel("Contract file").setInputFiles({ name: "contract.pdf", mimeType: "application/pdf", buffer: bytes });
    await toast(page, "Uploaded contract.pdf");
    await r.getByText("v1 · Issued", { exact: false }).waitFor();
    const sent = team.requests("POST", "/v1/admin/talent/bo%40studio.test/contracts");
    expect(sent.map((x) => [x.path.split("?")[1], x.headers["content-type"], x.body.equals(bytes)])).toEqual([
      ["filename=contract.pdf", "application/octet-stream", true],
    ]);
    await r.getByLabel("Contract file").setInputFiles({ name: "contract-2.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4 v2") });
    await toast(page, "Uploaded contract-2.pdf");
    await r.getByText("2 versions").waitFor();
    expect(await r.getByRole("listitem").filter({ hasText: "Current" }).allTextContents()).toEqual([expect.stringContaining("contract-2.pdf")]);
  });

  it("the move review applies a suggestion, marks the rest reviewed in one request, and shows each state", async () => {
    admin.migration = {
      generatedAt: Date.UTC(2026, 10, 2),
      items: [
        { id: "m1", kind: "team_lead_set", summary: "Ana leads Paint", subject: "Paint", status: "pending", hasProposal: true },
        { id: "m2", kind: "function_granted", summary: "Bo keeps payroll", subject: "Bo Chen", status: "pending", hasProposal: false },
        { id: "m3", kind: "team_member_placed", summary: "Bo placed on Paint", subject: "Bo Chen", status: "pending", hasProposal: false },
      ],
      seniority: [],
    };
    const page = await adminPage();
    await openSection(page, "Roles & access", "Moved from the old setup");
    await page.getByText("3 TO REVIEW", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Apply suggestion" }).click();
    await toast(page, "Suggestion applied");
    await page.getByRole("button", { name: "Mark 2 reviewed" }).click();
    await page.getByText("Everything has been reviewed").waitFor();
    expect(team.requests("POST", "/v1/admin/roles/migration-report/accept").map((x) => x.json)).toEqual([
      { ids: ["m1"], action: "accept" },
      { ids: ["m2", "m3"], action: "accept" },
    ]);
    await page.getByRole("radio", { name: /^All/ }).click();
    await page.getByText("Suggestion applied").first().waitFor();
    expect(await page.getByText("Reviewed", { exact: true }).count()).toBe(2);
  });

  it("resetting an enrolled person's two-step sign-in goes to the server and shows them not set up", async () => {
    seedChips(team);
    admin.mfa.add("bo@studio.test");
    const page = await adminPage();
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "security" }));
    await page.getByRole("tab", { name: "Two-step sign-in" }).click();
    const bo = page.getByRole("list", { name: "Two-step status" }).getByRole("listitem", { name: "Bo Chen" });
    await bo.getByText("Set up", { exact: true }).waitFor();
    await bo.getByRole("button", { name: "Reset two-step" }).click();
    await page.getByRole("dialog", { name: "Reset two-step sign-in" }).getByRole("button", { name: "Confirm — reset" }).click();
    await toast(page, "Two-step sign-in reset for Bo Chen");
    await bo.getByText("Not set up").waitFor();
    expect(team.requests("POST", "/v1/admin/users/bo%40studio.test/mfa/reset")).toHaveLength(1);
  });
});

describe("cloud company", () => {
  const org = paintShop("owner");
  let cloud: FakeCloud;
  beforeEach(async () => {
    cloud = await startFakeCloud();
    cloud.rpc.set("my_companies", () => ({ body: [org] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.rpc.set("get_me", (_a, _r, user) => ({ body: { id: user, role: "admin" } }));
    seedAdminRpc(cloud, {
      profiles: [
        { id: "ana", displayName: "Ana Lima", role: "admin" },
        { id: "bo", displayName: "Bo Chen", role: "member" },
      ],
      domains: ["studio.test"],
    });
  });
  afterEach(async () => {
    await cloud.close();
  });

  async function cloudAdmin(route?: string) {
    const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    await page.evaluate(() => {
      localStorage.setItem("tovel.onboarded.__anon__", "1");
      localStorage.setItem("tovel.sidebar.pinsReset", "2026-11-08");
      localStorage.setItem("tovel.sidebar.pins", JSON.stringify(["studioadmin"]));
    });
    await withSeam(page, async (s) => s.cloudSession.verifyCode("ana@studio.test", "123456"));
    await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Company Admin" }).click();
    await page.getByText("People · Cloud").waitFor();
    if (route) await withSeam(page, async (s, r: string) => s.openTarget({ kind: "core", surface: "companyAdmin", route: r }), route);
    return page;
  }

  it("Open HR file without the HR chip says to open it; the vault speaks of no ledger", async () => {
    const page = await cloudAdmin();
    await recordToasts(page);
    const r = await openRecord(page, "Bo Chen");
    await r.getByRole("button", { name: "Open HR file" }).click();
    await toast(page, "Open the HR chip to see this person's file.");

    await r.getByRole("tab", { name: "Secure Vault" }).click();
    await r.getByRole("button", { name: "Unlock vault" }).click();
    await r.getByText("You are about to view Bo's medical and emergency-contact records.").waitFor();
    await r.getByRole("button", { name: "Verify & decrypt" }).click();
    await r.getByText("None recorded.").waitFor();
    await toast(page, "Vault decrypted");
    expect(await r.innerText()).not.toMatch(/ledger|logged/i);
    expect((await toastsSeen(page)).filter((t) => /ledger|logged/i.test(t))).toEqual([]);
  });

  it("switching to another company while Company Admin is open shows that company's people, not the last one's", async () => {
    const other = { ...paintShop("owner"), org_id: "5b1f7a2e-0c44-4d7e-9a51-2f6c8e9d3b10", name: "Ink Works", slug: "ink" };
    cloud.rpc.set("list_profiles", (a) => ({
      body:
        a.p_org === other.org_id
          ? [{ id: "ana", displayName: "Ana Lima", role: "admin" }, { id: "di", displayName: "Di Park", role: "member" }]
          : [{ id: "ana", displayName: "Ana Lima", role: "admin" }, { id: "bo", displayName: "Bo Chen", role: "member" }],
    }));
    const page = await cloudAdmin();
    const roster = page.getByRole("list", { name: "Roster" });
    await roster.getByText("Bo Chen").waitFor();
    cloud.rpc.set("my_companies", () => ({ body: [org, other] }));
    await withSeam(
      page,
      async (s, id: string) => {
        await s.cloudSession.refreshCompanies();
        await s.cloudSession.selectCompany(id);
      },
      other.org_id,
    );
    await roster.getByText("Di Park").waitFor();
    expect(await roster.getByText("Bo Chen").count()).toBe(0);
  });

  it("AI assistants: a connection shows its person and its app, disconnects by ids, and the switches send the pair", async () => {
    let settings = { enabled: true, writesEnabled: true, connectorUrl: "https://mcp.tovel.test/paint", canManage: true, product: "Tovel" };
    cloud.rpc.set("agent_settings", () => ({ body: settings }));
    cloud.rpc.set("agent_settings_set", (a) => {
      settings = { ...settings, enabled: a.p_enabled === true, writesEnabled: a.p_writes_enabled === true };
      return { body: settings };
    });
    cloud.rpc.set("agent_audit_list", () => ({
      body: [{ at: "2026-12-20T10:00:00Z", handle: "bo", app: "Claude", tool: "create_task", args: { title: "Fix rig" }, status: 403 }],
    }));
    cloud.rpc.set("agent_connections_list", () => ({
      body: [{ userId: "bo", clientId: "c-1", name: "Bo C.", app: "Claude", active: true, mine: false, lastUsed: null, calls: 4, writes: 1 }],
    }));
    cloud.rpc.set("agent_connection_revoke", () => ({ body: null }));
    const page = await cloudAdmin("roles/assistants");
    const row = page.getByRole("table", { name: "Connected AI apps" }).getByRole("row").nth(1);
    await row.getByRole("button", { name: "Disconnect" }).waitFor();
    expect((await row.getByRole("cell").allInnerTexts()).slice(0, 5)).toEqual(["Bo C.", "Claude", "never", "4", "1"]);
    await page.getByRole("table", { name: "Changes made through AI assistants" }).getByText("Refused (403)").waitFor();

    await row.getByRole("button", { name: "Disconnect" }).click();
    await toast(page, "Claude disconnected for Bo C.");
    expect(cloud.requests("POST", "/rest/v1/rpc/agent_connection_revoke")[0].json).toEqual({ p_org: org.org_id, p_user: "bo", p_client: "c-1" });

    const changes = page.getByRole("switch", { name: "Allow changes" });
    const allow = page.getByRole("switch", { name: "Allow AI assistants" });
    await changes.click();
    await toast(page, "Assistants are read only");
    await allow.click();
    await toast(page, "AI assistants switched off");
    await page.waitForFunction(() => (document.querySelector('[aria-label="Allow changes"]') as HTMLInputElement | null)?.disabled === true);
    expect(await changes.isChecked()).toBe(false);
    await allow.click();
    await toast(page, "AI assistants allowed");
    await changes.click();
    await toast(page, "Assistants may make changes");
    expect(cloud.requests("POST", "/rest/v1/rpc/agent_settings_set").map((r) => r.json)).toEqual([
      { p_org: org.org_id, p_enabled: true, p_writes_enabled: false },
      { p_org: org.org_id, p_enabled: false, p_writes_enabled: false },
      { p_org: org.org_id, p_enabled: true, p_writes_enabled: false },
      { p_org: org.org_id, p_enabled: true, p_writes_enabled: true },
    ]);
  });

  // Each surface that calls the cloud directly, failing with the database's
  // permission refusal: people see the sentence, never the coded message.
  const refused = () => ({ status: 403, body: { code: "42501", message: "permission denied for function" } });
  it.each([
    {
      where: "an invite",
      procedure: "create_invites",
      run: async (page: Page) => {
        await page.getByRole("button", { name: "Invite people" }).click();
        const dialog = page.getByRole("dialog", { name: "Invite people" });
        await dialog.getByLabel("Work emails").fill("cy@studio.test");
        await dialog.getByRole("button", { name: "Invite" }).click();
      },
    },
    { where: "the AI assistant settings", procedure: "agent_settings", route: "roles/assistants" },
    { where: "the cloud's chips", procedure: "admin_list_chips", route: "plugins" },
  ])("a refusal of $where reads as a sentence, not its code", async ({ procedure, route, run }) => {
    if (procedure === "admin_list_chips") seedChipRpc(cloud, []);
    cloud.rpc.set(procedure, refused);
    const page = await cloudAdmin(route);
    await recordToasts(page);
    await run?.(page);
    await page.getByText("You don't have permission to do that.").first().waitFor();
    expect(await page.locator("body").innerText()).not.toContain("42501");
    expect((await toastsSeen(page)).join("\n")).not.toMatch(/pg:|cloud:/);
  });
});
