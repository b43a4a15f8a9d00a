// The 3D stage and the review stages, report only, on the production
// bundle (React's production build, as the program ships it):
// - a 500,000-triangle GLB in Chromium (SwiftShader): the stage's first
//   frame (its chunks, parse, environment, compile, draw) and its orbit
//   frames over dragged steps, with the post effects on and off, against
//   three's minimal viewer with the same three drawing the same picture
//   (the same sky lighting it, tone mapping, key light and framing: the
//   same work per pixel, checked first: the bench fails when their
//   pictures differ); rounds interleaved, each round's ratios kept,
//   their minimum and median printed. A frame counts as drawn once a pixel
//   of it has been read back (Chromium's `finish()` returns before the GPU
//   has drawn); every draw call is counted: a step or a first frame that
//   draws nothing fails the bench;
// - the stage's chunk bytes (raw and Brotli), and that the boot page loads
//   no three.js;
// - review items, pin numbers and view labels over 5,000 annotations and
//   10,000 comments, against sorting them;
// - the picture stage with 2,000 pins on an 8192 x 8192 image: first paint
//   and pan frames against no pins.
// TOVEL_STAGE_ROUNDS sets the rounds (default 5). TOVEL_BENCH_SMOKE=1 (the
// bench smoke) runs small: a 20,000-triangle model in a 320 x 240 view, 1
// round of 5 steps, 500 annotations and 1,000 comments, a 1024 x 1024
// picture with 200 pins; the lines print the sizes they used.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync } from "node:zlib";
import type { Browser, Page } from "playwright-core";
import { it } from "vitest";
import { pinNumbers, reviewItems, viewLabels, type Annotation, type Comment } from "../sdk/review-items";
import { launchBrowser, withSeam } from "../tests/harness/browser";
import { startFakeHttp } from "../tests/harness/fake-http";
import { serveBundle } from "../tests/harness/static-server";
// @ts-expect-error: a plain script without types
import { bigModel } from "./big-model.mjs";
import { productionBundle } from "./production-bundle";
import { SMOKE } from "./smoke";

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const median = (xs: number[]) => pct(xs, 50);
const fmt = (ms: number) => `${ms.toFixed(0)} ms`;
const ROUNDS = SMOKE ? 1 : Math.max(1, Number(process.env.TOVEL_STAGE_ROUNDS ?? 5) || 5);
const STEPS = SMOKE ? 5 : 20;
// The model's sheet is SHEET x SHEET quads, two triangles each.
const SHEET = SMOKE ? 100 : 500;
const ANNOTATIONS = SMOKE ? 500 : 5000;
const COMMENTS = SMOKE ? 1000 : 10000;
const PICTURE = SMOKE ? 1024 : 8192;
const PINS = SMOKE ? 200 : 2000;
const PAN_STEPS = SMOKE ? 5 : 30;
const n = (x: number) => x.toLocaleString("en");

// Counts every draw call of every WebGL context in the page, from its start.
function countDraws() {
  const w = window as any;
  w.__draws = 0;
  for (const C of [w.WebGLRenderingContext, w.WebGL2RenderingContext]) {
    if (!C) continue;
    for (const name of ["drawArrays", "drawElements", "drawArraysInstanced", "drawElementsInstanced", "drawRangeElements"]) {
      const f = C.prototype[name];
      if (typeof f !== "function") continue;
      C.prototype[name] = function (this: unknown, ...args: unknown[]) {
        w.__draws++;
        return f.apply(this, args);
      };
    }
  }
}

// Waits until the GPU has drawn everything asked of a canvas's context so
// far: one pixel of its drawing buffer read back (whatever framebuffer the
// page left bound for reading, which a read of another format would fail
// without waiting).
function readBack() {
  (window as any).__drawn = (canvas: HTMLCanvasElement) => {
    const gl = canvas.getContext("webgl2") as WebGL2RenderingContext;
    const bound = gl.getParameter(gl.READ_FRAMEBUFFER_BINDING);
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, null);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, bound);
  };
}

interface Side {
  browser: Browser;
  url: string;
  open(prefs?: Record<string, string>): Promise<Page>;
}

async function plain(side: Side, prefs: Record<string, string> = {}): Promise<Page> {
  const page = await side.open(prefs);
  await page.waitForFunction(() => !!(window as any).TovelSDK?.ui?.Stage);
  return page;
}

const draws = (page: Page) => page.evaluate(() => (window as any).__draws as number);

// A host for a view, above the page's fixed splash, so that the pointer
// reaches its canvas.
const VIEW = SMOKE ? [320, 240] : [640, 480];
const HOST = `position:fixed;left:0;top:0;width:${VIEW[0]}px;height:${VIEW[1]}px;z-index:2147483647`;

// One frame after a dragged step: the step, then the frame it causes, drawn
// (a pixel read back, which waits for the GPU).
async function orbit(page: Page, what: string, steps = STEPS): Promise<number[]> {
  const box = (await page.locator("#bench canvas").boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const times: number[] = [];
  for (let i = 1; i <= steps; i++) {
    const before = await draws(page);
    const t0 = performance.now();
    await page.mouse.move(x + i * 6, y + i * 2);
    await page.evaluate(
      () =>
        new Promise<void>((ok) =>
          requestAnimationFrame(() => {
            (window as any).__drawn(document.querySelector("#bench canvas"));
            ok();
          }),
        ),
    );
    times.push(performance.now() - t0);
    if ((await draws(page)) === before) throw new Error(`${what}: orbit step ${i} drew nothing`);
  }
  await page.mouse.up();
  return times;
}

// The stage, from mounting until its first frame with the look it settles
// on (the effects chain built when it is on) has been drawn.
async function stageRun(side: Side, url: string, fx: boolean) {
  const page = await plain(side, { "vault.viewer.fx": fx ? "1" : "0" });
  const first = await withSeam(page, async (shell, { url, host }: { url: string; host: string }) => {
    const el = document.createElement("div");
    el.id = "bench";
    el.style.cssText = host;
    document.body.append(el);
    const t0 = performance.now();
    shell.mountStage(el, { kind: "model", url, chrome: "bare" });
    for (;;) {
      const root = el.querySelector(".kit-stage");
      const state = root?.getAttribute("data-stage-state");
      if (state === "error") throw new Error(root!.textContent ?? "error");
      const fx = root?.getAttribute("data-fx");
      if (state === "ready" && fx !== "loading") break;
      await new Promise((ok) => setTimeout(ok, 5));
    }
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    (window as any).__drawn(el.querySelector("canvas"));
    return performance.now() - t0;
  }, { url, host: HOST });
  const drawn = await draws(page);
  if (!drawn) throw new Error(`stage (effects ${fx ? "on" : "off"}): the first frame drew nothing`);
  const frames = await orbit(page, `stage (effects ${fx ? "on" : "off"})`);
  await page.close();
  return { first, orbit: median(frames), p95: pct(frames, 95) };
}

async function miniRun(side: Side, url: string) {
  const page = await plain(side);
  const first = await withSeam(page, async (shell, { url, host }: { url: string; host: string }) => {
    const el = document.createElement("div");
    el.id = "bench";
    el.style.cssText = host;
    document.body.append(el);
    const t0 = performance.now();
    const m = await shell.loadMinimalViewer();
    const canvas = await m.minimalViewer(el, url);
    await new Promise((ok) => requestAnimationFrame(ok));
    (window as any).__drawn(canvas);
    return performance.now() - t0;
  }, { url, host: HOST });
  if (!(await draws(page))) throw new Error("minimal viewer: the first frame drew nothing");
  const frames = await orbit(page, "minimal viewer");
  await page.close();
  return { first, orbit: median(frames), p95: pct(frames, 95) };
}

// The stage (effects off, plain frames) and the minimal viewer side by side
// in one page: their pictures, over the pixels the model covers fully, must
// be the same, or the bench would compare different work.
async function samePicture(side: Side, url: string) {
  const page = await plain(side, { "vault.viewer.fx": "0", "vault.viewer.crisp": "0" });
  const out = await withSeam(page, async (shell, { url, size }: { url: string; size: number[] }) => {
    const pixels = (c: HTMLCanvasElement) => {
      const copy = Object.assign(document.createElement("canvas"), { width: c.width, height: c.height });
      const g = copy.getContext("2d")!;
      g.drawImage(c, 0, 0);
      return g.getImageData(0, 0, c.width, c.height).data;
    };
    const host = (left: number) => {
      const el = document.createElement("div");
      el.style.cssText = `position:fixed;left:${left}px;top:0;width:${size[0]}px;height:${size[1]}px`;
      document.body.append(el);
      return el;
    };
    const a = host(0);
    shell.mountStage(a, { kind: "model", url, chrome: "bare" });
    while (a.querySelector(".kit-stage")?.getAttribute("data-stage-state") !== "ready") await new Promise((ok) => setTimeout(ok, 5));
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    const stage = pixels(a.querySelector("canvas")!);
    const m = await shell.loadMinimalViewer();
    const canvas = await m.minimalViewer(host(size[0]), url);
    await new Promise((ok) => requestAnimationFrame(ok));
    const mini = pixels(canvas);
    let covered = 0;
    let differ = 0;
    for (let i = 0; i < stage.length; i += 4) {
      if (stage[i + 3] !== 255) continue;
      covered++;
      if (Math.max(Math.abs(stage[i] - mini[i]), Math.abs(stage[i + 1] - mini[i + 1]), Math.abs(stage[i + 2] - mini[i + 2])) > 8) differ++;
    }
    return { covered: covered / (stage.length / 4), differ: covered ? differ / covered : 1 };
  }, { url, size: VIEW });
  await page.close();
  if (out.covered < 0.05 || out.differ > 0.01) throw new Error(`the minimal viewer does not draw the stage's picture: the model covers ${(100 * out.covered).toFixed(1)}% of the view, ${(100 * out.differ).toFixed(1)}% of those pixels differ`);
  return out;
}

const ratios = (xs: number[]) => `min ${Math.min(...xs).toFixed(2)}, median ${median(xs).toFixed(2)}`;

it("the 3D stage and review stages", async () => {
  const dir = await productionBundle();
  const bundle = await serveBundle(dir);
  const browser = await launchBrowser({ webgl: true });
  const side: Side = {
    browser,
    url: bundle.url,
    async open(prefs = {}) {
      const page = await (await browser.newContext()).newPage();
      await page.addInitScript(countDraws);
      await page.addInitScript(readBack);
      await page.addInitScript((prefs) => {
        for (const [k, v] of Object.entries(prefs)) localStorage.setItem(k, v);
      }, prefs);
      await page.goto(`${bundle.url}/index.html`);
      return page;
    },
  };
  const glb = Buffer.from(await bigModel(SHEET));
  const files = await startFakeHttp((r) => (r.path === "/big.glb" ? { body: glb, headers: { "content-type": "model/gltf-binary", "access-control-allow-origin": "*" } } : undefined));
  const url = `${files.url}/big.glb`;
  try {
    const renderer = await (async () => {
      const p = await side.open();
      const name = await p.evaluate(() => {
        const gl = document.createElement("canvas").getContext("webgl2");
        const info = gl?.getExtension("WEBGL_debug_renderer_info");
        return gl ? String(info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER)) : "no WebGL 2";
      });
      await p.close();
      return name;
    })();

    // --- first frame and orbit: the stage against the minimal viewer,
    // rounds interleaved and each round in another order.
    const same = await samePicture(side, url);
    const kinds = ["mini", "off", "on"] as const;
    const per: Record<(typeof kinds)[number], { first: number; orbit: number; p95: number }[]> = { mini: [], off: [], on: [] };
    for (let r = 0; r < ROUNDS; r++) {
      for (let k = 0; k < kinds.length; k++) {
        const kind = kinds[(k + r) % kinds.length];
        per[kind].push(kind === "mini" ? await miniRun(side, url) : await stageRun(side, url, kind === "on"));
      }
    }
    console.log(`${n(2 * SHEET * SHEET)} triangles (${(glb.length / 1e6).toFixed(1)} MB GLB), Chromium headless on ${renderer}, ${VIEW[0]} x ${VIEW[1]}, ${ROUNDS} round(s) of ${STEPS} dragged steps:`);
    const list = (xs: number[]) => xs.map((v) => v.toFixed(0)).join(" ");
    console.log(`  the same picture: the model covers ${(100 * same.covered).toFixed(0)}% of the view, ${(100 * same.differ).toFixed(2)}% of its pixels differ by more than 8 between the stage and the minimal viewer`);
    console.log(`  first frame ms: minimal viewer ${list(per.mini.map((x) => x.first))}; stage effects off ${list(per.off.map((x) => x.first))}; effects on ${list(per.on.map((x) => x.first))}`);
    console.log(`  orbit frame ms (median of a round): minimal viewer ${list(per.mini.map((x) => x.orbit))}; stage effects off ${list(per.off.map((x) => x.orbit))}; effects on ${list(per.on.map((x) => x.orbit))}`);
    for (const fx of ["off", "on"] as const) {
      const first = per[fx].map((x, i) => x.first / per.mini[i].first);
      const orb = per[fx].map((x, i) => x.orbit / per.mini[i].orbit);
      console.log(`stage, effects ${fx}, against the minimal viewer: orbit frame ratio ${ratios(orb)}; first frame ratio ${ratios(first)}`);
    }
    const bootPage = await plain(side);
    const bootScripts = await bootPage.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name).filter((n) => n.endsWith(".js")));
    const stageScripts: string[] = [];
    bootPage.on("request", (r) => {
      if (r.url().endsWith(".js")) stageScripts.push(new URL(r.url()).pathname);
    });
    await withSeam(bootPage, async (shell) => {
      const el = document.createElement("div");
      el.style.cssText = "width:200px;height:200px";
      document.body.append(el);
      shell.mountStage(el, { kind: "material", chrome: "bare" });
      while (el.querySelector(".kit-stage")?.getAttribute("data-stage-state") !== "ready") await new Promise((ok) => setTimeout(ok, 5));
    });
    await bootPage.close();

    // --- chunk bytes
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
    for (let i = 0; i < ANNOTATIONS; i++) {
      const root = i % 5 === 0 ? undefined : `a${i - (i % 5)}`;
      annotations.push({
        id: `a${i}`,
        assetId: "x",
        kind: i % 7 === 0 ? "ink" : "pin",
        author: `u${i % 9}`,
        createdAt: 1000 + ((i * 7919) % ANNOTATIONS),
        updatedAt: 0,
        normVersion: 2,
        note: `note ${i}`,
        groupId: root,
        pos: [Math.random(), Math.random()],
        view: { position: [i % 11, 1, 2], target: [0, 0, 0], fovDeg: 35 },
      } as Annotation);
    }
    const comments: Comment[] = [];
    for (let i = 0; i < COMMENTS; i++) {
      comments.push({ id: `c${i}`, assetId: "x", author: "u1", body: `c ${i}`, createdAt: 2000 + ((i * 104729) % COMMENTS), updatedAt: 0, annotationId: i % 3 === 0 && i > 0 ? `c${i - 1}` : `a${(i * 13) % ANNOTATIONS}` } as Comment);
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
    console.log(`review items + pin numbers + view labels, ${n(ANNOTATIONS)} annotations and ${n(COMMENTS)} comments: ${items.toFixed(1)} ms, sorting them ${sorting.toFixed(1)} ms, ratio ${(items / sorting).toFixed(1)}`);

    // --- the picture stage with 2,000 pins
    const picture = async (pins: number) => {
      const p = await plain(side);
      const first = await p.evaluate(async ({ pins, size }) => {
        const sdk = (window as any).TovelSDK;
        const R = sdk.react;
        const c = document.createElement("canvas");
        c.width = c.height = size;
        const g = c.getContext("2d")!;
        const grad = g.createLinearGradient(0, 0, size, size);
        grad.addColorStop(0, "#335");
        grad.addColorStop(1, "#c96");
        g.fillStyle = grad;
        g.fillRect(0, 0, size, size);
        const blob: Blob = await new Promise((ok) => c.toBlob((b) => ok(b!), "image/png"));
        const src = URL.createObjectURL(blob);
        const annotations = Array.from({ length: pins }, (_, i) => ({ id: `p${i}`, assetId: "x", kind: "pin", author: "ana", createdAt: i, updatedAt: i, normVersion: 2, note: "", pos: [((i * 37) % 1000) / 1000, ((i * 91) % 1000) / 1000] }));
        const review = { annotations, comments: [], resolutions: {} };
        const host = document.createElement("div");
        host.id = "bench";
        host.style.cssText = "position:fixed;left:0;top:0;width:900px;height:700px;z-index:2147483647";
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
      }, { pins, size: PICTURE });
      const box = (await p.locator("#bench .kit-media__view").boundingBox())!;
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      await p.mouse.move(x, y);
      await p.mouse.down();
      const pan: number[] = [];
      for (let i = 1; i <= PAN_STEPS; i++) {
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
    const many = await picture(PINS); console.log(`picture stage, ${PICTURE} x ${PICTURE}: first paint ${fmt(many.first)} with ${n(PINS)} pins, ${fmt(none.first)} without (ratio ${(many.first / none.first).toFixed(2)}); pan frame p50 ${many.pan.toFixed(1)} ms against ${none.pan.toFixed(1)} ms (ratio ${(many.pan / none.pan).toFixed(2)})`);
  } finally {
    await files.close();
    await browser.close();
    await bundle.close();
  }
});
