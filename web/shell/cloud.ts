// The shell's cloud connection: the engine's cloud commands in the desktop
// program, the browser cloud client in a plain web page; on top of either,
// retries of calls that are safe to repeat, the lost-membership hook, the
// company-scoped procedure call and the REST envelope of chip requests.
import { api } from "./engine-api";
import { activeCompanyId } from "./cells";
import { createBrowserCloud, cloudWebConfig, type BrowserCloud, type SessionChangeReason, type SessionInfo } from "./cloud-web";
import { hasEngine, onEngineEvent } from "./engine";
import { signOutFileServer } from "./server-client";

// ---- retries

export interface RetryOptions {
  baseMs?: number;
  capMs?: number;
  maxAttempts?: number;
  maxElapsedMs?: number;
  random?: () => number;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}
export interface CallDescription {
  name: string;
  args?: unknown;
}

const readOnlyProcedures = new Set(
  (
    "slug_available my_companies set_active_org get_setup get_me list_profiles list_directory team_directory " +
    "my_skills read_person_private list_functions admin_list_teams list_sub_teams list_categories list_ranks " +
    "list_skill_categories list_tags list_all_skills get_my_chips admin_list_chips admin_demo_group pd_revision " +
    "pd_list pd_get notif_list notif_mark_read notif_read_one notif_dismiss notif_clear pf_list pf_versions " +
    "pf_download pf_get_config get_flow_owner my_account_state my_self_service report_client_state " +
    "my_support_tickets my_support_ticket support_attachment support_desk_info get_company_profile compliance_calendar"
  ).split(" "),
);
const flowReadPosts = new Set([
  "/tasks/query",
  "/tasks/common-statuses",
  "/tasks/links/query",
  "/tasks/occurrences",
  "/time-entries/totals",
  "/activity/query",
  "/cards/preview",
  "/cards/scope-preview",
  "/docs/mentions/resolve",
]);
const bkReadPosts = [/\/import\/preview$/, /\/rules\/preview$/, /\/email-templates\/render$/, /\/dispose\/preview$/, /\/purchases\/bills\/check$/, /\/sales\/[^/]+\/[^/]+\/pdf$/];

export function isIdempotent(call: CallDescription): boolean {
  if (call.name.startsWith("download:")) return true;
  if (call.name === "flow_http" || call.name === "bk_http") {
    const a = (call.args ?? {}) as Record<string, unknown>;
    const method = String(a.p_method ?? "").toUpperCase();
    if (method === "GET" || method === "HEAD") return true;
    const body = a.p_body as Record<string, unknown> | null;
    if (body && typeof body === "object" && !Array.isArray(body) && typeof body.idempotencyKey === "string") return true;
    if (method !== "POST") return false;
    const path = String(a.p_path ?? "").split("?")[0];
    if (call.name === "flow_http") return flowReadPosts.has(path) || /^\/cards\/[^/]+\/(data|drilldown)$/.test(path);
    return bkReadPosts.some((re) => re.test(path));
  }
  return readOnlyProcedures.has(call.name);
}

type Outcome = { kind: "ok" | "refused" | "maybe" | "fatal"; waitMs?: number; limit?: number };

function secondsToMs(v: unknown): number | undefined {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n) || n < 0) return undefined;
  return Math.min(n, 300) * 1000;
}

export function classifyAnswer(answer: unknown): Outcome {
  const a = answer as { status?: unknown; body?: Record<string, unknown> } | null;
  if (a && typeof a === "object" && typeof a.status === "number" && "body" in a) {
    if (a.status === 429 || a.status === 503) {
      const b = (a.body ?? {}) as Record<string, unknown>;
      const fields = ((b.error as Record<string, unknown> | undefined)?.fields ?? {}) as Record<string, unknown>;
      return { kind: "refused", waitMs: secondsToMs(b.retryAfter) ?? secondsToMs(fields.retryAfter) };
    }
  }
  return { kind: "ok" };
}

export function classifyFailure(e: unknown): Outcome {
  const message = e instanceof Error ? e.message : String(e);
  const m = /retry after\s*(\d+(?:\.\d+)?)\s*s/i.exec(message);
  const waitMs = m ? Math.min(Number(m[1]), 300) * 1000 : undefined;
  const refusedPrefixes = ["pg:http_429", "pg:http_503", "storage:429", "storage:503", "cloud:over_request_rate_limit", "cloud:busy"];
  if (refusedPrefixes.some((p) => message.startsWith(p)) || /^cloud:over_[a-z_]*rate_limit/.test(message)) {
    return { kind: "refused", waitMs };
  }
  if (message.startsWith("pg:57014") || message.includes("statement timeout")) return { kind: "maybe", limit: 2, waitMs };
  const maybePrefixes = ["pg:http_502", "pg:http_504", "storage:502", "storage:504", "cloud:network", "cloud:timeout"];
  const lower = message.toLowerCase();
  const words = ["timed out", "timeout", "econnreset", "econnrefused", "failed to fetch", "networkerror", "load failed"];
  if (maybePrefixes.some((p) => message.startsWith(p)) || words.some((w) => lower.includes(w))) return { kind: "maybe", waitMs };
  return { kind: "fatal" };
}

let waiting = 0;
const waitingListeners = new Set<(n: number) => void>();
function setWaiting(n: number) {
  waiting = n;
  for (const l of Array.from(waitingListeners)) {
    try {
      l(n);
    } catch {
      // a listener's failure is its own
    }
  }
}
export const retryWaiting = () => waiting;
export function onRetryWaiting(listener: (n: number) => void): () => void {
  waitingListeners.add(listener);
  return () => waitingListeners.delete(listener);
}

export async function withRetry<T>(call: CallDescription, fn: () => Promise<T>, options: RetryOptions = {}): Promise<T> {
  const baseMs = options.baseMs ?? 500;
  const capMs = options.capMs ?? 30000;
  const maxAttempts = options.maxAttempts ?? 6;
  const maxElapsedMs = options.maxElapsedMs ?? 90000;
  const random = options.random ?? Math.random;
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = options.now ?? Date.now;
  const idempotent = isIdempotent(call);
  const started = now();
  for (let u = 0; ; u++) {
    let outcome: Outcome;
    let result: { ok: true; value: T } | { ok: false; error: unknown };
    try {
      const value = await fn();
      result = { ok: true, value };
      outcome = classifyAnswer(value);
    } catch (error) {
      result = { ok: false, error };
      outcome = classifyFailure(error);
    }
    const finish = () => {
      if (result.ok) return result.value;
      throw result.error;
    };
    const allowed = outcome.kind === "refused" || (outcome.kind === "maybe" && idempotent);
    if (!allowed) return finish();
    const limit = Math.min(maxAttempts, outcome.limit ?? Infinity);
    if (u + 1 >= limit) return finish();
    const cap = Math.min(capMs, baseMs * 2 ** u);
    const delay = outcome.waitMs !== undefined
      ? outcome.waitMs + Math.floor(random() * Math.min(1000, cap))
      : Math.floor(random() * cap);
    if (now() - started + delay > maxElapsedMs) return finish();
    setWaiting(waiting + 1);
    try {
      await sleep(delay);
    } finally {
      setWaiting(waiting - 1);
    }
  }
}

// ---- lost membership

const membershipListeners = new Set<() => void>();
export function onMembershipLost(listener: () => void): () => void {
  membershipListeners.add(listener);
  return () => membershipListeners.delete(listener);
}
function membershipLost(v: unknown): boolean {
  const needle = "not a member of this company";
  const has = (x: unknown) => typeof x === "string" && x.toLowerCase().includes(needle);
  if (v instanceof Error) return has(v.message);
  if (has(v)) return true;
  const r = v as { status?: unknown; body?: Record<string, unknown>; message?: unknown } | null;
  if (r && typeof r === "object") {
    if (has(r.message)) return true;
    if (r.status === 403 && r.body && typeof r.body === "object") {
      const err = r.body.error;
      return has(r.body.message) || has(err) || has((err as Record<string, unknown> | undefined)?.message);
    }
  }
  return false;
}
function checkMembership(v: unknown) {
  if (!membershipLost(v)) return;
  for (const l of Array.from(membershipListeners)) {
    try {
      l();
    } catch {
      // ignored
    }
  }
}

// ---- which connection

export interface CloudConnection {
  sendCode(email: string): Promise<unknown>;
  verifyCode(email: string, code: string): Promise<unknown>;
  session(): Promise<unknown>;
  signOut(): Promise<unknown>;
  rpc(name: string, args?: Record<string, unknown>): Promise<unknown>;
  [member: string]: unknown;
}

let browser: BrowserCloud | null = null;
const sessionListeners = new Set<(info: SessionInfo, reason: SessionChangeReason | "engine") => void>();
export function onCloudSessionChange(l: (info: SessionInfo, reason: SessionChangeReason | "engine") => void) {
  sessionListeners.add(l);
  return () => sessionListeners.delete(l);
}
function tellSession(info: SessionInfo, reason: SessionChangeReason | "engine") {
  for (const l of Array.from(sessionListeners)) {
    try {
      l(info, reason);
    } catch {
      // ignored
    }
  }
}

function chooseConnection(): Record<string, unknown> {
  if (!hasEngine()) {
    const config = cloudWebConfig();
    if (config) {
      browser = createBrowserCloud(config, (info, reason) => tellSession(info, reason));
      return browser as unknown as Record<string, unknown>;
    }
  } else {
    void onEngineEvent((e) => {
      if (e.type === "cloudSessionChanged") tellSession(e.session as SessionInfo, "engine");
    }).catch(() => {});
  }
  return api.cloud as unknown as Record<string, unknown>;
}

export const browserCloud = () => browser;
const connection = chooseConnection();

// The company file server's session ends with the cloud sign-in.
onCloudSessionChange((info) => {
  if (!info?.signedIn) void signOutFileServer();
});

export const cloud = {
  ...connection,
  async signOut(): Promise<unknown> {
    const info = await (connection.signOut as () => Promise<unknown>)();
    await signOutFileServer();
    return info;
  },
  async rpc(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const rpc = connection.rpc as (n: string, a: unknown) => Promise<unknown>;
    try {
      const answer = await withRetry({ name, args }, () => rpc(name, args));
      checkMembership(answer);
      return answer;
    } catch (e) {
      checkMembership(e);
      throw e;
    }
  },
  flowFileDownload: (...a: unknown[]) =>
    withRetry({ name: "download:flow-files" }, () => (connection.flowFileDownload as (...x: unknown[]) => Promise<Uint8Array>)(...a)),
  pluginFileDownload: (...a: unknown[]) =>
    withRetry({ name: "download:plugin-files" }, () => (connection.pluginFileDownload as (...x: unknown[]) => Promise<Uint8Array>)(...a)),
} as unknown as CloudConnection & Record<string, (...a: any[]) => Promise<any>>;

export const notSignedInText = "cloud:not_signed_in: no Tovel Cloud company is active";

export function requireCompany(): string {
  const org = activeCompanyId.get();
  if (!org) throw new Error(notSignedInText);
  return org;
}

export async function orgRpc(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const org = requireCompany();
  return cloud.rpc(name, { p_org: org, ...args });
}

// ---- REST envelope

export interface RestEnvelope {
  p_method: string;
  p_path: string;
  p_query: Record<string, string | string[]>;
  p_body: unknown;
  p_if_match: string | null;
}

export function restEnvelope(
  method: string,
  url: string,
  body?: unknown,
  headers?: Record<string, string> | null,
  options: { stripPrefix?: string } = {},
): RestEnvelope {
  const u = new URL(url, "http://envelope.invalid");
  let path = u.pathname;
  const prefix = options.stripPrefix;
  if (prefix) {
    if (path === prefix) path = "/";
    else if (path.startsWith(`${prefix}/`)) path = path.slice(prefix.length) || "/";
  }
  const q: Record<string, string | string[]> = {};
  for (const [k, v] of u.searchParams) {
    const prev = q[k];
    if (prev === undefined) q[k] = v;
    else q[k] = Array.isArray(prev) ? [...prev, v] : [prev, v];
  }
  let ifMatch: string | null = null;
  for (const [k, v] of Object.entries(headers ?? {})) if (k.toLowerCase() === "if-match") ifMatch = String(v);
  return { p_method: String(method).toUpperCase(), p_path: path, p_query: q, p_body: body ?? null, p_if_match: ifMatch };
}
