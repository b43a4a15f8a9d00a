// The boot page's inline theme script, run as it stands in index.html
// against a stand-in for the page's storage and media queries.
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { fonts, readFont } from "../shell/appearance";

const html = readFileSync(new URL("../index.html", import.meta.url), "utf8");
const inline = /<script>([\s\S]*?)<\/script>/.exec(html)?.[1] ?? "";

interface Env {
  stored?: string | null;
  storageThrows?: boolean;
  prefersLight?: boolean;
  mediaThrows?: boolean;
}

function themeFor(env: Env) {
  const attrs: Record<string, string> = {};
  const style: Record<string, string> = {};
  const window = {
    localStorage: {
      getItem(key: string) {
        if (env.storageThrows) throw new Error("blocked");
        return key === "tovel.metro.theme" ? (env.stored ?? null) : null;
      },
    },
    matchMedia(query: string) {
      if (env.mediaThrows) throw new Error("no media queries");
      return { matches: query === "(prefers-color-scheme: light)" && env.prefersLight === true };
    },
  };
  const document = { documentElement: { setAttribute: (k: string, v: string) => (attrs[k] = v), style } };
  runInNewContext(inline, { window, document });
  return { theme: attrs["data-theme"], colorScheme: style.colorScheme };
}

describe("boot page theme", () => {
  it("is inline, before any module script", () => {
    expect(inline).toContain("tovel.metro.theme");
    expect(html.indexOf(inline)).toBeLessThan(html.indexOf('type="module"'));
  });

  it.each([
    [{ stored: "light" }, "light"],
    [{ stored: "dark", prefersLight: true }, "dark"],
    [{ stored: "system", prefersLight: true }, "light"],
    [{ stored: "sepia" }, "dark"],
    [{ stored: null, prefersLight: true }, "light"],
    [{ stored: null, prefersLight: false }, "dark"],
    [{ storageThrows: true, prefersLight: true }, "light"],
    [{ storageThrows: true, mediaThrows: true }, "dark"],
  ] as [Env, string][])("%o gives %s", (env, theme) => {
    expect(themeFor(env)).toEqual({ theme, colorScheme: theme });
  });

  // Hidden text in the shell's default face, laid out with the splash while
  // the scripts load, so that the hub's first layout finds its fonts made.
  it("warms the default interface font, inside the root that the shell replaces", () => {
    const family = /\.tovel-fonts \{[^}]*font-family: ([^;]+);/.exec(html)?.[1];
    expect(family).toBe(fonts.find((f) => f.id === readFont(null))!.stack);
    const root = html.slice(html.indexOf('<div id="root">'), html.indexOf("</body>"));
    expect(root).toContain('<div class="tovel-fonts" aria-hidden="true">');
  });

  it("paints the splash before the shell loads", () => {
    for (const cls of ["tovel-splash", "tovel-splash__mark", "tovel-splash__spinner"]) {
      expect(html).toContain(`class="${cls}"`);
    }
    expect(html).toContain("animation: tovel-spin 0.7s linear infinite");
  });
});
