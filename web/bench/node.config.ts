import { defineConfig } from "vitest/config";

// Benchmarks that need no browser, so no bundle is built for them:
// npx vitest run -c bench/node.config.ts
export default defineConfig({
  test: {
    root: new URL("..", import.meta.url).pathname,
    include: ["bench/**/*.node.bench.ts"],
    environment: "node",
    testTimeout: 600000,
  },
});
