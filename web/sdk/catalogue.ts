// The module catalogue that the data server publishes: which chips the
// person may use, in which version, with which configuration. The shell
// keeps the engine's active set and installed packages in line with it.
import { pairedFileServerUrl } from "../shell/cells";
import { chipById, chipRegistry, chipSources, enabledModules, setOverrides } from "./chip-registry";
import { showNotice } from "../shell/notice";
import { cloudWebConfig } from "../shell/cloud-web";
import { knownIcons, registerIconImage } from "./kit/icons";
import { previewAllChips } from "../shell/prefs";
import { registryReady, withRoleGated } from "./chips";
import { refreshIdentity, server } from "../shell/cloud-adapters";
import { api } from "../shell/engine-api";
import { hasEngine } from "../shell/engine";
import { hostAppConfig } from "../shell/host-config";
import { getKey, hasDataServer, isCloudMode, isLoggedIn, keys, onLogin, onLogout, serverUrl, sessionToken, setKey } from "../shell/server-client";
import { protocolSatisfied } from "./sdk";
import { cloudSession } from "../shell/session";

export interface CatalogueModule {
  id: string;
  enabled?: boolean;
  available?: boolean;
  latestVersion?: string | null;
  sha256?: string | null;
  signature?: string | null;
  downloadPath?: string | null;
  minAppProtocol?: string | null;
  teamConfig?: Record<string, unknown> | null;
  userConfig?: Record<string, unknown> | null;
  iconPath?: string | null;
  icon?: string | null;
}
export interface Catalogue {
  revision?: number | string;
  leaseDays?: number;
  modules: CatalogueModule[];
}

const catalogKey = "tovel.modules.catalog";
const sideloadKey = "tovel.sideload.enabled";

export const catalogueState: { catalog: Catalogue | null; stale: boolean; lastSyncedAt: number | null } = {
  catalog: null,
  stale: true,
  lastSyncedAt: null,
};

function asCatalogue(v: unknown): Catalogue | null {
  if (!v || typeof v !== "object" || !Array.isArray((v as Catalogue).modules)) return null;
  const modules = (v as Catalogue).modules.filter((m): m is CatalogueModule => !!m && typeof m === "object" && typeof m.id === "string");
  return { ...(v as Catalogue), modules };
}

export function cachedCatalogue(): Catalogue | null {
  try {
    return asCatalogue(JSON.parse(getKey(catalogKey) ?? "null")?.catalog);
  } catch {
    return null;
  }
}

export function sideloadEnabled(): string[] {
  try {
    const v = JSON.parse(getKey(sideloadKey) ?? "[]");
    return Array.isArray(v) && v.every((x) => typeof x === "string") ? v : [];
  } catch {
    return [];
  }
}

// The entries to make active: enabled modules of registered chips (not
// role-gated) whose protocols are met.
export function activeFromCatalogue(
  catalog: Catalogue,
  chips: { id: string; roleGated?: boolean; minCoreProtocol?: string | null }[],
): { id: string; config?: { teamConfig: unknown; userConfig: unknown } }[] {
  const out = [];
  for (const m of catalog.modules) {
    const chip = chips.find((c) => c.id === m.id && !c.roleGated);
    if (!chip) continue;
    const needsUpdate = !(protocolSatisfied(chip.minCoreProtocol) && protocolSatisfied(m.minAppProtocol));
    if (!m.enabled || needsUpdate) continue;
    out.push(
      m.teamConfig !== undefined || m.userConfig !== undefined
        ? { id: m.id, config: { teamConfig: m.teamConfig, userConfig: m.userConfig } }
        : { id: m.id },
    );
  }
  return out;
}

// Sends never overlap and arrive in order.
let chain: Promise<unknown> = Promise.resolve();
export function sendActiveSet(catalog: Catalogue, source: "server" | "cached" | "local"): Promise<unknown> {
  if (!hasEngine()) return Promise.resolve();
  chain = chain.then(async () => {
    await registryReady;
    const modules: { id: string; config?: unknown }[] = activeFromCatalogue(catalog, chipRegistry.get());
    for (const id of sideloadEnabled()) if (!modules.some((m) => m.id === id)) modules.push({ id });
    await api.modules.setActive({ modules, source, catalogRevision: catalog.revision ?? null }).catch(() => {});
  });
  return chain;
}

export function setSideloadEnabled(id: string, enabled: boolean) {
  const list = sideloadEnabled().filter((x) => x !== id);
  if (enabled) list.push(id);
  setKey(sideloadKey, JSON.stringify([...new Set(list)]));
  if (enabled) chipSources.offered?.add(id);
  const c = catalogueState.catalog ?? cachedCatalogue() ?? { modules: [] };
  void sendActiveSet(c, "local");
}

// Keeps the engine's installed packages in line with the catalogue. With a
// team server the package is checked against that server's own hash and
// fetched with the person's token; in a cloud company it must be signed.
const toldFailed = new Set<string>();

// One pass at a time: a sign-in and the notification stream's opening can
// each start a pass, and two passes reading the same installed list would
// download and install the same package twice. A later pass starts after
// the earlier one and sees what it installed.
let installing: Promise<void> = Promise.resolve();

export function installAll(catalog: Catalogue): Promise<void> {
  const pass = installing.then(() => installPass(catalog));
  installing = pass.catch(() => {});
  return pass;
}

async function installPass(catalog: Catalogue): Promise<void> {
  if (!hasEngine()) return;
  const cloud = isCloudMode();
  if (!cloud && !isLoggedIn()) return;
  let state: unknown;
  try {
    state = await api.plugins.getState();
  } catch {
    return;
  }
  const list = (Array.isArray(state) ? state : []) as { id: string; version?: string; status?: string; sideload?: boolean }[];
  const installed = new Map(list.filter((p) => p.status !== "corrupt").map((p) => [p.id, p.version]));
  const sideloaded = new Set(list.filter((p) => p.sideload).map((p) => p.id));
  for (const m of catalog.modules) {
    if (sideloaded.has(m.id) || !(m.available || m.enabled) || !m.latestVersion || !m.sha256) continue;
    if (!protocolSatisfied(m.minAppProtocol) || installed.get(m.id) === m.latestVersion) continue;
    if (cloud && (!m.signature || !m.downloadPath)) continue;
    const request = cloud
      ? { id: m.id, version: m.latestVersion, sha256: m.sha256, downloadPath: m.downloadPath, signature: m.signature }
      : { id: m.id, version: m.latestVersion, sha256: m.sha256, serverUrl: serverUrl(), token: sessionToken() ?? "" };
    await api.plugins.install(request).catch((e: unknown) => {
      // A chip that cannot be fetched would otherwise simply never arrive.
      const key = `${m.id}@${m.latestVersion}`;
      if (toldFailed.has(key)) return;
      toldFailed.add(key);
      const label = chipById(m.id)?.label ?? m.id;
      showNotice(`Couldn't download ${label}: ${e instanceof Error ? e.message : String(e)}`);
    });
  }
  const wanted = new Set(catalog.modules.filter((m) => m.available || m.enabled).map((m) => m.id));
  for (const id of installed.keys()) {
    if (!sideloaded.has(id) && !wanted.has(id)) await api.plugins.remove(id).catch(() => {});
  }
}

// A plain page has no engine: the enabled set is the catalogue's enabled
// modules (every compiled-in chip with the preview switch on).
function applyWebEnabled(catalog: Catalogue | null) {
  if (hasEngine()) return;
  if (previewAllChips()) enabledModules.set(new Set(chipRegistry.get().map((c) => c.id)));
  else enabledModules.set(withRoleGated((catalog?.modules ?? []).filter((m) => m.enabled && protocolSatisfied(m.minAppProtocol)).map((m) => m.id)));
}

const iconPathRe = /^icons\/[a-z0-9_-]+\/[0-9a-f]{64}\.(png|webp)$/;
let hostCloudUrl: string | null = null;
const cloudBase = () => (cloudWebConfig()?.url ?? hostCloudUrl ?? "").replace(/\/+$/, "");

// The catalogue's icons, tiers and beta flags, as overrides of the
// manifests' own presentation.
export function presentationOf(catalog: Catalogue, cloud: string, cloudMode: boolean) {
  const icons = new Map<string, string>();
  const images: [string, string][] = [];
  const tiers = new Map<string, string>();
  const beta = new Map<string, boolean>();
  for (const m of catalog.modules) {
    if (typeof m.iconPath === "string" && iconPathRe.test(m.iconPath) && cloud) {
      const path = m.iconPath.split("/").map(encodeURIComponent).join("/");
      images.push([`img:${m.id}`, `${cloud}/storage/v1/object/public/platform-art/${path}`]);
      icons.set(m.id, `img:${m.id}`);
    } else if (cloudMode && typeof m.icon === "string" && knownIcons.has(m.icon)) {
      icons.set(m.id, m.icon);
    }
    const team = m.teamConfig ?? {};
    if (!cloudMode && typeof team.icon === "string" && knownIcons.has(team.icon)) icons.set(m.id, team.icon);
    if (typeof team.tier === "string") tiers.set(m.id, team.tier);
    if (typeof team.beta === "boolean") beta.set(m.id, team.beta);
  }
  return { icons, images, tiers, beta };
}

// The company file server the catalogue pairs: the last module whose team
// configuration names a storage address.
export function pairedFileServerOf(catalog: Catalogue | null): string | null {
  let paired: string | null = null;
  for (const m of catalog?.modules ?? []) {
    const url = (m.teamConfig?.storage as { url?: unknown } | undefined)?.url;
    if (typeof url === "string" && url) paired = url;
  }
  return paired;
}

function applyPresentation(catalog: Catalogue) {
  // Side-loaded chips the person turned on come from this device, not the catalogue.
  chipSources.offered = new Set([...catalog.modules.filter((m) => m.enabled || m.available).map((m) => m.id), ...sideloadEnabled()]);
  applyWebEnabled(catalog);
  const p = presentationOf(catalog, cloudBase(), isCloudMode());
  for (const [name, url] of p.images) registerIconImage(name, url);
  setOverrides(p);
  pairedFileServerUrl.set(pairedFileServerOf(catalog));
}

// The start's sync, while it waits for the event stream to open.
let startSync: ReturnType<typeof setTimeout> | null = null;

export async function syncCatalogue(): Promise<void> {
  if (startSync) clearTimeout(startSync);
  startSync = null;
  if (!hasDataServer()) return;
  // Who the person is (their functions, team-lead scope, second factor) and
  // how long the server keeps a session are known from the first sync, not
  // only once a surface asks.
  void refreshIdentity();
  try {
    const catalog = asCatalogue(await server.modules.catalog());
    if (!catalog) throw new Error("the catalogue is not a module list");
    setKey(catalogKey, JSON.stringify({ catalog, fetchedAt: Date.now() }));
    Object.assign(catalogueState, { catalog, stale: false, lastSyncedAt: Date.now() });
    applyPresentation(catalog);
    await sendActiveSet(catalog, "server");
    await installAll(catalog);
  } catch {
    catalogueState.stale = true;
  }
}

// `streamOpens`: the team server's event stream is opening, and its opening
// syncs the catalogue (whatever changed before then is in that answer); the
// start's own sync then waits for it rather than asking the same question a
// moment earlier, and runs alone if the stream has not opened within a
// second.
export function startCatalogue(options: { streamOpens?: boolean } = {}): void {
  void hostAppConfig().then((c) => {
    const url = c?.cloudUrl;
    if (typeof url === "string" && url) hostCloudUrl = url;
  });
  const cached = cachedCatalogue();
  if (cached && hasDataServer()) {
    catalogueState.catalog = cached;
    applyPresentation(cached);
    void sendActiveSet(cached, "cached");
  }
  if (options.streamOpens && hasDataServer()) startSync = setTimeout(() => void syncCatalogue(), 1000);
  else void syncCatalogue();
  onLogin(() => void syncCatalogue());
  onLogout(() => {
    catalogueState.stale = true;
  });
  let company: string | null = cloudSession.current().activeOrgId;
  cloudSession.subscribe((s) => {
    if (s.activeOrgId && s.activeOrgId !== company) void syncCatalogue();
    company = s.activeOrgId;
  });
  window.addEventListener("focus", () => void syncCatalogue());
  // Freshly loaded chips get the last known active set again.
  chipRegistry.subscribe(() => {
    const c = catalogueState.catalog ?? cachedCatalogue();
    applyWebEnabled(c);
    if (c) void sendActiveSet(c, "cached");
  });
  applyWebEnabled(catalogueState.catalog);
  const tick = () => setTimeout(() => void syncCatalogue().finally(tick), 300000 * (0.8 + Math.random() * 0.4));
  tick();
}

// Chips still on their way: enabled modules with a version this app can
// run whose package is not loaded yet.
export function pendingUpdates(): string[] {
  const c = catalogueState.catalog ?? cachedCatalogue();
  if (!c) return [];
  const loaded = new Set(chipRegistry.get().map((x) => x.id));
  return c.modules.filter((m) => m.enabled && m.latestVersion && protocolSatisfied(m.minAppProtocol) && !loaded.has(m.id)).map((m) => m.id);
}
