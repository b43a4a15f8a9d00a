// The System pivot's rules, free of React so that tables can hold them:
// build versions, what each platform has published, the publish checks,
// the deploy log's upload line, the storage array and the backup form.

type Rec = Record<string, unknown>;

// ---- sizes

export function sizeText(bytes: unknown): string {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return "—";
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v >= 100 || i === 0 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

// ---- versions

const versionRe = /^\d+\.\d+\.\d+$/;
export const isVersion = (v: string) => versionRe.test(v.trim());

// Numerically part by part; a missing part counts as 0, so "1.2" equals
// "1.2.0" and "0.10.0" is above "0.9.9".
export function compareVersions(a: string, b: string): number {
  const pa = String(a).trim().split(".");
  const pb = String(b).trim().split(".");
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = Number(pa[i] ?? 0) || 0;
    const y = Number(pb[i] ?? 0) || 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

export interface Platform {
  id: string;
  label: string;
  hint: string;
}
export const PLATFORMS: Platform[] = [
  {
    id: "windows-x86_64",
    label: "Windows",
    hint: "The NSIS installer — Tovel_<version>_x64-setup.exe (its .sig must sit beside it)",
  },
  { id: "darwin-aarch64", label: "macOS · Apple Silicon", hint: "Tovel.app.tar.gz from scripts/bundle-macos.sh (with its .sig beside it)" },
  { id: "darwin-x86_64", label: "macOS · Intel", hint: "Tovel.app.tar.gz (Intel build) — only if you ship one" },
];

export interface Artefact {
  target: string;
  version: string;
  size: number;
}
export function artefactsOf(v: unknown): Artefact[] {
  const list = Array.isArray(v) ? v : Array.isArray((v as Rec | null)?.artifacts) ? ((v as Rec).artifacts as unknown[]) : [];
  return list
    .filter((a): a is Rec => !!a && typeof a === "object" && typeof (a as Rec).target === "string" && typeof (a as Rec).version === "string")
    .map((a) => ({ target: String(a.target), version: String(a.version), size: Number(a.size) || 0 }));
}

// The artefact with the highest version, per platform.
export function latestByPlatform(list: Artefact[]): Map<string, Artefact> {
  const out = new Map<string, Artefact>();
  for (const a of list) {
    const had = out.get(a.target);
    if (!had || compareVersions(a.version, had.version) > 0) out.set(a.target, a);
  }
  return out;
}

// The highest of the platforms' latest versions; null with nothing published.
export function liveVersion(latest: Map<string, Artefact>): string | null {
  let best: string | null = null;
  for (const a of latest.values()) if (best === null || compareVersions(a.version, best) > 0) best = a.version;
  return best;
}

export interface PickedBuild {
  name: string;
  size: number;
  version: string | null;
  signature: string;
}
export function pickedBuildOf(v: unknown): PickedBuild | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Rec;
  return {
    name: String(r.name ?? ""),
    size: Number(r.size) || 0,
    version: typeof r.version === "string" && r.version ? r.version : null,
    signature: String(r.signature ?? ""),
  };
}

// Why a platform can't be published yet, checked in the order the admin
// meets them; null when it can.
export function publishProblem(p: { version: string; password: string; label: string; pick: PickedBuild | null }): string | null {
  const version = p.version.trim();
  if (!isVersion(version)) return "Enter a version as MAJOR.MINOR.PATCH (e.g. 0.2.11)";
  if (!p.password) return "Enter your admin password to publish";
  if (!p.pick) return `Choose the ${p.label} build first`;
  if (p.pick.version && p.pick.version !== version) return `The file is ${p.pick.version} but the version says ${version} — fix one of them`;
  return null;
}

// ---- deploy targets and the log

export interface DeployTarget {
  id: string;
  label: string;
  serverUrl: string;
  sshHost: string;
  sshPort: number;
  sshUser: string;
  projectDir: string;
}

export function hostOf(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return "";
  }
}

export function newTarget(defaultServerUrl: string): DeployTarget {
  return {
    id: "",
    label: "Team server",
    serverUrl: defaultServerUrl,
    sshHost: hostOf(defaultServerUrl),
    sshPort: 22,
    sshUser: "",
    projectDir: "/volume1/docker/tovel-server",
  };
}

export function targetsOf(v: unknown): DeployTarget[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((t): t is Rec => !!t && typeof t === "object")
    .map((t) => ({
      id: String(t.id ?? ""),
      label: String(t.label ?? ""),
      serverUrl: String(t.serverUrl ?? ""),
      sshHost: String(t.sshHost ?? ""),
      sshPort: Number(t.sshPort) || 22,
      sshUser: String(t.sshUser ?? ""),
      projectDir: String(t.projectDir ?? ""),
    }));
}

// The one line an admin pastes into a terminal to authorize the key.
export function authorizeCommand(t: Pick<DeployTarget, "sshPort" | "sshUser" | "sshHost">, publicKey: string): string {
  const remote = `mkdir -p ~/.ssh && chmod 700 ~/.ssh && echo '${publicKey.trim()}' >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys`;
  return `ssh -p ${t.sshPort} ${t.sshUser || "<user>"}@${t.sshHost} "${remote}"`;
}

export const digitsOnly = (v: string) => v.replace(/\D+/g, "");

export interface ProgressEntry {
  targetId: string;
  step: string;
  message: string;
  sent?: number;
  total?: number;
}
export function progressOf(v: unknown): ProgressEntry | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Rec;
  const e: ProgressEntry = { targetId: String(r.targetId ?? ""), step: String(r.step ?? ""), message: String(r.message ?? "") };
  if (typeof r.sent === "number") e.sent = r.sent;
  if (typeof r.total === "number") e.total = r.total;
  return e;
}

// Appends an entry; an upload right after an upload replaces it, so a large
// image makes one advancing line rather than one line per chunk. The log
// is only ever extended or its last entry swapped, never copied whole.
export function appendProgress(log: ProgressEntry[], e: ProgressEntry): ProgressEntry[] {
  const last = log[log.length - 1];
  if (e.step === "upload" && last?.step === "upload") return [...log.slice(0, -1), e];
  return [...log, e];
}

// Upload counts are bytes and read as sizes; other steps count as they are.
export function progressLine(e: ProgressEntry): string {
  if (e.total === undefined || e.total <= 0) return e.message;
  return `${e.message} · ${e.sent ?? 0} of ${e.total}`;
}

export interface HostStatus {
  liveTag: string | null;
  project: boolean;
  compose: boolean;
  prevTag: string | null;
  legacy: { name: string; image: string }[];
  images: string[];
  backups: string[];
}
export function statusOf(v: unknown): HostStatus {
  const r = (v && typeof v === "object" ? v : {}) as Rec;
  const h = (r.host && typeof r.host === "object" ? r.host : {}) as Rec;
  const strs = (x: unknown) => (Array.isArray(x) ? x.filter((s) => typeof s === "string" && s) : []) as string[];
  return {
    liveTag: typeof r.liveTag === "string" && r.liveTag ? r.liveTag : null,
    project: h.project === true,
    compose: h.compose === true,
    prevTag: typeof h.prevTag === "string" && h.prevTag ? h.prevTag : null,
    legacy: (Array.isArray(h.legacy) ? h.legacy : [])
      .filter((c): c is Rec => !!c && typeof c === "object")
      .map((c) => ({ name: String(c.name ?? ""), image: String(c.image ?? "") })),
    images: strs(h.images),
    backups: strs(h.backups),
  };
}

// ---- storage array

export const capacityMessage = {
  invalid: "Capacity must be a positive number",
  failed: "Couldn't update capacity — check the server connection",
};
const tenth = (n: number) => Math.round(n * 10) / 10;

export type CapacityOutcome =
  | { kind: "invalid"; message: string }
  | { kind: "unchanged" }
  | { kind: "save"; value: number; message: string };

// What a typed capacity becomes: one decimal, never below what is already
// allocated (then raised to that, up to the next tenth).
export function capacityFor(typed: string, current: number, allocated: number): CapacityOutcome {
  const n = Number(typed.trim());
  if (!typed.trim() || !Number.isFinite(n) || n <= 0) return { kind: "invalid", message: capacityMessage.invalid };
  let value = tenth(n);
  if (value <= 0) return { kind: "invalid", message: capacityMessage.invalid };
  if (value < allocated) {
    value = Math.ceil(tenth(allocated * 10) - 1e-9) / 10;
    if (value === current) return { kind: "unchanged" };
    return { kind: "save", value, message: `Capacity raised to ${value} TB — ${tenth(allocated)} TB is already allocated` };
  }
  if (value === current) return { kind: "unchanged" };
  return { kind: "save", value, message: `Storage capacity set to ${value} TB` };
}

export interface Attention {
  severity: "warning" | "error";
  title: string;
  detail: string;
  chip?: string;
}
export function attentionItems(suspended: string[], allocated: number, capacity: number): Attention[] {
  const out: Attention[] = suspended.map((name) => ({ severity: "warning", title: name, detail: "Suspended — offline for everyone", chip: name }));
  if (allocated >= capacity) {
    out.push({
      severity: "error",
      title: "Storage array full",
      detail: `${allocated.toFixed(1)} / ${capacity} TB allocated — raise capacity or reclaim space`,
    });
  } else if (capacity > 0 && allocated / capacity >= 0.85) {
    out.push({
      severity: "warning",
      title: "Storage nearing capacity",
      detail: `${Math.round((allocated / capacity) * 100)}% of the ${capacity} TB array allocated`,
    });
  }
  return out;
}
export function attentionLabel(items: Attention[]): { text: string; tone: "ok" | "warning" | "error" } {
  if (items.length === 0) return { text: "ALL CLEAR", tone: "ok" };
  return {
    text: `${items.length} ${items.length === 1 ? "ISSUE" : "ISSUES"}`,
    tone: items.some((i) => i.severity === "error") ? "error" : "warning",
  };
}

export const storageOf = (p: { storageTb?: unknown }) => {
  const n = Number(p.storageTb);
  return Number.isFinite(n) && n > 0 ? n : 0;
};

// Bars for the newest chips: 20 % for being there, up to 80 % more for how
// recent the change is between the oldest and newest shown.
export function recencyBars<T extends { updatedAt: number }>(rows: T[]): (T & { bar: number })[] {
  const top = [...rows].sort((a, b) => b.updatedAt - a.updatedAt).slice(0, 6);
  if (top.length === 0) return [];
  const newest = top[0].updatedAt;
  const oldest = top[top.length - 1].updatedAt;
  const span = newest - oldest;
  return top.map((r) => ({ ...r, bar: 20 + (span > 0 ? ((r.updatedAt - oldest) / span) * 80 : 80) }));
}

// ---- backup target

export interface BackupForm {
  bucket: string;
  region: string;
  endpoint: string;
  prefix: string;
  pathStyle: boolean;
  scheduleHours: number;
  accessKey: string;
  secretKey: string;
}
export interface BackupTarget {
  bucket: string;
  region: string;
  endpoint: string;
  prefix: string;
  pathStyle: boolean;
  scheduleHours: number;
  configured: boolean;
  updatedBy: string;
  accessKeyHint: string;
  hasSecretKey: boolean;
  secretFromEnv: boolean;
}
export function backupTargetOf(v: unknown): BackupTarget {
  const r = (v && typeof v === "object" ? v : {}) as Rec;
  const s = (x: unknown) => (typeof x === "string" ? x : "");
  return {
    bucket: s(r.bucket),
    region: s(r.region) || "us-east-1",
    endpoint: s(r.endpoint),
    prefix: s(r.prefix),
    pathStyle: r.pathStyle === undefined ? true : r.pathStyle === true,
    scheduleHours: Number(r.scheduleHours) || 0,
    configured: r.configured === true,
    updatedBy: s(r.updatedBy),
    accessKeyHint: s(r.accessKeyHint),
    hasSecretKey: r.hasSecretKey === true,
    secretFromEnv: r.secretFromEnv === true,
  };
}
export const formOf = (t: BackupTarget): BackupForm => ({
  bucket: t.bucket,
  region: t.region,
  endpoint: t.endpoint,
  prefix: t.prefix,
  pathStyle: t.pathStyle,
  scheduleHours: t.scheduleHours,
  accessKey: "",
  secretKey: "",
});

// The record sent on save: the six settings always, each key only when one
// was typed, so saving without them keeps the stored ones.
export function backupRecord(f: BackupForm): Rec {
  const out: Rec = {
    bucket: f.bucket,
    region: f.region,
    endpoint: f.endpoint,
    prefix: f.prefix,
    pathStyle: f.pathStyle,
    scheduleHours: f.scheduleHours,
  };
  const key = f.accessKey.trim();
  if (key) out.accessKey = key;
  if (f.secretKey) out.secretKey = f.secretKey;
  return out;
}

export function restoreRecord(dir: string): Rec {
  const d = dir.trim();
  return d ? { confirm: true, targetDir: d } : { confirm: true };
}
