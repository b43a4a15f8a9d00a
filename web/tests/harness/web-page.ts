// One browser and one bundle server per test file; each test opens its own
// context (fresh storage) on the boot page, in web mode or behind the
// bridge shim.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { inject } from "vitest";
import { launchBrowser } from "./browser";
import type { BridgeShim } from "./bridge-shim";
import { serveBundle } from "./static-server";

export interface WebSide {
  browser: Browser;
  bundleUrl: string;
  // `storage` seeds the page's local storage once, before the first load.
  open(options?: {
    query?: Record<string, string>;
    shim?: BridgeShim;
    context?: BrowserContext;
    storage?: Record<string, string>;
    permissions?: string[];
  }): Promise<Page>;
  // The seeded local storage as a context's storage state, for tests that
  // make their own context.
  storageState(): { cookies: []; origins: { origin: string; localStorage: { name: string; value: string }[] }[] };
  close(): Promise<void>;
}

// `storage` seeds every page this side opens (a test's own adds to it);
// `webgl` gives the browser WebGL 2 on SwiftShader; `timeout` is how long a
// page's waits and actions may take (Playwright's own default is 30 s).
export async function startWebSide(defaults: { storage?: Record<string, string>; webgl?: boolean; timeout?: number } = {}): Promise<WebSide> {
  const browser = await launchBrowser({ webgl: defaults.webgl });
  const bundle = await serveBundle(inject("bundleDir"));
  const contexts: BrowserContext[] = [];
  const seeded = (storage: Record<string, string>) => ({
    cookies: [] as [],
    origins: [{ origin: bundle.url, localStorage: Object.entries(storage).map(([name, value]) => ({ name, value })) }],
  });
  return {
    browser,
    bundleUrl: bundle.url,
    storageState: () => seeded({ ...defaults.storage }),
    async open(options = {}) {
      let context = options.context;
      if (!context) {
        const state = seeded({ ...defaults.storage, ...options.storage });
        context = await browser.newContext({
          ...(state.origins[0].localStorage.length ? { storageState: state } : {}),
          ...(options.permissions ? { permissions: options.permissions } : {}),
        });
        if (defaults.timeout) context.setDefaultTimeout(defaults.timeout);
        contexts.push(context);
      }
      const page = await context.newPage();
      if (options.shim) await options.shim.install(page);
      const q = new URLSearchParams(options.query ?? {}).toString();
      await page.goto(`${bundle.url}/index.html${q ? `?${q}` : ""}`);
      return page;
    },
    async close() {
      // All at once: a file of many pages would otherwise spend its hook's
      // time closing them one by one on a busy machine.
      await Promise.all(contexts.map((c) => c.close().catch(() => {})));
      await browser.close();
      await bundle.close();
    },
  };
}

// The cloud's code sign-in as a person does it, against the fake cloud
// (which takes "123456" unless told otherwise).
export async function signInWithCode(page: Page, email = "ana@studio.test", code = "123456"): Promise<void> {
  await page.getByLabel("Work email").fill(email);
  await page.getByRole("button", { name: "Email me a code" }).click();
  await page.getByLabel("Code").fill(code);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
}
