// The benchmarks' global setup: the test run's development bundle (for the
// benches that open the boot page through the test harness) and, once per
// run, the production bundle the browser benchmarks time, as the program
// ships it. Both are built here, one after the other, instead of once per
// bench file.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import type { TestProject } from "vitest/node";
import testBundle from "../tests/harness/bundle-setup";

declare module "vitest" {
  export interface ProvidedContext {
    productionBundleDir: string;
  }
}

export default async function setup(project: TestProject) {
  const dropTestBundle = await testBundle(project);
  const outDir = mkdtempSync(join(tmpdir(), "tovel-bench-bundle-"));
  const before = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({ root: fileURLToPath(new URL("..", import.meta.url)), logLevel: "warn", mode: "production", build: { outDir, emptyOutDir: true } });
  } finally {
    process.env.NODE_ENV = before;
  }
  project.provide("productionBundleDir", outDir);
  return () => {
    dropTestBundle();
    rmSync(outDir, { recursive: true, force: true });
  };
}
