// Company Admin as an admin meets it: the pin, the pivots of each mode, the
// access notice, adding a person with a generated password, the roles
// table without the roles update, deep links and inviting people in a
// cloud company, in a real browser against the fakes (web mode) or behind
// the bridge stand-in (desktop mode).
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BridgeShim } from "../harness/bridge-shim";
import { openCompanyAdmin, mainNav as nav, signInToTeam as signIn } from "../harness/admin-page";
import { withSeam } from "../harness/browser";
import { type FakeCloud, paintShop, seedAdminRpc, startFakeCloud } from "../harness/fake-cloud";
import { seedAdmin, startFakeTeamServer, type FakeAdminData, type FakeTeamServer } from "../harness/fake-team-server";
import { layoutFaultsInPage } from "../harness/surface-check";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let team: FakeTeamServer;
let admin: FakeAdminData;
let shots: string;
beforeAll(async () => {
  web = await startWebSide();
  shots = mkdtempSync(join(tmpdir(), "tovel-admin-shots-"));
});
afterAll(async () => {
  await web?.close();
  rmSync(shots, { recursive: true, force: true });
});
beforeEach(async () => {
  team = await startFakeTeamServer({
    users: [
      { username: "ana@studio.test", password: "pw", role: "admin" },
      { username: "bo@studio.test", password: "pw", role: "member" },
    ],
  });
  admin = seedAdmin(team, {
    profiles: [
      { id: "ana@studio.test", displayName: "Ana Lima", role: "admin", presence: "active", storageTb: 1 },
      { id: "bo@studio.test", displayName: "Bo Chen", role: "member", title: "Rigger" },
    ],
    teams: [{ id: "t-paint", name: "Paint", subTeamIds: [] }],
    ranks: [{ id: "jr", name: "Junior" }, { id: "sr", name: "Senior" }],
  });
});
afterEach(async () => {
  await team.close();
});

const pivots = (page: Page) => page.getByRole("navigation", { name: "Company Admin" }).getByRole("button");

const signInToTeam = (page: Page, user: string, options: { preview?: boolean } = {}) => signIn(page, team.url, user, options);
const openFromPin = (page: Page) => openCompanyAdmin(page);

function desktopShim() {
  return new BridgeShim({
    cloud_session: () => ({ signedIn: false }),
    get_snapshot: () => ({ settings: {} }),
    set_server_session: () => null,
    set_storage_session: () => null,
    agent_mcp_set_cloud_company: () => null,
    plugins_list_installed: () => [],
    get_modules_state: () => ({ active: [] }),
    get_host_config: () => ({ appConfig: { cloudSignupUrl: "https://signup.test" } }),
  });
}

describe("company server", () => {
  for (const mode of ["web", "desktop"] as const) {
    it(`${mode} mode: the pin opens People with six pivots; a list answering 500 is named in the notice`, async () => {
      admin.failing.add("/v1/admin/categories");
      const page = await web.open(mode === "desktop" ? { shim: desktopShim() } : {});
      await signInToTeam(page, "ana@studio.test");
      await openFromPin(page);
      expect(await pivots(page).allTextContents()).toEqual(["People", "Organisation", "Roles & access", "Skills", "Chips", "System"]);
      await page.getByRole("alert").filter({ hasText: "Couldn't load: categories.list. Some data may be missing" }).waitFor();
      await page.getByRole("button", { name: "Bo Chen", exact: true }).waitFor();
      expect(await page.getByRole("list", { name: "Roster" }).getByRole("listitem").count()).toBe(2);
    });
  }

  it("pointing at the pin asks for the roster; opening then shows that answer without asking again", async () => {
    const page = await web.open();
    await signInToTeam(page, "ana@studio.test");
    const before = team.requests("GET", "/v1/profiles").length;
    const pin = nav(page).getByRole("button", { name: "Company Admin" });
    await pin.hover();
    await expect.poll(() => team.requests("GET", "/v1/profiles").length).toBe(before + 1);
    await pin.click();
    await page.getByRole("button", { name: "Bo Chen", exact: true }).waitFor();
    // The roles data is asked for as the view opens, the roster not again.
    await expect.poll(() => team.requests("GET", "/v1/admin/functions").length).toBe(1);
    expect(team.requests("GET", "/v1/profiles")).toHaveLength(before + 1);
  });

  it("a large roster draws its first cards, and the rest as the grid nears the end of the pane", async () => {
    admin.profiles.push(...Array.from({ length: 200 }, (_, i) => ({ id: `p${i}@studio.test`, displayName: `Person ${String(i).padStart(3, "0")}` })));
    const page = await web.open();
    await signInToTeam(page, "ana@studio.test");
    await openFromPin(page);
    await page.getByText("202 total staff").waitFor();
    const cards = page.getByRole("list", { name: "Roster" }).getByRole("listitem").filter({ has: page.getByRole("button") });
    const first = await cards.count();
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(202);
    await expect
      .poll(async () => {
        await page.locator(".hub__main").evaluate((el) => el.scrollTo(0, el.scrollHeight));
        return cards.count();
      })
      .toBe(202);
  });

  it("a member sees only the access notice and Switch account, which signs out", async () => {
    const page = await web.open();
    await signInToTeam(page, "bo@studio.test", { preview: true });
    await nav(page).getByRole("button", { name: "Company Admin" }).click();
    const region = page.getByRole("region", { name: "Company Admin" });
    await region.getByText("Admin access required — you're signed in as bo@studio.test (member).").waitFor();
    expect(await region.getByRole("button").allTextContents()).toEqual(["Switch account"]);
    expect(await pivots(page).count()).toBe(0);
    expect(team.requests("GET", "/v1/profiles")).toHaveLength(0);
    await region.getByRole("button", { name: "Switch account" }).click();
    await page.getByRole("heading", { name: /Sign in/ }).first().waitFor();
    await expect.poll(() => team.requests("POST", "/v1/auth/logout").length).toBe(1);
  });

  it("in a short window the Add person form fits it and scrolls inside; the security controls stay in their cards", async () => {
    const context = await web.browser.newContext({ viewport: { width: 800, height: 640 } });
    try {
      const page = await web.open({ context });
      await signInToTeam(page, "ana@studio.test");
      await openFromPin(page);
      await page.getByRole("button", { name: "Add person" }).click();
      const dialog = page.getByRole("dialog", { name: "Add person to roster" });
      await dialog.waitFor();
      expect(await page.evaluate(layoutFaultsInPage)).toEqual([]);
      const box = (await dialog.boundingBox())!;
      expect(box.y + box.height).toBeLessThanOrEqual(640);
      await dialog.getByRole("button", { name: "Cancel" }).click();

      await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "security" }));
      await page.getByRole("tab", { name: "Controls" }).click();
      await page.getByRole("button", { name: "Send test alert" }).waitFor();
      expect((await page.evaluate(layoutFaultsInPage)).filter((f) => f.kind === "spills")).toEqual([]);
    } finally {
      await context.close();
    }
  });

  it("adding a person without a password creates them, then their record, and shows the password once", async () => {
    const page = await web.open();
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await signInToTeam(page, "ana@studio.test");
    await openFromPin(page);
    await page.getByRole("button", { name: "Add person" }).click();
    const dialog = page.getByRole("dialog", { name: "Add person to roster" });
    await dialog.getByLabel("Full name *").fill("Bo Chen");
    expect(await dialog.getByLabel("Email (auto if blank)").getAttribute("placeholder")).toBe("b.chen@studio.test");
    await dialog.getByRole("combobox", { name: /^Team/ }).selectOption("t-paint");
    await dialog.getByRole("button", { name: "Add person" }).click();
    const once = page.getByRole("dialog", { name: "Person added" });
    await once.waitFor();
    const password = (await once.getByTestId("generated-password").textContent()) ?? "";
    expect(password).toMatch(/^([a-z]+-){4}\d{2}$/);
    await once.getByText("b.chen@studio.test").waitFor();
    const shot = join(shots, "password-once.png");
    await page.screenshot({ path: shot });
    expect(readFileSync(shot).subarray(1, 4).toString()).toBe("PNG");

    const create = team.requests("POST", "/v1/users");
    const talent = team.requests("PUT", "/v1/admin/talent/b.chen%40studio.test");
    expect(create.map((r) => r.json)).toEqual([{ username: "b.chen@studio.test", password, displayName: "Bo Chen (new)" }]);
    expect(talent).toHaveLength(1);
    expect(team.log.indexOf(create[0])).toBeLessThan(team.log.indexOf(talent[0]));
    expect(talent[0].json).toMatchObject({ teamId: "t-paint", subTeamId: null, storageTb: 0, presence: "active", overallTier: "jr", emergencyContacts: null });

    await page.getByText("Bo Chen (new) added to the roster").waitFor();
    await once.getByRole("button", { name: "Done" }).click();
    await page.getByRole("button", { name: "Bo Chen (new)", exact: true }).waitFor();
    const kept = await page.evaluate(() => JSON.stringify({ l: { ...localStorage }, s: { ...sessionStorage }, body: document.body.innerText }));
    expect(kept).not.toContain(password);
    expect(logged.join("\n")).not.toContain(password);
  });

  it("a person whose record fails after their account was made still gets the generated password shown once", async () => {
    admin.failing.add("/v1/admin/talent/c.diaz@studio.test");
    const page = await web.open();
    await signInToTeam(page, "ana@studio.test");
    await openFromPin(page);
    await page.getByRole("button", { name: "Add person" }).click();
    const dialog = page.getByRole("dialog", { name: "Add person to roster" });
    await dialog.getByLabel("Full name *").fill("Cy Diaz");
    await dialog.getByRole("button", { name: "Add person" }).click();
    await page.getByText("the list broke").first().waitFor();
    const once = page.getByRole("dialog", { name: "Person added" });
    await once.getByText("c.diaz@studio.test").waitFor();
    const password = (await once.getByTestId("generated-password").textContent()) ?? "";
    expect(team.requests("POST", "/v1/users").map((r) => r.json)).toEqual([{ username: "c.diaz@studio.test", password, displayName: "Cy Diaz" }]);
  });

  it("without the roles update every role box is disabled and says why", async () => {
    admin.functions = null;
    const page = await web.open();
    await signInToTeam(page, "ana@studio.test");
    await openFromPin(page);
    await pivots(page).filter({ hasText: "Roles & access" }).click();
    const table = page.getByRole("table", { name: "Function roles by person" });
    await table.waitFor();
    await page.getByText("Available once the company server has the roles update.").waitFor();
    const boxes = table.getByRole("checkbox");
    expect(await boxes.count()).toBe(10);
    for (const box of await boxes.all()) expect(await box.isDisabled()).toBe(true);
    expect(await page.getByRole("tab").allTextContents()).toEqual(["Function roles", "Who can do what", "Moved from the old setup"]);
  });

  it("with the roles update a tick saves the person's whole set", async () => {
    admin.functions = { "bo@studio.test": ["it"] };
    const page = await web.open();
    await signInToTeam(page, "ana@studio.test");
    await openFromPin(page);
    await pivots(page).filter({ hasText: "Roles & access" }).click();
    const box = page.getByRole("checkbox", { name: "Bo Chen — Finance" });
    await box.click();
    await page.getByText("Bo Chen is now Finance").waitFor();
    await expect.poll(() => box.isChecked()).toBe(true);
    expect(team.requests("PUT", "/v1/admin/functions/bo%40studio.test").map((r) => r.json)).toEqual([{ functions: ["it", "finance"] }]);
  });

  it("openTarget with a route reaches the view; a view this mode lacks is ignored", async () => {
    const page = await web.open();
    await signInToTeam(page, "ana@studio.test");
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "roles/who" }));
    await page.getByRole("table", { name: "Access layers" }).waitFor();
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "organisation/details" }));
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "plugins" }));
    await page.getByRole("tab", { name: "Registry", selected: true }).waitFor();
  });

  it("the vault: cancelling writes a denied entry; an empty vault opens and is logged", async () => {
    const page = await web.open();
    await signInToTeam(page, "ana@studio.test");
    await openFromPin(page);
    await page.getByRole("button", { name: "Bo Chen", exact: true }).click();
    const record = page.getByRole("dialog", { name: "Bo Chen" });
    await record.getByRole("tab", { name: "Secure Vault" }).click();
    await record.getByRole("button", { name: "Unlock vault" }).click();
    await record.getByRole("button", { name: "Cancel" }).click();
    await record.getByRole("button", { name: "Unlock vault" }).click();
    await record.getByRole("button", { name: "Verify & decrypt" }).click();
    await page.getByText("Vault opened — no record on file yet (access logged)").waitFor();
    await record.getByText("None recorded.").waitFor();
    await record.getByRole("button", { name: "Close" }).click();
    await record.waitFor({ state: "detached" });
    await expect.poll(() => admin.ledger.length).toBe(3);
    expect(admin.ledger.map((l) => [l.target, l.action, l.detail]).reverse()).toEqual([
      ["bo@studio.test", "denied", "unlock cancelled"],
      ["bo@studio.test", "viewed", "opened empty vault"],
      ["bo@studio.test", "relocked", "auto-relock on close"],
    ]);
  });
});

describe("cloud company", () => {
  const org = paintShop("owner");
  let cloud: FakeCloud;
  beforeEach(async () => {
    cloud = await startFakeCloud();
    cloud.rpc.set("my_companies", () => ({ body: [org] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.rpc.set("get_me", (_a, _r, user) => ({ body: { id: user, role: "member" } }));
  });
  afterEach(async () => {
    await cloud.close();
  });

  // Ana, the company's owner, signed in to the cloud with Company Admin open.
  async function ownerInCompanyAdmin() {
    const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    await page.evaluate(() => {
      localStorage.setItem("tovel.onboarded.__anon__", "1");
      localStorage.setItem("tovel.sidebar.pinsReset", "2026-11-08");
      localStorage.setItem("tovel.sidebar.pins", JSON.stringify(["studioadmin"]));
    });
    await withSeam(page, async (s) => s.cloudSession.verifyCode("ana@studio.test", "123456"));
    await nav(page).getByRole("button", { name: "Company Admin" }).click();
    await page.getByText("People · Cloud").waitFor();
    return page;
  }

  it("an owner gets the cloud's pivots; two addresses and a malformed word make one invite call with two rows", async () => {
    const data = seedAdminRpc(cloud, { profiles: [{ id: "ana", displayName: "Ana Lima", role: "admin" }], domains: ["studio.test"] });
    const page = await ownerInCompanyAdmin();

    await pivots(page).filter({ hasText: "Organisation" }).click();
    expect(await page.getByRole("tab").allTextContents()).toContain("Company details");
    await pivots(page).filter({ hasText: "Roles & access" }).click();
    expect(await page.getByRole("tab").allTextContents()).toEqual(["Function roles", "Who can do what", "AI assistants"]);
    await pivots(page).filter({ hasText: "People" }).click();

    await page.getByRole("button", { name: "Invite people" }).click();
    const dialog = page.getByRole("dialog", { name: "Invite people" });
    await dialog.getByLabel("Work emails").fill("cy@studio.test, <dee@far.test>; dee@far.test oops@nowhere");
    await dialog.getByText("These don't look like email addresses: oops@nowhere").waitFor();
    await dialog.getByText("External address: dee@far.test. Please note you are sending an invite to an address outside of the Paint Shop organization.").waitFor();
    expect(await dialog.getByLabel("Invite as").locator("option").allTextContents()).toEqual(["Member", "Admin", "Guest"]);
    await dialog.getByRole("button", { name: "Invite 2 people" }).click();
    await dialog.getByRole("button", { name: "Done" }).waitFor();
    const calls = cloud.requests("POST", "/rest/v1/rpc/create_invites");
    expect(calls.map((c) => c.json)).toEqual([
      {
        p_org: org.org_id,
        p_rows: [
          { email: "cy@studio.test", role: "member", team_id: null },
          { email: "dee@far.test", role: "member", team_id: null },
        ],
      },
    ]);
    await dialog.getByRole("list", { name: "Invited" }).getByText("cy@studio.test · member").waitFor();
    await dialog.getByRole("button", { name: "Done" }).click();
    await page.getByRole("heading", { name: "Invited 2" }).waitFor();
    expect(data.invites.map((i) => i.email)).toEqual(["cy@studio.test", "dee@far.test"]);
    expect(team.log).toHaveLength(0);
  });

  it("invitations that cannot be read are said to have failed, not shown as none", async () => {
    seedAdminRpc(cloud, { profiles: [{ id: "ana", displayName: "Ana Lima", role: "admin" }], domains: ["studio.test"] });
    cloud.rpc.set("get_setup", () => ({ status: 500, body: { code: "XX000", message: "setup is unavailable" } }));
    const page = await ownerInCompanyAdmin();
    await page.getByRole("alert").filter({ hasText: "Couldn't load invites: Setup is unavailable." }).waitFor();
    expect(await page.getByRole("heading", { name: /^Invited/ }).count()).toBe(0);
  });
});
