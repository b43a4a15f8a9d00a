// Recently viewed images (and, where asked, documents) kept on the device
// by their SHA-256, with a limit on parallel cloud fetches.
import { hasEngine } from "./engine";
import { getKey } from "./server-client";
import { cloudSession } from "./session";

export const cacheLimits = {
  total: 300 * 1024 * 1024,
  entry: 50 * 1024 * 1024,
  unusedMs: 30 * 24 * 3600 * 1000,
  touchMs: 3600 * 1000,
};
const dbName = "tovel-file-cache";

interface Meta {
  key: string;
  size: number;
  mime: string;
  savedAt: number;
  usedAt: number;
}

export interface FileCacheOptions {
  enabled: () => boolean;
  now?: () => number;
  idb?: IDBFactory;
}

function req<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}
function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = tx.onabort = () => reject(tx.error);
  });
}

export const cacheable = (mime: string, keepDocuments: boolean) =>
  mime.startsWith("image/") || (keepDocuments && mime === "application/pdf");

export function createFileCache(options: FileCacheOptions) {
  const now = options.now ?? Date.now;
  const factory = () => options.idb ?? (typeof indexedDB === "undefined" ? undefined : indexedDB);
  let db: Promise<IDBDatabase> | null = null;
  let swept = false;

  function open(): Promise<IDBDatabase> {
    const f = factory();
    if (!f) return Promise.reject(new Error("no indexed database"));
    return (db ??= new Promise((resolve, reject) => {
      const r = f.open(dbName, 1);
      r.onupgradeneeded = () => {
        r.result.createObjectStore("meta", { keyPath: "key" });
        r.result.createObjectStore("bytes");
      };
      r.onsuccess = () => {
        // Another page deleting the database (a sign-out wipe) must not
        // wait on this connection.
        r.result.onversionchange = () => {
          r.result.close();
          db = null;
        };
        resolve(r.result);
      };
      r.onerror = () => {
        db = null;
        reject(r.error);
      };
    }));
  }

  async function allMeta(d: IDBDatabase): Promise<Meta[]> {
    return req(d.transaction("meta").objectStore("meta").getAll() as IDBRequest<Meta[]>);
  }
  async function remove(d: IDBDatabase, keys: string[]) {
    if (keys.length === 0) return;
    const tx = d.transaction(["meta", "bytes"], "readwrite");
    for (const k of keys) {
      tx.objectStore("meta").delete(k);
      tx.objectStore("bytes").delete(k);
    }
    await done(tx);
  }

  async function sweep(): Promise<void> {
    try {
      const d = await open();
      const list = await allMeta(d);
      const t = now();
      const stale = list.filter((m) => t - m.usedAt > cacheLimits.unusedMs);
      const rest = list.filter((m) => t - m.usedAt <= cacheLimits.unusedMs).sort((a, b) => a.usedAt - b.usedAt);
      let total = rest.reduce((a, m) => a + m.size, 0);
      const doomed = stale.map((m) => m.key);
      if (total > cacheLimits.total) {
        for (const m of rest) {
          if (total <= cacheLimits.total * 0.9) break;
          doomed.push(m.key);
          total -= m.size;
        }
      }
      await remove(d, doomed);
    } catch {
      // no cache today
    }
  }

  return {
    async get(key: string): Promise<{ bytes: Uint8Array; mime: string } | null> {
      if (!options.enabled()) return null;
      try {
        if (!swept) {
          swept = true;
          await sweep();
        }
        const d = await open();
        const tx = d.transaction(["meta", "bytes"]);
        const [meta, bytes] = await Promise.all([
          req(tx.objectStore("meta").get(key) as IDBRequest<Meta | undefined>),
          req(tx.objectStore("bytes").get(key) as IDBRequest<Uint8Array | undefined>),
        ]);
        if (!meta) return null;
        const t = now();
        if (t - meta.usedAt > cacheLimits.unusedMs || !bytes) {
          await remove(d, [key]);
          return null;
        }
        if (t - meta.usedAt > cacheLimits.touchMs) {
          const w = d.transaction("meta", "readwrite");
          w.objectStore("meta").put({ ...meta, usedAt: t });
          void done(w).catch(() => {});
        }
        return { bytes: new Uint8Array(bytes), mime: meta.mime };
      } catch {
        return null;
      }
    },
    async put(key: string, value: { bytes: Uint8Array; mime: string }, keepDocuments = false): Promise<void> {
      const size = value.bytes.length;
      if (!options.enabled() || !cacheable(value.mime, keepDocuments) || size === 0 || size > cacheLimits.entry) return;
      try {
        const d = await open();
        const t = now();
        const tx = d.transaction(["meta", "bytes"], "readwrite");
        tx.objectStore("meta").put({ key, size, mime: value.mime, savedAt: t, usedAt: t } satisfies Meta);
        tx.objectStore("bytes").put(value.bytes, key);
        await done(tx);
        const total = (await allMeta(d)).reduce((a, m) => a + m.size, 0);
        if (total > cacheLimits.total) await sweep();
      } catch {
        // a failed write is ignored
      }
    },
    // Deletes the database rather than emptying it: opening it to empty it
    // would create it again on a signed-out page.
    async clear(): Promise<void> {
      const f = factory();
      if (!f) return;
      const held = db;
      db = null;
      swept = false;
      try {
        (await held)?.close();
      } catch {
        // it never opened
      }
      await new Promise<void>((resolve) => {
        const r = f.deleteDatabase(dbName);
        r.onsuccess = r.onerror = r.onblocked = () => resolve();
      });
    },
    sweep,
  };
}

// At most `max` fetches at once; the others wait in arrival order.
export function createLimiter(max = 6) {
  let running = 0;
  const waiting: (() => void)[] = [];
  return async function limited<T>(fn: () => Promise<T>): Promise<T> {
    if (running >= max) await new Promise<void>((resolve) => waiting.push(resolve));
    running++;
    try {
      return await fn();
    } finally {
      running--;
      waiting.shift()?.();
    }
  };
}

// One load per key at a time; a hit answers at once; a miss fetches through
// the limiter and keeps the bytes.
export function createLoader(cache: ReturnType<typeof createFileCache>, limited: ReturnType<typeof createLimiter>) {
  const inFlight = new Map<string, Promise<{ bytes: Uint8Array; mime: string }>>();
  return function load(o: {
    sha256: string;
    width?: number;
    mime: string;
    keepDocuments?: boolean;
    fetch: () => Promise<Uint8Array>;
  }): Promise<{ bytes: Uint8Array; mime: string }> {
    const key = `${o.sha256.toLowerCase()}${o.width ? `@${o.width}` : ""}`;
    const running = inFlight.get(key);
    if (running) return running;
    const p = (async () => {
      const hit = await cache.get(key);
      if (hit) return hit;
      const bytes = await limited(o.fetch);
      await cache.put(key, { bytes, mime: o.mime }, o.keepDocuments ?? false);
      return { bytes, mime: o.mime };
    })().finally(() => inFlight.delete(key));
    inFlight.set(key, p);
    return p;
  };
}

// The shell's cache: only while signed in to the cloud, and in a plain page
// only when the cloud session is kept on this device; emptied at sign-out.

export const fileCache = createFileCache({
  enabled: () => cloudSession.current().status === "signedIn" && (hasEngine() || getKey("tovel.cloudWeb.keep") === "1"),
});
export const limited = createLimiter(6);
export const loadFile = createLoader(fileCache, limited);
cloudSession.subscribe((s) => {
  if (s.status === "signedOut") void fileCache.clear();
});
