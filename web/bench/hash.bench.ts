// SHA-256 of a 256 MiB blob in Chromium: the upload manager's hashFile (in
// 6 MiB pieces, for progress and cancellation) against the browser's own
// crypto.subtle.digest over the whole buffer, in the same page and run.
import { it } from "vitest";
import { withSeam } from "../tests/harness/browser";
import { startWebSide } from "../tests/harness/web-page";
import { sized } from "./smoke";

const MIB = sized(256, 16);

it(`hashFile against crypto.subtle.digest, ${MIB} MiB`, async () => {
  const web = await startWebSide();
  try {
    const page = await web.open();
    const out = await withSeam(page, async (s, mib: number) => {
      const size = mib * 1024 * 1024;
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)));
      const blob = new Blob([bytes]);
      const t0 = performance.now();
      const ours = await s.hashFile(blob);
      const t1 = performance.now();
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
      const t2 = performance.now();
      const theirs = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
      return { same: ours === theirs, hashFileMs: t1 - t0, subtleMs: t2 - t1 };
    }, MIB);
    const mibs = (ms: number) => (MIB / (ms / 1000)).toFixed(0);
    console.log(
      `hashFile ${out.hashFileMs.toFixed(0)} ms (${mibs(out.hashFileMs)} MiB/s), crypto.subtle ${out.subtleMs.toFixed(0)} ms (${mibs(
        out.subtleMs,
      )} MiB/s), ratio ${(out.hashFileMs / out.subtleMs).toFixed(2)}, same digest: ${out.same}`,
    );
  } finally {
    await web.close();
  }
});
