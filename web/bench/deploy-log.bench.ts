// The server update view's live log in Chromium behind the bridge
// stand-in: 4,096 upload events (a 1 GiB image in 256 KiB chunks), each
// delivered in a task of its own as the real bridge does, until the last is
// painted. The baseline, in the same page and run, sends the same events
// through the same bridge listener to one text node.
import type { Page } from "playwright-core";
import { it } from "vitest";
import { adminDesktopHandlers, openCompanyAdmin, openSection, signInToTeam } from "../tests/harness/admin-page";
import { launchBrowser } from "../tests/harness/browser";
import { BridgeShim } from "../tests/harness/bridge-shim";
import { deployFake } from "../tests/harness/deploy-fake";
import { seedAdmin, startFakeTeamServer } from "../tests/harness/fake-team-server";
import { productionBundle } from "./production-bundle";
import { sized } from "./smoke";
import { serveBundle } from "../tests/harness/static-server";

const CHUNK = 256 * 1024;
const EVENTS = sized(4096, 256);

// Sends the events through the stand-in's event path, one task each, and
// answers the milliseconds until `painted()` holds and a frame is drawn.
async function stream(page: Page, event: string, targetId: string, painted: string): Promise<number> {
  return page.evaluate(
    async ({ event, targetId, painted, chunk, n }) => {
      const T = (window as unknown as { __TOVEL__: { _event(e: string, p: unknown): void } }).__TOVEL__;
      const check = new Function(`return (${painted})()`) as () => boolean;
      const port = new MessageChannel();
      const tick = () => new Promise<void>((r) => ((port.port1.onmessage = () => r()), port.port2.postMessage(0)));
      const t0 = performance.now();
      for (let i = 1; i <= n; i++) {
        T._event(event, { targetId, step: "upload", message: "Uploading the image", sent: i * chunk, total: n * chunk });
        await tick();
      }
      await new Promise<void>((resolve) => {
        const wait = () => (check() ? requestAnimationFrame(() => resolve()) : requestAnimationFrame(wait));
        wait();
      });
      return performance.now() - t0;
    },
    { event, targetId, painted, chunk: CHUNK, n: EVENTS },
  );
}

it(`deploy log: ${EVENTS.toLocaleString("en")} upload events until painted, against one text node`, async () => {
  const dir = await productionBundle();
  const bundle = await serveBundle(dir);
  const browser = await launchBrowser();
  const team = await startFakeTeamServer({ users: [{ username: "ana@studio.test", password: "pw", role: "admin" }] });
  seedAdmin(team, { profiles: [{ id: "ana@studio.test", displayName: "Ana", role: "admin" }] });
  const { handlers } = deployFake({
    targets: [{ id: "t1", label: "Studio NAS", serverUrl: "http://nas:8787", sshHost: "nas", sshPort: 22, sshUser: "ana", projectDir: "/d" }],
    publicKey: "ssh-ed25519 AAAA tovel",
    status: { t1: { liveTag: "v0.4.0", host: { project: true, compose: true, legacy: [], images: [], backups: [] } } },
  });
  const shim = new BridgeShim({ ...adminDesktopHandlers(), ...handlers });
  try {
    const page = await (await browser.newContext()).newPage();
    await shim.install(page);
    await page.goto(`${bundle.url}/index.html`);
    await signInToTeam(page, team.url, "ana@studio.test");
    await openCompanyAdmin(page);
    await openSection(page, "System", "Server update");
    await page.getByRole("group", { name: "Managed by Tovel" }).getByText("Yes").waitFor();

    const total = EVENTS * CHUNK;
    const view = await stream(
      page,
      "server-deploy-progress",
      "t1",
      `() => { const l = document.querySelector("ol[aria-label='Deploy log']"); const p = l && l.querySelector("progress"); return !!p && l.children.length === 1 && p.value === ${total}; }`,
    );

    await page.evaluate(async () => {
      const T = (window as unknown as { __TOVEL__: { listen(e: string, f: (m: { payload: Record<string, number> }) => void): Promise<unknown> } }).__TOVEL__;
      const node = document.createTextNode("");
      document.body.appendChild(node);
      const w = window as unknown as { __baselineSent: number };
      w.__baselineSent = 0;
      const size = (b: number) => `${(b / 1073741824).toFixed(1)} GB`;
      await T.listen("bench-baseline", (m) => {
        node.data = `Uploading the image · ${size(m.payload.sent)} of ${size(m.payload.total)}`;
        w.__baselineSent = m.payload.sent;
      });
    });
    const plain = await stream(
      page,
      "bench-baseline",
      "t1",
      `() => window.__baselineSent === ${total}`,
    );
    console.log(`deploy log: ${EVENTS} upload events ${view.toFixed(0)} ms, one text node ${plain.toFixed(0)} ms, ratio ${(view / plain).toFixed(2)}`);
  } finally {
    await team.close();
    await browser.close();
    await bundle.close();
  }
});
