// Opening a surface, as a person waits for it, against a bare page that
// fetches the same bytes: a rail click to Chips, Settings and Company Admin
// (2,000 people) until the surface's real content is painted, and Home's
// page load until its widgets are painted. The bare page fetches every
// resource the shell fetched for that step (chunks, styles and the server's
// answers), parses the JSON ones and paints one element; a second bare page
// also parses the scripts (compiled, as a preloaded module is, never run)
// and the style sheets, and its ratio is printed beside. Each round opens a
// fresh context (nothing cached) and the two pages take turns; the figure is
// the per-round ratio, min and median over the rounds.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { it } from "vitest";
import { signInToTeam } from "../tests/harness/admin-page";
import { launchBrowser } from "../tests/harness/browser";
import { seedAdmin, startFakeTeamServer, type FakeAdminData, type FakeTeamServer } from "../tests/harness/fake-team-server";
import { serveBundle } from "../tests/harness/static-server";
import { productionBundle } from "./production-bundle";
import { SMOKE, sized } from "./smoke";

type StorageState = Awaited<ReturnType<BrowserContext["storageState"]>>;

// The smoke run takes one round of a small company, with no warm-up round.
const PEOPLE = sized(2000, 200);
const ROUNDS = SMOKE ? 1 : Number(process.env.TOVEL_BENCH_ROUNDS ?? 5);

function company(): Partial<FakeAdminData> {
  const teams = Array.from({ length: 20 }, (_, i) => ({ id: `t${i}`, name: `Team ${i}`, subTeamIds: [] }));
  const profiles = Array.from({ length: PEOPLE }, (_, i) => ({
    id: `p${i}@studio.test`,
    displayName: `Person ${i}`,
    title: ["Animator", "Rigger", "Painter", "Producer"][i % 4],
    role: i === 0 ? "admin" : "member",
    teamId: `t${i % 20}`,
  }));
  return { profiles, teams };
}

// The page's time when `ready()` first holds and a frame has been drawn
// after it, watched from the document's start (an init script).
function paintWatch(ready: string) {
  return `(() => {
    const ready = ${ready};
    window.__painted = new Promise((resolve) => {
      const check = () => {
        if (!ready()) return false;
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
        return true;
      };
      const start = () => {
        if (window.__t0 === undefined && !window.__armOnClick) window.__t0 = 0;
        // The pointer's arrival and its press as the page saw them: the
        // input's own times, not the harness's messages that sent it.
        for (const [type, key] of [["pointermove", "__arrived"], ["pointerdown", "__pressed"]]) {
          addEventListener(type, (e) => {
            if (window.__t0 !== undefined && window[key] === undefined) window[key] = e.timeStamp;
          }, { capture: true });
        }
        const mo = new MutationObserver(() => { if (window.__t0 !== undefined && check()) mo.disconnect(); });
        mo.observe(document, { childList: true, subtree: true, characterData: true });
      };
      start();
    });
  })();`;
}

interface Step {
  name: string;
  // Real content of the surface, as a predicate run in the page.
  ready: string;
  // Label of the rail item clicked; none for the page load.
  rail?: string;
}

const steps: Step[] = [
  { name: "Home page load", ready: `() => !!document.querySelector("[data-widget='whosin'] .home-person")` },
  { name: "rail click to Chips", rail: "chips", ready: `() => !!document.querySelector(".chips-grid")` },
  { name: "rail click to Settings", rail: "Settings", ready: `() => !!document.querySelector("nav[aria-label='Settings']")` },
  {
    name: `rail click to Company Admin (${PEOPLE.toLocaleString("en")} people)`,
    rail: "Company Admin",
    ready: `() => !!document.querySelector("ul[aria-label='Roster'] li") && document.body.textContent.includes("${PEOPLE} total staff")`,
  },
];

// Waits until the page has fetched nothing for half a second.
async function settled(page: Page) {
  await page.evaluate(async () => {
    let last = -1;
    for (;;) {
      const n = performance.getEntriesByType("resource").length;
      if (n === last) return;
      last = n;
      await new Promise((r) => setTimeout(r, 500));
    }
  });
}

// One round of the shell: a fresh context on the signed-in storage; for a
// rail click the hub settles first. Answers the time and every address
// fetched during it.
async function shellRound(browser: Browser, base: string, storage: StorageState, step: Step) {
  const context = await browser.newContext({ storageState: storage });
  try {
    const page = await context.newPage();
    await page.addInitScript((armOnClick) => {
      (window as unknown as { __armOnClick: boolean }).__armOnClick = armOnClick;
    }, !!step.rail);
    await page.addInitScript(paintWatch(step.ready));
    await page.goto(`${base}/index.html`);
    if (step.rail) {
      const nav = page.locator(".os-rail");
      const item = nav.getByRole("button", { name: step.rail, exact: true });
      await item.waitFor({ timeout: 30000 });
      await page.waitForFunction(`(${steps[0].ready})()`, null, { timeout: 30000 });
      await settled(page);
      await page.evaluate(() => performance.clearResourceTimings());
      const box = (await item.boundingBox())!;
      // The pointer comes to the item and presses it, as a person's does.
      // The wait runs from the press, as the page saw it (the harness's own
      // round trips before it are not the program's); it is also given
      // from the pointer's arrival, which starts the chunk's fetch. The
      // bare page fetches what the step fetched from the arrival on.
      await page.evaluate(() => ((window as unknown as { __t0: number }).__t0 = performance.now()));
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.up();
    }
    const [t0, arrived, pressed, t1] = await page.evaluate(async ({ name, rail }) => {
      const w = window as unknown as { __t0: number; __arrived?: number; __pressed?: number; __painted: Promise<number> };
      const late = new Promise<number>((_, reject) => setTimeout(() => reject(new Error(`${name}: no content after 30 s`)), 30000));
      const t1 = await Promise.race([w.__painted, late]);
      if (!rail) return [w.__t0, w.__t0, w.__t0, t1];
      if (w.__arrived === undefined || w.__pressed === undefined) throw new Error(`${name}: the pointer's arrival or press was not seen`);
      return [w.__t0, w.__arrived, w.__pressed, t1];
    }, { name: step.name, rail: !!step.rail });
    const urls = await page.evaluate((since) =>
      performance
        .getEntriesByType("resource")
        .filter((e) => e.startTime >= since)
        .map((e) => e.name), t0);
    if (!step.rail) urls.unshift(`${base}/index.html`);
    const token = await page.evaluate(() => localStorage.getItem("tovel.server.token"));
    return { ms: t1 - pressed, fromArrival: t1 - arrived, urls: [...new Set(urls)], token };
  } finally {
    await context.close();
  }
}

// The bare page: fetches the same addresses together, parses the JSON
// answers and paints one element. With `scripts` it also parses the
// scripts, as the browser compiles a module it preloads (without running
// it), and the style sheets: the same bytes parsed, nothing run.
async function bareRound(browser: Browser, base: string, urls: string[], token: string | null, teamUrl: string, scripts = false) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${base}/bare.html`);
    return await page.evaluate(
      async ({ urls, token, teamUrl, scripts }) => {
        const t0 = performance.now();
        await Promise.all(
          urls.map(async (u) => {
            if (scripts && /\.js(\?|$)/.test(u)) {
              const link = document.createElement("link");
              link.rel = "modulepreload";
              link.href = u;
              const done = new Promise((r) => {
                link.onload = r;
                link.onerror = r;
              });
              document.head.append(link);
              return done;
            }
            const headers: Record<string, string> = u.startsWith(teamUrl) && token ? { Authorization: `Bearer ${token}` } : {};
            const res = await fetch(u, { headers, cache: "no-store" });
            const text = await res.text();
            const type = res.headers.get("content-type") ?? "";
            if (type.includes("json")) JSON.parse(text);
            if (scripts && type.includes("css")) new CSSStyleSheet().replaceSync(text);
          }),
        );
        const el = document.createElement("p");
        el.textContent = "ready";
        document.body.append(el);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return performance.now() - t0;
      },
      { urls, token, teamUrl, scripts },
    );
  } finally {
    await context.close();
  }
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(browser: Browser, base: string, team: FakeTeamServer, storage: StorageState, step: Step) {
  const ratios: number[] = [];
  const ours: number[] = [];
  const arrivalRatios: number[] = [];
  const fromArrival: number[] = [];
  const bare: number[] = [];
  const parsedRatios: number[] = [];
  const parsed: number[] = [];
  // One round of each to warm the browser and the servers.
  const warm = SMOKE ? null : await shellRound(browser, base, storage, step);
  if (warm) await bareRound(browser, base, warm.urls, warm.token, team.url);
  if (warm) await bareRound(browser, base, warm.urls, warm.token, team.url, true);
  let fetches = 0;
  for (let r = 0; r < ROUNDS; r++) {
    const s = await shellRound(browser, base, storage, step);
    const b = await bareRound(browser, base, s.urls, s.token, team.url);
    const p = await bareRound(browser, base, s.urls, s.token, team.url, true);
    fetches = s.urls.length;
    ours.push(s.ms);
    bare.push(b);
    ratios.push(s.ms / b);
    fromArrival.push(s.fromArrival);
    arrivalRatios.push(s.fromArrival / b);
    parsed.push(p);
    parsedRatios.push(s.ms / p);
  }
  const min = Math.min(...ratios);
  const arrival = step.rail
    ? ` from the press (${median(fromArrival).toFixed(0)} ms from the pointer's arrival, ratio min ${Math.min(...arrivalRatios).toFixed(2)}, median ${median(arrivalRatios).toFixed(2)})`
    : "";
  console.log(
    `${step.name}: ${median(ours).toFixed(0)} ms${arrival}, bare page ${median(bare).toFixed(0)} ms (${fetches} fetches); ratio min ${min.toFixed(2)}, median ${median(ratios).toFixed(2)}; ` +
      `bare page parsing the scripts and styles too ${median(parsed).toFixed(0)} ms; ratio min ${Math.min(...parsedRatios).toFixed(2)}, median ${median(parsedRatios).toFixed(2)}`,
  );
}

it("opening surfaces against a bare page fetching the same bytes", async () => {
  const dir = await productionBundle();
  writeFileSync(join(dir, "bare.html"), `<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head><body></body></html>`);
  const bundle = await serveBundle(dir);
  const browser = await launchBrowser();
  const team = await startFakeTeamServer({ users: [{ username: "p0@studio.test", password: "pw", role: "admin" }] });
  seedAdmin(team, company());
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${bundle.url}/index.html`);
    await signInToTeam(page, team.url, "p0@studio.test");
    const storage = await context.storageState();
    await context.close();
    const only = process.env.TOVEL_BENCH_STEP;
    for (const step of steps) if (!only || step.name.includes(only)) await measure(browser, bundle.url, team, storage, step);
  } finally {
    await team.close();
    await browser.close();
    await bundle.close();
  }
});
