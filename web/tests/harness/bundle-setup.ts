// Builds the web bundle once for the browser tests, into a temporary folder.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    bundleDir: string;
  }
}

export default async function setup(project: TestProject) {
  const root = fileURLToPath(new URL("../..", import.meta.url));
  const outDir = mkdtempSync(join(tmpdir(), "tovel-web-bundle-"));
  await build({ root, logLevel: "warn", build: { outDir, emptyOutDir: true } });
  project.provide("bundleDir", outDir);
  return () => rmSync(outDir, { recursive: true, force: true });
}
