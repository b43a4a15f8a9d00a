// SHA-256 of files before an upload: the same digest whether the file is one
// piece (the browser's own digest) or many (read ahead piece by piece), from
// bytes or a blob, with progress after each piece and cancellation between.
import { createHash } from "node:crypto";
import { afterEach, describe, expect, it, vi } from "vitest";
import { chunkSize, hashFile } from "../../shell/transfers";

const filled = (n: number) => {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + (i >> 9)) & 0xff;
  return b;
};
const want = (b: Uint8Array) => createHash("sha256").update(b).digest("hex");

// Sizes around the piece boundaries: empty, one byte, one piece short by a
// byte, exactly one, one byte over, several with a tail, several exactly.
const sizes = [0, 1, chunkSize - 1, chunkSize, chunkSize + 1, 2 * chunkSize + 7, 3 * chunkSize];

describe("hashFile", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it.each(sizes)("%i bytes, as bytes and as a blob", async (n) => {
    const bytes = filled(n);
    const seen: number[] = [];
    expect(await hashFile(bytes, { onProgress: (done) => seen.push(done) })).toBe(want(bytes));
    expect(await hashFile(new Blob([bytes]))).toBe(want(bytes));
    const pieces = Math.ceil(n / chunkSize);
    expect(seen).toEqual(n === 0 ? [0] : Array.from({ length: pieces }, (_, i) => Math.min(n, (i + 1) * chunkSize)));
  });

  // A page outside a secure context has no crypto.subtle: every size then
  // goes through the incremental digest, the empty file included.
  it.each(sizes)("%i bytes without the browser's digest", async (n) => {
    vi.stubGlobal("crypto", undefined);
    const bytes = filled(n);
    expect(await hashFile(bytes)).toBe(want(bytes));
    expect(await hashFile(new Blob([bytes]))).toBe(want(bytes));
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
