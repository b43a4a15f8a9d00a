// The shell's own per-device keys: sidebar pins and where chips open. Every
// read and write is guarded, so a storage failure reads as absent.
import { getKey, removeKey, setKey } from "./server-client";

export const readKey = getKey;
export function writeKey(key: string, value: string | null) {
  if (value === null) removeKey(key);
  else setKey(key, value);
}

export const pinsKey = "tovel.sidebar.pins";
export const pinsResetKey = "tovel.sidebar.pinsReset";
export const pinsResetMarker = "2026-11-08";
export const defaultPins = ["hr", "flow", "flow#docs", "flow#dashboards"];

// Old entry keys map to their chip; duplicates are dropped.
export function normalisePins(raw: unknown): string[] {
  if (!Array.isArray(raw)) return [...defaultPins];
  const out: string[] = [];
  for (const v of raw) {
    if (typeof v !== "string" || !v) continue;
    const key = v === "flow#spaces" ? "flow" : v;
    if (!out.includes(key)) out.push(key);
  }
  return out;
}

export function readPins(): string[] {
  if (readKey(pinsResetKey) !== pinsResetMarker) {
    writeKey(pinsKey, null);
    writeKey(pinsResetKey, pinsResetMarker);
  }
  const stored = readKey(pinsKey);
  if (stored === null) return [...defaultPins];
  try {
    return normalisePins(JSON.parse(stored));
  } catch {
    return [...defaultPins];
  }
}

// Saves a new order of the known pins; stored keys the hub does not know
// (a chip not loaded now) keep their place after the known ones.
export function savePins(known: string[], previous: string[]) {
  const unknown = previous.filter((k) => !known.includes(k));
  writeKey(pinsKey, JSON.stringify([...known, ...unknown]));
}

export function moveItem<T>(list: T[], from: number, to: number): T[] {
  if (from < 0 || from >= list.length || to < 0 || to >= list.length || from === to) return list;
  const out = list.slice();
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

export const chipsOpenInWindow = () => readKey("tovel.chips.openIn") === "window";
export const previewAllChips = () =>
  readKey("tovel.preview.allChips") === "1" || new URLSearchParams(location.search).has("allChips");
