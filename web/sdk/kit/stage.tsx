// The 3D stage and the model check. three.js and its loaders are large, so
// both arrive on first use ("preparing viewer…" meanwhile) and never sit in
// the main bundle.
import { useEffect, useState, type ComponentType } from "react";
import type { BakedStats } from "../../src/chips/vault/library-types";
import type { Companion } from "./stage-impl/loaders";
import type { ModelCheck, ModelCheckFailure } from "./stage-impl/validate";
export { listStageEnvironments } from "./stage-hdri";

export interface StageSource {
  kind?: string;
  canBake?: boolean;
  resolveModelUrl?(meta: any): Promise<string>;
  bakePreview?(id: string, pngBase64: string, stats?: BakedStats): Promise<void>;
  // The texture sets beside a model: {sets: [{stem, maps: {role: file}}],
  // loose: [file]}, each file {name, url} or the library's {asset, url}.
  gatherTextureSets?(meta: any): Promise<unknown>;
  resolveTextureUrl?(asset: any): Promise<string>;
  // Saving the material editor's work: the asset's whole slot map, and a
  // material record.
  setSlots?(id: string, slots: unknown): Promise<unknown>;
  updateMaterial?(material: unknown): Promise<unknown>;
  [k: string]: unknown;
}

export interface StageProps {
  kind?: "model" | "material";
  meta?: unknown;
  // The model as bytes (with `ext`) or at a URL; else the source resolves
  // `meta` to a URL.
  model?: ArrayBuffer | ArrayBufferView;
  ext?: string;
  url?: string;
  // Companion files (textures, .bin, .mtl) by name.
  group?: Companion[];
  slotBindings?: unknown;
  source?: StageSource;
  // Markup on the view: useReview's answer for the asset, and its draft
  // (useDraft) to place pins on the model.
  review?: { annotations: unknown[]; comments: unknown[]; resolutions: Record<string, unknown> };
  draft?: { count: number; marks: { id: string; kind: string; pos?: number[]; color?: unknown }[]; setAnchor(a: unknown): void; add(m: unknown): void; post(o?: unknown): unknown };
  materials?: unknown;
  // Viewer preferences by name ({exposure: 1.4, tonemap: "neutral"}), over
  // the device's own for this stage; never stored.
  renderSettings?: Record<string, unknown>;
  onCaptureRender?: (image: string, label: string) => void;
  procedural?: string;
  chrome?: "dock" | "metro" | "bare";
  viewChannel?: string;
  onViewChannelChange?: (channel: string) => void;
  env?: string;
  onEnvChange?: (env: string) => void;
  texturesKey?: unknown;
  // The clip's frame rate is the file's, else 30; `frame` is round(t × fps).
  animation?: { onState?: (state: { clip: number; t: number; frame: number; fps: number; playing: boolean }) => void; [k: string]: unknown };
  onModelInfo?: (info: { tris: number; meshCount: number; hasMesh: boolean; clips: { name: string; duration: number; fps: number }[] }) => void;
  className?: string;
}

let viewer: Promise<{ default: ComponentType<StageProps> }> | null = null;
let loaded: ComponentType<StageProps> | null = null;
export function preloadStage() {
  viewer ??= import("./stage-impl/view").then((m) => {
    loaded = m.default;
    return m;
  });
  return viewer;
}

// Not a lazy component under Suspense: React holds a suspended boundary's
// content back for a while after its fallback has shown (against flicker),
// which would delay the stage's first frame by that much; the viewer is
// shown as soon as its code has arrived instead.
export function Stage(props: StageProps) {
  const [View, setView] = useState<ComponentType<StageProps> | null>(() => loaded);
  const [failed, setFailed] = useState<{ error: unknown } | null>(null);
  useEffect(() => {
    if (View) return;
    let on = true;
    preloadStage().then(
      (m) => on && setView(() => m.default),
      (error) => on && setFailed({ error }),
    );
    return () => {
      on = false;
    };
  }, [View]);
  // As a lazy component would: a viewer that cannot be fetched goes to the
  // caller's error boundary.
  if (failed) throw failed.error;
  return <div className={`kit-stage-host ${props.className ?? ""}`}>{View ? <View {...props} /> : <div className="kit-stage kit-stage--loading">preparing viewer…</div>}</div>;
}

export async function validateModel(input: { ext?: string; model?: ArrayBuffer | ArrayBufferView; group?: Companion[] }): Promise<ModelCheck | ModelCheckFailure> {
  try {
    const m = await import("./stage-impl/validate");
    return await m.validateModel(input);
  } catch (e) {
    return { ok: false, error: e instanceof Error && e.message ? e.message : "model failed to parse" };
  }
}
