// The surface check once in WebKitGTK, the engine the program ships in:
// Home, Chips, every Settings section and Company Admin's people and
// organisation views as the sample studio's admin, with the same axe rules,
// geometry check and rail check as the Chromium walk; screenshots go to the
// build's test-logs as webkit-*.png. The check is first shown failing on a
// page made to fail it, so a quiet run means the engine was really checked.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { inject } from "vitest";
import { faultLines, sampleStudioInWebKit, sizes, studioChips, walkSurfacesWebKit, webkitAdminViews, settingsSections } from "../harness/every-surface";
import type { SampleStudio } from "../harness/sample-studio";
import { checkWebKitView } from "../harness/surface-check";
import type { WebKitDriver } from "../harness/webkit";

let side: Awaited<ReturnType<typeof sampleStudioInWebKit>>;
let webkit: WebKitDriver;
let studio: SampleStudio;
let bundle: { url: string };
beforeAll(async () => {
  side = await sampleStudioInWebKit(inject("bundleDir"));
  ({ webkit, studio } = side);
  bundle = { url: side.bundleUrl };
});
afterAll(async () => {
  await side?.close();
});

const fixture = (body: string) =>
  `data:text/html,${encodeURIComponent(
    `<!doctype html><html lang="en"><head><title>Check</title><style>body { margin: 0; font: 14px sans-serif; }</style></head><body><div style="display: flex">${body}</div></body></html>`,
  )}`;

describe("the surface check in WebKitGTK", () => {
  it("fails on a page made to fail it and passes its sound version", async () => {
    const { page } = webkit;
    await page.setViewport(800, 600);
    const rail = `<nav class="os-rail" aria-label="Rail" style="width: 80px; height: 100vh"><button>Profile</button><button>Help</button></nav>`;
    await page.goto(
      fixture(`${rail}<main><h1>Check</h1>
        <div style="width: 60px; overflow: hidden; white-space: nowrap">Employment categories</div>
        <div style="width: 200px; content-visibility: auto"><div style="display: flex; justify-content: space-between; width: 100%; padding: 10px"><span>0 TB</span><span>Expand</span></div></div>
        <button style="position: relative; width: 90px">Notifications<span style="position: absolute; left: 40px; top: 2px; background: #c00; color: #fff">7</span></button>
        <button aria-label="Profile and company">AL</button>
        <p style="color: #c14726; background: #ffece7">current</p>
        <div style="height: 3000px">content</div></main>`),
    );
    // A box with `content-visibility: auto` has its contents drawn (and hit)
    // only from the page's first rendering update on.
    await page.run("return new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(null))));");
    const bad = await checkWebKitView(page, null);
    expect(bad.axe.map((f) => f.id).sort()).toEqual(["color-contrast", "label-content-name-mismatch"]);
    expect(bad.text).toMatchObject([
      { kind: "clipped", text: "Employment categories" },
      { kind: "clipped", text: "Expand" },
      { kind: "overlap", text: "Notifications", other: "7" },
    ]);
    expect(bad.rail).toMatch(/the rail moved from 0 to -\d+/);
    expect(faultLines([{ view: "fixture", ...bad }])).toHaveLength(6);

    await page.goto(
      fixture(`<div style="display: flex; height: 100vh; width: 100%; overflow: clip">${rail}<main class="hub__content" style="flex: 1; overflow-y: auto"><h1>Check</h1>
        <div style="width: 300px; overflow: hidden">Employment categories</div>
        <div style="width: 200px; content-visibility: auto"><div style="display: flex; justify-content: space-between; width: 100%; padding: 10px; box-sizing: border-box"><span>0 TB</span><span>Expand</span></div></div>
        <button style="width: 120px">Notifications <span style="background: #c00; color: #fff">7</span></button>
        <button><span aria-hidden="true">AL</span><span style="position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0)">Profile and company</span></button>
        <p style="color: #b03f1f; background: #ffece7">current</p>
        <div style="height: 3000px">content</div></main></div>`),
    );
    expect(faultLines([{ view: "fixture", ...(await checkWebKitView(page, null)) }])).toEqual([]);
  });

  it.each(sizes)("finds nothing on the everyday surfaces and Company Admin's people and organisation, as an admin at $width×$height", async (size) => {
    const results = await walkSurfacesWebKit(webkit.page, bundle.url, { url: studio.team.url, chips: studioChips(studio) }, { ...studio.owner, admin: true }, size);
    expect(results.map((r) => r.view)).toEqual([
      "home",
      "chips",
      ...settingsSections.map((s) => `settings-${s}`),
      ...webkitAdminViews.map((v) => `admin-${v.replace("/", "-")}`),
    ]);
    expect(faultLines(results)).toEqual([]);
  }, 120000);
});
