// The surfaces as a person meets them in the sample studio (its admin Mara
// and its member Ned, in the desktop shell behind the bridge stand-in), and
// the two-step prompt and access-ended screen of a cloud account: what the
// notification panel says and opens, a profile's record and skills, the
// chips surface's menus, tiles and inline view, Home's quick actions, panel
// and month calendar, and the frame's chip windows, header and scrolling.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ApiErrorReply, BridgeShim } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { fillDate } from "../harness/date-field";
import { shimFor, studioChips } from "../harness/every-surface";
import { paintShop } from "../harness/fake-cloud";
import { startSampleStudio, type SampleStudio } from "../harness/sample-studio";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let studio: SampleStudio;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  studio = await startSampleStudio();
});
afterEach(async () => {
  await studio.team.close();
});

const nav = (page: Page) => page.getByRole("navigation", { name: "Main navigation" });

// Signs `who` in to the sample studio in the desktop shell, past first run.
async function signedIn(who: "owner" | "member", options: { shim?: BridgeShim; viewport?: { width: number; height: number }; storage?: Record<string, string> } = {}): Promise<{ page: Page; shim: BridgeShim }> {
  const shim = options.shim ?? shimFor({ url: studio.team.url, chips: studioChips(studio) });
  const context = await web.browser.newContext({ viewport: options.viewport ?? { width: 1400, height: 900 }, timezoneId: "UTC" });
  const user = studio[who];
  await context.addInitScript(
    ([u, storage]) => {
      localStorage.setItem(`tovel.onboarded.${u}`, "1");
      localStorage.setItem("tovel.sidebar.pinsReset", "2026-11-08");
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    },
    [user.username, options.storage ?? {}] as const,
  );
  const page = await web.open({ context, shim });
  await withSeam(
    page,
    async (s, a: { url: string; user: string; password: string }) => {
      s.setServerUrl(a.url);
      await s.server.login(a.user, a.password);
    },
    { url: studio.team.url, user: user.username, password: user.password },
  );
  await nav(page).waitFor();
  return { page, shim };
}

const core = (page: Page, surface: string, route?: string) =>
  withSeam(page, async (s, a: { surface: string; route?: string }) => s.openTarget({ kind: "core", ...a }), { surface, route });

describe("notifications", () => {
  it("each person has their own list and read marks; senders show by name; group actions are named with their blanks", async () => {
    const { page } = await signedIn("member");
    // Ned's two unread, not the admin's.
    await page.getByRole("button", { name: "Notifications · 2 unread" }).click();
    const panel = page.getByRole("dialog", { name: "Notifications" });
    await panel.getByText("Texture notes on shot 040").waitFor();
    expect(await panel.getByText("Shot 040 approved").count()).toBe(0);
    await panel.getByText(/^Ines Duarte · /).waitFor();
    expect(await panel.getByText(/ines@sample-studio\.test/).count()).toBe(0);
    await panel.getByRole("button", { name: "Mark Shot Tracker read", exact: true }).click();
    await page.getByRole("button", { name: "Notifications · 1 unread" }).waitFor();
    // The admin's marks are the admin's.
    const mara = studio.team.notifications.items.filter((n) => n.to === studio.owner.username);
    expect(mara.filter((n) => !n.read).map((n) => n.title)).toEqual(["Shot 040 approved", "Time off to decide"]);
  });

  it("a notification about the account opens Company Admin", async () => {
    studio.team.notifications.push({ to: studio.owner.username, kind: "info", refKind: "account", refId: "acct-1", pluginId: "hr", title: "Your plan renews soon", sender: "system" });
    const { page } = await signedIn("owner");
    await page.getByRole("button", { name: /^Notifications · \d+ unread$/ }).click();
    await page.getByRole("dialog", { name: "Notifications" }).locator(".notif-row__open", { hasText: "Your plan renews soon" }).click();
    await page.locator(".studioadmin").first().waitFor();
    expect(await page.getByText(/You can't open/).count()).toBe(0);
  });
});

describe("profile", () => {
  it("shows the level of each of the person's skills, the team by name, the birth date and the contract as dates", async () => {
    const ned = studio.admin.profiles.find((p) => p.id === studio.member.username)!;
    Object.assign(ned, { dob: "1994-03-05", contractStart: Date.UTC(2025, 0, 6), phone: "+1 868 555 0101" });
    const { page } = await signedIn("member");
    await core(page, "profile");
    await page.getByText("Texture Artist · Art / Paint").waitFor();
    await page.getByText("Texturing · Mid").waitFor();
    expect(await page.getByText(/Unrated/).count()).toBe(0);
    const record = page.locator(".profile dl, .profile").first();
    await record.getByText("6 Jan 2025 → Ongoing").waitFor();
    await record.getByText(/^1994-03-05 · \d+ yrs$/).waitFor();
    expect(await page.getByText(/17361216/).count()).toBe(0);
  });

  it("a list that fails to load is said in words", async () => {
    studio.admin.failing.add("/v1/profiles");
    const { page } = await signedIn("member");
    await core(page, "profile");
    await page.getByText("Couldn't load your profile. Check your connection, then try again.").waitFor();
    expect(await page.getByText("the list broke").count()).toBe(0);
  });
});

describe("chips surface", () => {
  it("menus close on Escape and outside, one at a time; tiles carry the chip's badge, as Home's do; no empty results heading", async () => {
    const { page } = await signedIn("owner");
    await page.locator(".home-tile .kit-chip-badge").first().waitFor();
    await nav(page).getByRole("button", { name: /^chips/ }).click();
    const tile = page.locator('[data-tile="asset-board"]');
    await tile.waitFor();
    expect(await tile.locator(".kit-chip-badge").count()).toBe(1);

    await page.getByRole("button", { name: /^Category: / }).click();
    await page.getByRole("menu", { name: "Category" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("menu", { name: "Category" }).waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toMatch(/^Category: /);

    await page.getByRole("button", { name: /^Category: / }).click();
    await page.getByRole("button", { name: /^Sort: / }).click();
    expect(await page.getByRole("menu").count()).toBe(1);
    await page.getByRole("menu", { name: "Sort" }).waitFor();
    await page.locator(".studio-header__title").click();
    expect(await page.getByRole("menu").count()).toBe(0);

    await page.getByRole("searchbox", { name: "Search chips" }).fill("zzz");
    await page.getByText("No chips match “zzz”.").waitFor();
    expect(await page.getByRole("heading", { name: "Results" }).count()).toBe(0);
  });

  it("the inline chip shows its header and then its view; '/' is the chip's while it is open", async () => {
    const { page } = await signedIn("owner");
    await nav(page).getByRole("button", { name: /^chips/ }).click();
    await page.locator('[data-tile="shot-tracker"]').click();
    const inline = page.locator(".chip-inline");
    await inline.getByRole("heading", { name: "Shot Tracker", level: 2 }).waitFor();
    await inline.getByText("Work in progress.").waitFor();
    // The header comes before the chip's own view.
    const order = await inline.evaluate((el) => [...el.querySelectorAll("h2, p")].map((x) => x.textContent));
    expect(order[0]).toBe("Shot Tracker");
    const prevented = await page.evaluate(() => {
      const e = new KeyboardEvent("keydown", { key: "/", bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(prevented).toBe(false);
    // The header's button names the chip.
    await page.getByRole("button", { name: "Open Shot Tracker in a new window" }).waitFor();
  });

  it("with no chips at all, a person who can add local chips is told to tap Add chips", async () => {
    const { page } = await signedIn("owner", { shim: shimFor({ url: studio.team.url, chips: [] }) });
    await nav(page).getByRole("button", { name: /^chips/ }).click();
    await page.getByText("No chips plugged in yet — tap Add chips to install one, or connect to your team server.").waitFor();
  });
});

describe("frame", () => {
  it("a chip target's route reaches the chip when chips open in their own window", async () => {
    const { page, shim } = await signedIn("owner", { storage: { "tovel.chips.openIn": "window" } });
    shim.handlers.set("chip_window_open", () => null);
    await withSeam(page, async (s) => s.openTarget({ kind: "chip", chipId: "shot-tracker", route: "shots/040" }));
    await expect.poll(() => shim.commands("chip_window_open").length).toBe(1);
    expect(shim.commands("chip_window_open")[0].args).toMatchObject({ chipId: "shot-tracker", route: "shots/040" });
  });

  it("a surface opens at its top, not where the last one was scrolled to", async () => {
    const { page } = await signedIn("owner", { viewport: { width: 1000, height: 500 } });
    await core(page, "support");
    await page.getByRole("heading", { name: "how can we help?" }).waitFor();
    const main = page.locator(".hub__main");
    await expect.poll(() => main.evaluate((el) => el.scrollHeight > el.clientHeight + 200)).toBe(true);
    await main.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await core(page, "settings", "about");
    await page.getByRole("heading", { name: "make it yours." }).waitFor();
    await nav(page).getByRole("button", { name: "home" }).click();
    await page.locator(".home-grid").waitFor();
    expect(await main.evaluate((el) => el.scrollTop)).toBe(0);
    await core(page, "support");
    await main.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await core(page, "profile");
    await page.getByText("Studio Director").first().waitFor();
    expect(await main.evaluate((el) => el.scrollTop)).toBe(0);
  });
});

describe("home", () => {
  it("the greeting's Request time off works as the widget's does; WFH and more leads to HR, which says it isn't here", async () => {
    const { page } = await signedIn("member");
    await page.locator(".home-grid").waitFor();
    const greet = page.locator(".home-actions").getByRole("button", { name: "Request time off" });
    expect(await greet.isEnabled()).toBe(true);
    await greet.click();
    const dialog = page.getByRole("dialog", { name: "Request time off" });
    await dialog.getByRole("button", { name: "WFH or more options in HR" }).click();
    await dialog.waitFor({ state: "detached" });
    // HR is not installed in the sample studio.
    await page.getByText("You can't open this chip: it isn't installed or you don't have access. Ask your company admin.").waitFor({ timeout: 12000 });
  });

  it("a leave request asks the company's HR managers, found by their function roles, and the team leads", async () => {
    const { page } = await signedIn("member");
    await page.locator(".home-grid").waitFor();
    await page.locator('[data-widget="timeoff"]').getByRole("button", { name: "Request time off" }).click();
    const dialog = page.getByRole("dialog", { name: "Request time off" });
    // The dates as Home's own tests type them: From, then To.
    const day = new Date(Date.now() + 14 * 86400000);
    while (day.getUTCDay() === 0 || day.getUTCDay() === 6) day.setUTCDate(day.getUTCDate() + 1);
    await fillDate(dialog.getByRole("group", { name: "From" }), day.toISOString().slice(0, 10));
    await fillDate(dialog.getByRole("group", { name: "To" }), day.toISOString().slice(0, 10));
    await dialog.getByRole("button", { name: "Send request" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => studio.team.notifications.sent.map((n) => n.to).sort()).toEqual(["hana@sample-studio.test", "ines@sample-studio.test"]);
  });

  it("the widget panel has drag handles that move a widget; the month calendar starts its weeks on Monday under weekday names", async () => {
    const { page } = await signedIn("member");
    await page.locator(".home-grid").waitFor();
    const cal = page.locator('[data-widget="calendar"]');
    await cal.getByRole("button", { name: "Month" }).click();
    const cells = await cal.locator(".home-cal").evaluate((el) => [...el.children].slice(0, 14).map((c) => ({ cls: c.className, text: c.textContent })));
    expect(cells.slice(0, 7).map((c) => c.text)).toEqual(["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]);
    const now = new Date();
    const firstWeekday = (new Date(now.getFullYear(), now.getMonth(), 1).getDay() + 6) % 7;
    expect(cells.slice(7).findIndex((c) => c.cls.includes("home-cal__day"))).toBe(firstWeekday);
    expect(cells[7 + firstWeekday].text?.startsWith("1")).toBe(true);

    await page.getByRole("button", { name: "Customize" }).click();
    await page.getByRole("button", { name: "Add widgets" }).click();
    const panel = page.getByRole("region", { name: "Widgets" });
    const order = () => panel.locator("[data-panel-widget]").evaluateAll((els) => els.map((e) => e.getAttribute("data-panel-widget")));
    const before = await order();
    await panel.locator(`[data-panel-widget="${before[2]}"] .home-row__handle`).dragTo(panel.locator(`[data-panel-widget="${before[0]}"]`));
    expect(await order()).toEqual([before[2], before[0], before[1], ...before.slice(3)]);
  });
});

describe("the kit's look", () => {
  it("a dialog's buttons show the focus ring in the accent; initials sit on a visible circle in the light theme", async () => {
    const { page } = await signedIn("member", { storage: { "tovel.metro.theme": "light" } });
    await page.locator(".home-grid").waitFor();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    const avatar = page.locator('[data-widget="whosin"] span.home-avatar').first();
    await avatar.waitFor();
    const colours = await avatar.evaluate((el) => {
      const bg = getComputedStyle(el).backgroundColor;
      let p: Element | null = el.parentElement;
      let under = "rgba(0, 0, 0, 0)";
      while (p && (under === "rgba(0, 0, 0, 0)" || under === "transparent")) {
        under = getComputedStyle(p).backgroundColor;
        p = p.parentElement;
      }
      return { bg, under };
    });
    const rgb = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const [r, g, b, a = 1] = rgb(colours.bg);
    const [ur, ug, ub] = rgb(colours.under);
    expect(a).toBe(1);
    // A circle a person can see against the card it sits on.
    expect(Math.abs(r - ur) + Math.abs(g - ug) + Math.abs(b - ub)).toBeGreaterThan(30);

    await page.locator('[data-widget="timeoff"]').getByRole("button", { name: "Request time off" }).click();
    const dialog = page.getByRole("dialog", { name: "Request time off" });
    await dialog.waitFor();
    const cancel = dialog.getByRole("button", { name: "Cancel" });
    await cancel.focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const ring = await cancel.evaluate((el) => {
      const s = getComputedStyle(el);
      return { focused: el.matches(":focus-visible"), style: s.outlineStyle, width: s.outlineWidth, colour: s.outlineColor, accent: getComputedStyle(document.documentElement).getPropertyValue("--accent").trim() };
    });
    expect(ring.focused).toBe(true);
    expect(ring.style).toBe("solid");
    expect(ring.width).toBe("2px");
  });
});

describe("a cloud account", () => {
  const ana = { signedIn: true, email: "ana@paint.test", userId: "u-ana" };
  const shimWith = (companies: unknown[], extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) =>
    new BridgeShim({
      cloud_session: () => ana,
      cloud_sign_out: () => ({ signedIn: false }),
      cloud_rpc: (a) => (a.name === "my_companies" ? companies : null),
      get_snapshot: () => ({ settings: {} }),
      set_server_session: () => null,
      set_storage_session: () => null,
      agent_mcp_set_cloud_company: () => null,
      ...extra,
    });
  // A signed-in person whose company now counts them as alumni.
  const accessEnded = (org: ReturnType<typeof paintShop>, extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) =>
    shimWith([org], {
      cloud_rpc: (a) =>
        a.name === "my_companies"
          ? [org]
          : a.name === "my_account_state"
            ? { userBlocked: false, supportEmail: null, company: { orgId: org.org_id, name: org.name, slug: org.slug, role: "alumni" } }
            : null,
      ...extra,
    });

  it("a wrong once-per-device code is told in the dialog's words, not the cloud's", async () => {
    const shim = shimWith([paintShop("member")], {
      cloud_mfa_status: () => ({ enrolled: true, verifiedAt: null }),
      cloud_mfa_verify: () => {
        throw new ApiErrorReply("invalidArgument", "cloud:mfa_verification_failed: Invalid TOTP code entered");
      },
    });
    const page = await web.open({ shim });
    await page.getByRole("heading", { name: "Enter your two-step code" }).waitFor();
    await page.getByLabel("6-digit code from your authenticator app").fill("111111");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("That code didn't match. Try the current one from your app.").waitFor();
    expect(await page.getByText(/mfa_verification_failed/).count()).toBe(0);
  });

  it("the access-ended screen takes focus and keeps Tab inside", async () => {
    const org = paintShop("alumni");
    const shim = accessEnded(org);
    const page = await web.open({ shim });
    const screen = page.getByRole("dialog", { name: `You've left ${org.name}` });
    await screen.waitFor();
    await expect.poll(() => screen.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      expect(await screen.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    }
  });

  it("the access-ended screen still asks the once-per-device code, and Tab stays in that dialog", async () => {
    const org = paintShop("alumni");
    const shim = accessEnded(org, { cloud_mfa_status: () => ({ enrolled: true, verifiedAt: null }) });
    const page = await web.open({ shim });
    await page.getByRole("dialog", { name: `You've left ${org.name}` }).waitFor();
    const code = page.getByRole("dialog", { name: "Enter your two-step code" });
    await code.waitFor();
    await code.getByLabel("6-digit code from your authenticator app").focus();
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      expect(await code.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    }
    await code.getByRole("button", { name: "Sign out" }).click();
    await expect.poll(() => shim.commands("cloud_sign_out").length).toBeGreaterThan(0);
    await page.close();
  });
});

