// Company Admin's usage with a busy company in Chromium against the fake
// team server: 1,000,000 metric rows over 90 days for 1,100 people and 30
// chips, on a production bundle. Each figure is a ratio to a baseline
// measured in the same page and run:
// - choosing "90 days" until the tiles and the Chips table are painted,
//   against fetching the same answer and parsing its JSON alone;
// - switching the scope to one team until the tiles are painted (median of
//   5), against one plain loop summing seconds per person of that team.
import type { Page } from "playwright-core";
import { it } from "vitest";
import { signInToTeam } from "../tests/harness/admin-page";
import { launchBrowser, withSeam } from "../tests/harness/browser";
import { seedAdmin, seedChips, startFakeTeamServer } from "../tests/harness/fake-team-server";
import { serveBundle } from "../tests/harness/static-server";
import { productionBundle } from "./production-bundle";
import { sized } from "./smoke";
import { formatDate } from "../sdk/kit/dates";

const PEOPLE = sized(1100, 200);
const CHIPS = 30;
const TEAMS = 20;
const ROWS = sized(1_000_000, 20_000);

function day(n: number): string {
  return new Date(Date.UTC(2026, 11, 27) - n * 86400000).toISOString().slice(0, 10);
}

// Rows written straight to JSON text: per person, chip and day an opens and
// a seconds count, with a tool click now and then.
function metricsAnswer(rows: number, days: number): Buffer {
  const parts: string[] = [];
  const metrics = ["ev.opened", "ev.seconds", "ev.seconds", "ev.tool.export"];
  for (let i = 0; i < rows; i++) {
    const user = (i * 7919) % PEOPLE;
    const chip = (i * 31) % CHIPS;
    const metric = metrics[i % metrics.length];
    const value = metric === "ev.seconds" ? 30 + (i % 900) : 1 + (i % 5);
    parts.push(`{"day":"${day(i % days)}","username":"p${user}@studio.test","pluginId":"chip-${chip}","metric":"${metric}","value":${value}}`);
  }
  return Buffer.from(`{"sinceDay":"${day(days - 1)}","rows":[${parts.join(",")}]}`);
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A "YYYY-MM-DD" day as the usage view writes it.
const shownDay = (d: string) => formatDate(`${d}T00:00:00Z`, { utc: true });

async function choose90(page: Page, since: string): Promise<number> {
  return page.evaluate(async (sinceText) => {
    const button = [...document.querySelectorAll("[aria-label='Date range'] [role='radio']")].find((b) => b.textContent === "90 days") as HTMLElement;
    const t0 = performance.now();
    button.click();
    await new Promise<void>((resolve) => {
      const ready = () => document.body.textContent!.includes(sinceText) && !!document.querySelector("table[aria-label='Chips usage'] tbody tr");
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
  }, `Since ${since} (UTC days)`);
}

async function fetchAndParse(page: Page, url: string): Promise<number> {
  return page.evaluate(async (base) => {
    const token = localStorage.getItem("tovel.server.token");
    const t0 = performance.now();
    const body = await (await fetch(`${base}/v1/plugin-metrics?days=90`, { headers: { Authorization: `Bearer ${token}` } })).json();
    const took = performance.now() - t0;
    if (!Array.isArray(body.rows)) throw new Error("no rows");
    return took;
  }, url);
}

// Scope to a team and back to all teams, timing the team side each time.
async function scopeSwitches(page: Page, teamId: string, rounds: number): Promise<number[]> {
  return page.evaluate(
    async (a) => {
      const select = document.querySelector("select[aria-label='Usage scope']") as HTMLSelectElement;
      const tiles = document.querySelector("ul[aria-label='Usage totals']")!;
      const setValue = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!;
      const pick = async (value: string) => {
        const before = tiles.textContent;
        const changed = new Promise<void>((resolve) => {
          const mo = new MutationObserver(() => {
            if (tiles.textContent !== before) {
              mo.disconnect();
              resolve();
            }
          });
          mo.observe(tiles, { childList: true, subtree: true, characterData: true });
        });
        const t0 = performance.now();
        setValue.call(select, value);
        select.dispatchEvent(new Event("change", { bubbles: true }));
        await changed;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return performance.now() - t0;
      };
      const out: number[] = [];
      for (let i = 0; i < a.rounds; i++) {
        out.push(await pick(a.teamId));
        await pick("");
      }
      return out;
    },
    { teamId, rounds },
  );
}

async function plainLoop(page: Page, url: string, teamId: string, rounds: number): Promise<number[]> {
  return page.evaluate(
    async (a) => {
      const token = localStorage.getItem("tovel.server.token");
      const get = async (path: string) => (await fetch(a.base + path, { headers: { Authorization: `Bearer ${token}` } })).json();
      const [metrics, profiles] = await Promise.all([get("/v1/plugin-metrics?days=90"), get("/v1/profiles")]);
      const team = new Map<string, string>((profiles as { id: string; teamId: string }[]).map((p) => [p.id, p.teamId]));
      const rows = metrics.rows as { username: string; metric: string; value: number }[];
      const out: number[] = [];
      let sink = 0;
      for (let r = 0; r < a.rounds; r++) {
        const t0 = performance.now();
        const seconds = new Map<string, number>();
        for (const row of rows) {
          if (team.get(row.username) !== a.teamId || row.metric !== "ev.seconds") continue;
          seconds.set(row.username, (seconds.get(row.username) ?? 0) + row.value);
        }
        out.push(performance.now() - t0);
        sink += seconds.size;
      }
      if (sink < 0) throw new Error("unreachable");
      return out;
    },
    { base: url, teamId, rounds },
  );
}

it(`Company Admin usage against its baselines, ${ROWS.toLocaleString("en")} metric rows`, async () => {
  const dir = await productionBundle();
  const bundle = await serveBundle(dir);
  const browser = await launchBrowser();
  const team = await startFakeTeamServer({ users: [{ username: "p0@studio.test", password: "pw", role: "admin" }] });
  seedAdmin(team, {
    profiles: Array.from({ length: PEOPLE }, (_, i) => ({ id: `p${i}@studio.test`, displayName: `Person ${i}`, role: i ? "member" : "admin", teamId: `t${i % TEAMS}` })),
    teams: Array.from({ length: TEAMS }, (_, i) => ({ id: `t${i}`, name: `Team ${i}`, subTeamIds: [] })),
  });
  seedChips(team, { plugins: Array.from({ length: CHIPS }, (_, i) => ({ id: `chip-${i}`, name: `Chip ${i}`, stage: "live", version: "1.0.0" })) });
  const ninety = metricsAnswer(ROWS, 90);
  const thirty = metricsAnswer(ROWS / 20, 30);
  team.routes.unshift((r) => {
    if (r.method !== "GET" || r.path.split("?")[0] !== "/v1/plugin-metrics") return undefined;
    const days = new URLSearchParams(r.path.split("?")[1] ?? "").get("days");
    return { body: days === "90" ? ninety : thirty, headers: { "content-type": "application/json" } };
  });
  try {
    const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
    await page.goto(`${bundle.url}/index.html`);
    await signInToTeam(page, team.url, "p0@studio.test");
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "usage" }));
    await page.getByText(`Since ${shownDay(day(29))} (UTC days)`).waitFor({ timeout: 120000 });
    const base = await fetchAndParse(page, team.url);
    const ours = await choose90(page, shownDay(day(89)));
    console.log(
      `usage "90 days" until painted: ${ours.toFixed(0)} ms, fetch and JSON parse alone ${base.toFixed(0)} ms, ratio ${(ours / base).toFixed(2)} (${ROWS} rows, ${(ninety.length / 1048576).toFixed(0)} MiB)`,
    );
    const scope = median(await scopeSwitches(page, "t3", 5));
    const loop = median(await plainLoop(page, team.url, "t3", 5));
    console.log(`usage scope to one team until painted: median ${scope.toFixed(0)} ms, plain loop summing seconds per person ${loop.toFixed(1)} ms, ratio ${(scope / loop).toFixed(2)}`);
  } finally {
    await team.close();
    await browser.close();
    await bundle.close();
  }
});
