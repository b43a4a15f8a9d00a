// What arrives for chips without being asked for: bus messages and schedule
// firings (engine events, one subscription for both, made on the first
// registration) and files dropped on the window (the webview's drop event,
// subscribed once on the first handler in the desktop application).
import { api } from "../shell/engine-api";
import { hasEngine, onEngineEvent, onEvent } from "../shell/engine";

type Handler = (payload: unknown) => void;
const busHandlers = new Map<string, Set<Handler>>();
const scheduleHandlers = new Map<string, Set<Handler>>();
let engineSubscribed = false;

const busKey = (pluginId: string, topic: string) => `${pluginId}\u0000${topic}`;

function callAll(set: Set<Handler> | undefined, payload: unknown) {
  for (const h of Array.from(set ?? [])) {
    try {
      h(payload);
    } catch {
      // a chip's handler failing is its own
    }
  }
}

export function dispatchPluginEvent(e: { type?: unknown; pluginId?: unknown; payload?: unknown }) {
  if (e.type !== "pluginEvent" || typeof e.pluginId !== "string") return;
  const p = e.payload as Record<string, unknown> | null | undefined;
  if (!p || typeof p !== "object") return;
  const bus = p.__tovelBus as { topic?: unknown } | undefined;
  if (bus && typeof bus === "object" && typeof bus.topic === "string") callAll(busHandlers.get(busKey(e.pluginId, bus.topic)), bus);
  if ("__tovelSchedule" in p) callAll(scheduleHandlers.get(e.pluginId), p.__tovelSchedule);
}

function ensureEngineSubscription() {
  if (engineSubscribed) return;
  engineSubscribed = true;
  void onEngineEvent((e) => dispatchPluginEvent(e));
}

export function busSubscribe(pluginId: string, topic: string, handler: Handler): () => void {
  ensureEngineSubscription();
  const key = busKey(pluginId, topic);
  let set = busHandlers.get(key);
  if (!set) busHandlers.set(key, (set = new Set()));
  const token: Handler = (m) => handler(m);
  set.add(token);
  void api.caps.bus.subscribe(pluginId, topic).catch(() => {});
  let done = false;
  return () => {
    if (done) return;
    done = true;
    set.delete(token);
    if (set.size === 0) {
      busHandlers.delete(key);
      void api.caps.bus.unsubscribe(pluginId, topic).catch(() => {});
    }
  };
}

export function scheduleOn(pluginId: string, handler: Handler): () => void {
  ensureEngineSubscription();
  let set = scheduleHandlers.get(pluginId);
  if (!set) scheduleHandlers.set(pluginId, (set = new Set()));
  const token: Handler = (m) => handler(m);
  set.add(token);
  return () => {
    set.delete(token);
  };
}

// ---- files dropped on the window

export const dragDropEvent = "tovel://drag-drop";
type DropHandler = (paths: string[]) => void;
const dropHandlers = new Set<DropHandler>();
let dropSubscribed = false;

export function dispatchDrop(e: unknown) {
  const d = e as { type?: unknown; paths?: unknown } | null;
  if (!d || d.type !== "drop" || !Array.isArray(d.paths)) return;
  const paths = d.paths.filter((p): p is string => typeof p === "string" && p.length > 0);
  if (paths.length === 0) return;
  for (const h of Array.from(dropHandlers)) {
    try {
      h([...paths]);
    } catch {
      // a chip's handler failing is its own
    }
  }
}

export function onFileDrop(handler: DropHandler): () => void {
  const token: DropHandler = (p) => handler(p);
  dropHandlers.add(token);
  if (!dropSubscribed && hasEngine()) {
    dropSubscribed = true;
    void onEvent(dragDropEvent, dispatchDrop);
  }
  return () => {
    dropHandlers.delete(token);
  };
}
