// The stage's material slots: the texture sets beside the model (from its
// source, or the image companions it was handed), each slot dressed from
// its settings, and the view channel swapped in over the dressed material.
import { useEffect, useRef, useState, type RefObject } from "react";
import * as THREE from "three";
import type { StageProps, StageSource } from "../stage";
import { planSlot, textureLibrary, type SlotMap, type VaultMaterial, type SlotPlan, type StageTexture, type TextureLibrary, type ViewChannel } from "../stage-materials";
import type { Companion } from "./loaders";
import { channelMaterial, channelSourceOf, currentMaterial, dressMaterial, materialSlots, ownChannels, setUseMaterial, TextureCache, type Dressed, type ModelSlot } from "./materials";

export interface DressingWorld {
  renderer: THREE.WebGLRenderer;
  model: THREE.Group;
  tracer: { updateMaterials?(): void } | null;
  draw(): void;
}

const IMAGE = /\.(png|jpe?g|webp|gif|bmp|avif)$/i;
const EMPTY: TextureLibrary = { sets: [], loose: [] };

const nameOf = (v: unknown): string => {
  const a = (v ?? {}) as { relPath?: unknown; name?: unknown };
  const s = typeof a.relPath === "string" ? a.relPath : typeof a.name === "string" ? a.name : "";
  return s.slice(s.lastIndexOf("/") + 1);
};

// A source's texture file: {url, name} as the stage knows them, or the
// library's {asset, url}; one without a URL is resolved through the source.
async function sourceTexture(entry: unknown, source: StageSource): Promise<StageTexture | null> {
  const e = (entry ?? {}) as { url?: unknown; name?: unknown; asset?: unknown };
  const name = typeof e.name === "string" && e.name ? e.name : nameOf(e.asset);
  let url = typeof e.url === "string" ? e.url : "";
  if (!url && e.asset && typeof source.resolveTextureUrl === "function") {
    try {
      url = String(await (source.resolveTextureUrl as (a: unknown) => Promise<string>)(e.asset));
    } catch {
      return null;
    }
  }
  return url && name ? { name, url } : null;
}

async function gather(props: StageProps, blobUrls: string[]): Promise<TextureLibrary> {
  const src = props.source;
  if (src && typeof src.gatherTextureSets === "function" && props.meta) {
    const got = (await (src.gatherTextureSets as (m: unknown) => Promise<unknown>)(props.meta)) as { sets?: unknown; loose?: unknown } | null;
    const lib: TextureLibrary = { sets: [], loose: [] };
    for (const s of Array.isArray(got?.sets) ? got!.sets : []) {
      const set = s as { stem?: unknown; maps?: Record<string, unknown> };
      if (typeof set.stem !== "string" || !set.maps || typeof set.maps !== "object") continue;
      const maps: TextureLibrary["sets"][number]["maps"] = {};
      for (const [role, entry] of Object.entries(set.maps)) {
        const t = await sourceTexture(entry, src);
        if (t) (maps as Record<string, StageTexture>)[role] = t;
      }
      lib.sets.push({ stem: set.stem.toLowerCase(), maps });
    }
    for (const entry of Array.isArray(got?.loose) ? got!.loose : []) {
      const t = await sourceTexture(entry, src);
      if (t) lib.loose.push(t);
    }
    return lib;
  }
  const files: StageTexture[] = [];
  for (const c of (props.group ?? []) as Companion[]) {
    if (!IMAGE.test(c.name)) continue;
    const d = c.data;
    const blob = d instanceof Blob ? d : new Blob([d instanceof ArrayBuffer ? d : new Uint8Array((d as ArrayBufferView).buffer as ArrayBuffer, (d as ArrayBufferView).byteOffset, (d as ArrayBufferView).byteLength)]);
    const url = URL.createObjectURL(blob);
    blobUrls.push(url);
    files.push({ name: c.name, url });
  }
  return textureLibrary(files);
}

const groupSignature = (g: Companion[] | undefined) => (g ?? []).map((c) => `${c.name}:${c.data instanceof Blob ? c.data.size : (c.data as ArrayBuffer).byteLength}`).join("|");

export interface Dressing {
  slots: string[];
  library: TextureLibrary;
  plans: Record<string, SlotPlan>;
  // Slots bound to a set that does not exist.
  missing: string[];
  // Texture files that could not be read.
  failed: string[];
  withLit<T>(draw: () => T): T;
}

export function useSlotDressing(o: {
  world: RefObject<DressingWorld | null>;
  // Set anew for every model shown (null while none is): its slots are
  // read from the scene then.
  loaded: object | null;
  modelKey: string;
  props: StageProps;
  bindings: SlotMap;
  materials: VaultMaterial[];
  channel: ViewChannel;
  // glTF's texture coordinates run top-down.
  flipY: boolean;
  // Once per loaded model, when its slots show what they are bound to.
  onSettled(): void;
}): Dressing {
  const [found, setFound] = useState<{ slots: ModelSlot[]; library: TextureLibrary; cache: TextureCache } | null>(null);
  const [state, setState] = useState<Omit<Dressing, "slots" | "library" | "withLit">>({ plans: {}, missing: [], failed: [] });
  const propsRef = useRef(o.props);
  propsRef.current = o.props;
  const settle = useRef(o.onSettled);
  settle.current = o.onSettled;
  const pendingSettle = useRef(false);
  const lit = useRef<{ use: ModelSlot["uses"][number]; lit: THREE.Material }[]>([]);

  const groupSig = groupSignature(o.props.group);
  const texturesKey = String(o.props.texturesKey ?? "");
  useEffect(() => {
    const w = o.world.current;
    if (!w || !o.loaded) return;
    let gone = false;
    const blobUrls: string[] = [];
    const slots = materialSlots(w.model);
    const aniso = Math.min(16, Math.max(1, w.renderer.capabilities.getMaxAnisotropy()));
    const cache = new TextureCache(o.flipY, aniso);
    pendingSettle.current = true;
    gather(propsRef.current, blobUrls)
      .catch(() => EMPTY)
      .then((library) => {
        if (!gone) setFound({ slots, library, cache });
      });
    return () => {
      gone = true;
      for (const u of blobUrls) URL.revokeObjectURL(u);
      cache.dispose();
      setFound(null);
    };
  }, [o.loaded, o.modelKey, texturesKey, groupSig]);

  const bindSig = JSON.stringify(o.bindings);
  const materials = o.materials;
  const materialsSig = JSON.stringify(materials);
  useEffect(() => {
    const w = o.world.current;
    if (!w || !found) return;
    let gone = false;
    const made: THREE.Material[] = [];
    (async () => {
      const plans: Record<string, SlotPlan> = {};
      const missing: string[] = [];
      const failed = new Set<string>();
      const next: { use: ModelSlot["uses"][number]; lit: THREE.Material; channels: Dressed["channels"] }[] = [];
      // A material shown on its shape wears the material itself unless its
      // one slot is bound: the first record, else the first texture set.
      const own = o.props.kind === "material" && found.slots.length === 1 ? (materials[0]?.id ?? found.library.sets[0]?.stem) : undefined;
      for (const slot of found.slots) {
        const cfg = o.bindings[slot.name] ?? (own ? { set: own } : undefined);
        const plan = cfg ? planSlot(cfg, found.library, materials) : null;
        if (plan) plans[slot.name] = plan;
        if (plan?.missing) missing.push(slot.name);
        const dress = !!plan && !plan.missing && plan.set !== "";
        const byOriginal = new Map<THREE.Material, Dressed>();
        for (const use of slot.uses) {
          if (!dress || !plan) {
            next.push({ use, lit: use.original, channels: ownChannels(use.original) });
            continue;
          }
          let d = byOriginal.get(use.original);
          if (!d) {
            d = await dressMaterial(plan, use.original, found.cache);
            byOriginal.set(use.original, d);
            made.push(d.material);
            for (const f of d.failed) failed.add(f);
          }
          next.push({ use, lit: d.material, channels: d.channels });
        }
      }
      if (gone) return;
      lit.current = next;
      // A model that keeps its own materials needs no new frame.
      let changed = false;
      for (const n of next) {
        const before = currentMaterial(n.use);
        let m = n.lit;
        if (o.channel !== "lit") {
          m = channelMaterial(channelSourceOf(n.channels, o.channel));
          made.push(m);
        }
        m.polygonOffset = before.polygonOffset;
        m.polygonOffsetFactor = before.polygonOffsetFactor;
        m.polygonOffsetUnits = before.polygonOffsetUnits;
        if (m === before) continue;
        changed = true;
        setUseMaterial(n.use, m);
      }
      setState({ plans, missing, failed: [...failed] });
      if (changed) {
        w.tracer?.updateMaterials?.();
        w.draw();
      }
      if (pendingSettle.current) {
        pendingSettle.current = false;
        settle.current();
      }
    })().catch((e) => console.error("stage: material slots failed", e));
    return () => {
      gone = true;
      // The model's own materials come back; what was made for this
      // dressing goes (its textures stay with the cache).
      lit.current = [];
      for (const slot of found.slots) for (const use of slot.uses) if (made.includes(currentMaterial(use))) setUseMaterial(use, use.original);
      for (const m of made) m.dispose();
    };
  }, [found, bindSig, materialsSig, o.channel]);

  // Runs `draw` with every slot lit, whatever channel is shown: the
  // library's thumbnail is always of the lit model.
  const withLit = <T,>(draw: () => T): T => {
    const shown = lit.current.map((n) => currentMaterial(n.use));
    for (const n of lit.current) setUseMaterial(n.use, n.lit);
    try {
      return draw();
    } finally {
      lit.current.forEach((n, i) => setUseMaterial(n.use, shown[i]));
      // The canvas keeps its last frame: draw again what is shown.
      if (lit.current.length) o.world.current?.draw();
    }
  };
  return { slots: found?.slots.map((s) => s.name) ?? [], library: found?.library ?? EMPTY, ...state, withLit };
}
