import { defineConfig } from "vite";

// The desktop build passes --outDir (inside the CMake build folder); the
// output is compiled into the program as its asset table. Two pages: the
// boot page of every window and the overlay that draws window animations.
export default defineConfig({
  base: "/",
  build: {
    target: "es2022",
    assetsDir: "assets",
    rollupOptions: {
      input: { main: "index.html", genie: "genie.html" },
    },
  },
  server: { port: 1420, strictPort: true },
});
