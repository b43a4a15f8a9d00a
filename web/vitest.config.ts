import { readFileSync } from "node:fs";
import { availableParallelism, freemem } from "node:os";
import { defineConfig } from "vitest/config";

// Test files run at once, by the machine: half its cores, and no more than
// its available memory holds at about 1.5 GiB a file (a browser test file
// runs one Chromium, the stage's drawing on the CPU). Taking every core
// beside a build leaves each browser too little to keep its pages moving.
// TOVEL_TEST_WORKERS sets the number outright.
function workers(): number {
  const set = Number.parseInt(process.env.TOVEL_TEST_WORKERS ?? "", 10);
  if (set > 0) return set;
  let available = freemem();
  try {
    const m = /^MemAvailable:\s+(\d+) kB/m.exec(readFileSync("/proc/meminfo", "utf8"));
    if (m) available = Number(m[1]) * 1024;
  } catch {
    // not Linux: the free memory Node reports
  }
  const byMemory = Math.floor(available / (1.5 * 1024 ** 3));
  return Math.max(1, Math.min(Math.floor(availableParallelism() / 2), byMemory));
}

// Unit tests run in Node (or happy-dom where a file asks for it); browser
// tests drive headless Chromium on the bundle that the global setup builds.
export default defineConfig({
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/harness/bundle-setup.ts"],
    maxWorkers: workers(),
    testTimeout: 60000,
    hookTimeout: 60000,
    // expect.poll waits for what the page or a fake server does next; a busy
    // machine can take longer than the default second.
    expect: { poll: { timeout: 15000 } },
  },
});
