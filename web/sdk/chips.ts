// Loading the chips: in the desktop program, every installed package whose
// status is ok has its ui.js imported from the chip content scheme and
// registered; the enabled set follows the engine's active modules.
import type { ComponentType } from "react";
import { forgetRegistrations } from "./app-bridge";
import { chipRegistry, chipSources, enabledModules, registerChips, type ChipEntry } from "./chip-registry";
import { api } from "../shell/engine-api";
import { stores } from "../shell/engine-stores";
import { hasEngine, onEngineEvent } from "../shell/engine";
import { currentRole, isCloudMode, onLogin, onLogout, onRoleChange, setChipStorage } from "../shell/server-client";
import { cloudSession } from "../shell/session";
import { previewAllChips } from "../shell/prefs";
import { loadKit } from "./kit-loader";
import { reportRecord, takeReport } from "../shell/diagnostics";

interface StatusRecord {
  id: string;
  version?: string;
  status: string;
  reason?: string | null;
  uiUrl?: string | null;
  manifest?: Record<string, unknown> | null;
}

type Rec = Record<string, unknown>;
export const loadErrors = new Map<string, string>();
export const assetPacks = new Map<string, string>();
export const loadedVersions = new Map<string, string>();

// The chips compiled into the web bundle for a plain page. None are
// compiled in yet; tests hand in their own list.
export interface CompiledChip {
  id: string;
  manifest: Rec;
  load?: () => Promise<unknown>;
}
let compiledIn: CompiledChip[] = [];
export function setCompiledChips(list: CompiledChip[]) {
  compiledIn = list;
}

let readyResolve: () => void = () => {};
export const registryReady = new Promise<void>((r) => (readyResolve = r));

const baseOf = (url: string) => url.slice(0, url.lastIndexOf("/") + 1);
const isRec = (v: unknown): v is Rec => !!v && typeof v === "object" && !Array.isArray(v);
const versionId = /^[a-z0-9][a-z0-9_-]{0,39}$/;

// Where a loaded chip keeps its data: its manifest's `capabilities.storage`
// `server` ("company" keeps it on the company file server in a cloud
// company). Recorded for the shell's request routing.
function recordStorage(id: string, manifest: Rec) {
  const caps = isRec(manifest.capabilities) ? manifest.capabilities : {};
  const storage = isRec(caps.storage) ? caps.storage : {};
  setChipStorage(id, typeof storage.server === "string" && storage.server ? storage.server : null);
}

// A chip that fails to load is reported once per page and reason, however
// often the chips are loaded again.
const reportedLoads = new Set<string>();
function reportLoadFailure(id: string, version: string | undefined, message: string, stack?: string) {
  const key = `${id}|${version ?? ""}|${message}`;
  if (reportedLoads.has(key)) return;
  reportedLoads.add(key);
  takeReport(reportRecord({ stage: "load", chipId: id, chipVersion: version, message, stack }));
}
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// What a chip's ui.js must export to be shown anywhere.
export function checkExport(mod: unknown): string | null {
  if (!isRec(mod)) return "ui.js default export is not an object";
  if (!["Detail", "Tab", "settingsViews", "Admin"].some((k) => k in mod)) {
    return "ui.js exports no Detail, Tab, settingsViews, or Admin";
  }
  return null;
}

function str(v: unknown): string | undefined {
  return typeof v === "string" && v.trim() ? v.trim() : undefined;
}

function entryFor(id: string, manifest: Rec, mod: Rec): ChipEntry {
  const surfaces = isRec(manifest.surfaces) ? manifest.surfaces : {};
  const tile = isRec(surfaces.tile) ? surfaces.tile : null;
  const tab = isRec(surfaces.tab) && typeof mod.Tab === "function" ? surfaces.tab : null;
  const label = str(tile?.label) ?? str(manifest.label) ?? id;
  const Empty: ComponentType = () => null;
  const base: ChipEntry = {
    id,
    label,
    manifestLabel: str(manifest.label),
    roleGated: manifest.roleGated === true,
    minCoreProtocol: typeof manifest.engineApiRange === "string" ? manifest.engineApiRange : null,
    tab: tab ? { label: str(tab.label) ?? label, order: Number(tab.order) || 500, pinOnly: tab.pinOnly === true } : undefined,
    View: (mod.Detail as ComponentType) ?? (mod.Tab as ComponentType) ?? Empty,
    TabView: tab ? (mod.Tab as ComponentType) : undefined,
    agentActions: typeof mod.agentActions === "function" ? (mod.agentActions as ChipEntry["agentActions"]) : undefined,
    WindowView: typeof mod.Window === "function" ? (mod.Window as ComponentType<Record<string, string>>) : undefined,
    Card: typeof mod.Card === "function" ? (mod.Card as ComponentType<Record<string, unknown>>) : undefined,
    baseIcon: str(tile?.icon) ?? str(manifest.icon),
    baseTier: str(tile?.tier),
    subtitle: typeof tile?.subtitle === "string" ? tile.subtitle : undefined,
    eyebrow: str(tile?.eyebrow),
    headerHint: str(tile?.headerHint),
    bare: tile?.bare === true,
    order: typeof tile?.order === "number" ? tile.order : undefined,
    num: typeof tile?.num === "number" ? tile.num : undefined,
  };
  if (tile) {
    base.entries = entriesOf(base, surfaces.entries);
    if (typeof surfaces.entryReset === "string") base.entryReset = surfaces.entryReset;
  }
  return base;
}

const entryIdRe = /^[a-z0-9-]+$/;

// One tile per valid entry of a chip with a tile.
export function entriesOf(chip: ChipEntry, raw: unknown): ChipEntry[] {
  if (!Array.isArray(raw)) return [];
  const out: ChipEntry[] = [];
  for (const e of raw) {
    if (!isRec(e) || typeof e.id !== "string" || !entryIdRe.test(e.id) || typeof e.route !== "string") continue;
    const label = str(e.label);
    if (!label) continue;
    const i = out.length;
    out.push({
      ...chip,
      label,
      tab: undefined,
      entries: undefined,
      entryIcon: str(e.icon),
      eyebrow: undefined,
      headerHint: undefined,
      subtitle: typeof e.subtitle === "string" ? e.subtitle : "",
      letter: label[0].toUpperCase(),
      order: (chip.order ?? 0) + (i + 1) / 100,
      num: (chip.num ?? 0) + (i + 1) / 100,
      route: e.route,
      entry: { moduleId: chip.id, id: e.id, route: e.route },
    });
  }
  return out;
}

async function loadOne(rec: StatusRecord, entries: ChipEntry[]) {
  if (rec.status !== "ok" || !rec.uiUrl || !isRec(rec.manifest)) {
    if (rec.status !== "ok") {
      loadErrors.set(rec.id, rec.reason || rec.status);
      reportLoadFailure(rec.id, rec.version, `${rec.status}: ${rec.reason ?? ""}`);
    }
    return;
  }
  if (rec.manifest.assetPack) {
    assetPacks.set(rec.id, baseOf(rec.uiUrl));
    return;
  }
  try {
    // A chip reads TovelSDK.ui as its code runs.
    await loadKit();
    const mod = ((await import(/* @vite-ignore */ rec.uiUrl)) as Rec).default;
    const bad = checkExport(mod);
    if (bad) throw new Error(bad);
    const m = mod as Rec;
    recordStorage(rec.id, rec.manifest);
    if (typeof m.activate === "function") await m.activate({ manifest: rec.manifest, baseUrl: baseOf(rec.uiUrl) });
    entries.push(entryFor(rec.id, rec.manifest, m));
    if (versionId.test(rec.id) && rec.version) loadedVersions.set(rec.id, rec.version);
  } catch (e) {
    loadErrors.set(rec.id, errorText(e));
    console.error(`[plugins] failed to load ${rec.id} from ${rec.uiUrl}`, e);
    reportLoadFailure(rec.id, rec.version, errorText(e), e instanceof Error ? e.stack : undefined);
  }
}

export async function loadChips(): Promise<void> {
  loadErrors.clear();
  assetPacks.clear();
  try {
    if (!hasEngine()) {
      const entries: ChipEntry[] = [];
      for (const f of compiledIn) {
        if (f.manifest.assetPack) continue;
        if (!f.load) {
          loadErrors.set(f.id, "fixture has no ui.js");
          continue;
        }
        try {
          await loadKit();
          const mod = ((await f.load()) as Rec).default;
          const bad = checkExport(mod);
          if (bad) throw new Error(bad);
          recordStorage(f.id, f.manifest);
          entries.push(entryFor(f.id, f.manifest, mod as Rec));
          if (versionId.test(f.id) && typeof f.manifest.version === "string") loadedVersions.set(f.id, f.manifest.version);
        } catch (e) {
          loadErrors.set(f.id, errorText(e));
          console.error(`[plugins] failed to load fixture ${f.id}`, e);
          const version = typeof f.manifest.version === "string" ? f.manifest.version : undefined;
          reportLoadFailure(f.id, version, errorText(e), e instanceof Error ? e.stack : undefined);
        }
      }
      registerChips(entries);
      return;
    }
    let list: StatusRecord[];
    try {
      list = (await api.plugins.listInstalled()) as StatusRecord[];
    } catch (e) {
      console.error("[plugins] plugins_list_installed failed", e);
      return;
    }
    const entries: ChipEntry[] = [];
    for (const rec of Array.isArray(list) ? list : []) if (isRec(rec) && typeof rec.id === "string") await loadOne(rec, entries);
    registerChips(entries);
    refreshRoleGated();
  } catch (e) {
    console.error("[plugins] loadInstalledPlugins crashed", e);
  } finally {
    chipSources.loaded = true;
    readyResolve();
  }
}

// Who passes the admin gate: a team-server admin, or an owner or admin of
// the active cloud company. The gate is for presentation; the servers
// decide every request.
export function passesAdminGate(): boolean {
  if (currentRole() === "admin") return true;
  if (!isCloudMode()) return false;
  const s = cloudSession.current();
  const role = s.companies?.find((c) => c.org_id === s.activeOrgId)?.role;
  return role === "owner" || role === "admin";
}

// The given set with the role-gated chips in for admins and out for others.
export function withRoleGated(ids: Iterable<string>): Set<string> {
  const gated = new Set(chipRegistry.get().filter((c) => c.roleGated).map((c) => c.id));
  const next = new Set([...ids].filter((id) => !gated.has(id)));
  if (passesAdminGate()) for (const id of gated) next.add(id);
  return next;
}

// The engine's active set (in a plain page, the set the catalogue gave),
// with role-gated chips only for admins.
let engineActive: string[] = [];
function refreshRoleGated() {
  // A plain page with the preview switch on shows every chip.
  if (!hasEngine() && previewAllChips()) return enabledModules.set(new Set(chipRegistry.get().map((c) => c.id)));
  enabledModules.set(withRoleGated(hasEngine() ? engineActive : enabledModules.get()));
}

// The engine's active set arrives through the "modules" store, which
// follows modulesChanged; a settings change reads it again.
function followModules() {
  if (!hasEngine()) return;
  stores.subscribe<{ active?: unknown } | null>("modules", (st) => {
    if (st.status !== "live") return;
    const active = st.data?.active;
    engineActive = Array.isArray(active) ? active.filter((v): v is string => typeof v === "string") : [];
    refreshRoleGated();
  });
}

export function startChips(): void {
  followModules();
  void loadChips();
  onRoleChange(refreshRoleGated);
  onLogin(refreshRoleGated);
  onLogout(refreshRoleGated);
  cloudSession.subscribe(refreshRoleGated);
  if (!hasEngine()) return;
  void onEngineEvent((e) => {
    if (e.type === "pluginsChanged") {
      forgetRegistrations();
      void loadChips();
    }
    if (e.type === "settingsChanged") stores.refresh("modules");
  });
}
