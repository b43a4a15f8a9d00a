// The keyboard in WebKitGTK, the engine the program ships in: it draws no
// focus ring for focus a script moves after a pointer click, so the Chips
// grid, whose arrow keys move focus by script, must show its own. Keys are
// sent as page events (the driver has no key presses); the clicks are real.
import { afterAll, beforeAll, describe, expect, it, inject } from "vitest";
import { sampleStudioInWebKit } from "../harness/every-surface";
import { waitForSelector, withWebKitSeam, type WebKitElement } from "../harness/webkit";

let side: Awaited<ReturnType<typeof sampleStudioInWebKit>>;
beforeAll(async () => {
  side = await sampleStudioInWebKit(inject("bundleDir"));
});
afterAll(async () => {
  await side?.close();
});

// Sends a key to the focused element and waits until focus has moved to
// another tile; answers that tile and whether a ring is drawn round it.
const keyToTile = (key: string) => `
  const from = document.activeElement;
  from.dispatchEvent(new KeyboardEvent("keydown", { key: ${JSON.stringify(key)}, bubbles: true, cancelable: true }));
  return new Promise((ok) => {
    const look = () => {
      const a = document.activeElement;
      if (a !== from && a && a.hasAttribute("data-tile")) return ok({ tile: a.getAttribute("data-tile"), ring: getComputedStyle(a).outlineStyle });
      requestAnimationFrame(look);
    };
    look();
  });`;

describe("the Chips grid in WebKitGTK", () => {
  it("shows the focus ring on the tile the arrow keys move to after a click in the search", async () => {
    const { studio, bundleUrl } = side;
    const { page } = side.webkit;
    await page.setViewport(1400, 900);
    await page.goto(`${bundleUrl}/index.html`);
    await page.run(`localStorage.clear(); localStorage.setItem("tovel.onboarded." + arguments[0], "1"); return null;`, studio.owner.username);
    await page.goto(`${bundleUrl}/index.html`);
    await withWebKitSeam(
      page,
      async (s, a: { url: string; user: string; password: string }) => {
        s.setServerUrl(a.url);
        await s.server.login(a.user, a.password);
      },
      { url: studio.team.url, user: studio.owner.username, password: studio.owner.password },
    );
    await waitForSelector(page, 'nav[aria-label="Main navigation"]');
    const chips = await page.run<WebKitElement>(
      `return [...document.querySelectorAll('nav[aria-label="Main navigation"] button')].find((b) => /^chips/i.test(b.textContent.trim()));`,
    );
    await page.click(chips);
    await waitForSelector(page, "[data-tile]");
    await page.click(await page.run<WebKitElement>(`return document.querySelector('input[type="search"]');`));
    const first = await page.run<{ tile: string; ring: string }>(keyToTile("ArrowDown"));
    expect(first.ring).not.toBe("none");
    const next = await page.run<{ tile: string; ring: string }>(keyToTile("ArrowRight"));
    expect(next.tile).not.toBe(first.tile);
    expect(next.ring).not.toBe("none");
  });
});
