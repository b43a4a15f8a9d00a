// One reload of the library: the roots, every record in pages of 500, the
// grid, and the merged state of every display item (all at once; a failing
// call counts as no state).
import { applyMergedStates, displayItems, type DisplayItem } from "./catalogue";
import type { MergedAssetState, VaultAsset, VaultAssetPage, VaultFiles, VaultGrid, VaultStatus } from "./library-types";

export const PAGE_SIZE = 500;

export interface LoadedLibrary {
  roots: Map<string, string>;
  assets: Map<string, VaultAsset>;
  items: DisplayItem[];
  status: VaultStatus;
}

function asRecord(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" ? (v as Record<string, unknown>) : {};
}

export function readStatus(v: unknown): VaultStatus {
  const r = asRecord(v);
  const roots = Array.isArray(r.roots)
    ? r.roots
        .map(asRecord)
        .filter((x) => typeof x.id === "string" && typeof x.path === "string")
        .map((x) => ({ id: x.id as string, path: x.path as string, kind: typeof x.kind === "string" ? x.kind : undefined }))
    : [];
  const active = typeof r.activeScanTaskId === "string" ? r.activeScanTaskId : null;
  const total = typeof r.totalAssets === "number" ? r.totalAssets : 0;
  return { roots, activeScanTaskId: active, totalAssets: total };
}

// The message a failed call shows: its own text, or the fallback.
export function errorText(e: unknown, fallback: string): string {
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    const m = (e as { message: string }).message;
    if (m !== "") return m;
  }
  if (typeof e === "string" && e !== "") return e;
  return fallback;
}

export async function loadLibrary(files: VaultFiles, pluginId: string): Promise<LoadedLibrary> {
  const status = readStatus(await files.status(pluginId));
  const roots = new Map<string, string>();
  for (const r of status.roots ?? []) roots.set(r.id, r.path);

  const assets = new Map<string, VaultAsset>();
  for (let offset = 0; ; offset += PAGE_SIZE) {
    const page = asRecord(await files.list(pluginId, { offset, limit: PAGE_SIZE })) as Partial<VaultAssetPage>;
    const items = Array.isArray(page.items) ? page.items : [];
    for (const a of items) if (a && typeof a.id === "string") assets.set(a.id, a);
    if (items.length < PAGE_SIZE) break;
  }

  const grid = asRecord(await files.listGrid(pluginId, {})) as Partial<VaultGrid>;
  const built = displayItems(assets, {
    bundles: Array.isArray(grid.bundles) ? grid.bundles : [],
    loose: Array.isArray(grid.loose) ? grid.loose : [],
  });
  const states = await Promise.all(
    built.map((item) =>
      files.getMergedState(pluginId, item.id).then(
        (s) => (s && typeof s === "object" ? (s as MergedAssetState) : null),
        () => null,
      ),
    ),
  );
  return { roots, assets, items: applyMergedStates(built, states), status };
}
