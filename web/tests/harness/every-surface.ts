// Walks every surface of the hub as one person at one window size and runs
// the surface check on each view. The browser tests call it once per role;
// the views a member cannot reach (Company Admin) are left out for them.
import type { Page } from "playwright-core";
import { BridgeShim, desktopShellAnswers, settingsAnswers } from "./bridge-shim";
import { withSeam } from "./browser";
import { checkView, checkWebKitView, type TextFault, type ViewReport } from "./surface-check";
import { startSampleStudio, type SampleStudio } from "./sample-studio";
import type { WebSide } from "./web-page";
import { serveShimmedBundle, startWebKit, waitForSelector, withWebKitSeam, type WebKitDriver, type WebKitElement, type WebKitPage } from "./webkit";

export interface Studio {
  url: string;
  chips: { id: string; label: string }[];
}

// The studio's chips as installed on this machine: every chip of its
// registry, by its name.
export const studioChips = (s: SampleStudio) => s.chips.plugins.map((p) => ({ id: String(p.id), label: String(p.name ?? p.id) }));

// The sample studio behind the desktop shell's stand-in, served to one
// WebKitGTK session; `close` ends all three.
export async function sampleStudioInWebKit(bundleDir: string): Promise<{ studio: SampleStudio; bundleUrl: string; webkit: WebKitDriver; close(): Promise<void> }> {
  const studio = await startSampleStudio();
  const bundle = await serveShimmedBundle(bundleDir, shimFor({ url: studio.team.url, chips: studioChips(studio) }));
  const webkit = await startWebKit();
  return {
    studio,
    bundleUrl: bundle.url,
    webkit,
    async close() {
      await webkit.close();
      await bundle.close();
      await studio.team.close();
    },
  };
}

export const sizes = [
  { name: "wide", width: 1600, height: 1000 },
  { name: "narrow", width: 800, height: 900 },
] as const;

// A chip that shows a header and a line of text: enough for the rail,
// the tiles and the inline view.
const chipUi = (label: string) =>
  `data:text/javascript,${encodeURIComponent(`
const { react: R, ui } = window.TovelSDK;
const h = R.createElement;
export default { Detail: () => h("div", null, h(ui.PageHeader, { eyebrow: "CHIP", title: ${JSON.stringify(label)} }), h("p", null, "Work in progress.")) };
`)}`;

export function shimFor(studio: Studio) {
  return new BridgeShim({
    ...settingsAnswers(),
    ...desktopShellAnswers(),
    plugins_list_installed: () =>
      studio.chips.map((c) => ({
        id: c.id,
        version: "1.0.0",
        status: "ok",
        uiUrl: chipUi(c.label),
        manifest: { id: c.id, label: c.label, surfaces: { tile: { label: c.label }, tab: { label: c.label, order: 500 } } },
      })),
    get_modules_state: () => ({ active: studio.chips.map((c) => c.id), source: "local", updatedAt: 0 }),
  });
}

// The sample studio's owner signed in to the desktop shell at Home, as
// `scripts/run --demo` opens it; `go` opens a Company Admin route. The
// caller closes the context.
export async function openAsStudioOwner(web: WebSide, studio: SampleStudio) {
  const context = await web.browser.newContext({ viewport: { width: 1400, height: 900 }, timezoneId: "UTC" });
  try {
    const page = await web.open({ context, shim: shimFor({ url: studio.team.url, chips: studioChips(studio) }) });
    await withSeam(
      page,
      async (s, a: { url: string; user: string; password: string }) => {
        localStorage.setItem(`tovel.onboarded.${a.user}`, "1");
        s.setServerUrl(a.url);
        await s.server.login(a.user, a.password);
      },
      { url: studio.team.url, user: studio.owner.username, password: studio.owner.password },
    );
    await page.locator(".home-grid").waitFor();
    const go = (route: string) => withSeam(page, async (s, r: string) => s.openTarget({ kind: "core", surface: "companyAdmin", route: r }), route);
    return { context, page, go };
  } catch (e) {
    await context.close();
    throw e;
  }
}

// Waits until the page has stopped changing for a quarter of a second (no
// DOM mutation, no "Loading…" left), at most 8 s. Plain, for either engine.
export function settleInPage(): Promise<void> {
  return new Promise<void>((resolve) => {
    let last = performance.now();
    const obs = new MutationObserver(() => (last = performance.now()));
    obs.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const start = performance.now();
    const loading = () => (document.body.innerText ?? "").includes("Loading…");
    const tick = () => {
      if ((performance.now() - last > 250 && !loading()) || performance.now() - start > 8000) {
        obs.disconnect();
        resolve();
      } else setTimeout(tick, 100);
    };
    setTimeout(tick, 100);
  });
}

export async function settle(page: Page) {
  await page.evaluate(settleInPage);
}

export interface ViewResult extends ViewReport {
  view: string;
  rail: string | null;
  // What a person meets beyond the check's own findings: a page that
  // opened where the last one was scrolled to, a person named by a login.
  also?: string[];
}

export const adminViews = [
  "people/directory",
  "organisation/teams",
  "organisation/leadership",
  "organisation/categories",
  "roles/functions",
  "roles/who",
  "roles/moved",
  "skills/groups",
  "skills/levels",
  "skills/skills",
  "skills/matrix",
  "chips/registry",
  "chips/access",
  "chips/early",
  "chips/deploy",
  "chips/sideloading",
  "chips/usage",
  "system/security",
  "system/serverupdate",
  "system/backup",
  "system/ops",
];
export const settingsSections = ["appearance", "notifications", "general", "privacy", "connections", "about"];

// Runs in the page with the shell's test seam: past first run, the
// default pins, signed in to the studio's server.
async function signIn(s: any, a: { url: string; user: string; password: string }) {
  localStorage.setItem(`tovel.onboarded.${a.user}`, "1");
  localStorage.setItem("tovel.sidebar.pinsReset", "2026-11-08");
  s.setServerUrl(a.url);
  await s.server.login(a.user, a.password);
}

// Signs `user` in to the studio's team server in the desktop shell at the
// given size and checks every view it can reach.
export async function walkSurfaces(
  web: WebSide,
  studio: Studio,
  user: { username: string; password: string; admin: boolean },
  size: (typeof sizes)[number],
  // Which views to walk: the everyday surfaces, Company Admin's, or both
  // (the walks of one run take turns on the machine's cores).
  part: "all" | "everyday" | "admin" = "all",
): Promise<ViewResult[]> {
  const context = await web.browser.newContext({ viewport: { width: size.width, height: size.height }, timezoneId: "UTC" });
  const page = await web.open({ context, shim: shimFor(studio) });
  const results: ViewResult[] = [];
  const role = user.admin ? "admin" : "member";
  // The content pane as the last page left it, scrolled to its end: the
  // next page must start at its top.
  const scrollToEnd = () => page.locator(".hub__main").evaluate((el) => (el.scrollTop = el.scrollHeight));
  const check = async (view: string, fromScrolled = false) => {
    const t0 = Date.now();
    await settle(page);
    const top = fromScrolled ? await page.locator(".hub__main").evaluate((el) => el.scrollTop) : 0;
    const t1 = Date.now();
    const r = await checkView(page, `${role}-${size.name}-${view}`);
    if (process.env.TOVEL_SURFACE_TIMES) console.log(`${role} ${size.name} ${view}: settle ${t1 - t0} ms, check ${Date.now() - t1} ms`);
    const also = top > 0 ? [`opened ${top} px down, where the last page was scrolled to`] : [];
    // A sender shows by name: a login (an e-mail) in a notification's line
    // is the directory's name missing.
    if (view === "notifications") {
      const logins = await page.locator(".notif-row__meta").evaluateAll((els) => els.map((e) => e.textContent ?? "").filter((t) => /\S+@\S+\.\S+/.test(t)));
      also.push(...logins.map((t) => `a sender shows as a login: "${t}"`));
    }
    results.push({ view, ...r, ...(also.length ? { also } : {}) });
  };
  try {
    await withSeam(
      page,
      signIn,
      { url: studio.url, user: user.username, password: user.password },
    );
    const nav = page.getByRole("navigation", { name: "Main navigation" });
    await nav.waitFor();
    await page.locator(".home-grid").waitFor();
    if (part !== "admin") await walkEveryday();
    if (user.admin && part !== "everyday") await walkAdmin();
  } finally {
    await context.close();
  }
  return results;

  async function walkEveryday() {
    const nav = page.getByRole("navigation", { name: "Main navigation" });
    await check("home");
    const core = (surface: string, route?: string) => withSeam(page, async (s, a: { surface: string; route?: string }) => s.openTarget({ kind: "core", ...a }), { surface, route });
    await nav.getByRole("button", { name: /^chips/i }).click();
    await check("chips");
    // A menu of the surface closes on Escape, as every menu does.
    const menuButton = page.getByRole("button", { name: /^Category: / });
    if (await menuButton.count()) {
      await menuButton.click();
      await page.getByRole("menu").first().waitFor();
      await page.keyboard.press("Escape");
      if (await page.getByRole("menu").count()) {
        const last = results[results.length - 1];
        last.also = [...(last.also ?? []), "the Category menu stays open after Escape"];
        await menuButton.click();
      }
    }
    await scrollToEnd();
    await core("profile");
    await check("profile", true);
    await scrollToEnd();
    await core("support");
    await check("help", true);
    for (const section of settingsSections) {
      await core("settings", section);
      await check(`settings-${section}`);
    }
    await nav.getByRole("button", { name: "home" }).click();
    await page.getByRole("button", { name: /^Notifications/ }).first().click();
    await page.getByRole("dialog", { name: "Notifications" }).waitFor();
    await check("notifications");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Close notifications" }).click().catch(() => {});
  }

  async function walkAdmin() {
    for (const view of adminViews) {
      await withSeam(page, async (s, r: string) => s.openTarget({ kind: "core", surface: "companyAdmin", route: r }), view);
      await page.locator(".studioadmin").first().waitFor();
      await check(`admin-${view.replace("/", "-")}`);
      if (view === "system/security") {
        await page.getByRole("tab", { name: "Controls" }).click();
        await check("admin-system-security-controls");
      }
    }
    // One person's record.
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "people/directory" }));
    await page.locator(".studioadmin-card, [class*='person-card']").first().click();
    await page.getByRole("dialog").first().waitFor();
    await check("admin-person-record");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").first().waitFor({ state: "detached" });
    // The form for a new person, the tallest dialog.
    await page.getByRole("button", { name: "Add person" }).click();
    const add = page.getByRole("dialog", { name: "Add person to roster" });
    await add.waitFor();
    await check("admin-add-person");
    await add.getByRole("button", { name: "Cancel" }).click();
  }
}

// One line per fault, for a failing assertion a person can read.
export function faultLines(results: ViewResult[]): string[] {
  const out: string[] = [];
  const t = (f: TextFault) =>
    f.kind === "overlap"
      ? `"${f.text}" overlaps "${f.other}" (${f.where})`
      : f.kind === "spills"
        ? `"${f.text}" spills out of "${f.other}" (${f.where})`
        : f.kind === "dialog"
          ? `dialog "${f.text}" does not fit the window (${f.where})`
          : f.kind === "cut"
            ? `avatar "${f.text}" cut (${f.where})`
            : `"${f.text}" clipped (${f.where})`;
  for (const r of results) {
    for (const a of r.axe) out.push(`${r.view}: axe ${a.impact} ${a.id}: ${a.help} [${a.targets.slice(0, 3).join(" | ")}]`);
    for (const f of r.text) out.push(`${r.view}: ${t(f)}`);
    if (r.rail) out.push(`${r.view}: ${r.rail}`);
    for (const a of r.also ?? []) out.push(`${r.view}: ${a}`);
  }
  return out;
}

// The views the WebKitGTK run checks: the everyday surfaces and Company
// Admin's people and organisation, once, as an admin.
export const webkitAdminViews = ["people/directory", "organisation/teams", "organisation/leadership", "organisation/categories"];

// The same walk in WebKitGTK (tests/harness/webkit.ts), on a bundle served
// with the shim in front (serveShimmedBundle) at `bundleUrl`.
export async function walkSurfacesWebKit(
  page: WebKitPage,
  bundleUrl: string,
  studio: Studio,
  user: { username: string; password: string; admin: boolean },
  size: (typeof sizes)[number],
): Promise<ViewResult[]> {
  const results: ViewResult[] = [];
  const role = user.admin ? "admin" : "member";
  const check = async (view: string) => {
    const t0 = Date.now();
    await page.evaluate(settleInPage);
    const t1 = Date.now();
    const r = await checkWebKitView(page, `${role}-${size.name}-${view}`);
    if (process.env.TOVEL_SURFACE_TIMES) console.log(`webkit ${role} ${size.name} ${view}: settle ${t1 - t0} ms, check ${Date.now() - t1} ms`);
    results.push({ view, ...r });
  };
  await page.setViewport(size.width, size.height);
  await page.goto(`${bundleUrl}/index.html`);
  // A fresh start: nothing stored from an earlier walk in this browser.
  await page.run("localStorage.clear(); sessionStorage.clear(); return null;");
  await page.goto(`${bundleUrl}/index.html`);
  await withWebKitSeam(
    page,
    signIn,
    { url: studio.url, user: user.username, password: user.password },
  );
  await waitForSelector(page, 'nav[aria-label="Main navigation"]');
  await waitForSelector(page, ".home-grid");
  await check("home");
  // Chips through a real click on its rail item.
  const chips = await page.run<WebKitElement | null>(
    `return [...document.querySelectorAll('nav[aria-label="Main navigation"] button')].find((b) => /^chips/i.test((b.getAttribute("aria-label") || b.textContent || "").trim())) || null;`,
  );
  if (!chips) throw new Error("no Chips item in the rail");
  await page.click(chips);
  await waitForSelector(page, ".studio-header");
  await check("chips");
  for (const section of settingsSections) {
    await withWebKitSeam(page, async (s, a: string) => s.openTarget({ kind: "core", surface: "settings", route: a }), section);
    await check(`settings-${section}`);
  }
  if (user.admin) {
    for (const view of webkitAdminViews) {
      await withWebKitSeam(page, async (s, r: string) => s.openTarget({ kind: "core", surface: "companyAdmin", route: r }), view);
      await waitForSelector(page, ".studioadmin");
      await check(`admin-${view.replace("/", "-")}`);
    }
  }
  return results;
}
