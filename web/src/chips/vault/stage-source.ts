// What the host's 3D stage is given for a model of the library: its record
// and a source through which it resolves the model and its texture sets,
// fetches the detail, bakes previews back and saves slots and materials.
// The stage (3D engine, layout, canvas) is the host front end's.
import type { DisplayItem } from "./catalogue";
import { BakeGate } from "./bake-preview";
import type { FileHandle } from "./file-access";
import type { VaultLibrary } from "./library-client";
import { groupTextureSets, textureCandidates, type TextureSet } from "./texture-sets";
import type { BakedStats, VaultAsset } from "./library-types";

export interface ResolvedTexture {
  asset: VaultAsset;
  url: string;
}

export interface ModelStage {
  meta: VaultAsset | undefined;
  source: {
    kind: "model";
    assets: VaultAsset[];
    materials: unknown[];
    ready: boolean;
    resolveModelUrl(asset: VaultAsset): Promise<string>;
    gatherTextureSets(model: VaultAsset): Promise<{ sets: TextureSet<ResolvedTexture>[]; loose: ResolvedTexture[] }>;
    resolveTextureUrl(asset: VaultAsset): Promise<string>;
    fetchDetail(id: string): Promise<unknown>;
    canBake: boolean;
    bakePreview(id: string, pngBase64: string, stats?: BakedStats): Promise<void>;
    setSlots(id: string, slots: unknown): Promise<unknown>;
    updateMaterial(material: unknown): Promise<unknown>;
  };
  // Frees the in-memory copies made for the stage.
  release(): void;
}

// `modelView`: the chip's main model view, which shows the statistics: the
// stage gets the record as "pending" so that it always measures and bakes
// once, and that first bake is dropped when the stored thumbnail was ready.
export function modelStage(lib: VaultLibrary, item: DisplayItem, opts: { modelView: boolean }): ModelStage {
  const stored = item.asset?.thumbState ?? "pending";
  const gate = opts.modelView ? new BakeGate(stored) : null;
  const meta = item.asset && opts.modelView ? { ...item.asset, thumbState: "pending" } : item.asset;
  const handles: FileHandle[] = [];
  const resolve = async (asset: VaultAsset) => {
    const h = await lib.fileUrl(asset);
    handles.push(h);
    return h.url;
  };
  const assets = [...lib.getState().assets.values()];
  return {
    meta,
    source: {
      kind: "model",
      assets,
      materials: [],
      ready: true,
      resolveModelUrl: resolve,
      resolveTextureUrl: resolve,
      async gatherTextureSets(model) {
        const found: ResolvedTexture[] = [];
        for (const a of textureCandidates(model, assets)) {
          try {
            found.push({ asset: a, url: await resolve(a) });
          } catch {
            // A texture that cannot be read is left out.
          }
        }
        return groupTextureSets(found, (t) => t.asset.relPath);
      },
      fetchDetail: (id) => lib.detail(id),
      canBake: lib.host.desktop,
      async bakePreview(id, pngBase64, stats) {
        if (gate && !gate.accept()) return;
        await lib.sendBake(id, pngBase64, stats);
      },
      setSlots: (id, slots) => lib.setSlots(id, slots),
      updateMaterial: (material) => lib.updateMaterial(material),
    },
    release() {
      for (const h of handles.splice(0)) h.release();
    },
  };
}
