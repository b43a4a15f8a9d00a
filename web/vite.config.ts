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
// code is otherwise asked for only once the shell's own code has run. The
// boot page asks for it beside the shell's code instead: Home's chunk, the
// chunks it imports that the shell's do not, and its style sheets (scoped
// to Home's own classes, so the splash looks the same). A chip window, or a
// page with no session (the sign-in screen), asks for none of it.
function homeAhead(): Plugin {
  const files = (bundle: OutputBundle): string[] => {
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
    return [...needed, ...css];
  };
  return {
    name: "home-ahead",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith("/index.html")) return html;
        const urls = files(ctx.bundle).map((f) => `/${f}`);
        const script = `(function () {
        try {
          if (!localStorage.getItem("tovel.server.token") || window.__tovelPluginWin || /[?&]surface=pluginwin(&|$)/.test(location.search)) return;
          ${JSON.stringify(urls)}.forEach(function (href) {
            var link = document.createElement("link");
            link.rel = href.slice(-4) === ".css" ? "stylesheet" : "modulepreload";
            link.crossOrigin = "";
            link.href = href;
            document.head.appendChild(link);
          });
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
