import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { defineConfig, type Plugin } from "vite";
import type { OutputBundle, OutputChunk } from "rollup";

// three's Draco decoders and Basis transcoder are fetched by the 3D stage
// at run time from fixed paths; they ship beside the bundle as they are.
function threeDecoders(): Plugin {
  const libs = join(__dirname, "node_modules/three/examples/jsm/libs");
  const folders: [string, string][] = [
    ["draco", "vendor/three/draco"],
    ["draco/gltf", "vendor/three/draco/gltf"],
    ["basis", "vendor/three/basis"],
  ];
  return {
    name: "three-decoders",
    apply: "build",
    generateBundle() {
      for (const [from, to] of folders) {
        for (const name of readdirSync(join(libs, from))) {
          const file = join(libs, from, name);
          if (!statSync(file).isFile()) continue;
          this.emitFile({ type: "asset", fileName: `${to}/${name}`, source: readFileSync(file) });
        }
      }
    },
  };
}

// With a kept team-server session the main window opens on Home, whose
// code and first reads otherwise wait until the shell's own code has run.
// The boot page runs Home's chunk just before the shell's script instead
// (its first reads go out as it runs, before the shell's own modules are
// evaluated), with the chunks it imports that the shell's do not and its
// style sheets (scoped to Home's own classes, so the splash looks the
// same). Only where the shell's start-up would keep that session as it
// stands: a chip window, a page without a session, one whose address hands
// a session over, or one whose move to the cloud sign-in is still to come
// (which ends the team-server session) gets none of it, and the shell asks
// for Home's code itself when it needs it.
function homeAhead(): Plugin {
  const files = (bundle: OutputBundle): { run: string; preload: string[]; sheets: string[] } => {
    const chunks = Object.values(bundle).filter((c): c is OutputChunk => c.type === "chunk");
    const entry = chunks.find((c) => c.isEntry && c.facadeModuleId?.endsWith("/index.html"));
    const home = chunks.find((c) => c.moduleIds.some((id) => id.endsWith("/surfaces/home/index.tsx")));
    if (!entry || !home) throw new Error("the boot page's entry or Home's chunk is missing from the bundle");
    const byName = new Map(chunks.map((c) => [c.fileName, c]));
    const withImports = (start: OutputChunk, into: Set<string>) => {
      const walk = (c: OutputChunk) => {
        if (into.has(c.fileName)) return;
        into.add(c.fileName);
        for (const i of c.imports) walk(byName.get(i)!);
      };
      walk(start);
      return into;
    };
    const shell = withImports(entry, new Set());
    const needed = [...withImports(home, new Set())].filter((f) => !shell.has(f));
    const css = needed.flatMap((f) => [...(byName.get(f)!.viteMetadata?.importedCss ?? [])]);
    return { run: home.fileName, preload: needed.filter((f) => f !== home.fileName), sheets: css };
  };
  return {
    name: "home-ahead",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith("/index.html")) return html;
        const f = files(ctx.bundle);
        const add = (tag: string, attrs: string, list: string[]) =>
          `${JSON.stringify(list.map((x) => `/${x}`))}.forEach(function (url) {
            var e = document.createElement("${tag}");
            ${attrs}
            e.crossOrigin = "";
            document.head.appendChild(e);
          });`;
        const script = `(function () {
        try {
          if (
            !localStorage.getItem("tovel.server.token") ||
            localStorage.getItem("tovel.cloud.moveFromStudio") === null ||
            window.__tovelPluginWin ||
            /[?&](surface=pluginwin|_tv(Token|User|Role|Server)=)/.test(location.search)
          )
            return;
          ${add("link", 'e.rel = "stylesheet"; e.href = url;', f.sheets)}
          ${add("link", 'e.rel = "modulepreload"; e.href = url;', f.preload)}
          // Written into the page where it is parsed, so that it runs
          // before the shell's script, in document order.
          document.write('<script type="module" crossorigin src="/${f.run}"></' + "script>");
        } catch (e) {}
      })();`;
        // Before the shell's own script and style sheet, which an inline
        // script after them would wait for.
        const at = html.indexOf('<script type="module"');
        if (at < 0) throw new Error("the boot page has no module script");
        return `${html.slice(0, at)}<script>${script}</script>\n    ${html.slice(at)}`;
      },
    },
  };
}

// The desktop build passes --outDir (inside the CMake build folder); the
// output is compiled into the program as its asset table. Two pages: the
// boot page of every window and the overlay that draws window animations;
// and the tests' module /testing/shell.js under a fixed name.
export default defineConfig({
  base: "/",
  plugins: [threeDecoders(), homeAhead()],
  build: {
    target: "es2022",
    assetsDir: "assets",
    // One page application served from the program itself: its main chunk
    // is large by nature and never crosses a network.
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      input: { main: "index.html", genie: "genie.html", "testing/shell": "testing/shell.ts" },
      preserveEntrySignatures: "exports-only",
      // The component libraries mark their modules for server rendering,
      // which a page bundle has no use for.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        // React, which every page needs, comes in a chunk of its own so the
        // browser fetches and compiles it beside the shell's code. Everything
        // else from the libraries (the component library, the motion library)
        // goes where the code that uses it goes: the first screen uses
        // neither, and their modules stay out of its chunks.
        manualChunks(id) {
          if (/\/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "react";
          return undefined;
        },
        entryFileNames: (chunk) => (chunk.name === "testing/shell" ? "testing/shell.js" : "assets/[name]-[hash].js"),
      },
    },
  },
  server: { port: 1420, strictPort: true },
});
