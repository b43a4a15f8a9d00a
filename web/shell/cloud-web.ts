// The browser cloud client: in a plain web page the shell signs in to the
// cloud itself (e-mail code, refresh, second factor), calls its remote
// procedures and storage, and coordinates refreshes and sign-outs between
// tabs. Failures are the same EngineApiError values the engine's cloud
// commands give, so everything above works in both modes.
import { productName } from "./config";
import { EngineApiError } from "./engine";
import { sameServer } from "./server-client";

// The digests are needed only by file transfers: they load on first use, so
// that the page's first chunk does not carry them.
async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const [{ sha256 }, { bytesToHex }] = await Promise.all([import("@noble/hashes/sha2.js"), import("@noble/hashes/utils.js")]);
  return bytesToHex(sha256(bytes));
}
async function blake3Hex(bytes: Uint8Array): Promise<string> {
  const [{ blake3 }, { bytesToHex }] = await Promise.all([import("@noble/hashes/blake3.js"), import("@noble/hashes/utils.js")]);
  return bytesToHex(blake3(bytes));
}

export interface CloudConfig {
  url: string;
  key: string;
}
export interface CloudSession {
  access: string;
  refresh: string;
  expiry: number;
  userId: string;
  email: string | null;
  // The cloud that issued it, as kept in storage; a session is only ever
  // sent back to that cloud.
  url?: string;
}
export interface SessionInfo {
  signedIn: boolean;
  email?: string | null;
  userId?: string;
}
export type SessionChangeReason = "refused" | "signedOutElsewhere" | "otherAccount" | "verified";

const configKey = "tovel.cloudWeb";
const sessionKey = "tovel.cloudWeb.session";
const keepKey = "tovel.cloudWeb.keep";

// A link's query can carry the configuration, so it could aim the sign-in
// at any server: only https, or http to this machine, is taken.
export function acceptableCloudUrl(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.username || u.password) return false;
  if (u.protocol === "https:") return true;
  if (u.protocol !== "http:") return false;
  const h = u.hostname.replace(/^\[|\]$/g, "");
  return h === "localhost" || h === "::1" || /^127(\.\d{1,3}){3}$/.test(h);
}

function readStoredConfig(): CloudConfig | null {
  try {
    const v = JSON.parse(localStorage.getItem(configKey) ?? "null") as CloudConfig | null;
    if (v && typeof v.url === "string" && typeof v.key === "string" && v.url && v.key && acceptableCloudUrl(v.url)) {
      return { url: v.url.replace(/\/+$/, ""), key: v.key };
    }
  } catch {
    // not a configuration
  }
  return null;
}

export function cloudWebConfig(search = typeof location === "undefined" ? "" : location.search): CloudConfig | null {
  if (typeof localStorage === "undefined") return null;
  const q = new URLSearchParams(search);
  if (q.get("cloudWeb") === "off") {
    localStorage.removeItem(configKey);
    return null;
  }
  const url = q.get("cloudUrl")?.trim();
  const key = q.get("cloudKey")?.trim();
  if (url && key && acceptableCloudUrl(url)) {
    const config = { url: url.replace(/\/+$/, ""), key };
    // A session kept by an older build names no cloud: it belongs to the
    // one configured before this address changed it (else to this one).
    bindUnnamedSessions(readStoredConfig()?.url ?? config.url);
    localStorage.setItem(configKey, JSON.stringify(config));
    return config;
  }
  return readStoredConfig();
}

function bindUnnamedSessions(url: string) {
  for (const store of [sessionStorage, localStorage]) {
    try {
      const v = JSON.parse(store.getItem(sessionKey) ?? "null") as Record<string, unknown> | null;
      if (v && typeof v === "object" && typeof v.url !== "string") store.setItem(sessionKey, JSON.stringify({ ...v, url }));
    } catch {
      // not a session
    }
  }
}

// ---- names and limits

const MiB = 1024 * 1024;
const chunkMax = 6 * MiB;
const bucketCaps: Record<string, number> = {
  "plugin-blobs": 10485760,
  "flow-files": 3221225472,
  "plugin-files": 2147483648,
};
const uuidRe = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const shaRe = /^[0-9a-f]{64}$/;
const recentMs = 43200 * 1000;

const bad = (message: string) => new EngineApiError("invalidArgument", message);
function uuid(v: unknown, what: string): string {
  if (typeof v !== "string" || !uuidRe.test(v)) throw bad(`cloud: ${what} is not a valid id`);
  return v.toLowerCase();
}
function chipId(v: unknown): string {
  if (typeof v !== "string" || !/^[A-Za-z0-9._-]{1,128}$/.test(v) || v === "." || v === "..") {
    throw bad("cloud: not a valid chip id");
  }
  return v;
}

export function validEmail(email: string): boolean {
  if (email.length > 254 || /\s/.test(email)) return false;
  const at = email.lastIndexOf("@");
  if (at <= 0) return false;
  const domain = email.slice(at + 1);
  const dot = domain.indexOf(".");
  return dot > 0 && !domain.startsWith(".") && !domain.endsWith(".") && domain.length > 2;
}

function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}
export const refreshMargin = (access: string) => 60 + (fnv1a(access) % 541);

function claims(token: string): Record<string, unknown> {
  try {
    const mid = token.split(".")[1] ?? "";
    const b64 = mid.replace(/-/g, "+").replace(/_/g, "/");
    const bin = atob(b64 + "===".slice((b64.length + 3) % 4));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return JSON.parse(new TextDecoder().decode(bytes)) as Record<string, unknown>;
  } catch {
    return {};
  }
}
const sessionId = (s: CloudSession) => String(claims(s.access).session_id ?? "");
const sameSession = (a: CloudSession, b: CloudSession) => a.userId === b.userId && sessionId(a) === sessionId(b);
const nowSec = () => Date.now() / 1000;
const valid = (s: CloudSession | null): s is CloudSession => !!s && s.expiry - nowSec() > 60;

function isSession(v: unknown): v is CloudSession {
  const s = v as CloudSession;
  return !!s && typeof s === "object" && typeof s.access === "string" && typeof s.refresh === "string" &&
    typeof s.expiry === "number" && typeof s.userId === "string";
}

export function sessionFromAnswer(answer: unknown, previous: CloudSession | null): CloudSession {
  const a = (answer ?? {}) as Record<string, unknown>;
  if (typeof a.access_token !== "string" || typeof a.refresh_token !== "string") {
    throw new EngineApiError("internal", "cloud: sign-in response had no tokens");
  }
  const user = a.user as Record<string, unknown> | undefined;
  const userId = typeof user?.id === "string" ? user.id : previous?.userId;
  if (!userId) throw new EngineApiError("internal", "cloud: sign-in response had no user");
  const email = user ? (typeof user.email === "string" ? user.email : null) : (previous?.email ?? null);
  const expiry = typeof a.expires_at === "number"
    ? a.expires_at
    : nowSec() + (typeof a.expires_in === "number" ? a.expires_in : 3600);
  return { access: a.access_token, refresh: a.refresh_token, expiry, userId, email };
}

function base64ToBytes(b64: string): Uint8Array | null {
  try {
    const bin = atob(b64.replace(/\s/g, ""));
    return Uint8Array.from(bin, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}
function bytesToBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
const b64text = (s: string) => bytesToBase64(new TextEncoder().encode(s));

// ---- error values

// A failed answer's body is read once and shared by whoever looks at it.
const bodies = new WeakMap<Response, Promise<string>>();
function bodyText(res: Response): Promise<string> {
  let p = bodies.get(res);
  if (!p) {
    p = res.text().catch(() => "");
    bodies.set(res, p);
  }
  return p;
}

async function readBody(res: Response): Promise<{ text: string; json: Record<string, unknown> | null }> {
  const text = await bodyText(res);
  let json: Record<string, unknown> | null = null;
  try {
    const v = text ? JSON.parse(text) : null;
    json = v && typeof v === "object" ? (v as Record<string, unknown>) : null;
  } catch {
    json = null;
  }
  return { text, json };
}

async function authError(res: Response): Promise<EngineApiError> {
  const { json: b } = await readBody(res);
  const s = res.status;
  const str = (v: unknown) => (typeof v === "string" && v ? v : undefined);
  const code = str(b?.error_code) ?? str(b?.error) ?? (s === 429 ? "over_request_rate_limit" : s >= 500 ? "unexpected_failure" : `http_${s}`);
  const text = str(b?.msg) ?? str(b?.message) ?? str(b?.error_description) ?? `HTTP ${s}`;
  const kind = s === 429 ? "busy" : s >= 500 ? "internal" : "invalidArgument";
  return new EngineApiError(kind, `cloud:${code}: ${text}`, s === 429 || s >= 500);
}

async function rpcError(res: Response): Promise<EngineApiError> {
  const { json: b } = await readBody(res);
  const s = res.status;
  const code = typeof b?.code === "string" && b.code ? b.code : null;
  const message = typeof b?.message === "string" && b.message ? b.message : `HTTP ${s}`;
  let text = `pg:${code ?? `http_${s}`}: ${message}`;
  const after = res.headers.get("retry-after");
  if (after !== null && after.trim() !== "" && Number.isFinite(Number(after))) text += ` (retry after ${Number(after)}s)`;
  let kind = "invalidArgument";
  if (code === "42501") kind = "permissionDenied";
  else if (code === "28000") kind = "invalidState";
  else if (code && ["22023", "23505", "23514", "22P02", "54000"].includes(code)) kind = "invalidArgument";
  else if (s >= 500) kind = "internal";
  return new EngineApiError(kind, text, s === 429 || s >= 500);
}

async function storageError(res: Response): Promise<EngineApiError> {
  const { json: b } = await readBody(res);
  const s = res.status;
  const message = typeof b?.message === "string" && b.message ? b.message : `HTTP ${s}`;
  const kind = s === 401 || s === 403 ? "permissionDenied" : s >= 500 ? "internal" : "invalidArgument";
  return new EngineApiError(kind, `storage:${s}: ${message}`, s >= 500);
}

const notSignedIn = () => new EngineApiError("invalidState", "cloud:not_signed_in: sign in first", true);

async function isDuplicate(res: Response): Promise<boolean> {
  if (res.status !== 409 && res.status !== 400) return false;
  const text = await bodyText(res);
  return text.includes("Duplicate") || text.includes("already exists");
}

export interface UploadFile {
  orgId: string;
  bucket: string;
  pluginId?: string | null;
  sha256: string;
  size: number;
}
export interface FileRef {
  orgId: string;
  bucket: string;
  path: string;
  sha256: string;
}

// ---- the client

export function createBrowserCloud(
  config: CloudConfig,
  onSessionChange: (info: SessionInfo, reason: SessionChangeReason) => void = () => {},
) {
  const base = config.url.replace(/\/+$/, "");
  const channelName = `tovel.cloudWeb:${base}`;
  const lockName = `tovel.cloudWeb.refresh:${base}`;
  let held: CloudSession | null = null;
  let refreshing: Promise<CloudSession> | null = null;
  const bc = typeof BroadcastChannel === "undefined" ? null : new BroadcastChannel(channelName);

  // A kept session of another cloud is not this client's: it is never
  // read, so its tokens never go here.
  const foreign = (v: unknown) => {
    const url = (v as { url?: unknown } | null)?.url;
    return typeof url === "string" && !sameServer(url, base);
  };
  function readStored(store: Storage): CloudSession | null {
    try {
      const raw = store.getItem(sessionKey);
      if (!raw) return null;
      const v = JSON.parse(raw) as unknown;
      if (foreign(v)) return null;
      if (isSession(v)) return v;
      return sessionFromAnswer(v, null);
    } catch {
      return null;
    }
  }
  function stored(): CloudSession | null {
    return readStored(sessionStorage) ?? readStored(localStorage);
  }
  function write(s: CloudSession | null) {
    if (!s) {
      sessionStorage.removeItem(sessionKey);
      localStorage.removeItem(sessionKey);
      localStorage.removeItem(keepKey);
      return;
    }
    const text = JSON.stringify({ ...s, url: base });
    const other = readStored(localStorage);
    if (other && other.userId !== s.userId) localStorage.removeItem(sessionKey);
    if (localStorage.getItem(keepKey) === "1") localStorage.setItem(sessionKey, text);
    else sessionStorage.setItem(sessionKey, text);
  }
  const info = (s: CloudSession | null): SessionInfo =>
    s ? { signedIn: true, email: s.email, userId: s.userId } : { signedIn: false };

  // The page now names another cloud: what the old one issued is dropped
  // before anything is sent.
  for (const store of [sessionStorage, localStorage]) {
    try {
      if (foreign(JSON.parse(store.getItem(sessionKey) ?? "null"))) store.removeItem(sessionKey);
    } catch {
      // not a session
    }
  }
  held = stored();

  function adoptable(s: CloudSession | null): s is CloudSession {
    return !!held && !!s && sameSession(s, held) && s.refresh !== held.refresh && s.expiry >= held.expiry;
  }

  function dropSession(reason: SessionChangeReason | null) {
    held = null;
    write(null);
    if (reason) onSessionChange(info(null), reason);
  }

  async function synchronise(ask: boolean) {
    const s = stored();
    if (adoptable(s)) held = s;
    if (ask && bc && held) {
      bc.postMessage({ t: "ask", userId: held.userId });
      await new Promise((r) => setTimeout(r, 150));
    }
  }

  if (bc) {
    bc.onmessage = (ev: MessageEvent) => {
      const m = ev.data as { t?: string; b?: unknown; userId?: string };
      if (m?.t === "session" && isSession(m.b)) {
        if (adoptable(m.b)) {
          held = m.b;
          write(held);
        }
      } else if (m?.t === "ask" && held && m.userId === held.userId) {
        bc.postMessage({ t: "session", b: held });
      } else if (m?.t === "end" && isSession(m.b) && held && sameSession(m.b, held)) {
        held = null;
        sessionStorage.removeItem(sessionKey);
        onSessionChange(info(null), "signedOutElsewhere");
      }
    };
  }
  if (typeof addEventListener === "function") {
    addEventListener("storage", (ev: StorageEvent) => {
      if (ev.key !== sessionKey || ev.storageArea !== localStorage) return;
      if (!ev.newValue) {
        if (held && !sessionStorage.getItem(sessionKey)) {
          held = null;
          onSessionChange(info(null), "signedOutElsewhere");
        }
        return;
      }
      const s = readStored(localStorage);
      if (!s || !held) return;
      if (s.userId === held.userId) held = s;
      else {
        held = null;
        sessionStorage.removeItem(sessionKey);
        onSessionChange(info(null), "otherAccount");
      }
    });
  }

  async function net(op: string, url: string, init: RequestInit): Promise<Response> {
    try {
      return await fetch(url, init);
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      throw new EngineApiError("internal", `cloud:network: couldn't reach the cloud (${op}): ${text}`, true);
    }
  }
  function headers(token: string | null, extra: Record<string, string> = {}): Record<string, string> {
    const h: Record<string, string> = { apikey: config.key, ...extra };
    if (token) h.authorization = `Bearer ${token}`;
    return h;
  }

  // `started` is the refresh token held when the refresh was asked for,
  // before waiting for the other tabs' lock.
  async function refreshOnce(started: string | undefined): Promise<CloudSession> {
    await synchronise(true);
    if (held && held.refresh !== started && valid(held)) return held;
    if (!held) throw notSignedIn();
    const previous = held;
    const res = await net("refresh", `${base}/auth/v1/token?grant_type=refresh_token`, {
      method: "POST",
      headers: headers(null, { "content-type": "application/json" }),
      body: JSON.stringify({ refresh_token: previous.refresh }),
    });
    if (res.ok) {
      const next = sessionFromAnswer(await res.json(), previous);
      held = next;
      write(next);
      bc?.postMessage({ t: "session", b: next });
      return next;
    }
    if (res.status >= 400 && res.status < 500 && res.status !== 408 && res.status !== 429) {
      await synchronise(false);
      if (held && valid(held) && held.refresh !== previous.refresh) return held;
      dropSession("refused");
      throw notSignedIn();
    }
    throw await authError(res);
  }

  function refresh(): Promise<CloudSession> {
    if (!refreshing) {
      const started = held?.refresh;
      const run = () => refreshOnce(started);
      const locks = typeof navigator !== "undefined" ? (navigator as Navigator & { locks?: LockManager }).locks : undefined;
      refreshing = (locks ? (locks.request(lockName, run) as unknown as Promise<CloudSession>) : run()).finally(() => {
        refreshing = null;
      });
    }
    return refreshing;
  }

  async function token(force = false): Promise<string> {
    if (!held) throw notSignedIn();
    if (!force && held.expiry - nowSec() > refreshMargin(held.access)) return held.access;
    const before = held;
    try {
      return (await refresh()).access;
    } catch (e) {
      const stillSame = held === before;
      const notSignedInError = e instanceof EngineApiError && e.message.startsWith("cloud:not_signed_in");
      if (stillSame && before.expiry - nowSec() > 5 && !notSignedInError) return before.access;
      throw e;
    }
  }

  // A request that needs the session: sent once more with a fresh token
  // when the cloud answers 401.
  async function authed(op: string, path: string, init: RequestInit & { headers?: Record<string, string> } = {}) {
    const send = async (t: string) => net(op, base + path, { ...init, headers: headers(t, init.headers ?? {}) });
    let res = await send(await token());
    if (res.status === 401) res = await send(await token(true));
    return res;
  }

  async function authJson(path: string, method = "GET", body?: unknown, op = "sign-in"): Promise<unknown> {
    const res = await authed(op, `/auth/v1/${path}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw await authError(res);
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  }

  // ---- storage paths

  function requireUser(): string {
    if (!held) throw notSignedIn();
    return held.userId;
  }
  function checkFilePath(file: FileRef): { org: string; bucket: string; path: string; sha: string } {
    const org = uuid(file.orgId, "company");
    if (file.bucket !== "flow-files" && file.bucket !== "plugin-files") throw bad("cloud: not a file bucket");
    const parts = typeof file.path === "string" ? file.path.split("/") : [];
    const flow = file.bucket === "flow-files";
    const okShape = flow
      ? (parts.length === 2 || (parts.length === 3 && uuidRe.test(parts[1])))
      : (parts.length === 3 && chipOk(parts[1])) || (parts.length === 4 && chipOk(parts[1]) && uuidRe.test(parts[2]));
    if (!okShape || !shaRe.test(parts[parts.length - 1])) throw bad("bad file path");
    if (parts[0].toLowerCase() !== org) throw bad("file path is not in this company");
    if (parts[parts.length - 1] !== file.sha256) throw bad("file path does not match its hash");
    return { org, bucket: file.bucket, path: file.path, sha: file.sha256 };
  }
  function chipOk(v: string) {
    try {
      chipId(v);
      return true;
    } catch {
      return false;
    }
  }
  function uploadPath(file: UploadFile): { bucket: string; path: string } {
    const org = uuid(file.orgId, "company");
    const user = requireUser();
    if (typeof file.sha256 !== "string" || !shaRe.test(file.sha256)) throw bad("cloud: the file hash must be 64 lower-case hex digits");
    let path: string;
    if (file.bucket === "flow-files" && !file.pluginId) path = `${org}/${user}/${file.sha256}`;
    else if (file.bucket === "plugin-files" && file.pluginId) path = `${org}/${chipId(file.pluginId)}/${user}/${file.sha256}`;
    else throw bad("cloud: not an upload bucket");
    const size = Number(file.size);
    if (!Number.isSafeInteger(size) || size < 0) throw bad("cloud: the file size must be a whole number");
    if (size === 0) throw bad("empty upload body");
    const cap = bucketCaps[file.bucket];
    if (size > cap) throw bad(`file too large: ${size} bytes (cap ${cap})`);
    return { bucket: file.bucket, path };
  }
  const uploadUrlPrefix = `${base}/storage/v1/upload/resumable/`;
  function checkUploadUrl(url: unknown): string {
    if (typeof url !== "string" || !url.startsWith(uploadUrlPrefix) || !/^[A-Za-z0-9_=.-]{1,1024}$/.test(url.slice(uploadUrlPrefix.length))) {
      throw bad("cloud: not an upload of this project");
    }
    return url;
  }

  async function download(op: string, file: FileRef, transform?: { width?: unknown }): Promise<Uint8Array> {
    const f = checkFilePath(file);
    const w = transform?.width;
    if (f.bucket === "flow-files" && typeof w === "number" && Number.isInteger(w) && w > 0) {
      const width = Math.min(2500, Math.max(64, w));
      const res = await authed(op, `/storage/v1/render/image/authenticated/${f.bucket}/${f.path}?width=${width}&resize=contain`, {
        headers: { accept: "image/webp,image/*;q=0.8,*/*;q=0.5" },
      }).catch(() => null);
      if (res?.ok) return new Uint8Array(await res.arrayBuffer());
    }
    const res = await authed(op, `/storage/v1/object/authenticated/${f.bucket}/${f.path}`);
    if (!res.ok) throw await storageError(res);
    const bytes = new Uint8Array(await res.arrayBuffer());
    if ((await sha256Hex(bytes)) !== f.sha) throw bad("the stored file does not match its hash - refusing it");
    return bytes;
  }
  async function sweep(bucket: string, orgId: string, paths: string[]): Promise<number> {
    const list = (Array.isArray(paths) ? paths : []).slice(0, 100);
    for (const p of list) {
      const parts = String(p).split("/");
      checkFilePath({ orgId, bucket, path: p, sha256: parts[parts.length - 1] });
    }
    if (list.length === 0) return 0;
    const res = await authed("sweep", `/storage/v1/object/${bucket}`, {
      method: "DELETE",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ prefixes: list }),
    });
    if (!res.ok) throw await storageError(res);
    const v = (await res.json().catch(() => [])) as unknown;
    return Array.isArray(v) ? v.length : 0;
  }

  // ---- second factor

  interface Factor {
    id: string;
    factor_type: string;
    status: string;
    created_at?: string;
  }
  async function factors(): Promise<{ user: Record<string, unknown>; list: Factor[] }> {
    const user = ((await authJson("user", "GET", undefined, "two-step")) ?? {}) as Record<string, unknown>;
    const list = Array.isArray(user.factors) ? (user.factors as Factor[]) : [];
    return { user, list };
  }
  async function mfaStatus() {
    const { list } = await factors();
    const f = list.find((x) => x.factor_type === "totp" && x.status === "verified");
    const c = held ? claims(held.access) : {};
    let verifiedAt: number | null = null;
    if (c.aal === "aal2" && Array.isArray(c.amr)) {
      for (const e of c.amr as { method?: string; timestamp?: number }[]) {
        if (e?.method === "totp" && typeof e.timestamp === "number") verifiedAt = Math.max(verifiedAt ?? 0, e.timestamp * 1000);
      }
    }
    const recent = verifiedAt !== null && Date.now() - verifiedAt < recentMs;
    return {
      enrolled: !!f,
      enrolledAt: f?.created_at ? Math.floor(Date.parse(f.created_at) / 1000) * 1000 : null,
      verifiedAt,
      verifiedRecently: recent,
      validUntil: recent && verifiedAt !== null ? verifiedAt + recentMs : null,
      required: false,
      graceEndsAt: null,
      recoveryCodesLeft: 0,
    };
  }
  function sixDigits(code: string): string {
    const digits = String(code ?? "").replace(/\D/g, "");
    if (digits.length !== 6) throw new EngineApiError("invalidArgument", "cloud:mfa_invalid_code: enter the 6-digit code from your app");
    return digits;
  }
  async function challengeVerify(id: string, code: string) {
    const ch = (await authJson(`factors/${encodeURIComponent(id)}/challenge`, "POST", {}, "two-step")) as { id?: string } | null;
    if (!ch?.id) throw new EngineApiError("internal", "cloud: no challenge id");
    const answer = await authJson(`factors/${encodeURIComponent(id)}/verify`, "POST", { challenge_id: ch.id, code }, "two-step");
    held = sessionFromAnswer(answer, held);
    write(held);
    bc?.postMessage({ t: "session", b: held });
    onSessionChange(info(held), "verified");
  }

  return {
    config,
    async sendCode(email: string): Promise<void> {
      const e = String(email ?? "").trim().toLowerCase();
      if (!validEmail(e)) throw bad("cloud:email_address_invalid: enter a valid email address");
      const res = await net("send code", `${base}/auth/v1/otp`, {
        method: "POST",
        headers: headers(null, { "content-type": "application/json" }),
        body: JSON.stringify({ email: e, create_user: true }),
      });
      if (!res.ok) throw await authError(res);
    },
    async verifyCode(email: string, code: string): Promise<SessionInfo> {
      const e = String(email ?? "").trim().toLowerCase();
      const digits = String(code ?? "").replace(/\D/g, "");
      if (digits.length < 6 || digits.length > 10 || !validEmail(e)) throw bad("cloud:otp_invalid: check the code and try again");
      const res = await net("verify code", `${base}/auth/v1/verify`, {
        method: "POST",
        headers: headers(null, { "content-type": "application/json" }),
        body: JSON.stringify({ type: "email", email: e, token: digits }),
      });
      if (!res.ok) throw await authError(res);
      held = sessionFromAnswer(await res.json(), null);
      write(held);
      bc?.postMessage({ t: "session", b: held });
      return info(held);
    },
    async session(): Promise<SessionInfo> {
      return info(held);
    },
    async signOut(): Promise<SessionInfo> {
      if (held) {
        const s = held;
        let t = s.access;
        try {
          t = await token();
        } catch {
          t = s.access;
        }
        await net("sign out", `${base}/auth/v1/logout?scope=local`, { method: "POST", headers: headers(t) }).catch(() => {});
        bc?.postMessage({ t: "end", b: held ?? s });
      }
      dropSession(null);
      return info(null);
    },
    async rpc(name: string, args: unknown = {}): Promise<unknown> {
      if (typeof name !== "string" || !/^[a-z_][a-z0-9_]*$/.test(name)) {
        throw new EngineApiError("permissionDenied", `cloud: \`${name}\` is not an allowed Tovel Cloud call`);
      }
      if (args === null || typeof args !== "object" || Array.isArray(args)) throw bad("cloud: rpc args must be an object");
      const res = await authed(name, `/rest/v1/rpc/${name}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(args),
      });
      if (!res.ok) throw await rpcError(res);
      const text = await res.text();
      if (!text.trim()) return null;
      try {
        return JSON.parse(text);
      } catch (e) {
        throw new EngineApiError("internal", `cloud: ${name} json: ${e instanceof Error ? e.message : String(e)}`);
      }
    },
    async uploadAsset(orgId: string, kind: string, dataUrl: string): Promise<string> {
      const org = uuid(orgId, "company");
      if (typeof dataUrl !== "string" || !dataUrl.startsWith("data:")) throw bad("image must be a data URL");
      const comma = dataUrl.indexOf(",");
      if (comma < 0) throw bad("malformed data URL");
      const head = dataUrl.slice(5, comma);
      if (!head.endsWith(";base64")) throw bad("image must be base64");
      const type = head.slice(0, -7).toLowerCase();
      const ext = ({ "image/png": "png", "image/jpeg": "jpg", "image/jpg": "jpg", "image/webp": "webp" } as Record<string, string>)[type];
      if (!ext) throw bad("use a PNG, JPEG or WebP image");
      const bytes = base64ToBytes(dataUrl.slice(comma + 1));
      if (!bytes) throw bad("image data is not valid base64");
      if (bytes.length < 1 || bytes.length > 5 * MiB) throw bad("image must be under 5 MB");
      const t = Math.floor(Date.now() / 1000);
      let path: string;
      if (kind === "logo") path = `${org}/logo/logo-${t}.${ext}`;
      else if (kind === "photo") path = `${org}/people/${requireUser()}/photo-${t}.${ext}`;
      else if (/^letterhead_(header|footer|page)$/.test(kind)) path = `${org}/letterhead/${kind.slice(11)}-${t}.${ext}`;
      else throw bad("asset kind must be logo, photo or a letterhead part");
      const res = await authed("upload", `/storage/v1/object/org-assets/${path}`, {
        method: "POST",
        headers: { "content-type": type === "image/jpg" ? "image/jpeg" : type, "x-upsert": "true" },
        body: new Blob([bytes as Uint8Array<ArrayBuffer>]),
      });
      if (!res.ok) throw await storageError(res);
      return path;
    },
    async assetUrl(path: string): Promise<string> {
      const parts = typeof path === "string" ? path.split("/") : [];
      const ok = parts.length >= 2 && parts.length <= 9 && uuidRe.test(parts[0]) &&
        parts.slice(1).every((p) => /^[A-Za-z0-9._-]{1,128}$/.test(p) && !p.startsWith("."));
      if (!ok) throw bad("cloud: bad asset path");
      const res = await authed("signed url", `/storage/v1/object/sign/org-assets/${path}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ expiresIn: 3600 }),
      });
      if (!res.ok) throw await storageError(res);
      const v = (await res.json()) as { signedURL?: string; signedUrl?: string };
      const signed = v?.signedURL ?? v?.signedUrl;
      if (!signed) throw new EngineApiError("internal", "cloud: no signed URL returned");
      return `${base}/storage/v1${signed}`;
    },
    async blobUpload(orgId: string, pluginId: string, ext: string, data: string) {
      const org = uuid(orgId, "company");
      const chip = chipId(pluginId);
      const bytes = base64ToBytes(String(data ?? ""));
      if (!bytes) throw bad("file data is not valid base64");
      if (bytes.length === 0) throw bad("empty upload body");
      if (bytes.length > bucketCaps["plugin-blobs"]) throw bad(`file too large: ${bytes.length} bytes (cap ${bucketCaps["plugin-blobs"]})`);
      const e = String(ext ?? "").trim().toLowerCase();
      if (!/^[a-z0-9]{1,8}$/.test(e)) throw bad("ext must be 1-8 letters or digits");
      const blobId = `${await blake3Hex(bytes)}.${e}`;
      const res = await authed("upload", `/storage/v1/object/plugin-blobs/${org}/${chip}/${blobId}`, {
        method: "POST",
        headers: { "content-type": "application/octet-stream" },
        body: new Blob([bytes as Uint8Array<ArrayBuffer>]),
      });
      if (!res.ok && !(await isDuplicate(res))) throw await storageError(res);
      return { blobId, size: bytes.length };
    },
    async blobDownload(orgId: string, pluginId: string, blobId: string): Promise<string> {
      const org = uuid(orgId, "company");
      const chip = chipId(pluginId);
      if (typeof blobId !== "string" || !/^[0-9a-f]{64}\.[a-z0-9]{1,8}$/.test(blobId)) throw bad("cloud: not a blob id");
      const res = await authed("download", `/storage/v1/object/authenticated/plugin-blobs/${org}/${chip}/${blobId}`);
      if (!res.ok) throw await storageError(res);
      return bytesToBase64(new Uint8Array(await res.arrayBuffer()));
    },
    flowFileDownload: (orgId: string, path: string, sha: string, transform?: { width?: unknown }) =>
      download("download", { orgId, bucket: "flow-files", path, sha256: sha }, transform),
    flowFileSweep: (orgId: string, paths: string[]) => sweep("flow-files", orgId, paths),
    pluginFileDownload: (orgId: string, path: string, sha: string) =>
      download("download", { orgId, bucket: "plugin-files", path, sha256: sha }),
    pluginFileSweep: (orgId: string, paths: string[]) => sweep("plugin-files", orgId, paths),
    async fileUrl(file: FileRef, downloadName?: string): Promise<string> {
      const f = checkFilePath(file);
      const res = await authed("signed url", `/storage/v1/object/sign/${f.bucket}/${f.path}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ expiresIn: 600 }),
      });
      if (!res.ok) throw await storageError(res);
      const v = (await res.json()) as { signedURL?: string; signedUrl?: string };
      const signed = v?.signedURL ?? v?.signedUrl;
      if (!signed) throw new EngineApiError("internal", "cloud: no signed URL returned");
      let url = `${base}/storage/v1${signed}`;
      if (downloadName) url += `${url.includes("?") ? "&" : "?"}download=${encodeURIComponent(downloadName)}`;
      return url;
    },
    async uploadSmall(file: UploadFile, bytes: Uint8Array) {
      const { bucket, path } = uploadPath({ ...file, size: bytes.length });
      if (bytes.length > chunkMax) throw bad("a file over 6 MiB goes up as a resumable upload");
      const hash = await sha256Hex(bytes);
      const res = await authed("upload", `/storage/v1/object/${bucket}/${path}`, {
        method: "POST",
        headers: { "content-type": "application/octet-stream" },
        body: new Blob([bytes as Uint8Array<ArrayBuffer>]),
      });
      if (!res.ok && !(await isDuplicate(res))) throw await storageError(res);
      return { sha256: hash, size: bytes.length, path };
    },
    async uploadCreate(file: UploadFile): Promise<{ path: string; url: string | null }> {
      const { bucket, path } = uploadPath(file);
      const res = await authed("upload", "/storage/v1/upload/resumable", {
        method: "POST",
        headers: {
          "tus-resumable": "1.0.0",
          "upload-length": String(file.size),
          "x-upsert": "false",
          "upload-metadata": `bucketName ${b64text(bucket)},objectName ${b64text(path)},contentType ${b64text("application/octet-stream")}`,
        },
      });
      if (await isDuplicate(res)) return { path, url: null };
      if (!res.ok) throw await storageError(res);
      const location = res.headers.get("location");
      if (!location) throw new EngineApiError("internal", "no upload location returned");
      // The bearer token goes to this address with every chunk: it must be
      // an upload of this project.
      return { path, url: checkUploadUrl(new URL(location, `${base}/`).toString()) };
    },
    async uploadOffset(_file: UploadFile, url: string): Promise<number> {
      const u = checkUploadUrl(url);
      const res = await authed("upload", u.slice(base.length), { method: "HEAD", headers: { "tus-resumable": "1.0.0" } });
      if (res.status === 404 || res.status === 410 || res.status === 403 || res.status === 401) {
        throw new EngineApiError("notFound", "the resumable upload is gone");
      }
      if (!res.ok) throw await storageError(res);
      const off = res.headers.get("upload-offset");
      if (off === null || !/^\d+$/.test(off.trim())) throw new EngineApiError("internal", "the resumable upload lost its place");
      return Number(off);
    },
    async uploadChunk(url: string, offset: number, bytes: Uint8Array): Promise<number> {
      const u = checkUploadUrl(url);
      if (bytes.length < 1 || bytes.length > chunkMax) throw bad("a chunk is 1 byte to 6 MiB");
      const res = await authed("upload", u.slice(base.length), {
        method: "PATCH",
        headers: { "tus-resumable": "1.0.0", "upload-offset": String(offset), "content-type": "application/offset+octet-stream" },
        body: new Blob([bytes as Uint8Array<ArrayBuffer>]),
      });
      if (!res.ok) throw await storageError(res);
      const next = res.headers.get("upload-offset");
      const n = next !== null && /^\d+$/.test(next.trim()) ? Number(next) : NaN;
      return Number.isFinite(n) && n >= offset ? n : offset + bytes.length;
    },
    mfaStatus,
    async mfaEnroll() {
      const { user, list } = await factors();
      if (list.some((f) => f.factor_type === "totp" && f.status === "verified")) {
        throw new EngineApiError("invalidState", "cloud:mfa_already_on: two-step sign-in is already on");
      }
      for (const f of list.filter((x) => x.status !== "verified")) {
        await authJson(`factors/${encodeURIComponent(f.id)}`, "DELETE", undefined, "two-step").catch(() => {});
      }
      const issuer = productName;
      const r = (await authJson("factors", "POST", { factor_type: "totp", friendly_name: `${issuer} authenticator`, issuer }, "two-step")) as
        { totp?: { secret?: string; uri?: string } } | null;
      return { secret: r?.totp?.secret ?? "", otpauthUri: r?.totp?.uri ?? "", issuer, account: (user.email as string) ?? held?.email ?? "" };
    },
    async mfaVerify(code: string) {
      const digits = sixDigits(code);
      const { list } = await factors();
      const totp = list.filter((f) => f.factor_type === "totp");
      const f = totp.find((x) => x.status === "verified") ??
        totp.filter((x) => x.status !== "verified").sort((a, b) => String(b.created_at ?? "").localeCompare(String(a.created_at ?? "")))[0];
      if (!f) throw new EngineApiError("invalidState", "cloud:mfa_not_set_up: set up two-step sign-in first");
      await challengeVerify(f.id, digits);
      return mfaStatus();
    },
    async mfaUnenroll(code: string) {
      const digits = sixDigits(code);
      const { list } = await factors();
      const f = list.find((x) => x.factor_type === "totp" && x.status === "verified");
      if (!f) throw new EngineApiError("invalidState", "cloud:mfa_not_set_up: two-step sign-in is already off");
      await challengeVerify(f.id, digits);
      await authJson(`factors/${encodeURIComponent(f.id)}`, "DELETE", undefined, "two-step");
      return mfaStatus();
    },
    async realtimeAuth() {
      const t = await token();
      return { url: base, key: config.key, token: t, userId: requireUser() };
    },
    keepSignedIn(keep: boolean) {
      if (keep) localStorage.setItem(keepKey, "1");
      else localStorage.removeItem(keepKey);
      if (held) write(held);
    },
    close() {
      bc?.close();
    },
  };
}

export type BrowserCloud = ReturnType<typeof createBrowserCloud>;
