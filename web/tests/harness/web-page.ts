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
  close(): Promise<void>;
}

export async function startWebSide(): Promise<WebSide> {
  const browser = await launchBrowser();
  const bundle = await serveBundle(inject("bundleDir"));
  const contexts: BrowserContext[] = [];
  return {
    browser,
    bundleUrl: bundle.url,
    async open(options = {}) {
      let context = options.context;
      if (!context) {
        const localStorage = Object.entries(options.storage ?? {}).map(([name, value]) => ({ name, value }));
        context = await browser.newContext({
          ...(localStorage.length ? { storageState: { cookies: [], origins: [{ origin: bundle.url, localStorage }] } } : {}),
          ...(options.permissions ? { permissions: options.permissions } : {}),
        });
        contexts.push(context);
      }
      const page = await context.newPage();
      if (options.shim) await options.shim.install(page);
      const q = new URLSearchParams(options.query ?? {}).toString();
      await page.goto(`${bundle.url}/index.html${q ? `?${q}` : ""}`);
      return page;
    },
    async close() {
      for (const c of contexts) await c.close().catch(() => {});
      await browser.close();
      await bundle.close();
    },
  };
}
