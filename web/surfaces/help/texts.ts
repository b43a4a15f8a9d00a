// The words of the support desk: error texts, status words, topics,
// urgencies, reply times and support hours. Pure, for the tables in tests.
import { friendlyError } from "../../shell/friendly-error";

const connectionText = "That didn't go through. Check your connection and try again.";

// Whether a failure may never have reached the desk: no answer at all, or
// a gateway that gave none.
function unreached(m: string): boolean {
  const low = m.toLowerCase();
  if (/^(cloud:(network|timeout)|pg:http_50[234]|storage:50[234])\b/.test(low)) return true;
  return ["fetch failed", "failed to fetch", "networkerror", "load failed", "timed out", "timeout", "econnrefused", "econnreset"].some((w) => low.includes(w));
}

export function supportErrorText(e: unknown): string {
  const m = e instanceof Error ? e.message : typeof e === "string" ? e : String((e as { message?: unknown })?.message ?? "");
  const low = m.toLowerCase();
  if (low.includes("54000") || low.includes("rate_limited") || low.includes("too many")) {
    return "You've sent a lot of requests in the last hour. Please try again a little later.";
  }
  if (low.includes("not_signed_in") || low.includes("28000")) return "Sign in to contact support.";
  if (low.includes("42501")) return "You're not a member of this company any more.";
  const at = m.indexOf("22023:");
  if (at >= 0) return m.slice(at + "22023:".length).trim();
  // Only a request that may not have reached the desk blames the
  // connection; a refusal says what was refused.
  if (!m.trim() || unreached(m)) return connectionText;
  return friendlyError(m);
}

export const statusWords: Record<string, string> = {
  new: "Received",
  open: "In progress",
  pending_customer: "Waiting for you",
  pending_eng: "With our engineers",
  solved: "Solved",
  closed: "Closed",
};
export type Pill = "open" | "waiting" | "engineering" | "solved";
export const pillNames: Record<Pill, string> = { open: "Open", waiting: "Waiting on you", engineering: "Pending engineering", solved: "Solved" };
export function pillOf(status: string): Pill {
  if (status === "solved" || status === "closed") return "solved";
  if (status === "pending_customer") return "waiting";
  if (status === "pending_eng") return "engineering";
  return "open";
}
export const isClosed = (status: string) => pillOf(status) === "solved";

export const topics: { id: string; label: string; hint: string }[] = [
  { id: "not_working", label: "Something isn't working", hint: "An error, a crash, or something that won't save" },
  { id: "how_to", label: "How do I…?", hint: "A question about using the app" },
  { id: "access", label: "Sign-in & access", hint: "Codes, two-step, who can open what" },
  { id: "billing", label: "Billing & plan", hint: "Invoices, payments, seats" },
  { id: "data", label: "Data import or export", hint: "Moving records in or out" },
  { id: "feature", label: "Idea or feature request", hint: "Something you'd like the app to do" },
  { id: "other", label: "Something else", hint: "Anything not listed" },
];
export const topicLabel = (id: string, kind?: string) =>
  kind === "feedback" ? "Feedback" : (topics.find((t) => t.id === id)?.label ?? id);

export const urgencies: { id: "low" | "normal" | "high"; label: string; hint: string }[] = [
  { id: "low", label: "Low", hint: "A question, no rush" },
  { id: "normal", label: "Normal", hint: "It's getting in the way" },
  { id: "high", label: "High", hint: "Work is blocked" },
];

// A first-reply target: whole days of 540 business minutes (or 1440 plain
// ones), else rounded hours from an hour up, else minutes.
export function durationText(minutes: number, businessHours: boolean): string {
  const day = businessHours ? 540 : 1440;
  const unit = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;
  if (minutes > 0 && minutes % day === 0) return unit(minutes / day, businessHours ? "business day" : "day");
  if (minutes >= 60) return unit(Math.round(minutes / 60), "hour");
  return unit(Math.round(minutes), "minute");
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// A WhatsApp number as people write it: "+", then digits, blanks,
// parentheses or hyphens, starting and ending with a digit.
export const validWhatsApp = (v: string) => /^\+?\d[\d\s()-]{5,22}\d$/.test(v.trim());

// ---- desk information

export interface DeskInfo {
  openNow?: boolean;
  nextOpenAt?: string | null;
  hours?: { days?: number[]; open?: string; close?: string; tz?: string } | null;
  targets?: Record<string, { firstResponseMins?: number; businessHours?: boolean }> | null;
  supportEmail?: string | null;
  whatsapp?: { connected?: boolean; number?: string | null } | null;
  contact?: unknown;
  closures?: unknown;
  statusUrl?: string | null;
  status?: { page?: string | null } | null;
}

export const deskTz = "America/Port_of_Spain";
const dayNames = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

export function daysText(days: number[]): string {
  const d = [...new Set(days.filter((x) => x >= 1 && x <= 7))].sort((a, b) => a - b);
  const consecutive = d.length > 2 && d.every((x, i) => i === 0 || x === d[i - 1] + 1);
  if (consecutive) return `${dayNames[d[0] - 1]}–${dayNames[d[d.length - 1] - 1]}`;
  return d.map((x) => dayNames[x - 1]).join(", ");
}

// "HH:MM" at the desk (UTC − 4) as "HH:MM" in the given zone, today.
function localClock(hhmm: string, zone: string, now: Date): string {
  const [h, m] = hhmm.split(":").map(Number);
  const utc = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate(), h + 4, m));
  return new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", hour12: false, timeZone: zone }).format(utc);
}

export function hoursLine(hours: DeskInfo["hours"], zone: string, now = new Date()): string {
  if (!hours?.open || !hours.close) return "weekdays, AST";
  let s = `${daysText(hours.days ?? [1, 2, 3, 4, 5])} ${hours.open}–${hours.close} AST`;
  if ((hours.tz ?? deskTz) === deskTz && sameOffset(zone, now) === false) {
    s += ` (${localClock(hours.open, zone, now)}–${localClock(hours.close, zone, now)} your time)`;
  }
  return s;
}

// Whether a zone keeps the desk's clock at that moment.
function sameOffset(zone: string, at: Date): boolean {
  const f = (tz: string) =>
    new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", hour12: false, timeZone: tz }).format(at);
  try {
    return f(zone) === f(deskTz);
  } catch {
    return true;
  }
}

export function openLine(desk: DeskInfo, zone: string): string {
  if (desk.openNow) return "Support is open now";
  if (!desk.nextOpenAt) return "Support is closed";
  const at = new Date(desk.nextOpenAt);
  if (Number.isNaN(at.getTime())) return "Support is closed";
  const text = new Intl.DateTimeFormat("en-GB", { weekday: "short", hour: "2-digit", minute: "2-digit", hour12: false, timeZone: zone }).format(at);
  return `Support is closed, back ${text}`;
}

export function targetsLine(targets: DeskInfo["targets"]): string | null {
  if (!targets) return null;
  const parts = urgencies
    .slice()
    .reverse()
    .filter((u) => typeof targets[u.id]?.firstResponseMins === "number")
    .map((u) => `${u.label} ${durationText(targets[u.id]!.firstResponseMins!, targets[u.id]!.businessHours === true)}`);
  return parts.length ? parts.join(" · ") : null;
}

export const targetFor = (desk: DeskInfo | null, urgency: string): string | null => {
  const t = desk?.targets?.[urgency];
  return typeof t?.firstResponseMins === "number" ? durationText(t.firstResponseMins, t.businessHours === true) : null;
};
