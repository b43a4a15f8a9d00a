// Baking a 3D model's preview back into the library: the counts measured on
// the stage's meshes, the centred square of its canvas scaled to 256 x 256
// PNG, and the rule that the chip's model view drops the first bake of a
// model whose stored thumbnail is already "ready".
import type { BakedStats } from "./library-types";

export const BAKE_SIZE = 256;

export interface StageMesh {
  vertexCount: number;
  // Index count; null or absent for a mesh drawn without indices.
  indexCount?: number | null;
  instanceCount?: number;
}

export interface Bounds {
  min: [number, number, number];
  max: [number, number, number];
}

export function meshStats(meshes: StageMesh[], bounds: Bounds | null): BakedStats {
  let verts = 0;
  let tris = 0;
  for (const m of meshes) {
    const inst = Math.max(1, Math.floor(m.instanceCount ?? 1));
    const v = Math.max(0, m.vertexCount);
    const corners = m.indexCount === null || m.indexCount === undefined ? v : m.indexCount;
    verts += v * inst;
    tris += Math.floor(corners / 3) * inst;
  }
  let bbox: [number, number, number] = [0, 0, 0];
  if (meshes.length > 0 && bounds) {
    const size = bounds.max.map((hi, i) => hi - bounds.min[i]);
    if (size.every((s) => Number.isFinite(s) && s >= 0)) bbox = [size[0], size[1], size[2]];
  }
  return { verts, tris, bbox };
}

// Counts the chip shows in its panel: only non-negative safe integers.
export function showableCounts(s: BakedStats): { verts: number; tris: number } | null {
  const ok = (n: number) => Number.isSafeInteger(n) && n >= 0;
  return ok(s.verts) && ok(s.tris) ? { verts: s.verts, tris: s.tris } : null;
}

export interface CanvasLike {
  width: number;
  height: number;
}

export interface BakeTarget {
  width: number;
  height: number;
  getContext(kind: "2d"): {
    drawImage(src: CanvasLike, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number): void;
  } | null;
  toDataURL(type: string): string;
}

// The centred square of `source` as 256 x 256 PNG, as Base64 without the
// data-URL prefix; null when the square is smaller than one pixel.
export function bakeCanvas(source: CanvasLike, makeCanvas: (w: number, h: number) => BakeTarget): string | null {
  const side = Math.min(source.width, source.height);
  if (!(side >= 1)) return null;
  const out = makeCanvas(BAKE_SIZE, BAKE_SIZE);
  const ctx = out.getContext("2d");
  if (!ctx) return null;
  ctx.drawImage(source, (source.width - side) / 2, (source.height - side) / 2, side, side, 0, 0, BAKE_SIZE, BAKE_SIZE);
  const url = out.toDataURL("image/png");
  const comma = url.indexOf(",");
  return comma < 0 ? null : url.slice(comma + 1);
}

// The model view always measures and bakes once after loading; that first
// bake is only sent when the stored thumbnail was not "ready".
export class BakeGate {
  private first = true;
  constructor(private readonly storedThumbState: string) {}
  accept(): boolean {
    const first = this.first;
    this.first = false;
    return !(first && this.storedThumbState === "ready");
  }
}
