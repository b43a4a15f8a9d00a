// The surface check itself, on small pages made to fail it: each fault it
// exists to catch is reported, and a sound page of the same shape passes.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser } from "../harness/browser";
import { axeFindings, layoutFaultsInPage, railStaysPut, textFaults } from "../harness/surface-check";

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

async function pageWith(body: string, options: { heading?: boolean } = {}): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const page = await context.newPage();
  await page.setContent(
    `<!doctype html><html lang="en"><head><title>Check</title><style>body { margin: 0; font: 14px sans-serif; }</style></head><body><main>${options.heading === false ? "" : "<h1>Check</h1>"}${body}</main></body></html>`,
  );
  return page;
}

describe("the surface check", () => {
  it.each([
    {
      fault: "a label cut by its box",
      body: `<div style="width: 60px; overflow: hidden; white-space: nowrap">Employment categories</div>`,
      sound: `<div style="width: 300px; overflow: hidden">Employment categories</div>`,
      expect: [{ kind: "clipped", text: "Employment categories" }],
    },
    {
      fault: "an ellipsis",
      body: `<div style="width: 60px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis">Contractors and staff</div>`,
      sound: `<div style="width: 200px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis">Contractors and staff</div>`,
      expect: [{ kind: "clipped", text: "Contractors and staff" }],
    },
    {
      fault: "a badge drawn over a label",
      body: `<button style="position: relative; width: 90px">Notifications<span style="position: absolute; left: 40px; top: 2px; background: #c00; color: #fff">7</span></button>`,
      sound: `<button style="width: 120px">Notifications <span style="background: #c00; color: #fff">7</span></button>`,
      expect: [{ kind: "overlap", text: "Notifications", other: "7" }],
    },
    {
      fault: "a card's last word cut by the card's paint containment",
      body: `<ul style="width: 200px; padding: 0"><li style="list-style: none; content-visibility: auto"><div style="display: flex; justify-content: space-between; width: 100%; padding: 10px"><span>0 TB</span><span>Expand</span></div></li></ul>`,
      sound: `<ul style="width: 200px; padding: 0"><li style="list-style: none; content-visibility: auto"><div style="display: flex; justify-content: space-between; width: 100%; padding: 10px; box-sizing: border-box"><span>0 TB</span><span>Expand</span></div></li></ul>`,
      expect: [{ kind: "clipped", text: "Expand" }],
    },
    {
      fault: "a name squeezed under its neighbour",
      body: `<div style="display: flex; width: 200px"><strong style="flex: 0 0 20px; min-width: 0; white-space: nowrap">Rigging</strong><span>3 people</span></div>`,
      sound: `<div style="display: flex; flex-wrap: wrap; width: 120px"><strong>Rigging</strong><span>3 people</span></div>`,
      expect: [{ kind: "overlap", text: "Rigging", other: "3 people" }],
    },
  ])("reports $fault, and not its sound version", async (c) => {
    const bad = await pageWith(c.body);
    expect(await textFaults(bad)).toMatchObject(c.expect);
    const good = await pageWith(c.sound);
    expect(await textFaults(good)).toEqual([]);
    await bad.context().close();
    await good.context().close();
  });

  const card = "border: 1px solid #999; border-radius: 8px; padding: 8px";
  it.each([
    {
      fault: "a button spilling out of its card",
      body: `<div style="${card}; width: 200px"><div style="display: flex; gap: 8px"><input aria-label="Alert webhook" style="flex: none; width: 180px"><button style="flex: none">Send test alert</button></div></div>`,
      sound: `<div style="${card}; width: 200px"><div style="display: flex; flex-wrap: wrap; gap: 8px"><input aria-label="Alert webhook" style="flex: 1 1 8rem; min-width: 0"><button>Send test alert</button></div></div>`,
      expect: [{ kind: "spills", text: "Send test alert" }],
    },
    {
      fault: "a dialog taller than the window",
      body: `<div role="dialog" aria-label="Add person" style="position: fixed; top: -50px; left: 100px; width: 400px; height: 700px; background: #fff"><h2>Add person</h2></div>`,
      sound: `<div role="dialog" aria-label="Add person" style="position: fixed; top: 16px; left: 100px; width: 400px; max-height: calc(100vh - 32px); overflow: auto; background: #fff"><h2>Add person</h2><div style="height: 700px"></div></div>`,
      expect: [{ kind: "dialog", text: "Add person" }],
    },
    {
      fault: "an avatar's ring cut by the box that scrolls it",
      body: `<aside style="height: 100px; overflow: auto"><span class="avatar" style="display: inline-block; width: 36px; height: 36px; border-radius: 50%; box-shadow: 0 0 0 2px green">GL</span></aside>`,
      sound: `<aside style="height: 100px; overflow: auto"><span class="avatar" style="display: inline-block; width: 36px; height: 36px; margin: 3px; border-radius: 50%; box-shadow: 0 0 0 2px green">GL</span></aside>`,
      expect: [{ kind: "cut", text: "GL" }],
    },
  ])("reports $fault, and not its sound version", async (c) => {
    const bad = await pageWith(c.body);
    expect(await bad.evaluate(layoutFaultsInPage)).toMatchObject(c.expect);
    const good = await pageWith(c.sound);
    expect(await good.evaluate(layoutFaultsInPage)).toEqual([]);
    await bad.context().close();
    await good.context().close();
  });

  it("leaves out text under a popover, screen-reader-only text and text scrolled out of its pane", async () => {
    const page = await pageWith(`
      <p>Text under the panel runs right across the page from one side to the other.</p>
      <div role="dialog" aria-label="Panel" style="position: fixed; left: 0; top: 40px; width: 300px; background: #fff; border: 1px solid #000">Panel text here</div>
      <span style="position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0)">only for screen readers</span>
      <div style="height: 60px; overflow: auto; margin-top: 80px"><p>first</p><p>second</p><p>third</p><p>fourth</p></div>`);
    expect(await textFaults(page)).toEqual([]);
    await page.context().close();
  });

  it("reports axe's serious findings: a name that does not contain the visible text, and too little contrast", async () => {
    const page = await pageWith(`<button aria-label="Profile and company">AL</button><p style="color: #c14726; background: #ffece7">current</p>`);
    expect((await axeFindings(page)).map((f) => f.id).sort()).toEqual(["color-contrast", "label-content-name-mismatch"]);
    const fixed = await pageWith(`<button><span aria-hidden="true">AL</span><span style="position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0)">Profile and company</span></button><p style="color: #b03f1f; background: #ffece7">current</p>`);
    expect(await axeFindings(fixed)).toEqual([]);
    await page.context().close();
    await fixed.context().close();
  });

  it("says when the rail scrolls away with the page, and passes a rail beside its own scroll pane", async () => {
    const long = `<div style="height: 3000px">content</div>`;
    const rail = `<aside class="os-rail" style="width: 80px; height: 100vh"><button>Profile</button><button>Help</button></aside>`;
    const scrolls = await pageWith(`<div style="display: flex">${rail}<div>${long}</div></div>`, { heading: false });
    expect(await railStaysPut(scrolls)).toMatch(/the rail moved from 0 to -\d+/);
    const fixed = await pageWith(`<div style="display: flex; height: 100vh; overflow: clip">${rail}<div class="hub__content" style="flex: 1; overflow-y: auto">${long}</div></div>`, { heading: false });
    expect(await railStaysPut(fixed)).toBeNull();
    await scrolls.context().close();
    await fixed.context().close();
  });
});
