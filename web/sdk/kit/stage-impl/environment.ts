// Lighting environments. Prefiltering one takes a second on a software GPU,
// so each is prefiltered once per page: the first stage to show it
// prefilters it in its own WebGL context, and a stage with another context
// gets a copy of the result (read back once, then uploaded as it is) instead
// of prefiltering it again. The pack's images are fetched and decoded once
// per page too.
import * as THREE from "three";
import { RoomEnvironment } from "three/examples/jsm/environments/RoomEnvironment.js";
import { hdriEntry, type HdriEntry, type SkyId, type StageEnvId } from "../stage-rules";
import { skyTexture } from "./sky-texture";

export interface Environment {
  id: StageEnvId;
  // Prefiltered, for lighting.
  lighting: THREE.Texture;
  // The equirectangular map itself, for the background and the path tracer.
  equirect: THREE.Texture | null;
}

// Per page and id: the equirectangular map, and the prefiltered lighting,
// either still only in the context that made it or copied out of it.
interface Built {
  equirect: THREE.Texture | null;
  maker: THREE.WebGLRenderer | null;
  target: THREE.WebGLRenderTarget | null;
  copy: THREE.DataTexture | null;
}
const built = new Map<StageEnvId, Built>();
const byRenderer = new WeakMap<THREE.WebGLRenderer, Map<StageEnvId, Environment>>();

// The prefiltered map's texels out of the context that made it, as a
// texture any context can upload.
function copyOut(renderer: THREE.WebGLRenderer, target: THREE.WebGLRenderTarget): THREE.DataTexture | null {
  const gl = renderer.getContext();
  if (renderer.getContext().isContextLost()) return null;
  const { width, height } = target;
  const before = renderer.getRenderTarget();
  try {
    renderer.setRenderTarget(target);
    const half = gl.getParameter(gl.IMPLEMENTATION_COLOR_READ_FORMAT) === gl.RGBA && gl.getParameter(gl.IMPLEMENTATION_COLOR_READ_TYPE) === (gl as WebGL2RenderingContext).HALF_FLOAT;
    let data: Uint16Array;
    if (half) {
      data = new Uint16Array(width * height * 4);
      gl.readPixels(0, 0, width, height, gl.RGBA, (gl as WebGL2RenderingContext).HALF_FLOAT, data);
    } else {
      const f = new Float32Array(width * height * 4);
      gl.readPixels(0, 0, width, height, gl.RGBA, gl.FLOAT, f);
      data = new Uint16Array(f.length);
      for (let i = 0; i < f.length; i++) data[i] = THREE.DataUtils.toHalfFloat(f[i]);
    }
    if (gl.getError() !== gl.NO_ERROR) return null;
    const t = new THREE.DataTexture(data, width, height, THREE.RGBAFormat, THREE.HalfFloatType);
    t.mapping = THREE.CubeUVReflectionMapping;
    t.colorSpace = target.texture.colorSpace;
    t.minFilter = THREE.LinearFilter;
    t.magFilter = THREE.LinearFilter;
    t.generateMipmaps = false;
    t.needsUpdate = true;
    return t;
  } finally {
    renderer.setRenderTarget(before);
  }
}

function prefilter(renderer: THREE.WebGLRenderer, id: StageEnvId, equirect: THREE.Texture | null): THREE.WebGLRenderTarget {
  const pmrem = new THREE.PMREMGenerator(renderer);
  try {
    if (equirect) return pmrem.fromEquirectangular(equirect);
    const room = new RoomEnvironment();
    const target = pmrem.fromScene(room, 0.04);
    room.traverse((o) => (o as THREE.Mesh).geometry?.dispose());
    return target;
  } finally {
    pmrem.dispose();
  }
}

// A generated environment, or a pack image already fetched (see
// `loadEnvironment`); any other id is the studio room.
export function environmentFor(renderer: THREE.WebGLRenderer, requested: StageEnvId): Environment {
  let id = requested;
  if (id.startsWith("hdri:") && !built.has(id)) id = "studio";
  let mine = byRenderer.get(renderer);
  if (!mine) byRenderer.set(renderer, (mine = new Map()));
  const hit = mine.get(id);
  if (hit) return hit;
  let b = built.get(id);
  if (!b) built.set(id, (b = { equirect: id === "studio" ? null : skyTexture(id as SkyId), maker: null, target: null, copy: null }));
  let lighting: THREE.Texture | null = null;
  if (b.copy) lighting = b.copy;
  else if (b.maker && b.target && b.maker !== renderer) lighting = b.copy = copyOut(b.maker, b.target);
  if (!lighting) {
    const target = prefilter(renderer, id, b.equirect);
    if (!b.target) {
      b.maker = renderer;
      b.target = target;
    }
    lighting = target.texture;
  }
  const env: Environment = { id, lighting, equirect: b.equirect };
  mine.set(id, env);
  return env;
}

// Before a renderer goes: the prefiltered maps only it holds are copied out
// for the stages to come.
export function releaseEnvironments(renderer: THREE.WebGLRenderer) {
  for (const b of built.values()) {
    if (b.maker !== renderer) continue;
    if (!b.copy && b.target) b.copy = copyOut(renderer, b.target);
    b.target?.dispose();
    b.maker = null;
    b.target = null;
  }
  byRenderer.delete(renderer);
}

const images = new Map<string, Promise<THREE.DataTexture>>();
async function decode(entry: HdriEntry): Promise<THREE.DataTexture> {
  let loader: { loadAsync(url: string): Promise<unknown>; setDataType?(t: THREE.TextureDataType): unknown };
  if (entry.format === "hdr") loader = new (await import("three/examples/jsm/loaders/HDRLoader.js")).HDRLoader();
  else if (entry.format === "exr") loader = new (await import("three/examples/jsm/loaders/EXRLoader.js")).EXRLoader();
  else loader = new (await import("three/examples/jsm/loaders/UltraHDRLoader.js")).UltraHDRLoader();
  loader.setDataType?.(THREE.HalfFloatType);
  const t = (await loader.loadAsync(entry.url)) as THREE.DataTexture;
  const img = t?.image as { width?: number; height?: number; data?: unknown } | undefined;
  if (!img?.data || !img.width || !img.height) throw new Error("the image holds no pixels");
  // Prefiltering needs a map at least this big; smaller ones light nothing.
  if (img.width < 64 || img.height < 32) throw new Error(`the image is ${img.width} x ${img.height}, under 64 x 32`);
  t.mapping = THREE.EquirectangularReflectionMapping;
  t.colorSpace = THREE.LinearSRGBColorSpace;
  t.minFilter = THREE.LinearFilter;
  t.magFilter = THREE.LinearFilter;
  t.generateMipmaps = false;
  t.needsUpdate = true;
  return t;
}

// Fetches and decodes a pack image once per page. Answers the id to draw:
// the image's, or "studio" when it is not in the pack or cannot be read
// (the reason goes to the console).
export async function loadEnvironment(id: StageEnvId): Promise<StageEnvId> {
  if (!id.startsWith("hdri:")) return id;
  if (built.has(id)) return id;
  const entry = hdriEntry(id);
  if (!entry) return "studio";
  let p = images.get(entry.url);
  if (!p) images.set(entry.url, (p = decode(entry)));
  try {
    const equirect = await p;
    if (!built.has(id)) built.set(id, { equirect, maker: null, target: null, copy: null });
    return id;
  } catch (e) {
    images.delete(entry.url);
    console.warn(`stage: environment "${id}" could not be read from ${entry.url} (${e instanceof Error ? e.message : String(e)}); showing "studio"`);
    return "studio";
  }
}

// The background image raised by `offset` (a share of its height, -0.35 to
// 0.35; below zero lowers it): its rows move up and the edge rows fill what
// they leave. Maps that are not images in memory (the studio room) are
// shown as they are.
const shifted = new WeakMap<THREE.Texture, { offset: number; tex: THREE.DataTexture }>();
export function backgroundFor(env: Environment, offset: number): THREE.Texture {
  const map = env.equirect;
  if (!map) return env.lighting;
  const o = Math.min(0.35, Math.max(-0.35, Number.isFinite(offset) ? offset : 0));
  const img = map.image as { data?: ArrayLike<number> & { constructor: unknown }; width: number; height: number };
  // A texture's first row is its bottom, unless it is drawn flipped (a
  // decoded image, stored from its top row down).
  const s = Math.round(o * img.height) * (map.flipY ? -1 : 1);
  if (s === 0 || !(map instanceof THREE.DataTexture) || !img.data) return map;
  const hit = shifted.get(map);
  if (hit && hit.offset === s) return hit.tex;
  hit?.tex.dispose();
  const src = img.data as unknown as Float32Array;
  const row = src.length / img.height;
  const out = new (src.constructor as Float32ArrayConstructor)(src.length);
  // Raising the image takes each row from `s` rows below.
  for (let t = 0; t < img.height; t++) {
    const from = Math.min(img.height - 1, Math.max(0, t - s));
    out.set(src.subarray(from * row, (from + 1) * row), t * row);
  }
  const tex = new THREE.DataTexture(out, img.width, img.height, map.format as THREE.PixelFormat, map.type);
  tex.mapping = map.mapping;
  tex.flipY = map.flipY;
  tex.colorSpace = map.colorSpace;
  tex.minFilter = map.minFilter;
  tex.magFilter = map.magFilter;
  tex.needsUpdate = true;
  shifted.set(map, { offset: s, tex });
  return tex;
}

// The path tracer samples a map with its texels (an equirectangular map or a
// cube), never the prefiltered lighting: the studio room is rendered into a
// cube once for it.
const tracerCache = new WeakMap<THREE.WebGLRenderer, Map<StageEnvId, THREE.Texture>>();
export function tracerEnvironment(renderer: THREE.WebGLRenderer, requested: StageEnvId): THREE.Texture {
  const e = environmentFor(renderer, requested);
  const id = e.id;
  let byId = tracerCache.get(renderer);
  if (!byId) tracerCache.set(renderer, (byId = new Map()));
  const hit = byId.get(id);
  if (hit) return hit;
  let tex: THREE.Texture;
  if (e.equirect) {
    tex = e.equirect;
  } else {
    const target = new THREE.WebGLCubeRenderTarget(128, { type: THREE.HalfFloatType });
    const cam = new THREE.CubeCamera(0.1, 100, target);
    const room = new RoomEnvironment();
    cam.update(renderer, room);
    room.traverse((o) => (o as THREE.Mesh).geometry?.dispose());
    tex = target.texture;
  }
  byId.set(id, tex);
  return tex;
}
