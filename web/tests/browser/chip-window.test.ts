// The page of a chip window behind the bridge stand-in: the chip's header
// and title, its first route and later ones delivered with focus moved to
// what they mark, the company file server the cached catalogue pairs, and
// "Loading…" for a chip without a tile.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});

// Rows "a" to "c"; the row of the last delivered route is marked for focus.
const chip = `data:text/javascript,${encodeURIComponent(`
const { react: R, caps } = window.TovelSDK;
const h = R.createElement;
function Detail() {
  const [route, setRoute] = R.useState("");
  R.useEffect(() => caps.notify.onOpenRoute("hr", setRoute), []);
  return h("ul", null, ["a", "b", "c"].map((r) =>
    h("li", { key: r }, h("button", { type: "button", ...(r === route ? { "data-route-focus": "" } : {}) }, "Row " + r))));
}
export default { Detail };
`)}`;

function shim() {
  return new BridgeShim({
    ...desktopShellAnswers(),
    get_modules_state: () => ({ active: ["hr", "stock"] }),
    plugins_list_installed: () => [
      { id: "hr", version: "1.0.0", status: "ok", uiUrl: chip, manifest: { id: "hr", label: "HR", surfaces: { tile: { label: "People", subtitle: "Who works here", eyebrow: "Team" } } } },
      { id: "stock", version: "1.0.0", status: "ok", uiUrl: chip, manifest: { id: "stock", label: "Stock" } },
    ],
  });
}

describe("chip window page", () => {
  it("shows the chip under its header, titled by its tile; the first route and a later one move focus to the row they mark", async () => {
    const s = shim();
    // The catalogue the main window cached pairs a company file server.
    const catalog = { modules: [{ id: "hr", enabled: true, teamConfig: { storage: { url: "http://files.test:8787" } } }] };
    const page = await web.open({
      shim: s,
      query: { surface: "pluginwin", plugin: "hr", route: "b" },
      storage: { "tovel.modules.catalog": JSON.stringify({ catalog, fetchedAt: 1 }) },
    });
    const header = page.locator("header.kit-page-header");
    await page.getByRole("heading", { name: "People", level: 1 }).waitFor();
    expect(await header.innerText()).toContain("Who works here");
    expect(await page.title()).toBe("People");
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? null);
    await expect.poll(focused).toBe("Row b");
    // Routes for another chip, or without a text, are not this chip's.
    await s.emit(page, "tovel-chip-route", { chipId: "stock", route: "a" });
    await s.emit(page, "tovel-chip-route", { chipId: "hr", route: 3 });
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    // The engine also announces the first route as an event: a route within
    // 1.5 s of it is taken as that echo, so the next one comes later.
    await page.waitForTimeout(1600);
    expect(await focused()).not.toBe("Row a");
    await s.emit(page, "tovel-chip-route", { chipId: "hr", route: "c" });
    await expect.poll(focused).toBe("Row c");
    const paired = await page.evaluate(() => (window as unknown as { TovelSDK: { caps: { storage: { status(id: string): { url: string | null } } } } }).TovelSDK.caps.storage.status("hr").url);
    expect(paired).toBe("http://files.test:8787");
  });

  it("keeps showing Loading… for a chip without a tile", async () => {
    const page = await web.open({ shim: shim(), query: { surface: "pluginwin", plugin: "stock" } });
    await page.getByText("Loading…").waitFor();
    // The chip itself has loaded by now (the other window's rows would show).
    await page.waitForTimeout(1500);
    expect(await page.getByText("Loading…").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Row a" }).count()).toBe(0);
  });
});
