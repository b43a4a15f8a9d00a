// The team server client: where the server is, the session kept in local
// storage and when it expires, the request pipeline with its error type,
// the company file server as a second target, the identity and role cache,
// and the path guards of the two pass-through calls.
import { activeCompanyId, pairedFileServerUrl, vpnState } from "./cells";
import { defaultServerUrl } from "./config";

export const keys = {
  url: "tovel.server.url",
  token: "tovel.server.token",
  // The address that issued the stored token: the token goes nowhere else.
  tokenServer: "tovel.server.tokenServer",
  user: "tovel.server.user",
  role: "tovel.server.role",
  lastAuth: "tovel.server.lastAuth",
  keep: "tovel.server.keep",
  idleMins: "tovel.server.idleMins",
  mustChangePw: "tovel.server.mustChangePw",
  roles: "tovel.server.roles",
  cloudIdentity: "tovel.cloud.identity",
  storageSession: "tovel.storage.session",
} as const;

const sessionKeys = [keys.token, keys.tokenServer, keys.user, keys.role, keys.lastAuth, keys.keep, keys.mustChangePw, keys.roles];

function ls(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}
// A storage error reads as absent; a failed write is ignored.
export function getKey(key: string): string | null {
  try {
    return ls()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
export function setKey(key: string, value: string) {
  try {
    ls()?.setItem(key, value);
  } catch {
    // full or blocked storage
  }
}
export function removeKey(key: string) {
  try {
    ls()?.removeItem(key);
  } catch {
    // blocked storage
  }
}

// ---- listeners

type Fn<A extends unknown[] = []> = (...a: A) => void;
function registry<A extends unknown[] = []>() {
  const set = new Set<Fn<A>>();
  return {
    add(fn: Fn<A>) {
      set.add(fn);
      return () => {
        set.delete(fn);
      };
    },
    tell(...a: A) {
      for (const fn of Array.from(set)) {
        try {
          fn(...a);
        } catch {
          // a listener's failure is its own
        }
      }
    },
  };
}
const loginListeners = registry();
const logoutListeners = registry();
const roleListeners = registry();
const urlListeners = registry<[string]>();
const fileServerListeners = registry();
const dataServerListeners = registry();
export const onLogin = loginListeners.add;
export const onLogout = logoutListeners.add;
export const onRoleChange = roleListeners.add;
export const onServerUrlChange = urlListeners.add;
export const onFileServerChange = fileServerListeners.add;
export const onDataServer = dataServerListeners.add;
export const tellLogin = () => loginListeners.tell();
export const tellRoleChange = () => roleListeners.tell();

// ---- where the server is, and the session

export function normaliseUrl(url: string): string {
  return url.trim().replace(/\/+$/, "");
}

// The host an address names ("files.test:8787"), or "" when it names none.
export function serverHost(url: string): string {
  try {
    return new URL(normaliseUrl(url)).host;
  } catch {
    return "";
  }
}

export function serverUrl(): string {
  const stored = getKey(keys.url);
  return stored ? stored : normaliseUrl(defaultServerUrl);
}

// Two spellings of one server ("https://Host:443/" and "https://host")
// are the same server; anything else is another.
export function sameServer(a: string, b: string): boolean {
  const canon = (u: string) => {
    const t = normaliseUrl(u);
    try {
      const p = new URL(t);
      return `${p.protocol}//${p.host}${p.pathname.replace(/\/+$/, "")}`;
    } catch {
      return t;
    }
  };
  return canon(a) === canon(b);
}

// Where the stored token was issued. A token written by an older build
// carries no address: it was issued by the server in effect then, the
// stored (or else the built-in) address, and is bound to it once, when
// this module loads and before anything can move the address.
export function tokenServer(): string | null {
  if (!getKey(keys.token)) return null;
  return getKey(keys.tokenServer) ?? serverUrl();
}
if (getKey(keys.token) && !getKey(keys.tokenServer)) setKey(keys.tokenServer, serverUrl());

// The stored token, only while the address in effect is the one that
// issued it.
export function sessionToken(): string | null {
  const token = getKey(keys.token);
  const issuer = tokenServer();
  return token && issuer && sameServer(issuer, serverUrl()) ? token : null;
}

// Keeps a token the current server issued, bound to that server.
export function storeToken(token: string) {
  setKey(keys.token, token);
  setKey(keys.tokenServer, serverUrl());
}

// Moving to another server ends the session of the old one first, so its
// token never goes to the new one; the person signs in there knowingly.
export function setServerUrl(url: string) {
  const next = normaliseUrl(url);
  const issuer = tokenServer();
  if (issuer && !sameServer(issuer, next)) endSessionAt(issuer);
  const before = getKey(keys.url);
  setKey(keys.url, next);
  if (before !== next) urlListeners.tell(next);
}

const defaultIdleMins = 720;

export function sessionExpired(now = Date.now()): boolean {
  if (!getKey(keys.token)) return false;
  if (getKey(keys.keep) === "1") return false;
  const last = Number(getKey(keys.lastAuth));
  if (!getKey(keys.lastAuth) || !Number.isFinite(last)) return false;
  const idle = Number(getKey(keys.idleMins));
  const limit = (Number.isFinite(idle) && idle > 0 ? idle : defaultIdleMins) * 60000;
  return now - last > limit;
}

export function isLoggedIn(): boolean {
  return !!sessionToken() && !sessionExpired();
}

export function isCloudMode(): boolean {
  return !isLoggedIn() && !!activeCompanyId.get();
}
export function cloudOrg(): string | null {
  return isCloudMode() ? activeCompanyId.get() : null;
}
export function hasDataServer(): boolean {
  return isLoggedIn() || isCloudMode();
}
export function dataServerId(): string | null {
  if (isLoggedIn()) return `studio:${serverUrl()}`;
  if (isCloudMode()) return `cloud:${activeCompanyId.get()}`;
  return null;
}

// ---- role record and identity

export interface MfaSummary {
  enrolled: boolean;
  verifiedRecently: boolean;
  required: boolean;
  graceEndsAt: number | null;
}
export interface RoleRecord {
  functions: string[];
  teamLeadOf: { teams: string[]; subTeams: string[] };
  isLeadership: boolean;
  mfa: MfaSummary | null;
}
export interface CloudIdentity {
  org: string;
  handle: string;
  role: string;
  roles: RoleRecord;
}

const knownFunctions = ["hr_manager", "payroll_preparer", "payroll_approver", "finance", "it"];
const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function normaliseRoles(v: unknown): RoleRecord {
  const r = (typeof v === "object" && v !== null ? v : {}) as Record<string, unknown>;
  const lead = (typeof r.teamLeadOf === "object" && r.teamLeadOf !== null ? r.teamLeadOf : {}) as Record<string, unknown>;
  const m = r.mfa;
  let mfa: MfaSummary | null = null;
  if (typeof m === "object" && m !== null) {
    const mm = m as Record<string, unknown>;
    mfa = {
      enrolled: mm.enrolled === true,
      verifiedRecently: mm.verifiedRecently === true,
      required: mm.required === true,
      graceEndsAt: typeof mm.graceEndsAt === "number" ? mm.graceEndsAt : null,
    };
  }
  return {
    functions: strings(r.functions).filter((f) => knownFunctions.includes(f)),
    teamLeadOf: { teams: strings(lead.teams), subTeams: strings(lead.subTeams) },
    isLeadership: r.isLeadership === true,
    mfa,
  };
}

export function roleFingerprint(r: RoleRecord): string {
  return JSON.stringify([r.functions, r.teamLeadOf, r.isLeadership, r.mfa?.enrolled ?? null, r.mfa?.required ?? null]);
}

let cachedRoles: RoleRecord | null = null;

export function cloudIdentity(): CloudIdentity | null {
  try {
    const raw = getKey(keys.cloudIdentity);
    if (!raw) return null;
    const v = JSON.parse(raw) as CloudIdentity;
    return v && typeof v === "object" && v.org === activeCompanyId.get() ? v : null;
  } catch {
    return null;
  }
}
export function storeCloudIdentity(identity: CloudIdentity | null) {
  if (identity) setKey(keys.cloudIdentity, JSON.stringify(identity));
  else removeKey(keys.cloudIdentity);
}

export function roleRecord(): RoleRecord {
  if (isCloudMode()) return cloudIdentity()?.roles ?? normaliseRoles(null);
  if (!cachedRoles) {
    let raw: unknown = null;
    try {
      raw = JSON.parse(getKey(keys.roles) ?? "null");
    } catch {
      raw = null;
    }
    cachedRoles = normaliseRoles(raw);
  }
  return cachedRoles;
}
export function storeRoles(r: RoleRecord) {
  cachedRoles = r;
  setKey(keys.roles, JSON.stringify(r));
}
export function currentUser(): string | null {
  if (isCloudMode()) return cloudIdentity()?.handle ?? null;
  return getKey(keys.user);
}
export function currentRole(): string | null {
  if (isCloudMode()) return cloudIdentity()?.role ?? null;
  return getKey(keys.role);
}
export const isTovelAdmin = () => currentRole() === "admin";
export const currentFunctions = () => [...roleRecord().functions];
export const hasFunction = (name: string) => roleRecord().functions.includes(name);
export const teamLeadScope = () => ({
  teams: [...roleRecord().teamLeadOf.teams],
  subTeams: [...roleRecord().teamLeadOf.subTeams],
});
export const isLeadership = () => roleRecord().isLeadership;
export const mfaSummary = () => {
  const m = roleRecord().mfa;
  return m ? { ...m } : null;
};

// ---- errors

export class ServerHttpError extends Error {
  readonly status: number;
  readonly body?: unknown;
  constructor(status: number, message: string, body?: unknown) {
    super(message);
    this.name = "ServerHttpError";
    this.status = status;
    if (body !== undefined) this.body = body;
  }
  get code(): string | undefined {
    const b = this.body as Record<string, unknown> | undefined;
    if (b && typeof b.code === "string") return b.code;
    const e = b?.error as Record<string, unknown> | undefined;
    if (e && typeof e === "object" && typeof e.code === "string") return e.code;
    return undefined;
  }
}

export function errorMessage(body: unknown, status: number): string {
  const b = body as Record<string, unknown> | null;
  const e = b && typeof b === "object" ? b.error : undefined;
  if (typeof e === "string") return e;
  if (e && typeof e === "object") {
    const er = e as Record<string, unknown>;
    if (typeof er.message === "string" && er.message) return er.message;
    if (typeof er.code === "string" && er.code) return er.code;
  }
  if (e) return String(e);
  return `HTTP ${status}`;
}

// ---- request targets

export interface Target {
  target(): { url: string; bearer: string | null };
  rejected(sentBearer: string): void;
  networkFailed(error: unknown): unknown;
  reached(): void;
}

export const vpnNotConnectedText =
  "The company VPN isn't connected yet — retrying. (In the office? Turn Company VPN off in Settings.)";

function removeSession() {
  for (const k of sessionKeys) removeKey(k);
  cachedRoles = null;
}

// After a refused token: the session ends here without asking the server.
// Only the token that was refused ends, so several refusals end it once.
function localSignOut(refused: string) {
  if (getKey(keys.token) !== refused) return;
  removeSession();
  logoutListeners.tell();
}

// The logout goes to the server that issued the token, whatever address
// is in effect now.
async function logoutAt(issuer: string, token: string): Promise<void> {
  try {
    await fetch(`${normaliseUrl(issuer)}/v1/auth/logout`, { method: "POST", headers: { Authorization: `Bearer ${token}` } });
  } catch {
    // the answer does not matter
  }
}

export async function signOut(): Promise<void> {
  const token = getKey(keys.token);
  const issuer = tokenServer();
  if (token && issuer) await logoutAt(issuer, token);
  removeSession();
  logoutListeners.tell();
}

// Ends the session here at once; its own server is told without waiting.
function endSessionAt(issuer: string) {
  const token = getKey(keys.token);
  removeSession();
  if (token) void logoutAt(issuer, token);
  logoutListeners.tell();
}

// Whether the team server answered the last request made to it (false
// until one has been answered), for the client-state report.
let teamReached = false;
export const teamServerReachable = () => teamReached;

export const teamTarget: Target = {
  target: () => ({ url: serverUrl(), bearer: isLoggedIn() ? sessionToken() : null }),
  rejected: (sent) => localSignOut(sent),
  networkFailed: (error) => {
    teamReached = false;
    const v = vpnState.get();
    if (v.vpnOn && !v.connected) return new Error(vpnNotConnectedText);
    return error;
  },
  reached: () => {
    teamReached = true;
  },
};

export type RequestInit2 = RequestInit & { headers?: Record<string, string> };

// A team server's public settings at an address not yet stored (the one
// typed on the sign-in screen), through the same gate as every request.
export async function publicSettingsAt(address: string): Promise<unknown> {
  const url = address.trim().replace(/\/+$/, "");
  const t: Target = { ...teamTarget, target: () => ({ url, bearer: null }), rejected: () => {} };
  const res = await send(t, "/v1/settings/public", { method: "GET" });
  return res.json();
}

async function send(t: Target, path: string, init: RequestInit2, contentType?: string): Promise<Response> {
  const { url, bearer } = t.target();
  const headers: Record<string, string> = { ...(init.headers ?? {}) };
  if (contentType) headers["Content-Type"] = contentType;
  if (bearer) headers["Authorization"] = `Bearer ${bearer}`;
  const v = vpnState.get();
  if (v.vpnOn && v.blockedReason) throw new Error(v.blockedReason);
  let res: Response;
  try {
    res = await fetch(url + path, { ...init, headers });
  } catch (e) {
    throw t.networkFailed(e);
  }
  t.reached();
  if (res.ok) return res;
  const text = await res.text().catch(() => "");
  let body: unknown = undefined;
  try {
    body = text ? JSON.parse(text) : undefined;
  } catch {
    body = undefined;
  }
  if (res.status === 401 && bearer && !path.startsWith("/v1/auth/")) t.rejected(bearer);
  throw new ServerHttpError(res.status, errorMessage(body, res.status), body);
}

export function requestVia(t: Target) {
  return {
    async request<T = unknown>(path: string, init: RequestInit2 = {}): Promise<T> {
      const res = await send(t, path, init, "application/json");
      if (res.status === 204) return undefined as T;
      const text = await res.text();
      return (text ? JSON.parse(text) : undefined) as T;
    },
    rawRequest(path: string, init: RequestInit2 = {}, contentType?: string): Promise<Response> {
      return send(t, path, init, contentType);
    },
  };
}

const team = requestVia(teamTarget);
export const request = team.request;
export const rawRequest = team.rawRequest;

// ---- company file server

interface StorageSession {
  org: string;
  url: string;
  token: string;
  username: string;
}
let fileServerOffline = false;
let fileServerLastReached = 0;

export function storageSession(): StorageSession | null {
  try {
    const s = JSON.parse(getKey(keys.storageSession) ?? "null") as StorageSession | null;
    if (!s || typeof s !== "object" || typeof s.token !== "string" || typeof s.url !== "string") return null;
    if (s.org !== activeCompanyId.get()) return null;
    const paired = pairedFileServerUrl.get();
    if (paired && normaliseUrl(s.url) !== normaliseUrl(paired)) return null;
    return s;
  } catch {
    return null;
  }
}
export function forgetStorageSession() {
  removeKey(keys.storageSession);
  fileServerListeners.tell();
}

export const fileServerTarget: Target = {
  target() {
    const s = storageSession();
    if (!s) {
      throw new ServerHttpError(503, "The company file server is not connected", {
        error: "storage_not_connected",
        code: "storage_not_connected",
      });
    }
    return { url: normaliseUrl(s.url), bearer: s.token };
  },
  rejected: () => forgetStorageSession(),
  networkFailed: (error) => {
    void checkFileServerHealth();
    return error;
  },
  // Any answer means the server is there.
  reached: () => {
    fileServerLastReached = Date.now();
    if (fileServerOffline) {
      fileServerOffline = false;
      fileServerListeners.tell();
    }
  },
};
const fileServer = requestVia(fileServerTarget);

export async function checkFileServerHealth(): Promise<boolean> {
  const url = storageSession()?.url ?? pairedFileServerUrl.get();
  if (!url) return false;
  const attempt = async () => {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 4000);
    try {
      const r = await fetch(`${normaliseUrl(url)}/v1/health`, { signal: ctl.signal });
      return r.ok;
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
    }
  };
  let ok = await attempt();
  if (!ok && !fileServerOffline) {
    await new Promise((r) => setTimeout(r, 1500));
    ok = await attempt();
  }
  if (ok) fileServerLastReached = Date.now();
  const changed = fileServerOffline === ok;
  fileServerOffline = !ok;
  if (changed) fileServerListeners.tell();
  return ok;
}
export const fileServerLastReachedAt = () => fileServerLastReached;
export const fileServerIsOffline = () => fileServerOffline;

// Pairing sign-in to the company file server. The account must be the
// person's own; a demanded password change comes back to the caller.
export type FileServerErrorKind = "offline" | "server" | "credentials" | "identity";
export class FileServerError extends Error {
  readonly kind: FileServerErrorKind;
  constructor(kind: FileServerErrorKind, message: string) {
    super(message);
    this.name = "FileServerError";
    this.kind = kind;
  }
}

function storeStorageSession(session: StorageSession) {
  setKey(keys.storageSession, JSON.stringify(session));
  fileServerOffline = false;
  fileServerLastReached = Date.now();
  fileServerListeners.tell();
}

async function postJson(url: string, body: unknown, token?: string): Promise<Response> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  return fetch(url, { method: "POST", headers, body: JSON.stringify(body) });
}
async function bodyError(res: Response): Promise<string> {
  try {
    const b = (await res.json()) as Record<string, unknown>;
    if (typeof b?.error === "string" && b.error) return b.error;
  } catch {
    // no readable body
  }
  return `HTTP ${res.status}`;
}

export async function fileServerSignIn(
  url: string,
  username: string,
  password: string,
): Promise<{ ok: true } | { ok: false; mustChangePassword: true; token: string; username: string }> {
  const org = activeCompanyId.get();
  if (!org) throw new FileServerError("server", "No company is active.");
  const base = normaliseUrl(url);
  if (!/^https?:\/\/[^/?#\s]+/.test(base)) throw new FileServerError("server", "That is not a valid server address.");
  let res: Response;
  try {
    res = await postJson(`${base}/v1/auth/login`, { username: username.trim(), password, keepSignedIn: true });
  } catch {
    throw new FileServerError("offline", "Can't reach that file server from this device.");
  }
  if (res.status === 401) throw new FileServerError("credentials", "That username or password is not right for this file server.");
  if (!res.ok) throw new FileServerError("server", await bodyError(res));
  const answer = (await res.json().catch(() => ({}))) as Record<string, unknown>;
  const token = String(answer.token ?? "");
  const account = String(answer.username ?? "");
  const me = currentUser();
  if (!me || account.trim().toLowerCase() !== me.trim().toLowerCase()) {
    await fetch(`${base}/v1/auth/logout`, { method: "POST", headers: { Authorization: `Bearer ${token}` } }).catch(() => {});
    throw new FileServerError("identity", `That file server account is ${account}, but you are signed in as ${me ?? "someone else"}.`);
  }
  if (answer.mustChangePassword) return { ok: false, mustChangePassword: true, token, username: account };
  storeStorageSession({ org, url: base, token, username: account });
  return { ok: true };
}

export async function fileServerChangePassword(
  url: string,
  token: string,
  username: string,
  oldPassword: string,
  newPassword: string,
): Promise<{ ok: true }> {
  const org = activeCompanyId.get();
  if (!org) throw new FileServerError("server", "No company is active.");
  const base = normaliseUrl(url);
  let res: Response;
  try {
    res = await postJson(`${base}/v1/me/password`, { oldPassword, newPassword }, token);
  } catch {
    throw new FileServerError("offline", "Can't reach that file server from this device.");
  }
  if (!res.ok) throw new FileServerError(res.status === 401 ? "credentials" : "server", await bodyError(res));
  storeStorageSession({ org, url: base, token, username });
  return { ok: true };
}

export async function signOutFileServer(): Promise<void> {
  const raw = getKey(keys.storageSession);
  removeKey(keys.storageSession);
  fileServerListeners.tell();
  try {
    const s = JSON.parse(raw ?? "null") as StorageSession | null;
    if (s?.token && s.url) {
      await fetch(`${normaliseUrl(s.url)}/v1/auth/logout`, { method: "POST", headers: { Authorization: `Bearer ${s.token}` } });
    }
  } catch {
    // the answer does not matter
  }
}

// Which chips keep their storage on the company file server (recorded by
// chip hosting from each loaded chip's manifest).
const chipStorage = new Map<string, string>();
export function setChipStorage(pluginId: string, storage: string | null) {
  if (storage) chipStorage.set(pluginId, storage);
  else chipStorage.delete(pluginId);
}
export function chipOnFileServer(pluginId: string): boolean {
  if (!isCloudMode()) return false;
  const id = pluginId === "painter-bridge" ? "vault" : pluginId;
  return chipStorage.get(id) === "company";
}
export function chipStorageId(pluginId: string): string | null {
  if (chipOnFileServer(pluginId)) {
    const s = storageSession();
    return s ? `storage:${normaliseUrl(s.url)}` : null;
  }
  return dataServerId();
}
export function chipStorageStatus(pluginId: string): string {
  if (chipOnFileServer(pluginId)) {
    const s = storageSession();
    if (s) return fileServerOffline ? "unreachable" : "connected";
    return pairedFileServerUrl.get() ? "signed-out" : "not-paired";
  }
  if (isLoggedIn()) return "connected";
  if (isCloudMode()) return "not-paired";
  return "none";
}

export function forChip(pluginId: string) {
  return chipOnFileServer(pluginId) ? fileServer : team;
}

// ---- path guards of the pass-through calls

const routeNames = new Set(
  (
    "admin app-update audit auth directory feedback-requests health hooks incidents mcp mcp-ops me modules " +
    "notifications offboarding payslips perf plugin-blobs plugin-data plugin-data-admin plugin-files " +
    "plugin-metrics plugins profiles realtime refs settings team-directory teams timeoff users workspaces"
  ).split(" "),
);

// A path may not climb out of its prefix, however it is written.
export function pathWithin(path: unknown, prefix: string): path is string {
  if (typeof path !== "string") return false;
  for (let i = 0; i < path.length; i++) {
    const c = path.charCodeAt(i);
    if (c <= 32 || c === 127 || path[i] === "\\") return false;
  }
  const bare = path.split(/[?#]/, 1)[0];
  if (!bare.startsWith(prefix)) return false;
  for (const seg of bare.split("/")) {
    const s = seg.replace(/%2e/gi, ".");
    if (s === "." || s === "..") return false;
  }
  try {
    return new URL(path, "http://guard.invalid").pathname.startsWith(prefix);
  } catch {
    return false;
  }
}

export function checkFlowPath(path: unknown): string {
  if (!pathWithin(path, "/v1/flow/")) throw new Error("caps.flow: path must start with /v1/flow/");
  return path;
}
export function checkDomainPath(pluginId: unknown, path: unknown): string {
  if (typeof pluginId !== "string" || !/^[a-z][a-z0-9-]{0,63}$/.test(pluginId) || routeNames.has(pluginId)) {
    throw new Error("caps.domain: invalid plugin id");
  }
  const prefix = `/v1/${pluginId}/`;
  if (!pathWithin(path, prefix)) throw new Error(`caps.domain: path must start with ${prefix}`);
  return path;
}
export function callerHeaders(headers?: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(headers ?? {})) {
    const l = k.toLowerCase();
    if (l !== "authorization" && l !== "content-type") out[k] = v;
  }
  return out;
}

// ---- a cloud company wins over a team-server session

let refreshCloudIdentity: () => Promise<void> = async () => {};
export function setCloudIdentityRefresher(fn: () => Promise<void>) {
  refreshCloudIdentity = fn;
}

let hadDataServer = hasDataServer();
function noteDataServer() {
  const now = hasDataServer();
  if (now && !hadDataServer) dataServerListeners.tell();
  hadDataServer = now;
}
onLogin(() => {
  dataServerListeners.tell();
  hadDataServer = true;
});
onLogout(() => noteDataServer());

async function companyChanged(org: string | null) {
  fileServerOffline = false;
  if (org) {
    if (getKey(keys.token)) await signOut();
    roleListeners.tell();
    if (!isLoggedIn()) await refreshCloudIdentity().catch(() => {});
    void checkFileServerHealth();
  } else {
    if (getKey(keys.cloudIdentity)) removeKey(keys.cloudIdentity);
    roleListeners.tell();
  }
  noteDataServer();
}
activeCompanyId.subscribe((org) => void companyChanged(org));
// The stored company may already be active when the page loads.
setTimeout(() => {
  if (activeCompanyId.get() && getKey(keys.token)) void companyChanged(activeCompanyId.get());
}, 0);
