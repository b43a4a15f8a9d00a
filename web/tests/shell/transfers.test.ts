// @vitest-environment happy-dom
// The upload manager's failure rules, on a scripted connection.
import { beforeEach, describe, expect, it } from "vitest";
import { isTransient, stalledText, uploadResumable, type UploadConnection } from "../../shell/transfers";

const MiB = 1024 * 1024;
const target = { orgId: "org", bucket: "flow-files" as const };
const sha = "a".repeat(64);

function connection(script: { chunk?: (offset: number, n: number) => number | Error; offset?: () => number | Error }) {
  const calls: string[] = [];
  let uploads = 0;
  const c: UploadConnection = {
    uploadSmall: async () => ({}),
    uploadCreate: async () => {
      calls.push("create");
      return { path: "p", url: `u${++uploads}` };
    },
    uploadOffset: async (_f, url) => {
      calls.push(`offset ${url}`);
      const r = script.offset?.() ?? 0;
      if (r instanceof Error) throw r;
      return r;
    },
    uploadChunk: async (url, offset, bytes) => {
      calls.push(`chunk ${url} ${offset}`);
      const r = script.chunk?.(offset, bytes.length) ?? offset + bytes.length;
      if (r instanceof Error) throw r;
      return r;
    },
  };
  return { c, calls };
}

beforeEach(() => localStorage.clear());

describe("upload failures", () => {
  it.each([
    ["cloud:network: fetch failed", true],
    ["storage:503: busy", true],
    ["storage:429: slow down", true],
    ["storage:409: conflict", true],
    ["storage:400: bad", false],
    ["storage:413: too big", false],
    ["something else", false],
  ])("%s is transient: %s", (message, want) => {
    expect(isTransient(new Error(message))).toBe(want);
  });

  it("a transient failure waits, asks the offset again and carries on", async () => {
    let failed = false;
    const { c, calls } = connection({
      chunk: (offset, n) => (!failed && offset === 0 ? ((failed = true), new Error("storage:503: busy")) : offset + n),
      offset: () => 0,
    });
    const out = await uploadResumable(c, target, new Uint8Array(6 * MiB + 1), { sha256: sha });
    expect(out).toEqual({ sha256: sha, size: 6 * MiB + 1, path: "p" });
    expect(calls).toEqual(["create", "chunk u1 0", "offset u1", "chunk u1 0", `chunk u1 ${6 * MiB}`]);
  });

  it("a lasting failure ends the upload and keeps it pending for a later try", async () => {
    const { c } = connection({ chunk: () => new Error("storage:400: bad chunk") });
    await expect(uploadResumable(c, target, new Uint8Array(6 * MiB + 1), { sha256: sha })).rejects.toThrow("storage:400: bad chunk");
    expect(Object.values(JSON.parse(localStorage.getItem("tovel.uploads.v1")!))).toMatchObject([{ url: "u1", path: "p" }]);
  });

  it("a stored upload the cloud no longer has starts over; one older than 23 hours is not used", async () => {
    localStorage.setItem(
      "tovel.uploads.v1",
      JSON.stringify({ [`org|flow-files||${sha}|${6 * MiB + 1}`]: { url: "old", path: "p", created: Date.now() } }),
    );
    const gone = connection({ offset: () => Object.assign(new Error("the resumable upload is gone"), { code: "notFound" }) });
    await uploadResumable(gone.c, target, new Uint8Array(6 * MiB + 1), { sha256: sha });
    expect(gone.calls.slice(0, 2)).toEqual(["offset old", "create"]);

    localStorage.setItem(
      "tovel.uploads.v1",
      JSON.stringify({ [`org|flow-files||${sha}|${6 * MiB + 1}`]: { url: "stale", path: "p", created: Date.now() - 24 * 3600 * 1000 } }),
    );
    const stale = connection({});
    await uploadResumable(stale.c, target, new Uint8Array(6 * MiB + 1), { sha256: sha });
    expect(stale.calls[0]).toBe("create");
    expect(localStorage.getItem("tovel.uploads.v1")).toBe("{}");
  });

  it("chunks the storage takes without moving on: the offset is asked after each, the third in a row ends the upload", async () => {
    // Two answers that stay put, then one that moves on: the upload goes through.
    let stays = 2;
    const recovers = connection({ chunk: (offset, n) => (offset === 0 && stays-- > 0 ? 0 : offset + n), offset: () => 0 });
    const out = await uploadResumable(recovers.c, target, new Uint8Array(6 * MiB + 1), { sha256: sha });
    expect(out.size).toBe(6 * MiB + 1);
    expect(recovers.calls).toEqual(["create", "chunk u1 0", "offset u1", "chunk u1 0", "offset u1", "chunk u1 0", `chunk u1 ${6 * MiB}`]);

    // A storage that never moves past the second chunk's start (or falls
    // back before it) stops the upload, which stays pending for a later try.
    localStorage.clear();
    let back = false;
    const stuck = connection({ chunk: (offset, n) => (offset === 0 ? n : (back = !back) ? offset : offset - 1), offset: () => 6 * MiB });
    await expect(uploadResumable(stuck.c, target, new Uint8Array(6 * MiB + 1), { sha256: sha })).rejects.toThrow(
      stalledText(6 * MiB),
    );
    expect(stalledText(6 * MiB)).toBe(
      `cloud:upload_stalled: the storage took none of 3 chunks in a row at byte ${6 * MiB} - the upload stopped`,
    );
    expect(stuck.calls.filter((c) => c.startsWith("chunk"))).toEqual(["chunk u1 0", ...Array(3).fill(`chunk u1 ${6 * MiB}`)]);
    expect(Object.values(JSON.parse(localStorage.getItem("tovel.uploads.v1")!))).toMatchObject([{ url: "u1" }]);
  });

  it("refuses a file over the bucket's cap unsent", async () => {
    const { c, calls } = connection({});
    const huge = { size: 2 * 1024 ** 3 + 1, slice: () => new Blob() } as unknown as Blob;
    await expect(uploadResumable(c, { ...target, bucket: "plugin-files", pluginId: "x" }, huge)).rejects.toThrow(
      `file too large: ${2 * 1024 ** 3 + 1} bytes (cap ${2 * 1024 ** 3})`,
    );
    expect(calls).toEqual([]);
  });
});

import { saveOrOpen } from "../../shell/transfers";

describe("saving a cloud file in the desktop program", () => {
  const file = { orgId: "org", bucket: "flow-files", path: "org/u/x", sha256: sha, size: 60 * MiB, name: "cut.mov" };

  it("hands the file to the back end and offers opening and showing it", async () => {
    const seen: unknown[] = [];
    const c = {
      fileUrl: async () => "unused",
      fileToDisk: async (f: unknown, o: unknown) => (seen.push(f, o), "/home/ana/Downloads/cut.mov"),
    };
    const opened: string[] = [];
    const out = await saveOrOpen(c, file, false, { ask: false }, async (p) => opened.push(p));
    expect(out?.path).toBe("/home/ana/Downloads/cut.mov");
    await out?.open?.();
    expect(opened).toEqual(["/home/ana/Downloads/cut.mov"]);
    expect(seen[0]).toMatchObject({ path: "org/u/x", name: "cut.mov", id: expect.stringMatching(/^dl-[0-9a-z]+-\d+$/) });
    expect(seen[1]).toMatchObject({ open: false, ask: false });
  });

  it("a cancelled save dialog answers null; a cancelled download stops the back end and rejects", async () => {
    expect(await saveOrOpen({ fileUrl: async () => "", fileToDisk: async () => null }, file, false)).toBeNull();
    const cancelled: string[] = [];
    const ctl = new AbortController();
    const c = {
      fileUrl: async () => "",
      fileToDisk: (f: { id: string }) =>
        new Promise<string>((_, reject) => {
          ctl.signal.addEventListener("abort", () => setTimeout(() => reject(new Error("cloud:cancelled: stopped")), 0));
          void f;
        }),
      fileToDiskCancel: async (id: string) => cancelled.push(id),
    };
    const p = saveOrOpen(c, file, false, { signal: ctl.signal });
    ctl.abort();
    await expect(p).rejects.toMatchObject({ name: "AbortError", message: "The download was cancelled." });
    expect(cancelled).toHaveLength(1);
  });
});
