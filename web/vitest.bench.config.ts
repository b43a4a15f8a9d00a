import { defineConfig } from "vitest/config";

// Benchmarks (never run by the tests): npx vitest run -c vitest.bench.config.ts
export default defineConfig({
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    globalSetup: ["bench/bench-setup.ts"],
    testTimeout: 600000,
    hookTimeout: 120000,
  },
});
