// A fake team server: users seeded per test, bearer tokens from sign-in,
// and any route a test wants answered differently through `routes`.
import { randomBytes } from "node:crypto";
import type { ServerResponse } from "node:http";
import { WebSocketServer, type WebSocket } from "ws";
import { startFakeHttp, type FakeHttp, type Handler, type LoggedRequest, type Reply } from "./fake-http";

export interface TeamUser {
  username: string;
  password: string;
  role?: string;
  mustChangePassword?: boolean;
  // The role record /v1/me answers with.
  functions?: string[];
  teamLeadOf?: { teams: string[]; subTeams: string[] };
  isLeadership?: boolean;
  mfa?: { enrolled: boolean; verifiedRecently: boolean; required: boolean; graceEndsAt: number | null } | null;
  // What /v1/me/can-sideload answers (admins may always).
  canSideload?: boolean;
}

// The signed-in person's paired outside tools as the pairing routes keep
// them: `integrations` (ids) and one device per paired session; a started
// pairing adds its code to `codes`.
export interface FakePairing {
  integrations: string[];
  devices: { integration: string; sessionId: string; deviceName?: string; lastSeenAt?: number; createdAt: number }[];
  codes: { code: string; integration: string | null; expiresAt: number }[];
}

// A document of the plug-in data store: private ones are listed to their
// owner only; every write bumps the revision, and a stale `ifRevision`
// is refused with 412 and the current document.
export interface FakeDoc {
  id: string;
  body: Record<string, unknown>;
  acl: Record<string, unknown>;
  revision: number;
  updatedAt: number;
  owner: string;
}
export interface FakePluginData {
  docs: Map<string, FakeDoc>;
  put(plugin: string, collection: string, id: string, body: Record<string, unknown>, options?: { acl?: Record<string, unknown>; owner?: string; updatedAt?: number }): FakeDoc;
  get(plugin: string, collection: string, id: string): FakeDoc | undefined;
  list(plugin: string, collection: string): FakeDoc[];
  remove(plugin: string, collection: string, id: string): void;
  // Grows with every write and removal of the chip's documents.
  revisionOf(plugin: string): number;
  // Answers for a store that refuses: "{plugin}/{collection}/{id}" → status.
  refuse: Map<string, number>;
}
// The realtime socket at "/v1/realtime/ws?token=…": rooms with their
// members, every message received, and a restart that drops every socket.
export interface FakeRealtime {
  received: { user: string; message: Record<string, unknown> }[];
  connections: number;
  restart(): void;
}
// The person's notifications: what the list answers, what the shell sent,
// and the event stream at "/v1/notifications/stream?token=…".
export interface FakeNotifications {
  items: Record<string, unknown>[];
  sent: Record<string, unknown>[];
  streams: number;
  // Adds one (a growing id unless given) and streams it to open streams;
  // one with `to` (a login) is that person's alone.
  push(n: Record<string, unknown>): Record<string, unknown>;
  // Streams a "catalog" event.
  catalog(): void;
}
// Two-step sign-in of each person, as GET /v1/me/mfa answers it (with
// `recoveryCodesLeft` counted from the codes). The fake's authenticator
// shows one code, `code`, to everybody; enrolling hands out `secret`.
export interface FakeMfaAccount {
  enrolled: boolean;
  enrolledAt: number | null;
  required: boolean;
  graceEndsAt: number | null;
  recoveryCodes: string[];
  verifiedAt: number | null;
  pending: boolean;
}
export interface FakeMfa {
  code: string;
  secret: string;
  accounts: Map<string, FakeMfaAccount>;
  // The person's record, made on first use (not enrolled, not required).
  of(user: string): FakeMfaAccount;
}
// A workspace as the chips keep it, and a reference between two documents
// of the plug-in data store.
export interface FakeRef {
  id: string;
  fromPlugin: string;
  fromCollection: string;
  fromDocId: string;
  toPlugin: string;
  toCollection: string;
  toDocId: string;
  kind: string;
}
export interface FakeTeamServer extends FakeHttp {
  tokens: Map<string, string>;
  mfa: FakeMfa;
  workspaces: Record<string, unknown>[];
  refs: FakeRef[];
  realtime: FakeRealtime;
  notifications: FakeNotifications;
  // A test's own answers, tried before the built-in ones.
  routes: Handler[];
  pluginData: FakePluginData;
  // What GET /v1/directory and GET /v1/profiles answer. A profile is
  // keyed by `id`, the login name; /v1/me answers the signed-in person's
  // profile with their role record, and PUT /v1/profiles/me and
  // /v1/profiles/me/device change it.
  directory: Record<string, unknown>[];
  profiles: Record<string, unknown>[];
  // Every person's skills {username, tag, kind, tier, addedAt}: /v1/me/skills
  // answers the signed-in person's as {tag, label, categoryLabel, tierName}.
  skills: Record<string, unknown>[];
  // The seeded accounts by login: passwords change with /v1/me/password.
  users: Map<string, TeamUser>;
  // What GET /v1/settings/public answers.
  publicSettings: Record<string, unknown>;
  // The module catalogue of GET /v1/modules; PUT /v1/modules/{id}/state and
  // /config change an entry.
  modules: Record<string, unknown>[];
  pairing: FakePairing;
  // What GET /v1/team-directory answers (teams {id, name, …}).
  teamDirectory: Record<string, unknown>[];
  // The sub-teams of GET /v1/teams ({id, name, leadUsername}).
  subTeams: Record<string, unknown>[];
  // The daily usage counts every window posts, as sent.
  counts: { user: string; pluginId: string; day: unknown; counts: unknown }[];
  // Chip files by "{pluginId}/{collection}/{fileId}": every version posted
  // to /v1/plugin-files/…, its bytes with the name and note headers.
  pluginFiles: Map<string, FakePluginFile[]>;
}
export interface FakePluginFile {
  v: number;
  bytes: Buffer;
  name: string;
  note: string;
  baseSha256: string | null;
  by: string;
}

// The vault's review records of one asset, as the server keeps them.
export interface FakeReviewAsset {
  annotations: Record<string, unknown>[];
  comments: Record<string, unknown>[];
  resolutions: Record<string, unknown>[];
}

// `reviewResolutions: false` stands for a server from before shared
// resolutions: no list in the review answer and a 404 on the route.
export async function startFakeTeamServer(
  seed: { users?: TeamUser[]; reviewResolutions?: boolean } = {},
): Promise<FakeTeamServer & { review: Map<string, FakeReviewAsset> }> {
  const users = new Map((seed.users ?? []).map((u) => [u.username, u]));
  const review = new Map<string, FakeReviewAsset>();
  const sharedResolutions = seed.reviewResolutions !== false;
  const tokens = new Map<string, string>();
  const routes: Handler[] = [];
  const pluginData = makePluginData();
  const pluginFiles = new Map<string, FakePluginFile[]>();
  const directory: Record<string, unknown>[] = [];
  const profiles: Record<string, unknown>[] = [];
  const skills: Record<string, unknown>[] = [];
  const publicSettings: Record<string, unknown> = {};
  const modules: Record<string, unknown>[] = [];
  const pairing: FakePairing = { integrations: [], devices: [], codes: [] };
  const teamDirectory: Record<string, unknown>[] = [];
  const subTeams: Record<string, unknown>[] = [];
  const counts: FakeTeamServer["counts"] = [];
  const who = (r: LoggedRequest) => tokens.get((r.headers.authorization ?? "").replace(/^Bearer /, ""));
  const notifications = fakeNotifications();
  const mfa = makeMfa();
  const workspaces: Record<string, unknown>[] = [];
  const refs: FakeRef[] = [];
  const builtIn = (r: LoggedRequest): Reply | undefined => {
    const path = r.path.split("?")[0];
    const b = (r.json ?? {}) as Record<string, unknown>;
    if (r.method === "GET" && path === "/v1/health") return { body: { ok: true } };
    if (r.method === "POST" && path === "/v1/auth/login") {
      const u = users.get(String(b.username));
      if (!u || u.password !== b.password) return { status: 401, body: { error: "wrong username or password" } };
      const token = randomBytes(12).toString("hex");
      tokens.set(token, u.username);
      return { body: { token, username: u.username, role: u.role ?? "member", mustChangePassword: !!u.mustChangePassword } };
    }
    // The first account of a server without any becomes its admin; after
    // that, accounts are made by an admin.
    if (r.method === "POST" && path === "/v1/auth/register") {
      const name = String(b.username ?? "").trim();
      if (!name || String(b.password ?? "").length < 6) return { status: 400, body: { error: "username and a password of 6 characters are needed" } };
      if (users.size > 0) return { status: 403, body: { error: "registration is closed" } };
      users.set(name, { username: name, password: String(b.password), role: "admin" });
      profiles.push({ id: name, displayName: typeof b.displayName === "string" && b.displayName ? b.displayName : null, role: "admin" });
      return { status: 201, body: { username: name } };
    }
    if (r.method === "POST" && path === "/v1/auth/logout") {
      tokens.delete((r.headers.authorization ?? "").replace(/^Bearer /, ""));
      return { status: 204 };
    }
    if (r.method === "GET" && path === "/v1/notifications/stream") {
      const token = new URLSearchParams(r.path.split("?")[1] ?? "").get("token") ?? "";
      if (!tokens.has(token)) return { status: 401, body: { error: "not signed in" } };
      const listener = tokens.get(token)!;
      return { headers: { "content-type": "text/event-stream", "cache-control": "no-store" }, hold: (res: ServerResponse) => notifications.open(res, listener) };
    }
    // Read before anybody signs in.
    if (r.method === "GET" && path === "/v1/settings/public") return { body: publicSettings };
    const user = who(r);
    if (!user) return { status: 401, body: { error: "not signed in" } };
    if (path === "/v1/notifications" || path.startsWith("/v1/notifications/")) {
      const reply = notifications.route(r.method, path, r.path.split("?")[1] ?? "", b, user);
      if (reply) return reply;
    }
    const mine = () => {
      let p = profiles.find((x) => x.id === user);
      if (!p) profiles.push((p = { id: user, role: users.get(user)?.role ?? "member" }));
      return p;
    };
    if (r.method === "GET" && path === "/v1/me") {
      const u = users.get(user);
      const p = profiles.find((x) => x.id === user) ?? {};
      return {
        body: {
          ...p,
          id: user,
          role: u?.role ?? p.role ?? "member",
          functions: u?.functions ?? [],
          teamLeadOf: u?.teamLeadOf ?? { teams: [], subTeams: [] },
          isLeadership: u?.isLeadership ?? p.isLeadership === true,
          mfa: u?.mfa ?? mfa.summary(user),
        },
      };
    }
    if (path === "/v1/me/mfa" || path.startsWith("/v1/me/mfa/")) return mfa.route(r.method, path.slice("/v1/me/mfa".length), b, user);
    if (r.method === "GET" && path === "/v1/me/can-sideload") {
      const u = users.get(user);
      return { body: { canSideload: u?.role === "admin" || u?.canSideload === true } };
    }
    // Answered in the profile's own fields, never the stored records: a
    // seed may name the labels, else the tag stands for its label.
    if (r.method === "GET" && path === "/v1/me/skills") {
      return {
        body: skills
          .filter((x) => x.username === user)
          .map((x) => ({ tag: x.tag, label: x.label ?? x.tag, categoryLabel: x.categoryLabel ?? "", tierName: x.tierName ?? null })),
      };
    }
    if (r.method === "POST" && path === "/v1/me/password") {
      const u = users.get(user);
      if (!u || u.password !== b.oldPassword) return { status: 400, body: { error: "current password is wrong" } };
      u.password = String(b.newPassword ?? "");
      u.mustChangePassword = false;
      return { status: 204 };
    }
    // A person's role, job title and team are an admin's to set: their own
    // save leaves them as they were.
    if (r.method === "PUT" && path === "/v1/profiles/me") {
      const { role: _role, title: _title, teamId: _teamId, ...own } = b;
      return { body: Object.assign(mine(), own, { id: user }) };
    }
    if (r.method === "PUT" && path === "/v1/profiles/me/device") {
      const p = mine();
      p.device = b;
      return { body: p };
    }
    if (r.method === "GET" && path === "/v1/directory") return { body: directory };
    if (r.method === "GET" && path === "/v1/team-directory") return { body: teamDirectory };
    if (r.method === "GET" && path === "/v1/teams") return { body: subTeams };
    const posted = /^\/v1\/plugin-metrics\/([^/]+)\/counts$/.exec(path);
    if (posted && r.method === "POST") {
      counts.push({ user, pluginId: decodeURIComponent(posted[1]), day: b.day, counts: b.counts });
      return { status: 204 };
    }
    if (r.method === "GET" && path === "/v1/profiles") return { body: profiles };
    if (r.method === "GET" && path === "/v1/modules") return { body: { modules } };
    const mod = /^\/v1\/modules\/([^/]+)\/(state|config)$/.exec(path);
    if (mod && r.method === "PUT") {
      const m = modules.find((x) => x.id === decodeURIComponent(mod[1]));
      if (!m) return { status: 404, body: { error: "no such module" } };
      if (mod[2] === "state") m.enabled = b.enabled === true;
      else Object.assign(m, { userConfig: b.userConfig, configVersion: b.configVersion });
      return { body: m };
    }
    const pair = /^\/v1\/auth\/pair\/(start|list|unpair|revoke)$/.exec(path);
    if (pair) return pairingRoute(pairing, r.method, pair[1], r.json as Record<string, unknown> | undefined);
    const pd = /^\/v1\/plugin-data\/([^/]+)(?:\/([^/]+))?(?:\/([^/]+))?(\/acl)?$/.exec(path);
    if (pd) {
      const [plugin, collection, id] = pd.slice(1, 4).map((x) => (x === undefined ? undefined : decodeURIComponent(x)));
      const q = new URLSearchParams(r.path.split("?")[1] ?? "");
      const who = { user, functions: users.get(user)?.functions ?? [] };
      return pluginDataRoute(pluginData, r.method, [plugin, collection, id], b, who, { acl: !!pd[4], adminOverride: q.get("adminOverride") === "1" && users.get(user)?.role === "admin" });
    }
    const pf = /^\/v1\/plugin-files\/([^/]+)\/([^/]+)\/([^/]+)$/.exec(path);
    if (pf && (r.method === "POST" || r.method === "GET")) {
      const key = pf.slice(1, 4).map(decodeURIComponent).join("/");
      const list = pluginFiles.get(key) ?? [];
      if (r.method === "POST") {
        const row: FakePluginFile = {
          v: list.length + 1, bytes: r.body, name: r.headers["x-tovel-name"] ?? "", note: r.headers["x-tovel-note"] ?? "",
          baseSha256: r.headers["x-tovel-base-sha256"] ?? null, by: user,
        };
        pluginFiles.set(key, [...list, row]);
        return { body: { fileId: decodeURIComponent(pf[3]), v: row.v, size: row.bytes.length, name: row.name, note: row.note } };
      }
      const v = new URLSearchParams(r.path.split("?")[1] ?? "").get("v");
      const row = v === null ? list.at(-1) : list.find((x) => x.v === Number(v));
      return row ? { body: row.bytes, headers: { "content-type": "application/octet-stream" } } : { status: 404, body: { error: "file not found" } };
    }
    const ws = /^\/v1\/workspaces(?:\/([^/]+))?$/.exec(path);
    if (ws) return workspaceRoute(workspaces, r.method, ws[1] && decodeURIComponent(ws[1]), b, user);
    if (path === "/v1/refs" || path.startsWith("/v1/refs/")) return refsRoute(refs, pluginData, r.method, path, new URLSearchParams(r.path.split("?")[1] ?? ""), b, user, (u) => users.get(u)?.functions ?? []);
    const rv = /^\/v1\/vault\/assets\/([^/]+)\/(review|annotations|comments|resolutions)(?:\/([^/]+))?$/.exec(path);
    if (rv) return reviewRoute(r.method, decodeURIComponent(rv[1]), rv[2], rv[3] && decodeURIComponent(rv[3]), b, user);
    return undefined;
  };
  const reviewRoute = (method: string, assetId: string, what: string, id: string | undefined, b: Record<string, unknown>, user: string): Reply => {
    let a = review.get(assetId);
    if (!a) review.set(assetId, (a = { annotations: [], comments: [], resolutions: [] }));
    const now = Date.now();
    if (what === "review" && method === "GET") {
      return { body: { annotations: a.annotations, comments: a.comments, ...(sharedResolutions ? { resolutions: a.resolutions } : {}) } };
    }
    if (what === "resolutions" && method === "PUT" && id) {
      if (!sharedResolutions) return { status: 404, body: { error: "not found" } };
      if (![...a.annotations, ...a.comments].some((x) => x.id === id)) return { status: 404, body: { error: "review item not found" } };
      const entry = { itemId: id, resolved: b.resolved === true, by: user, at: now };
      a.resolutions = [...a.resolutions.filter((x) => x.itemId !== id), entry];
      return { body: { resolved: entry.resolved, by: user, at: now } };
    }
    const list = what === "annotations" ? a.annotations : what === "comments" ? a.comments : null;
    if (!list) return { status: 404, body: { error: "not found" } };
    const row = (x: Record<string, unknown>, old?: Record<string, unknown>) =>
      what === "annotations"
        ? { id: x.id, assetId, author: old?.author ?? user, kind: x.kind, commentId: x.commentId ?? null, createdAt: old?.createdAt ?? now, updatedAt: now, payload: x.payload }
        : { id: x.id, assetId, author: old?.author ?? user, body: x.body, annotationId: x.annotationId ?? null, createdAt: old?.createdAt ?? now, updatedAt: now };
    if (method === "POST" && !id) {
      list.push(row(b));
      return { status: 201, body: list[list.length - 1] };
    }
    const at = list.findIndex((x) => x.id === id);
    if (at < 0) return { status: 404, body: { error: "review item not found" } };
    if (method === "PUT") {
      list[at] = row({ ...b, id }, list[at]);
      return { body: list[at] };
    }
    if (method === "DELETE") {
      list.splice(at, 1);
      return { status: 204 };
    }
    return { status: 405, body: { error: "method not allowed" } };
  };
  // A profile's role is the one an admin last set; an account without a
  // profile keeps the role it was seeded with.
  const isAdmin = (user: string) => (profiles.find((p) => p.id === user)?.role ?? users.get(user)?.role) === "admin";
  const http = await startFakeHttp(async (r) => {
    // The server refuses an admin's route to anyone else before it looks
    // further, whatever a test answers on it.
    const caller = who(r);
    if (caller && !isAdmin(caller) && adminOnly(r.method, r.path.split("?")[0])) return adminRefusal;
    for (const h of routes) {
      const reply = await h(r);
      if (reply) return reply;
    }
    return builtIn(r);
  });
  const realtime = startRealtime(http, tokens);
  const close = http.close;
  http.close = async () => {
    notifications.end();
    await close();
  };
  return Object.assign(http, {
    tokens,
    mfa,
    workspaces,
    refs,
    routes,
    realtime,
    review,
    notifications: notifications.state,
    pluginData,
    directory,
    profiles,
    skills,
    users,
    publicSettings,
    modules,
    pairing,
    teamDirectory,
    subTeams,
    counts,
    pluginFiles,
  });
}

// What the team server answers a signed-in person who is not an admin on
// an admin's route.
export const adminRefusal: Reply = { status: 403, body: { error: "admin access required", code: "admin_required" } };

// The routes only an admin may call: everything under /v1/admin/, the
// company settings, making, changing, renaming and removing other people's
// accounts, the team and sub-team changes, publishing builds, the module
// matrix and per-person availability, and the usage and audit reports.
export function adminOnly(method: string, path: string): boolean {
  const write = method !== "GET" && method !== "HEAD";
  return (
    path.startsWith("/v1/admin/") ||
    path === "/v1/settings" ||
    path === "/v1/audit" ||
    (path === "/v1/users" && method === "POST") ||
    (/^\/v1\/users\/[^/]+$/.test(path) && method === "DELETE") ||
    (/^\/v1\/profiles\/[^/]+$/.test(path) && path !== "/v1/profiles/me" && write) ||
    /^\/v1\/profiles\/[^/]+\/(reset-password|rename)$/.test(path) ||
    (/^\/v1\/teams(\/[^/]+(\/lead)?)?$/.test(path) && write) ||
    path === "/v1/app-update/artifacts" ||
    path.startsWith("/v1/app-update/artifacts/") ||
    path === "/v1/modules/admin" ||
    (/^\/v1\/modules\/[^/]+$/.test(path) && write) ||
    /^\/v1\/modules\/[^/]+\/users\/[^/]+$/.test(path) ||
    path.startsWith("/v1/plugin-data-admin/") ||
    (/^\/v1\/plugin-metrics(\/[^/]+)?$/.test(path) && method === "GET")
  );
}

// Pairing of outside tools: a started pairing answers a one-time code of six
// digits that lasts five minutes; the list answers the paired tools and their
// devices; unpairing drops a tool with its devices, revoking one device.
function pairingRoute(p: FakePairing, method: string, what: string, body: Record<string, unknown> | undefined): Reply {
  if (what === "list") return method === "GET" ? { body: { integrations: p.integrations, devices: p.devices } } : { status: 405, body: { error: "method not allowed" } };
  if (method !== "POST") return { status: 405, body: { error: "method not allowed" } };
  if (what === "start") {
    const code = String(100000 + (randomBytes(3).readUIntBE(0, 3) % 900000));
    const entry = { code, integration: typeof body?.integration === "string" ? body.integration : null, expiresAt: Date.now() + 5 * 60000 };
    p.codes.push(entry);
    return { body: { code, expiresAt: entry.expiresAt } };
  }
  if (what === "unpair") {
    if (!p.integrations.includes(String(body?.integration))) return { status: 404, body: { error: "not paired" } };
    p.integrations = p.integrations.filter((x) => x !== body?.integration);
    p.devices = p.devices.filter((d) => d.integration !== body?.integration);
    return { status: 204 };
  }
  const at = p.devices.findIndex((d) => d.sessionId === body?.sessionId);
  if (at < 0) return { status: 404, body: { error: "no such session" } };
  p.devices.splice(at, 1);
  return { status: 204 };
}

// An item with `to` is that person's alone (its list, its read mark, its
// stream); one without is everyone's.
function fakeNotifications() {
  const streams = new Map<ServerResponse, string>();
  let next = 1;
  const forUser = (n: Record<string, unknown>, user: string) => n.to === undefined || n.to === null || n.to === user;
  // The recipient is the server's own business: an answer leaves it out.
  const sent = ({ to: _to, ...n }: Record<string, unknown>) => n;
  const write = (event: string, data: unknown) => {
    for (const [res, user] of streams) {
      if (event === "notification" && !forUser(data as Record<string, unknown>, user)) continue;
      res.write(`event: ${event}\ndata: ${JSON.stringify(event === "notification" ? sent(data as Record<string, unknown>) : data)}\n\n`);
    }
  };
  const state: FakeNotifications = {
    items: [],
    sent: [],
    streams: 0,
    push(n) {
      const id = typeof n.id === "number" ? n.id : next;
      next = Math.max(next, id + 1);
      const row = { kind: "info", body: "", read: false, createdAt: new Date().toISOString(), pluginId: null, sender: "system", ...n, id };
      state.items.push(row);
      write("notification", row);
      return row;
    },
    catalog: () => write("catalog", {}),
  };
  const upTo = (b: Record<string, unknown>) => (n: Record<string, unknown>) =>
    Number(n.id) <= Number(b.upToId) && (!b.pluginId || n.pluginId === b.pluginId);
  return {
    state,
    open(res: ServerResponse, user = "") {
      streams.set(res, user);
      state.streams++;
      res.write(": open\n\n");
      res.on("close", () => streams.delete(res));
    },
    end() {
      for (const res of streams.keys()) res.end();
      streams.clear();
    },
    route(method: string, path: string, qs: string, b: Record<string, unknown>, user: string): Reply | undefined {
      const mine = (n: Record<string, unknown>) => forUser(n, user);
      if (method === "GET" && path === "/v1/notifications") {
        const after = Number(new URLSearchParams(qs).get("after") ?? 0);
        const items = state.items.filter((n) => mine(n) && Number(n.id) > after).sort((x, y) => Number(y.id) - Number(x.id));
        return { body: { items: items.map(sent) } };
      }
      if (method === "POST" && path === "/v1/notifications") {
        state.sent.push(b);
        return { status: 201, body: { id: next++ } };
      }
      if (method === "POST" && path === "/v1/notifications/read") {
        for (const n of state.items.filter((n) => mine(n) && upTo(b)(n))) n.read = true;
        return { status: 204 };
      }
      if (method === "POST" && path === "/v1/notifications/clear") {
        state.items = state.items.filter((n) => !(mine(n) && upTo(b)(n)));
        return { status: 204 };
      }
      const one = /^\/v1\/notifications\/(\d+)\/(read|dismiss)$/.exec(path);
      if (method === "POST" && one) {
        const at = state.items.findIndex((n) => mine(n) && Number(n.id) === Number(one[1]));
        if (at < 0) return { status: 404, body: { error: "notification not found" } };
        if (one[2] === "read") state.items[at].read = true;
        else state.items.splice(at, 1);
        return { status: 204 };
      }
      return undefined;
    },
  };
}

function makePluginData(): FakePluginData {
  const docs = new Map<string, FakeDoc>();
  const revisions = new Map<string, number>();
  const bump = (plugin: string) => revisions.set(plugin, (revisions.get(plugin) ?? 0) + 1);
  const key = (p: string, c: string, id: string) => `${p}/${c}/${id}`;
  return {
    docs,
    refuse: new Map(),
    revisionOf: (plugin) => revisions.get(plugin) ?? 0,
    remove(plugin, collection, id) {
      if (docs.delete(key(plugin, collection, id))) bump(plugin);
    },
    put(plugin, collection, id, body, options = {}) {
      const before = docs.get(key(plugin, collection, id));
      const doc: FakeDoc = {
        id,
        body,
        acl: options.acl ?? before?.acl ?? { mode: "team" },
        revision: (before?.revision ?? 0) + 1,
        updatedAt: options.updatedAt ?? Date.now(),
        owner: before?.owner ?? options.owner ?? "admin",
      };
      docs.set(key(plugin, collection, id), doc);
      bump(plugin);
      return doc;
    },
    get: (plugin, collection, id) => docs.get(key(plugin, collection, id)),
    list: (plugin, collection) => [...docs.entries()].filter(([k]) => k.startsWith(`${plugin}/${collection}/`)).map(([, d]) => d),
  };
}

// Who may read and who may change a document, by its access record: the
// owner always; "private" no one else; "users" the listed people; "scoped"
// the listed people and the holders of the listed function roles; "team"
// (or none, or another) everyone. Besides the owner, readers change a "team" document,
// and a restricted one only when its `write` is "readers".
export function docAccess(d: FakeDoc, who: { user: string; functions: string[] }): { read: boolean; edit: boolean } {
  if (d.owner === who.user) return { read: true, edit: true };
  const mode = typeof d.acl.mode === "string" ? d.acl.mode : "team";
  const listed = Array.isArray(d.acl.users) && d.acl.users.includes(who.user);
  const holds = Array.isArray(d.acl.functions) && d.acl.functions.some((f) => who.functions.includes(String(f)));
  const restricted = mode === "private" || mode === "users" || mode === "scoped";
  const read = !restricted || (mode === "users" && listed) || (mode === "scoped" && (listed || holds));
  return { read, edit: read && (!restricted || d.acl.write === "readers") };
}

function pluginDataRoute(
  store: FakePluginData,
  method: string,
  [plugin, collection, id]: (string | undefined)[],
  b: Record<string, unknown>,
  who: { user: string; functions: string[] },
  how: { acl: boolean; adminOverride: boolean },
): Reply {
  const user = who.user;
  const visible = (d: FakeDoc) => docAccess(d, who).read;
  const row = (d: FakeDoc) => ({ id: d.id, body: d.body, acl: d.acl, revision: d.revision, updatedAt: d.updatedAt, owner: d.owner, canEdit: docAccess(d, who).edit });
  if (!collection) return method === "GET" ? { body: { revision: store.revisionOf(plugin!) } } : { status: 405, body: { error: "method not allowed" } };
  if (!id) return method === "GET" ? { body: { items: store.list(plugin!, collection).filter(visible).map(row) } } : { status: 405, body: { error: "method not allowed" } };
  const refused = store.refuse.get(`${plugin}/${collection}/${id}`);
  if (refused) return { status: refused, body: { error: "refused by the store" } };
  const doc = store.get(plugin!, collection, id);
  if (how.acl) {
    if (method !== "PUT") return { status: 405, body: { error: "method not allowed" } };
    if (!doc) return { status: 404, body: { error: "not found" } };
    if (doc.owner !== user) return { status: 403, body: { error: "only the owner changes who may see it" } };
    return { body: row(store.put(plugin!, collection, id, doc.body, { acl: b })) };
  }
  if (method === "GET") return doc && visible(doc) ? { body: row(doc) } : { status: 404, body: { error: "not found" } };
  if (method === "PUT") {
    if (doc && !visible(doc)) return { status: 403, body: { error: "not yours" } };
    if (doc && !docAccess(doc, who).edit) return { status: 403, body: { error: "read only for you" } };
    if (b.ifRevision !== undefined && b.ifRevision !== null && doc && Number(b.ifRevision) !== doc.revision) {
      return { status: 412, body: { error: "revision changed", current: row(doc) } };
    }
    const body = (b.body && typeof b.body === "object" ? b.body : {}) as Record<string, unknown>;
    // Only the owner says who may see a document: anyone else's save keeps
    // its access record (the acl route refuses them outright).
    const acl = doc && doc.owner !== user ? doc.acl : (b.acl as Record<string, unknown> | undefined);
    return { body: row(store.put(plugin!, collection, id, body, { acl, owner: user })) };
  }
  if (method === "DELETE") {
    if (!doc) return { status: 404, body: { error: "not found" } };
    if (!docAccess(doc, who).edit && !how.adminOverride) return { status: 403, body: { error: "not yours" } };
    store.remove(plugin!, collection, id);
    return { status: 204 };
  }
  return { status: 405, body: { error: "method not allowed" } };
}

// Two-step sign-in: enrolling hands out the secret, confirming with the
// authenticator's code turns it on and answers eight recovery codes; a
// step-up check takes the code or one unused recovery code.
function makeMfa(): FakeMfa & {
  summary(user: string): { enrolled: boolean; verifiedRecently: boolean; required: boolean; graceEndsAt: number | null } | null;
  route(method: string, rest: string, b: Record<string, unknown>, user: string): Reply;
} {
  const accounts = new Map<string, FakeMfaAccount>();
  const of = (user: string) => {
    let a = accounts.get(user);
    if (!a) accounts.set(user, (a = { enrolled: false, enrolledAt: null, required: false, graceEndsAt: null, recoveryCodes: [], verifiedAt: null, pending: false }));
    return a;
  };
  const fresh = () => Array.from({ length: 8 }, () => `${randomBytes(2).toString("hex")}-${randomBytes(2).toString("hex")}`);
  const wrong: Reply = { status: 400, body: { error: "wrong code", code: "mfa_invalid_code" } };
  const notSetUp: Reply = { status: 400, body: { error: "two-step sign-in is not set up", code: "mfa_not_set_up" } };
  const state: ReturnType<typeof makeMfa> = {
    code: "123456",
    secret: "JBSWY3DPEHPK3PXP",
    accounts,
    of,
    summary(user) {
      const a = accounts.get(user);
      if (!a) return null;
      const verifiedRecently = a.verifiedAt !== null && Date.now() - a.verifiedAt < 12 * 3600_000;
      return { enrolled: a.enrolled, verifiedRecently, required: a.required, graceEndsAt: a.graceEndsAt };
    },
    route(method, rest, b, user) {
      const a = of(user);
      if (method === "GET" && rest === "") {
        return { body: { enrolled: a.enrolled, enrolledAt: a.enrolledAt, required: a.required, graceEndsAt: a.graceEndsAt, recoveryCodesLeft: a.enrolled ? a.recoveryCodes.length : null } };
      }
      if (method !== "POST") return { status: 405, body: { error: "method not allowed" } };
      const codeOk = b.code === state.code;
      if (rest === "/enroll") {
        if (a.enrolled) return { status: 409, body: { error: "two-step sign-in is already on", code: "mfa_already_on" } };
        a.pending = true;
        return { body: { otpauthUri: `otpauth://totp/Tovel:${encodeURIComponent(user)}?secret=${state.secret}&issuer=Tovel`, secret: state.secret } };
      }
      if (rest === "/confirm") {
        if (!a.pending) return notSetUp;
        if (!codeOk) return wrong;
        Object.assign(a, { enrolled: true, pending: false, enrolledAt: Date.now(), verifiedAt: Date.now(), recoveryCodes: fresh() });
        return { body: { recoveryCodes: a.recoveryCodes } };
      }
      if (!a.enrolled) return notSetUp;
      if (rest === "/verify") {
        const used = typeof b.recoveryCode === "string" ? a.recoveryCodes.indexOf(b.recoveryCode) : -1;
        if (!codeOk && used < 0) return wrong;
        if (used >= 0) a.recoveryCodes.splice(used, 1);
        a.verifiedAt = Date.now();
        return { status: 204 };
      }
      if (!codeOk) return wrong;
      if (rest === "/recovery-codes") {
        a.recoveryCodes = fresh();
        return { body: { recoveryCodes: a.recoveryCodes } };
      }
      if (rest === "/disable") {
        if (a.required) return { status: 403, body: { error: "your roles need two-step sign-in", code: "mfa_required" } };
        Object.assign(a, { enrolled: false, enrolledAt: null, recoveryCodes: [], verifiedAt: null });
        return { status: 204 };
      }
      return { status: 404, body: { error: "not found" } };
    },
  };
  return state;
}

// Workspaces: the list answers `items`; a new one gets an id and its maker.
let nextWorkspace = 1;
function workspaceRoute(list: Record<string, unknown>[], method: string, id: string | undefined, b: Record<string, unknown>, user: string): Reply {
  if (!id) {
    if (method === "GET") return { body: { items: list } };
    if (method !== "POST") return { status: 405, body: { error: "method not allowed" } };
    const w = { ...b, id: `ws-${nextWorkspace++}`, createdBy: user, createdAt: Date.now() };
    list.push(w);
    return { status: 201, body: w };
  }
  const at = list.findIndex((w) => w.id === id);
  if (at < 0) return { status: 404, body: { error: "no such workspace" } };
  if (method === "GET") return { body: list[at] };
  if (method === "PUT") return { body: Object.assign(list[at], b, { id }) };
  if (method === "DELETE") {
    list.splice(at, 1);
    return { status: 204 };
  }
  return { status: 405, body: { error: "method not allowed" } };
}

// References between documents of the plug-in data store: the list for a
// document answers `items` (either end), and resolving an end answers its
// `state` (ok, locked, tombstoned, missing) with the `target` document.
let nextRef = 1;
function refsRoute(refs: FakeRef[], store: FakePluginData, method: string, path: string, q: URLSearchParams, b: Record<string, unknown>, user: string, functionsOf: (user: string) => string[]): Reply {
  if (method === "POST" && path === "/v1/refs") {
    const keys = ["fromPlugin", "fromCollection", "fromDocId", "toPlugin", "toCollection", "toDocId"] as const;
    if (keys.some((k) => typeof b[k] !== "string" || !b[k])) return { status: 400, body: { error: `${keys.join(", ")} are needed` } };
    const ref = { id: `ref-${nextRef++}`, kind: typeof b.kind === "string" ? b.kind : "embed", ...Object.fromEntries(keys.map((k) => [k, b[k] as string])) } as FakeRef;
    refs.push(ref);
    return { status: 201, body: ref };
  }
  if (method === "GET" && path === "/v1/refs/for-doc") {
    const [p, c, id] = [q.get("plugin"), q.get("collection"), q.get("id")];
    const here = (r: FakeRef) => (r.fromPlugin === p && r.fromCollection === c && r.fromDocId === id) || (r.toPlugin === p && r.toCollection === c && r.toDocId === id);
    return { body: { items: refs.filter(here) } };
  }
  if (method === "POST" && path === "/v1/refs/resolve") {
    const items = (Array.isArray(b.items) ? b.items : []).map((it: { id?: unknown; end?: unknown }) => {
      const ref = refs.find((r) => r.id === it?.id);
      if (!ref) return { state: "missing" };
      const [p, c, id] = it.end === "from" ? [ref.fromPlugin, ref.fromCollection, ref.fromDocId] : [ref.toPlugin, ref.toCollection, ref.toDocId];
      const doc = store.get(p, c, id);
      if (!doc) return { state: "missing" };
      const access = docAccess(doc, { user, functions: functionsOf(user) });
      if (!access.read) return { state: "locked" };
      if (doc.body.deletedAt) return { state: "tombstoned" };
      return { state: "ok", target: { docId: id, collection: c, body: doc.body, canEdit: access.edit } };
    });
    return { body: { items } };
  }
  const one = /^\/v1\/refs\/([^/]+)$/.exec(path);
  if (one && method === "DELETE") {
    const at = refs.findIndex((r) => r.id === decodeURIComponent(one[1]));
    if (at < 0) return { status: 404, body: { error: "no such reference" } };
    refs.splice(at, 1);
    return { status: 204 };
  }
  return { status: 404, body: { error: "not found" } };
}

function startRealtime(http: FakeHttp, tokens: Map<string, string>): FakeRealtime {
  const wss = new WebSocketServer({ noServer: true });
  const rooms = new Map<string, Map<WebSocket, string>>();
  const state: FakeRealtime = {
    received: [],
    connections: 0,
    restart() {
      for (const c of wss.clients) c.terminate();
      rooms.clear();
    },
  };
  const presence = (room: string) => {
    const m = rooms.get(room);
    const members = [...new Set(m?.values() ?? [])].sort();
    for (const c of m?.keys() ?? []) c.send(JSON.stringify({ type: "presence", room, members }));
    return members;
  };
  http.server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url ?? "/", "http://fake");
    const user = tokens.get(url.searchParams.get("token") ?? "");
    if (url.pathname !== "/v1/realtime/ws" || !user) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      state.connections++;
      ws.on("message", (raw) => {
        let m: Record<string, unknown>;
        try {
          m = JSON.parse(String(raw));
        } catch {
          return;
        }
        state.received.push({ user, message: m });
        const room = String(m.room ?? "");
        if (m.type === "join") {
          if (!rooms.has(room)) rooms.set(room, new Map());
          rooms.get(room)!.set(ws, user);
          const members = [...new Set(rooms.get(room)!.values())].sort();
          ws.send(JSON.stringify({ type: "joined", room, members }));
          presence(room);
        } else if (m.type === "leave") {
          rooms.get(room)?.delete(ws);
          presence(room);
        } else if (m.type === "send" || m.type === "typing") {
          const out = m.type === "send"
            ? { type: "message", room, from: user, data: m.data, at: Date.now() }
            : { type: "typing", room, from: user, typing: m.typing === true, at: Date.now() };
          for (const c of rooms.get(room)?.keys() ?? []) if (c !== ws) c.send(JSON.stringify(out));
        }
      });
      ws.on("close", () => {
        for (const [room, m] of rooms) if (m.delete(ws)) presence(room);
      });
    });
  });
  const close = http.close;
  http.close = async () => {
    for (const c of wss.clients) c.terminate();
    wss.close();
    await close();
  };
  return state;
}

// ---- Company Admin's routes

// What the admin routes hold: the roster and its lists as the server
// keeps them. `functions: null` stands for a server without the roles
// update (404 on its routes); a list name in `failing` answers 500.
// `mfa` holds the logins enrolled in two-step sign-in (the directory's
// `mfa`); `controls` is what the security controls answer.
export interface FakeAdminData {
  profiles: Record<string, unknown>[];
  teams: Record<string, unknown>[];
  subTeams: Record<string, unknown>[];
  categories: Record<string, unknown>[];
  tags: Record<string, unknown>[];
  ranks: Record<string, unknown>[];
  skillCategories: Record<string, unknown>[];
  skills: Record<string, unknown>[];
  settings: Record<string, unknown>;
  functions: Record<string, string[]> | null;
  migration: Record<string, unknown> | null;
  vault: Map<string, Record<string, unknown>>;
  ledger: Record<string, unknown>[];
  contracts: Map<string, { id: string; filename: string; version: number; current: boolean; uploadedAt: number; bytes: Buffer }[]>;
  mfa: Set<string>;
  controls: Record<string, unknown>;
  failing: Set<string>;
}

export function seedAdmin(team: FakeTeamServer, seed: Partial<FakeAdminData> = {}): FakeAdminData {
  const d: FakeAdminData = {
    profiles: [],
    teams: [],
    subTeams: [],
    categories: [],
    tags: [],
    ranks: [],
    skillCategories: [],
    skills: [],
    settings: {},
    functions: {},
    migration: null,
    vault: new Map(),
    ledger: [],
    contracts: new Map(),
    mfa: new Set(),
    controls: { mfaGraceDays: 14 },
    failing: new Set(),
    ...seed,
  };
  // One roster and one skills list for every route that answers them.
  team.profiles.splice(0, team.profiles.length, ...d.profiles);
  d.profiles = team.profiles;
  team.skills.splice(0, team.skills.length, ...d.skills);
  d.skills = team.skills;
  team.subTeams.splice(0, team.subTeams.length, ...d.subTeams);
  d.subTeams = team.subTeams;
  const lists: Record<string, () => unknown> = {
    "/v1/profiles": () => d.profiles,
    "/v1/teams": () => d.subTeams,
    // A team answers how many people are placed on it or its sub-teams
    // (a seeded count stands for people the roster does not show).
    "/v1/admin/teams": () =>
      d.teams.map((t) => ({
        memberCount: d.profiles.filter((p) => p.teamId === t.id || (Array.isArray(t.subTeamIds) && t.subTeamIds.includes(p.subTeamId))).length,
        ...t,
      })),
    "/v1/admin/categories": () => d.categories,
    "/v1/admin/tags": () => d.tags,
    // A skill level answers how many people hold it as their overall level.
    "/v1/admin/ranks": () => d.ranks.map((l) => ({ ...l, memberCount: d.profiles.filter((p) => p.overallTier === l.id).length })),
    "/v1/admin/skill-categories": () => d.skillCategories,
    "/v1/admin/skills": () => d.skills,
    "/v1/settings": () => d.settings,
    "/v1/directory": () =>
      d.profiles.map((p) => ({ id: p.id, displayName: p.displayName, mfa: d.mfa.has(String(p.id)), ...(d.functions ? { functions: d.functions[String(p.id)] ?? [] } : {}) })),
    "/v1/team-directory": () => d.teams,
  };
  const profile = (id: string) => d.profiles.find((p) => p.id === id);
  team.routes.push((r) => {
    const path = decodeURIComponent(r.path.split("?")[0]);
    const b = (r.json ?? {}) as Record<string, unknown>;
    if (!team.tokens.has((r.headers.authorization ?? "").replace(/^Bearer /, ""))) return undefined;
    if (d.failing.has(path)) return { status: 500, body: { error: "the list broke" } };
    if (r.method === "GET" && lists[path]) return { body: lists[path]() };
    // A person's own skills as the profile reads them: the skill's label,
    // its group's label and the level's name (none when unrated).
    if (r.method === "GET" && path === "/v1/me/skills") {
      const me = team.tokens.get((r.headers.authorization ?? "").replace(/^Bearer /, ""));
      const label = (list: Record<string, unknown>[], id: unknown, key: string) => (list.find((x) => x.id === id)?.[key] as string | undefined) ?? null;
      return {
        body: d.skills
          .filter((x) => x.username === me)
          .map((x) => ({ tag: x.tag, label: label(d.tags, x.tag, "label") ?? x.tag, categoryLabel: label(d.skillCategories, x.kind, "label") ?? "", tierName: label(d.ranks, x.tier, "name") })),
      };
    }
    if (r.method === "POST" && path === "/v1/users") {
      if (profile(String(b.username))) return { status: 409, body: { error: "username taken" } };
      d.profiles.push({ id: b.username, displayName: b.displayName, title: b.title ?? null, role: "member" });
      return { status: 201, body: { username: b.username } };
    }
    let m = /^\/v1\/admin\/talent\/([^/]+)$/.exec(path);
    if (m && r.method === "PUT") {
      const p = profile(m[1]);
      if (!p) return { status: 404, body: { error: "no such person" } };
      const { medical, emergencyContacts, ...rest } = b;
      Object.assign(p, rest);
      if (medical !== undefined || emergencyContacts !== undefined) d.vault.set(m[1], { medical, emergencyContacts });
      return { body: p };
    }
    m = /^\/v1\/profiles\/([^/]+)$/.exec(path);
    if (m && m[1] !== "me" && r.method === "PUT") {
      const p = profile(m[1]);
      if (!p) return { status: 404, body: { error: "no such person" } };
      Object.assign(p, b);
      return { body: p };
    }
    m = /^\/v1\/users\/([^/]+)$/.exec(path);
    if (m && r.method === "DELETE") {
      const at = d.profiles.findIndex((p) => p.id === m![1]);
      if (at < 0) return { status: 404, body: { error: "no such person" } };
      d.profiles.splice(at, 1);
      d.skills.splice(0, d.skills.length, ...d.skills.filter((x) => x.username !== m![1]));
      team.users.delete(m[1]);
      for (const [t, u] of team.tokens) if (u === m[1]) team.tokens.delete(t);
      return { status: 204 };
    }
    m = /^\/v1\/profiles\/([^/]+)\/(reset-password|rename)$/.exec(path);
    if (m && r.method === "POST") {
      const p = profile(m[1]);
      if (!p) return { status: 404, body: { error: "no such person" } };
      const account = team.users.get(m[1]);
      if (m[2] === "reset-password") {
        const pw = String(b.newPassword ?? "");
        if (pw.trim().length < 4) return { status: 400, body: { error: "password too short" } };
        if (account) Object.assign(account, { password: pw, mustChangePassword: true });
        return { status: 204 };
      }
      const next = String(b.newUsername ?? "").trim().toLowerCase();
      if (!next.includes("@")) return { status: 400, body: { error: "not an email" } };
      if (profile(next)) return { status: 409, body: { error: "username taken" } };
      p.id = next;
      for (const x of d.skills) if (x.username === m[1]) x.username = next;
      if (d.functions && d.functions[m[1]]) {
        d.functions[next] = d.functions[m[1]];
        delete d.functions[m[1]];
      }
      if (account) {
        team.users.delete(m[1]);
        team.users.set(next, Object.assign(account, { username: next }));
      }
      // A new login signs the person out everywhere.
      for (const [t, u] of team.tokens) if (u === m[1]) team.tokens.delete(t);
      return { body: p };
    }
    m = /^\/v1\/admin\/talent\/([^/]+)\/skills(?:\/([^/]+)(\/tier)?)?$/.exec(path);
    if (m) {
      if (!profile(m[1])) return { status: 404, body: { error: "no such person" } };
      const own = (tag: unknown) => d.skills.find((x) => x.username === m![1] && x.tag === tag);
      if (r.method === "GET" && !m[2]) return { body: d.skills.filter((x) => x.username === m![1]) };
      if (r.method === "PUT" && !m[2]) {
        if (typeof b.tag !== "string" || !b.tag) return { status: 400, body: { error: "tag required" } };
        const had = own(b.tag);
        if (had) return { body: Object.assign(had, { kind: b.category }) };
        const row = { username: m[1], tag: b.tag, kind: b.category, tier: null, addedAt: Date.now() };
        d.skills.push(row);
        return { status: 201, body: row };
      }
      const had = m[2] ? own(m[2]) : undefined;
      if (!had) return { status: 404, body: { error: "no such skill" } };
      if (r.method === "PUT" && m[3]) return { body: Object.assign(had, { tier: b.tier }) };
      if (r.method === "DELETE" && !m[3]) {
        d.skills.splice(d.skills.indexOf(had), 1);
        return { status: 204 };
      }
      return { status: 405, body: { error: "method not allowed" } };
    }
    m = /^\/v1\/admin\/users\/([^/]+)\/mfa\/reset$/.exec(path);
    if (m && r.method === "POST") {
      if (!profile(m[1])) return { status: 404, body: { error: "no such person" } };
      d.mfa.delete(m[1]);
      return { status: 204 };
    }
    m = /^\/v1\/admin\/talent\/([^/]+)\/vault$/.exec(path);
    if (m && r.method === "GET") {
      const v = d.vault.get(m[1]);
      return v ? { body: { username: m[1], ...v } } : { status: 404, body: { error: "no vault record" } };
    }
    if (path === "/v1/admin/vault/ledger") {
      if (r.method === "POST") {
        d.ledger.unshift({ id: String(d.ledger.length + 1), target: b.target, action: b.action, detail: b.detail, actor: team.tokens.get((r.headers.authorization ?? "").replace(/^Bearer /, "")), at: Date.now() });
        return { status: 201, body: {} };
      }
      const who = new URLSearchParams(r.path.split("?")[1] ?? "").get("username");
      return { body: d.ledger.filter((l) => !who || l.target === who) };
    }
    m = /^\/v1\/admin\/talent\/([^/]+)\/contracts(?:\/([^/]+)\/download)?$/.exec(path);
    if (m) {
      const list = d.contracts.get(m[1]) ?? [];
      if (r.method === "GET" && !m[2]) return { body: list.map(({ bytes: _b, ...c }) => c) };
      if (r.method === "POST" && !m[2]) {
        const filename = new URLSearchParams(r.path.split("?")[1] ?? "").get("filename");
        if (!filename) return { status: 400, body: { error: "filename required" } };
        for (const c of list) c.current = false;
        const c = { id: `ct-${nextAdminId++}`, filename, version: list.reduce((v, x) => Math.max(v, x.version), 0) + 1, current: true, uploadedAt: Date.now(), bytes: r.body };
        d.contracts.set(m[1], [...list, c]);
        const { bytes: _b, ...row } = c;
        return { status: 201, body: row };
      }
      if (r.method === "GET") {
        const c = list.find((x) => x.id === m![2]);
        return c ? { body: c.bytes, headers: { "content-type": "text/html" } } : { status: 404, body: { error: "no contract" } };
      }
    }
    if (path === "/v1/admin/functions" || path.startsWith("/v1/admin/functions/") || path.startsWith("/v1/admin/roles/migration-report")) {
      if (d.functions === null) return { status: 404, body: { error: "not found" } };
      if (path === "/v1/admin/roles/migration-report") return d.migration ? { body: d.migration } : { status: 404, body: { error: "no report" } };
      if (path === "/v1/admin/roles/migration-report/accept" && r.method === "POST") {
        if (!d.migration) return { status: 404, body: { error: "no report" } };
        const ids = new Set(Array.isArray(b.ids) ? b.ids.map(String) : []);
        const status = b.action === "keep" ? "kept" : "accepted";
        for (const it of (d.migration.items as Record<string, unknown>[] | undefined) ?? []) if (ids.has(String(it.id))) it.status = status;
        return { body: d.migration };
      }
      if (r.method === "GET") return { body: Object.entries(d.functions).map(([username, functions]) => ({ username, functions })) };
      d.functions[path.slice("/v1/admin/functions/".length)] = (b.functions as string[]) ?? [];
      return { body: {} };
    }
    if (path === "/v1/admin/security/controls") {
      if (r.method === "PUT") Object.assign(d.controls, b);
      return { body: d.controls };
    }
    return undefined;
  });
  team.routes.push((r) => (team.tokens.has((r.headers.authorization ?? "").replace(/^Bearer /, "")) ? organisationRoute(d, r) : undefined));
  return d;
}

// Changes to teams, sub-teams, categories and the skill definitions,
// answered as the server does: conflicts (409) while people are placed.
let nextAdminId = 1;
function organisationRoute(d: FakeAdminData, r: LoggedRequest): Reply | undefined {
  type Row = Record<string, unknown>;
  const path = decodeURIComponent(r.path.split("?")[0]);
  const method = r.method;
  const b = (r.json ?? {}) as Row;
  const notFound: Reply = { status: 404, body: { error: "not found" } };
  const placed = (key: string, id: string | undefined) => d.profiles.some((p) => p[key] === id);
  const crud = (list: Row[], prefix: string, id: string | undefined, record: Row): Reply | undefined => {
    if (!id && method === "POST") {
      const row = { id: `${prefix}-${nextAdminId++}`, ...record };
      list.push(row);
      return { status: 201, body: row };
    }
    const at = list.findIndex((x) => x.id === id);
    if (!id || (method !== "PUT" && method !== "DELETE")) return undefined;
    if (at < 0) return notFound;
    if (method === "PUT") return { body: Object.assign(list[at], record) };
    list.splice(at, 1);
    return { status: 204 };
  };
  let m: RegExpExecArray | null;
  if ((m = /^\/v1\/(admin\/)?teams\/([^/]+)\/lead$/.exec(path)) && method === "PUT") {
    const t = (m[1] ? d.teams : d.subTeams).find((x) => x.id === m![2]);
    if (!t) return notFound;
    t.leadUsername = b.username || null;
    return { body: t };
  }
  if ((m = /^\/v1\/admin\/teams\/([^/]+)\/sub\/([^/]+)$/.exec(path))) {
    const t = d.teams.find((x) => x.id === m![1]);
    if (!t) return notFound;
    const subs = (t.subTeamIds as string[] | undefined) ?? [];
    if (method === "DELETE" && placed("subTeamId", m[2])) return { status: 409, body: { error: "sub-team has people" } };
    t.subTeamIds = method === "PUT" ? [...new Set([...subs, m[2]])] : subs.filter((x) => x !== m![2]);
    return { body: t };
  }
  if ((m = /^\/v1\/admin\/teams(?:\/([^/]+))?$/.exec(path))) {
    if (method === "DELETE" && placed("teamId", m[1])) return { status: 409, body: { error: "team has members" } };
    return crud(d.teams, "team", m[1], method === "POST" ? { subTeamIds: [], ...b } : b);
  }
  if ((m = /^\/v1\/teams(?:\/([^/]+))?$/.exec(path))) return crud(d.subTeams, "sub", m[1], b);
  if (path === "/v1/admin/categories/defaults" && method === "POST") {
    const kinds = [["permanent", "Permanent"], ["fixed_term", "Fixed Term"], ["part_time", "Part-Time"], ["intern", "Intern"], ["freelancer", "Freelancer"], ["external_partner", "External Partner"]];
    const added = kinds.filter(([k]) => !d.categories.some((c) => c.kind === k)).map(([kind, name]) => ({ id: `cat-${nextAdminId++}`, name, kind }));
    d.categories.push(...added);
    return { body: { added: added.map((c) => c.name) } };
  }
  if ((m = /^\/v1\/admin\/categories(?:\/([^/]+))?$/.exec(path))) {
    if (method === "DELETE" && placed("talentCategoryId", m[1])) return { status: 409, body: { error: "category in use" } };
    return crud(d.categories, "cat", m[1], b);
  }
  if (path === "/v1/admin/ranks/reorder" && method === "PUT") {
    const ids = Array.isArray(b.ids) ? (b.ids as string[]) : [];
    d.ranks = ids.map((id) => d.ranks.find((x) => x.id === id)).filter((x): x is Row => !!x);
    return { body: d.ranks };
  }
  if ((m = /^\/v1\/admin\/ranks(?:\/([^/]+))?$/.exec(path))) return crud(d.ranks, "rank", m[1], b);
  if ((m = /^\/v1\/admin\/skill-categories(?:\/([^/]+))?$/.exec(path))) return crud(d.skillCategories, "group", m[1], b);
  if ((m = /^\/v1\/admin\/tags(?:\/([^/]+))?$/.exec(path))) return crud(d.tags, "tag", m[1], method === "POST" ? { label: b.label, kind: b.category } : b);
  if (path === "/v1/settings" && method === "PUT") {
    Object.assign(d.settings, b);
    return { body: d.settings };
  }
  return undefined;
}

// ---- Company Admin's chip and security routes

// What a company server holds for its chips and security: the registry,
// each chip's access (a missing entry answers the chip's `accessLevel` in
// the new format), the audiences, the usage rows (`metrics: null` is a
// server that collects none: 404), and the security answers. A path in
// `failing` answers 500. Tried before the other admin routes.
export interface FakeChipsData {
  plugins: Record<string, unknown>[];
  access: Map<string, Record<string, unknown>>;
  pluginGroups: Map<string, string[]>;
  demoGroup: string[];
  deployGroups: { id: string; name: string; members: string[] }[];
  sideload: Record<string, unknown>[];
  modules: Record<string, unknown>[];
  userState: Record<string, unknown>[];
  metrics: { rows: Record<string, unknown>[]; sinceDay: string } | null;
  controls: Record<string, unknown>;
  sessions: Record<string, unknown>[];
  revoked: number;
  webhookAnswer: Record<string, unknown>;
  exportBundle: Record<string, unknown>;
  installed: { name: string; filename: string; bytes: Buffer }[];
  failing: Set<string>;
}

export function seedChips(team: FakeTeamServer, seed: Partial<FakeChipsData> = {}): FakeChipsData {
  const d: FakeChipsData = {
    plugins: [],
    access: new Map(),
    pluginGroups: new Map(),
    demoGroup: [],
    deployGroups: [],
    sideload: [],
    modules: [],
    userState: [],
    metrics: { rows: [], sinceDay: "2026-12-01" },
    controls: { sessionTimeoutMins: 30, logRetentionDays: 90, nightlyBackup: false, webhookUrl: "", mfaGraceDays: 14 },
    sessions: [],
    revoked: 0,
    webhookAnswer: { ok: true },
    exportBundle: { profiles: [], logs: [] },
    installed: [],
    failing: new Set(),
    ...seed,
  };
  // The catalogue is the server's own: its on/off and config routes change it.
  team.modules.splice(0, team.modules.length, ...d.modules);
  d.modules = team.modules;
  let next = 1;
  const plugin = (id: string) => d.plugins.find((p) => p.id === id);
  const bump = (v: unknown) => {
    const parts = String(v || "0.0.0").split(".").map((x) => Number(x) || 0);
    parts[parts.length - 1]++;
    return parts.join(".");
  };
  team.routes.unshift((r) => {
    const [rawPath, qs = ""] = r.path.split("?");
    const path = decodeURIComponent(rawPath);
    const q = new URLSearchParams(qs);
    const b = (r.json ?? {}) as Record<string, unknown>;
    if (!team.tokens.has((r.headers.authorization ?? "").replace(/^Bearer /, ""))) return undefined;
    if (d.failing.has(path)) return { status: 500, body: { error: "the server broke" } };
    const M = r.method;
    if (M === "GET" && path === "/v1/admin/plugins") return { body: d.plugins };
    if (M === "POST" && path === "/v1/admin/plugins/install") {
      const name = q.get("name") ?? "";
      const id = name.toLowerCase().replace(/[^a-z0-9]+/g, "-") || `chip-${next++}`;
      d.installed.push({ name, filename: q.get("filename") ?? "", bytes: r.body });
      d.plugins.push({ id, name, stage: "loaded", version: "0.1.0", history: [], suspended: false, core: false, updatedAt: Date.now() });
      return { status: 201, body: { id } };
    }
    let m = /^\/v1\/admin\/plugins\/([^/]+)(?:\/([a-z-]+))?$/.exec(path);
    if (m) {
      const p = plugin(m[1]);
      if (!p) return { status: 404, body: { error: "no such chip" } };
      const what = m[2] ?? "";
      if (M === "DELETE" && !what) {
        d.plugins = d.plugins.filter((x) => x !== p);
        return { status: 204 };
      }
      if (M === "PUT" && what === "stage") {
        if (p.suspended) return { status: 409, body: { error: "The chip is suspended" } };
        if (b.stage === "live" && p.pendingVersion) {
          p.history = [...((p.history as string[]) ?? []), p.version];
          p.version = p.pendingVersion;
          p.pendingVersion = null;
        }
        p.stage = b.stage;
        return { body: p };
      }
      if (M === "POST" && (what === "suspend" || what === "resume")) {
        p.suspended = what === "suspend";
        return { body: p };
      }
      if (M === "POST" && what === "build") {
        p.pendingVersion = bump(p.pendingVersion ?? p.version);
        return { body: { pendingVersion: p.pendingVersion, filename: q.get("filename"), size: r.body.length } };
      }
      if (M === "PUT" && what === "version") {
        p.history = [...((p.history as string[]) ?? []).filter((v) => v !== b.version), p.version];
        if (p.pendingVersion === b.version) p.pendingVersion = null;
        p.version = b.version;
        return { body: p };
      }
      if (what === "access") {
        if (M === "GET") return { body: d.access.get(m[1]) ?? { level: p.accessLevel ?? "everyone", teamIds: [], subTeamIds: [], usernames: [], functionRoles: [] } };
        d.access.set(m[1], b);
        return { body: b };
      }
      if (what === "deploy-groups") {
        if (M === "GET") return { body: { groupIds: d.pluginGroups.get(m[1]) ?? [] } };
        d.pluginGroups.set(m[1], (b.groupIds as string[]) ?? []);
        return { body: { groupIds: d.pluginGroups.get(m[1]) } };
      }
    }
    if (path === "/v1/admin/demo-group" || path.startsWith("/v1/admin/demo-group/")) {
      if (M === "GET") return { body: d.demoGroup };
      if (M === "POST" && path.endsWith("/clear")) d.demoGroup = [];
      else if (M === "POST") d.demoGroup = [...new Set([...d.demoGroup, String(b.username)])];
      else if (M === "DELETE") d.demoGroup = d.demoGroup.filter((u) => u !== path.slice("/v1/admin/demo-group/".length));
      return { body: {} };
    }
    m = /^\/v1\/admin\/deploy-groups(?:\/([^/]+))?(?:\/members(?:\/([^/]+))?)?$/.exec(path);
    if (m) {
      const view = (g: FakeChipsData["deployGroups"][number]) => ({ id: g.id, name: g.name, memberCount: g.members.length });
      if (!m[1]) {
        if (M === "GET") return { body: d.deployGroups.map(view) };
        const g = { id: `g${next++}`, name: String(b.name), members: [] as string[] };
        d.deployGroups.push(g);
        return { status: 201, body: view(g) };
      }
      const g = d.deployGroups.find((x) => x.id === m![1]);
      if (!g) return { status: 404, body: { error: "no such group" } };
      if (path.includes("/members")) {
        if (M === "GET") return { body: g.members };
        if (M === "POST") g.members = [...new Set([...g.members, String(b.username)])];
        if (M === "DELETE") g.members = g.members.filter((u) => u !== m![2]);
        return { body: {} };
      }
      if (M === "PUT") g.name = String(b.name);
      if (M === "DELETE") d.deployGroups = d.deployGroups.filter((x) => x !== g);
      return { body: {} };
    }
    // Everyone on the roster has a row: the seeded ones, then anyone added
    // since, who may not side-load until allowed (an admin always may).
    if (path === "/v1/admin/sideload-perms") {
      for (const p of team.profiles) {
        if (d.sideload.some((x) => x.username === p.id)) continue;
        d.sideload.push({ username: p.id, displayName: p.displayName ?? null, isAdmin: p.role === "admin", canSideload: p.role === "admin" });
      }
      if (M === "GET") return { body: d.sideload };
      const row = d.sideload.find((x) => x.username === b.username);
      if (row) row.canSideload = b.canSideload;
      return { body: {} };
    }
    if (M === "GET" && path === "/v1/modules/admin") return { body: { modules: d.modules, userState: d.userState } };
    m = /^\/v1\/modules\/([^/]+)$/.exec(path);
    if (m && M === "PUT") {
      let mod = d.modules.find((x) => x.id === m![1]);
      if (!mod) d.modules.push((mod = { id: m[1], enabled: true }));
      Object.assign(mod, b);
      return { body: mod };
    }
    if (M === "GET" && path === "/v1/plugin-metrics") {
      return d.metrics ? { body: d.metrics } : { status: 404, body: { error: "not found" } };
    }
    if (path === "/v1/admin/security/controls") {
      if (M === "GET") return { body: d.controls };
      Object.assign(d.controls, b);
      return { body: d.controls };
    }
    if (M === "GET" && path === "/v1/admin/security/sessions") return { body: d.sessions };
    if (M === "POST" && path === "/v1/admin/security/force-logout") return { body: { revoked: d.revoked } };
    if (M === "POST" && path === "/v1/admin/security/webhook-test") return { body: d.webhookAnswer };
    if (M === "GET" && path === "/v1/admin/security/export") return { body: d.exportBundle };
    return undefined;
  });
  return d;
}

// ---- Company Admin's System routes

// Published desktop builds, and the backup target and its runs (the chip
// list comes from `seedChips`). `failing` paths answer 500. Each upload keeps
// its bytes and headers so a test can check what went out.
export interface FakeSystemData {
  artifacts: { target: string; version: string; size: number; notes?: string }[];
  uploads: { target: string; version: string; bytes: Buffer; headers: Record<string, string> }[];
  backup: Record<string, unknown>;
  backupRun: Record<string, unknown>;
  restoreRun: Record<string, unknown>;
  failing: Set<string>;
}

export function seedSystem(team: FakeTeamServer, seed: Partial<FakeSystemData> = {}): FakeSystemData {
  const d: FakeSystemData = {
    artifacts: [],
    uploads: [],
    backup: {},
    backupRun: { dbBytes: 2048, blobsUploaded: 3, blobsSkipped: 7, blobsTotal: 10, bytesUploaded: 4096, tookMs: 12 },
    restoreRun: { blobsRestored: 10, dbBytes: 2048, targetDb: "/tmp/restore/tovel-server.db" },
    failing: new Set(),
    ...seed,
  };
  team.routes.push((r) => {
    const path = decodeURIComponent(r.path.split("?")[0]);
    const signedIn = team.tokens.has((r.headers.authorization ?? "").replace(/^Bearer /, ""));
    const ours = path.startsWith("/v1/app-update/") || path.startsWith("/v1/admin/backup/");
    if (!ours) return undefined;
    if (!signedIn) return { status: 401, body: { error: "sign in" } };
    if (d.failing.has(path)) return { status: 500, body: { error: "the server broke" } };
    if (r.method === "GET" && path === "/v1/app-update/artifacts") return { body: d.artifacts };
    let m = /^\/v1\/app-update\/artifacts\/([^/]+)\/([^/]+)$/.exec(path);
    if (m && r.method === "POST") {
      if (r.headers["x-tovel-password"] !== "pw") return { status: 403, body: { error: "Wrong password" } };
      d.uploads.push({ target: m[1], version: m[2], bytes: r.body, headers: r.headers });
      d.artifacts.push({ target: m[1], version: m[2], size: r.body.length });
      return { status: 201, body: { target: m[1], version: m[2], size: r.body.length } };
    }
    m = /^\/v1\/app-update\/artifacts\/([^/]+)\/([^/]+)\/notes$/.exec(path);
    if (m && r.method === "PUT") {
      const a = d.artifacts.find((x) => x.target === m![1] && x.version === m![2]);
      if (a) a.notes = String((r.json as { notes?: unknown })?.notes ?? "");
      return { body: {} };
    }
    if (path === "/v1/admin/backup/config") {
      if (r.method === "GET") return { body: d.backup };
      const b = (r.json ?? {}) as Record<string, unknown>;
      const { accessKey, secretKey, ...rest } = b;
      d.backup = { ...d.backup, ...rest, configured: !!rest.bucket, updatedBy: team.tokens.get((r.headers.authorization ?? "").replace(/^Bearer /, "")) };
      if (typeof accessKey === "string") d.backup.accessKeyHint = `${accessKey.slice(0, 2)}…${accessKey.slice(-2)}`;
      if (typeof secretKey === "string") d.backup.hasSecretKey = true;
      return { body: d.backup };
    }
    if (path === "/v1/admin/backup/run" && r.method === "POST") return { body: d.backupRun };
    if (path === "/v1/admin/backup/restore" && r.method === "POST") return { body: d.restoreRun };
    return undefined;
  });
  return d;
}
