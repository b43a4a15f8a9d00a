import { defineConfig } from "vitest/config";

// Unit tests run in Node (or happy-dom where a file asks for it); browser
// tests drive headless Chromium on the bundle that the global setup builds.
export default defineConfig({
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/harness/bundle-setup.ts"],
    testTimeout: 60000,
    hookTimeout: 60000,
    // expect.poll waits for what the page or a fake server does next; a busy
    // machine can take longer than the default second.
    expect: { poll: { timeout: 15000 } },
  },
});
