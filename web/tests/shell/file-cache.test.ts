// The file cache's limits and the download limiter, on an in-memory
// indexed database.
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { cacheLimits, createFileCache, createLimiter, createLoader } from "../../shell/file-cache";

const MiB = 1024 * 1024;
const day = 24 * 3600 * 1000;

function cache(clock = { t: 1_000_000_000_000 }, enabled = true) {
  return { clock, c: createFileCache({ enabled: () => enabled, now: () => clock.t, idb: new IDBFactory() }) };
}
const bytes = (n: number, v = 1) => new Uint8Array(n).fill(v);

describe("file cache", () => {
  it("keeps images, documents only when asked, and nothing empty, too big or while disabled", async () => {
    const { c } = cache();
    await c.put("img", { bytes: bytes(10), mime: "image/png" });
    await c.put("pdf", { bytes: bytes(10), mime: "application/pdf" });
    await c.put("pdf-kept", { bytes: bytes(10), mime: "application/pdf" }, true);
    await c.put("empty", { bytes: bytes(0), mime: "image/png" });
    await c.put("huge", { bytes: bytes(cacheLimits.entry + 1), mime: "image/png" });
    await c.put("text", { bytes: bytes(10), mime: "text/plain" });
    expect((await c.get("img"))?.mime).toBe("image/png");
    expect(await c.get("pdf")).toBeNull();
    expect((await c.get("pdf-kept"))?.bytes.length).toBe(10);
    for (const k of ["empty", "huge", "text"]) expect(await c.get(k)).toBeNull();
    const off = cache(undefined, false).c;
    await off.put("img", { bytes: bytes(10), mime: "image/png" });
    expect(await off.get("img")).toBeNull();
  });

  it("forgets entries unused for 30 days and, over 300 MiB, the least recently used down to 270 MiB", async () => {
    const { c, clock } = cache();
    await c.put("old", { bytes: bytes(1), mime: "image/png" });
    clock.t += 31 * day;
    expect(await c.get("old")).toBeNull();
    // Six entries of 50 MiB and one more: 350 MiB; the oldest go until 270 MiB or less.
    for (let i = 0; i < 7; i++) {
      clock.t += 1000;
      await c.put(`e${i}`, { bytes: bytes(50 * MiB - 1024), mime: "image/jpeg" });
    }
    const kept = [];
    for (let i = 0; i < 7; i++) if (await c.get(`e${i}`)) kept.push(i);
    expect(kept).toEqual([2, 3, 4, 5, 6]);
  });

  it("clearing deletes the database, and a cache never opened leaves none behind", async () => {
    const idb = new IDBFactory();
    const c = createFileCache({ enabled: () => true, idb });
    await c.put("img", { bytes: bytes(10), mime: "image/png" });
    expect((await idb.databases()).map((d) => d.name)).toEqual(["tovel-file-cache"]);
    await c.clear();
    expect(await idb.databases()).toEqual([]);
    // A signed-out page clears at start: that must not create it again.
    const fresh = new IDBFactory();
    await createFileCache({ enabled: () => false, idb: fresh }).clear();
    expect(await fresh.databases()).toEqual([]);
    // Deleted while held open elsewhere (the sign-out wipe), it goes too.
    await c.put("img", { bytes: bytes(10), mime: "image/png" });
    await new Promise((resolve) => (idb.deleteDatabase("tovel-file-cache").onsuccess = resolve));
    expect(await idb.databases()).toEqual([]);
  });
});

describe("download limiter and loader", () => {
  it("runs at most six fetches at once, the rest in order", async () => {
    const limited = createLimiter(6);
    let running = 0;
    let peak = 0;
    const order: number[] = [];
    await Promise.all(
      Array.from({ length: 15 }, (_, i) =>
        limited(async () => {
          running++;
          peak = Math.max(peak, running);
          await new Promise((r) => setTimeout(r, 5));
          order.push(i);
          running--;
        }),
      ),
    );
    expect(peak).toBe(6);
    expect(order.slice(6, 9).every((i) => i >= 6)).toBe(true);
  });

  it("shares one fetch between requests for the same file and answers later ones from the cache", async () => {
    const { c } = cache();
    const load = createLoader(c, createLimiter(6));
    let fetches = 0;
    const fetch = async () => (fetches++, bytes(4, 7));
    const sha = "AB".repeat(32);
    const [a, b] = await Promise.all([load({ sha256: sha, mime: "image/png", fetch }), load({ sha256: sha, mime: "image/png", fetch })]);
    expect([a.bytes, b.bytes]).toEqual([bytes(4, 7), bytes(4, 7)]);
    expect((await load({ sha256: sha, mime: "image/png", fetch })).bytes).toEqual(bytes(4, 7));
    expect(fetches).toBe(1);
    await load({ sha256: sha, width: 320, mime: "image/png", fetch });
    expect(fetches).toBe(2);
    expect(await c.get(`${"ab".repeat(32)}@320`)).not.toBeNull();
  });
});
