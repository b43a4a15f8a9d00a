// The support desk's remote procedures and what the forms send with them:
// the company a call is for, the shared desk information and the
// diagnostics payload.
import { chipRegistry } from "../../sdk/chip-registry";
import { loadedVersions } from "../../sdk/chips";
import { engineApiVersion } from "../../sdk/sdk";
import { appVersion } from "../../shell/app-version";
import { recentReports, recentConsoleLines, currentRoute } from "../../shell/diagnostics";
import { cloud } from "../../shell/cloud";
import { cloudWebConfig } from "../../shell/cloud-web";
import { hasEngine } from "../../shell/engine";
import { getKey, hasDataServer, setKey } from "../../shell/server-client";
import { cloudSession, lastCompanyKey } from "../../shell/session";
import type { DeskInfo } from "./texts";

export const notSignedIn = "cloud:not_signed_in: sign in to Tovel Cloud to contact support";

// The given company, else the active one, else the person's last one.
export function supportCompany(given?: string | null): string | null {
  if (given) return given;
  const s = cloudSession.current();
  if (s.status !== "signedIn") return null;
  if (s.activeOrgId) return s.activeOrgId;
  // The last company stands in only while the list cannot say otherwise.
  const last = s.userId ? getKey(lastCompanyKey(s.userId)) : null;
  if (!last || (s.companies && !s.companies.some((c) => c.org_id === last))) return null;
  return last;
}

export async function supportCall(name: string, args: Record<string, unknown>, org?: string | null): Promise<unknown> {
  const company = supportCompany(org);
  if (!company) throw new Error(notSignedIn);
  return cloud.rpc(name, args);
}
export async function orgCall(name: string, args: Record<string, unknown>, org?: string | null): Promise<unknown> {
  const company = supportCompany(org);
  if (!company) throw new Error(notSignedIn);
  return cloud.rpc(name, { p_org: company, ...args });
}

// Read once per page after the first good answer; reads at the same time
// share one call.
let desk: DeskInfo | null = null;
let deskRead: Promise<DeskInfo | null> | null = null;
export function deskInfo(): Promise<DeskInfo | null> {
  if (desk) return Promise.resolve(desk);
  if (!deskRead) {
    // The desk's hours and contact details belong to no company.
    deskRead = cloud
      .rpc("support_desk_info", {})
      .then((d) => {
        desk = d && typeof d === "object" ? (d as DeskInfo) : null;
        return desk;
      })
      .catch(() => null)
      .finally(() => {
        deskRead = null;
      });
  }
  return deskRead;
}
export const cachedDesk = () => desk;

export function installId(): string {
  let id = getKey("tovel.installId");
  if (!id) {
    id = crypto.randomUUID();
    setKey("tovel.installId", id);
  }
  return id;
}

const startedAt = Date.now();

// What support sees of this installation: versions, chips, connection and
// the last errors and console lines (already stripped of secrets when
// they were kept).
export function diagnosticsPayload(note: string | null) {
  const perf = performance as Performance & { memory?: { usedJSHeapSize?: number } };
  let cloudHost = "";
  try {
    cloudHost = new URL(cloudWebConfig()?.url ?? "").host;
  } catch {
    cloudHost = "";
  }
  return {
    app: {
      version: appVersion(),
      os: hasEngine() ? "linux" : "web",
      os_version: navigator.userAgent.match(/\(([^)]*)\)/)?.[1]?.slice(0, 100) ?? "",
      engine_api: engineApiVersion,
      webview: hasEngine() ? "webkitgtk" : navigator.userAgent.slice(0, 200),
      mode: hasEngine() ? "desktop" : "web",
      uptime_secs: Math.round((Date.now() - startedAt) / 1000),
      memory_mb: perf.memory?.usedJSHeapSize ? Math.round(perf.memory.usedJSHeapSize / 1048576) : null,
    },
    // The loaded chips by id, as error reports name them: neither the
    // shell's own entries (Company Admin) nor a chip's entry tiles.
    chips: chipRegistry
      .get()
      .filter((c) => !c.entry && !c.builtIn)
      .map((c) => ({ id: c.id, version: loadedVersions.get(c.id) ?? null }))
      .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)),
    storage: { connector: hasDataServer() ? "server" : "none" },
    connection: { online: navigator.onLine, cloud_host: cloudHost, auth_ok: cloudSession.current().status === "signedIn" },
    errors: recentReports().map((r) => ({ stage: r.stage, chip_id: r.chip_id ?? null, message: r.message, at: r.at, request_id: r.request_id ?? null })),
    logs: recentConsoleLines().slice(-100),
    route: currentRoute(),
    note,
  };
}

export interface TicketRow {
  id: string;
  number: number | string;
  subject: string;
  status: string;
  topic: string;
  kind: string;
  mine: boolean;
  requester: string;
  attachments: number;
  updatedAt: string;
  lastFromStaff: boolean;
}
export function asRows(v: unknown): TicketRow[] {
  const list = Array.isArray(v) ? v : [];
  return list
    .filter((r): r is Record<string, unknown> => !!r && typeof r === "object")
    .map((r) => ({
      id: String(r.id ?? ""),
      number: (r.number as number | string) ?? "",
      subject: String(r.subject ?? ""),
      status: String(r.status ?? "new"),
      topic: String(r.topic ?? "other"),
      kind: String(r.kind ?? "support"),
      mine: r.mine !== false,
      requester: String(r.requester ?? ""),
      attachments: typeof r.attachments === "number" ? r.attachments : Array.isArray(r.attachments) ? r.attachments.length : 0,
      updatedAt: String(r.updatedAt ?? ""),
      lastFromStaff: r.lastFromStaff === true,
    }));
}

export function base64Of(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
