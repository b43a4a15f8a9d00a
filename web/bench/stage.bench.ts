// The 3D stage and the review stages, report only, one run each:
// - a 500,000-triangle GLB in Chromium (SwiftShader): the stage's first
//   frame (its chunk, parse, environment, draw) and orbit frames over 30
//   dragged steps, against three's minimal viewer with the same three;
// - the stage's chunk bytes (raw and Brotli), and that the boot page loads
//   no three.js;
// - review items, pin numbers and view labels over 5,000 annotations and
//   10,000 comments, against sorting them;
// - the picture stage with 2,000 pins on an 8192 x 8192 image: first paint
//   and pan frames against no pins.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync } from "node:zlib";
import type { Page } from "playwright-core";
import { inject, it } from "vitest";
import { pinNumbers, reviewItems, viewLabels, type Annotation, type Comment } from "../sdk/review-items";
import { withSeam } from "../tests/harness/browser";
import { startFakeHttp } from "../tests/harness/fake-http";
import { startWebSide, type WebSide } from "../tests/harness/web-page";
// @ts-expect-error: a plain script without types
import { bigModel } from "./big-model.mjs";

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (ms: number) => `${ms.toFixed(0)} ms`;

async function plain(web: WebSide): Promise<Page> {
  const page = await web.open();
  await page.waitForFunction(() => !!(window as any).TovelSDK?.ui?.Stage);
  return page;
}

// One frame after a dragged step: the step, then the frame it causes, drawn.
async function orbit(page: Page, steps = 30): Promise<number[]> {
  const box = (await page.locator("#bench canvas").boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const times: number[] = [];
  for (let i = 1; i <= steps; i++) {
    const t0 = performance.now();
    await page.mouse.move(x + i * 6, y + i * 2);
    await page.evaluate(
      () =>
        new Promise<void>((ok) =>
          requestAnimationFrame(() => {
            const c = document.querySelector("#bench canvas") as HTMLCanvasElement;
            (c.getContext("webgl2") as WebGL2RenderingContext | null)?.finish();
            ok();
          }),
        ),
    );
    times.push(performance.now() - t0);
  }
  await page.mouse.up();
  return times;
}

it("the 3D stage and review stages", async () => {
  const web = await startWebSide({ webgl: true });
  const glb = Buffer.from(await bigModel());
  const files = await startFakeHttp((r) => (r.path === "/big.glb" ? { body: glb, headers: { "content-type": "model/gltf-binary" } } : undefined));
  const url = `${files.url}/big.glb`;
  try {
    // --- first frame and orbit: the stage
    const page = await plain(web);
    const bootScripts = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name).filter((n) => n.endsWith(".js")));
    const stageScripts: string[] = [];
    page.on("request", (r) => {
      if (r.url().endsWith(".js")) stageScripts.push(new URL(r.url()).pathname);
    });
    const stageFirst = await withSeam(page, async (shell, url: string) => {
      const host = document.createElement("div");
      host.id = "bench";
      host.style.cssText = "width:640px;height:480px";
      document.body.prepend(host);
      const t0 = performance.now();
      shell.mountStage(host, { kind: "model", url, chrome: "bare" });
      for (;;) {
        const root = host.querySelector(".kit-stage");
        const state = root?.getAttribute("data-stage-state");
        if (state === "error") throw new Error(root!.textContent ?? "error");
        if (state === "ready") break;
        await new Promise((ok) => setTimeout(ok, 5));
      }
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      (host.querySelector("canvas")!.getContext("webgl2") as WebGL2RenderingContext).finish();
      return performance.now() - t0;
    }, url);
    const stageOrbit = await orbit(page);
    await page.close();

    // --- the same for three's minimal viewer
    const mini = await plain(web);
    const miniFirst = await withSeam(mini, async (shell, url: string) => {
      const host = document.createElement("div");
      host.id = "bench";
      host.style.cssText = "width:640px;height:480px";
      document.body.prepend(host);
      const t0 = performance.now();
      const m = await shell.loadMinimalViewer();
      const canvas = await m.minimalViewer(host, url);
      await new Promise((ok) => requestAnimationFrame(ok));
      (canvas.getContext("webgl2") as WebGL2RenderingContext).finish();
      return performance.now() - t0;
    }, url);
    const miniOrbit = await orbit(mini);
    await mini.close();

    console.log("500,000 triangles (14 MB GLB), Chromium on SwiftShader, 640 x 480:");
    console.log(`  first frame: stage ${fmt(stageFirst)}, minimal viewer ${fmt(miniFirst)}, ratio ${(stageFirst / miniFirst).toFixed(2)}`);
    const [sp50, sp95, mp50, mp95] = [pct(stageOrbit, 50), pct(stageOrbit, 95), pct(miniOrbit, 50), pct(miniOrbit, 95)];
    console.log(`  orbit (30 dragged frames): stage p50 ${fmt(sp50)} p95 ${fmt(sp95)}, minimal p50 ${fmt(mp50)} p95 ${fmt(mp95)}, ratios ${(sp50 / mp50).toFixed(2)} / ${(sp95 / mp95).toFixed(2)}`);

    // --- chunk bytes
    const dir = inject("bundleDir");
    // The viewer's chunk and every chunk it imports that the boot page has
    // not loaded already.
    const boot = new Set(bootScripts.map((u) => new URL(u).pathname));
    const view = stageScripts.find((p) => /^\/assets\/view-/.test(p))!;
    const chunks: string[] = [];
    const visit = (p: string) => {
      if (chunks.includes(p) || boot.has(p)) return;
      chunks.push(p);
      const text = readFileSync(join(dir, p), "utf8");
      for (const m of text.matchAll(/(?:from\s*|import\s*\(?\s*)"\.\/([\w.-]+\.js)"/g)) visit(`/assets/${m[1]}`);
    };
    visit(view);
    let raw = 0;
    let br = 0;
    for (const c of chunks) {
      const bytes = readFileSync(join(dir, c));
      raw += bytes.length;
      br += brotliCompressSync(bytes).length;
    }
    const threeAtBoot = bootScripts.filter((u) => readFileSync(join(dir, new URL(u).pathname)).includes("WebGLRenderer"));
    console.log(`  stage chunks ${chunks.map((c) => c.replace("/assets/", "")).join(", ")}: ${raw.toLocaleString("en")} B raw, ${br.toLocaleString("en")} B Brotli; reference viewer 912,593 B (ratio ${(raw / 912593).toFixed(2)} raw)`);
    console.log(`  three.js in the boot page's scripts: ${threeAtBoot.length ? threeAtBoot.join(", ") : "none"}`);

    // --- review items
    const annotations: Annotation[] = [];
    for (let i = 0; i < 5000; i++) {
      const root = i % 5 === 0 ? undefined : `a${i - (i % 5)}`;
      annotations.push({
        id: `a${i}`,
        assetId: "x",
        kind: i % 7 === 0 ? "ink" : "pin",
        author: `u${i % 9}`,
        createdAt: 1000 + ((i * 7919) % 5000),
        updatedAt: 0,
        normVersion: 2,
        note: `note ${i}`,
        groupId: root,
        pos: [Math.random(), Math.random()],
        view: { position: [i % 11, 1, 2], target: [0, 0, 0], fovDeg: 35 },
      } as Annotation);
    }
    const comments: Comment[] = [];
    for (let i = 0; i < 10000; i++) {
      comments.push({ id: `c${i}`, assetId: "x", author: "u1", body: `c ${i}`, createdAt: 2000 + ((i * 104729) % 10000), updatedAt: 0, annotationId: i % 3 === 0 && i > 0 ? `c${i - 1}` : `a${(i * 13) % 5000}` } as Comment);
    }
    const runs = (fn: () => void) => {
      const t: number[] = [];
      for (let r = 0; r < 7; r++) {
        const t0 = performance.now();
        fn();
        t.push(performance.now() - t0);
      }
      return pct(t, 50);
    };
    const items = runs(() => {
      reviewItems(annotations, comments, {});
      pinNumbers(annotations);
      viewLabels(annotations);
    });
    const sorting = runs(() => {
      [...annotations].sort((a, b) => a.createdAt - b.createdAt);
      [...comments].sort((a, b) => a.createdAt - b.createdAt);
    });
    console.log(`review items + pin numbers + view labels, 5,000 annotations and 10,000 comments: ${items.toFixed(1)} ms, sorting them ${sorting.toFixed(1)} ms, ratio ${(items / sorting).toFixed(1)}`);

    // --- the picture stage with 2,000 pins
    const picture = async (pins: number) => {
      const p = await plain(web);
      const first = await p.evaluate(async (pins) => {
        const sdk = (window as any).TovelSDK;
        const R = sdk.react;
        const c = document.createElement("canvas");
        c.width = c.height = 8192;
        const g = c.getContext("2d")!;
        const grad = g.createLinearGradient(0, 0, 8192, 8192);
        grad.addColorStop(0, "#335");
        grad.addColorStop(1, "#c96");
        g.fillStyle = grad;
        g.fillRect(0, 0, 8192, 8192);
        const blob: Blob = await new Promise((ok) => c.toBlob((b) => ok(b!), "image/png"));
        const src = URL.createObjectURL(blob);
        const annotations = Array.from({ length: pins }, (_, i) => ({ id: `p${i}`, assetId: "x", kind: "pin", author: "ana", createdAt: i, updatedAt: i, normVersion: 2, note: "", pos: [((i * 37) % 1000) / 1000, ((i * 91) % 1000) / 1000] }));
        const review = { annotations, comments: [], resolutions: {} };
        const host = document.createElement("div");
        host.id = "bench";
        host.style.cssText = "width:900px;height:700px";
        document.body.prepend(host);
        const t0 = performance.now();
        sdk.reactDomClient.createRoot(host).render(R.createElement(sdk.ui.ImageStage, { src, review }));
        for (;;) {
          const img = host.querySelector("img");
          if (img?.complete && img.naturalWidth && host.querySelectorAll(".kit-media__pin").length === pins) break;
          await new Promise((ok) => setTimeout(ok, 5));
        }
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        return performance.now() - t0;
      }, pins);
      const box = (await p.locator("#bench .kit-media__view").boundingBox())!;
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      await p.mouse.move(x, y);
      await p.mouse.down();
      const pan: number[] = [];
      for (let i = 1; i <= 30; i++) {
        const t0 = performance.now();
        await p.mouse.move(x + i * 5, y + i * 3);
        await p.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
        pan.push(performance.now() - t0);
      }
      await p.mouse.up();
      await p.close();
      return { first, pan: pct(pan, 50) };
    };
    const none = await picture(0);
    const many = await picture(2000);
    console.log(`picture stage, 8192 x 8192: first paint ${fmt(many.first)} with 2,000 pins, ${fmt(none.first)} without (ratio ${(many.first / none.first).toFixed(2)}); pan frame p50 ${many.pan.toFixed(1)} ms against ${none.pan.toFixed(1)} ms (ratio ${(many.pan / none.pan).toFixed(2)})`);
  } finally {
    await files.close();
    await web.close();
  }
});
