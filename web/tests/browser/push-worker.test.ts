// The browser version's push worker, registered by the boot page: a push
// shows an alert, a click on it opens its target in the open page, and a
// page opened on "#open=" (the worker's way when no page is open) opens its
// target.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let team: FakeTeamServer;
beforeAll(async () => {
  web = await startWebSide({ storage: { "tovel.onboarded.ana": "1" } });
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

const session = () => ({
  // Past the one-time move of a team-server session to the cloud sign-in.
  "tovel.cloud.moveFromStudio": JSON.stringify({ at: 0, email: null }),
  "tovel.server.url": team.url,
  "tovel.server.token": "tok-ana",
  "tovel.server.user": "ana",
  "tovel.server.keep": "1",
  "tovel.server.lastAuth": String(Date.now()),
});
const settingsTarget = { kind: "core", surface: "settings" };

// Delivers a push the way the browser's push service would.
async function push(page: Page, data: string) {
  const cdp = await page.context().newCDPSession(page);
  const registration = new Promise<string>((resolve) =>
    cdp.on("ServiceWorker.workerRegistrationUpdated", (e: { registrations: { registrationId: string; scopeURL: string; isDeleted: boolean }[] }) => {
      const r = e.registrations.find((x) => x.scopeURL.startsWith(web.bundleUrl) && !x.isDeleted);
      if (r) resolve(r.registrationId);
    }),
  );
  await cdp.send("ServiceWorker.enable");
  await cdp.send("ServiceWorker.deliverPushMessage", { origin: web.bundleUrl, registrationId: await registration, data });
}

const alerts = (page: Page) =>
  page.evaluate(async () => {
    const r = await navigator.serviceWorker.ready;
    return (await r.getNotifications()).map((n) => ({ title: n.title, body: n.body, tag: n.tag, icon: n.icon, badge: n.badge, data: n.data }));
  });

describe("web push worker", () => {
  it("is registered with the product name; pushes show alerts, replaced by id; a click opens the target in the open page", async () => {
    const page = await web.open({ storage: session(), permissions: ["notifications"] });
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
    const worker = page.context().serviceWorkers()[0] ?? (await page.context().waitForEvent("serviceworker"));
    expect(worker.url()).toBe(`${web.bundleUrl}/sw.js?name=Tovel`);

    await push(page, JSON.stringify({ id: "n1", title: "Leave approved", chip: "HR", target: settingsTarget }));
    await push(page, JSON.stringify({ id: "n1", title: "Leave approved twice", chip: "HR", target: settingsTarget }));
    await push(page, "not json");
    // Alerts without an id stack.
    await push(page, JSON.stringify({ title: "Nobody's id" }));
    // Each push is shown when the worker gets to it: wait for the last
    // replacement, not just for two alerts.
    await expect.poll(async () => (await alerts(page)).map((a) => a.body).sort()).toEqual(["Leave approved twice", "Nobody's id", "You have something new"]);
    const shown = await alerts(page);
    expect(shown).toContainEqual({
      title: "HR",
      body: "Leave approved twice",
      tag: "tovel-n1",
      icon: `${web.bundleUrl}/icons/icon-192.png`,
      badge: `${web.bundleUrl}/icons/badge-96.png`,
      data: { target: settingsTarget },
    });
    expect(shown).toContainEqual(expect.objectContaining({ title: "Tovel", body: "You have something new", tag: "", data: { target: null } }));

    // A click on the first alert: the worker finds this page and hands it
    // the target, and the page opens it.
    expect(await page.getByRole("heading", { name: "Settings", level: 1 }).count()).toBe(0);
    await worker.evaluate(async () => {
      const sw = self as unknown as { registration: ServiceWorkerRegistration; dispatchEvent(e: Event): boolean };
      const [n] = await sw.registration.getNotifications({ tag: "tovel-n1" });
      const Click = (self as unknown as { NotificationEvent: new (type: string, init: { notification: Notification }) => Event }).NotificationEvent;
      try {
        sw.dispatchEvent(new Click("notificationclick", { notification: n }));
      } catch {
        // a script's event may not extend its own lifetime; the handler ran
      }
    });
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await expect.poll(async () => (await alerts(page)).map((a) => a.tag)).toEqual(["", ""]);
  });

  it("an outside address opens only over https, whether it comes from an alert or from #open=", async () => {
    const good = { kind: "url", url: "https://outside.test/page" };
    const bad = ["http://outside.test/page", "javascript:alert(document.domain)", "data:text/html,<script>alert(1)</script>", "//outside.test/page", "HTTPS:evil"];
    const context = await web.browser.newContext({ storageState: web.storageState() });
    try {
      // What the page asks the browser to open, instead of opening it.
      await context.addInitScript(() => {
        const w = window as unknown as { __opened: string[]; open: (u?: string | URL) => null };
        w.__opened = [];
        w.open = (u) => {
          w.__opened.push(String(u));
          return null;
        };
      });
      await context.addInitScript((s: Record<string, string>) => {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
      }, session());
      const page = await context.newPage();
      // The first bad address comes in the page's own address, the others
      // as the worker's messages; the good one last, as the sign that every
      // message before it was handled.
      await page.goto(`${web.bundleUrl}/#open=${encodeURIComponent(JSON.stringify({ kind: "url", url: bad[0] }))}`);
      await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
      await page.evaluate(
        (targets) => {
          for (const target of targets) navigator.serviceWorker.dispatchEvent(new MessageEvent("message", { data: { type: "tovel-open-target", target } }));
        },
        [...bad.map((url) => ({ kind: "url", url })), good],
      );
      await expect.poll(() => page.evaluate(() => (window as unknown as { __opened: string[] }).__opened)).toEqual([good.url]);
    } finally {
      await context.close();
    }
  });

  it("a page opened on the worker's #open= address opens the target and clears the address", async () => {
    const context = await web.browser.newContext({ storageState: { cookies: [], origins: [{ origin: web.bundleUrl, localStorage: Object.entries({ "tovel.onboarded.ana": "1", ...session() }).map(([name, value]) => ({ name, value })) }] } });
    try {
      const page = await context.newPage();
      await page.goto(`${web.bundleUrl}/#open=${encodeURIComponent(JSON.stringify(settingsTarget))}`);
      await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
      expect(new URL(page.url()).hash).toBe("");
    } finally {
      await context.close();
    }
  });
});
