// Headless Chromium for the browser tests: the chromium on PATH (Debian's
// package) driven by playwright-core, never a downloaded browser.
import { execFileSync } from "node:child_process";
import { chromium, type Browser, type Page } from "playwright-core";

function chromiumPath(): string {
  const set = process.env.TOVEL_CHROMIUM;
  if (set) return set;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error("chromium is not on PATH (Debian package chromium; scripts/setup installs it)");
}

// `webgl`: WebGL 2 on SwiftShader (CPU), for the 3D stage's tests.
export function launchBrowser(options: { webgl?: boolean } = {}): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--disable-gpu",
      ...(options.webgl ? ["--enable-unsafe-swiftshader"] : []),
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Imports the test seam into a page and runs `fn` with it. The page-side
// code is sent as text, so the test runner's module transform never sees it.
export async function withSeam<T, A>(page: Page, fn: (shell: any, arg: A) => Promise<T>, arg?: A): Promise<T> {
  const src = `(async () => { const shell = await import("/testing/shell.js"); return (${fn.toString()})(shell, ${JSON.stringify(arg ?? null)}); })()`;
  return page.evaluate(src) as Promise<T>;
}

// The keyboard's way through one of the shell's context menus, from the
// element that has focus: Shift+F10 opens the menu `name` on its first item,
// ArrowDown moves to the second, Escape closes it and gives focus back.
// Answers the focused element's text at each of the three steps.
export async function contextMenuKeys(page: Page, name: string): Promise<string[]> {
  const active = () => page.evaluate(() => document.activeElement?.getAttribute("data-tile") ?? document.activeElement?.textContent?.trim() ?? null);
  const seen: (string | null)[] = [];
  await page.keyboard.press("Shift+F10");
  const menu = page.getByRole("menu", { name });
  await menu.waitFor();
  seen.push(await active());
  await page.keyboard.press("ArrowDown");
  seen.push(await active());
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  seen.push(await active());
  return seen.map((s) => s ?? "");
}
