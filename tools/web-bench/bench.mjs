// The bundle's size (raw and Brotli) and the boot page's first contentful
// paint in headless Chromium, median of five, beside the splash without its
// module script. Prints one JSON line. Usage: node bench.mjs <bundle dir>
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
async function fcp(path) {
  const runs = [];
  for (let i = 0; i < 5; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(base + path);
    runs.push(await page.evaluate(() => new Promise((resolve) => {
      const seen = performance.getEntriesByName("first-contentful-paint")[0];
      if (seen) return resolve(seen.startTime);
      new PerformanceObserver((l) => resolve(l.getEntries()[0].startTime)).observe({ type: "paint", buffered: true });
    })));
    await context.close();
  }
  runs.sort((a, b) => a - b);
  return runs[2];
}
const boot = await fcp("/index.html");
const splash = await fcp("/bare.html");
await browser.close();
server.close();
console.log(JSON.stringify({ bundleBytes: raw, bundleBrotliBytes: brotli, bootFcpMs: boot, splashFcpMs: splash, fcpRatio: boot / splash }));
