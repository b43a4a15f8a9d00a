// A person's Chips-surface preferences (the sort and the recently opened
// tiles): kept on this device under "tovel.chips.prefs.{handle}" and, with a
// data server, as one private document of "_core/chipPrefs" so that another
// device picks the recents up. A module-level store that follows sign-in.
import { cell } from "./cells";
import { server } from "./cloud-adapters";
import { currentUser, getKey, hasDataServer, onLogin, onLogout, onRoleChange, ServerHttpError, setKey } from "./server-client";
import { cloudSession } from "./session";

export type ChipSort = "category" | "az" | "recent";
export interface ChipPrefs {
  sort: ChipSort;
  recent: Record<string, number>;
}

const sorts = new Set<ChipSort>(["category", "az", "recent"]);
const recentMax = 60;
export const saveDelayMs = 1500;
export const localKey = (handle: string) => `tovel.chips.prefs.${handle}`;
export const defaultPrefs = (): ChipPrefs => ({ sort: "category", recent: {} });

// Anything read from storage or the server: an unknown sort is the default,
// recents keep positive finite times, the newest 60.
export function normalisePrefs(v: unknown): ChipPrefs {
  const r = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const sort = sorts.has(r.sort as ChipSort) ? (r.sort as ChipSort) : "category";
  const raw = r.recent && typeof r.recent === "object" && !Array.isArray(r.recent) ? (r.recent as Record<string, unknown>) : {};
  const kept = Object.entries(raw).filter((e): e is [string, number] => typeof e[1] === "number" && Number.isFinite(e[1]) && e[1] > 0);
  kept.sort((a, b) => b[1] - a[1]);
  return { sort, recent: Object.fromEntries(kept.slice(0, recentMax)) };
}

// The server copy's recents merged into the local ones: per key the later
// time; the local sort wins.
export function mergePrefs(local: ChipPrefs, remote: ChipPrefs): ChipPrefs {
  const recent = { ...local.recent };
  for (const [k, t] of Object.entries(remote.recent)) if (!(recent[k] >= t)) recent[k] = t;
  return normalisePrefs({ sort: local.sort, recent });
}

// The document key derived from the handle.
export const docKeyFor = (handle: string) => handle.toLowerCase().replace(/[^a-z0-9_-]/g, "-").slice(0, 64) || "me";

export const chipPrefs = cell<ChipPrefs>(defaultPrefs());
let handle: string | null = null;
let docId: string | null = null;
let hadDoc = false;
let timer: ReturnType<typeof setTimeout> | null = null;
let generation = 0;

function docsOf(answer: unknown): { id: string; body: unknown }[] {
  const list = Array.isArray(answer) ? answer : ((answer as { items?: unknown } | null)?.items ?? []);
  return (Array.isArray(list) ? list : []).filter(
    (d): d is { id: string; body: unknown } => !!d && typeof d === "object" && typeof (d as { id?: unknown }).id === "string",
  );
}
const savedAt = (d: { body: unknown; updatedAt?: unknown }) => {
  const b = d.body as { savedAt?: unknown } | null;
  return typeof b?.savedAt === "number" ? b.savedAt : typeof d.updatedAt === "number" ? d.updatedAt : 0;
};

function readLocal(h: string): ChipPrefs {
  try {
    return normalisePrefs(JSON.parse(getKey(localKey(h)) ?? "null"));
  } catch {
    return defaultPrefs();
  }
}

async function loadFor(h: string | null) {
  const mine = ++generation;
  if (timer) clearTimeout(timer);
  timer = null;
  handle = h;
  docId = null;
  hadDoc = false;
  chipPrefs.set(h ? readLocal(h) : defaultPrefs());
  if (!h || !hasDataServer()) return;
  try {
    const docs = docsOf(await server.pluginData.list("_core", "chipPrefs"));
    if (mine !== generation || !docs.length) return;
    const newest = docs.reduce((a, b) => (savedAt(b) > savedAt(a) ? b : a));
    docId = newest.id;
    hadDoc = true;
    chipPrefs.set(mergePrefs(chipPrefs.get(), normalisePrefs(newest.body)));
    setKey(localKey(h), JSON.stringify(chipPrefs.get()));
  } catch {
    // The local copy stands; the next change writes the server copy.
  }
}

async function writeServer(mine: number) {
  const h = handle;
  if (!h || !hasDataServer()) return;
  const body = { ...chipPrefs.get(), savedAt: Date.now() };
  const id = docId ?? docKeyFor(h);
  try {
    await server.pluginData.put("_core", "chipPrefs", id, body, { mode: "private" });
    if (mine === generation) docId = id;
  } catch (e) {
    // A key someone else holds is refused; a first document then goes
    // under the same key with a random suffix. Other failures are dropped.
    if (!(e instanceof ServerHttpError && e.status === 403) || hadDoc || docId) return;
    const other = `${docKeyFor(h)}.${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}`;
    try {
      await server.pluginData.put("_core", "chipPrefs", other, body, { mode: "private" });
      if (mine === generation) docId = other;
    } catch {
      // silent
    }
  }
}

export function updateChipPrefs(change: (p: ChipPrefs) => ChipPrefs) {
  ensureChipPrefs();
  const next = normalisePrefs(change(chipPrefs.get()));
  chipPrefs.set(next);
  if (!handle) return;
  setKey(localKey(handle), JSON.stringify(next));
  if (timer) clearTimeout(timer);
  const mine = generation;
  timer = setTimeout(() => {
    timer = null;
    void writeServer(mine);
  }, saveDelayMs);
}

export const recordRecent = (key: string, at = Date.now()) =>
  updateChipPrefs((p) => ({ ...p, recent: { ...p.recent, [key]: at } }));
export const setChipSort = (sort: ChipSort) => updateChipPrefs((p) => ({ ...p, sort }));

let started = false;
// Started on first use; from then on follows the person.
export function ensureChipPrefs() {
  if (started) return;
  started = true;
  const follow = () => {
    const h = currentUser();
    if (h !== handle) void loadFor(h);
  };
  void loadFor(currentUser());
  onLogin(follow);
  onLogout(follow);
  // A cloud company's handle arrives with the identity, after the session.
  onRoleChange(follow);
  cloudSession.subscribe(follow);
}
