// A production build of the web bundle for benchmarks, into a temporary
// folder the caller removes.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

// The test run's shared bundle carries React's development build (the
// runner sets NODE_ENV); timings are taken on a production bundle as the
// program ships it.
export async function productionBundle(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "tovel-bench-bundle-"));
  const before = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({ root: fileURLToPath(new URL("../..", import.meta.url)), logLevel: "warn", mode: "production", build: { outDir, emptyOutDir: true } });
  } finally {
    process.env.NODE_ENV = before;
  }
  return outDir;
}
