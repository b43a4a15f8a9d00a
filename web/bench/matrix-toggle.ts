// The talent matrix's part of the Company Admin benchmark: a scope toggle
// until every heat map shows the new counts and a frame has been drawn,
// against one loop counting the same cells (people of the scope × their
// skills by level) into a plain table, in the same page. Medians of `rounds`
// toggles (on and off in turn).
import type { Page } from "playwright-core";
import { withSeam } from "../tests/harness/browser";

export async function matrixToggle(page: Page, teamUrl: string, o: { team: string; rounds?: number } = { team: "Team 0" }) {
  const rounds = o.rounds ?? 10;
  await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "skills/matrix" }));
  const matrix = page.getByRole("region", { name: "Talent matrix" });
  // Ready once the people's skills are counted into the first heat map.
  await matrix.locator(".matrix-cell--ink").first().waitFor({ timeout: 120000 });
  const ours = await page.evaluate(
    async ({ team, rounds }) => {
      const region = document.querySelector("section[aria-label='Talent matrix']")!;
      const toggle = [...region.querySelectorAll("[role='group'][aria-label='Teams'] button")].find((b) => b.textContent!.startsWith(`${team} `)) as HTMLButtonElement;
      const inScope = () => [...region.querySelectorAll("header span")].map((e) => e.textContent).find((t) => t?.endsWith(" in scope"));
      const out: number[] = [];
      for (let i = 0; i < rounds; i++) {
        const before = inScope();
        const t0 = performance.now();
        toggle.click();
        await new Promise<void>((resolve) => {
          const check = () => (inScope() !== before ? resolve() : requestAnimationFrame(check));
          check();
        });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        out.push(performance.now() - t0);
      }
      return out;
    },
    { team: o.team, rounds },
  );
  const plain = await page.evaluate(
    async ({ base, team, rounds }) => {
      const token = localStorage.getItem("tovel.server.token");
      const get = async (path: string) => (await fetch(base + path, { headers: { Authorization: `Bearer ${token}` } })).json();
      const [people, skills, tags, ranks, teams] = (await Promise.all(
        ["/v1/profiles", "/v1/admin/skills", "/v1/admin/tags", "/v1/admin/ranks", "/v1/admin/teams"].map(get),
      )) as [{ id: string; teamId?: string }[], { username: string; tag: string; tier: string }[], { id: string; label: string }[], { id: string }[], { id: string; name: string }[]];
      const teamId = teams.find((t) => t.name === team)!.id;
      const byUser = new Map<string, { tag: string; tier: string }[]>();
      for (const s of skills) {
        let l = byUser.get(s.username);
        if (!l) byUser.set(s.username, (l = []));
        l.push(s);
      }
      const host = document.createElement("table");
      document.body.append(host);
      const out: number[] = [];
      for (let i = 0; i < rounds; i++) {
        const whole = i % 2 === 1;
        const t0 = performance.now();
        const counts = new Map<string, number>();
        for (const p of people) {
          if (!whole && p.teamId !== teamId) continue;
          for (const s of byUser.get(p.id) ?? []) counts.set(`${s.tag}|${s.tier}`, (counts.get(`${s.tag}|${s.tier}`) ?? 0) + 1);
        }
        const rows = tags.map((t) => {
          const tr = document.createElement("tr");
          for (const r of ranks) {
            const td = document.createElement("td");
            td.textContent = String(counts.get(`${t.label}|${r.id}`) ?? counts.get(`${t.id}|${r.id}`) ?? 0);
            tr.append(td);
          }
          return tr;
        });
        host.replaceChildren(...rows);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        out.push(performance.now() - t0);
      }
      host.remove();
      return out;
    },
    { base: teamUrl, team: o.team, rounds },
  );
  return { ours, plain };
}
