// The bell and the notification panel in a real browser, signed in to a fake
// team server: in web mode and behind the bridge stand-in (desktop mode).
// Reading, clearing, the stream and the cloud's mutes as a person meets them.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { type FakeCloud, paintShop, startFakeCloud } from "../harness/fake-cloud";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let team: FakeTeamServer;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  team = await startFakeTeamServer({ users: [{ username: "ana", password: "pw" }] });
  team.tokens.set("tok-ana", "ana");
});
afterEach(async () => {
  await team.close();
});

const desktopShim = () =>
  new BridgeShim({
    ...desktopShellAnswers(),
    net_status: () => ({ configured: false, active: false, enabled: false, restartRequired: false, summary: null, status: { state: "off", error: null, peer: null } }),
    "plugin:notification|is_permission_granted": () => true,
    "plugin:notification|notify": () => null,
  });

// A team-server member who finished first run, straight into the hub.
async function member(mode: "web" | "desktop", shim?: BridgeShim): Promise<Page> {
  const context = await web.browser.newContext();
  await context.addInitScript(`localStorage.setItem("tovel.onboarded.ana", "1");`);
  const page = await context.newPage();
  await page.clock.install();
  if (mode === "desktop") await (shim ?? desktopShim()).install(page);
  const q = new URLSearchParams({ _tvServer: team.url, _tvToken: "tok-ana", _tvUser: "ana" });
  await page.goto(`${web.bundleUrl}/index.html?${q}`);
  await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
  return page;
}

describe.each(["web", "desktop"] as const)("%s mode", (mode) => {
  it("one unread: the bell and the panel say so; Mark all as read sends one call; Clear all arms and falls back", async () => {
    team.notifications.push({ id: 3, title: "Leave approved", body: "Vacation - 2 days", pluginId: "hr", kind: "timeoff", read: true });
    team.notifications.push({ id: 7, title: "Review due", pluginId: "hr", kind: "perf" });
    const page = await member(mode);
    const bell = page.getByRole("button", { name: "Notifications · 1 unread" });
    await bell.waitFor();
    await bell.click();
    const panel = page.getByRole("dialog", { name: "Notifications" });
    await panel.getByText("1 new").waitFor();
    // HR is not installed here; its group still carries its name.
    await panel.getByRole("button", { name: "Mark HR read", exact: true }).waitFor();

    await panel.getByRole("button", { name: "Mark all as read" }).click();
    await page.getByRole("button", { name: "Notifications", exact: true }).waitFor();
    await expect.poll(() => team.requests("POST", "/v1/notifications/read").length).toBe(1);
    expect(team.requests("POST", "/v1/notifications/read")[0].json).toEqual({ upToId: 7 });
    expect(await panel.getByRole("button", { name: "Mark all as read" }).isDisabled()).toBe(true);

    await panel.getByRole("button", { name: "Clear all" }).click();
    const armed = panel.getByRole("button", { name: "Clear 2?" });
    await armed.waitFor();
    await page.clock.fastForward(4000);
    await panel.getByRole("button", { name: "Clear all" }).waitFor();
    expect(await panel.getByText("Review due").count()).toBe(1);
    expect(team.requests("POST", "/v1/notifications/clear")).toHaveLength(0);
  });
});

describe("the update announcement", () => {
  it("a downloaded update also lands in the list as this version's entry, once", async () => {
    const shim = desktopShim();
    shim.handlers.set("app_update_check", () => ({ version: "0.4.0", currentVersion: "0.3.4" }));
    shim.handlers.set("app_update_download", () => null);
    const page = await member("desktop", shim);
    const entries = await withSeam(page, async (s) => {
      await s.checkForUpdate();
      await s.checkForUpdate();
      return s.notificationState().entries.map((e: { id: string; title: string; target: unknown }) => [e.id, e.title, e.target]);
    });
    expect(entries).toEqual([["app-update-0.4.0", "Tovel 0.4.0 is ready", { kind: "core", surface: "settings", route: "updates" }]]);
  });
});

describe("the stream and the panel", () => {
  it("a streamed notification raises the count; a row opens its target and is read; Escape closes", async () => {
    const page = await member("web");
    await page.getByRole("button", { name: "Notifications", exact: true }).waitFor();
    await expect.poll(() => team.notifications.streams).toBe(1);
    team.notifications.push({ id: 12, title: "Ticket answered", refKind: "support_ticket", refId: "88", sender: "mia" });
    const bell = page.getByRole("button", { name: "Notifications · 1 unread" });
    await bell.waitFor();
    await bell.click();
    const panel = page.getByRole("dialog", { name: "Notifications" });
    await panel.getByText("mia · just now").waitFor();
    await panel.getByRole("button", { name: /Ticket answered \(unread\)/ }).click();
    await panel.waitFor({ state: "detached" });
    expect((await page.locator(".studio-header__eyebrow").textContent()) ?? "").toBe("HELP & SUPPORT");
    await expect.poll(() => team.requests("POST", "/v1/notifications/12/read").length).toBe(1);

    await page.getByRole("button", { name: "Notifications", exact: true }).click();
    await panel.getByRole("button", { name: "Dismiss: Ticket answered" }).click();
    await panel.getByText("You’re all caught up").waitFor();
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    await expect.poll(() => team.requests("POST", "/v1/notifications/12/dismiss").length).toBe(1);
  });

  it("more than 99 unread show as 99+ on the bell", async () => {
    for (let id = 1; id <= 100; id++) team.notifications.push({ id, title: `n${id}`, pluginId: "hr" });
    const page = await member("web");
    const bell = page.getByRole("button", { name: "Notifications · 100 unread" });
    await bell.waitFor();
    expect(await bell.locator(".os-rail__badge").textContent()).toBe("99+");
  });

  it("a chip's caps.notify.send reaches the team server with its route as the action surface", async () => {
    const page = await member("web");
    const out = await page.evaluate(async () => {
      const sdk = (window as unknown as { TovelSDK: { caps: { notify: { send(id: string, r: unknown): Promise<unknown> } } } }).TovelSDK;
      await sdk.caps.notify.send("vault", { to: "mia", title: "Asset ready", actionSurface: "assets/4" });
      return sdk.caps.notify.send("vault", { title: "x", target: { kind: "chip", chipId: "hr" } }).then(() => "sent", (e: Error) => e.message);
    });
    expect(out).toBe("notify.send: a chip may only target itself or a core surface");
    expect(team.notifications.sent).toEqual([{ pluginId: "vault", to: "mia", title: "Asset ready", actionSurface: "assets/4" }]);
  });
});

describe("cloud company", () => {
  let cloud: FakeCloud;
  beforeEach(async () => {
    cloud = await startFakeCloud();
  });
  afterEach(async () => {
    await cloud.close();
  });

  it("lists the cloud's notifications and joins this device's mutes with the cloud's once", async () => {
    const org = paintShop("member");
    cloud.rpc.set("my_companies", () => ({ body: [org] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.notifications.items.push({ id: 5, title: "Welcome aboard", pluginId: "onboarding", createdAt: new Date().toISOString() });
    cloud.notifications.mutes.set(org.org_id, ["b", "c"]);
    const context = await web.browser.newContext();
    await context.addInitScript(`localStorage.setItem("tovel.notifications.muted", JSON.stringify(["a", "b"]));`);
    const page = await web.open({ context, query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    await page.getByLabel("Work email").fill("ana@studio.test");
    await page.getByRole("button", { name: "Email me a code" }).click();
    await page.getByLabel("Code").fill("123 456");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("button", { name: "Notifications · 1 unread" }).waitFor();
    await expect.poll(() => cloud.notifications.mutes.get(org.org_id)).toEqual(["a", "b", "c"]);
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("tovel.notifications.muted") ?? "[]"))).toEqual(["a", "b", "c"]);
    expect(cloud.requests("POST", "/rest/v1/rpc/notif_list")[0].json).toEqual({ p_org: org.org_id, p_after: 0 });
  });
});
