// The test run's shared bundle carries React's development build (the
// runner sets NODE_ENV); the browser benchmarks time a production bundle as
// the program ships it, built once per run by bench-setup.ts.
import { inject } from "vitest";

export async function productionBundle(): Promise<string> {
  return inject("productionBundleDir");
}
