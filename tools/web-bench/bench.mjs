// The bundle's size (raw and Brotli) and two paints of the boot page in
// headless Chromium, each beside a bare page, the two taking turns in every
// round (a fresh context each): the first contentful paint beside the splash
// without its module script, and the first paint of real content (the
// sign-in screen, or the hub when signed in) beside a page that fetches the
// same resources the boot page fetched and paints one element. Prints one
// JSON line with the medians and the minimum and median of the per-round
// ratios. Usage: node bench.mjs <bundle dir>; TOVEL_BENCH_ROUNDS rounds
// (default 5; 1 under TOVEL_BENCH_SMOKE=1).
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join, extname } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { createRequire } from "node:module";

const dir = process.argv[2];
const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { chromium } = require("playwright-core");

function files(d) {
  return readdirSync(d).flatMap((n) => (statSync(join(d, n)).isDirectory() ? files(join(d, n)) : [join(d, n)]));
}
let raw = 0, brotli = 0;
for (const f of files(dir)) {
  const b = readFileSync(f);
  raw += b.length;
  brotli += brotliCompressSync(b).length;
}

const index = readFileSync(join(dir, "index.html"), "utf8");
const bare = index.replace(/<script type="module"[^>]*><\/script>/g, "").replace(/<link rel="modulepreload"[^>]*>/g, "");
const types = { ".html": "text/html", ".js": "text/javascript", ".svg": "image/svg+xml", ".css": "text/css" };
const server = createServer((req, res) => {
  const path = req.url.split("?")[0];
  if (path === "/bare.html") return res.writeHead(200, { "content-type": "text/html" }), res.end(bare);
  if (path === "/empty.html") return res.writeHead(200, { "content-type": "text/html" }), res.end("<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>");
  try {
    const b = readFileSync(join(dir, path === "/" ? "index.html" : path));
    res.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream", "cache-control": "no-store" });
    res.end(b);
  } catch {
    res.writeHead(404), res.end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.TOVEL_CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim(),
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const rounds = process.env.TOVEL_BENCH_SMOKE === "1" ? 1 : Number(process.env.TOVEL_BENCH_ROUNDS ?? 5);

// The time of the first paint of real content, watched from the document's
// start: the first frame drawn once the sign-in form or the hub's rail is in
// the page. Also answers every address the page fetched until then.
const realContent = `(() => {
  const ready = () => !!document.querySelector("#root form, #root .os-rail");
  window.__painted = new Promise((resolve) => {
    const check = () => {
      if (!ready()) return false;
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
      return true;
    };
    const mo = new MutationObserver(() => { if (check()) mo.disconnect(); });
    mo.observe(document, { childList: true, subtree: true });
  });
})();`;

async function fresh(fn) {
  const context = await browser.newContext();
  try {
    return await fn(await context.newPage());
  } finally {
    await context.close();
  }
}
const firstContentfulPaint = (page) =>
  page.evaluate(() => new Promise((resolve) => {
    const seen = performance.getEntriesByName("first-contentful-paint")[0];
    if (seen) return resolve(seen.startTime);
    new PerformanceObserver((l) => resolve(l.getEntries()[0].startTime)).observe({ type: "paint", buffered: true });
  }));

async function bootRound() {
  return fresh(async (page) => {
    await page.addInitScript(realContent);
    await page.goto(base + "/index.html");
    const fcp = await firstContentfulPaint(page);
    const real = await page.evaluate(() => Promise.race([
      window.__painted,
      new Promise((_, reject) => setTimeout(() => reject(new Error("boot page: no real content after 30 s")), 30000)),
    ]));
    const urls = await page.evaluate((t) => performance.getEntriesByType("resource").filter((e) => e.startTime <= t).map((e) => e.name), real);
    return { fcp, real, urls: [base + "/index.html", ...new Set(urls)] };
  });
}
const splashRound = () => fresh(async (page) => {
  await page.goto(base + "/bare.html");
  return firstContentfulPaint(page);
});
// Fetches the boot page's addresses together, as text, and paints one
// element; timed from the navigation's start like the boot page.
const bareRound = (urls) => fresh(async (page) => {
  await page.goto(base + "/empty.html");
  return page.evaluate(async (urls) => {
    const t0 = performance.now();
    await Promise.all(urls.map(async (u) => (await fetch(u, { cache: "no-store" })).text()));
    const el = document.createElement("p");
    el.textContent = "ready";
    document.body.append(el);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - t0;
  }, urls);
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const out = { fcp: [], splash: [], real: [], bare: [], fcpRatio: [], realRatio: [], fetches: 0 };
for (let r = 0; r < rounds; r++) {
  const boot = await bootRound();
  const splash = await splashRound();
  const bare = await bareRound(boot.urls);
  out.fetches = boot.urls.length;
  out.fcp.push(boot.fcp);
  out.splash.push(splash);
  out.real.push(boot.real);
  out.bare.push(bare);
  out.fcpRatio.push(boot.fcp / splash);
  out.realRatio.push(boot.real / bare);
}
await browser.close();
server.close();
const r2 = (x) => Math.round(x * 100) / 100;
console.log(JSON.stringify({
  bundleBytes: raw,
  bundleBrotliBytes: brotli,
  rounds,
  bootFcpMs: r2(median(out.fcp)),
  splashFcpMs: r2(median(out.splash)),
  fcpRatioMin: r2(Math.min(...out.fcpRatio)),
  fcpRatioMedian: r2(median(out.fcpRatio)),
  realContentMs: r2(median(out.real)),
  barePageMs: r2(median(out.bare)),
  barePageFetches: out.fetches,
  realContentRatioMin: r2(Math.min(...out.realRatio)),
  realContentRatioMedian: r2(median(out.realRatio)),
}));
