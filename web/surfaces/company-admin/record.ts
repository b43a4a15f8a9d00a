// The person record's rules without a screen: the storage cap, the next
// skill level, the last-admin guard, the age, and how server bytes are
// typed before they are shown.
import type { Person, SkillLevel } from "./data";

export const HOME_COUNTRY = "Trinidad and Tobago";
export const COUNTRIES = [
  "Barbados", "Jamaica", "Guyana", "Grenada", "Saint Lucia", "Saint Vincent and the Grenadines", "Dominica",
  "Antigua and Barbuda", "Bahamas", "Belize", "Suriname", "Venezuela", "Colombia", "Brazil", "Canada",
  "United States", "United Kingdom", "Ireland", "France", "Germany", "Spain", "Netherlands", "India", "China",
  "Nigeria", "Ghana", "South Africa", "Australia", "Philippines",
];

export type StorageResult = { kind: "invalid" } | { kind: "ok"; value: number | null; capped: boolean; free: number };

// What a typed allocation becomes: empty is none, anything but a number
// ≥ 0 keeps the old value, and the rest is capped at what the array has
// left, to one decimal.
export function capStorage(typed: string, capacityTb: number, othersTb: number): StorageResult {
  const free = Math.max(0, Math.round((capacityTb - othersTb) * 10) / 10);
  const t = typed.trim();
  if (!t) return { kind: "ok", value: null, capped: false, free };
  const n = Number(t);
  if (!Number.isFinite(n) || n < 0) return { kind: "invalid" };
  const value = Math.round(n * 10) / 10;
  if (value > free) return { kind: "ok", value: Math.floor(free * 10) / 10, capped: true, free };
  return { kind: "ok", value, capped: false, free };
}

// The level after this one, wrapping around; an unrated skill gets the
// first level.
export function nextLevel(tier: string | null, ranks: SkillLevel[]): string | null {
  if (ranks.length === 0) return null;
  const i = ranks.findIndex((r) => r.id === tier);
  return ranks[(i + 1) % ranks.length].id;
}

// The only active admin: the one person with role admin who is not
// suspended.
export function onlyActiveAdmin(p: Person, people: Person[]): boolean {
  const active = people.filter((x) => x.role === "admin" && !x.disabled);
  return active.length === 1 && active[0].id === p.id;
}

export function ageOn(dob: unknown, now = new Date()): number | null {
  const d = typeof dob === "number" || typeof dob === "string" ? new Date(dob) : null;
  if (!d || Number.isNaN(d.getTime())) return null;
  let age = now.getUTCFullYear() - d.getUTCFullYear();
  const m = now.getUTCMonth() - d.getUTCMonth();
  if (m < 0 || (m === 0 && now.getUTCDate() < d.getUTCDate())) age--;
  return age >= 0 ? age : null;
}

const starts = (b: Uint8Array, sig: number[]) => sig.every((x, i) => b[i] === x);

// The type a blob of server bytes is given: PDF, PNG or JPEG only when the
// bytes say so, else nothing the browser would render.
export function sniffType(bytes: Uint8Array): string {
  if (starts(bytes, [0x25, 0x50, 0x44, 0x46, 0x2d])) return "application/pdf";
  if (starts(bytes, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return "image/png";
  if (starts(bytes, [0xff, 0xd8, 0xff])) return "image/jpeg";
  return "application/octet-stream";
}
