// Large files to and from the cloud: the resumable upload manager (hash,
// chunks, survives lost connections and reloads, never sends a file twice)
// and the checks for files too big to hold in memory.
import { getKey, setKey } from "./server-client";

export const chunkSize = 6 * 1024 * 1024;
export const wholeLoadLimit = 50 * 1024 * 1024;
const caps: Record<string, number> = { "flow-files": 3 * 1024 ** 3, "plugin-files": 2 * 1024 ** 3 };
const pendingKey = "tovel.uploads.v1";
const pendingMaxAge = 1380 * 60 * 1000;
const stallLimit = 10 * 60 * 1000;
// The same stall rule as the back end's own upload loop: a chunk answered
// with success without moving the offset past its start is followed by
// asking the offset, and this many in a row end the upload.
export const stallChunks = 3;
export const stalledText = (offset: number) =>
  `cloud:upload_stalled: the storage took none of ${stallChunks} chunks in a row at byte ${offset} - the upload stopped`;

export interface UploadTarget {
  orgId: string;
  bucket: "flow-files" | "plugin-files";
  pluginId?: string | null;
}
export type Progress = (done: number, total: number, phase: "hashing" | "uploading") => void;
export interface UploadOptions {
  signal?: AbortSignal;
  onProgress?: Progress;
  sha256?: string;
}
interface FileRecord extends UploadTarget {
  sha256: string;
  size: number;
}
// The connection's upload members (the browser cloud client or the engine).
export interface UploadConnection {
  uploadSmall(file: FileRecord, bytes: Uint8Array): Promise<unknown>;
  uploadCreate(file: FileRecord): Promise<{ path: string; url: string | null }>;
  uploadOffset(file: FileRecord, url: string): Promise<number>;
  uploadChunk(url: string, offset: number, bytes: Uint8Array): Promise<number>;
}

function cancelled(): Error {
  const e = new Error("cloud:upload_cancelled: the upload was cancelled");
  e.name = "AbortError";
  return e;
}
const check = (signal?: AbortSignal) => {
  if (signal?.aborted) throw cancelled();
};

type Data = Uint8Array | Blob;
const sizeOf = (d: Data) => (d instanceof Uint8Array ? d.length : d.size);
async function piece(d: Data, from: number, to: number): Promise<Uint8Array> {
  return d instanceof Uint8Array ? d.subarray(from, to) : new Uint8Array(await d.slice(from, to).arrayBuffer());
}

export async function hashFile(data: Data, options: { signal?: AbortSignal; onProgress?: Progress } = {}): Promise<string> {
  const size = sizeOf(data);
  check(options.signal);
  // A file of one piece is one digest: the browser's own where it has one.
  const subtle = typeof crypto !== "undefined" ? crypto.subtle : undefined;
  if (size <= chunkSize && subtle) {
    const bytes = await piece(data, 0, size);
    const digest = new Uint8Array(await subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
    check(options.signal);
    options.onProgress?.(size, size, "hashing");
    return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
  }
  // Many pieces: an incremental digest in WebAssembly (the browser's own has
  // no incremental form), several times faster than one in plain script.
  // Each file gets its own instance, so hashes running side by side never mix.
  // Loaded on first use: the page's first chunk does not carry it.
  const { createSHA256 } = await import("hash-wasm");
  const h = await createSHA256();
  // The next piece is read while this one is hashed.
  let next: Promise<Uint8Array> | null = size > 0 ? piece(data, 0, Math.min(size, chunkSize)) : null;
  for (let at = 0; at < size; at += chunkSize) {
    check(options.signal);
    const end = Math.min(size, at + chunkSize);
    const bytes = await next!;
    next = end < size ? piece(data, end, Math.min(size, end + chunkSize)) : null;
    h.update(bytes);
    options.onProgress?.(end, size, "hashing");
  }
  check(options.signal);
  return h.digest("hex");
}

// ---- pending uploads, shared by every window through local storage

interface Pending {
  url: string;
  path: string;
  created: number;
}
function readPending(now = Date.now()): Record<string, Pending> {
  try {
    const v = JSON.parse(getKey(pendingKey) ?? "{}");
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Record<string, Pending> = {};
    for (const [k, p] of Object.entries(v as Record<string, Pending>)) {
      if (p && typeof p.url === "string" && typeof p.path === "string" && typeof p.created === "number" && now - p.created <= pendingMaxAge) {
        out[k] = p;
      }
    }
    return out;
  } catch {
    return {};
  }
}
function writePending(key: string, value: Pending | null) {
  const all = readPending();
  if (value) all[key] = value;
  else delete all[key];
  setKey(pendingKey, JSON.stringify(all));
}
export const uploadKey = (t: UploadTarget, hash: string, size: number) =>
  [t.orgId, t.bucket, t.pluginId ?? "", hash, size].join("|");

function statusOf(e: unknown): number | null {
  const m = /^storage:(\d{3}):/.exec(e instanceof Error ? e.message : String(e));
  return m ? Number(m[1]) : null;
}
export function isTransient(e: unknown): boolean {
  const message = e instanceof Error ? e.message : String(e);
  if (message.startsWith("cloud:network:") || e instanceof TypeError) return true;
  const s = statusOf(e);
  return s !== null && ([409, 423, 429, 460].includes(s) || s >= 500);
}
const uploadGone = (e: unknown) => {
  const s = statusOf(e);
  return s === 403 || s === 404 || s === 410 || (e as { code?: string })?.code === "notFound";
};
const hashMismatch = (e: unknown) => (e instanceof Error ? e.message : String(e)).includes("do not match the file's hash");

function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const t = setTimeout(done, ms);
    function done() {
      clearTimeout(t);
      signal?.removeEventListener("abort", done);
      resolve();
    }
    signal?.addEventListener("abort", done, { once: true });
  });
}
function online(signal?: AbortSignal): Promise<void> {
  if (typeof navigator === "undefined" || navigator.onLine !== false) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      window.removeEventListener("online", done);
      signal?.removeEventListener("abort", done);
      resolve();
    };
    window.addEventListener("online", done);
    signal?.addEventListener("abort", done, { once: true });
  });
}

export async function uploadResumable(
  cloud: UploadConnection,
  target: UploadTarget,
  data: Data,
  options: UploadOptions = {},
): Promise<{ sha256: string; size: number; path: string }> {
  const { signal, onProgress } = options;
  const size = sizeOf(data);
  if (size === 0) throw new Error("empty upload body");
  const cap = caps[target.bucket];
  if (cap !== undefined && size > cap) throw new Error(`file too large: ${size} bytes (cap ${cap})`);
  check(signal);
  if (size <= chunkSize) {
    const hash = options.sha256 ?? (await hashFile(data, { signal }));
    const answer = (await cloud.uploadSmall({ ...target, sha256: hash, size }, await piece(data, 0, size))) as {
      sha256: string;
      size: number;
      path: string;
    };
    onProgress?.(size, size, "uploading");
    return answer;
  }
  const hash = options.sha256 ?? (await hashFile(data, { signal, onProgress }));
  const file: FileRecord = { ...target, sha256: hash, size };
  const key = uploadKey(target, hash, size);
  const found = readPending()[key];
  let url: string | null = found?.url ?? null;
  let path: string | null = found?.path ?? null;
  let offset = 0;
  let ask = !!found;
  let streak = 0;
  let stalled = 0;
  let lastProgress = Date.now();

  for (;;) {
    check(signal);
    try {
      if (!url) {
        const made = await cloud.uploadCreate(file);
        path = made.path;
        if (!made.url) {
          onProgress?.(size, size, "uploading");
          return { sha256: hash, size, path };
        }
        url = made.url;
        writePending(key, { url, path, created: Date.now() });
        offset = 0;
        ask = false;
      }
      if (ask) {
        try {
          offset = await cloud.uploadOffset(file, url);
        } catch (e) {
          if (uploadGone(e)) {
            writePending(key, null);
            url = null;
            continue;
          }
          throw e;
        }
        ask = false;
      }
      onProgress?.(offset, size, "uploading");
      if (offset >= size) break;
      check(signal);
      const next = await cloud.uploadChunk(url, offset, await piece(data, offset, Math.min(size, offset + chunkSize)));
      if (next <= offset) {
        // Not transient: the catch below hands it on as it is.
        if (++stalled >= stallChunks) throw new Error(stalledText(offset));
        ask = true;
        continue;
      }
      streak = 0;
      stalled = 0;
      lastProgress = Date.now();
      offset = next;
      if (offset >= size) {
        onProgress?.(size, size, "uploading");
        break;
      }
    } catch (e) {
      if (signal?.aborted) throw cancelled();
      if (hashMismatch(e)) {
        writePending(key, null);
        url = null;
      }
      if (!isTransient(e) || Date.now() - lastProgress > stallLimit) throw e;
      await online(signal);
      await sleep(Math.min(30000, 1000 * 2 ** streak), signal);
      streak += 1;
      ask = url !== null;
    }
  }
  writePending(key, null);
  return { sha256: hash, size, path: path ?? "" };
}

export const tooLarge = (size: number) => size > wholeLoadLimit;
export const tooLargeText = (size: number) =>
  `file:too_large: this file is ${size} bytes; files over ${wholeLoadLimit} bytes are played, saved or opened (download mode "stream" | "save" | "open"), never loaded whole`;

// ---- downloads

export interface CloudFile {
  orgId: string;
  bucket: string;
  path: string;
  sha256: string;
  size: number;
  mime?: string;
  name?: string;
}
export type DownloadMode = "stream" | "save" | "open" | "blob";
export interface DownloadOptions {
  mode?: DownloadMode;
  name?: string;
  ask?: boolean;
  onProgress?: (received: number, total: number) => void;
  signal?: AbortSignal;
}
export interface DownloadConnection {
  fileUrl(file: CloudFile, downloadName?: string): Promise<string>;
  fileToDisk?: (file: CloudFile & { id: string }, options: Record<string, unknown>) => Promise<string | null>;
  fileToDiskCancel?: (id: string) => Promise<unknown>;
}

function downloadCancelled(): Error {
  const e = new Error("The download was cancelled.");
  e.name = "AbortError";
  return e;
}

function followLink(url: string, name: string | null) {
  const a = document.createElement("a");
  a.href = url;
  if (name !== null) a.download = name;
  a.rel = "noopener";
  document.body.appendChild(a);
  a.click();
  a.remove();
}

let downloadCounter = 0;

// Saves or opens a cloud file without holding it in memory: the back end
// writes it to disk in the desktop program; a plain page follows a signed
// address.
export async function saveOrOpen(
  cloud: DownloadConnection,
  file: CloudFile,
  open: boolean,
  options: DownloadOptions = {},
  openPath: (path: string) => Promise<unknown> = async () => {},
  revealPath: (path: string) => Promise<unknown> = async () => {},
): Promise<{ path: string | null; open?: () => Promise<unknown>; reveal?: () => Promise<unknown> } | null> {
  const name = options.name ?? file.name;
  if (cloud.fileToDisk) {
    const id = `dl-${Date.now().toString(36)}-${++downloadCounter}`;
    const stop = () => void cloud.fileToDiskCancel?.(id);
    options.signal?.addEventListener("abort", stop, { once: true });
    try {
      const path = await cloud.fileToDisk(
        { ...file, name: name ?? "download", id },
        { open, ...(options.ask === false ? { ask: false } : {}), onProgress: options.onProgress },
      );
      if (path === null) return null;
      return { path, open: () => openPath(path), reveal: () => revealPath(path) };
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      if (options.signal?.aborted || message.startsWith("cloud:cancelled")) throw downloadCancelled();
      throw e;
    } finally {
      options.signal?.removeEventListener("abort", stop);
    }
  }
  const url = await cloud.fileUrl(file, open ? undefined : name);
  if (open) window.open(url, "_blank", "noopener,noreferrer");
  else followLink(url, name ?? null);
  return { path: null };
}

// A cloud file for a player or viewer to fetch by itself: a stream of the
// back end in the desktop program, a short-lived signed address in a page.
export async function streamUrl(
  cloud: DownloadConnection,
  file: CloudFile,
): Promise<{ url: string; name: string | undefined; mime: string | undefined; size: number }> {
  return { url: await cloud.fileUrl(file), name: file.name, mime: file.mime, size: file.size };
}

// One cloud file by its download mode: streamed, saved or opened without
// being held in memory, or (mode "blob" or none) loaded whole by `load`,
// which a file over the whole-load limit never reaches.
export async function download(
  cloud: DownloadConnection,
  file: CloudFile,
  options: DownloadOptions,
  load: () => Promise<Blob>,
  openPath?: (path: string) => Promise<unknown>,
  revealPath?: (path: string) => Promise<unknown>,
): Promise<unknown> {
  const mode = options.mode;
  if (mode === "stream") return streamUrl(cloud, { ...file, name: options.name ?? file.name });
  if (mode === "save" || mode === "open") return saveOrOpen(cloud, file, mode === "open", options, openPath, revealPath);
  if (mode !== undefined && mode !== "blob") throw new Error(`download: unknown mode ${JSON.stringify(mode)}`);
  if (tooLarge(file.size)) throw new Error(tooLargeText(file.size));
  return load();
}

// Bytes already in memory (team-server files, records the page made).
export function deliverBlob(
  blob: Blob,
  options: { mode?: DownloadMode; name?: string } = {},
  defaultName = "download",
): { path: null; url?: string; name?: string; type?: string; size?: number } {
  const url = URL.createObjectURL(blob);
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  const name = options.name ?? defaultName;
  if (options.mode === "stream") return { path: null, url, name, type: blob.type, size: blob.size };
  if (options.mode === "open") window.open(url, "_blank", "noopener,noreferrer");
  else followLink(url, name);
  return { path: null };
}
