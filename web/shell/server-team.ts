// The team server's REST operations, one member per route, grouped as the
// shell and the chips use them. Members of chip groups go to the chip's
// target (the company file server when the chip keeps its storage there).
import {
  callerHeaders,
  checkDomainPath,
  checkFlowPath,
  forChip,
  getKey,
  isCloudMode,
  keys,
  normaliseRoles,
  rawRequest,
  request,
  roleFingerprint,
  roleRecord,
  serverUrl,
  ServerHttpError,
  setKey,
  sessionToken,
  storeRoles,
  storeToken,
  tellLogin,
  tellRoleChange,
  type RequestInit2,
} from "./server-client";
import { limited } from "./file-cache";
import { deliverBlob, type DownloadMode } from "./transfers";

type Rec = Record<string, unknown>;

// A path parameter, URL-encoded. "." and ".." would still climb when the
// URL resolves, and an empty one names another route: those are refused.
export function seg(v: unknown): string {
  const s = String(v ?? "");
  if (s === "" || s === "." || s === "..") throw new Error(`server: ${JSON.stringify(s)} is not a valid path parameter`);
  return encodeURIComponent(s);
}

function query(params: Record<string, unknown>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) q.set(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : "";
}

const notSignedInToTeam = "not signed in to a team server";
type Via = { request: <T = unknown>(path: string, init?: RequestInit2) => Promise<T>; rawRequest: typeof rawRequest };
const teamVia: Via = { request, rawRequest };

function json(via: Via, method: string, path: string, body?: unknown, extra: RequestInit2 = {}) {
  const init: RequestInit2 = { ...extra, method };
  if (body !== undefined) init.body = JSON.stringify(body);
  return via.request(path, init);
}
const get = (path: string) => json(teamVia, "GET", path);
const post = (path: string, body?: unknown) => json(teamVia, "POST", path, body);
const put = (path: string, body?: unknown) => json(teamVia, "PUT", path, body);
const del = (path: string, body?: unknown) => json(teamVia, "DELETE", path, body);

function bytesBody(bytes: Uint8Array | ArrayBuffer | Blob): BodyInit {
  return bytes instanceof Uint8Array ? new Blob([bytes as Uint8Array<ArrayBuffer>]) : (bytes as BodyInit);
}
async function rawJson(via: Via, path: string, bytes: Uint8Array | ArrayBuffer | Blob, type: string, headers = {}) {
  // A cloud company's files never go to a team-server address: without a
  // team-server session the upload fails unsent.
  if (via === teamVia && isCloudMode()) throw new ServerHttpError(401, notSignedInToTeam, { error: notSignedInToTeam });
  const res = await via.rawRequest(path, { method: "POST", body: bytesBody(bytes), headers }, type);
  if (res.status === 204) return undefined;
  const text = await res.text();
  return text ? JSON.parse(text) : undefined;
}
const uploadRaw = (path: string, bytes: Uint8Array | ArrayBuffer | Blob, type = "application/octet-stream") =>
  rawJson(teamVia, path, bytes, type);
async function blob(via: Via, path: string): Promise<Blob> {
  const res = await via.rawRequest(path, { method: "GET" });
  return res.blob();
}
const getBlob = (path: string) => blob(teamVia, path);

// A download's options: `mode` "stream", "save" or "open" hands the bytes
// to the person as a file (the team server's files arrive whole); "blob" or
// none answers them.
export type DownloadOptions = { mode?: string; name?: string; [k: string]: unknown };
function delivered(bytes: Blob, options: DownloadOptions | undefined, defaultName: string) {
  const mode = options?.mode;
  if (mode === undefined || mode === "blob") return bytes;
  if (mode !== "stream" && mode !== "save" && mode !== "open") throw new Error(`download: unknown mode ${JSON.stringify(mode)}`);
  return deliverBlob(bytes, { mode: mode as DownloadMode, name: options?.name }, defaultName);
}
const lastSegment = (path: string) => {
  const bare = path.split(/[?#]/, 1)[0];
  const seg = bare.slice(bare.lastIndexOf("/") + 1);
  try {
    return decodeURIComponent(seg) || "download";
  } catch {
    return seg || "download";
  }
};

function markMfaVerified() {
  const r = roleRecord();
  const before = r.mfa?.enrolled ?? false;
  const next = {
    ...r,
    mfa: { enrolled: true, verifiedRecently: true, required: r.mfa?.required ?? false, graceEndsAt: r.mfa?.graceEndsAt ?? null },
  };
  storeRoles(next);
  if (!before) tellRoleChange();
}

const chip = (pluginId: string): Via => forChip(pluginId) as Via;

const crud = (base: string) => ({
  list: () => get(base),
  create: (record: unknown) => post(base, record),
  update: (id: string, patch: unknown) => put(`${base}/${seg(id)}`, patch),
  delete: (id: string) => del(`${base}/${seg(id)}`),
});

export function makeTeamServer() {
  return {
    health: () => get("/v1/health"),
    register: (username: string, password: string, displayName: string) =>
      post("/v1/auth/register", { username, password, displayName }),
    async login(username: string, password: string, keepSignedIn = true) {
      const r = (await post("/v1/auth/login", { username, password, keepSignedIn })) as Rec;
      if (typeof r?.token === "string") storeToken(r.token);
      if (typeof r?.username === "string") setKey(keys.user, r.username);
      if (typeof r?.role === "string") setKey(keys.role, r.role);
      setKey(keys.lastAuth, String(Date.now()));
      setKey(keys.keep, keepSignedIn ? "1" : "0");
      setKey(keys.mustChangePw, r?.mustChangePassword ? "1" : "0");
      tellLogin();
      return r;
    },
    verifyPassword: (password: string) => post("/v1/auth/verify", { password }),
    publicSettings: () => get("/v1/settings/public"),
    sessionPolicy: () => get("/v1/settings/public"),
    adminGetSettings: () => get("/v1/settings"),
    adminPutSettings: (settings: unknown) => put("/v1/settings", settings),
    me: () => get("/v1/me"),
    canSideload: async () => ((await get("/v1/me/can-sideload")) as Rec | undefined)?.canSideload,
    mySkills: () => get("/v1/me/skills"),
    async changePassword(oldPassword: string, newPassword: string) {
      const r = await post("/v1/me/password", { oldPassword, newPassword });
      setKey(keys.mustChangePw, "0");
      return r;
    },
    auditLog: () => get("/v1/audit"),
    pairStart: (integration?: string) =>
      integration === undefined ? post("/v1/auth/pair/start") : post("/v1/auth/pair/start", { integration }),
    pairedIntegrations: () => get("/v1/auth/pair/list"),
    unpairIntegration: (integration: string) => post("/v1/auth/pair/unpair", { integration }),
    pairRevoke: (sessionId: string) => post("/v1/auth/pair/revoke", { sessionId }),
    mfa: {
      status: () => get("/v1/me/mfa"),
      enroll: () => post("/v1/me/mfa/enroll"),
      async confirm(code: string) {
        const r = await post("/v1/me/mfa/confirm", { code });
        markMfaVerified();
        return r;
      },
      async verify(proof: { code?: string; recoveryCode?: string }) {
        const r = await post("/v1/me/mfa/verify", proof);
        markMfaVerified();
        return r;
      },
      regenerateRecoveryCodes: (code: string) => post("/v1/me/mfa/recovery-codes", { code }),
      disable: (code: string) => post("/v1/me/mfa/disable", { code }),
    },
    listProfiles: () => get("/v1/profiles"),
    directory: { list: () => get("/v1/directory") },
    teamDirectory: { list: () => get("/v1/team-directory") },
    updateMe: (patch: unknown) => put("/v1/profiles/me", patch),
    updateMyDevice: (profile: unknown) => put("/v1/profiles/me/device", profile),
    adminUpdate: (user: string, patch: unknown) => put(`/v1/profiles/${seg(user)}`, patch),
    adminCreateUser: (record: unknown) => post("/v1/users", record),
    adminDeleteUser: (user: string) => del(`/v1/users/${seg(user)}`),
    resetPassword: (user: string, newPassword: string) => post(`/v1/profiles/${seg(user)}/reset-password`, { newPassword }),
    renameUser: (user: string, newUsername: string) => post(`/v1/profiles/${seg(user)}/rename`, { newUsername }),
    requestFeedback: (username: string, note: string) => post("/v1/feedback-requests", { username, note }),
    teams: {
      list: () => get("/v1/teams"),
      create: (name: string, description?: string) => post("/v1/teams", { name, description }),
      update: (id: string, patch: unknown) => put(`/v1/teams/${seg(id)}`, patch),
      remove: (id: string) => del(`/v1/teams/${seg(id)}`),
    },
    pluginData: {
      list: (pluginId: string, collection: string) => json(chip(pluginId), "GET", `/v1/plugin-data/${seg(pluginId)}/${seg(collection)}`),
      get: (pluginId: string, collection: string, id: string) =>
        json(chip(pluginId), "GET", `/v1/plugin-data/${seg(pluginId)}/${seg(collection)}/${seg(id)}`),
      put: (pluginId: string, collection: string, id: string, body: unknown, acl: unknown, ifRevision?: unknown) =>
        json(
          chip(pluginId),
          "PUT",
          `/v1/plugin-data/${seg(pluginId)}/${seg(collection)}/${seg(id)}`,
          ifRevision === undefined ? { body, acl } : { body, acl, ifRevision },
        ),
      delete: (pluginId: string, collection: string, id: string, options?: { adminOverride?: boolean; reason?: string }) =>
        json(
          chip(pluginId),
          "DELETE",
          `/v1/plugin-data/${seg(pluginId)}/${seg(collection)}/${seg(id)}` +
            (options?.adminOverride
              ? query({ adminOverride: "1", reason: options.reason === undefined ? undefined : String(options.reason).slice(0, 200) })
              : ""),
        ),
      setAcl: (pluginId: string, collection: string, id: string, acl: unknown) =>
        json(chip(pluginId), "PUT", `/v1/plugin-data/${seg(pluginId)}/${seg(collection)}/${seg(id)}/acl`, acl),
      revision: (pluginId: string) => json(chip(pluginId), "GET", `/v1/plugin-data/${seg(pluginId)}`),
      adminStats: (pluginId: string) => json(chip(pluginId), "GET", `/v1/plugin-data-admin/${seg(pluginId)}/stats`),
      postFacts: (pluginId: string, facts: unknown) =>
        json(chip(pluginId), "POST", `/v1/plugin-metrics/${seg(pluginId)}/facts`, { facts }),
      adminMetrics: (pluginId: string, days = 30) =>
        json(chip(pluginId), "GET", `/v1/plugin-metrics/${seg(pluginId)}${query({ days })}`),
      postCounts: (pluginId: string, day: string, counts: unknown, keepalive = false) =>
        json(chip(pluginId), "POST", `/v1/plugin-metrics/${seg(pluginId)}/counts`, { day, counts }, keepalive ? { keepalive } : {}),
      adminAllMetrics: (days = 30) => get(`/v1/plugin-metrics${query({ days })}`),
    },
    pluginBlobs: {
      upload: (pluginId: string, bytes: Uint8Array, ext: string) =>
        rawJson(chip(pluginId), `/v1/plugin-blobs/${seg(pluginId)}${query({ ext })}`, bytes, "application/octet-stream"),
      download: (pluginId: string, blobId: string) =>
        limited(async () => new Uint8Array(await (await blob(chip(pluginId), `/v1/plugin-blobs/${seg(pluginId)}/${seg(blobId)}`)).arrayBuffer())),
    },
    pluginFiles: {
      upload: (
        pluginId: string,
        collection: string,
        fileId: string,
        bytes: Uint8Array | Blob,
        name: string,
        note: string,
        baseSha256?: string,
        _options?: unknown,
      ) => {
        const headers: Record<string, string> = { "x-tovel-name": name, "x-tovel-note": note };
        if (typeof baseSha256 === "string" && /^[0-9a-f]{64}$/.test(baseSha256)) headers["x-tovel-base-sha256"] = baseSha256;
        return rawJson(
          chip(pluginId),
          `/v1/plugin-files/${seg(pluginId)}/${seg(collection)}/${seg(fileId)}`,
          bytes,
          "application/octet-stream",
          headers,
        );
      },
      async download(pluginId: string, collection: string, fileId: string, version?: unknown, options?: DownloadOptions) {
        const path = `/v1/plugin-files/${seg(pluginId)}/${seg(collection)}/${seg(fileId)}` +
          (version === undefined || version === null ? "" : query({ v: version }));
        return delivered(await limited(() => blob(chip(pluginId), path)), options, fileId);
      },
      versions: (pluginId: string, collection: string, fileId: string) =>
        json(chip(pluginId), "GET", `/v1/plugin-files/${seg(pluginId)}/${seg(collection)}/${seg(fileId)}/versions`),
      restore: (pluginId: string, collection: string, fileId: string, v: unknown) =>
        json(chip(pluginId), "POST", `/v1/plugin-files/${seg(pluginId)}/${seg(collection)}/${seg(fileId)}/restore`, { v }),
      async remove(pluginId: string, collection: string, fileId: string) {
        try {
          return await json(chip(pluginId), "DELETE", `/v1/plugin-files/${seg(pluginId)}/${seg(collection)}/${seg(fileId)}`);
        } catch (e) {
          if (e instanceof ServerHttpError && e.status === 404) return undefined;
          throw e;
        }
      },
      setAcl: (pluginId: string, collection: string, fileId: string, mode: string) =>
        json(chip(pluginId), "PUT", `/v1/plugin-files/${seg(pluginId)}/${seg(collection)}/${seg(fileId)}/acl`, { mode }),
      setAclSpec: (pluginId: string, collection: string, fileId: string, spec: unknown) =>
        json(chip(pluginId), "PUT", `/v1/plugin-files/${seg(pluginId)}/${seg(collection)}/${seg(fileId)}/acl`, spec),
      list: (pluginId: string, collection: string) =>
        json(chip(pluginId), "GET", `/v1/plugin-files/${seg(pluginId)}/${seg(collection)}`),
      async getConfig(pluginId: string) {
        try {
          return await json(chip(pluginId), "GET", `/v1/plugin-files/${seg(pluginId)}/config`);
        } catch {
          return null;
        }
      },
      async setConfig(pluginId: string, keepVersions: number) {
        try {
          await json(chip(pluginId), "PUT", `/v1/plugin-files/${seg(pluginId)}/config`, { keepVersions });
          return true;
        } catch {
          return false;
        }
      },
    },
    workspaces: {
      list: () => get("/v1/workspaces"),
      get: (id: string) => get(`/v1/workspaces/${seg(id)}`),
      create: (record: unknown) => post("/v1/workspaces", record),
      update: (id: string, patch: unknown) => put(`/v1/workspaces/${seg(id)}`, patch),
      remove: (id: string) => del(`/v1/workspaces/${seg(id)}`),
      tags: (id: string) => get(`/v1/workspaces/${seg(id)}/tags`),
      addTag: (id: string, tag: string) => post(`/v1/workspaces/${seg(id)}/tags`, { tag }),
      deleteTag: (id: string, tag: string) => del(`/v1/workspaces/${seg(id)}/tags/${seg(tag)}`),
      touchRecent: (id: string) => post(`/v1/workspaces/${seg(id)}/recent`),
    },
    flow: {
      call: (method: string, path: string, body?: unknown, headers?: Record<string, string>) =>
        json(teamVia, String(method).toUpperCase(), checkFlowPath(path), body, { headers: callerHeaders(headers) }),
      async upload(path: string, data: Uint8Array | Blob, filename: string) {
        const form = new FormData();
        form.append("file", data instanceof Blob ? data : new Blob([data as Uint8Array<ArrayBuffer>]), filename);
        const res = await rawRequest(checkFlowPath(path), { method: "POST", body: form });
        if (res.status === 204) return undefined;
        const text = await res.text();
        return text ? JSON.parse(text) : undefined;
      },
      download: async (path: string, options?: DownloadOptions) =>
        delivered(await getBlob(checkFlowPath(path)), options, lastSegment(path)),
    },
    domain: {
      call: (pluginId: string, method: string, path: string, body?: unknown, headers?: Record<string, string>) =>
        json(teamVia, String(method).toUpperCase(), checkDomainPath(pluginId, path), body, { headers: callerHeaders(headers) }),
    },
    refs: {
      create: (record: unknown) => post("/v1/refs", record),
      forDoc: (pluginId: string, collection: string, id: string) =>
        get(`/v1/refs/for-doc${query({ plugin: pluginId, collection, id })}`),
      remove: (id: string) => del(`/v1/refs/${seg(id)}`),
      resolve: (items: unknown) => post("/v1/refs/resolve", { items }),
    },
    chipTrash: {
      list: async (..._a: unknown[]): Promise<never> => {
        throw new ServerHttpError(501, "The Trash needs a cloud sign-in");
      },
      restore: async (..._a: unknown[]): Promise<never> => {
        throw new ServerHttpError(501, "The Trash needs a cloud sign-in");
      },
    },
    modules: {
      catalog: () => get("/v1/modules"),
      setEnabled: (id: string, enabled: boolean) => put(`/v1/modules/${seg(id)}/state`, { enabled }),
      setConfig: (id: string, userConfig: unknown, configVersion?: unknown) =>
        put(`/v1/modules/${seg(id)}/config`, { userConfig, configVersion }),
      adminUpdate: (id: string, patch: unknown) => put(`/v1/modules/${seg(id)}`, patch),
      adminSetUserAvailable: (id: string, user: string, available: boolean) =>
        put(`/v1/modules/${seg(id)}/users/${seg(user)}`, { available }),
      adminMatrix: () => get("/v1/modules/admin"),
    },
    plugins: { versions: (id: string) => get(`/v1/plugins/${seg(id)}/versions`) },
    ...vaultMembers(),
    timeoff: {
      list: () => get("/v1/timeoff/requests"),
      create: (record: unknown) => post("/v1/timeoff/requests", record),
      decide: (id: string, approved: boolean, note: string) =>
        post(`/v1/timeoff/requests/${seg(id)}/decision`, { approved, note }),
      cancel: (id: string) => del(`/v1/timeoff/requests/${seg(id)}`),
      myBalance: (year?: number) => get(`/v1/timeoff/balance${query({ year })}`),
      balances: (year?: number) => get(`/v1/timeoff/balances${query({ year })}`),
      setBalance: (user: string, record: unknown) => put(`/v1/timeoff/balances/${seg(user)}`, record),
      today: () => get("/v1/timeoff/today"),
    },
    timeoffAttachments: {
      upload: (requestId: string, filename: string, bytes: Uint8Array) =>
        uploadRaw(`/v1/timeoff/requests/${seg(requestId)}/attachments${query({ filename })}`, bytes),
      list: (requestId: string) => get(`/v1/timeoff/requests/${seg(requestId)}/attachments`),
      download: (id: string) => getBlob(`/v1/timeoff/attachments/${seg(id)}/file`),
    },
    notifications: {
      list: (after?: unknown) => get(`/v1/notifications${query({ after })}`),
      markRead: (upToId: unknown, pluginId?: string | null) => post("/v1/notifications/read", { upToId, pluginId }),
      dismiss: (id: string) => post(`/v1/notifications/${seg(id)}/dismiss`),
      clear: (upToId: unknown, pluginId?: string | null) => post("/v1/notifications/clear", { upToId, pluginId }),
      markOneRead: (id: string) => post(`/v1/notifications/${seg(id)}/read`),
      send: (record: unknown) => post("/v1/notifications", record),
      streamUrl: () => {
        const token = sessionToken();
        return `${serverUrl()}/v1/notifications/stream${token ? query({ token }) : ""}`;
      },
    },
    perf: {
      createBatch: (record: unknown) => post("/v1/perf/batches", record),
      listRequests: () => get("/v1/perf/requests"),
      uploadAttachment: (batchId: string, filename: string, bytes: Uint8Array) =>
        uploadRaw(`/v1/perf/batches/${seg(batchId)}/attachments${query({ filename })}`, bytes),
      listAttachments: (id: string) => get(`/v1/perf/requests/${seg(id)}/attachments`),
      downloadAttachment: (id: string) => getBlob(`/v1/perf/attachments/${seg(id)}/file`),
      getRequest: (id: string) => get(`/v1/perf/requests/${seg(id)}`),
      saveAnswers: (id: string, answers: unknown) => put(`/v1/perf/requests/${seg(id)}/answers`, { answers }),
      submit: (id: string) => post(`/v1/perf/requests/${seg(id)}/submit`),
      share: (id: string) => post(`/v1/perf/requests/${seg(id)}/share`),
      nudge: (id: string) => post(`/v1/perf/requests/${seg(id)}/nudge`),
      withdraw: (id: string) => del(`/v1/perf/requests/${seg(id)}`),
    },
    payslips: {
      createBatch: (periodLabel: string, payDay: string) => post("/v1/payslips/batches", { periodLabel, payDay }),
      listBatches: () => get("/v1/payslips/batches"),
      getBatch: (id: string) => get(`/v1/payslips/batches/${seg(id)}`),
      uploadFile: (id: string, filename: string, bytes: Uint8Array) =>
        uploadRaw(`/v1/payslips/batches/${seg(id)}/files${query({ filename })}`, bytes, "application/pdf"),
      confirmMatch: (id: string, fileId: string, username: string) =>
        post(`/v1/payslips/batches/${seg(id)}/files/${seg(fileId)}/confirm`, { username }),
      removeFile: (id: string, fileId: string) => del(`/v1/payslips/batches/${seg(id)}/files/${seg(fileId)}`),
      send: (id: string) => post(`/v1/payslips/batches/${seg(id)}/send`),
      resend: (id: string) => post(`/v1/payslips/batches/${seg(id)}/send?resend=1`),
      discardBatch: (id: string) => del(`/v1/payslips/batches/${seg(id)}`),
      mine: () => get("/v1/payslips/mine"),
      downloadMine: (id: string) => getBlob(`/v1/payslips/mine/${seg(id)}/file`),
      markSeen: (id: string) => post(`/v1/payslips/mine/${seg(id)}/seen`),
    },
    incidents: {
      file: (record: unknown) => post("/v1/incidents", record),
      list: () => get("/v1/incidents"),
      get: (id: string) => get(`/v1/incidents/${seg(id)}`),
      statusByToken: (token: string) => get(`/v1/incidents/anonymous/${seg(token)}`),
      resolve: (id: string, outcome: unknown) => post(`/v1/incidents/${seg(id)}/resolve`, { outcome }),
    },
    admin: adminMembers(),
  };
}

function vaultMembers() {
  const vault = () => chip("vault");
  const a = (assetId: string) => `/v1/vault/assets/${seg(assetId)}`;
  const v = (method: string, path: string, body?: unknown) => json(vault(), method, path, body);
  return {
    listVaultAssets: () => v("GET", "/v1/vault/assets"),
    review: {
      list: (assetId: string) => v("GET", `${a(assetId)}/review`),
      createAnnotation: (assetId: string, record: unknown) => v("POST", `${a(assetId)}/annotations`, record),
      updateAnnotation: (assetId: string, id: string, record: unknown) => v("PUT", `${a(assetId)}/annotations/${seg(id)}`, record),
      deleteAnnotation: (assetId: string, id: string) => v("DELETE", `${a(assetId)}/annotations/${seg(id)}`),
      createComment: (assetId: string, record: unknown) => v("POST", `${a(assetId)}/comments`, record),
      updateComment: (assetId: string, id: string, record: unknown) => v("PUT", `${a(assetId)}/comments/${seg(id)}`, record),
      deleteComment: (assetId: string, id: string) => v("DELETE", `${a(assetId)}/comments/${seg(id)}`),
      setResolution: (assetId: string, id: string, resolved: boolean) =>
        v("PUT", `${a(assetId)}/resolutions/${seg(id)}`, { resolved }),
    },
    vault: {
      setFolderAcl: (folderId: string, acl: unknown) => v("PUT", `/v1/vault/folders/${seg(folderId)}/acl`, acl),
      adopt: (folderId: string, assetIds: string[]) => v("POST", `/v1/vault/folders/${seg(folderId)}/adopt`, { assetIds }),
      unfile: (assetIds: string[]) => v("POST", "/v1/vault/unfile", { assetIds }),
      rights: (folderIds: string[], assetIds: string[]) => v("POST", "/v1/vault/rights", { folderIds, assetIds }),
      features: () => v("GET", "/v1/vault/features"),
      deleteFolder: (id: string) => v("DELETE", `/v1/vault/folders/${seg(id)}`),
      undeleteFolder: (id: string) => v("POST", `/v1/vault/folders/${seg(id)}/undelete`),
      deleteLibraryItem: (id: string) => v("DELETE", `/v1/vault/library/${seg(id)}`),
      undeleteLibraryItem: (id: string) => v("POST", `/v1/vault/library/${seg(id)}/undelete`),
    },
  };
}

function adminMembers() {
  const talent = (user: string) => `/v1/admin/talent/${seg(user)}`;
  const artifact = (target: string, version: string) => `/v1/app-update/artifacts/${seg(target)}/${seg(version)}`;
  const plug = (id: string) => `/v1/admin/plugins/${seg(id)}`;
  const group = (id: string) => `/v1/admin/deploy-groups/${seg(id)}`;
  return {
    backup: {
      getConfig: () => get("/v1/admin/backup/config"),
      setConfig: (record: unknown) => post("/v1/admin/backup/config", record),
      run: () => post("/v1/admin/backup/run"),
      restore: (record: unknown) => post("/v1/admin/backup/restore", record),
    },
    updateTalent: (user: string, patch: unknown) => put(talent(user), patch),
    roles: {
      listFunctions: () => get("/v1/admin/functions"),
      setFunctions: (user: string, functions: string[]) => put(`/v1/admin/functions/${seg(user)}`, { functions }),
      setTeamLead: (teamId: string, username: string) => put(`/v1/admin/teams/${seg(teamId)}/lead`, { username }),
      setSubTeamLead: (teamId: string, username: string) => put(`/v1/teams/${seg(teamId)}/lead`, { username }),
      migrationReport: () => get("/v1/admin/roles/migration-report"),
      reviewMigration: (ids: string[], action: string) => post("/v1/admin/roles/migration-report/accept", { ids, action }),
      resetMfa: (user: string) => post(`/v1/admin/users/${seg(user)}/mfa/reset`),
    },
    teams: {
      ...crud("/v1/admin/teams"),
      attachSubTeam: (id: string, sub: string) => put(`/v1/admin/teams/${seg(id)}/sub/${seg(sub)}`),
      detachSubTeam: (id: string, sub: string) => del(`/v1/admin/teams/${seg(id)}/sub/${seg(sub)}`),
    },
    categories: { ...crud("/v1/admin/categories"), addDefaults: () => post("/v1/admin/categories/defaults") },
    ranks: { ...crud("/v1/admin/ranks"), reorder: (ids: string[]) => put("/v1/admin/ranks/reorder", { ids }) },
    skillCategories: crud("/v1/admin/skill-categories"),
    tags: {
      list: () => get("/v1/admin/tags"),
      create: (record: unknown) => post("/v1/admin/tags", record),
      delete: (id: string) => del(`/v1/admin/tags/${seg(id)}`),
    },
    skills: {
      list: (user: string) => get(`${talent(user)}/skills`),
      set: (user: string, tag: string, category: string) => put(`${talent(user)}/skills`, { tag, category }),
      listAll: () => get("/v1/admin/skills"),
      setTier: (user: string, tag: string, tier: unknown) => put(`${talent(user)}/skills/${seg(tag)}/tier`, { tier }),
      remove: (user: string, tag: string) => del(`${talent(user)}/skills/${seg(tag)}`),
    },
    contracts: {
      list: (user: string) => get(`${talent(user)}/contracts`),
      upload: (user: string, filename: string, bytes: Uint8Array) =>
        uploadRaw(`${talent(user)}/contracts${query({ filename })}`, bytes),
      download: (user: string, id: string) => getBlob(`${talent(user)}/contracts/${seg(id)}/download`),
    },
    vault: {
      read: (user: string) => get(`${talent(user)}/vault`),
      ledger: {
        list: (username?: string) => get(`/v1/admin/vault/ledger${query({ username })}`),
        append: (target: string, action: string, detail: unknown) => post("/v1/admin/vault/ledger", { target, action, detail }),
      },
    },
    security: {
      controls: { get: () => get("/v1/admin/security/controls"), put: (r: unknown) => put("/v1/admin/security/controls", r) },
      sessions: { list: () => get("/v1/admin/security/sessions") },
      forceLogoutAll: () => post("/v1/admin/security/force-logout"),
      testWebhook: () => post("/v1/admin/security/webhook-test"),
      export: () => getBlob("/v1/admin/security/export"),
    },
    appUpdate: {
      list: () => get("/v1/app-update/artifacts"),
      upload: (target: string, version: string, bytes: Uint8Array, signature: string, password: string) =>
        rawJson(teamVia, artifact(target, version), bytes, "application/octet-stream", {
          "x-tovel-signature": signature,
          "x-tovel-password": password,
        }),
      setNotes: (target: string, version: string, notes: string, password: string) =>
        json(teamVia, "PUT", `${artifact(target, version)}/notes`, { notes }, { headers: { "x-tovel-password": password } }),
    },
    sideloadPerms: {
      list: () => get("/v1/admin/sideload-perms"),
      set: (username: string, canSideload: boolean) => post("/v1/admin/sideload-perms", { username, canSideload }),
    },
    plugins: {
      list: () => get("/v1/admin/plugins"),
      setStage: (id: string, stage: string) => put(`${plug(id)}/stage`, { stage }),
      suspend: (id: string) => post(`${plug(id)}/suspend`),
      resume: (id: string) => post(`${plug(id)}/resume`),
      uninstall: (id: string) => del(plug(id)),
      uploadBuild: (id: string, filename: string, bytes: Uint8Array) => uploadRaw(`${plug(id)}/build${query({ filename })}`, bytes),
      setVersion: (id: string, version: string) => put(`${plug(id)}/version`, { version }),
      install: (name: string, filename: string, bytes: Uint8Array) =>
        uploadRaw(`/v1/admin/plugins/install${query({ name, filename })}`, bytes),
      demoGroup: {
        list: () => get("/v1/admin/demo-group"),
        add: (username: string) => post("/v1/admin/demo-group", { username }),
        remove: (username: string) => del(`/v1/admin/demo-group/${seg(username)}`),
        clear: () => post("/v1/admin/demo-group/clear"),
      },
      access: { get: (id: string) => get(`${plug(id)}/access`), put: (id: string, record: unknown) => put(`${plug(id)}/access`, record) },
      deployGroups: {
        get: (id: string) => get(`${plug(id)}/deploy-groups`),
        set: (id: string, groupIds: string[]) => put(`${plug(id)}/deploy-groups`, { groupIds }),
      },
    },
    deployGroups: {
      list: () => get("/v1/admin/deploy-groups"),
      create: (name: string) => post("/v1/admin/deploy-groups", { name }),
      rename: (id: string, name: string) => put(group(id), { name }),
      delete: (id: string) => del(group(id)),
      members: {
        list: (id: string) => get(`${group(id)}/members`),
        add: (id: string, username: string) => post(`${group(id)}/members`, { username }),
        remove: (id: string, username: string) => del(`${group(id)}/members/${seg(username)}`),
      },
    },
  };
}

// The team-server side of refreshing who the person is.
export async function refreshTeamIdentity(teamServer: ReturnType<typeof makeTeamServer>) {
  try {
    const me = (await teamServer.me()) as Rec;
    let changed = false;
    if (typeof me?.role === "string" && me.role !== getKey(keys.role)) {
      setKey(keys.role, me.role);
      changed = true;
    }
    const before = roleFingerprint(roleRecord());
    const next = normaliseRoles(me);
    storeRoles(next);
    if (changed || before !== roleFingerprint(next)) tellRoleChange();
    const pub = (await teamServer.publicSettings()) as Rec;
    const mins = Number(pub?.sessionTimeoutMins);
    if (Number.isFinite(mins) && mins > 0) setKey(keys.idleMins, String(mins));
  } catch {
    // background refresh
  }
}
