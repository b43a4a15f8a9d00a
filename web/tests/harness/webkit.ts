// WebKitGTK, the engine the program ships in, for the browser tests: Debian's
// WebKitWebDriver (package webkit2gtk-driver) drives the MiniBrowser of the
// same libwebkit2gtk-4.1 build, under a private Xvfb and session bus
// (tests/desktop/with-display) in a home of its own (tests/support/own-home).
// The client is a small one over plain HTTP: the few W3C WebDriver commands
// the tests use (a session, its page address and window size, scripts, an
// element click, screenshots).
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { initScript, type BridgeShim } from "./bridge-shim";
import { serveBundle, types } from "./static-server";

const repo = fileURLToPath(new URL("../../..", import.meta.url));
const minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
// A script's answer that is an element, in the protocol's own key.
const elementKey = "element-6066-11e4-a52e-4f735466cecf";

export interface WebKitElement {
  [elementKey]: string;
}

export class WebDriverError extends Error {}

export interface WebKitPage {
  goto(url: string): Promise<void>;
  // The page's own size (the browser's toolbar is added to the window's).
  setViewport(width: number, height: number): Promise<void>;
  // Runs a plain page-side function (its source is sent, so it may use
  // nothing outside its body) with one JSON argument; promises are awaited.
  evaluate<T, A = null>(fn: (arg: A) => T | Promise<T>, arg?: A): Promise<T>;
  // Runs script text as the body of a function; `arguments[0]` is `arg`.
  run<T>(body: string, arg?: unknown): Promise<T>;
  // A real pointer click on the element a script found.
  click(element: WebKitElement): Promise<void>;
  screenshot(path: string): Promise<void>;
}

export interface WebKitDriver {
  page: WebKitPage;
  close(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as AddressInfo).port;
      s.close(() => resolve(port));
    });
  });
}

// Starts the driver and one browser session. Fails with a clear message
// when the driver or the browser is missing (scripts/apt/web.txt).
export async function startWebKit(): Promise<WebKitDriver> {
  for (const [file, pkg] of [
    ["/usr/bin/WebKitWebDriver", "webkit2gtk-driver"],
    [minibrowser, "libwebkit2gtk-4.1-0"],
  ]) {
    if (!existsSync(file)) throw new Error(`${file} is missing (Debian package ${pkg}; scripts/setup installs it)`);
  }
  const port = await freePort();
  // Screenshots never finish with WebKit's compositing turned off, which
  // with-display does for the program's window tests; the browser runs as
  // a person's would, with it on. The shell prints the driver's own pid, so
  // it alone is stopped and the wrappers clean up after it.
  const child: ChildProcess = spawn(
    join(repo, "tests/support/own-home"),
    [join(repo, "tests/desktop/with-display"), "sh", "-c", 'echo "pid $$"; unset WEBKIT_DISABLE_COMPOSITING_MODE; exec WebKitWebDriver --port="$0"', String(port)],
    { env: { ...process.env, TZ: "UTC" }, stdio: ["ignore", "pipe", "pipe"] },
  );
  let log = "";
  let driverPid = 0;
  child.stdout?.on("data", (d: Buffer) => {
    log += d.toString();
    const m = /^pid (\d+)$/m.exec(log);
    if (m) driverPid = Number(m[1]);
  });
  child.stderr?.on("data", (d: Buffer) => (log = (log + d.toString()).slice(-4000)));
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  const base = `http://127.0.0.1:${port}`;

  const wd = async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const r = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const j = (await r.json()) as { value: T & { error?: string; message?: string } };
    if (!r.ok) throw new WebDriverError(`WebDriver ${method} ${path}: ${j.value?.error}: ${j.value?.message}`);
    return j.value;
  };

  const stop = async () => {
    if (driverPid) {
      try {
        process.kill(driverPid, "SIGTERM");
      } catch {
        // already gone
      }
    }
    const late = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(late);
  };

  try {
    const t0 = Date.now();
    for (;;) {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended before it answered:\n${log}`);
      const ready = await wd<{ ready: boolean }>("GET", "/status").catch(() => null);
      if (ready?.ready) break;
      if (Date.now() - t0 > 20000) throw new Error(`WebKitWebDriver did not answer within 20 s:\n${log}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    const session = await wd<{ sessionId: string }>("POST", "/session", {
      capabilities: { alwaysMatch: { browserName: "MiniBrowser", "webkitgtk:browserOptions": { binary: minibrowser, args: ["--automation"] } } },
    });
    const s = `/session/${session.sessionId}`;
    await wd("POST", `${s}/timeouts`, { script: 60000, pageLoad: 60000 });
    const run = <T>(body: string, arg?: unknown) => wd<T>("POST", `${s}/execute/sync`, { script: body, args: [arg ?? null] });
    const page: WebKitPage = {
      goto: async (url) => {
        await wd("POST", `${s}/url`, { url });
      },
      setViewport: async (width, height) => {
        // The toolbar's height is learnt from one resize, then added. A busy
        // machine may report the page's size before a resize has landed, so
        // the window is measured and set again until the page has the size.
        await wd("POST", `${s}/window/rect`, { width, height });
        let got: number[] = [];
        for (let round = 0; round < 10; round++) {
          const inner = await run<number[]>("return [innerWidth, innerHeight, outerWidth, outerHeight];");
          got = inner.slice(0, 2);
          if (got[0] === width && got[1] === height) return;
          await wd("POST", `${s}/window/rect`, { width: width + inner[2] - inner[0], height: height + inner[3] - inner[1] });
        }
        throw new Error(`the page is ${got[0]}×${got[1]}, not ${width}×${height}`);
      },
      evaluate: (fn, arg) => run(`return (${fn.toString()})(arguments[0]);`, arg ?? null),
      run,
      click: async (element) => {
        await wd("POST", `${s}/element/${element[elementKey]}/click`, {});
      },
      screenshot: async (path) => {
        writeFileSync(path, Buffer.from(await wd<string>("GET", `${s}/screenshot`), "base64"));
      },
    };
    return {
      page,
      close: async () => {
        await wd("DELETE", s).catch(() => {});
        await stop();
      },
    };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Serves the built bundle on loopback with the bridge shim in front of its
// own scripts: the boot page gets the stand-in bridge as its first script,
// and the shim's calls arrive as POSTs to /__tovel-shim (WebDriver has no
// page-to-test binding). Events and progress messages from the test to the
// page are not carried this way; a handler that sends one fails.
export function serveShimmedBundle(dir: string, shim: BridgeShim): Promise<{ url: string; close(): Promise<void> }> {
  const bridge =
    `window.__tovelShim = (m) => fetch("/__tovel-shim", { method: "POST", body: JSON.stringify(m) }).then((r) => r.json());\n` + initScript;
  return serveBundle(dir, {
    index: (html) => html.replace("<head>", `<head><script src="/__tovel-shim.js"></script>`),
    extra: (req, res, path) => {
      if (req.method === "POST" && path === "/__tovel-shim") {
        const chunks: Buffer[] = [];
        req.on("data", (c: Buffer) => chunks.push(c));
        req.on("end", () => {
          const message = JSON.parse(Buffer.concat(chunks).toString());
          void shim
            .answer(message, () => Promise.reject(new Error("the WebKit run carries no events or progress to the page")))
            .then((answer) => {
              res.writeHead(200, { "content-type": "application/json" });
              res.end(JSON.stringify(answer));
            });
        });
        return true;
      }
      if (path === "/__tovel-shim.js") {
        res.writeHead(200, { "content-type": types[".js"], "cache-control": "no-store" });
        res.end(bridge);
        return true;
      }
      return false;
    },
  });
}

// Waits until `selector` matches a visible element, at most `ms`.
export async function waitForSelector(page: WebKitPage, selector: string, ms = 15000): Promise<void> {
  const found = await page.evaluate(
    (a: { selector: string; ms: number }) =>
      new Promise<boolean>((resolve) => {
        const t0 = performance.now();
        const tick = () => {
          const el = document.querySelector(a.selector);
          if (el && el.getBoundingClientRect().height > 0) resolve(true);
          else if (performance.now() - t0 > a.ms) resolve(false);
          else setTimeout(tick, 50);
        };
        tick();
      }),
    { selector, ms },
  );
  if (!found) throw new Error(`no ${selector} within ${ms} ms; the page shows: ${(await page.run<string>("return document.body.innerText.slice(0, 400);")).trim()}`);
}

// Imports the test seam into the page and runs `fn` with it (as withSeam
// does for Chromium).
export function withWebKitSeam<T, A>(page: WebKitPage, fn: (shell: any, arg: A) => Promise<T>, arg?: A): Promise<T> {
  return page.run<T>(`const a = arguments[0]; return (async () => { const shell = await import("/testing/shell.js"); return (${fn.toString()})(shell, a); })();`, arg ?? null);
}
