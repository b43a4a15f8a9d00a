import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { defineConfig, type Plugin } from "vite";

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

// The desktop build passes --outDir (inside the CMake build folder); the
// output is compiled into the program as its asset table. Two pages: the
// boot page of every window and the overlay that draws window animations;
// and the tests' module /testing/shell.js under a fixed name.
export default defineConfig({
  base: "/",
  plugins: [threeDecoders()],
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
