// The resumable upload manager against the cloud fake's resumable uploads.
import { createHash } from "node:crypto";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { withSeam } from "../harness/browser";
import { startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import { startWebSide, type WebSide } from "../harness/web-page";

const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
const MiB = 1024 * 1024;
let web: WebSide;
let fake: FakeCloud;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  fake = await startFakeCloud();
});
afterEach(async () => {
  await fake.close();
});

const expected = (size: number) => {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 31 + 7) & 255;
  return b;
};

// Uploads the test pattern of `size` bytes from the page; `abortAt` stops
// it once that many bytes are confirmed.
const upload = (size: number, abortAt: number | null) => async (s: any, a: { org: string; size: number; abortAt: number | null }) => {
  const bytes = new Uint8Array(a.size);
  for (let i = 0; i < a.size; i++) bytes[i] = (i * 31 + 7) & 255;
  const c = new AbortController();
  const progress: [number, string][] = [];
  try {
    const out = await s.uploadResumable(s.cloud, { orgId: a.org, bucket: "flow-files" }, bytes, {
      signal: c.signal,
      onProgress: (done: number, _t: number, phase: string) => {
        progress.push([done, phase]);
        if (a.abortAt !== null && phase === "uploading" && done >= a.abortAt) c.abort();
      },
    });
    return { out, progress, pending: localStorage.getItem("tovel.uploads.v1") };
  } catch (e) {
    return { error: { name: (e as Error).name, message: (e as Error).message }, progress, pending: localStorage.getItem("tovel.uploads.v1") };
  }
};

async function signedInPage(context?: import("playwright-core").BrowserContext) {
  const page = await web.open({ query: { cloudUrl: fake.url, cloudKey: fake.key }, context });
  await withSeam(page, async (s) => s.cloud.verifyCode("ana@studio.test", "123456"));
  return page;
}

describe("resumable uploads", () => {
  it("6 MiB goes up in one small upload; 6 MiB + 1 byte in two chunks", async () => {
    const page = await signedInPage();
    const small = await withSeam(page, upload(6 * MiB, null), { org, size: 6 * MiB, abortAt: null });
    expect(small.out.size).toBe(6 * MiB);
    expect(fake.requests("POST", "/storage/v1/upload/resumable")).toHaveLength(0);
    const big = await withSeam(page, upload(6 * MiB + 1, null), { org, size: 6 * MiB + 1, abortAt: null });
    const sha = createHash("sha256").update(expected(6 * MiB + 1)).digest("hex");
    expect(big.out.sha256).toBe(sha);
    expect(fake.requests("PATCH", /\/storage\/v1\/upload\/resumable\//).map((r) => r.body.length)).toEqual([6 * MiB, 1]);
    expect(Buffer.compare(fake.objects.get(`flow-files/${big.out.path}`)!, expected(6 * MiB + 1))).toBe(0);
    expect(big.pending).toBe("{}");
  });

  it("an upload stopped after its first chunk resumes at the cloud's offset after a reload", async () => {
    const context = await web.browser.newContext();
    try {
      const page = await signedInPage(context);
      const first = await withSeam(page, upload(6 * MiB + 1, null), { org, size: 6 * MiB + 1, abortAt: 6 * MiB });
      expect(first.error).toEqual({ name: "AbortError", message: "cloud:upload_cancelled: the upload was cancelled" });
      expect(Object.keys(JSON.parse(first.pending ?? "{}"))).toHaveLength(1);
      await page.reload();
      const again = await withSeam(page, upload(6 * MiB + 1, null), { org, size: 6 * MiB + 1, abortAt: null });
      expect(again.out.size).toBe(6 * MiB + 1);
      expect(fake.requests("POST", "/storage/v1/upload/resumable")).toHaveLength(1);
      expect(fake.requests("HEAD", /\/storage\/v1\/upload\/resumable\//)).toHaveLength(1);
      expect(fake.requests("PATCH", /\/storage\/v1\/upload\/resumable\//).map((r) => r.body.length)).toEqual([6 * MiB, 1]);
      expect(again.progress.filter(([, p]) => p === "uploading")[0]).toEqual([6 * MiB, "uploading"]);
      expect(Buffer.compare(fake.objects.get(`flow-files/${again.out.path}`)!, expected(6 * MiB + 1))).toBe(0);
    } finally {
      await context.close();
    }
  });

  it("a storage that answers chunks without taking their bytes stops the upload after three in a row", async () => {
    // Once the first chunk is in, every PATCH is answered 204 at the same offset.
    fake.routes.push((r) => {
      const m = /^\/storage\/v1\/upload\/resumable\/([A-Za-z0-9_=.-]+)$/.exec(r.path);
      const u = m ? fake.uploads.get(m[1]) : undefined;
      if (r.method !== "PATCH" || !u || u.data.length === 0) return undefined;
      return { status: 204, headers: { "tus-resumable": "1.0.0", "upload-offset": String(u.data.length) } };
    });
    const page = await signedInPage();
    const out = await withSeam(page, upload(6 * MiB + 1, null), { org, size: 6 * MiB + 1, abortAt: null });
    expect(out.error?.message).toBe(`cloud:upload_stalled: the storage took none of 3 chunks in a row at byte ${6 * MiB} - the upload stopped`);
    expect(fake.requests("PATCH", /\/storage\/v1\/upload\/resumable\//).map((r) => r.body.length)).toEqual([6 * MiB, 1, 1, 1]);
    expect(fake.requests("HEAD", /\/storage\/v1\/upload\/resumable\//)).toHaveLength(2);
    expect(Object.keys(JSON.parse(out.pending ?? "{}"))).toHaveLength(1);
  });

  it("refuses an empty file before anything is sent", async () => {
    const page = await signedInPage();
    const out = await withSeam(page, upload(0, null), { org, size: 0, abortAt: null });
    expect(out.error?.message).toBe("empty upload body");
  });
});

describe("bytes in memory", () => {
  it("saves under the given name, or streams as an address", async () => {
    const page = await web.open();
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      withSeam(page, async (s) => s.deliverBlob(new Blob(["payslip"], { type: "text/html" }), { mode: "save" }, "payslip-2026-12.html")),
    ]);
    expect(download.suggestedFilename()).toBe("payslip-2026-12.html");
    const streamed = await withSeam(page, async (s) => {
      const r = s.deliverBlob(new Blob(["abc"], { type: "text/plain" }), { mode: "stream", name: "a.txt" });
      return { ...r, url: r.url.slice(0, 5), text: await (await fetch(r.url)).text() };
    });
    expect(streamed).toEqual({ path: null, url: "blob:", name: "a.txt", type: "text/plain", size: 3, text: "abc" });
  });
});
