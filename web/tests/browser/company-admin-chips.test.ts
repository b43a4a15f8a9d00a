// Company Admin's chips and security as an admin meets them, in a real
// browser against the fakes: the registry (install, stages, uninstall, in
// web mode and behind the bridge stand-in), chip access on both server
// formats, usage, the security views, and a cloud company's chips.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BridgeShim } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { type FakeCloud, paintShop, seedAdminRpc, seedChipRpc, startFakeCloud } from "../harness/fake-cloud";
import { seedAdmin, seedChips, startFakeTeamServer, type FakeAdminData, type FakeChipsData, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let team: FakeTeamServer;
let admin: FakeAdminData;
let chips: FakeChipsData;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  team = await startFakeTeamServer({ users: [{ username: "ana@studio.test", password: "pw", role: "admin" }] });
  admin = seedAdmin(team, {
    profiles: [
      { id: "ana@studio.test", displayName: "Ana Lima", role: "admin", teamId: "t-paint" },
      { id: "bo@studio.test", displayName: "Bo Chen", role: "member", teamId: "t-paint" },
    ],
    teams: [{ id: "t-paint", name: "Paint", subTeamIds: ["s-matte"] }],
    subTeams: [{ id: "s-matte", name: "Matte" }],
  });
  chips = seedChips(team, {
    plugins: [
      { id: "asset-board", name: "Asset Board", category: "Pipeline", stage: "live", version: "1.2.0", accessLevel: "everyone" },
      { id: "brush-kit", name: "Brush Kit", stage: "live", version: "0.9.0", suspended: true },
      { id: "cue-sheet", name: "Cue Sheet", stage: "demo", version: "2.0.0", pendingVersion: "2.1.0" },
      { id: "dailies", name: "Dailies", stage: "loaded", version: "0.1.0" },
    ],
  });
});
afterEach(async () => {
  await team.close();
});

async function signIn(page: Page) {
  await withSeam(
    page,
    async (s, a: { url: string }) => {
      localStorage.setItem("tovel.onboarded.ana@studio.test", "1");
      s.setServerUrl(a.url);
      await s.server.login("ana@studio.test", "pw");
    },
    { url: team.url },
  );
  await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
}
async function openAt(page: Page, route: string) {
  await signIn(page);
  await withSeam(page, async (s, r: string) => s.openTarget({ kind: "core", surface: "companyAdmin", route: r }), route);
}
const card = (page: Page, name: string) => page.getByRole("list", { name: /Installed chips|Live chips/ }).getByRole("listitem", { name, exact: true });
const toast = (page: Page, text: string) => page.locator(".toast").filter({ hasText: text }).first().waitFor();

// The first PUT to `path` is held until the answer's release is called,
// then refused; later ones go through (tried before the seeded chip routes).
function holdFirstPut(path: string): () => void {
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  let seen = 0;
  team.routes.unshift(async (r) => {
    if (r.method !== "PUT" || r.path !== path || seen++ > 0) return undefined;
    await gate;
    return { status: 500, body: { error: "the server broke" } };
  });
  return release;
}

// Drags a slider's thumb to a share of its track and lets go.
async function drag(page: Page, slider: ReturnType<Page["getByRole"]>, share: number) {
  const thumb = slider.locator(".chips-stage__thumb, .chips-slide__thumb").first();
  await slider.scrollIntoViewIfNeeded();
  const t = (await thumb.boundingBox())!;
  const track = (await slider.locator(".chips-stage__track, .chips-slide__track").boundingBox())!;
  await page.mouse.move(t.x + t.width / 2, t.y + t.height / 2);
  await page.mouse.down();
  await page.mouse.move(track.x + track.width * share, t.y + t.height / 2, { steps: 8 });
  await page.mouse.up();
}

function desktopShim() {
  return new BridgeShim({
    cloud_session: () => ({ signedIn: false }),
    get_snapshot: () => ({ settings: {} }),
    set_server_session: () => null,
    set_storage_session: () => null,
    agent_mcp_set_cloud_company: () => null,
    set_active_modules: () => null,
    plugins_list_installed: () => [],
    get_modules_state: () => ({ active: [] }),
    get_host_config: () => ({ appConfig: {} }),
    // The local copy's removal may fail; the uninstall stands.
    remove_plugin: () => {
      throw new Error("not installed on this machine");
    },
  });
}

describe("registry", () => {
  for (const mode of ["web", "desktop"] as const) {
    it(`${mode} mode: badges and counters; a .zip installs with its bytes and name; a stage drag saves; an uninstall slides`, async () => {
      const shim = mode === "desktop" ? desktopShim() : undefined;
      const page = await web.open(shim ? { shim } : {});
      await openAt(page, "plugins");
      await card(page, "Dailies").waitFor();
      expect(await page.getByRole("list", { name: "Registry counts" }).innerText()).toMatch(/Installed\s+4\s+Live\s+1\s+Early access\s+1\s+Testing\s+2/);
      for (const [name, badge] of [
        ["Asset Board", "Live on server"],
        ["Brush Kit", "Suspended"],
        ["Cue Sheet", "Early access"],
        ["Dailies", "Testing · admins only"],
      ]) {
        await card(page, name).locator(".studioadmin-badge").getByText(badge, { exact: true }).waitFor();
      }
      // A suspended chip's track is frozen.
      expect(await card(page, "Brush Kit").getByRole("button", { name: "Live" }).isDisabled()).toBe(true);
      expect(await card(page, "Brush Kit").getByRole("slider", { name: "Release stage" }).isDisabled()).toBe(true);

      await page.getByRole("button", { name: "Install chip" }).click();
      const dialog = page.getByRole("dialog", { name: "Install chip" });
      const bytes = Buffer.from("PK\u0003\u0004 a chip bundle");
      await dialog.getByLabel("Upload a chip to the server").setInputFiles({ name: "paint-tools_v2.zip", mimeType: "application/zip", buffer: bytes });
      await toast(page, "Paint Tools V2 uploaded → Testing");
      await dialog.waitFor({ state: "detached" });
      const install = team.requests("POST", "/v1/admin/plugins/install");
      expect(install).toHaveLength(1);
      expect(new URLSearchParams(install[0].path.split("?")[1]).toString()).toBe("name=Paint+Tools+V2&filename=paint-tools_v2.zip");
      expect(install[0].headers["content-type"]).toBe("application/octet-stream");
      expect(install[0].body.equals(bytes)).toBe(true);
      await card(page, "Paint Tools V2").getByText("Testing · admins only").waitFor();

      // Let go nearer Early access than Testing: Early access wins.
      await drag(page, card(page, "Dailies").getByRole("group").filter({ has: page.getByRole("slider", { name: "Release stage" }) }), 0.34);
      await toast(page, "Dailies → Early access");
      expect(team.requests("PUT", "/v1/admin/plugins/dailies/stage").map((r) => r.json)).toEqual([{ stage: "demo" }]);
      await expect.poll(() => card(page, "Dailies").getByText("Testing · admins only").count()).toBe(0);

      // Moving a chip with a pending build to Live releases that build.
      await card(page, "Cue Sheet").getByRole("button", { name: "Live", exact: true }).click();
      await toast(page, "Cue Sheet v2.1.0 is now live");

      await card(page, "Dailies").getByRole("button", { name: "More actions for Dailies" }).click();
      await page.getByRole("menuitem", { name: "Uninstall" }).click();
      const confirm = page.getByRole("dialog", { name: "Uninstall Dailies" });
      const slide = confirm.getByRole("group").filter({ has: page.getByRole("slider", { name: "Slide to uninstall" }) });
      await drag(page, slide, 0.5);
      expect(team.requests("DELETE", "/v1/admin/plugins/dailies")).toHaveLength(0);
      await expect.poll(() => confirm.getByRole("slider").inputValue()).toBe("0");
      await drag(page, slide, 1.05);
      await toast(page, "Dailies uninstalled");
      expect(team.requests("DELETE", "/v1/admin/plugins/dailies")).toHaveLength(1);
      if (shim) expect(shim.commands("remove_plugin").map((c) => c.args)).toEqual([{ id: "dailies" }]);
      await card(page, "Dailies").waitFor({ state: "detached" });
    });
  }

  it("a core chip offers no Uninstall; a failed stage change toasts the server's text and the track returns", async () => {
    chips.plugins.push({ id: "core-one", name: "Core One", stage: "loaded", version: "1.0.0", core: true });
    chips.failing.add("/v1/admin/plugins/core-one/stage");
    const page = await web.open();
    await openAt(page, "plugins");
    await card(page, "Core One").getByRole("button", { name: "More actions for Core One" }).click();
    expect(await page.getByRole("menuitem").allTextContents()).toEqual(["Suspend"]);
    await page.keyboard.press("Escape");
    await card(page, "Core One").getByRole("button", { name: "Live", exact: true }).click();
    await toast(page, "the server broke");
    await expect.poll(() => card(page, "Core One").getByRole("slider", { name: "Release stage" }).inputValue()).toBe("0");
  });
  it("a card's launcher class is the catalogue its list's load refreshed; the deploy-group list closes on Escape and outside; a class change sends the whole team configuration", async () => {
    team.modules.push({ id: "asset-board", enabled: true, teamConfig: { tier: "std" } });
    const page = await web.open();
    await signIn(page);
    await expect.poll(() => team.requests("GET", "/v1/modules").length).toBeGreaterThan(0);
    // Another admin changes the chip's class after this window's first sync.
    team.modules[0].teamConfig = { tier: "mega", beta: true, storage: { server: "company" } };
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "plugins" }), undefined);
    const asset = card(page, "Asset Board");
    await expect.poll(() => asset.getByLabel("Launcher tier").inputValue()).toBe("mega");
    expect(await asset.getByRole("button", { name: "Beta", exact: true }).getAttribute("aria-pressed")).toBe("true");
    // The deploy-group pick list closes on Escape and on a press outside it.
    const groups = asset.getByRole("button", { name: "Groups", exact: true });
    await groups.click();
    const pickList = asset.getByRole("group", { name: "Deploy groups for Asset Board" });
    await pickList.getByText("No deploy groups yet — create one in the Deploy groups tab.").waitFor();
    await page.keyboard.press("Escape");
    await pickList.waitFor({ state: "detached" });
    expect(await groups.evaluate((b) => b === document.activeElement)).toBe(true);
    await groups.click();
    await pickList.waitFor();
    await page.getByRole("heading", { name: "Chip registry" }).click();
    await pickList.waitFor({ state: "detached" });

    await asset.getByLabel("Launcher tier").selectOption("giga");
    await expect.poll(() => team.requests("PUT", "/v1/modules/asset-board").map((r) => r.json)).toEqual([
      { teamConfig: { tier: "giga", beta: true, storage: { server: "company" } } },
    ]);
  });
});

describe("deploy groups on a card", () => {
  it("two quick toggles end at the set the server answered last, the first refused after the second was made", async () => {
    chips.deployGroups.push({ id: "g1", name: "Compositors", members: [] }, { id: "g2", name: "Lighters", members: [] });
    const path = "/v1/admin/plugins/asset-board/deploy-groups";
    const release = holdFirstPut(path);
    const page = await web.open();
    await openAt(page, "plugins");
    const asset = card(page, "Asset Board");
    await asset.getByRole("button", { name: "Groups", exact: true }).click();
    const pickList = asset.getByRole("group", { name: "Deploy groups for Asset Board" });
    await pickList.getByRole("checkbox", { name: /Compositors/ }).check();
    await expect.poll(() => team.requests("PUT", path).length).toBe(1);
    await pickList.getByRole("checkbox", { name: /Lighters/ }).check();
    release();
    await toast(page, "Could not update deploy groups");
    // The refusal does not undo the later pick.
    expect(await pickList.getByRole("checkbox", { checked: true }).count()).toBe(2);
    await expect.poll(() => team.requests("PUT", path).map((r) => r.json)).toEqual([{ groupIds: ["g1"] }, { groupIds: ["g1", "g2"] }]);
    await expect.poll(() => chips.pluginGroups.get("asset-board")).toEqual(["g1", "g2"]);
    await expect.poll(() => pickList.getByRole("checkbox", { checked: true }).count()).toBe(2);
  });
});

describe("access", () => {
  it("a chip whose access fails to load is never written; an old-format chip refuses Function role and waits for a pick", async () => {
    chips.plugins.push({ id: "edit-log", name: "Edit Log", stage: "live", version: "1.0.0", accessLevel: "admins" });
    chips.failing.add("/v1/admin/plugins/asset-board/access");
    chips.access.set("edit-log", { level: "admin", teamIds: [], subTeamIds: [], usernames: [] });
    const page = await web.open();
    await openAt(page, "chips/access");

    const broken = card(page, "Asset Board");
    await broken.getByText("access failed to load").waitFor();
    await broken.getByText("Couldn't load this chip's current access — editing is disabled to avoid overwriting it.", { exact: false }).waitFor();
    for (const radio of await broken.getByRole("radio").all()) expect(await radio.isDisabled()).toBe(true);
    await page.getByText("Not live yet: Cue Sheet (Early access), Dailies (Testing).").waitFor();

    const old = card(page, "Edit Log");
    await old.getByLabel("Access of Edit Log").getByText("Admins only").waitFor();
    await old.getByRole("radio", { name: "Function role" }).click();
    await toast(page, "Function role access: Available once the company server has the roles update.");
    expect(await old.getByRole("radio", { name: "Admins only" }).isChecked()).toBe(true);

    // Nothing picked yet: an old server would open the chip to everyone, so
    // nothing is sent, and the summary keeps the level the server holds.
    await old.getByRole("radio", { name: "Teams & people" }).click();
    await old.getByRole("checkbox", { name: "Paint" }).waitFor();
    expect(await old.getByLabel("Access of Edit Log").innerText()).toBe("Admins only");
    await old.getByRole("checkbox", { name: "Paint" }).click();
    await old.getByText("Paint (whole team)").waitFor();
    expect(await old.getByRole("checkbox", { name: "Matte" }).isDisabled()).toBe(true);
    await expect.poll(() => team.requests("PUT", "/v1/admin/plugins/edit-log/access").length).toBe(1);
    expect(team.requests("PUT", "/v1/admin/plugins/edit-log/access")[0].json).toEqual({ level: "teams", teamIds: ["t-paint"], subTeamIds: [], usernames: [] });
    await old.getByRole("radio", { name: "Everyone" }).click();
    await expect.poll(() => team.requests("PUT", "/v1/admin/plugins/edit-log/access").length).toBe(2);
    expect(team.requests("PUT", "/v1/admin/plugins/edit-log/access")[1].json).toEqual({ level: "global", teamIds: ["t-paint"], subTeamIds: [], usernames: [] });
    expect(team.requests("PUT", "/v1/admin/plugins/asset-board/access")).toHaveLength(0);
  });

  it("two quick changes end at what the server answered last: the first failing after the second was made does not undo it", async () => {
    const path = "/v1/admin/plugins/asset-board/access";
    const release = holdFirstPut(path);
    const page = await web.open();
    await openAt(page, "chips/access");
    const asset = card(page, "Asset Board");
    await asset.getByLabel("Access of Asset Board").getByText("Everyone").waitFor();
    await asset.getByRole("radio", { name: "Admins only" }).click();
    await expect.poll(() => team.requests("PUT", path).length).toBe(1);
    await asset.getByRole("radio", { name: "Function role" }).click();
    await asset.getByLabel("Access of Asset Board").getByText("No role picked yet").waitFor();
    release();
    await toast(page, "the server broke");
    await expect.poll(() => team.requests("PUT", path).map((r) => (r.json as { level: string }).level)).toEqual(["admins", "function_role"]);
    await expect.poll(() => chips.access.get("asset-board")?.level).toBe("function_role");
    await expect.poll(() => asset.getByRole("radio", { name: "Function role" }).isChecked()).toBe(true);
    expect(await asset.getByLabel("Access of Asset Board").innerText()).toBe("No role picked yet");
  });

  it("a person picked by name who is off the active roster keeps a pill that takes them off; the people left to pick show without a search", async () => {
    admin.profiles.push({ id: "old@studio.test", displayName: "Old Timer", role: "member", disabled: true });
    chips.access.set("asset-board", { level: "teams_people", teamIds: [], subTeamIds: [], usernames: ["old@studio.test", "bo@studio.test"], functionRoles: [] });
    const page = await web.open();
    await openAt(page, "chips/access");
    const asset = card(page, "Asset Board");
    await asset.getByLabel("Access of Asset Board").getByText("Old Timer, Bo Chen").waitFor();
    await asset.getByRole("button", { name: "Remove Old Timer" }).click();
    await expect.poll(() => team.requests("PUT", "/v1/admin/plugins/asset-board/access").map((r) => r.json)).toEqual([
      { level: "teams_people", teamIds: [], subTeamIds: [], usernames: ["bo@studio.test"], functionRoles: [] },
    ]);
    await asset.getByLabel("Access of Asset Board").getByText("Bo Chen", { exact: true }).waitFor();

    // The people left to pick show without a search; a search that finds no
    // one is not "Everyone is picked.", which shows once no one is left.
    const toPick = asset.getByRole("list", { name: "People to pick" });
    await toPick.getByRole("button", { name: "Ana Lima" }).waitFor();
    await asset.getByLabel("Add people…").fill("nobody");
    await toPick.getByRole("button", { name: "Ana Lima" }).waitFor({ state: "detached" });
    expect(await asset.getByText("Everyone is picked.").count()).toBe(0);
    await asset.getByLabel("Add people…").fill("");
    await toPick.getByRole("button", { name: "Ana Lima" }).click();
    await asset.getByText("Everyone is picked.").waitFor();
  });
});

describe("audiences", () => {
  it("early access adds everyone one by one; a deploy group is created, filled and renamed once; a sideload switch saves", async () => {
    chips.demoGroup = ["bo@studio.test"];
    chips.sideload = [
      { username: "ana@studio.test", displayName: "Ana Lima", isAdmin: true, canSideload: false },
      { username: "bo@studio.test", displayName: "Bo Chen", isAdmin: false, canSideload: false },
    ];
    admin.profiles.push({ id: "cy@studio.test", displayName: "Cy Dale", role: "member" });
    const page = await web.open();
    await openAt(page, "chips/early");
    await page.getByText("Currently in early access: Cue Sheet").waitFor();
    await page.getByText("1 person", { exact: true }).waitFor();
    await page.getByRole("button", { name: "+ All" }).click();
    await toast(page, "Everyone added to the early-access group");
    expect(team.requests("POST", "/v1/admin/demo-group").map((r) => r.json)).toEqual([{ username: "ana@studio.test" }, { username: "cy@studio.test" }]);
    await page.getByText("Everyone is in the early-access group.").waitFor();

    await page.getByRole("tab", { name: "Deploy groups" }).click();
    await page.getByText("No deploy groups yet — create one above.").waitFor();
    const name = page.getByLabel("New group name…");
    await name.fill("Compositors");
    await name.press("Enter");
    await toast(page, 'Deploy group "Compositors" created');
    await page.getByText("Compositors · members").waitFor();
    await page.getByRole("group", { name: "Group members" }).getByRole("button", { name: "Bo Chen" }).click();
    await page.getByRole("button", { name: "Compositors 1 person" }).waitFor();
    await page.getByRole("button", { name: "Rename Compositors" }).click();
    await page.getByLabel("New name for Compositors").press("Escape");
    await page.getByRole("button", { name: "Rename Compositors" }).click();
    await page.getByLabel("New name for Compositors").fill("Comp");
    await page.getByLabel("New name for Compositors").press("Enter");
    await page.getByRole("button", { name: "Comp 1 person" }).waitFor();
    await expect.poll(() => team.requests("PUT", /^\/v1\/admin\/deploy-groups\//).map((r) => r.json)).toEqual([{ name: "Comp" }]);

    await page.getByRole("tab", { name: "Sideloading" }).click();
    await page.getByText("1 allowed").waitFor();
    await page.getByText("Admin — always").waitFor();
    await page.getByRole("switch", { name: "Allow Bo Chen to sideload chips" }).click();
    await page.getByText("2 allowed").waitFor();
    await expect.poll(() => team.requests("POST", "/v1/admin/sideload-perms").map((r) => r.json)).toEqual([{ username: "bo@studio.test", canSideload: true }]);
  });
});

describe("usage", () => {
  it("a server answering 404 says it collects no usage yet; counts sum per chip, 5400 s reading 1.5h; a sub-team counts under its team", async () => {
    admin.profiles.push({ id: "cy@studio.test", displayName: "Cy Park", role: "member", subTeamId: "s-matte" });
    chips.metrics = null;
    const page = await web.open();
    await openAt(page, "usage");
    await page.getByText("Your studio server doesn't collect usage yet.", { exact: false }).waitFor();
    expect(await page.getByText("Couldn't load usage").count()).toBe(0);

    chips.metrics = {
      sinceDay: "2026-11-27",
      rows: [
        { day: "2026-12-01", username: "ana@studio.test", pluginId: "asset-board", metric: "ev.opened", value: 4 },
        { day: "2026-12-01", username: "ana@studio.test", pluginId: "asset-board", metric: "ev.seconds", value: 5400 },
        { day: "2026-12-02", username: "gone@studio.test", pluginId: "asset-board", metric: "ev.opened", value: 1 },
        { day: "2026-12-02", username: "cy@studio.test", pluginId: "asset-board", metric: "ev.opened", value: 2 },
        { day: "2026-12-02", username: "cy@studio.test", pluginId: "_core", metric: "ev.settings.aiassistants.opened", value: 2 },
        { day: "2026-12-02", username: "cy@studio.test", pluginId: "_core", metric: "ev.settings.privacy.opened", value: 1 },
      ],
    };
    await page.getByRole("radio", { name: "7 days" }).click();
    await page.getByText("Since 27 Nov 2026 (UTC days)").waitFor();
    expect(team.requests("GET", "/v1/plugin-metrics").map((r) => r.path)).toEqual(["/v1/plugin-metrics?days=30", "/v1/plugin-metrics?days=7"]);
    const row = page.getByRole("table", { name: "Chips usage" }).getByRole("row", { name: /Asset Board/ });
    expect((await row.getByRole("cell").allTextContents()).slice(0, 4)).toEqual(["Asset Board", "3", "7", "1.5h"]);
    await page.getByRole("tab", { name: "People" }).click();
    await page.getByRole("cell", { name: "gone@studio.test · former staff" }).waitFor();
    // Cy sits on Paint's sub-team Matte: Paint's member and active, not "No team".
    await page.getByRole("tab", { name: "Teams" }).click();
    const teams = page.getByRole("table", { name: "Teams usage" });
    expect((await teams.getByRole("row", { name: /^Paint/ }).getByRole("cell").allTextContents()).slice(0, 3)).toEqual(["Paint", "2 / 3", "6"]);
    expect((await teams.getByRole("row", { name: /^No team/ }).getByRole("cell").allTextContents()).slice(0, 3)).toEqual(["No team", "1", "1"]);
    // Settings pages read as Settings names them.
    await page.getByRole("tab", { name: "Core app" }).click();
    await page.getByText("AI assistants — 2").waitFor();
    await page.getByText("Privacy & data — 1").waitFor();
  });
});

describe("usage", () => {
  it("a load that fails shows its failure in place of the figures, and Retry loads them", async () => {
    chips.failing.add("/v1/plugin-metrics");
    const page = await web.open();
    await openAt(page, "usage");
    await page.getByText("Couldn't load usage — check the server connection.").waitFor();
    expect(await page.getByText(/doesn't collect usage yet|No chip usage in this range yet/).count()).toBe(0);
    chips.failing.delete("/v1/plugin-metrics");
    chips.metrics = { sinceDay: "2026-11-27", rows: [{ day: "2026-12-01", username: "ana@studio.test", pluginId: "asset-board", metric: "ev.opened", value: 4 }] };
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByText("Since 27 Nov 2026 (UTC days)").waitFor();
    expect(await page.getByText("Couldn't load usage").count()).toBe(0);
  });
});

describe("security", () => {
  it("with the server failing both overview lists show their failure texts", async () => {
    chips.failing.add("/v1/admin/security/sessions");
    chips.failing.add("/v1/admin/vault/ledger");
    const page = await web.open();
    await openAt(page, "security");
    await page.getByText("Couldn't load session events — check the server connection.").waitFor();
    await page.getByText("Couldn't load the vault ledger — this is an audit surface", { exact: false }).waitFor();
    expect(await page.getByText("No session events recorded.").count()).toBe(0);
    expect(await page.getByText("No vault access yet.").count()).toBe(0);
  });

  it("controls send the changed field alone; force logout toasts the count; the export lands as company-export.json", async () => {
    chips.revoked = 1;
    chips.exportBundle = { profiles: [{ id: "ana@studio.test" }] };
    const page = await web.open();
    await openAt(page, "security");
    await page.getByRole("tab", { name: "Controls" }).click();
    await page.getByRole("radio", { name: "4h" }).click();
    await toast(page, "Session timeout updated");
    await page.getByRole("button", { name: "Force logout all sessions" }).click();
    await toast(page, "Forced logout · 1 session ended");
    const webhook = page.getByLabel("Alert webhook");
    await webhook.fill("https://hooks.test/x");
    await webhook.blur();
    await toast(page, "Webhook saved");
    chips.webhookAnswer = { ok: false, error: "connection refused" };
    await page.getByRole("button", { name: "Send test alert" }).click();
    await toast(page, "Test failed: connection refused");
    await webhook.fill("");
    await webhook.blur();
    await expect.poll(() => team.requests("PUT", "/v1/admin/security/controls").length).toBe(3);
    expect(await page.getByRole("button", { name: "Send test alert" }).isDisabled()).toBe(true);
    expect(team.requests("PUT", "/v1/admin/security/controls").map((r) => r.json)).toEqual([
      { sessionTimeoutMins: 240 },
      { webhookUrl: "https://hooks.test/x" },
      { webhookUrl: "" },
    ]);
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export .json" }).click()]);
    expect(download.suggestedFilename()).toBe("company-export.json");
    await toast(page, "Export bundle downloaded");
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

  it("each admin_set_chip patch holds one field; a support-held version disables the version choice", async () => {
    seedAdminRpc(cloud, { profiles: [{ id: "ana", displayName: "Ana Lima", role: "admin" }], teams: [{ id: "t1", name: "Paint" }] });
    seedChipRpc(cloud, [
      {
        id: "notes",
        label: "Notes",
        enabled: false,
        stage: "loaded",
        accessLevel: "everyone",
        grants: [{ kind: "user", ref: "ana" }],
        latestVersion: "1.1.0",
        versions: [{ version: "1.1.0" }, { version: "1.0.0" }],
        declaredNotifyScopes: ["self"],
        notifyScopes: [],
      },
      { id: "leave", label: "Leave", enabled: true, stage: "live", latestVersion: "3.0.0", staffPinnedVersion: "2.9.0", versions: [{ version: "3.0.0" }] },
    ]);
    const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    await page.evaluate(() => localStorage.setItem("tovel.onboarded.__anon__", "1"));
    await withSeam(page, async (s) => s.cloudSession.verifyCode("ana@studio.test", "123456"));
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "plugins" }));

    const leave = page.getByRole("listitem", { name: "Leave" });
    await leave.getByText("Version 2.9.0 (held by support)").waitFor();
    expect(await leave.getByLabel("Version").isDisabled()).toBe(true);
    await leave.getByText("Support has held your company on 2.9.0. Contact support to change it.").waitFor();

    const notes = page.getByRole("listitem", { name: "Notes" });
    expect(await notes.getByLabel("Stage").count()).toBe(0);
    await notes.getByRole("switch", { name: "Notes off" }).click();
    await notes.getByLabel("Stage").selectOption("live");
    await expect.poll(() => notes.getByLabel("Stage").inputValue()).toBe("live");
    await notes.getByLabel("Who can use it").selectOption("teams_people");
    await notes.getByRole("checkbox", { name: "Paint" }).click();
    await expect.poll(() => cloud.requests("POST", "/rest/v1/rpc/admin_set_chip_grants").length).toBe(1);
    await notes.getByRole("switch", { name: "Notify the person using it" }).click();
    await notes.getByLabel("Version").selectOption("1.0.0");
    await expect.poll(() => cloud.requests("POST", "/rest/v1/rpc/admin_set_chip").length).toBe(5);
    const patches = cloud.requests("POST", "/rest/v1/rpc/admin_set_chip").map((r) => (r.json as { p_patch: unknown }).p_patch);
    expect(patches).toEqual([{ enabled: true }, { stage: "live" }, { accessLevel: "teams_people" }, { notifyScopes: ["self"] }, { pinnedVersion: "1.0.0" }]);
    expect(cloud.requests("POST", "/rest/v1/rpc/admin_set_chip_grants").map((r) => r.json)).toEqual([
      { p_org: org.org_id, p_chip: "notes", p_grants: [{ kind: "user", ref: "ana" }, { kind: "team", ref: "t1" }] },
    ]);
    expect(team.log).toHaveLength(0);
  });
});
