// A fake cloud back end: e-mail code sign-in with rotating refresh tokens,
// remote procedures answered by seeded handlers, storage objects, signed
// URLs and resumable (tus) uploads. Every request is logged.
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { WebSocketServer, type WebSocket } from "ws";
import { startFakeHttp, type FakeHttp, type Handler, type LoggedRequest, type Reply } from "./fake-http";

export type RpcHandler = (args: Record<string, unknown>, req: LoggedRequest, user: string) => Reply | Promise<Reply>;
export interface FakeCloud extends FakeHttp {
  key: string;
  // Lifetime in seconds of tokens from a code sign-in and from a refresh.
  lifetimes: { signIn: number; refresh: number };
  rpc: Map<string, RpcHandler>;
  objects: Map<string, Buffer>;
  // Buckets whose objects anyone may read at "/storage/v1/object/public/…".
  publicBuckets: Set<string>;
  uploads: Map<string, { bucket: string; path: string; length: number; data: Buffer }>;
  routes: Handler[];
  codes: Map<string, string>;
  realtime: FakePhoenix;
  notifications: FakeCloudNotifications;
}

// The notification procedures, answered unless a test sets its own: the
// person's list, what was sent, and the muted chips per company.
export interface FakeCloudNotifications {
  items: Record<string, unknown>[];
  sent: Record<string, unknown>[];
  mutes: Map<string, string[]>;
}

// The realtime service's channel socket at "/realtime/v1/websocket": joins
// checked against the signed-in users' tokens, presence by key, broadcasts
// to the other members of a topic.
export interface FakePhoenix {
  received: Record<string, unknown>[];
  // Topics whose joins are refused, with the reason given.
  deny: Map<string, string>;
}

const b64url = (v: unknown) => Buffer.from(JSON.stringify(v)).toString("base64url");
// The company most cloud tests sign in to, as `my_companies` lists it.
export const paintShop = (role: string, setupCompleted = true) => ({
  org_id: "0f8fad5b-d9cb-469f-a165-70867728950e",
  name: "Paint Shop",
  slug: "paint",
  role,
  setup_completed: setupCompleted,
});

export function fakeJwt(claims: Record<string, unknown>): string {
  return `${b64url({ alg: "none", typ: "JWT" })}.${b64url(claims)}.sig`;
}

interface Session {
  userId: string;
  email: string;
  sessionId: string;
  refresh: string;
}

export async function startFakeCloud(seed: { rpc?: Record<string, RpcHandler> } = {}): Promise<FakeCloud> {
  const key = "publishable-test-key";
  const lifetimes = { signIn: 3600, refresh: 3600 };
  const notifications: FakeCloudNotifications = { items: [], sent: [], mutes: new Map() };
  const rpc = new Map(Object.entries({ ...notificationRpcs(notifications), ...(seed.rpc ?? {}) }));
  const objects = new Map<string, Buffer>();
  const publicBuckets = new Set<string>();
  const uploads = new Map<string, { bucket: string; path: string; length: number; data: Buffer }>();
  const routes: Handler[] = [];
  const codes = new Map<string, string>();
  const users = new Map<string, string>(); // email -> user id
  const byAccess = new Map<string, Session>();
  const byRefresh = new Map<string, Session>();

  const issue = (s: Session, lifetime: number) => {
    const now = Math.floor(Date.now() / 1000);
    const access = fakeJwt({ sub: s.userId, session_id: s.sessionId, aal: "aal1", exp: now + lifetime, n: randomBytes(4).toString("hex") });
    s.refresh = randomBytes(12).toString("hex");
    byAccess.set(access, s);
    byRefresh.set(s.refresh, s);
    return { access_token: access, refresh_token: s.refresh, expires_in: lifetime, token_type: "bearer", user: { id: s.userId, email: s.email } };
  };
  const session = (r: LoggedRequest) => byAccess.get((r.headers.authorization ?? "").replace(/^Bearer /, ""));

  let http: FakeHttp;
  let base = "";
  const builtIn = async (r: LoggedRequest): Promise<Reply | undefined> => {
    const [path, qs] = r.path.split("?");
    const q = new URLSearchParams(qs ?? "");
    const b = (r.json ?? {}) as Record<string, unknown>;
    const pub = /^\/storage\/v1\/object\/public\/(([^/]+)\/.+)$/.exec(path);
    if (r.method === "GET" && pub) {
      const data = publicBuckets.has(pub[2]) ? objects.get(decodeURIComponent(pub[1])) : undefined;
      return data ? { body: data, headers: { "content-type": "application/octet-stream" } } : { status: 400, body: { message: "Object not found" } };
    }
    // A signed address is its own credential: no key, no bearer.
    const signed = /^\/storage\/v1\/object\/sign\/(.+)$/.exec(path);
    if (r.method === "GET" && signed && q.get("token") === "signed") {
      const data = objects.get(decodeURIComponent(signed[1]));
      if (!data) return { status: 400, body: { message: "Object not found" } };
      const name = q.get("download");
      return {
        body: data,
        headers: { "content-type": "application/octet-stream", ...(name !== null ? { "content-disposition": `attachment; filename="${name}"` } : {}) },
      };
    }
    if (r.headers.apikey !== key) return { status: 401, body: { message: "no api key" } };
    if (r.method === "POST" && path === "/auth/v1/otp") return { body: {} };
    if (r.method === "POST" && path === "/auth/v1/verify") {
      const email = String(b.email);
      const want = codes.get(email) ?? "123456";
      if (b.token !== want) return { status: 403, body: { error_code: "otp_expired", msg: "Token has expired or is invalid" } };
      if (!users.has(email)) users.set(email, randomUUID());
      const s: Session = { userId: users.get(email)!, email, sessionId: randomUUID(), refresh: "" };
      return { body: issue(s, lifetimes.signIn) };
    }
    if (r.method === "POST" && path === "/auth/v1/token" && q.get("grant_type") === "refresh_token") {
      const s = byRefresh.get(String(b.refresh_token));
      if (!s) return { status: 400, body: { error_code: "refresh_token_not_found", msg: "Invalid Refresh Token" } };
      byRefresh.delete(s.refresh);
      return { body: issue(s, lifetimes.refresh) };
    }
    const s = session(r);
    if (!s) return { status: 401, body: { message: "JWT expired", code: "PGRST301" } };
    if (r.method === "POST" && path === "/auth/v1/logout") return { status: 204 };
    if (r.method === "GET" && path === "/auth/v1/user") return { body: { id: s.userId, email: s.email, factors: [] } };
    const m = /^\/rest\/v1\/rpc\/([a-z_][a-z0-9_]*)$/.exec(path);
    if (r.method === "POST" && m) {
      const h = rpc.get(m[1]);
      if (!h) return { status: 404, body: { code: "PGRST202", message: `no function ${m[1]}` } };
      return h((r.json ?? {}) as Record<string, unknown>, r, s.userId);
    }
    let o = /^\/storage\/v1\/object\/authenticated\/(.+)$/.exec(path);
    if (r.method === "GET" && o) {
      const data = objects.get(o[1]);
      return data ? { body: data, headers: { "content-type": "application/octet-stream" } } : { status: 400, body: { message: "Object not found" } };
    }
    o = /^\/storage\/v1\/object\/sign\/(.+)$/.exec(path);
    if (r.method === "POST" && o) return { body: { signedURL: `/object/sign/${o[1]}?token=signed` } };
    if (r.method === "POST" && path === "/storage/v1/upload/resumable") {
      const meta = Object.fromEntries(
        String(r.headers["upload-metadata"] ?? "").split(",").map((kv) => {
          const [k, v] = kv.split(" ");
          return [k, Buffer.from(v ?? "", "base64").toString()];
        }),
      );
      const id = randomBytes(9).toString("base64url");
      uploads.set(id, { bucket: meta.bucketName, path: meta.objectName, length: Number(r.headers["upload-length"]), data: Buffer.alloc(0) });
      return { status: 201, headers: { location: `/storage/v1/upload/resumable/${id}`, "tus-resumable": "1.0.0" } };
    }
    o = /^\/storage\/v1\/upload\/resumable\/([A-Za-z0-9_=.-]+)$/.exec(path);
    if (o) {
      const u = uploads.get(o[1]);
      if (!u) return { status: 404 };
      if (r.method === "HEAD") return { status: 200, headers: { "upload-offset": String(u.data.length) } };
      if (r.method === "PATCH") {
        u.data = Buffer.concat([u.data, r.body]);
        if (u.data.length >= u.length) objects.set(`${u.bucket}/${u.path}`, u.data);
        return { status: 204, headers: { "upload-offset": String(u.data.length) } };
      }
    }
    o = /^\/storage\/v1\/object\/(.+)$/.exec(path);
    if (r.method === "POST" && o) {
      if (objects.has(o[1]) && r.headers["x-upsert"] !== "true") return { status: 400, body: { statusCode: "409", error: "Duplicate", message: "The resource already exists" } };
      objects.set(o[1], r.body);
      return { body: { Key: o[1] } };
    }
    return undefined;
  };
  http = await startFakeHttp(async (r) => {
    for (const h of routes) {
      const reply = await h(r);
      if (reply) return reply;
    }
    return builtIn(r);
  });
  base = http.url;
  void base;
  const realtime = startPhoenix(http, key, (token) => byAccess.get(token)?.userId ?? null);
  return Object.assign(http, { key, lifetimes, rpc, objects, publicBuckets, uploads, routes, codes, realtime, notifications });
}

function notificationRpcs(n: FakeCloudNotifications): Record<string, RpcHandler> {
  const upTo = (a: Record<string, unknown>) => (x: Record<string, unknown>) =>
    Number(x.id) <= Number(a.p_up_to) && (!a.p_plugin || x.pluginId === a.p_plugin);
  const at = (a: Record<string, unknown>) => n.items.findIndex((x) => String(x.id) === String(a.p_id));
  return {
    notif_list: (a) => ({ body: n.items.filter((x) => Number(x.id) > Number(a.p_after ?? 0)).sort((x, y) => Number(y.id) - Number(x.id)) }),
    notif_mark_read: (a) => {
      for (const x of n.items.filter(upTo(a))) x.read = true;
      return { body: null };
    },
    notif_read_one: (a) => {
      if (at(a) >= 0) n.items[at(a)].read = true;
      return { body: null };
    },
    notif_dismiss: (a) => {
      if (at(a) >= 0) n.items.splice(at(a), 1);
      return { body: null };
    },
    notif_clear: (a) => {
      n.items = n.items.filter((x) => !upTo(a)(x));
      return { body: null };
    },
    notif_send: (a) => {
      n.sent.push(a);
      return { body: { id: n.sent.length } };
    },
    notif_mutes_get: (a) => ({ body: n.mutes.get(String(a.p_org)) ?? [] }),
    notif_mutes_set: (a) => {
      n.mutes.set(String(a.p_org), (a.p_plugins as string[]) ?? []);
      return { body: null };
    },
  };
}

function startPhoenix(http: FakeHttp, key: string, userOf: (token: string) => string | null): FakePhoenix {
  const wss = new WebSocketServer({ noServer: true });
  const state: FakePhoenix = { received: [], deny: new Map() };
  // topic -> socket -> presence key
  const topics = new Map<string, Map<WebSocket, string>>();
  const send = (ws: WebSocket, m: Record<string, unknown>) => ws.send(JSON.stringify(m));
  http.server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url ?? "/", "http://fake");
    if (url.pathname !== "/realtime/v1/websocket" || url.searchParams.get("apikey") !== key) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.on("message", (raw) => {
        let m: Record<string, any>;
        try {
          m = JSON.parse(String(raw));
        } catch {
          return;
        }
        state.received.push(m);
        const topic = String(m.topic);
        if (m.event === "phx_join") {
          const denied = state.deny.get(topic);
          const user = userOf(String(m.payload?.access_token ?? ""));
          if (denied || !user) {
            send(ws, { topic, event: "phx_reply", ref: m.ref, payload: { status: "error", response: { reason: denied ?? "unauthorized" } } });
            return;
          }
          if (!topics.has(topic)) topics.set(topic, new Map());
          topics.get(topic)!.set(ws, String(m.payload?.config?.presence?.key ?? user));
          send(ws, { topic, event: "phx_reply", ref: m.ref, payload: { status: "ok", response: {} } });
        } else if (m.event === "presence" && m.payload?.event === "track") {
          const members = topics.get(topic);
          const me = members?.get(ws);
          if (!members || !me) return;
          const state: Record<string, unknown> = {};
          for (const k of members.values()) state[k] = { metas: [{}] };
          send(ws, { topic, event: "presence_state", ref: null, payload: state });
          for (const [c] of members) if (c !== ws) send(c, { topic, event: "presence_diff", ref: null, payload: { joins: { [me]: { metas: [{}] } }, leaves: {} } });
        } else if (m.event === "broadcast") {
          for (const [c] of topics.get(topic) ?? []) if (c !== ws) send(c, { topic, event: "broadcast", ref: null, payload: m.payload });
        } else if (m.event === "phx_leave") {
          const members = topics.get(topic);
          const me = members?.get(ws);
          members?.delete(ws);
          if (me) for (const [c] of members ?? []) send(c, { topic, event: "presence_diff", ref: null, payload: { joins: {}, leaves: { [me]: { metas: [{}] } } } });
        }
      });
      ws.on("close", () => {
        for (const members of topics.values()) members.delete(ws);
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

export const sha256Hex = (b: Buffer | Uint8Array) => createHash("sha256").update(b).digest("hex");

// ---- Company Admin's procedures in a cloud company

// People are keyed by `id` (their handle); a skill is {username, tag, kind,
// tier, addedAt}; `private` holds each handle's HR-private record.
export interface FakeCloudAdmin {
  profiles: Record<string, unknown>[];
  skills: Record<string, unknown>[];
  private: Map<string, Record<string, unknown>>;
  teams: Record<string, unknown>[];
  domains: string[];
  invites: Record<string, unknown>[];
  // Addresses create_invites reports as already in the company.
  members: Set<string>;
  // null: list_functions is missing, as on a company without roles.
  functions: Record<string, string[]> | null;
}

// Answers the procedures Company Admin calls; each list, the set-up record
// and the invitations come from the returned record, which a test may change.
export function seedAdminRpc(cloud: FakeCloud, seed: Partial<FakeCloudAdmin> = {}): FakeCloudAdmin {
  const d: FakeCloudAdmin = { profiles: [], skills: [], private: new Map(), teams: [], domains: [], invites: [], members: new Set(), functions: {}, ...seed };
  const person = (a: Record<string, unknown>) => d.profiles.find((p) => p.id === a.p_handle);
  const noPerson: Reply = { status: 400, body: { code: "P0002", message: "person_not_found" } };
  const skill = (a: Record<string, unknown>) => d.skills.find((x) => x.username === a.p_handle && x.tag === a.p_tag);
  let next = 1;
  const list = (v: () => unknown): RpcHandler => () => ({ body: v() });
  const set: Record<string, RpcHandler> = {
    list_profiles: list(() => d.profiles),
    admin_list_teams: list(() => d.teams),
    list_sub_teams: list(() => []),
    list_categories: list(() => []),
    list_tags: list(() => []),
    list_ranks: list(() => []),
    list_skill_categories: list(() => []),
    list_all_skills: list(() => d.skills),
    admin_update_person: (a) => {
      const p = person(a);
      if (!p) return noPerson;
      Object.assign(p, a.p_patch as Record<string, unknown>);
      return { body: p };
    },
    remove_person: (a) => {
      if (!person(a)) return noPerson;
      d.profiles = d.profiles.filter((p) => p.id !== a.p_handle);
      d.skills = d.skills.filter((x) => x.username !== a.p_handle);
      return { body: null };
    },
    set_functions: (a) => {
      if (!d.functions) return { status: 404, body: { code: "PGRST202", message: "no function set_functions" } };
      d.functions[String(a.p_handle)] = (a.p_functions as string[]) ?? [];
      return { body: null };
    },
    set_person_skill: (a) => {
      if (!person(a)) return noPerson;
      const had = skill(a);
      if (had) had.kind = a.p_category;
      else d.skills.push({ username: a.p_handle, tag: a.p_tag, kind: a.p_category, tier: null, addedAt: Date.now() });
      return { body: null };
    },
    set_person_skill_tier: (a) => {
      const had = skill(a);
      if (!had) return { status: 400, body: { code: "P0002", message: "skill_not_found" } };
      had.tier = a.p_tier;
      return { body: null };
    },
    remove_person_skill: (a) => {
      d.skills = d.skills.filter((x) => x !== skill(a));
      return { body: null };
    },
    read_person_private: (a) => (person(a) ? { body: d.private.get(String(a.p_handle)) ?? {} } : noPerson),
    list_directory: list(() => []),
    get_flow_owner: list(() => ({ owner: null, flowOn: false })),
    list_functions: () =>
      d.functions ? { body: Object.entries(d.functions).map(([username, functions]) => ({ username, functions })) } : { status: 404, body: { code: "PGRST202", message: "no function list_functions" } },
    get_setup: list(() => ({ org: { name: "Paint Shop" }, me: { role: "owner" }, domains: d.domains.map((domain) => ({ domain, verified: true })), invites: d.invites })),
    create_invites: (a) => {
      const invited = [];
      const skipped = [];
      for (const row of (a.p_rows as { email: string; role: string; team_id: string | null }[]) ?? []) {
        if (d.members.has(row.email)) {
          skipped.push(row.email);
          continue;
        }
        const token = `tok-${next++}`;
        d.invites = d.invites.filter((i) => i.email !== row.email);
        d.invites.push({ id: `inv-${next}`, email: row.email, role: row.role, team_id: row.team_id, expires_at: new Date(Date.now() + 14 * 86400000).toISOString() });
        invited.push({ email: row.email, role: row.role, token });
      }
      return { body: { invited, skipped } };
    },
    revoke_invite: (a) => {
      d.invites = d.invites.filter((i) => i.id !== a.p_invite);
      return { body: null };
    },
  };
  for (const [k, v] of Object.entries(set)) if (!cloud.rpc.has(k)) cloud.rpc.set(k, v);
  return d;
}

// A cloud company's chips as `admin_list_chips` answers them; the two
// setters apply what they are sent, so a reload shows it.
export function seedChipRpc(cloud: FakeCloud, chips: Record<string, unknown>[]): { chips: Record<string, unknown>[] } {
  const d = { chips };
  cloud.rpc.set("admin_list_chips", () => ({ body: d.chips }));
  cloud.rpc.set("admin_set_chip", (a) => {
    const c = d.chips.find((x) => x.id === a.p_chip);
    if (!c) return { status: 400, body: { code: "P0001", message: "no such chip" } };
    Object.assign(c, a.p_patch as Record<string, unknown>);
    return { body: null };
  });
  cloud.rpc.set("admin_set_chip_grants", (a) => {
    const c = d.chips.find((x) => x.id === a.p_chip);
    if (!c) return { status: 400, body: { code: "P0001", message: "no such chip" } };
    const sent = (a.p_grants as { kind: string }[]) ?? [];
    // Function-role picks arrive alone and replace the function grants.
    const fnOnly = sent.length > 0 && sent.every((g) => g.kind === "function");
    c.grants = fnOnly ? [...((c.grants as { kind: string }[]) ?? []).filter((g) => g.kind !== "function"), ...sent] : sent;
    return { body: null };
  });
  return d;
}

// ---- files of a cloud company

// Chip files are versions per {p_plugin, p_collection, p_file_id}; flow files
// are filed under the flow path they were posted to, each getting an id.
// Both point at storage objects by their content-addressed paths, which are
// checked against the hash and size when a file is registered.
export interface FakeCloudFiles {
  chipFiles: Map<string, { v: number; sha256: string; size: number; name: string | null; note: string | null; path: string }[]>;
  flowFiles: Map<string, { id: string; sha256: string; size: number; name: string; mime: string | null; path: string }>;
}

export function seedFileRpc(cloud: FakeCloud, org: string): FakeCloudFiles {
  const d: FakeCloudFiles = { chipFiles: new Map(), flowFiles: new Map() };
  const keyOf = (a: Record<string, unknown>) => `${a.p_plugin}/${a.p_collection}/${a.p_file_id}`;
  const stored = (bucket: string, path: string, sha256: unknown, size: unknown) => {
    const data = cloud.objects.get(`${bucket}/${path}`);
    return !!data && sha256Hex(data) === sha256 && data.length === size;
  };
  const notFound = (what: string): Reply => ({ status: 400, body: { code: "P0002", message: what } });
  cloud.rpc.set("pf_upload_check", (a) => {
    const last = d.chipFiles.get(keyOf(a))?.at(-1);
    return { body: last && last.sha256 === a.p_sha256 && last.size === a.p_size ? { unchanged: true, v: last.v } : { unchanged: false } };
  });
  cloud.rpc.set("pf_register", (a, _r, user) => {
    const path = `${org}/${a.p_plugin}/${user}/${a.p_sha256}`;
    if (!stored("plugin-files", path, a.p_sha256, a.p_size)) return notFound("upload_not_found");
    const list = d.chipFiles.get(keyOf(a)) ?? [];
    const row = { v: list.length + 1, sha256: String(a.p_sha256), size: Number(a.p_size), name: (a.p_name as string) ?? null, note: (a.p_note as string) ?? null, path };
    d.chipFiles.set(keyOf(a), [...list, row]);
    return { body: { fileId: a.p_file_id, v: row.v, sha256: row.sha256, size: row.size, name: row.name, note: row.note } };
  });
  cloud.rpc.set("pf_download", (a) => {
    const list = d.chipFiles.get(keyOf(a)) ?? [];
    const row = a.p_v === null || a.p_v === undefined ? list.at(-1) : list.find((x) => x.v === Number(a.p_v));
    if (!row) return notFound("file_not_found");
    return { body: { storage: { path: row.path, sha256: row.sha256, size: row.size, name: row.name } } };
  });
  cloud.rpc.set("flow_http", (a, _r, user) => {
    const path = String(a.p_path);
    const up = ((a.p_body ?? {}) as Record<string, any>).upload;
    if (a.p_method === "POST" && up && up.probe === true) return { body: { status: 200, body: { accepted: true } } };
    if (a.p_method === "POST" && up && typeof up.sha256 === "string") {
      const objectPath = `${org}/${user}/${up.sha256}`;
      if (!stored("flow-files", objectPath, up.sha256, up.size)) return { body: { status: 409, body: { error: "the file's bytes are not in storage" } } };
      const id = `f${d.flowFiles.size + 1}`;
      const row = { id, sha256: up.sha256, size: up.size, name: up.name, mime: up.mime ?? null, path: objectPath };
      d.flowFiles.set(`${path}/${id}`, row);
      return { body: { status: 201, body: { id, name: row.name, size: row.size, mime: row.mime } } };
    }
    const row = a.p_method === "GET" ? d.flowFiles.get(path) : undefined;
    if (!row) return { body: { status: 404, body: { error: "not found" } } };
    return { body: { status: 200, body: { storage: { bucket: "flow-files", sha256: row.sha256, path: row.path, size: row.size, mime: row.mime, name: row.name } } } };
  });
  return d;
}
