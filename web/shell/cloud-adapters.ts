// The `server` object as the shell and the chips see it: in a cloud company
// most members are answered by the cloud's procedures instead of the team
// server, and cloud failures become the ServerHttpError values that code
// written for the team server already handles.
import { cloud, orgRpc, restEnvelope } from "./cloud";
import { activeCompanyId } from "./cells";
import {
  callerHeaders,
  checkDomainPath,
  checkFlowPath,
  chipOnFileServer,
  cloudIdentity,
  isCloudMode,
  isLoggedIn,
  normaliseRoles,
  roleFingerprint,
  ServerHttpError,
  setCloudIdentityRefresher,
  storeCloudIdentity,
  tellRoleChange,
} from "./server-client";
import { makeTeamServer, refreshTeamIdentity } from "./server-team";
import { download as downloadFile, uploadResumable } from "./cloud-files";
import { limited, loadFile } from "./file-cache";
import { hashFile, tooLarge, tooLargeText, type CloudFile, type DownloadOptions, type Progress } from "./transfers";

type Rec = Record<string, unknown>;
type AnyFn = (...a: any[]) => Promise<any>;

export class CloudUnsupportedError extends Error {
  constructor(what: string) {
    super(`pg:0A000: ${what} isn't available in the cloud`);
    this.name = "CloudUnsupportedError";
  }
}

const pgStatus: Record<string, number> = {
  "28000": 401, "42501": 403, P0002: 404, "23503": 409, "23505": 409, "23514": 409, "22023": 400, "22P02": 400,
  "0A000": 501, "54000": 413, CL429: 429, CL409: 409, "53100": 507,
};

export function mapCloudFailure(e: unknown): unknown {
  if (e instanceof ServerHttpError || (e instanceof Error && e.name === "AbortError")) return e;
  if (e instanceof CloudUnsupportedError) return new ServerHttpError(501, e.message, { error: e.message, code: "0A000" });
  const message = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  let m = /^cloud:([A-Za-z0-9_]+): ?([\s\S]*)$/.exec(message);
  if (m) {
    const [, code, text] = m;
    if (code === "not_signed_in" || code === "network") return e;
    if (code === "over_request_rate_limit") return new ServerHttpError(429, text, { error: text, code });
    if (["mfa_verification_failed", "mfa_invalid_code", "mfa_challenge_expired"].includes(code)) {
      return new ServerHttpError(400, text, { error: text, code: "mfa_invalid_code" });
    }
    return new ServerHttpError(400, text, { error: text, code });
  }
  m = /^pg:([A-Za-z0-9_]+): ?([\s\S]*)$/.exec(message);
  if (m) {
    const [, code, text] = m;
    const rule = /^forbidden_by_rule (\S+): ([\s\S]*)$/.exec(text);
    if (rule) return new ServerHttpError(403, rule[2], { error: rule[2], code: "forbidden_by_rule", rule: rule[1] });
    const status = pgStatus[code] ?? 500;
    return new ServerHttpError(status, text, { error: text, code: /^[a-z_]+$/.test(text) ? text : code });
  }
  return e;
}

export function cloudOr<F extends AnyFn>(team: F, cloudSide: F): F {
  return (async (...a: unknown[]) => {
    if (!isCloudMode()) return team(...a);
    try {
      return await cloudSide(...a);
    } catch (e) {
      throw mapCloudFailure(e);
    }
  }) as F;
}
export function chipCloudOr<F extends AnyFn>(team: F, cloudSide: F): F {
  const routed = cloudOr(team, cloudSide);
  return (async (...a: unknown[]) => (chipOnFileServer(String(a[0])) ? team(...a) : routed(...a))) as F;
}
const unsupported = (what: string) => async (): Promise<never> => {
  throw new CloudUnsupportedError(what);
};

export function readEnvelope(answer: unknown): unknown {
  const a = answer as { status?: unknown; body?: unknown } | null;
  if (!a || typeof a !== "object" || typeof a.status !== "number") {
    throw new ServerHttpError(502, "The cloud sent an unreadable reply");
  }
  if (a.status >= 400) {
    const b = a.body as Rec | null;
    const err = b && typeof b === "object" ? b.error : undefined;
    const er = err as Rec | undefined;
    const message = typeof err === "string" ? err
      : typeof er?.message === "string" ? er.message
      : typeof er?.code === "string" ? er.code
      : `HTTP ${a.status}`;
    throw new ServerHttpError(a.status, message, a.body);
  }
  if (a.status === 204) return undefined;
  return a.body;
}

const rpc = (name: string, args: Rec = {}) => orgRpc(name, args);
const orNull = (v: unknown) => (v === undefined ? null : v);

// ---- avatars

const uuid = "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";
const avatarPathRe = new RegExp(`^${uuid}/people/${uuid}/[^/]+$`);
export const isAvatarPath = (p: unknown): p is string => typeof p === "string" && avatarPathRe.test(p);
const avatarCache = new Map<string, string>();
export async function resolveAvatar(path: string): Promise<string | null> {
  const hit = avatarCache.get(path);
  if (hit) return hit;
  try {
    const signed = (await (cloud.assetUrl as unknown as (p: string) => Promise<string>)(path)) as string;
    let url = signed;
    try {
      const r = await fetch(signed);
      if (r.ok && typeof URL.createObjectURL === "function") url = URL.createObjectURL(await r.blob());
    } catch {
      url = signed;
    }
    avatarCache.set(path, url);
    return url;
  } catch {
    return null;
  }
}
async function withAvatar(rec: unknown, from: string, to: string) {
  const r = rec as Rec | null;
  if (r && typeof r === "object" && isAvatarPath(r[from])) {
    const url = await resolveAvatar(r[from] as string);
    if (url) r[to] = url;
  }
  return rec;
}
async function listWithAvatars(list: unknown, from: string, to: string) {
  if (Array.isArray(list)) await Promise.all(list.map((x) => withAvatar(x, from, to)));
  return list;
}

// ---- flow calls

let sweepTimer: ReturnType<typeof setTimeout> | null = null;
function scheduleFlowSweep() {
  if (sweepTimer) return;
  sweepTimer = setTimeout(async () => {
    sweepTimer = null;
    try {
      const a = (await rpc("flow_http", restEnvelope("POST", "/_files/gc", null, null) as unknown as Rec)) as Rec;
      const paths = (a?.body as Rec | undefined)?.paths;
      if (a?.status === 200 && Array.isArray(paths)) {
        const list = paths.filter((p): p is string => typeof p === "string");
        if (list.length) await (cloud.flowFileSweep as unknown as AnyFn)(activeCompanyId.get(), list);
      }
    } catch {
      // a sweep that fails ends quietly
    }
  }, 1500);
}
const sweepingDeletes = /^(\/v1\/flow)?\/(doc-files|attachments|pages|docs|trash|tasks|nodes)\//;

// Member listings of the flow get the people's pictures.
function isMemberListing(method: string, path: string): boolean {
  if (method !== "GET") return false;
  const p = path.split(/[?#]/, 1)[0].replace(/^\/v1\/flow(?=\/|$)/, "");
  if (/^\/(members|principals|users|people)(\/|$)/.test(p) || p === "/me") return true;
  return p.split("/").some((seg) => ["followers", "principals", "members", "watchers"].includes(seg));
}

let directoryMap: { at: number; map: Map<string, string> } | null = null;
async function avatarDirectory(): Promise<Map<string, string>> {
  if (directoryMap && Date.now() - directoryMap.at < 120000) return directoryMap.map;
  const map = new Map<string, string>();
  const list = await rpc("list_directory");
  for (const entry of Array.isArray(list) ? (list as Rec[]) : []) {
    if (!isAvatarPath(entry?.photoPath)) continue;
    const url = await resolveAvatar(entry.photoPath as string);
    if (!url) continue;
    if (typeof entry.id === "string") map.set(entry.id.toLowerCase(), url);
    map.set((entry.photoPath as string).split("/")[2].toLowerCase(), url);
  }
  directoryMap = { at: Date.now(), map };
  return map;
}

async function withMemberAvatars(body: unknown): Promise<unknown> {
  const seen = new Set<object>();
  let directory: Map<string, string> | null = null;
  const walk = async (v: unknown, depth: number): Promise<void> => {
    if (depth > 6 || !v || typeof v !== "object" || seen.has(v)) return;
    seen.add(v);
    if (Array.isArray(v)) {
      for (const x of v) await walk(x, depth + 1);
      return;
    }
    const r = v as Rec;
    if ("avatar" in r) {
      if (isAvatarPath(r.avatar)) {
        const url = await resolveAvatar(r.avatar);
        if (url) r.avatar = url;
        else delete r.avatar;
      }
    } else {
      const key = r.kind === "user" && typeof r.id === "string" ? r.id : typeof r.username === "string" ? r.username : null;
      if (key) {
        directory ??= await avatarDirectory();
        const url = directory.get(key.toLowerCase());
        if (url) r.avatar = url;
      }
    }
    for (const x of Object.values(r)) if (x && typeof x === "object") await walk(x, depth + 1);
  };
  try {
    const copy = structuredClone(body);
    await walk(copy, 1);
    return copy;
  } catch {
    return body;
  }
}

async function flowCallCloud(method: string, path: string, body?: unknown, headers?: Record<string, string>) {
  checkFlowPath(path);
  const env = restEnvelope(method, path, body, callerHeaders(headers), { stripPrefix: "/v1/flow" });
  const answer = (await rpc("flow_http", env as unknown as Rec)) as Rec;
  const m = env.p_method;
  if (m === "DELETE" && sweepingDeletes.test(path.split("?")[0]) && typeof answer?.status === "number" && answer.status >= 200 && answer.status < 300) {
    scheduleFlowSweep();
  }
  const result = readEnvelope(answer);
  return answer.status === 200 && isMemberListing(m, path) ? withMemberAvatars(result) : result;
}

// Flow files in a cloud company: the flow service checks an upload before
// any bytes move, the bytes go to the cloud's "flow-files" storage, and the
// service then files them by their hash.
type TransferOptions = DownloadOptions & { transform?: { width?: unknown } };
const flowEnvelope = (method: string, path: string, body: unknown) =>
  restEnvelope(method, path, body, null, { stripPrefix: "/v1/flow" }) as unknown as Rec;

async function flowUploadCloud(
  path: string,
  data: Uint8Array | Blob,
  name: string,
  options: { signal?: AbortSignal; onProgress?: Progress } = {},
) {
  checkFlowPath(path);
  const size = data instanceof Blob ? data.size : data.length;
  const mime = data instanceof Blob && data.type ? data.type : null;
  const probe = (await rpc("flow_http", flowEnvelope("POST", path, { upload: { size, name, mime, probe: true } }))) as Rec;
  if (probe?.status !== 200) return readEnvelope(probe);
  const up = await uploadResumable({ orgId: String(activeCompanyId.get()), bucket: "flow-files" }, data, options);
  return readEnvelope(await rpc("flow_http", flowEnvelope("POST", path, { upload: { size, name, mime, sha256: up.sha256 } })));
}

const wholeWidth = (v: unknown) => (typeof v === "number" && Number.isInteger(v) && v > 0 ? v : undefined);

async function flowDownloadCloud(path: string, options: TransferOptions = {}) {
  checkFlowPath(path);
  const answer = (await rpc("flow_http", flowEnvelope("GET", path, null))) as Rec;
  const st = (answer?.status === 200 ? (answer.body as Rec | null)?.storage : null) as Rec | null | undefined;
  const isFile = !!st && typeof st === "object" && st.bucket === "flow-files" && typeof st.sha256 === "string" &&
    typeof st.path === "string" && Number.isSafeInteger(Number(st.size));
  if (!isFile) {
    const body = readEnvelope(answer);
    return new Blob([JSON.stringify(body ?? null)], { type: "application/json" });
  }
  const org = String(activeCompanyId.get());
  const file: CloudFile = {
    orgId: org,
    bucket: "flow-files",
    path: st.path as string,
    sha256: st.sha256 as string,
    size: Number(st.size),
    mime: typeof st.mime === "string" && st.mime ? st.mime : "application/octet-stream",
    name: typeof st.name === "string" && st.name ? st.name : undefined,
  };
  const width = wholeWidth(options.transform?.width) ?? wholeWidth((st.transform as Rec | undefined)?.width);
  const whole = async () => {
    const got = await loadFile({
      sha256: file.sha256,
      width,
      mime: file.mime!,
      keepDocuments: true,
      fetch: () => (cloud.flowFileDownload as unknown as AnyFn)(org, file.path, file.sha256, width ? { width } : undefined),
    });
    return new Blob([got.bytes as Uint8Array<ArrayBuffer>], { type: got.mime });
  };
  if (options.mode !== undefined && options.mode !== "blob") return downloadFile(file, options, whole);
  if (width === undefined && tooLarge(file.size)) throw new Error(tooLargeText(file.size));
  return whole();
}

async function pollEdgeJob(first: unknown, wait = (ms: number) => new Promise((r) => setTimeout(r, ms))) {
  const isJob = (a: unknown) => {
    const r = a as Rec | null;
    return r?.status === 202 && typeof ((r.body as Rec | undefined)?.edgeJob as Rec | undefined)?.id === "string";
  };
  if (!isJob(first)) return first;
  const id = (((first as Rec).body as Rec).edgeJob as Rec).id as string;
  const waits = [300, 500, 800, 1200, 1500, 2000, 2000, 3000, 3000, 4000, 5000, 5000, 5000, 5000, 5000, 5000];
  for (const ms of waits) {
    await wait(ms);
    const a = await rpc("bk_http", restEnvelope("GET", `/v1/bookkeeping/_edge/jobs/${encodeURIComponent(id)}`, null, null) as unknown as Rec);
    if (!isJob(a)) return a;
  }
  return rpc("bk_http", restEnvelope("GET", `/v1/bookkeeping/_edge/jobs/${encodeURIComponent(id)}?final=1`, null, null) as unknown as Rec);
}

// The hr and bookkeeping routes answered by their own procedures.
async function hrRoute(method: string, rest: string, query: URLSearchParams, b: Rec | null): Promise<{ hit: boolean; value?: unknown }> {
  const s = rest.split("/").filter((x) => x !== "").map(decodeURIComponent);
  const B = b ?? {};
  const is = (m: string, n: number, ...fixed: (string | null)[]) =>
    method === m && s.length === n && fixed.every((f, i) => f === null || s[i] === f);
  let v: unknown;
  if (is("GET", 1, "people")) v = await listWithAvatars(await rpc("employee_list", { p_include_former: query.get("former") === "1" }), "photoPath", "photoUrl");
  else if (is("GET", 2, "people")) {
    v = await rpc("employee_file", { p_handle: s[1] });
    await withAvatar((v as Rec | null)?.person, "photoPath", "photoUrl");
  } else if (is("PUT", 2, "people")) v = await rpc("hr_update_person", { p_handle: s[1], p_patch: b });
  else if (is("PUT", 3, "people", null, "photo")) v = await rpc("hr_set_photo", { p_handle: s[1], p_path: B.path ?? null });
  else if (is("POST", 3, "people", null, "records")) v = await rpc("person_record_save", { p_handle: s[1], p_rec: b });
  else if (is("POST", 3, "people", null, "benefits")) v = await rpc("person_benefit_save", { p_handle: s[1], p_b: b });
  else if (is("POST", 3, "people", null, "pay-changes")) v = await rpc("pay_change_raise", { p_handle: s[1], p_req: b });
  else if (is("GET", 4, "people", null, "contracts")) v = await rpc("employee_contract_download", { p_handle: s[1], p_id: s[3] });
  else if (is("DELETE", 2, "records")) v = await rpc("person_record_delete", { p_id: s[1] });
  else if (is("POST", 3, "records", null, "verify")) v = await rpc("person_record_verify", { p_id: s[1] });
  else if (is("POST", 3, "records", null, "acknowledge")) v = await rpc("person_record_acknowledge", { p_id: s[1] });
  else if (is("GET", 3, "records", null, "history")) v = await rpc("person_record_history", { p_id: s[1] });
  else if (is("GET", 1, "benefits")) v = await rpc("benefit_plans_list");
  else if (is("POST", 1, "benefits")) v = await rpc("benefit_plan_save", { p_plan: b });
  else if (is("GET", 1, "benefit-costs")) v = await rpc("benefit_costs", { p_month: query.get("month") });
  else if (is("GET", 1, "pay-changes")) v = await rpc("pay_change_list", { p_status: query.get("status") });
  else if (is("POST", 3, "pay-changes", null, "decide")) {
    v = await rpc("pay_change_decide", { p_id: s[1], p_approve: B.approve === true, p_note: typeof B.note === "string" ? B.note : null });
  } else if (is("POST", 3, "pay-changes", null, "cancel")) v = await rpc("pay_change_cancel", { p_id: s[1] });
  else if (is("GET", 1, "letter-templates")) v = await rpc("letter_templates_list");
  else if (is("POST", 1, "letter-templates")) v = await rpc("letter_template_save", { p_t: b });
  else return { hit: false };
  return { hit: true, value: v };
}

function makeDomainCall(team: AnyFn) {
  return async (pluginId: string, method: string, path: string, body?: unknown, headers?: Record<string, string>) => {
    checkDomainPath(pluginId, path);
    if (!isCloudMode()) return team(pluginId, method, path, body, headers);
    const m = String(method).toUpperCase();
    const bare = path.split(/[?#]/, 1)[0];
    const h = callerHeaders(headers);
    const under = (p: string) => bare === p || bare.startsWith(`${p}/`);
    try {
      const hrTable = pluginId === "hr" && /^\/v1\/hr\/(people|records|benefits|benefit-costs|pay-changes|letter-templates)(\/|$)/.test(bare);
      const bkTable = pluginId === "bookkeeping" && /^\/v1\/bookkeeping\/(pay-changes|benefit-costs)(\/|$)/.test(bare);
      if (hrTable || bkTable) {
        const rest = bare.slice(hrTable ? "/v1/hr/".length : "/v1/bookkeeping/".length);
        const q = new URL(path, "http://route.invalid").searchParams;
        const r = await hrRoute(m, rest, q, (body ?? null) as Rec | null);
        if (!r.hit) {
          const error = `no such route: ${m} ${bare}`;
          throw new ServerHttpError(404, error, { error });
        }
        return r.value;
      }
      if ((pluginId === "bookkeeping" && under("/v1/bookkeeping")) || (pluginId === "hr" && under("/v1/hr/payroll"))) {
        const first = await rpc("bk_http", restEnvelope(m, path, body, h) as unknown as Rec);
        return readEnvelope(await pollEdgeJob(first));
      }
      if (pluginId === "papers" && under("/v1/papers")) return readEnvelope(await rpc("papers_http", restEnvelope(m, path, body, h) as unknown as Rec));
      if ((pluginId === "assets" || pluginId === "stock") && under(`/v1/${pluginId}`)) {
        return readEnvelope(await rpc("inv_http", restEnvelope(m, path, body, h) as unknown as Rec));
      }
    } catch (e) {
      throw mapCloudFailure(e);
    }
    return team(pluginId, method, path, body, headers);
  };
}

// ---- the rerouted object

function grantsOf(chip: Rec | undefined, kind: string): unknown[] {
  const g = Array.isArray(chip?.grants) ? (chip!.grants as Rec[]) : [];
  return g.filter((x) => x?.kind === kind).map((x) => x.ref);
}

export function makeServer() {
  const t = makeTeamServer();
  const bytesToB64 = (bytes: Uint8Array) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const b64ToBytes = (b64: string) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const h = (pluginId: string, collection: string, fileId: string) => ({ p_plugin: pluginId, p_collection: collection, p_file_id: fileId });
  async function gcPending(answer: unknown) {
    const a = answer as Rec | null;
    if (a && typeof a === "object" && "gcPending" in a) {
      const pending = a.gcPending === true;
      delete a.gcPending;
      if (pending) {
        void (async () => {
          try {
            const r = (await rpc("pf_gc")) as Rec;
            const paths = Array.isArray(r?.paths) ? (r.paths as string[]) : [];
            if (paths.length) await (cloud.pluginFileSweep as unknown as AnyFn)(activeCompanyId.get(), paths);
          } catch {
            // ignored
          }
        })();
      }
    }
    return answer;
  }
  const mfaStatus = async () => {
    const status = (await (cloud.mfaStatus as unknown as AnyFn)()) as Rec;
    const me = (await rpc("get_me")) as Rec;
    return { ...status, required: (me?.mfa as Rec | undefined)?.required === true };
  };

  const server = {
    ...t,
    me: cloudOr(t.me, async () => withAvatar(await rpc("get_me"), "photoPath", "avatarRef")),
    listProfiles: cloudOr(t.listProfiles, async () => listWithAvatars(await rpc("list_profiles"), "photoPath", "avatarRef")),
    directory: { list: cloudOr(t.directory.list, async () => listWithAvatars(await rpc("list_directory"), "photoPath", "avatarUrl")) },
    teamDirectory: { list: cloudOr(t.teamDirectory.list, () => rpc("team_directory")) },
    mySkills: cloudOr(t.mySkills, () => rpc("my_skills")),
    updateMe: cloudOr(t.updateMe, async (patch: Rec) => {
      const p = patch ?? {};
      const ref = p.avatarRef;
      let photo: string | null = null;
      if (typeof ref === "string" && /^data:image\//.test(ref)) {
        photo = (await (cloud.uploadAsset as unknown as AnyFn)(activeCompanyId.get(), "photo", ref)) as string;
      } else if (ref === "") {
        const me = (await rpc("get_me")) as Rec;
        if (isAvatarPath(me?.photoPath)) photo = "";
      }
      if (photo !== null) await rpc("update_my_profile", { p_display_name: null, p_job_title: null, p_photo_path: photo });
      const keep = ["displayName", "status", "title", "interests", "desiredToLearn", "portfolioUrl", "portfolioAssets", "personalEmail"];
      const details: Rec = {};
      for (const k of keep) if (k in p) details[k] = p[k];
      return rpc("update_my_details", { p_patch: details });
    }),
    adminUpdate: cloudOr(t.adminUpdate, (handle: string, patch: Rec) => {
      const { storageTb: _s, device: _d, ...rest } = patch ?? {};
      return rpc("admin_update_person", { p_handle: handle, p_patch: rest });
    }),
    adminDeleteUser: cloudOr(t.adminDeleteUser, (handle: string) => rpc("remove_person", { p_handle: handle })),
    adminCreateUser: cloudOr(t.adminCreateUser, unsupported("Creating an account with a password")),
    resetPassword: cloudOr(t.resetPassword, unsupported("Resetting a password")),
    renameUser: cloudOr(t.renameUser, unsupported("Changing a sign-in email")),
    teams: {
      list: cloudOr(t.teams.list, () => rpc("list_sub_teams")),
      create: cloudOr(t.teams.create, (name: string, description?: string) =>
        rpc("create_team", { p_name: name, p_description: description ?? null, p_sub: true })),
      update: cloudOr(t.teams.update, (id: string, patch: unknown) => rpc("update_team", { p_id: id, p_patch: patch })),
      remove: cloudOr(t.teams.remove, (id: string) => rpc("delete_team", { p_id: id })),
    },
    adminGetSettings: cloudOr(t.adminGetSettings, async () => ({ approvedEmailDomain: "", leaseDays: 30, storageCapacityTb: 0 })),
    adminPutSettings: cloudOr(t.adminPutSettings, unsupported("Company server settings")),
    mfa: {
      ...t.mfa,
      status: cloudOr(t.mfa.status, mfaStatus),
      enroll: cloudOr(t.mfa.enroll, () => (cloud.mfaEnroll as unknown as AnyFn)()),
      confirm: cloudOr(t.mfa.confirm, async (code: string) => {
        await (cloud.mfaVerify as unknown as AnyFn)(code);
        await refreshCloudIdentity();
        return { recoveryCodes: [] };
      }),
      verify: cloudOr(t.mfa.verify, async (proof: { code?: string; recoveryCode?: string }) => {
        if (!proof || typeof proof.code !== "string") throw new CloudUnsupportedError("Recovery codes");
        const s = (await (cloud.mfaVerify as unknown as AnyFn)(proof.code)) as Rec;
        await refreshCloudIdentity();
        const now = Date.now();
        return { verifiedAt: s?.verifiedAt ?? now, validUntil: s?.validUntil ?? now + 43200000 };
      }),
      regenerateRecoveryCodes: cloudOr(t.mfa.regenerateRecoveryCodes, unsupported("Recovery codes")),
      disable: cloudOr(t.mfa.disable, async (code: string) => {
        const r = await (cloud.mfaUnenroll as unknown as AnyFn)(code);
        await refreshCloudIdentity();
        return r;
      }),
    },
    modules: {
      ...t.modules,
      catalog: cloudOr(t.modules.catalog, () => rpc("get_my_chips")),
      setEnabled: cloudOr(t.modules.setEnabled, (id: string, enabled: boolean) => rpc("set_my_chip", { p_chip: id, p_enabled: enabled })),
      setConfig: cloudOr(t.modules.setConfig, (id: string, config: unknown) => rpc("set_my_chip_config", { p_chip: id, p_config: config ?? null })),
      adminUpdate: cloudOr(t.modules.adminUpdate, (id: string, patch: Rec) => {
        const p: Rec = {};
        if (patch && "teamConfig" in patch) p.teamConfig = patch.teamConfig ?? null;
        if (patch && "notifyScopes" in patch) p.notifyScopes = patch.notifyScopes ?? [];
        return rpc("admin_set_chip", { p_chip: id, p_patch: p });
      }),
    },
    chipTrash: {
      list: cloudOr(t.chipTrash.list, (pluginId?: string) => rpc("chip_trash", { p_plugin: pluginId ?? null })),
      restore: cloudOr(t.chipTrash.restore, (item: Rec) =>
        rpc("chip_trash_restore", { p_plugin: item.pluginId, p_what: item.what, p_collection: item.collection, p_id: item.id })),
    },
    notifications: {
      ...t.notifications,
      list: cloudOr(t.notifications.list, (after?: unknown) => rpc("notif_list", { p_after: after || 0 })),
      markRead: cloudOr(t.notifications.markRead, (upToId: unknown, pluginId?: string | null) =>
        rpc("notif_mark_read", { p_up_to: upToId, p_plugin: pluginId ?? null })),
      dismiss: cloudOr(t.notifications.dismiss, (id: string) => rpc("notif_dismiss", { p_id: id })),
      clear: cloudOr(t.notifications.clear, (upToId: unknown, pluginId?: string | null) =>
        rpc("notif_clear", { p_up_to: upToId, p_plugin: pluginId ?? null })),
      markOneRead: cloudOr(t.notifications.markOneRead, (id: string) => rpc("notif_read_one", { p_id: id })),
      send: cloudOr(t.notifications.send, (r: Rec) =>
        rpc("notif_send", {
          p_plugin: r.pluginId,
          p_to: r.to || "@me",
          p_title: r.title,
          p_body: orNull(r.body),
          p_action_surface: orNull(r.actionSurface),
          p_target: orNull(r.target),
        })),
    },
    pluginData: {
      ...t.pluginData,
      list: chipCloudOr(t.pluginData.list, (p: string, c: string) => rpc("pd_list", { p_plugin: p, p_collection: c })),
      get: chipCloudOr(t.pluginData.get, (p: string, c: string, id: string) => rpc("pd_get", { p_plugin: p, p_collection: c, p_id: id })),
      put: chipCloudOr(t.pluginData.put, async (p: string, c: string, id: string, body: unknown, acl: unknown, ifRevision?: unknown) => {
        const a = (await rpc("pd_put", {
          p_plugin: p, p_collection: c, p_id: id, p_body: orNull(body), p_acl: orNull(acl), p_if_revision: orNull(ifRevision),
        })) as Rec;
        if (a && a.conflict === true) throw new ServerHttpError(412, String(a.error ?? "conflict"), { error: a.error, current: a.current });
        return a;
      }),
      delete: chipCloudOr(t.pluginData.delete, (p: string, c: string, id: string, options?: { adminOverride?: boolean; reason?: string }) =>
        rpc("pd_delete", {
          p_plugin: p, p_collection: c, p_id: id,
          p_admin_override: !!options?.adminOverride,
          p_reason: options?.adminOverride ? (options.reason ?? null) : null,
        })),
      setAcl: chipCloudOr(t.pluginData.setAcl, (p: string, c: string, id: string, acl: unknown) =>
        rpc("pd_set_acl", { p_plugin: p, p_collection: c, p_id: id, p_acl: acl })),
      revision: chipCloudOr(t.pluginData.revision, (p: string) => rpc("pd_revision", { p_plugin: p })),
    },
    pluginBlobs: {
      upload: chipCloudOr(t.pluginBlobs.upload, (p: string, bytes: Uint8Array, ext: string) =>
        (cloud.blobUpload as unknown as AnyFn)(activeCompanyId.get(), p, ext, bytesToB64(bytes))),
      download: chipCloudOr(t.pluginBlobs.download, async (p: string, blobId: string) =>
        b64ToBytes((await limited(() => (cloud.blobDownload as unknown as AnyFn)(activeCompanyId.get(), p, blobId))) as string)),
    },
    pluginFiles: {
      ...t.pluginFiles,
      upload: chipCloudOr(t.pluginFiles.upload, async (
        p: string, c: string, f: string, data: Uint8Array | Blob, name: string, note: string, baseSha256?: string,
        options: { signal?: AbortSignal; onProgress?: Progress } = {},
      ) => {
        const base = typeof baseSha256 === "string" && /^[0-9a-f]{64}$/.test(baseSha256) ? baseSha256 : null;
        const size = data instanceof Blob ? data.size : data.length;
        const sha256 = await hashFile(data, options);
        const check = (await rpc("pf_upload_check", { ...h(p, c, f), p_size: size, p_sha256: sha256, p_base_sha256: base })) as Rec;
        if (check && typeof check === "object" && check.unchanged) return check;
        const up = await uploadResumable({ orgId: String(activeCompanyId.get()), bucket: "plugin-files", pluginId: p }, data, {
          ...options,
          sha256,
        });
        if (up.sha256 !== sha256 || up.size !== size) throw new Error("cloud:upload_mismatch: the stored bytes are not the ones sent");
        return gcPending(await rpc("pf_register", {
          ...h(p, c, f), p_sha256: sha256, p_size: size, p_name: name ?? null, p_note: note ?? null, p_base_sha256: base,
        }));
      }),
      download: chipCloudOr(t.pluginFiles.download as AnyFn, async (p: string, c: string, f: string, version?: unknown, options: DownloadOptions = {}) => {
        const a = (await rpc("pf_download", { ...h(p, c, f), p_v: version ?? null })) as Rec;
        const st = (a?.storage ?? {}) as Rec;
        const org = String(activeCompanyId.get());
        const file: CloudFile = {
          orgId: org,
          bucket: "plugin-files",
          path: String(st.path ?? ""),
          sha256: String(st.sha256 ?? ""),
          size: Number(st.size),
          mime: "application/octet-stream",
          name: typeof st.name === "string" && st.name ? st.name : f,
        };
        return downloadFile(file, options ?? {}, async () => {
          const bytes = (await limited(() => (cloud.pluginFileDownload as unknown as AnyFn)(org, file.path, file.sha256))) as Uint8Array;
          return new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "application/octet-stream" });
        });
      }),
      versions: chipCloudOr(t.pluginFiles.versions, (p: string, c: string, f: string) => rpc("pf_versions", h(p, c, f))),
      restore: chipCloudOr(t.pluginFiles.restore, async (p: string, c: string, f: string, v: unknown) =>
        gcPending(await rpc("pf_restore", { ...h(p, c, f), p_v: v }))),
      remove: chipCloudOr(t.pluginFiles.remove, async (p: string, c: string, f: string) => {
        try {
          return await gcPending(await rpc("pf_delete", h(p, c, f)));
        } catch (e) {
          if (e instanceof Error && e.message.startsWith("pg:P0002")) return undefined;
          throw e;
        }
      }),
      setAcl: chipCloudOr(t.pluginFiles.setAcl, (p: string, c: string, f: string, mode: string) =>
        rpc("pf_set_acl", { ...h(p, c, f), p_acl: { mode } })),
      setAclSpec: chipCloudOr(t.pluginFiles.setAclSpec, (p: string, c: string, f: string, spec: unknown) =>
        rpc("pf_set_acl", { ...h(p, c, f), p_acl: spec })),
      list: chipCloudOr(t.pluginFiles.list, (p: string, c: string) => rpc("pf_list", { p_plugin: p, p_collection: c })),
      getConfig: chipCloudOr(t.pluginFiles.getConfig, async (p: string) => {
        try {
          return await rpc("pf_get_config", { p_plugin: p });
        } catch {
          return null;
        }
      }),
      setConfig: chipCloudOr(t.pluginFiles.setConfig, async (p: string, keepVersions: number) => {
        try {
          await gcPending(await rpc("pf_set_config", { p_plugin: p, p_keep_versions: keepVersions }));
          return true;
        } catch {
          return false;
        }
      }),
    },
    flow: {
      call: cloudOr(t.flow.call, flowCallCloud),
      upload: cloudOr(t.flow.upload as AnyFn, flowUploadCloud),
      download: cloudOr(t.flow.download as AnyFn, flowDownloadCloud),
    },
    domain: { call: makeDomainCall(t.domain.call) },
    companyRequests: {
      list: () => rpc("company_requests").catch((e) => Promise.reject(mapCloudFailure(e))),
      decide: (id: string, decision: string, comment?: string | null) =>
        rpc("company_request_decide", { p_id: id, p_decision: decision, p_comment: comment ?? null }).catch((e) =>
          Promise.reject(mapCloudFailure(e))),
    },
    flowOwner: {
      async get() {
        try {
          const a = ((await rpc("get_flow_owner")) ?? {}) as Rec;
          return { owner: a.owner ?? null, isMe: a.isMe === true, flowOn: a.flowOn === true, owners: Array.isArray(a.owners) ? a.owners : [] };
        } catch (e) {
          throw mapCloudFailure(e);
        }
      },
      transfer: (handle: string) => rpc("transfer_flow_owner", { p_handle: handle }).catch((e) => Promise.reject(mapCloudFailure(e))),
    },
    admin: {
      ...t.admin,
      updateTalent: cloudOr(t.admin.updateTalent, (handle: string, patch: Rec) => {
        const { storageTb: _s, device: _d, ...rest } = patch ?? {};
        return rpc("admin_update_person", { p_handle: handle, p_patch: rest });
      }),
      roles: {
        ...t.admin.roles,
        listFunctions: cloudOr(t.admin.roles.listFunctions, () => rpc("list_functions")),
        setFunctions: cloudOr(t.admin.roles.setFunctions, (handle: string, functions: string[]) =>
          rpc("set_functions", { p_handle: handle, p_functions: functions })),
        setTeamLead: cloudOr(t.admin.roles.setTeamLead, (id: string, handle: string) => rpc("set_team_lead", { p_id: id, p_handle: handle })),
        setSubTeamLead: cloudOr(t.admin.roles.setSubTeamLead, (id: string, handle: string) => rpc("set_team_lead", { p_id: id, p_handle: handle })),
        migrationReport: cloudOr(t.admin.roles.migrationReport, async () => ({ ranAt: 0, version: 0, items: [], seniority: [] })),
        reviewMigration: cloudOr(t.admin.roles.reviewMigration, async () => ({ ranAt: 0, version: 0, items: [], seniority: [] })),
        resetMfa: cloudOr(t.admin.roles.resetMfa, unsupported("Resetting two-step sign-in")),
      },
      teams: {
        ...t.admin.teams,
        list: cloudOr(t.admin.teams.list, () => rpc("admin_list_teams")),
        create: cloudOr(t.admin.teams.create, (r: Rec) => rpc("create_team", { p_name: r.name, p_description: r.description ?? null, p_sub: false })),
        update: cloudOr(t.admin.teams.update, (id: string, patch: unknown) => rpc("update_team", { p_id: id, p_patch: patch })),
        delete: cloudOr(t.admin.teams.delete, (id: string) => rpc("delete_team", { p_id: id })),
        attachSubTeam: cloudOr(t.admin.teams.attachSubTeam, (team: string, sub: string) => rpc("attach_sub_team", { p_team: team, p_sub: sub })),
        detachSubTeam: cloudOr(t.admin.teams.detachSubTeam, (team: string, sub: string) => rpc("detach_sub_team", { p_team: team, p_sub: sub })),
      },
      categories: {
        list: cloudOr(t.admin.categories.list, () => rpc("list_categories")),
        create: cloudOr(t.admin.categories.create, (r: Rec) => rpc("create_category", { p_name: r.name, p_kind: r.kind ?? null })),
        addDefaults: cloudOr(t.admin.categories.addDefaults, () => rpc("add_default_categories")),
        update: cloudOr(t.admin.categories.update, (id: string, r: Rec) => rpc("update_category", { p_id: id, p_name: r.name, p_kind: r.kind ?? null })),
        delete: cloudOr(t.admin.categories.delete, (id: string) => rpc("delete_category", { p_id: id })),
      },
      ranks: {
        list: cloudOr(t.admin.ranks.list, () => rpc("list_ranks")),
        create: cloudOr(t.admin.ranks.create, (r: Rec) => rpc("create_rank", { p_name: r.name, p_color: r.color })),
        update: cloudOr(t.admin.ranks.update, (id: string, patch: unknown) => rpc("update_rank", { p_id: id, p_patch: patch })),
        reorder: cloudOr(t.admin.ranks.reorder, (ids: string[]) => rpc("reorder_ranks", { p_ids: ids })),
        delete: cloudOr(t.admin.ranks.delete, (id: string) => rpc("delete_rank", { p_id: id })),
      },
      skillCategories: {
        list: cloudOr(t.admin.skillCategories.list, () => rpc("list_skill_categories")),
        create: cloudOr(t.admin.skillCategories.create, (r: Rec) => rpc("create_skill_category", { p_label: r.label, p_color: r.color })),
        update: cloudOr(t.admin.skillCategories.update, (id: string, patch: unknown) => rpc("update_skill_category", { p_id: id, p_patch: patch })),
        delete: cloudOr(t.admin.skillCategories.delete, (id: string) => rpc("delete_skill_category", { p_id: id })),
      },
      tags: {
        list: cloudOr(t.admin.tags.list, () => rpc("list_tags")),
        create: cloudOr(t.admin.tags.create, (r: Rec) => rpc("create_tag", { p_label: r.label, p_category: r.category })),
        delete: cloudOr(t.admin.tags.delete, (id: string) => rpc("delete_tag", { p_id: id })),
      },
      skills: {
        ...t.admin.skills,
        list: cloudOr(t.admin.skills.list, async (handle: string) => {
          const all = await rpc("list_all_skills");
          return Array.isArray(all) ? all.filter((x: Rec) => x?.username === handle) : [];
        }),
        listAll: cloudOr(t.admin.skills.listAll, () => rpc("list_all_skills")),
        set: cloudOr(t.admin.skills.set, (handle: string, tag: string, category: string) =>
          rpc("set_person_skill", { p_handle: handle, p_tag: tag, p_category: category })),
        setTier: cloudOr(t.admin.skills.setTier, (handle: string, tag: string, tier: unknown) =>
          rpc("set_person_skill_tier", { p_handle: handle, p_tag: tag, p_tier: tier })),
        remove: cloudOr(t.admin.skills.remove, (handle: string, tag: string) => rpc("remove_person_skill", { p_handle: handle, p_tag: tag })),
      },
      contracts: {
        list: cloudOr(t.admin.contracts.list, async (user: string) =>
          readEnvelope(await rpc("papers_http", restEnvelope("GET", `/v1/papers/talent/${encodeURIComponent(user)}/contracts`, null, null) as unknown as Rec))),
        upload: cloudOr(t.admin.contracts.upload, async (user: string, filename: string, bytes: Uint8Array) =>
          readEnvelope(await rpc("papers_http", restEnvelope("POST", `/v1/papers/talent/${encodeURIComponent(user)}/contracts`,
            { filename, contentBase64: bytesToB64(bytes) }, null) as unknown as Rec))),
        download: cloudOr(t.admin.contracts.download, async (user: string, id: string) => {
          const b = readEnvelope(await rpc("papers_http", restEnvelope("GET",
            `/v1/papers/talent/${encodeURIComponent(user)}/contracts/${encodeURIComponent(id)}/download`, null, null) as unknown as Rec)) as Rec;
          return new Blob([b64ToBytes(String(b?.contentBase64 ?? "")) as Uint8Array<ArrayBuffer>], { type: String(b?.mime ?? "application/octet-stream") });
        }),
      },
      vault: {
        ...t.admin.vault,
        read: cloudOr(t.admin.vault.read, async (handle: string) => ({
          emergencyContacts: [],
          ...(((await rpc("read_person_private", { p_handle: handle })) ?? {}) as Rec),
          username: handle,
        })),
        ledger: {
          list: cloudOr(t.admin.vault.ledger.list, async () => []),
          append: cloudOr(t.admin.vault.ledger.append, async () => undefined),
        },
      },
      security: {
        ...t.admin.security,
        controls: {
          get: cloudOr(t.admin.security.controls.get, async () => ({})),
          put: cloudOr(t.admin.security.controls.put, unsupported("The two-step sign-in policy")),
        },
      },
      plugins: {
        ...t.admin.plugins,
        access: {
          get: cloudOr(t.admin.plugins.access.get, async (id: string) => {
            const chips = (await rpc("admin_list_chips")) as Rec[];
            const chip = Array.isArray(chips) ? chips.find((c) => c?.id === id) : undefined;
            return {
              level: chip?.accessLevel ?? "everyone",
              teamIds: grantsOf(chip, "team"),
              subTeamIds: grantsOf(chip, "subteam"),
              usernames: grantsOf(chip, "user"),
              functionRoles: grantsOf(chip, "function"),
            };
          }),
          put: cloudOr(t.admin.plugins.access.put, async (id: string, access: Rec) => {
            await rpc("admin_set_chip", { p_chip: id, p_patch: { accessLevel: access.level } });
            const list = (k: string) => (Array.isArray(access[k]) ? (access[k] as unknown[]) : []);
            const grants = [
              ...list("teamIds").map((ref) => ({ kind: "team", ref })),
              ...list("subTeamIds").map((ref) => ({ kind: "subteam", ref })),
              ...list("usernames").map((ref) => ({ kind: "user", ref })),
              ...list("functionRoles").map((ref) => ({ kind: "function", ref })),
            ];
            return rpc("admin_set_chip_grants", { p_chip: id, p_grants: grants });
          }),
        },
      },
    },
  };
  return server;
}

export const server = makeServer();

// Who the person is: the cloud profile in a cloud company, else the team
// server's record.
export async function refreshCloudIdentity(): Promise<void> {
  if (!isCloudMode()) return;
  try {
    const org = activeCompanyId.get();
    const me = ((await rpc("get_me")) ?? {}) as Rec;
    if (!org || org !== activeCompanyId.get()) return;
    const roles = normaliseRoles(me);
    const next = { org, handle: String(me.id ?? ""), role: me.role === "admin" ? "admin" : "member", roles };
    const before = cloudIdentity();
    storeCloudIdentity(next);
    if (!before || before.handle !== next.handle || before.role !== next.role || roleFingerprint(before.roles) !== roleFingerprint(roles)) {
      tellRoleChange();
    }
  } catch {
    // background refresh
  }
}
setCloudIdentityRefresher(refreshCloudIdentity);

export async function refreshIdentity(): Promise<void> {
  if (isCloudMode()) return refreshCloudIdentity();
  if (isLoggedIn()) return refreshTeamIdentity(server as unknown as ReturnType<typeof makeTeamServer>);
}
