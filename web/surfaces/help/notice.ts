// The service notice's words: maintenance or incident, its window in the
// desk's time (AST) with the person's own clock beside it when it differs.
import { deskTz } from "./texts";
import { formatDay } from "../../sdk/kit/dates";

export interface ServiceNotice {
  id: string;
  updatedAt: string;
  kind: string;
  impact?: string;
  status?: string;
  title?: string;
  message?: string;
  windowStart?: string | null;
  windowEnd?: string | null;
  components?: string[] | null;
}

export function asNotice(v: unknown): ServiceNotice | null {
  const n = v as Record<string, unknown> | null;
  if (!n || typeof n !== "object" || n.id == null) return null;
  return {
    id: String(n.id),
    updatedAt: String(n.updatedAt ?? ""),
    kind: String(n.kind ?? "incident"),
    impact: typeof n.impact === "string" ? n.impact : undefined,
    status: typeof n.status === "string" ? n.status : undefined,
    title: typeof n.title === "string" ? n.title : "",
    message: typeof n.message === "string" ? n.message : "",
    windowStart: typeof n.windowStart === "string" ? n.windowStart : null,
    windowEnd: typeof n.windowEnd === "string" ? n.windowEnd : null,
    components: Array.isArray(n.components) ? n.components.filter((c): c is string => typeof c === "string") : null,
  };
}

export const noticeVersion = (n: ServiceNotice) => `${n.id}@${n.updatedAt}`;
export const isMaintenance = (n: ServiceNotice) => n.kind === "scheduled_maintenance";
export function noticeStyle(n: ServiceNotice): "maintenance" | "alert" | "minor" {
  if (isMaintenance(n)) return "maintenance";
  return n.impact === "major" || n.impact === "critical" ? "alert" : "minor";
}

const clock = (d: Date, tz: string) =>
  new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", hour12: false, timeZone: tz }).format(d);

export function noticeTime(iso: string, zone: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const parts = formatDay(d, { short: true, timeZone: deskTz });
  const desk = clock(d, deskTz);
  let s = `${parts} ${desk} AST`;
  let own = desk;
  try {
    own = clock(d, zone);
  } catch {
    // an unknown zone reads as the desk's
  }
  if (own !== desk) s += ` (${own} your time)`;
  return s;
}

export function noticeText(n: ServiceNotice, zone: string, now = Date.now()): string {
  const msg = n.message ? ` ${n.message}` : "";
  if (isMaintenance(n)) {
    const started = n.status === "in_progress" || (!!n.windowStart && Date.parse(n.windowStart) <= now);
    let s = started ? "Maintenance in progress" : "Scheduled maintenance";
    if (n.title) s += `: ${n.title}`;
    if (n.windowStart && n.windowEnd) s += `, ${noticeTime(n.windowStart, zone)} to ${noticeTime(n.windowEnd, zone)}`;
    return `${s}.${msg}`;
  }
  const head = n.status === "monitoring" ? "Fix in place, monitoring" : n.status === "identified" ? "Issue identified" : "We're investigating";
  return `${head}${n.title ? `: ${n.title}` : ""}.${msg}`;
}

export const dismissedKey = "tovel.noticeDismissed";
