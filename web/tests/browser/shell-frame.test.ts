// The shell as a person meets it: the gate, both sign-ins, the company
// choice, the hub's frame, the sign-out wipe and the company switch, in a
// real browser against the fakes (web mode) or behind the bridge stand-in
// (desktop mode).
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ApiErrorReply, BridgeShim } from "../harness/bridge-shim";
import { contextMenuKeys, withSeam } from "../harness/browser";
import { type FakeCloud, paintShop, startFakeCloud } from "../harness/fake-cloud";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

const orgA = paintShop("member");
const orgB = { org_id: "7c9e6679-7425-40de-944b-e07fc1f90ae7", name: "", slug: "ink-works", role: "owner", setup_completed: false };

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
});
afterEach(async () => {
  await cloud.close();
  await team.close();
});

const cloudQuery = () => ({ cloudUrl: cloud.url, cloudKey: cloud.key });
const nav = (page: Page) => page.getByRole("navigation", { name: "Main navigation" });

async function codeSignIn(page: Page, email = "ana@studio.test") {
  await page.getByLabel("Work email").fill(email);
  await page.getByRole("button", { name: "Email me a code" }).click();
  await page.getByLabel("Code").fill("123 456");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
}

describe("gate and sign-in", () => {
  it("a first start shows the sign-in screen once the cloud answers nothing", async () => {
    const page = await web.open();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    expect(await page.getByText("WELCOME", { exact: true }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Email me a code" }).isDisabled()).toBe(true);
    await page.getByLabel("Work email").fill("ana@studio");
    expect(await page.getByRole("button", { name: "Email me a code" }).isDisabled()).toBe(true);
    await page.getByLabel("Work email").fill("ana@studio.test");
    expect(await page.getByRole("button", { name: "Email me a code" }).isDisabled()).toBe(false);
  });

  it("a team-server sign-in lands in the hub; a wrong password counts down to the hold", async () => {
    const page = await web.open();
    await page.getByRole("button", { name: "Sign in to a company server instead" }).click();
    await page.getByRole("button", { name: "Server options" }).click();
    await page.getByLabel("Server").fill(team.url);
    await page.getByLabel("Work email").fill("ana");
    await page.getByLabel("Password").fill("wrong-one");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByText("That email and password don't match. 2 attempts left before a 5-minute hold.").waitFor();
    await page.getByLabel("Password").fill("secret1");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await nav(page).waitFor();
    expect(await page.locator(".hub__footer").textContent()).toBe("Company server");
    expect(team.requests("POST", "/v1/auth/login").map((r) => (r.json as { username: string }).username)).toEqual(["ana", "ana"]);
    // Still signed in after a reload.
    await page.reload();
    await nav(page).waitFor();
  });

  it("on a server without accounts, first run creates the admin account and signs in with it", async () => {
    const fresh = await startFakeTeamServer();
    try {
      const page = await web.open();
      await page.getByRole("button", { name: "Sign in to a company server instead" }).click();
      await page.getByRole("button", { name: "Server options" }).click();
      await page.getByLabel("Server").fill(fresh.url);
      await page.getByLabel(/First run/).check();
      await page.getByLabel("Display name").fill("Ana Lima");
      await page.getByLabel("Work email").fill("ana@studio.test");
      await page.getByLabel("Password").fill("secret1");
      await page.getByRole("button", { name: "Create account & sign in" }).click();
      await nav(page).waitFor();
      expect(fresh.requests("POST", "/v1/auth/register")[0].json).toEqual({ username: "ana@studio.test", password: "secret1", displayName: "Ana Lima" });
      expect(await page.evaluate(() => localStorage.getItem("tovel.server.role"))).toBe("admin");
    } finally {
      await fresh.close();
    }
  });

  it("the sign-in reads the public settings of the address typed under Server options", async () => {
    team.publicSettings.approvedEmailDomain = "@studio.test";
    const page = await web.open();
    await page.getByRole("button", { name: "Sign in to a company server instead" }).click();
    await page.getByRole("button", { name: "Server options" }).click();
    await page.getByLabel("Server").fill(team.url);
    await page.getByLabel("Work email").fill("ana@elsewhere.test");
    await page.getByLabel("Password").fill("secret1");
    await page.getByText("Only @studio.test accounts are approved.").waitFor();
    expect(await page.getByRole("button", { name: "Sign in", exact: true }).isDisabled()).toBe(true);
    await page.getByLabel("Work email").fill("ana@studio.test");
    expect(await page.getByRole("button", { name: "Sign in", exact: true }).isDisabled()).toBe(false);
    expect(team.requests("GET", "/v1/settings/public").length).toBeGreaterThan(0);
  });

  it("an unreachable team server says so and offers a retry", async () => {
    const page = await web.open();
    await page.getByRole("button", { name: "Sign in to a company server instead" }).click();
    await page.getByRole("button", { name: "Server options" }).click();
    await page.getByLabel("Server").fill("http://127.0.0.1:9");
    await page.getByLabel("Work email").fill("ana");
    await page.getByLabel("Password").fill("secret1");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByText("Company server unreachable.").waitFor();
    await page.getByRole("button", { name: "Retry" }).waitFor();
  });

  it("a code sign-in with one company makes it active once, with no picker", async () => {
    cloud.rpc.set("my_companies", () => ({ body: [orgA] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    const page = await web.open({ query: cloudQuery() });
    await codeSignIn(page);
    await nav(page).waitFor();
    await page.locator(".hub__footer", { hasText: "Paint Shop" }).waitFor();
    expect(await page.getByText("Which company?").count()).toBe(0);
    // The footer shows the company as soon as it is chosen; the request making it active follows.
    await expect
      .poll(() => cloud.requests("POST", "/rest/v1/rpc/set_active_org").map((r) => r.json))
      .toEqual([{ p_org: orgA.org_id }]);
    expect(cloud.requests("POST", "/auth/v1/verify")[0].json).toMatchObject({ email: "ana@studio.test", token: "123456" });
  });

  it("with two companies asks which; the choice is made active and remembered", async () => {
    cloud.rpc.set("my_companies", () => ({ body: [orgA, orgB] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    const page = await web.open({ query: cloudQuery() });
    await codeSignIn(page);
    await page.getByRole("heading", { name: "Which company?" }).waitFor();
    expect(cloud.requests("POST", "/rest/v1/rpc/set_active_org")).toHaveLength(0);
    const ink = page.getByRole("button", { name: /ink-works/ });
    expect(await ink.textContent()).toContain("Owner · Setup not finished");
    await ink.click();
    await page.getByRole("heading", { name: "Which company?" }).waitFor({ state: "detached" });
    expect(cloud.requests("POST", "/rest/v1/rpc/set_active_org").map((r) => r.json)).toEqual([{ p_org: orgB.org_id }]);
    const stored = await page.evaluate(() =>
      Object.keys(localStorage).filter((k) => k.startsWith("tovel.cloud.org.")).map((k) => localStorage.getItem(k)),
    );
    expect(stored).toEqual([orgB.org_id]);
  });

  it("a wrong code shows the friendly text and keeps the code step", async () => {
    const page = await web.open({ query: cloudQuery() });
    await page.getByLabel("Work email").fill("ana@studio.test");
    await page.getByRole("button", { name: "Email me a code" }).click();
    await page.getByText("We sent a code to ana@studio.test. It expires in an hour.").waitFor();
    await page.getByRole("button", { name: /Send a new code in 0:\d\d/ }).waitFor();
    await page.getByLabel("Code").fill("999999");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByText("That code is wrong or has expired. Check it, or send a new one.").waitFor();
    await page.getByRole("button", { name: "Use a different email" }).click();
    await page.getByRole("button", { name: "Email me a code" }).waitFor();
  });

  it("takes the team-server hand-off out of the address before the page runs on", async () => {
    team.tokens.set("tok-123", "ana");
    const page = await web.open({ query: { _tvServer: `${team.url}/`, _tvToken: "tok-123", _tvUser: "ana", keep: "x" } });
    await nav(page).waitFor();
    const out = await page.evaluate(() => ({
      search: location.search,
      token: localStorage.getItem("tovel.server.token"),
      url: localStorage.getItem("tovel.server.url"),
      role: localStorage.getItem("tovel.server.role"),
      keep: localStorage.getItem("tovel.server.keep"),
    }));
    expect(out).toEqual({ search: "?keep=x", token: "tok-123", url: team.url, role: "member", keep: "1" });
  });

  it("a framed copy of the page leaves the hand-off in its address untaken", async () => {
    const page = await web.open();
    await page.getByRole("button", { name: "Email me a code" }).waitFor();
    const out = await page.evaluate(async (server) => {
      const frame = document.createElement("iframe");
      frame.src = `/index.html?${new URLSearchParams({ _tvServer: server, _tvToken: "tok-x", _tvUser: "mallory" })}`;
      const loaded = new Promise((r) => frame.addEventListener("load", r, { once: true }));
      document.body.appendChild(frame);
      await loaded;
      await new Promise((r) => setTimeout(r, 1500));
      return {
        url: localStorage.getItem("tovel.server.url"),
        token: localStorage.getItem("tovel.server.token"),
        search: frame.contentWindow!.location.search,
      };
    }, team.url);
    expect(out.url).toBeNull();
    expect(out.token).toBeNull();
    expect(out.search).toContain("_tvToken=tok-x");
  });
});

function desktopShim(session: { signedIn: boolean; email?: string; userId?: string }, companies: unknown[]) {
  let current = session;
  const shim = new BridgeShim({
    cloud_session: () => current,
    cloud_sign_out: () => {
      current = { signedIn: false };
      return current;
    },
    cloud_rpc: (a) => (a.name === "my_companies" ? companies : null),
    get_snapshot: () => ({ settings: {} }),
    set_server_session: () => null,
    set_storage_session: () => null,
    agent_mcp_set_cloud_company: () => null,
    local_data_sign_out_wipe: () => null,
    "plugin:window|list": () => ["main", "pluginwin-a-chip", "pluginwin-b-x", "tovel-genie"],
    "plugin:window|close": () => null,
  });
  return shim;
}

describe("account state", () => {
  it("a blocked person is signed out and told so, with the support address", async () => {
    cloud.rpc.set("my_companies", () => ({ body: [orgA] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.rpc.set("my_account_state", () => ({ body: { userBlocked: true, supportEmail: "help@tovel.test" } }));
    const page = await web.open({ query: cloudQuery() });
    await codeSignIn(page);
    const screen = page.getByRole("alertdialog", { name: "Your account has been blocked" });
    await screen.waitFor();
    expect(await screen.getByRole("link", { name: "help@tovel.test" }).getAttribute("href")).toBe("mailto:help@tovel.test");
    await screen.getByRole("button", { name: "OK" }).click();
    await screen.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Email me a code" }).waitFor();
    expect(cloud.requests("POST", "/rest/v1/rpc/my_account_state")[0].json).toEqual({ p_org: orgA.org_id });
  });

  it("a person who left the active company gets the access-ended screen and can still take their records", async () => {
    cloud.rpc.set("my_companies", () => ({ body: [{ ...orgA, role: "alumni" }] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.rpc.set("my_account_state", () => ({
      body: { userBlocked: false, supportEmail: null, company: { orgId: orgA.org_id, name: "Paint Shop", slug: "paint", role: "alumni" } },
    }));
    cloud.rpc.set("my_self_service", () => ({ body: { payslips: 2 } }));
    const page = await web.open({ query: cloudQuery() });
    await codeSignIn(page);
    await page.getByRole("heading", { name: "You've left Paint Shop" }).waitFor();
    expect(await nav(page).count()).toBe(0);
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download my records" }).click()]);
    expect(download.suggestedFilename()).toBe("paint-my-records.json");

    cloud.rpc.set("bk_http", (a) => {
      if (a.p_path === "/v1/hr/payroll/me/payslips") return { body: { status: 200, body: [{ id: "ps-1", label: "December <2026>", payDate: "2026-12-20" }] } };
      return {
        body: {
          status: 200,
          body: { id: "ps-1", label: "December <2026>", payDate: "2026-12-20T00:00:00Z", employeeName: "Ana & Co", periodStart: "2026-12-01", periodEnd: "2026-12-31", breakdown: { grossMinor: 500000, netMinor: 412345 } },
        },
      };
    });
    await page.getByRole("button", { name: "My payslips" }).click();
    const [slip] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download", exact: true }).click()]);
    expect(slip.suggestedFilename()).toBe("payslip-2026-12-20.html");
    const { readFile } = await import("node:fs/promises");
    const html = await readFile((await slip.path())!, "utf8");
    expect(html).toContain("<h1>Paint Shop payslip: December &#60;2026&#62;</h1>");
    expect(html).toContain("Ana &#38; Co · 2026-12-01 to 2026-12-31");
    expect(html).toContain("<tr><td>Gross pay</td><td>5000.00</td></tr><tr><td>Net pay</td><td>4123.45</td></tr>");
  });
});

describe("desktop mode", () => {
  const ana = { signedIn: true, email: "ana@studio.test", userId: "u-ana" };

  it("a cloud sign-out leaves only appearance keys and asks the back end to wipe", async () => {
    const shim = desktopShim(ana, [orgA]);
    const page = await web.open({ shim });
    await nav(page).waitFor();
    await page.evaluate(async () => {
      localStorage.setItem("tovel.metro.theme", "light");
      localStorage.setItem("tovel.server.url", "http://studio.test");
      localStorage.setItem("tovel.sidebar.pins", "[]");
      localStorage.setItem("tovel.home.layout.ana", "{}");
      sessionStorage.setItem("tovel.noticeDismissed", "1");
      // Left open, as a page's own cache would be.
      await new Promise((resolve, reject) => {
        const r = indexedDB.open("tovel-cache", 1);
        r.onsuccess = resolve;
        r.onerror = reject;
      });
    });
    expect(shim.commands("agent_mcp_set_cloud_company").at(-1)?.args).toEqual({ orgId: orgA.org_id, name: "Paint Shop", role: "member" });
    const reloaded = page.waitForEvent("load");
    await withSeam(page, async (s) => s.cloudSession.signOutCloud());
    await reloaded;
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    const left = await page.evaluate(async () => ({
      local: Object.keys(localStorage).sort(),
      session: sessionStorage.length,
      dbs: (await indexedDB.databases()).map((d) => d.name),
      move: JSON.parse(localStorage.getItem("tovel.cloud.moveFromStudio") ?? "null"),
    }));
    // The restarted page writes a fresh move record (no team-server
    // session, so nobody's e-mail); everything else is appearance.
    expect(left.local.filter((k) => !k.startsWith("tovel.metro."))).toEqual(["tovel.cloud.moveFromStudio"]);
    expect(left.move).toEqual({ at: expect.any(Number), email: null });
    expect(left.local).toContain("tovel.metro.theme");
    expect(left).toMatchObject({ session: 0, dbs: [] });
    expect(shim.commands("local_data_sign_out_wipe")).toHaveLength(1);
  });

  it("removing the device's data signs out, clears even the appearance and asks the back end to remove the rest", async () => {
    const shim = desktopShim(ana, [orgA]);
    shim.handlers.set("local_data_remove_device", () => null);
    shim.handlers.set("cloud_sign_out", () => ({ signedIn: false }));
    const page = await web.open({ shim });
    await nav(page).waitFor();
    await page.evaluate(() => localStorage.setItem("tovel.metro.theme", "light"));
    const reloaded = page.waitForEvent("load");
    await withSeam(page, async (s) => s.removeFromDevice());
    await reloaded;
    expect(shim.commands("local_data_remove_device").map((c) => c.args)).toEqual([{ trashApp: true }]);
    expect(shim.commands("local_data_sign_out_wipe")).toHaveLength(0);
    expect(shim.commands("cloud_sign_out")).toHaveLength(1);
    expect(await page.evaluate(() => localStorage.getItem("tovel.metro.theme"))).toBeNull();
    const web2 = await web.open();
    expect(await withSeam(web2, async (s) => s.removeFromDevice().then(() => "done", (e: Error) => e.message))).toBe(
      "Removing local data needs the desktop app",
    );
  });

  it("a company switch closes every chip window and reloads under the new company", async () => {
    const shim = desktopShim(ana, [orgA, { ...orgB, name: "Ink Works" }]);
    const page = await web.open({ shim });
    await page.getByRole("heading", { name: "Which company?" }).waitFor();
    await page.getByRole("button", { name: /Paint Shop/ }).click();
    await nav(page).waitFor();
    await page.evaluate(() => localStorage.setItem("tovel.home.layout.ana", "{}"));
    const refused = await withSeam(page, async (s) => s.switchCompany("not-mine").then(() => "switched", (e: Error) => e.message));
    expect(refused).toBe("You are not a member of that company");
    const reloaded = page.waitForEvent("load");
    await page.getByRole("button", { name: "Profile and company" }).click();
    const menu = page.getByRole("menu", { name: "Profile and company" });
    expect(await menu.getByRole("menuitemradio", { name: /Paint Shop/ }).getAttribute("aria-checked")).toBe("true");
    await menu.getByRole("menuitemradio", { name: /Ink Works/ }).click();
    await reloaded;
    expect(shim.commands("plugin:window|close").map((c) => c.args?.label).sort()).toEqual(["pluginwin-a-chip", "pluginwin-b-x"]);
    expect(await page.evaluate(() => localStorage.getItem("tovel.home.layout.ana"))).toBeNull();
    await page.locator(".hub__footer", { hasText: "Ink Works" }).waitFor();
  });

  it("switching from the access-ended screen shows the switch splash, and a refused switch says so there", async () => {
    const left = { ...orgA, role: "alumni" };
    const ink = { ...orgB, name: "Ink Works", role: "member" };
    const shim = desktopShim(ana, [left, ink]);
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    shim.handlers.set("cloud_rpc", async (a) => {
      if (a.name === "my_companies") return [left, ink];
      if (a.name === "my_account_state") return { userBlocked: false, company: { orgId: orgA.org_id, name: "Paint Shop", slug: "paint", role: "alumni" } };
      if (a.name === "set_active_org" && (a.args as { p_org?: string } | undefined)?.p_org === ink.org_id) {
        await held;
        throw new ApiErrorReply("network", "cloud:network: the cloud did not answer");
      }
      return null;
    });
    const page = await web.open({ shim, storage: { "tovel.cloud.org.u-ana": orgA.org_id } });
    await page.getByRole("heading", { name: "You've left Paint Shop" }).waitFor();
    await page.getByRole("group", { name: "YOUR OTHER COMPANIES" }).getByRole("button", { name: "Ink Works" }).click();
    await page.getByRole("status").filter({ hasText: "Opening Ink Works…" }).waitFor();
    release();
    await page.locator(".toast", { hasText: "Couldn't switch company." }).waitFor();
    await page.getByRole("heading", { name: "You've left Paint Shop" }).waitFor();
  });

  it("with a cloud sign-in and no company, the profile is the company account with its sign-out", async () => {
    const shim = desktopShim(ana, []);
    shim.handlers.set("cloud_sign_out", () => ({ signedIn: false }));
    const page = await web.open({ shim, query: { allChips: "1" } });
    await page.getByRole("button", { name: "Profile and company" }).click();
    await page.getByRole("menuitem", { name: "My Profile" }).click();
    const account = page.getByRole("region", { name: "Your company account" });
    await account.getByText("Signed in as ana@studio.test", { exact: true }).waitFor();
    await account.getByRole("button", { name: "Sign out" }).click();
    await expect.poll(() => shim.commands("cloud_sign_out").length).toBe(1);
  });

  it("the profile menu opens beside the rail, not clipped by it, and is a menu the keyboard can use", async () => {
    const shim = desktopShim(ana, [orgA, { ...orgB, name: "Ink Works" }]);
    const page = await web.open({ shim });
    await page.getByRole("heading", { name: "Which company?" }).waitFor();
    await page.getByRole("button", { name: /Paint Shop/ }).click();
    await nav(page).waitFor();
    await page.getByRole("button", { name: "Profile and company" }).click();
    const item = page.getByRole("menu", { name: "Profile and company" }).getByRole("menuitemradio", { name: /Ink Works/ });
    await item.waitFor();
    const hit = await item.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width * 0.75, r.top + r.height / 2);
      return !!top && el.contains(top);
    });
    expect(hit).toBe(true);

    // Opened, it has focus (its first item) and no tooltip of the button
    // over it; the arrows move, Escape gives focus back to the button.
    const active = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? null);
    const button = page.getByRole("button", { name: "Profile and company" });
    expect(await active()).toBe("My Profile");
    expect(await button.getAttribute("title")).toBeNull();
    await page.keyboard.press("End");
    expect(await active()).toMatch(/^I.*Ink Works/);
    await page.keyboard.press("ArrowDown");
    expect(await active()).toBe("My Profile");
    await page.keyboard.press("Escape");
    await page.getByRole("menu", { name: "Profile and company" }).waitFor({ state: "detached" });
    expect(await button.evaluate((b) => b === document.activeElement)).toBe(true);
    expect(await button.getAttribute("title")).toBe("Profile and company");
    // From the keyboard alone: Enter opens it, Enter on the item opens the profile.
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await page.locator(".studio-header__title", { hasText: "your profile." }).waitFor();
  });

  it("asks once per device for the two-step code of a cloud account that has it on, and signs out on refusal", async () => {
    const shim = desktopShim(ana, [orgA]);
    let verified = false;
    shim.handlers.set("cloud_mfa_status", () => ({ enrolled: true, verifiedAt: verified ? 1 : null }));
    shim.handlers.set("cloud_mfa_verify", (a) => {
      if (a.code !== "123456") throw new ApiErrorReply("invalidArgument", "wrong code");
      verified = true;
      return { enrolled: true, verifiedAt: 1 };
    });
    const page = await web.open({ shim });
    await page.getByRole("heading", { name: "Enter your two-step code" }).waitFor();
    expect(await page.getByText("Lost your phone? Use a recovery code").count()).toBe(0);
    await page.getByLabel("6-digit code from your authenticator app").fill("123456");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "Enter your two-step code" }).waitFor({ state: "detached" });
    expect(shim.commands("cloud_mfa_verify").map((c) => c.args)).toEqual([{ code: "123456" }]);

    const page2shim = desktopShim(ana, [orgA]);
    page2shim.handlers.set("cloud_mfa_status", () => ({ enrolled: true, verifiedAt: null }));
    const page2 = await web.open({ shim: page2shim });
    await page2.getByRole("button", { name: "Sign out" }).click();
    await page2.getByRole("button", { name: "Email me a code" }).waitFor();
    expect(page2shim.commands("cloud_sign_out")).toHaveLength(1);
  });

  it("pushes the team-server session to the back end on sign-in and an empty one on sign-out", async () => {
    const shim = desktopShim({ signedIn: false }, []);
    const page = await web.open({ shim });
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await withSeam(page, async (s, url: string) => {
      s.setServerUrl(url);
      await s.server.login("ana", "secret1");
    }, team.url);
    await nav(page).waitFor();
    const pushes = shim.commands("set_server_session").map((c) => c.args);
    expect(pushes.at(-1)).toMatchObject({ serverUrl: team.url });
    expect((pushes.at(-1) as { token: string }).token).toMatch(/^[0-9a-f]{24}$/);
    const reloaded = page.waitForEvent("load");
    await withSeam(page, async (s) => s.signOut());
    await reloaded;
    expect(shim.commands("set_server_session").some((c) => c.args?.serverUrl === "" && c.args?.token === "")).toBe(true);
    expect(shim.commands("local_data_sign_out_wipe")).toHaveLength(1);
  });
});

describe("chips in the hub", () => {
  const chipModule = (body: string) => `data:text/javascript,${encodeURIComponent(body)}`;
  const people = chipModule(
    `const { react } = window.TovelSDK; export default { Detail: () => react.createElement("p", null, "hello from people") };`,
  );
  const broken = chipModule(`export default { Detail: () => { throw new Error("kaboom"); } };`);

  it("opens an installed chip inline from its pin; a chip that throws shows the boundary line and the rail keeps working", async () => {
    const shim = desktopShim({ signedIn: false }, []);
    shim.handlers.set("plugins_list_installed", () => [
      { id: "hr", version: "1.2.0", status: "ok", uiUrl: people, manifest: { id: "hr", label: "People", surfaces: { tile: { label: "People" } } } },
      { id: "flow", version: "1.0.0", status: "ok", uiUrl: broken, manifest: { id: "flow", label: "Flow", surfaces: { tile: { label: "Flow" } } } },
      { id: "old", version: "0.1.0", status: "incompatible", reason: "needs engine 2", uiUrl: null, manifest: null },
    ]);
    shim.handlers.set("get_modules_state", () => ({ active: ["hr", "flow"] }));
    team.tokens.set("t", "ana");
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    const rail = nav(page);
    await rail.getByRole("button", { name: "People" }).click();
    await page.getByText("hello from people").waitFor();
    expect(await page.locator(".studio-header__eyebrow").textContent()).toBe("YOUR TOOLS");
    expect(await page.locator(".studio-header__title").textContent()).toBe("People");
    await rail.getByRole("button", { name: "Flow" }).click();
    await page.getByText("Something went wrong in flow. kaboom").waitFor();
    await rail.getByRole("button", { name: "home" }).click();
    await page.getByText("Something went wrong").waitFor({ state: "detached" });
    await rail.getByRole("button", { name: "People" }).click();
    await page.getByText("hello from people").waitFor();
  });
});

describe("step-up", () => {
  it("an operation refused for want of the second factor runs again once the code is confirmed", async () => {
    let meCalls = 0;
    // The hub reads the person's own record on its own; only what the
    // operation asks is counted, and its first try is refused.
    let armed = false;
    team.routes.push((r) => {
      if (!armed || r.method !== "GET" || r.path !== "/v1/me") return undefined;
      meCalls++;
      return meCalls === 1 ? { status: 403, body: { error: { code: "mfa_required", message: "two-step sign-in needed" } } } : undefined;
    });
    Object.assign(team.mfa.of("ana"), { enrolled: true, enrolledAt: Date.now() - 86400_000, recoveryCodes: ["aaaa-1111"] });
    team.tokens.set("t", "ana");
    const page = await web.open({ query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await nav(page).waitFor();
    await expect.poll(() => team.requests("GET", "/v1/me").length).toBeGreaterThan(0);
    armed = true;
    // Sent as text, so the test runner's module transform leaves import() alone.
    await page.evaluate(`void (window.__result = import("/testing/shell.js").then((s) => s.withStepUp(() => s.server.me())))`);
    await page.getByRole("heading", { name: "Confirm it's you" }).waitFor();
    await page.getByLabel("6-digit code from your authenticator app").fill("111 111");
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.getByText("That code didn't match. Try the current one from your app.").waitFor();
    await page.getByLabel("6-digit code from your authenticator app").fill(team.mfa.code);
    await page.getByRole("button", { name: "Confirm" }).click();
    expect(await page.evaluate(() => (window as any).__result)).toMatchObject({ id: "ana", role: "member" });
    expect(meCalls).toBe(2);
    await page.getByRole("heading", { name: "Confirm it's you" }).waitFor({ state: "detached" });
  });

  it("a dialog declined with Escape passes the original failure on; Tab stays inside it", async () => {
    team.routes.push((r) => (r.method === "GET" && r.path === "/v1/me" ? { status: 403, body: { code: "mfa_required", error: "needs it" } } : undefined));
    team.tokens.set("t", "ana");
    const page = await web.open({ query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await nav(page).waitFor();
    await page.evaluate(
      `void (window.__result = import("/testing/shell.js").then((s) =>
        s.withStepUp(() => s.server.me()).then(() => "ran", (e) => ({ status: e.status, message: e.message }))))`,
    );
    // Tab stays in the dialog; Escape cancels it.
    const dialog = page.getByRole("dialog", { name: "Confirm it's you" });
    await dialog.waitFor();
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.press("Escape");
    expect(await page.evaluate(() => (window as any).__result)).toEqual({ status: 403, message: "needs it" });
  });
});

describe("rail pins", () => {
  const view = (text: string) =>
    `data:text/javascript,${encodeURIComponent(`const { react } = window.TovelSDK; export default { Detail: () => react.createElement("p", null, "${text}") };`)}`;
  async function hub() {
    const shim = desktopShim({ signedIn: false }, []);
    shim.handlers.set("plugins_list_installed", () => [
      { id: "hr", version: "1.0.0", status: "ok", uiUrl: view("people view"), manifest: { id: "hr", label: "People", surfaces: { tile: { label: "People" } } } },
      { id: "flow", version: "1.0.0", status: "ok", uiUrl: view("flow view"), manifest: { id: "flow", label: "Flow", surfaces: { tile: { label: "Flow" } } } },
    ]);
    shim.handlers.set("get_modules_state", () => ({ active: ["hr", "flow"] }));
    team.tokens.set("t", "ana");
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await nav(page).getByRole("button", { name: "Flow" }).waitFor();
    return page;
  }
  const pins = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem("tovel.sidebar.pins") ?? "null"));

  it("holding a pin lifts it; dragging it below the next one and releasing saves the new order without opening it", async () => {
    const page = await hub();
    const people = await nav(page).getByRole("button", { name: "People" }).boundingBox();
    const flow = await nav(page).getByRole("button", { name: "Flow" }).boundingBox();
    await page.mouse.move(people!.x + 10, people!.y + people!.height / 2);
    await page.mouse.down();
    await page.locator(".os-rail__pin--lifted").waitFor();
    await page.mouse.move(flow!.x + 10, flow!.y + flow!.height / 2 + 6, { steps: 5 });
    await page.mouse.up();
    expect(await pins(page)).toEqual(["flow", "hr", "flow#docs", "flow#dashboards"]);
    expect(await page.getByText("people view").count()).toBe(0);
    // Alt+ArrowUp on the focused pin moves it back.
    await nav(page).getByRole("button", { name: "People" }).focus();
    await page.keyboard.press("Alt+ArrowUp");
    expect(await pins(page)).toEqual(["hr", "flow", "flow#docs", "flow#dashboards"]);
  });

  it("moving 10 pixels before the hold ends opens the chip and starts no drag", async () => {
    const page = await hub();
    const people = await nav(page).getByRole("button", { name: "People" }).boundingBox();
    await page.mouse.move(people!.x + 10, people!.y + people!.height / 2);
    await page.mouse.down();
    await page.mouse.move(people!.x + 20, people!.y + people!.height / 2);
    await page.mouse.up();
    await page.getByText("people view").waitFor();
    expect(await pins(page)).toBeNull();
  });

  it("the pin's menu works from the keyboard: Shift+F10 opens it on its first item, Escape gives focus back", async () => {
    const page = await hub();
    const flow = nav(page).getByRole("button", { name: "Flow" });
    await flow.focus();
    expect(await contextMenuKeys(page, "Pinned chip")).toEqual(["Open in new window", "Unpin from Sidebar", "Flow"]);
    await page.keyboard.press("Shift+F10");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await flow.waitFor({ state: "detached" });
    expect(await pins(page)).toEqual(["hr", "flow#docs", "flow#dashboards"]);
  });

  it("right-click unpins", async () => {
    const page = await hub();
    await nav(page).getByRole("button", { name: "Flow" }).click({ button: "right" });
    await page.getByRole("menu", { name: "Pinned chip" }).getByRole("menuitem", { name: "Unpin from Sidebar" }).click();
    await nav(page).getByRole("button", { name: "Flow" }).waitFor({ state: "detached" });
    expect(await pins(page)).toEqual(["hr", "flow#docs", "flow#dashboards"]);
  });
});

describe("scrolling", () => {
  it("a wheel over the rail scrolls the page; the header slides away reading down and back on the way up", async () => {
    const tall = `data:text/javascript,${encodeURIComponent(
      `const { react } = window.TovelSDK; export default { Detail: () => react.createElement("div", { style: { height: "3000px" } }, "a long page") };`,
    )}`;
    const shim = desktopShim({ signedIn: false }, []);
    shim.handlers.set("plugins_list_installed", () => [
      { id: "hr", version: "1.0.0", status: "ok", uiUrl: tall, manifest: { id: "hr", label: "People", surfaces: { tile: { label: "People" } } } },
    ]);
    shim.handlers.set("get_modules_state", () => ({ active: ["hr"] }));
    team.tokens.set("t", "ana");
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await nav(page).getByRole("button", { name: "People" }).click();
    await page.getByText("a long page").waitFor();
    const scrollTop = () => page.locator(".hub__main").evaluate((el) => el.scrollTop);
    // Where the header's bottom edge sits inside the pane: 0 or less is out of view.
    const headerBottom = () =>
      page.evaluate(() => {
        const pane = document.querySelector(".hub__main")!.getBoundingClientRect();
        return document.querySelector(".studio-header")!.getBoundingClientRect().bottom - pane.top;
      });

    // The rail never scrolls; its wheel goes to the pane beside it.
    const rail = await page.locator(".os-rail__nav").boundingBox();
    await page.mouse.move(rail!.x + rail!.width / 2, rail!.y + rail!.height - 10);
    await page.mouse.wheel(0, 600);
    await expect.poll(scrollTop).toBeGreaterThan(300);
    await expect.poll(headerBottom).toBeLessThanOrEqual(0);

    // Back up over the content itself: the header returns before the top.
    const pane = await page.locator(".hub__main").boundingBox();
    await page.mouse.move(pane!.x + pane!.width / 2, pane!.y + pane!.height / 2);
    await page.mouse.wheel(0, -100);
    await expect.poll(headerBottom).toBeGreaterThan(0);
    expect(await scrollTop()).toBeGreaterThan(100);
  });
});

describe("rail height", () => {
  it("shrinks its items to fit a short window, and not below 0.6", async () => {
    const context = await web.browser.newContext({ viewport: { width: 1200, height: 200 }, storageState: web.storageState() });
    try {
      team.tokens.set("t", "ana");
      const page = await web.open({ context, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
      await nav(page).waitFor();
      const fit = Number(await page.locator(".os-rail").evaluate((el) => (el as HTMLElement).style.getPropertyValue("--rail-fit")));
      expect(fit).toBeLessThan(1);
      expect(fit).toBeGreaterThanOrEqual(0.6);
      await page.setViewportSize({ width: 1200, height: 900 });
      await page.waitForFunction(() => (document.querySelector(".os-rail") as HTMLElement).style.getPropertyValue("--rail-fit") === "1");
    } finally {
      await context.close();
    }
  });
});

describe("narrow window", () => {
  it("turns the rail into a bottom tab bar whose More sheet holds the rest; Escape closes it", async () => {
    const context = await web.browser.newContext({ viewport: { width: 480, height: 800 }, storageState: web.storageState() });
    try {
      team.tokens.set("t", "ana");
      const page = await web.open({ context, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
      const current = () => nav(page).locator('[aria-current="page"]').allTextContents();
      await nav(page).getByRole("button", { name: "More" }).waitFor();
      expect(await current()).toEqual(["home"]);
      await nav(page).getByRole("button", { name: "More" }).click();
      const sheet = page.getByRole("dialog", { name: "More" });
      expect(await sheet.getByRole("button").allTextContents()).toEqual(["All chips", "Notifications", "Settings", "Help & support"]);
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached" });
      await nav(page).getByRole("button", { name: "More" }).click();
      await sheet.getByRole("button", { name: "Help & support" }).click();
      await page.locator(".studio-header__eyebrow", { hasText: "HELP & SUPPORT" }).waitFor();
      // What is shown lives in the sheet: "More" stands for it.
      expect(await current()).toEqual(["More"]);
      expect(await page.locator(".studio-header").getByRole("button", { name: "Profile and company" }).count()).toBe(1);
      expect(await page.locator(".os-rail").count()).toBe(0);
    } finally {
      await context.close();
    }
  });
});

describe("surface sign-in gate", () => {
  it("says the session expired, or asks to sign in, and signs in to the company server for that surface", async () => {
    const page = await web.open();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await page.evaluate((url) => {
      localStorage.setItem("tovel.server.url", url);
      localStorage.setItem("tovel.server.token", "old");
      localStorage.setItem("tovel.server.keep", "0");
      localStorage.setItem("tovel.server.lastAuth", String(Date.now() - 13 * 3600 * 1000));
    }, team.url);
    await withSeam(page, async (s) => {
      const el = document.createElement("div");
      el.id = "gate";
      document.body.prepend(el);
      s.mountSurfaceGate(el, "Company Admin");
    });
    const gate = page.locator("#gate");
    await gate.getByText("SESSION EXPIRED").waitFor();
    await gate.getByText("For your privacy, sessions end after 12 hours away. Your work is saved.").waitFor();
    await page.evaluate(() => localStorage.removeItem("tovel.server.token"));
    await withSeam(page, async (s) => {
      const el = document.createElement("div");
      el.id = "gate2";
      document.body.prepend(el);
      s.mountSurfaceGate(el, "Company Admin");
    });
    const fresh = page.locator("#gate2");
    await fresh.getByRole("heading", { name: "Sign in to use Company Admin" }).waitFor();
    await fresh.getByRole("button", { name: "Sign in", exact: true }).click();
    await fresh.getByText("You'll return to Company Admin after signing in.").waitFor();
    await fresh.getByLabel("Work email").fill("ana");
    await fresh.getByLabel("Password").fill("secret1");
    await fresh.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.locator("#gate2[data-signed-in='1']").waitFor();
  });
});

describe("two-step card", () => {
  it("turns two-step sign-in on with the QR code, shows the recovery codes once, and makes new ones behind a code", async () => {
    team.profiles.push({ id: "ana", displayName: "Ana" });
    team.tokens.set("t", "ana");
    const page = await web.open({ query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await nav(page).waitFor();
    // The card lives on the profile page; asking for "security" brings it into view.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tovel:open-profile", { detail: "security" })));
    const card = page.getByRole("region", { name: "Two-step sign-in" });
    await card.waitFor();
    expect(await card.evaluate((el) => el.getBoundingClientRect().top < window.innerHeight)).toBe(true);
    await card.getByRole("button", { name: "Set up two-step sign-in" }).click();
    await card.getByRole("img", { name: "Two-step sign-in QR code" }).waitFor();
    expect(await card.getByText("JBSW Y3DP EHPK 3PXP").count()).toBe(1);
    expect(await card.getByRole("button", { name: "Turn on" }).isDisabled()).toBe(true);
    await card.getByLabel("Code", { exact: true }).fill("111111");
    await card.getByRole("button", { name: "Turn on" }).click();
    await card.getByRole("alert").getByText("wrong code").waitFor();
    await card.getByLabel("Code", { exact: true }).fill(team.mfa.code);
    await card.getByRole("button", { name: "Turn on" }).click();
    const first = team.mfa.of("ana").recoveryCodes.slice();
    await card.getByText(first[0]).waitFor();
    const [file] = await Promise.all([page.waitForEvent("download"), card.getByRole("button", { name: "Download" }).click()]);
    expect(file.suggestedFilename()).toBe("tovel-recovery-codes.txt");
    const { readFile } = await import("node:fs/promises");
    expect(await readFile((await file.path())!, "utf8")).toBe(`Recovery codes — each works once.\n\n${first.join("\n")}\n`);
    await card.getByRole("button", { name: "I've saved them" }).click();
    await card.getByText(/^On since \d{1,2} [A-Z][a-z]{2} \d{4} · 8 recovery codes left$/).waitFor();
    await card.getByRole("button", { name: "New recovery codes" }).click();
    await page.getByRole("heading", { name: "New recovery codes" }).waitFor();
    await page.getByLabel("6-digit code from your authenticator app").fill(team.mfa.code);
    await page.getByRole("button", { name: "Make new codes" }).click();
    // The codes to look for are the server's new ones, once it has made them.
    await expect.poll(() => team.mfa.of("ana").recoveryCodes.includes(first[0])).toBe(false);
    await card.getByText(team.mfa.of("ana").recoveryCodes[0]).waitFor();
    expect(team.mfa.of("ana").recoveryCodes).not.toContain(first[0]);
    expect(team.requests("POST", "/v1/me/mfa/recovery-codes")[0].json).toEqual({ code: team.mfa.code });
  });
});

describe("chip window", () => {
  it("shows only its chip, titled by the tile, with no sign-in screen or rail", async () => {
    const shim = desktopShim({ signedIn: false }, []);
    const view = `data:text/javascript,${encodeURIComponent(
      `const { react } = window.TovelSDK; export default { Detail: ({ route }) => react.createElement("p", null, "people at " + route) };`,
    )}`;
    shim.handlers.set("plugins_list_installed", () => [
      { id: "hr", version: "1.0.0", status: "ok", uiUrl: view, manifest: { id: "hr", label: "People", surfaces: { tile: { label: "People" } } } },
    ]);
    shim.handlers.set("get_modules_state", () => ({ active: ["hr"] }));
    const context = await web.browser.newContext();
    try {
      await context.addInitScript(`window.__tovelPluginWin = { plugin: "hr", surface: "chip", params: { route: "leave/9" } };`);
      const page = await web.open({ shim, context });
      await page.getByText("people at leave/9").waitFor();
      expect(await page.title()).toBe("People");
      expect(await page.getByRole("heading", { name: "Sign in" }).count()).toBe(0);
      expect(await nav(page).count()).toBe(0);
      expect(shim.commands("agent_mcp_set_cloud_company")).toHaveLength(0);
    } finally {
      await context.close();
    }
  });
});

describe("app bridge", () => {
  it("answers agents' requests once each from the chips' registered actions", async () => {
    const shim = desktopShim({ signedIn: false }, []);
    const mod = `data:text/javascript,${encodeURIComponent(`export default {
      Detail: () => null,
      agentActions({ register, readState }) {
        register("add", (a) => a.x + 1);
        register("wipe", () => "wiped");
        readState((key) => ({ key, open: 2 }));
      },
    };`)}`;
    shim.handlers.set("plugins_list_installed", () => [
      { id: "flow", version: "1.0.0", status: "ok", uiUrl: mod, manifest: { id: "flow", label: "Flow", surfaces: { tile: { label: "Flow" } } } },
    ]);
    shim.handlers.set("get_modules_state", () => ({ active: ["flow"] }));
    shim.handlers.set("app_bridge_reply", () => null);
    team.tokens.set("t", "ana");
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await nav(page).getByRole("button", { name: "Flow" }).waitFor();
    const ask = (requestId: string, op: string, payload: unknown) =>
      shim.emit(page, "engine-event", { type: "appBridgeRequest", requestId, op, payload });
    const reply = async (requestId: string) => {
      const t0 = Date.now();
      for (;;) {
        const r = shim.commands("app_bridge_reply").filter((c) => c.args?.requestId === requestId);
        if (r.length || Date.now() - t0 > 10000) return r.map((c) => c.args);
        await new Promise((res) => setTimeout(res, 20));
      }
    };
    await ask("r1", "invokeAction", { chipId: "flow", action: "add", args: { x: 2 } });
    expect(await reply("r1")).toEqual([{ requestId: "r1", ok: 3, error: null }]);
    await ask("r2", "invokeAction", { chipId: "flow", action: "nope" });
    expect(await reply("r2")).toEqual([{ requestId: "r2", ok: null, error: 'chip "flow" has no action "nope"' }]);
    await ask("r3", "readState", { chipId: "flow", key: "board" });
    expect(await reply("r3")).toEqual([{ requestId: "r3", ok: { key: "board", open: 2 }, error: null }]);
    await ask("r4", "invokeAction", { chipId: "flow", action: "wipe", destructive: true });
    await page.getByRole("alertdialog", { name: "Allow this action?" }).getByRole("button", { name: "Not now" }).click();
    expect(await reply("r4")).toEqual([{ requestId: "r4", ok: null, error: "declined by the user" }]);
    await ask("r5", "invokeAction", { chipId: "flow", action: "wipe", destructive: true });
    await page.getByRole("button", { name: "Allow" }).click();
    expect(await reply("r5")).toEqual([{ requestId: "r5", ok: "wiped", error: null }]);
    await ask("r6", "shutdown", {});
    expect(await reply("r6")).toEqual([{ requestId: "r6", ok: null, error: 'unsupported bridge op "shutdown"' }]);

    // Two destructive requests at once: each is asked in turn and answered.
    await ask("r7", "invokeAction", { chipId: "flow", action: "wipe", destructive: true });
    await ask("r8", "invokeAction", { chipId: "flow", action: "add", args: { x: 9 }, destructive: true });
    const dialog = page.getByRole("alertdialog", { name: "Allow this action?" });
    await dialog.waitFor();
    expect(await dialog.locator("strong").allTextContents()).toEqual(["wipe", "flow"]);
    expect(await page.getByRole("button", { name: "Allow" }).evaluate((b) => b === document.activeElement)).toBe(true);
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await page.getByRole("button", { name: "Allow" }).click();
    expect(await reply("r7")).toEqual([{ requestId: "r7", ok: "wiped", error: null }]);
    await dialog.locator("strong", { hasText: "add" }).waitFor();
    expect(shim.commands("app_bridge_reply").filter((c) => c.args?.requestId === "r8")).toHaveLength(0);
    // Escape is "Not now".
    await page.keyboard.press("Escape");
    expect(await reply("r8")).toEqual([{ requestId: "r8", ok: null, error: "declined by the user" }]);
    await dialog.waitFor({ state: "detached" });
  });
});

describe("start-up in the desktop program", () => {
  it("adopts the back end's team-server address only when none is stored, and opens the surface the back end asks for", async () => {
    const shim = desktopShim({ signedIn: true, email: "ana@studio.test", userId: "u-ana" }, [orgA]);
    shim.handlers.set("get_snapshot", () => ({ settings: { serverUrl: "http://studio.test:8787/" } }));
    const page = await web.open({ shim });
    await nav(page).waitFor();
    await page.waitForFunction(() => localStorage.getItem("tovel.server.url") !== null);
    expect(await page.evaluate(() => localStorage.getItem("tovel.server.url"))).toBe("http://studio.test:8787");
    await shim.emit(page, "engine-event", { type: "openSurface", surface: "support" });
    await page.locator(".studio-header__eyebrow", { hasText: "HELP & SUPPORT" }).waitFor();

    shim.handlers.set("get_snapshot", () => ({ settings: { serverUrl: "http://elsewhere.test" } }));
    await page.reload();
    await nav(page).waitFor();
    expect(shim.commands("get_snapshot").length).toBeGreaterThanOrEqual(1);
    expect(await page.evaluate(() => localStorage.getItem("tovel.server.url"))).toBe("http://studio.test:8787");
  });
});

describe("module catalogue", () => {
  it("with a team-server session, activates the catalogue's chips and installs and removes packages to match", async () => {
    team.tokens.set("t", "ana");
    // No notification stream: its opening would sync the catalogue again.
    team.routes.push((r) => (r.path.startsWith("/v1/notifications/stream") ? { status: 404 } : undefined));
    team.routes.push((r) =>
      r.method === "GET" && r.path === "/v1/modules"
        ? {
            body: {
              revision: 12,
              modules: [
                { id: "hr", enabled: true, available: true, latestVersion: "1.3.0", sha256: "a".repeat(64), teamConfig: { storage: { url: "https://files.studio.test" } } },
                { id: "flow", enabled: true, available: true, latestVersion: "1.0.0", sha256: "b".repeat(64), minAppProtocol: "9.0.0" },
                { id: "notes", enabled: false, available: true, latestVersion: "2.0.0", sha256: "c".repeat(64) },
              ],
            },
          }
        : undefined,
    );
    const shim = desktopShim({ signedIn: false }, []);
    const view = `data:text/javascript,${encodeURIComponent("export default { Detail: () => null };")}`;
    shim.handlers.set("plugins_list_installed", () => [
      { id: "hr", version: "1.2.0", status: "ok", uiUrl: view, manifest: { id: "hr", label: "People", surfaces: { tile: { label: "People" } } } },
      { id: "flow", version: "1.0.0", status: "ok", uiUrl: view, manifest: { id: "flow", label: "Flow", surfaces: { tile: { label: "Flow" } } } },
    ]);
    shim.handlers.set("get_plugins_state", () => [
      { id: "hr", version: "1.2.0", status: "ok", sideload: false },
      { id: "flow", version: "1.0.0", status: "ok", sideload: false },
      { id: "gone", version: "0.1.0", status: "ok", sideload: false },
      { id: "mine", version: "0.1.0", status: "ok", sideload: true },
    ]);
    shim.handlers.set("get_modules_state", () => ({ active: [] }));
    shim.handlers.set("set_active_modules", () => null);
    shim.handlers.set("install_plugin", () => null);
    shim.handlers.set("remove_plugin", () => null);
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await nav(page).waitFor();
    const t0 = Date.now();
    while (shim.commands("remove_plugin").length === 0 && Date.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 50));
    const server = shim.commands("set_active_modules").map((c) => c.args?.set as { source: string }).filter((s) => s.source === "server");
    // flow needs a newer application, notes is not enabled.
    expect(server.at(-1)).toEqual({
      modules: [{ id: "hr", config: { teamConfig: { storage: { url: "https://files.studio.test" } } } }],
      source: "server",
      catalogRevision: 12,
    });
    expect(shim.commands("install_plugin").map((c) => c.args)).toEqual([
      { id: "hr", version: "1.3.0", sha256: "a".repeat(64), serverUrl: team.url, token: "t" },
      { id: "notes", version: "2.0.0", sha256: "c".repeat(64), serverUrl: team.url, token: "t" },
    ]);
    expect(shim.commands("remove_plugin").map((c) => c.args)).toEqual([{ id: "gone" }]);
  });
});

describe("frame navigation", () => {
  const ana = { signedIn: true, email: "ana@studio.test", userId: "u-ana" };
  const view = (text: string) =>
    `data:text/javascript,${encodeURIComponent(`const { react } = window.TovelSDK; export default { Detail: () => react.createElement("p", null, ${JSON.stringify(text)}) };`)}`;
  const hrChip = {
    id: "hr",
    version: "1.0.0",
    status: "ok",
    uiUrl: view("hello from people"),
    manifest: {
      id: "hr",
      label: "People",
      surfaces: { tile: { label: "People", icon: "person" }, entries: [{ id: "leave", label: "Leave", route: "leave" }, { id: "docs", label: "Docs", route: "docs" }] },
    },
  };
  const gated = { id: "vault", version: "1.0.0", status: "ok", uiUrl: view("vault"), manifest: { id: "vault", label: "Vault", roleGated: true, surfaces: { tile: { label: "Vault" } } } };
  const withChips = (shim: BridgeShim) => {
    shim.handlers.set("plugins_list_installed", () => [hrChip, gated]);
    shim.handlers.set("get_modules_state", () => ({ active: ["hr", "vault"] }));
    return shim;
  };

  it("a blocked person in the desktop program keeps the blocked screen; the wipe's reload waits for OK", async () => {
    const shim = desktopShim(ana, [orgA]);
    shim.handlers.set("cloud_rpc", (a) =>
      a.name === "my_companies" ? [orgA] : a.name === "my_account_state" ? { userBlocked: true, supportEmail: "help@tovel.test" } : null,
    );
    const page = await web.open({ shim });
    const screen = page.getByRole("alertdialog", { name: "Your account has been blocked" });
    await screen.waitFor();
    await page.evaluate(() => ((window as unknown as { __stayed: number }).__stayed = 1));
    await expect.poll(() => shim.commands("local_data_sign_out_wipe").length).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { __stayed?: number }).__stayed)).toBe(1);
    expect(await screen.isVisible()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("tovel.onboarded.ana"))).toBeNull();
    const reloaded = page.waitForEvent("load");
    await screen.getByRole("button", { name: "OK" }).click();
    await reloaded;
    await page.getByRole("button", { name: "Email me a code" }).waitFor();
  });

  it("a core target closes the profile page; the Chips header counts the enabled tiles, entries included, not the gated ones", async () => {
    const page = await web.open({ shim: withChips(desktopShim(ana, [orgA])) });
    await nav(page).waitFor();
    await page.getByRole("button", { name: "Profile and company" }).click();
    await page.getByRole("menuitem", { name: "My Profile" }).click();
    await page.locator(".studio-header__title", { hasText: "your profile." }).waitFor();
    for (const [surface, eyebrow] of [["support", "HELP & SUPPORT"], ["settings", "PERSONAL PREFERENCES"]]) {
      await page.getByRole("button", { name: "Profile and company" }).click();
      await page.getByRole("menuitem", { name: "My Profile" }).click();
      await page.locator(".studio-header__title", { hasText: "your profile." }).waitFor();
      await withSeam(page, async (s, to: string) => s.openTarget({ kind: "core", surface: to }), surface);
      await page.locator(".studio-header__eyebrow", { hasText: eyebrow }).waitFor();
    }
    await nav(page).getByRole("button", { name: "chips" }).click();
    await page.locator(".studio-header__eyebrow", { hasText: "ACTIVE CHIPS" }).waitFor();
    expect(await page.locator(".studio-header__eyebrow").textContent()).toBe("3 ACTIVE CHIPS");
  });

  it("the back end's settings:{section} opens that section; the rail marks Settings, Help, and Chips while a chip is open", async () => {
    const shim = withChips(desktopShim(ana, [orgA]));
    // Nothing pinned: an open chip is marked by Chips, where it lives.
    const page = await web.open({ shim, storage: { "tovel.sidebar.pins": "[]", "tovel.sidebar.pinsReset": "2026-11-08" } });
    const rail = page.locator(".os-rail");
    const current = () => rail.locator('[aria-current="page"]').allTextContents();
    await page.locator(".home-greeting").waitFor();
    expect(await current()).toEqual(["home"]);
    await shim.emit(page, "engine-event", { type: "openSurface", surface: "settings:agentaccess" });
    await page.locator(".studio-header__eyebrow", { hasText: "PERSONAL PREFERENCES" }).waitFor();
    await page.locator('[data-setting-id="agentaccess"]').waitFor();
    expect(await current()).toEqual(["Settings"]);
    await rail.getByRole("button", { name: "Help", exact: true }).click();
    await page.locator(".studio-header__eyebrow", { hasText: "HELP & SUPPORT" }).waitFor();
    expect(await current()).toEqual(["Help"]);
    await rail.getByRole("button", { name: "chips", exact: true }).click();
    await page.locator('[data-tile="hr"]').click();
    await page.getByText("hello from people").first().waitFor();
    expect(await current()).toEqual(["chips"]);
    await page.getByRole("button", { name: "Profile and company" }).click();
    await page.getByRole("menuitem", { name: "My Profile" }).click();
    await page.locator(".studio-header__title", { hasText: "your profile." }).waitFor();
    expect(await current()).toEqual([]);
  });

  it("a large chip asks once before it opens from a pin, Home's tile or a link as from the grid; Escape cancels and Tab stays in the question", async () => {
    const shim = desktopShim(ana, [orgA]);
    const slips = { id: "payslips", version: "1.0.0", status: "ok", uiUrl: view("inside payslips"), manifest: { id: "payslips", label: "Payslips", surfaces: { tile: { label: "Payslips" } } } };
    shim.handlers.set("plugins_list_installed", () => [slips]);
    shim.handlers.set("get_modules_state", () => ({ active: ["payslips"] }));
    const page = await web.open({ shim, storage: { "tovel.sidebar.pins": JSON.stringify(["payslips"]), "tovel.sidebar.pinsReset": "2026-11-08" } });
    const ask = page.getByRole("dialog", { name: "Open Payslips?" });
    const inside = () => ask.evaluate((d) => d.contains(document.activeElement));
    // From the pin: the question has focus and keeps it; Escape opens nothing.
    await nav(page).getByRole("button", { name: "Payslips" }).click();
    await ask.waitFor();
    expect(await inside()).toBe(true);
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      expect(await inside()).toBe(true);
    }
    await page.keyboard.press("Escape");
    await ask.waitFor({ state: "detached" });
    expect(await page.getByText("inside payslips").count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("tovel.giga.ack.payslips"))).toBeNull();
    // From Home's tile: asked too.
    await page.locator(".home-tile", { hasText: "Payslips" }).click();
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    expect(await page.getByText("inside payslips").count()).toBe(0);
    // From a link: asked too; the answer is kept, and the next opening goes straight in.
    await withSeam(page, async (s) => s.openTarget({ kind: "chip", chipId: "payslips" }));
    await ask.getByRole("button", { name: "Open Payslips" }).click();
    await page.getByText("inside payslips").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("tovel.giga.ack.payslips"))).toBe("1");
    await nav(page).getByRole("button", { name: "home", exact: true }).click();
    await nav(page).getByRole("button", { name: "Payslips" }).click();
    await page.getByText("inside payslips").waitFor();
    expect(await ask.count()).toBe(0);
  });

  it("moving to a surface whose code has not loaded yet never shows the loading fallback", async () => {
    const page = await web.open({ shim: desktopShim(ana, [orgA]) });
    await page.locator(".home-greeting").waitFor();
    await page.evaluate(() => {
      const w = window as unknown as { __fallback: boolean };
      w.__fallback = false;
      new MutationObserver(() => {
        if (document.querySelector(".surface-loading")) w.__fallback = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    for (const [item, eyebrow] of [["Help", "HELP & SUPPORT"], ["Settings", "PERSONAL PREFERENCES"]]) {
      await page.locator(".os-rail").getByRole("button", { name: item, exact: true }).click();
      await page.locator(".studio-header__eyebrow", { hasText: eyebrow }).waitFor();
    }
    expect(await page.evaluate(() => (window as unknown as { __fallback: boolean }).__fallback)).toBe(false);
  });

  it("a surface whose code is in is drawn in the click's own turn", async () => {
    const page = await web.open({ shim: desktopShim(ana, [orgA]) });
    await page.locator(".home-greeting").waitFor();
    const rail = page.locator(".os-rail");
    await rail.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings" }).waitFor();
    await rail.getByRole("button", { name: "home", exact: true }).click();
    await page.locator(".home-greeting").waitFor();
    // The click and the look at the page in one task (its microtasks
    // apart): nothing between for a transition's render to happen in.
    const drawn = await page.evaluate(async () => {
      [...document.querySelectorAll<HTMLButtonElement>(".os-rail button")].find((b) => b.textContent?.trim() === "Settings")!.click();
      for (let i = 0; i < 3; i++) await Promise.resolve();
      return !!document.querySelector("nav[aria-label='Settings']");
    });
    expect(drawn).toBe(true);
  });

  it("a chip opened in its own window carries the animation request from the pressed pin; none under reduced motion", async () => {
    const shim = withChips(desktopShim(ana, [orgA]));
    shim.handlers.set("chip_window_open", () => null);
    const page = await web.open({ shim, storage: { "tovel.chips.openIn": "window", "tovel.sidebar.pins": JSON.stringify(["hr"]), "tovel.sidebar.pinsReset": "2026-11-08" } });
    const pin = nav(page).getByRole("button", { name: "People" });
    await pin.click();
    await expect.poll(() => shim.commands("chip_window_open").length).toBe(1);
    const box = (await pin.boundingBox())!;
    const sent = shim.commands("chip_window_open")[0].args as { chipId: string; genie: Record<string, unknown> };
    expect(sent.chipId).toBe("hr");
    const g = sent.genie as { x: number; y: number; viewWidth: number; colors: Record<string, unknown>; values: Record<string, unknown> };
    expect(Math.abs(g.x - (box.x + box.width / 2))).toBeLessThan(1);
    expect(Math.abs(g.y - (box.y + box.height / 2))).toBeLessThan(1);
    expect(g.viewWidth).toBe(await page.evaluate(() => window.innerWidth));
    const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim() || "#ffffff");
    expect(g.colors.bg).toBe(bg);
    // The picture's ink is the theme's text colour, not the fallback.
    const text = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--text").trim());
    expect(g.colors.ink).toBe(text);
    expect(g.colors.bgRgb).toHaveLength(3);
    expect(g.values).toMatchObject({ slices: 37, neckPx: 6, closeMs: 370, spring: { stiffness: 170, damping: 22, mass: 1 } });
    // Opened with no press at all: no request.
    await withSeam(page, async (s) => s.openTarget({ kind: "chip", chipId: "hr" }));
    await expect.poll(() => shim.commands("chip_window_open").length).toBe(2);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await pin.click();
    await expect.poll(() => shim.commands("chip_window_open").length).toBe(3);
    expect(shim.commands("chip_window_open")[2].args?.genie).toBeNull();
  });

  it("a pin's \"Open in new window\" for the chip open inline moves it out and sends the pane Home", async () => {
    const shim = withChips(desktopShim(ana, [orgA]));
    shim.handlers.set("chip_window_open", () => null);
    const page = await web.open({ shim, storage: { "tovel.sidebar.pins": JSON.stringify(["hr"]), "tovel.sidebar.pinsReset": "2026-11-08" } });
    const pin = nav(page).getByRole("button", { name: "People" });
    await pin.click();
    await page.locator(".studio-header__eyebrow", { hasText: "YOUR TOOLS" }).waitFor();
    await pin.click({ button: "right" });
    await page.getByRole("menu", { name: "Pinned chip" }).getByRole("menuitem", { name: "Open in new window" }).click();
    await expect.poll(() => shim.commands("chip_window_open").length).toBe(1);
    await page.locator(".home-greeting").waitFor();
    expect(await page.locator(".studio-header__eyebrow").count()).toBe(0);
  });

  it("a chip window sends its core targets to the main window", async () => {
    const shim = withChips(desktopShim({ signedIn: false }, []));
    shim.handlers.set("hub_open_surface", () => null);
    const context = await web.browser.newContext();
    try {
      await context.addInitScript(`window.__tovelPluginWin = { plugin: "hr", surface: "chip", params: {} };`);
      const page = await web.open({ shim, context });
      await page.getByText("hello from people").waitFor();
      await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "settings", route: "appearance" }));
      await expect.poll(() => shim.commands("hub_open_surface").map((c) => c.args)).toEqual([{ surface: "settings" }]);
    } finally {
      await context.close();
    }
  });

  it("the profile button shows the person's photo, else initials, else a person icon", async () => {
    const dot = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const cases: [Record<string, unknown>, string][] = [
      [{ username: "ana", displayName: "Ana Lima", avatarRef: dot }, "photo"],
      [{ username: "ana", displayName: "Ana Lima" }, "AL"],
    ];
    for (const [me, shown] of cases) {
      team.routes.splice(0, team.routes.length, (r) => (r.method === "GET" && r.path === "/v1/me" ? { body: me } : undefined));
      team.tokens.set("t", "ana");
      const page = await web.open({ query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
      const button = page.getByRole("button", { name: "Profile and company" });
      if (shown === "photo") await button.locator(`img[src^="data:image/png"]`).waitFor();
      else await button.getByText(shown, { exact: true }).waitFor();
    }
    // Nobody known by name: the icon.
    const page = await web.open({ shim: desktopShim({ signedIn: true, userId: "u-x" }, [orgA]) });
    await nav(page).waitFor();
    await page.getByRole("button", { name: "Profile and company" }).locator("svg").waitFor();
  });
});

describe("two-step card errors", () => {
  it("gives the day by which roles that need it must have it, from the server's time", async () => {
    team.profiles.push({ id: "ana", displayName: "Ana" });
    Object.assign(team.mfa.of("ana"), { required: true, graceEndsAt: Date.UTC(2030, 0, 15, 12) });
    team.tokens.set("t", "ana");
    const page = await web.open({ query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await nav(page).waitFor();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tovel:open-profile", { detail: "security" })));
    const card = page.getByRole("region", { name: "Two-step sign-in" });
    await card.getByText("Your roles need two-step sign-in. Set it up by 15 Jan 2030 — after that, approvals and payments wait until it's on.").waitFor();
  });

  it("the two-step card says why its status could not be read", async () => {
    team.routes.push((r) => (r.method === "GET" && r.path === "/v1/me/mfa" ? { status: 500, body: { error: "database unavailable" } } : undefined));
    team.routes.push((r) => (r.method === "GET" && r.path === "/v1/profiles" ? { body: [{ id: "ana", displayName: "Ana" }] } : undefined));
    team.tokens.set("t", "ana");
    const page = await web.open({ query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await nav(page).waitFor();
    await page.getByRole("button", { name: "Profile and company" }).click();
    await page.getByRole("menuitem", { name: "My Profile" }).click();
    const card = page.getByRole("region", { name: "Two-step sign-in" });
    await card.getByRole("alert").waitFor();
    expect(await card.getByRole("alert").textContent()).toContain("database unavailable");
  });
});

describe("company-server sign-in", () => {
  it("Escape does not close the pane while it signs in", async () => {
    let answer: () => void = () => {};
    team.routes.push((r) =>
      r.path === "/v1/auth/login" ? new Promise<undefined>((resolve) => (answer = () => resolve(undefined))) : undefined,
    );
    const page = await web.open();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await page.evaluate((url) => localStorage.setItem("tovel.server.url", url), team.url);
    await withSeam(page, async (s) => {
      const el = document.createElement("div");
      el.id = "gate";
      document.body.prepend(el);
      s.mountSurfaceGate(el, "Company Admin");
    });
    const gate = page.locator("#gate");
    await gate.getByRole("button", { name: "Sign in", exact: true }).click();
    await gate.getByLabel("Work email").fill("ana");
    await gate.getByLabel("Password").fill("secret1");
    await gate.getByRole("button", { name: "Sign in", exact: true }).click();
    const checking = gate.getByText("Checking with the company server");
    await checking.waitFor();
    await page.keyboard.press("Escape");
    expect(await checking.isVisible()).toBe(true);
    answer();
    await page.locator("#gate[data-signed-in='1']").waitFor();
  });
});
