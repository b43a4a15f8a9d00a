// The texts the settings panes compute: times, sizes, release notes, the
import { formatDateTime } from "../../sdk/kit/dates";
// pairing state of a tool and the wording of a pending company request.

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// "Last checked {when}" of the update card.
export function lastCheckedText(at: number | null, now: number): string {
  if (at === null) return "never";
  const mins = (now - at) / 60_000;
  if (mins < 1) return "just now";
  if (mins < 60) return plural(Math.round(mins), "min ago", "mins ago");
  const hours = mins / 60;
  if (hours < 24) return plural(Math.round(hours), "hour ago", "hours ago");
  return plural(Math.round(hours / 24), "day ago", "days ago");
}

// "ago" of a device's last-seen time, each count rounded at each step.
export function agoText(at: number | null | undefined, now: number): string {
  if (at === null || at === undefined || !Number.isFinite(at)) return "never";
  const secs = Math.round((now - at) / 1000);
  if (secs < 60) return "just now";
  const mins = Math.round(secs / 60);
  if (mins < 60) return `${mins} min ago`;
  const hours = Math.round(mins / 60);
  if (hours < 24) return `${hours} h ago`;
  return `${Math.round(hours / 24)} d ago`;
}

// Milliseconds left as m:ss, rounded up to whole seconds.
export function countdownText(msLeft: number): string {
  const s = Math.max(0, Math.ceil(msLeft / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function handshakeText(ageSec: number): string {
  if (ageSec < 60) return `${Math.round(ageSec)}s ago`;
  return `${Math.round(ageSec / 60)} min ago`;
}

export function bytesText(n: unknown): string {
  const v = typeof n === "number" ? n : Number.NaN;
  if (!Number.isFinite(v) || v < 0) return "0 B";
  if (v < 1024) return `${Math.round(v)} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let x = v / 1024;
  let i = 0;
  while (i < units.length - 1 && x >= 1024) {
    x /= 1024;
    i++;
  }
  return i === 0 ? `${Math.round(x)} KB` : `${x.toFixed(1)} ${units[i]}`;
}

// A hardware size in gigabytes, or nothing.
export function gigabytesText(bytes: unknown): string | null {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return null;
  const gb = Math.round((bytes / 1024 ** 3) * 10) / 10;
  return `${Number.isInteger(gb) ? gb.toFixed(0) : gb.toFixed(1)} GB`;
}

// Release notes as a list of points, or one paragraph when one or none.
export function releaseNotes(text: string | null | undefined): string[] {
  const t = (text ?? "").trim();
  if (!t) return [];
  let pieces = t.split(/(?:\r?\n)+/);
  if (pieces.length === 1) pieces = pieces[0].split(/\s{2,}(?=[-•*]\s)/);
  pieces = pieces.map((p) => p.replace(/^[-•*]\s*/, "").trim()).filter((p) => p !== "");
  if (pieces.length > 1 && pieces[0].endsWith(":") && pieces[0].length <= 48) pieces = pieces.slice(1);
  return pieces;
}

// Days until a trash item is erased, a part of a day counting whole.
export function erasedText(purgeAt: unknown, now: number): string {
  const at = typeof purgeAt === "string" || typeof purgeAt === "number" ? new Date(purgeAt).getTime() : Number.NaN;
  const days = Math.ceil((at - now) / 86_400_000);
  if (!Number.isFinite(days) || days <= 0) return "today";
  return days === 1 ? "in 1 day" : `in ${days} days`;
}

export function lastUsedText(at: unknown): string {
  if (at === null || at === undefined || at === "") return "never";
  const d = new Date(at as string);
  if (Number.isNaN(d.getTime())) return "—";
  return formatDateTime(d);
}

export type PairingState = "unpaired" | "paired" | "connected" | "stale";

export interface PairedDevice {
  integration: string;
  sessionId: string;
  deviceName?: string | null;
  lastSeenAt?: number | null;
  createdAt?: number | string | null;
}

export function pairingState(id: string, paired: { integrations: string[]; devices: PairedDevice[] | null }, now: number): PairingState {
  if (!paired.integrations.includes(id)) return "unpaired";
  if (paired.devices === null) return "paired";
  const seen = paired.devices.filter((d) => d.integration === id).map((d) => d.lastSeenAt ?? Number.NaN);
  if (seen.some((t) => Number.isFinite(t) && now - t <= 300_000)) return "connected";
  return "stale";
}

export const pairingDot = (s: PairingState) => (s === "unpaired" ? "red" : s === "stale" ? "amber" : "green");

export type OsFamily = "windows" | "mac" | "other";
export function osFamily(userAgent: string): OsFamily {
  if (/windows/i.test(userAgent)) return "windows";
  if (/Macintosh|Mac OS X/.test(userAgent)) return "mac";
  return "other";
}

export interface CompanyRequest {
  id: string;
  action: string;
  payload?: Record<string, unknown> | null;
  reason?: string | null;
  mine?: boolean;
  requestedBy?: string | null;
}

export function requestText(r: CompanyRequest): string {
  if (r.action !== "company.bk_attachment_delete") return String(r.reason ?? "");
  const p = r.payload ?? {};
  const s = (v: unknown) => (typeof v === "string" && v ? v : null);
  const file = s(p.fileName) ?? "an attachment";
  const type = (s(p.docType) ?? "bill").replace("_", " ");
  const number = s(p.docNumber) ?? s(p.docId) ?? "";
  return `Remove “${file}” from ${type} ${number}`.trim();
}
