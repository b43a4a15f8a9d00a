// Preferences that every window of the application keeps in step (the
// appearance keys and where chips open): a change is written to local
// storage and announced to the other windows as "tovel:pref-changed" with
// {key, value, origin}; each window ignores its own announcements. Storage
// events of other pages are announced locally the same way.
import { callEngine, hasEngine, onEvent } from "./engine";
import { writeKey } from "./prefs";

export const prefChangedEvent = "tovel:pref-changed";
export const windowOrigin = Math.random().toString(36).slice(2) + Date.now().toString(36);
const synced = new Set<string>(["tovel.chips.openIn"]);

export interface PrefChange {
  key: string;
  value: string | null;
  origin: string;
}

export function syncPref(key: string) {
  synced.add(key);
}

function announce(change: PrefChange) {
  window.dispatchEvent(new CustomEvent(prefChangedEvent, { detail: change }));
}

export function writePref(key: string, value: string | null) {
  writeKey(key, value);
  const change = { key, value, origin: windowOrigin };
  announce(change);
  if (hasEngine()) void callEngine("plugin:event|emit", { event: prefChangedEvent, payload: change }).catch(() => {});
}

export function onPrefChanged(handler: (change: PrefChange) => void): () => void {
  const l = (e: Event) => handler((e as CustomEvent<PrefChange>).detail);
  window.addEventListener(prefChangedEvent, l);
  return () => window.removeEventListener(prefChangedEvent, l);
}

let started = false;
export function startPrefSync() {
  if (started) return;
  started = true;
  void onEvent<PrefChange>(prefChangedEvent, (c) => {
    if (!c || typeof c.key !== "string" || c.origin === windowOrigin || !synced.has(c.key)) return;
    const value = typeof c.value === "string" ? c.value : null;
    writeKey(c.key, value);
    announce({ key: c.key, value, origin: String(c.origin) });
  });
  window.addEventListener("storage", (e) => {
    if (e.key && synced.has(e.key)) announce({ key: e.key, value: e.newValue, origin: "storage" });
  });
}
