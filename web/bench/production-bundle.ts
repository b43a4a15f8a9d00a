// The test run's shared bundle carries React's development build (the
// runner sets NODE_ENV); the browser benchmarks time a production bundle as
// the program ships it.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

export async function productionBundle(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "tovel-admin-bench-"));
  const before = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({ root: fileURLToPath(new URL("..", import.meta.url)), logLevel: "warn", mode: "production", build: { outDir, emptyOutDir: true } });
  } finally {
    process.env.NODE_ENV = before;
  }
  return outDir;
}
