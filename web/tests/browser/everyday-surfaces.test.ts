// The Chips surface, the profile page and Help as a person meets them, in a
// real browser: behind the bridge stand-in with a team server (desktop
// mode), or as a plain page against the fake cloud (web mode).
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { contextMenuKeys } from "../harness/browser";
import { type FakeCloud, paintShop, startFakeCloud } from "../harness/fake-cloud";
import type { LoggedRequest } from "../harness/fake-http";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { pngOf } from "../harness/png";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let cloud: FakeCloud;
let team: FakeTeamServer;
beforeAll(async () => {
  // Ana has been through the first run on this device: the hub is not
  // covered by it.
  web = await startWebSide({ storage: { "tovel.onboarded.ana": "1" } });
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  cloud = await startFakeCloud();
  team = await startFakeTeamServer({ users: [{ username: "ana", password: "secret1" }] });
  team.tokens.set("t", "ana");
});
afterEach(async () => {
  await cloud.close();
  await team.close();
});

const nav = (page: Page) => page.getByRole("navigation", { name: "Main navigation" });
const signedInQuery = () => ({ _tvServer: team.url, _tvToken: "t", _tvUser: "ana" });

// Waits for a condition on the fakes' logs (never on a clock).
async function until<T>(read: () => T | undefined | null | false | Promise<T | undefined | null | false>, ms = 10000): Promise<T> {
  const t0 = Date.now();
  for (;;) {
    const v = await read();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error("condition not met");
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The plug-in data store's "_core/chipPrefs" on the fake team server: a
// list, and puts that a test may refuse.
function chipPrefsStore(refuse: (id: string) => boolean = () => false) {
  const docs = new Map<string, unknown>();
  team.routes.push((r: LoggedRequest) => {
    const m = /^\/v1\/plugin-data\/_core\/chipPrefs(?:\/([^/?]+))?$/.exec(r.path.split("?")[0]);
    if (!m) return undefined;
    if (r.method === "GET" && !m[1]) return { body: [...docs].map(([id, d]) => ({ id, ...(d as object) })) };
    if (r.method === "PUT" && m[1]) {
      const id = decodeURIComponent(m[1]);
      if (refuse(id)) return { status: 403, body: { error: "not yours" } };
      docs.set(id, r.json);
      return { body: { id, ...(r.json as object) } };
    }
    return undefined;
  });
  return docs;
}

// A desktop program with the fixture chips installed and active: HR (no
// manifest of its own in this program) and a payslips chip of tier giga.
function desktopShim() {
  const view = (text: string) =>
    `data:text/javascript,${encodeURIComponent(`const { react } = window.TovelSDK; export default { Detail: () => react.createElement("p", null, ${JSON.stringify(text)}) };`)}`;
  const tile = (id: string, label: string, extra: Record<string, unknown> = {}) => ({
    id,
    version: "1.0.0",
    status: "ok",
    uiUrl: view(`inside ${label}`),
    manifest: { id, label, surfaces: { tile: { label, ...extra } } },
  });
  return new BridgeShim({
    ...desktopShellAnswers(),
    plugins_list_installed: () => [tile("hr", "HR", { order: 1 }), tile("payslips", "Payslips", { order: 2 }), tile("wiki", "Wiki", { order: 3, icon: "book" })],
    get_modules_state: () => ({ active: ["hr", "payslips", "wiki"] }),
  });
}

describe("chips surface, desktop mode", () => {
  it("two words of the HR description leave the HR tile; a giga tile asks once per device; the opening reaches _core/chipPrefs privately", async () => {
    const docs = chipPrefsStore();
    const page = await web.open({ shim: desktopShim(), query: signedInQuery() });
    await nav(page).getByRole("button", { name: "chips" }).click();
    const search = page.getByRole("searchbox", { name: "Search chips" });
    await search.fill("away people");
    await page.getByText("1 chip", { exact: true }).waitFor();
    const tiles = page.locator("[data-tile]");
    expect(await tiles.evaluateAll((els) => els.map((e) => e.getAttribute("data-tile")))).toEqual(["hr"]);
    await search.fill("away nobody");
    await page.getByText("No chips match “away nobody”.").waitFor();

    await search.fill("");
    await page.locator('[data-tile="payslips"]').click();
    const ask = page.getByRole("dialog", { name: "Open Payslips?" });
    await ask.getByText("GIGA", { exact: true }).waitFor();
    await ask.getByRole("button", { name: "Cancel" }).click();
    expect(await page.getByText("inside Payslips").count()).toBe(0);
    await page.locator('[data-tile="payslips"]').click();
    await page.getByRole("dialog", { name: "Open Payslips?" }).getByRole("button", { name: "Open Payslips" }).click();
    await page.getByText("inside Payslips").waitFor();
    expect(await page.locator(".studio-header__title").textContent()).toBe("Payslips");

    // Chips again closes the chip; the second opening goes straight in.
    await nav(page).getByRole("button", { name: "chips" }).click();
    await page.locator('[data-tile="payslips"]').click();
    await page.getByText("inside Payslips").waitFor();
    expect(await page.getByRole("dialog", { name: "Open Payslips?" }).count()).toBe(0);

    const put = await until(() => team.requests("PUT", /\/v1\/plugin-data\/_core\/chipPrefs\//).at(-1));
    expect(put.path).toBe("/v1/plugin-data/_core/chipPrefs/ana");
    const sent = put.json as { body: { sort: string; recent: Record<string, number>; savedAt: number }; acl: unknown };
    expect(sent.acl).toEqual({ mode: "private" });
    expect(sent.body.sort).toBe("category");
    expect(Object.keys(sent.body.recent)).toEqual(["payslips"]);
    expect(docs.has("ana")).toBe(true);
    // One write for the burst of changes.
    expect(team.requests("PUT", /chipPrefs/)).toHaveLength(1);

    // Another page on this device remembers the answer to the giga question.
    await page.reload();
    await nav(page).getByRole("button", { name: "chips" }).click();
    await page.getByRole("button", { name: "Sort: Category" }).click();
    await page.getByRole("menuitem", { name: "Recent" }).click();
    expect(await tiles.evaluateAll((els) => els.map((e) => e.getAttribute("data-tile")))).toEqual(["payslips", "hr", "wiki"]);
    await page.locator('[data-tile="payslips"]').click();
    await page.getByText("inside Payslips").waitFor();
  });

  it("a first write refused under the person's key goes under that key with a random suffix", async () => {
    chipPrefsStore((id) => id === "ana");
    const page = await web.open({ shim: desktopShim(), query: signedInQuery() });
    await nav(page).getByRole("button", { name: "chips" }).click();
    await page.getByRole("button", { name: "Sort: Category" }).click();
    await page.getByRole("menuitem", { name: "A–Z" }).click();
    const puts = await until(() => {
      const p = team.requests("PUT", /chipPrefs/);
      return p.length >= 2 && p;
    });
    expect(puts.map((p) => p.path.replace(/\.[a-z0-9]{6}$/, ".xxxxxx"))).toEqual([
      "/v1/plugin-data/_core/chipPrefs/ana",
      "/v1/plugin-data/_core/chipPrefs/ana.xxxxxx",
    ]);
    expect((puts[1].json as { body: { sort: string } }).body.sort).toBe("az");
  });

  it("shows a waiting tile for an enabled chip not yet here, and offers the server's other chips", async () => {
    chipPrefsStore();
    team.routes.push((r) =>
      r.method === "GET" && r.path === "/v1/modules"
        ? {
            body: {
              modules: [
                { id: "hr", enabled: true, available: true, latestVersion: "1.0.0" },
                { id: "stock", enabled: true, available: true, latestVersion: "2.0.0" },
                { id: "wiki", enabled: false, available: true, latestVersion: "1.0.0" },
                { id: "payslips", enabled: false, available: true, latestVersion: "1.0.0", minAppProtocol: "9.0.0" },
              ],
            },
          }
        : r.method === "PUT" && r.path === "/v1/modules/wiki/state"
          ? { body: { ok: true } }
          : undefined,
    );
    const shim = desktopShim();
    for (const cmd of ["set_active_modules", "install_plugin", "remove_plugin"]) shim.handlers.set(cmd, () => null);
    shim.handlers.set("get_plugins_state", () => []);
    const page = await web.open({ shim, query: signedInQuery() });
    await nav(page).getByRole("button", { name: "chips" }).click();
    const waiting = page.getByRole("button", { name: "stock Waiting for server…" });
    await waiting.waitFor();
    expect(await waiting.isDisabled()).toBe(true);
    const strip = page.getByRole("region", { name: "Available from your team server" });
    await strip.getByText("Update the app to use this module.").waitFor();
    expect(await strip.getByRole("button", { name: "Update required" }).isDisabled()).toBe(true);
    await strip.getByRole("button", { name: "+ Add" }).click();
    await until(() => team.requests("PUT", "/v1/modules/wiki/state").length > 0);
    expect(team.requests("PUT", "/v1/modules/wiki/state")[0].json).toEqual({ enabled: true });
  });

  it("moves through the tiles with the keys; right-click pins a tile to the end of the rail and unpins it", async () => {
    chipPrefsStore();
    const page = await web.open({ shim: desktopShim(), query: signedInQuery() });
    await nav(page).getByRole("button", { name: "chips" }).click();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-tile") ?? document.activeElement?.getAttribute("aria-label"));
    await page.locator('[data-tile="hr"]').waitFor();
    await page.keyboard.press("/");
    expect(await focused()).toBe("Search chips");
    await page.keyboard.press("ArrowDown");
    await until(async () => (await focused()) === "hr");
    // Sections by category: People & HR, Files, Other.
    await page.keyboard.press("ArrowRight");
    await until(async () => (await focused()) === "wiki");
    await page.keyboard.press("End");
    await until(async () => (await focused()) === "payslips");
    expect(await page.locator('[data-tile][tabindex="0"]').getAttribute("data-tile")).toBe("payslips");
    await page.locator('[data-tile="wiki"]').click({ button: "right" });
    await page.getByRole("menu", { name: "Chip actions" }).getByRole("menuitem", { name: "Pin to navigation" }).click();
    await nav(page).getByRole("button", { name: /^Wiki/ }).waitFor();
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("tovel.sidebar.pins") ?? "[]"))).toEqual([
      "hr",
      "flow",
      "flow#docs",
      "flow#dashboards",
      "wiki",
    ]);
    await page.locator('[data-tile="wiki"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: "Unpin from navigation" }).click();
    await nav(page).getByRole("button", { name: /^Wiki/ }).waitFor({ state: "detached" });
  });
});

describe("chips surface from the keyboard", () => {
  it("keys moving on from a tile the pointer focused show the ring; a tile's menu opens from the keyboard; tiles show the chip's badge", async () => {
    chipPrefsStore();
    const page = await web.open({ shim: desktopShim(), query: signedInQuery() });
    await nav(page).getByRole("button", { name: "chips" }).click();
    const hr = page.locator('[data-tile="hr"]');
    await hr.waitFor();
    // The chip's own icon when it has one the kit draws, else its letter.
    expect(await hr.locator(".kit-chip-badge").textContent()).toBe("H");
    expect(await page.locator('[data-tile="wiki"] .kit-chip-badge svg').count()).toBe(1);

    // Pressed and let go off the tile: focused by the pointer, not opened.
    const box = (await hr.boundingBox())!;
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width + 200, box.y + 20);
    await page.mouse.up();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-tile") ?? document.activeElement?.textContent);
    await until(async () => (await focused()) === "hr");
    await page.keyboard.press("ArrowRight");
    await until(async () => (await focused()) === "wiki");
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle);
    expect(ring).not.toBe("none");

    expect(await contextMenuKeys(page, "Chip actions")).toEqual(["Open in new window", "Pin to navigation", "wiki"]);
    await page.keyboard.press("Shift+F10");
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await nav(page).getByRole("button", { name: /^Wiki/ }).waitFor();
  });
});

describe("profile", () => {
  function profileRoutes() {
    team.routes.push((r) => {
      const path = r.path.split("?")[0];
      if (r.method === "GET" && path === "/v1/profiles") return { body: [{ id: "ana", displayName: "Ana Lima", title: "Lead" }, { id: "bo" }] };
      if (r.method === "GET" && path === "/v1/me/skills") return { body: [] };
      if (r.method === "POST" && path === "/v1/me/password") return { status: 204 };
      return undefined;
    });
  }
  async function openProfile(page: Page) {
    await page.getByRole("button", { name: "Profile and company" }).first().click();
    await page.getByRole("menuitem", { name: "My Profile" }).click();
  }

  it("refuses a 3-character password without sending it, and sends a longer one", async () => {
    profileRoutes();
    const page = await web.open({ query: signedInQuery() });
    await openProfile(page);
    await page.getByRole("heading", { name: "Ana Lima" }).waitFor();
    await page.getByText("1 teammate · see who’s in, remote or away.").waitFor();
    // The rail's button and the profile take the initials from the same name.
    expect(await page.locator(".profile-head__avatar").textContent()).toBe("AL");
    await expect.poll(() => page.locator(".os-rail__face").first().textContent()).toBe("AL");
    const card = page.getByRole("region", { name: "Password" });
    await card.getByRole("button", { name: "Change password" }).click();
    await card.getByLabel("Current password").fill("secret1");
    await card.getByLabel("New password").fill("abc");
    await card.getByRole("button", { name: "Save" }).click();
    await card.getByText("New password must be at least 4 characters.").waitFor();
    expect(team.requests("POST", "/v1/me/password")).toHaveLength(0);
    await card.getByLabel("New password").fill("abcd");
    await card.getByRole("button", { name: "Save" }).click();
    await card.getByText("Password changed.").waitFor();
    expect(team.requests("POST", "/v1/me/password").map((r) => r.json)).toEqual([{ oldPassword: "secret1", newPassword: "abcd" }]);
  });

  it("in a cloud company: My forms lists the person's forms and opens one until Back; pay details pair the bank with the account", async () => {
    const org = paintShop("member");
    cloud.rpc.set("my_companies", () => ({ body: [org] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.rpc.set("get_me", () => ({ body: { id: "ana", role: "member", personalEmail: "ana@home.test" } }));
    cloud.rpc.set("list_profiles", () => ({ body: [{ id: "ana", displayName: "Ana Lima" }] }));
    cloud.rpc.set("my_skills", () => ({ body: [] }));
    const pending = { status: "pending", hasBank: true, bankName: "Republic", bankLast4: "4321" };
    cloud.rpc.set("pay_details_call", (a) => ({ body: { status: 200, body: { request: a.p_op === "send" ? pending : null } } }));
    const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    await page.getByLabel("Work email").fill("ana@studio.test");
    await page.getByRole("button", { name: "Email me a code" }).click();
    await page.getByLabel("Code").fill("123456");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await nav(page).waitFor();
    await openProfile(page);
    await page.getByRole("heading", { name: "Ana Lima" }).waitFor();
    const forms = page.getByRole("region", { name: "My forms" });
    await forms.getByRole("button", { name: /Register an employed person with NIS/ }).click();
    await page.getByRole("region", { name: "My forms" }).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Back" }).first().click();
    await forms.waitFor();

    const pay = page.getByRole("region", { name: "My pay details" });
    await pay.getByRole("button", { name: "Add my pay details" }).click();
    await pay.getByLabel("Account number").fill("000123454321");
    await pay.getByText("Fill in the bank and the account number together.").waitFor();
    expect(await pay.getByRole("button", { name: "Send to HR" }).isDisabled()).toBe(true);
    await pay.getByLabel("Bank", { exact: true }).fill("Republic");
    await pay.getByRole("button", { name: "Send to HR" }).click();
    await pay.getByText("Sent to HR. You will hear when it is approved.").waitFor();
    await pay.getByText("Sent to HR: Republic account ending 4321.").waitFor();
    const sent = cloud.requests("POST", "/rest/v1/rpc/pay_details_call").map((r) => r.json);
    expect(sent.at(-1)).toEqual({ p_org: org.org_id, p_op: "send", p_body: { bank: { bankName: "Republic", accountNumber: "000123454321" } } });

    // A save the database refuses says so in words and keeps the form.
    cloud.rpc.set("update_my_details", () => ({ status: 403, body: { code: "42501", message: "permission denied for function update_my_details" } }));
    await page.getByRole("button", { name: "Edit profile" }).click();
    const form = page.getByRole("form", { name: "Edit my profile" });
    await form.getByLabel("Status").fill("Heads down");
    await form.getByRole("button", { name: "Save" }).click();
    await form.getByRole("alert").getByText("You don't have permission to do that.").waitFor();
    expect(await page.locator("body").innerText()).not.toContain("permission denied");
  });

  it("an SVG profile photo is drawn as a 384-pixel JPEG on the dark ground; seven gallery photos keep six", async () => {
    profileRoutes();
    const page = await web.open({ query: signedInQuery() });
    await openProfile(page);
    await page.getByRole("button", { name: "Edit profile" }).click();
    const form = page.getByRole("form", { name: "Edit my profile" });
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect x="0" y="0" width="20" height="20" fill="#ff0000"/></svg>';
    await form.locator("input[type=file]").first().setInputFiles({ name: "me.svg", mimeType: "image/svg+xml", buffer: Buffer.from(svg) });
    await form.getByRole("button", { name: "Remove", exact: true }).waitFor();
    expect(await form.getByText("That image couldn't be read — try a JPG or PNG.").count()).toBe(0);
    const png = pngOf(1200, 600);
    await form.locator("input[type=file][multiple]").setInputFiles(
      Array.from({ length: 7 }, (_, i) => ({ name: `p${i}.png`, mimeType: "image/png", buffer: png })),
    );
    await form.getByText("6/6 · shown on your profile").waitFor();
    await form.getByRole("button", { name: "Save" }).click();
    const [put] = await until(() => {
      const puts = team.requests("PUT", "/v1/profiles/me");
      return puts.length ? puts : null;
    });
    const sent = put.json as { avatarRef: string; photos: string[] };
    expect(sent.avatarRef.startsWith("data:image/jpeg")).toBe(true);
    expect(sent.photos).toHaveLength(6);
    const drawn = await page.evaluate(async ([avatar, photo]) => {
      const load = (src: string) =>
        new Promise<HTMLImageElement>((ok, bad) => {
          const img = new Image();
          img.onload = () => ok(img);
          img.onerror = bad;
          img.src = src;
        });
      const a = await load(avatar);
      const c = document.createElement("canvas");
      c.width = a.width;
      c.height = a.height;
      const ctx = c.getContext("2d")!;
      ctx.drawImage(a, 0, 0);
      const right = Array.from(ctx.getImageData(a.width - 10, 10, 1, 1).data.slice(0, 3));
      const g = await load(photo);
      return { w: a.width, h: a.height, right, gallery: [g.width, g.height] };
    }, [sent.avatarRef, sent.photos[0]] as const);
    expect([drawn.w, drawn.h]).toEqual([384, 192]);
    // The see-through half lies on #101319, not on black.
    drawn.right.forEach((v, i) => expect(Math.abs(v - [0x10, 0x13, 0x19][i])).toBeLessThan(8));
    expect(drawn.gallery).toEqual([900, 450]);
  });

  it("reads as a page: Back at the start of the column, details and skills as labelled values", async () => {
    profileRoutes();
    team.routes.unshift((r) =>
      r.method === "GET" && r.path.split("?")[0] === "/v1/me/skills" ? { body: [{ categoryLabel: "Art", label: "Rigging", tierName: "Senior", tag: "rig" }] } : undefined,
    );
    const page = await web.open({ query: signedInQuery() });
    await openProfile(page);
    await page.getByRole("heading", { name: "Ana Lima" }).waitFor();
    const look = await page.evaluate(() => {
      const back = [...document.querySelectorAll<HTMLElement>(".profile button")].find((b) => b.textContent === "Back")!;
      const card = document.querySelector<HTMLElement>(".profile-card")!.getBoundingClientRect();
      const b = back.getBoundingClientRect();
      const row = document.querySelector<HTMLElement>('.profile-card[aria-label="Details"] dt')!.parentElement!;
      const dt = row.querySelector("dt")!.getBoundingClientRect();
      const dd = row.querySelector("dd")!.getBoundingClientRect();
      const skill = document.querySelector('.profile-card[aria-label="My skills"] li')!;
      return {
        backAtStart: Math.abs(b.left - card.left) < 2,
        backNarrow: b.width < card.width / 3,
        valueBesideLabel: Math.abs(dd.top - dt.top) < 4 && dd.left > dt.right,
        bullet: getComputedStyle(skill).listStyleType,
      };
    });
    expect(look).toEqual({ backAtStart: true, backNarrow: true, valueBesideLabel: true, bullet: "none" });
  });

  it("a list refused with 401 ends the team-server session, and the sign-in screen follows", async () => {
    // Armed once Home and the rail have read theirs.
    let armed = false;
    team.routes.unshift((r) =>
      armed && r.method === "GET" && r.path.split("?")[0] === "/v1/profiles" ? { status: 401, body: { error: "token expired" } } : undefined,
    );
    const page = await web.open({ query: signedInQuery() });
    await page.locator(".home-greeting").waitFor();
    await page.getByRole("button", { name: "Profile and company" }).first().click();
    armed = true;
    await page.getByRole("menuitem", { name: "My Profile" }).click();
    await page.getByRole("button", { name: "Email me a code" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("tovel.server.token"))).toBeNull();
    expect(await page.getByText("token expired").count()).toBe(0);
  });

  it("without any session shows the sign-in gate under its own name", async () => {
    const page = await web.open({ query: { allChips: "1" } });
    await openProfile(page);
    await page.getByRole("heading", { name: "Sign in to use My Profile" }).waitFor();
    await page.getByRole("button", { name: "Back to Home" }).click();
    await page.getByRole("heading", { name: "Sign in to use My Profile" }).waitFor({ state: "detached" });
  });
});

describe("help", () => {
  it("signed out shows the built-in articles and finds one by a word with an accent", async () => {
    const page = await web.open({ query: { allChips: "1" } });
    await nav(page).waitFor();
    await page.getByRole("button", { name: "Help", exact: true }).click();
    await page.getByRole("heading", { name: "Sign in to reach support" }).waitFor();
    for (const s of ["Getting started", "Company Admin", "HR", "Bookkeeping & payroll", "Spaces", "Wiki", "Billing", "Troubleshooting"]) {
      await page.getByRole("region", { name: s, exact: true }).waitFor();
    }
    await page.getByRole("searchbox", { name: "Search help articles" }).fill("diagnóstics");
    await page.getByRole("button", { name: "What diagnostics are, and why we ask" }).click();
    await page.getByRole("heading", { name: "What diagnostics are, and why we ask" }).waitFor();
    await page.getByRole("button", { name: "← All help articles" }).click();
    await page.getByRole("searchbox", { name: "Search help articles" }).fill("zebra");
    await page.getByText("Nothing matches “zebra”.").waitFor();
  });

  const org = paintShop("member");
  function companyCloud() {
    cloud.rpc.set("my_companies", () => ({ body: [org] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.rpc.set("my_support_tickets", () => ({ body: [] }));
    cloud.rpc.set("support_desk_info", () => ({ body: {} }));
  }
  async function signInToHelp() {
    const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    await page.getByLabel("Work email").fill("ana@studio.test");
    await page.getByRole("button", { name: "Email me a code" }).click();
    await page.getByLabel("Code").fill("123456");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await nav(page).waitFor();
    await page.getByRole("button", { name: "Help", exact: true }).click();
    return page;
  }
  const rpcCalls = (name: string) => cloud.requests("POST", `/rest/v1/rpc/${name}`).map((r) => r.json as Record<string, any>);

  it("sends a request without the file that is too large, with redacted diagnostics, then attaches the rest", async () => {
    companyCloud();
    cloud.rpc.set("support_desk_info", () => ({ body: { targets: { normal: { firstResponseMins: 1080, businessHours: true } } } }));
    cloud.rpc.set("support_create_ticket", () => ({ body: { id: "t1", number: 12, diagnostics_code: "D-7" } }));
    cloud.rpc.set("support_attach", () => ({ body: null }));
    const page = await signInToHelp();
    await page.evaluate(() => console.error("stream failed https://team.test/v1/stream?token=abc.def.ghi"));
    const form = page.getByRole("form", { name: "Start a request" });
    await form.getByText("It's getting in the way We usually reply within 2 business days.").waitFor();
    await form.getByLabel("Subject").fill("  Invoice won't send ");
    await form.getByLabel("What happened?").fill("It stays grey.");
    await form.locator("input[type=file]").setInputFiles([
      { name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(5 * 1024 * 1024, 1) },
      { name: "log.txt", mimeType: "text/plain", buffer: Buffer.from("hello") },
    ]);
    await form.getByText("big.png is over 4 MB.").waitFor();
    expect(await form.getByRole("list", { name: "Files" }).textContent()).toContain("log.txt 5 B");
    await form.getByRole("button", { name: "Send request" }).click();
    await page.getByText("Your request number is #12. We'll reply here and by email. Diagnostics D-7 are attached.").waitFor();
    const [created] = rpcCalls("support_create_ticket");
    expect(created.p_org).toBe(org.org_id);
    expect(created.p_ticket).toMatchObject({
      subject: "Invoice won't send",
      body: "It stays grey.",
      chip: null,
      priority: "normal",
      kind: "support",
      topic: "not_working",
      contact: { method: "email", whatsapp: null },
    });
    const logs: string[] = created.p_ticket.diagnostics.logs;
    expect(logs.some((l) => l.includes("stream?token=[redacted]"))).toBe(true);
    expect(JSON.stringify(created)).not.toContain("abc.def.ghi");
    expect(rpcCalls("support_attach").map((a) => [a.p_id, a.p_name, a.p_data])).toEqual([["t1", "log.txt", "aGVsbG8="]]);
  });

  it("a solved request has no reply box and offers a reopen; the service notice bar stays dismissed for the session", async () => {
    companyCloud();
    const row = { id: "t9", number: 9, subject: "Export stuck", status: "solved", topic: "data", kind: "support", mine: true, updatedAt: "2026-02-01T10:00:00Z" };
    cloud.rpc.set("my_support_tickets", () => ({ body: [row] }));
    cloud.rpc.set("my_support_ticket", () => ({
      body: { ...row, createdAt: "2026-02-01T09:00:00Z", messages: [{ id: "m1", author: "Ana", at: "2026-02-01T09:00:00Z", body: "It hangs" }], canReopen: true },
    }));
    cloud.rpc.set("support_set_status", () => ({ body: null }));
    const notice = { id: "n1", updatedAt: "2026-02-01T00:00:00Z", kind: "incident", impact: "major", status: "identified", title: "Slow exports", message: "We're on it." };
    cloud.rpc.set("my_account_state", () => ({ body: { userBlocked: false, company: { orgId: org.org_id, name: "Paint Shop", slug: "paint", role: "member", notice } } }));
    const page = await signInToHelp();
    const bar = page.getByRole("status", { name: "Service notice" });
    await bar.getByText("Issue identified: Slow exports. We're on it.").waitFor();
    await page.getByRole("tab", { name: /^my requests \(1\)/ }).click();
    await page.getByRole("button", { name: "Closed (1)" }).click();
    await page.getByRole("button", { name: /#9 Export stuck/ }).click();
    await page.getByText("It hangs").waitFor();
    expect(await page.getByLabel("Reply").count()).toBe(0);
    await page.getByRole("button", { name: "Reopen request" }).click();
    await until(() => rpcCalls("support_set_status").length > 0);
    expect(rpcCalls("support_set_status")).toEqual([{ p_id: "t9", p_action: "reopen" }]);

    await bar.getByRole("button", { name: "Dismiss" }).click();
    await bar.waitFor({ state: "detached" });
    await page.reload();
    await nav(page).waitFor();
    await page.getByRole("button", { name: "Help", exact: true }).click();
    // The surface still points at the notice; the bar above the hub is gone.
    await page.getByRole("button", { name: "Issue identified: Slow exports. We're on it." }).waitFor();
    expect(await page.getByRole("status", { name: "Service notice" }).count()).toBe(0);
  });

  it("the access-ended screen's Contact support sends the contact form for the company the person left", async () => {
    cloud.rpc.set("my_companies", () => ({ body: [{ ...org, role: "alumni" }] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.rpc.set("my_account_state", () => ({ body: { userBlocked: false, company: { orgId: org.org_id, name: "Paint Shop", slug: "paint", role: "alumni" } } }));
    cloud.rpc.set("support_create_ticket", () => ({ body: { id: "t2", number: 31 } }));
    const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    await page.getByLabel("Work email").fill("ana@studio.test");
    await page.getByRole("button", { name: "Email me a code" }).click();
    await page.getByLabel("Code").fill("123456");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("heading", { name: "You've left Paint Shop" }).waitFor();
    await page.getByRole("button", { name: "Contact support" }).click();
    const dialog = page.getByRole("dialog", { name: "Contact support" });
    await dialog.getByLabel("Subject").fill("My last payslip");
    await dialog.getByLabel("What happened?").fill("It is missing.");
    await dialog.getByRole("button", { name: "Send to support" }).click();
    await dialog.getByText("Thanks, we've got it. Your request number is #31. We'll reply here and by email.").waitFor();
    const [sent] = rpcCalls("support_create_ticket");
    expect(sent.p_org).toBe(org.org_id);
    expect(sent.p_ticket).toMatchObject({ subject: "My last payslip", kind: "support", priority: "normal" });
    expect(sent.p_ticket.diagnostics.app.mode).toBe("web");
  });

  it("a help page keeps no script, onclick, http image, svg link or base element", async () => {
    companyCloud();
    cloud.rpc.set("help_books", () => ({ body: [{ id: "b", sections: [{ title: "Basics", articles: [{ id: "p1", title: "A page with everything" }] }] }] }));
    cloud.rpc.set("help_page", () => ({
      body: {
        title: "A page with everything",
        updatedAt: "2026-02-01",
        html:
          '<base href="https://elsewhere.test/"><p>Hello</p><script>window.__ran = 1</script>' +
          '<p onclick="window.__ran = 2">Click me</p><img src="http://plain.test/a.png"><img src="https://safe.test/b.png">' +
          '<svg><a href="https://svg.test/"><text>svg link</text></a></svg><a href="https://ok.test/">fine link</a>',
      },
    }));
    const page = await signInToHelp();
    await page.getByRole("tab", { name: "help articles", exact: true }).click();
    await page.getByRole("button", { name: "A page with everything" }).click();
    await page.getByText("Click me").waitFor();
    const body = page.locator(".help-page__body");
    const seen = await body.evaluate((el) => ({
      html: el.innerHTML,
      bad: el.querySelectorAll("script, base, svg, [onclick], img[src^='http:']").length,
      images: Array.from(el.querySelectorAll("img")).map((i) => i.getAttribute("src")),
      links: Array.from(el.querySelectorAll("a")).map((a) => [a.getAttribute("href"), a.getAttribute("target"), a.getAttribute("rel")]),
      ran: (window as unknown as { __ran?: number }).__ran ?? null,
      base: document.querySelectorAll("base").length,
    }));
    expect(seen.bad).toBe(0);
    expect(seen.html).not.toContain("svg link");
    expect(seen.images).toEqual(["https://safe.test/b.png"]);
    expect(seen.links).toEqual([["https://ok.test/", "_blank", "noopener noreferrer"]]);
    expect(seen.ran).toBeNull();
    expect(seen.base).toBe(0);
  });
});
