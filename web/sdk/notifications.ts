// The page's notification list: what the data server (team server or cloud)
// holds for the person, and what the shell raises itself. It keeps the read
// and dismissed marks of its own entries and the muted chips on the device,
// follows the sessions to fetch and stream, and sends on behalf of a module.
import { activeCompanyId, vpnState } from "../shell/cells";
import { formatDate } from "./kit/dates";
import { orgRpc } from "../shell/cloud";
import { server } from "../shell/cloud-adapters";
import { api } from "../shell/engine-api";
import { hasEngine } from "../shell/engine";
import { getKey, isCloudMode, isLoggedIn, onLogin, onLogout, serverUrl, setKey } from "../shell/server-client";
import { cloudSession } from "../shell/session";
import { decideTarget, deliverNotification, type ShellNotification } from "./chip-routes";
import { notifyTarget, type NotifyTarget } from "./targets";

export const readKey = "tovel.notifications.read";
export const dismissedKey = "tovel.notifications.dismissed";
export const mutedKey = "tovel.notifications.muted";
export const mergedKey = (userId: string, companyId: string) => `tovel.notifications.mutedMerged.${userId}.${companyId}`;

export interface NotificationEntry {
  id: string;
  serverId?: number;
  icon: string;
  title: string;
  body: string;
  ts: number;
  read: boolean;
  pluginId: string | null;
  sender: string | null;
  target: NotifyTarget;
}

export interface ServerNotification extends ShellNotification {
  id: number;
  kind?: string | null;
  title?: string;
  body?: string | null;
  createdAt?: string | number | null;
  read?: boolean;
  pluginId?: string | null;
  sender?: string | null;
}

// ---- pure pieces

export function iconForKind(kind: unknown): string {
  const k = typeof kind === "string" ? kind : "";
  if (k.startsWith("timeoff")) return "calendar";
  if (k.startsWith("perf")) return "star";
  if (k.startsWith("payslip")) return "briefcase";
  if (k.startsWith("incident")) return "shield";
  if (k.startsWith("feedback")) return "chat";
  if (k === "settings") return "link";
  return "bell";
}

function timeOf(v: unknown): number {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string") {
    const t = Date.parse(v);
    if (Number.isFinite(t)) return t;
  }
  return Date.now();
}

// A server notification as a list entry; nothing without a numeric id.
export function entryOf(n: unknown): NotificationEntry | null {
  if (!n || typeof n !== "object") return null;
  const s = n as ServerNotification;
  const id = Number(s.id);
  if (!Number.isSafeInteger(id)) return null;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    id: `srv-${id}`,
    serverId: id,
    icon: iconForKind(s.kind),
    title: text(s.title),
    body: text(s.body),
    ts: timeOf(s.createdAt),
    read: s.read === true,
    pluginId: typeof s.pluginId === "string" && s.pluginId ? s.pluginId : null,
    sender: typeof s.sender === "string" && s.sender ? s.sender : null,
    target: decideTarget({ ...s, id }),
  };
}

export function timeText(ts: number, now = Date.now()): string {
  const s = Math.max(0, Math.floor((now - ts) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  if (s < 2 * 86400) return "yesterday";
  if (s < 7 * 86400) return `${Math.floor(s / 86400)}d ago`;
  return formatDate(ts);
}

// "{sender} · {time}", leaving out the senders that are the service itself.
export function metaText(e: Pick<NotificationEntry, "sender" | "ts">, now = Date.now()): string {
  const who = e.sender && e.sender !== "system" && e.sender !== "webhook" ? e.sender : null;
  return who ? `${who} · ${timeText(e.ts, now)}` : timeText(e.ts, now);
}

export interface NotificationGroup {
  key: string;
  pluginId: string | null;
  label: string;
  icon: string;
  entries: NotificationEntry[];
}

export const prettyChipId = (id: string) =>
  id
    .split(/[-_]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");

const generalModules = new Set(["settings", "workspaces"]);

// Groups by chip, with the shell's own and chip-less entries under
// "General"; groups by their newest entry, entries newest first.
export function groupEntries(
  entries: NotificationEntry[],
  chipInfo: (id: string) => { label?: string | null; icon?: string | null } | null,
): NotificationGroup[] {
  const groups = new Map<string, NotificationGroup>();
  for (const e of [...entries].sort(newestFirst)) {
    const chip = e.pluginId && !generalModules.has(e.pluginId) ? e.pluginId : null;
    const key = chip ?? "";
    let g = groups.get(key);
    if (!g) {
      const info = chip ? chipInfo(chip) : null;
      g = chip
        ? { key, pluginId: chip, label: info?.label || prettyChipId(chip), icon: info?.icon || "bell", entries: [] }
        : { key, pluginId: null, label: "General", icon: "bell", entries: [] };
      groups.set(key, g);
    }
    g.entries.push(e);
  }
  return [...groups.values()];
}

const newestFirst = (a: NotificationEntry, b: NotificationEntry) => b.ts - a.ts || (b.serverId ?? 0) - (a.serverId ?? 0);

// ---- device storage

function readList(key: string): string[] {
  try {
    const v = JSON.parse(getKey(key) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}
const writeList = (key: string, list: Iterable<string>) => setKey(key, JSON.stringify([...new Set(list)]));
function remember(key: string, ids: string[]) {
  if (ids.length) writeList(key, [...readList(key), ...ids]);
}

// ---- the list

export interface NotificationState {
  entries: NotificationEntry[];
  unread: number;
}

let entries: NotificationEntry[] = [];
let state: NotificationState = { entries, unread: 0 };
const listeners = new Set<() => void>();
let localCount = 0;

function publish(next: NotificationEntry[]) {
  entries = [...next].sort(newestFirst);
  state = { entries, unread: entries.filter((e) => !e.read).length };
  for (const l of Array.from(listeners)) {
    try {
      l();
    } catch {
      // a listener's failure is its own
    }
  }
}

export const notificationState = () => state;
export function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export interface LocalNotification {
  id?: string;
  icon?: string;
  title: string;
  body?: string;
  target: NotifyTarget;
  pluginId?: string | null;
  sender?: string | null;
}

// A notification the shell raises itself. A listed id, or a local one the
// person dismissed on this device, is not added again.
export function add(n: LocalNotification): boolean {
  const id = n.id ?? `local-${++localCount}`;
  if (entries.some((e) => e.id === id) || readList(dismissedKey).includes(id)) return false;
  publish([
    ...entries,
    {
      id,
      icon: n.icon ?? "bell",
      title: n.title,
      body: n.body ?? "",
      ts: Date.now(),
      read: readList(readKey).includes(id),
      pluginId: n.pluginId ?? null,
      sender: n.sender ?? null,
      target: n.target,
    },
  ]);
  return true;
}

// Server entries this page changed, kept so that a later fetch does not
// undo a change whose request failed.
const readOnServer = new Set<number>();
const goneFromServer = new Set<number>();
const ignore = (p: Promise<unknown>) => void p.catch(() => {});

export interface Filter {
  ids?: Set<string>;
  pluginId?: string | null;
}
const matches = (e: NotificationEntry, f: Filter) => (!f.ids || f.ids.has(e.id)) && (!f.pluginId || e.pluginId === f.pluginId);

export function markRead(id: string) {
  const e = entries.find((x) => x.id === id);
  if (!e || e.read) return;
  publish(entries.map((x) => (x === e ? { ...x, read: true } : x)));
  if (e.serverId === undefined) remember(readKey, [e.id]);
  else {
    readOnServer.add(e.serverId);
    ignore(server.notifications.markOneRead(String(e.serverId)));
  }
}

// Server entries among `hit` go out as one call up to the highest id
// (with the chip) unless only ids were given; then one call per entry.
function toServer(hit: NotificationEntry[], f: Filter, upTo: (id: number, chip: string | null) => Promise<unknown>, one: (id: string) => Promise<unknown>) {
  const ids = hit.map((e) => e.serverId).filter((x): x is number => x !== undefined);
  if (!ids.length) return;
  if (!f.ids || f.pluginId) ignore(upTo(Math.max(...ids), f.pluginId ?? null));
  else for (const id of ids) ignore(one(String(id)));
}

export function markAllRead(f: Filter = {}) {
  const hit = entries.filter((e) => !e.read && matches(e, f));
  if (!hit.length) return;
  const set = new Set(hit);
  publish(entries.map((e) => (set.has(e) ? { ...e, read: true } : e)));
  remember(readKey, hit.filter((e) => e.serverId === undefined).map((e) => e.id));
  for (const e of hit) if (e.serverId !== undefined) readOnServer.add(e.serverId);
  toServer(hit, f, (up, chip) => server.notifications.markRead(up, chip ?? undefined), (id) => server.notifications.markOneRead(id));
}

export function dismiss(id: string) {
  const e = entries.find((x) => x.id === id);
  if (!e) return;
  publish(entries.filter((x) => x !== e));
  if (e.serverId === undefined) remember(dismissedKey, [e.id]);
  else {
    goneFromServer.add(e.serverId);
    ignore(server.notifications.dismiss(String(e.serverId)));
  }
}

export function clear(f: Filter = {}) {
  const hit = entries.filter((e) => matches(e, f));
  if (!hit.length) return;
  const set = new Set(hit);
  publish(entries.filter((e) => !set.has(e)));
  remember(dismissedKey, hit.filter((e) => e.serverId === undefined).map((e) => e.id));
  for (const e of hit) if (e.serverId !== undefined) goneFromServer.add(e.serverId);
  toServer(hit, f, (up, chip) => server.notifications.clear(up, chip ?? undefined), (id) => server.notifications.dismiss(id));
}

// ---- server notifications reaching the page

type ServerListener = (n: ServerNotification) => void;
const serverListeners = new Set<ServerListener>();
export function onServerNotification(listener: ServerListener): () => void {
  serverListeners.add(listener);
  return () => {
    serverListeners.delete(listener);
  };
}

const heardIds: number[] = [];
const heard = new Set<number>();
function tellListeners(n: ServerNotification) {
  if (heard.has(n.id)) return;
  heard.add(n.id);
  heardIds.push(n.id);
  if (heardIds.length > 512) for (const old of heardIds.splice(0, 256)) heard.delete(old);
  for (const l of Array.from(serverListeners)) {
    try {
      l(n);
    } catch {
      // a listener's failure is its own
    }
  }
}

let lastSeenId = 0;
export const lastSeen = () => lastSeenId;

function serverRecords(answer: unknown): ServerNotification[] {
  const items = Array.isArray(answer) ? answer : (answer as { items?: unknown } | null)?.items;
  if (!Array.isArray(items)) return [];
  return items.filter((n): n is ServerNotification => !!n && typeof n === "object" && Number.isSafeInteger(Number((n as ServerNotification).id)))
    .map((n) => ({ ...n, id: Number(n.id) }));
}

function shown(n: ServerNotification): NotificationEntry | null {
  if (n.pluginId && isMuted(n.pluginId)) return null;
  if (goneFromServer.has(n.id)) return null;
  const e = entryOf(n);
  if (e && readOnServer.has(n.id)) e.read = true;
  return e;
}

// One fetch's answer: new ids reach the listeners, muted chips drop out,
// and what the stream brought after the newest fetched entry stays.
export function applyFetched(answer: unknown) {
  const list = serverRecords(answer);
  for (const n of list) if (n.id > lastSeenId) tellListeners(n);
  const newest = list.reduce((m, n) => Math.max(m, n.id), 0);
  lastSeenId = Math.max(lastSeenId, newest);
  const local = entries.filter((e) => e.serverId === undefined);
  const streamed = entries.filter((e) => e.serverId !== undefined && e.serverId > newest);
  const fetched = list.map(shown).filter((e): e is NotificationEntry => !!e);
  publish([...local, ...streamed, ...fetched]);
}

// One streamed notification; answers the entry when it was listed.
export function applyStreamed(n: unknown): NotificationEntry | null {
  const [rec] = serverRecords([n]);
  if (!rec) return null;
  lastSeenId = Math.max(lastSeenId, rec.id);
  tellListeners(rec);
  const e = shown(rec);
  if (!e || entries.some((x) => x.id === e.id)) return null;
  publish([...entries, e]);
  return e;
}

function dropServerEntries() {
  lastSeenId = 0;
  readOnServer.clear();
  goneFromServer.clear();
  publish(entries.filter((e) => e.serverId === undefined));
}

// ---- system notifications

let permission: Promise<boolean> | null = null;
function permitted(): Promise<boolean> {
  if (permission) return permission;
  if (hasEngine()) permission = api.notification.permitted().then((v) => v === true, () => false);
  else if (typeof Notification === "undefined") permission = Promise.resolve(false);
  else if (Notification.permission !== "default") permission = Promise.resolve(Notification.permission === "granted");
  else permission = Notification.requestPermission().then((p) => p === "granted", () => false);
  return permission;
}

// Shown through the platform only while the window lacks focus; the
// permission is asked once for the page's life.
export function systemNotify(title: string, body: string) {
  if (typeof document === "undefined" || document.hasFocus()) return;
  void permitted().then((ok) => {
    if (!ok) return;
    if (hasEngine()) ignore(api.notification.notify(title, body));
    else {
      try {
        new Notification(title, { body });
      } catch {
        // a page that may not show one
      }
    }
  });
}

// ---- mutes

const muteListeners = new Set<() => void>();
let muteCache: Set<string> | null = null;
let applyingCloud = false;
let pushMutes: ((set: Set<string>) => void) | null = null;

export function mutes(): Set<string> {
  muteCache ??= new Set(readList(mutedKey));
  return new Set(muteCache);
}
export const isMuted = (chipId: string) => (muteCache ??= new Set(readList(mutedKey))).has(chipId);

export function replaceMutes(next: Iterable<string>) {
  const set = new Set([...next].filter((x) => typeof x === "string" && x));
  const before = mutes();
  if (before.size === set.size && [...set].every((x) => before.has(x))) return;
  muteCache = set;
  writeList(mutedKey, [...set].sort());
  for (const l of Array.from(muteListeners)) {
    try {
      l();
    } catch {
      // a listener's failure is its own
    }
  }
  if (!applyingCloud) pushMutes?.(set);
}

export function setMuted(chipId: string, on: boolean) {
  const set = mutes();
  if (on) set.add(chipId);
  else set.delete(chipId);
  replaceMutes(set);
}

export function subscribeMutes(listener: () => void): () => void {
  muteListeners.add(listener);
  return () => {
    muteListeners.delete(listener);
  };
}

const sortedKey = (s: Iterable<string>) => JSON.stringify([...new Set(s)].sort());

export interface MuteCloud {
  get(): Promise<unknown>;
  set(list: string[]): Promise<unknown>;
}
const cloudMutes: MuteCloud = {
  get: () => orgRpc("notif_mutes_get"),
  set: (list) => orgRpc("notif_mutes_set", { p_plugins: list }),
};

// Mutes follow the person across devices in a cloud company: the first time
// on a device the local and cloud sets are joined, afterwards the cloud's
// set is taken; later local changes are sent when they differ.
export function startMuteSync(
  who: () => { userId: string | null; companyId: string | null } = () => ({
    userId: cloudSession.current().userId,
    companyId: isCloudMode() ? activeCompanyId.get() : null,
  }),
  rpc: MuteCloud = cloudMutes,
): { check(): Promise<void>; stop(): void } {
  let current = "";
  let lastSent: string | null = null;
  let live = true;
  const check = async () => {
    const { userId, companyId } = who();
    const key = userId && companyId ? `${userId}.${companyId}` : "";
    if (!live || key === current) return;
    current = key;
    lastSent = null;
    if (!key) return;
    let answer: unknown;
    try {
      answer = await rpc.get();
    } catch {
      return;
    }
    if (current !== key) return;
    const theirs = Array.isArray(answer) ? answer.filter((x): x is string => typeof x === "string") : [];
    const merged = getKey(mergedKey(userId!, companyId!)) === "1";
    const next = merged ? new Set(theirs) : new Set([...mutes(), ...theirs]);
    applyingCloud = true;
    try {
      replaceMutes(next);
    } finally {
      applyingCloud = false;
    }
    lastSent = sortedKey(theirs);
    if (sortedKey(next) !== lastSent) {
      try {
        await rpc.set([...next].sort());
        lastSent = sortedKey(next);
      } catch {
        // the next local change tries again
      }
    }
    setKey(mergedKey(userId!, companyId!), "1");
  };
  pushMutes = (set) => {
    if (!live || !current || lastSent === null || sortedKey(set) === lastSent) return;
    const sent = sortedKey(set);
    rpc.set([...set].sort()).then(
      () => {
        lastSent = sent;
      },
      () => {},
    );
  };
  const offs = [cloudSession.subscribe(() => void check()), activeCompanyId.subscribe(() => void check()), onLogin(() => void check()), onLogout(() => void check())];
  void check();
  return {
    check,
    stop() {
      live = false;
      pushMutes = null;
      offs.forEach((f) => f());
    },
  };
}

// ---- fetching and the stream

export const teamFetchMillis = 45_000;
export const cloudFetchMillis = 60_000;

type SessionKind = { kind: "team" | "cloud"; key: string } | null;
function currentSession(): SessionKind {
  if (isLoggedIn()) return { kind: "team", key: `team:${serverUrl()}|${getKey("tovel.server.user") ?? ""}` };
  if (isCloudMode()) return { kind: "cloud", key: `cloud:${activeCompanyId.get()}` };
  return null;
}

let started = false;

// Whether starting now opens the team server's event stream, whose opening
// asks for the module catalogue.
export function streamWillOpen(): boolean {
  return !started && currentSession()?.kind === "team" && typeof EventSource !== "undefined" && !vpnState.get().blockedReason;
}

// Follows the sessions: each new one starts from nothing with a fetch at
// once, then on a timer (cloud fetches wait while the window is hidden);
// with a team-server session the server's event stream adds to the list.
export function startNotifications(options: { syncCatalogue?: () => void } = {}) {
  if (started) return;
  started = true;
  onServerNotification((n) => deliverNotification(n));
  let session: SessionKind = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  let stream: EventSource | null = null;
  let generation = 0;

  const fetchNow = async () => {
    const g = generation;
    if (session?.kind === "cloud" && document.visibilityState === "hidden") return;
    try {
      const answer = await server.notifications.list();
      if (g === generation) applyFetched(answer);
    } catch {
      // background refreshes are silent
    }
  };

  const openStream = () => {
    if (typeof EventSource === "undefined" || vpnState.get().blockedReason) return;
    try {
      stream = new EventSource(server.notifications.streamUrl());
    } catch {
      return;
    }
    const g = generation;
    stream.addEventListener("open", () => options.syncCatalogue?.());
    stream.addEventListener("catalog", () => options.syncCatalogue?.());
    stream.addEventListener("notification", (ev) => {
      if (g !== generation) return;
      let n: unknown;
      try {
        n = JSON.parse((ev as MessageEvent).data);
      } catch {
        return;
      }
      const e = applyStreamed(n);
      if (e) systemNotify(e.title, e.body);
    });
  };

  const follow = () => {
    const next = currentSession();
    if (next?.key === session?.key) return;
    generation++;
    if (timer) clearInterval(timer);
    timer = null;
    stream?.close();
    stream = null;
    session = next;
    dropServerEntries();
    if (!next) return;
    void fetchNow();
    timer = setInterval(() => void fetchNow(), next.kind === "team" ? teamFetchMillis : cloudFetchMillis);
    if (next.kind === "team") openStream();
  };

  onLogin(follow);
  onLogout(follow);
  activeCompanyId.subscribe(follow);
  cloudSession.subscribe(follow);
  // An expired team-server session ends without telling anyone.
  setInterval(follow, 60_000);
  follow();
  startMuteSync();
}

// ---- sending

export type SendRequest = { to?: string; title: string; body?: string; target?: unknown; actionSurface?: string | null };

// Sends a notification to one recipient on behalf of `moduleId`, which may
// point it only at itself or at a core surface. In a cloud company the
// target travels with it; a chip in the desktop program can have the engine
// relay it (which checks the chip's declared scopes); otherwise the team
// server gets the chip route as its action surface.
export async function sendNotification(moduleId: string, request: SendRequest, options: { relay?: boolean } = {}): Promise<void> {
  const t = notifyTarget(moduleId, request);
  if (!t.ok) throw new Error(t.error);
  const actionSurface = t.target.kind === "chip" ? (t.target.route ?? null) : null;
  const base = { to: request.to, title: request.title, body: request.body };
  if (isCloudMode()) {
    await server.notifications.send({ pluginId: moduleId, ...base, target: t.target, actionSurface });
  } else if (options.relay && hasEngine()) {
    await api.caps.notifySend(moduleId, { ...base, actionSurface });
  } else {
    await server.notifications.send({ pluginId: moduleId, ...base, actionSurface });
  }
}

// For tests: back to an empty page.
export function resetNotificationsForTest() {
  entries = [];
  state = { entries, unread: 0 };
  lastSeenId = 0;
  localCount = 0;
  heard.clear();
  heardIds.length = 0;
  readOnServer.clear();
  goneFromServer.clear();
  muteCache = null;
  listeners.clear();
  serverListeners.clear();
  muteListeners.clear();
  pushMutes = null;
}
