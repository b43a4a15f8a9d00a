// Company Admin with a large company in Chromium against the fake team
// server (5,000 people, 200 skills in 12 groups, 6 levels, 40 teams and
// 100,000 person-skill rows). Each figure is a ratio to a baseline measured
// in the same page and run:
// - a directory keystroke until the paint (median of 20), against the same
//   filter writing plain DOM rows;
// - the directory's first render, against fetching "/v1/profiles" and
//   "/v1/admin/skills" and parsing their JSON alone;
// - a talent-matrix scope toggle until the heat maps are painted (median of
//   10, on and off in turn), against one loop counting the same cells into a
//   plain table (`matrix-toggle.ts`);
// and the size of the surface's chunk, raw and Brotli.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync } from "node:zlib";
import type { Page } from "playwright-core";
import { it } from "vitest";
import { signInToTeam } from "../tests/harness/admin-page";
import { matrixToggle } from "./matrix-toggle";
import { productionBundle } from "./production-bundle";
import { sized } from "./smoke";
import { launchBrowser } from "../tests/harness/browser";
import { seedAdmin, startFakeTeamServer, type FakeAdminData } from "../tests/harness/fake-team-server";
import { serveBundle } from "../tests/harness/static-server";

// 2,000 in the smoke run still puts three people in some skill and level cells,
// which the matrix needs before it inks a cell.
const PEOPLE = sized(5000, 2000);

function bigCompany(): Partial<FakeAdminData> {
  const groups = Array.from({ length: 12 }, (_, i) => ({ id: `g${i}`, label: `Group ${i}`, color: `hsl(${i * 30} 60% 50%)` }));
  const tags = Array.from({ length: 200 }, (_, i) => ({ id: `tag${i}`, label: `Skill ${i}`, kind: `g${i % 12}` }));
  const ranks = ["Trainee", "Junior", "Mid", "Senior", "Lead", "Principal"].map((name, i) => ({ id: `r${i}`, name, color: `hsl(${i * 50} 70% 45%)` }));
  const teams = Array.from({ length: 40 }, (_, i) => ({ id: `t${i}`, name: `Team ${i}`, subTeamIds: [] }));
  const profiles = Array.from({ length: PEOPLE }, (_, i) => ({
    id: `p${i}@studio.test`,
    displayName: `Person ${i}`,
    title: ["Animator", "Rigger", "Painter", "Producer"][i % 4],
    role: i === 0 ? "admin" : "member",
    teamId: `t${i % 40}`,
    overallTier: `r${i % 6}`,
    nationality: i % 3 ? "Trinidad and Tobago" : "Barbados",
    storageTb: (i % 7) / 2,
    presence: ["active", "idle", "offline"][i % 3],
  }));
  const skills = Array.from({ length: 100000 }, (_, i) => {
    const tag = tags[(i * 7) % 200];
    return { username: `p${i % PEOPLE}@studio.test`, tag: tag.label, kind: tag.kind, tier: `r${i % 6}`, addedAt: 1700000000000 + i };
  });
  return { profiles, skillCategories: groups, tags, ranks, teams, skills };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The first render: from the pin's click until the roster's cards, with
// their skills, are on screen and a frame has been drawn.
async function firstRender(page: Page): Promise<number> {
  return page.evaluate(async (people) => {
    const pin = [...document.querySelectorAll("nav[aria-label='Main navigation'] button")].find((b) => b.textContent?.includes("Company Admin")) as HTMLElement;
    const t0 = performance.now();
    pin.click();
    await new Promise<void>((resolve) => {
      const ready = () => {
        const grid = document.querySelector("ul[aria-label='Roster']");
        return !!grid && grid.textContent!.includes("Skill-level mix") && document.body.textContent!.includes(`${people} total staff`);
      };
      if (ready()) return resolve();
      const mo = new MutationObserver(() => {
        if (ready()) {
          mo.disconnect();
          resolve();
        }
      });
      mo.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - t0;
  }, PEOPLE);
}

async function fetchAndParse(page: Page, url: string): Promise<number> {
  return page.evaluate(async (base) => {
    const token = localStorage.getItem("tovel.server.token");
    const get = async (path: string) => (await fetch(base + path, { headers: { Authorization: `Bearer ${token}` } })).json();
    const t0 = performance.now();
    await Promise.all([get("/v1/profiles"), get("/v1/admin/skills")]);
    return performance.now() - t0;
  }, url);
}

const queries = Array.from({ length: 20 }, (_, i) => `person ${(i % 9) + 1}${i % 2 ? "" : "2"}`);

// One keystroke: the search's new text until the roster changes and a
// frame has been drawn.
async function keystrokes(page: Page): Promise<number[]> {
  return page.evaluate(async (qs) => {
    const input = document.querySelector("input[aria-label='Search roster']") as HTMLInputElement;
    const grid = document.querySelector("ul[aria-label='Roster']")!;
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    const out: number[] = [];
    for (const q of qs) {
      const changed = new Promise<void>((resolve) => {
        const mo = new MutationObserver(() => {
          mo.disconnect();
          resolve();
        });
        mo.observe(grid, { childList: true, subtree: true });
        setTimeout(() => (mo.disconnect(), resolve()), 10000);
      });
      const t0 = performance.now();
      setValue.call(input, q);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await changed;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      out.push(performance.now() - t0);
    }
    return out;
  }, queries);
}

// The baseline keystroke: the same filter over the same people, every
// matching row written as plain DOM.
async function plainRows(page: Page, url: string): Promise<number[]> {
  return page.evaluate(
    async ({ base, qs }) => {
      const token = localStorage.getItem("tovel.server.token");
      const people = (await (await fetch(`${base}/v1/profiles`, { headers: { Authorization: `Bearer ${token}` } })).json()) as {
        id: string;
        displayName: string;
        title: string;
      }[];
      const host = document.createElement("ul");
      document.body.append(host);
      const out: number[] = [];
      for (const q of qs) {
        const t0 = performance.now();
        const needle = q.trim().toLowerCase();
        const rows = people
          .filter((p) => `${p.displayName} ${p.title} ${p.id}`.toLowerCase().includes(needle))
          .sort((a, b) => a.displayName.localeCompare(b.displayName))
          .map((p) => {
            const li = document.createElement("li");
            li.textContent = `${p.displayName} · ${p.title} · ${p.id}`;
            return li;
          });
        host.replaceChildren(...rows);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        out.push(performance.now() - t0);
      }
      host.remove();
      return out;
    },
    { base: url, qs: queries },
  );
}

// The surface's own chunk in the built bundle, found by one of its texts.
function chunkSize(bundleDir: string): { file: string; raw: number; brotli: number } | null {
  const dir = join(bundleDir, "assets");
  for (const f of readdirSync(dir)) {
    if (!f.endsWith(".js")) continue;
    const bytes = readFileSync(join(dir, f));
    if (bytes.includes("Admin access required")) return { file: f, raw: bytes.length, brotli: brotliCompressSync(bytes).length };
  }
  return null;
}

it(`Company Admin against its baselines, ${PEOPLE.toLocaleString("en")} people`, async () => {
  const dir = await productionBundle();
  const bundle = await serveBundle(dir);
  const browser = await launchBrowser();
  const team = await startFakeTeamServer({ users: [{ username: "p0@studio.test", password: "pw", role: "admin" }] });
  seedAdmin(team, bigCompany());
  try {
    const page = await (await browser.newContext()).newPage();
    await page.goto(`${bundle.url}/index.html`);
    await signInToTeam(page, team.url, "p0@studio.test");
    const baseFetch = await fetchAndParse(page, team.url);
    const render = await firstRender(page);
    const ours = await keystrokes(page);
    const plain = await plainRows(page, team.url);
    const k = median(ours);
    const b = median(plain);
    console.log(`directory keystroke: median ${k.toFixed(1)} ms, plain DOM rows ${b.toFixed(1)} ms, ratio ${(k / b).toFixed(2)}`);
    console.log(`first render: ${render.toFixed(0)} ms, fetch and parse ${baseFetch.toFixed(0)} ms, ratio ${(render / baseFetch).toFixed(2)}`);
    const matrix = await matrixToggle(page, team.url, { team: "Team 0" });
    const mo = median(matrix.ours);
    const mp = median(matrix.plain);
    console.log(`matrix scope toggle: median ${mo.toFixed(1)} ms, counting into a plain table ${mp.toFixed(1)} ms, ratio ${(mo / mp).toFixed(2)}`);
    const chunk = chunkSize(dir);
    console.log(chunk ? `chunk ${chunk.file}: ${(chunk.raw / 1024).toFixed(1)} KiB raw, ${(chunk.brotli / 1024).toFixed(1)} KiB Brotli` : "chunk: not found");
  } finally {
    await team.close();
    await browser.close();
    await bundle.close();
  }
});
