// SHA-256 of files before an upload: the same digest whether the file is one
// piece (the browser's own digest) or many (read ahead piece by piece), from
// bytes or a blob, with progress after each piece and cancellation between.
import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { chunkSize, hashFile } from "../../shell/transfers";

const filled = (n: number) => {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + (i >> 9)) & 0xff;
  return b;
};
const want = (b: Uint8Array) => createHash("sha256").update(b).digest("hex");

describe("hashFile", () => {
  it.each([0, 1, chunkSize, chunkSize + 1, 2 * chunkSize + 7])("%i bytes, as bytes and as a blob", async (n) => {
    const bytes = filled(n);
    const seen: number[] = [];
    expect(await hashFile(bytes, { onProgress: (done) => seen.push(done) })).toBe(want(bytes));
    expect(await hashFile(new Blob([bytes]))).toBe(want(bytes));
    const pieces = Math.ceil(n / chunkSize);
    expect(seen).toEqual(n === 0 ? [0] : Array.from({ length: pieces }, (_, i) => Math.min(n, (i + 1) * chunkSize)));
  });

  it("stops between pieces when the signal fires", async () => {
    const ctl = new AbortController();
    const seen: number[] = [];
    const run = hashFile(new Blob([filled(3 * chunkSize)]), {
      signal: ctl.signal,
      onProgress: (done) => {
        seen.push(done);
        ctl.abort();
      },
    });
    await expect(run).rejects.toMatchObject({ name: "AbortError", message: "cloud:upload_cancelled: the upload was cancelled" });
    expect(seen).toEqual([chunkSize]);
  });
});
