// Lighting environments, generated once per renderer and id: prefiltering
// takes seconds on a software GPU.
import * as THREE from "three";
import { RoomEnvironment } from "three/examples/jsm/environments/RoomEnvironment.js";
import { resolveEnv, SKIES, SKY_H, SKY_W, skyTexels, type EnvId } from "../stage-rules";

export interface Environment {
  id: EnvId;
  // Prefiltered, for lighting.
  lighting: THREE.Texture;
  // The equirectangular map itself, for the background and the path tracer.
  equirect: THREE.Texture | null;
}

const cache = new WeakMap<THREE.WebGLRenderer, Map<EnvId, Environment>>();

export function skyTexture(id: Exclude<EnvId, "studio">): THREE.DataTexture {
  // The map's rows run from the zenith down; a texture's first row is its
  // bottom.
  const top = skyTexels(SKIES[id]);
  const data = new Float32Array(top.length);
  const row = SKY_W * 4;
  for (let r = 0; r < SKY_H; r++) data.set(top.subarray(r * row, (r + 1) * row), (SKY_H - 1 - r) * row);
  const t = new THREE.DataTexture(data, SKY_W, SKY_H, THREE.RGBAFormat, THREE.FloatType);
  t.mapping = THREE.EquirectangularReflectionMapping;
  t.colorSpace = THREE.LinearSRGBColorSpace;
  t.minFilter = THREE.LinearFilter;
  t.magFilter = THREE.LinearFilter;
  t.needsUpdate = true;
  return t;
}

export function environmentFor(renderer: THREE.WebGLRenderer, requested: unknown): Environment {
  const id = resolveEnv(requested);
  let byId = cache.get(renderer);
  if (!byId) cache.set(renderer, (byId = new Map()));
  const hit = byId.get(id);
  if (hit) return hit;
  const pmrem = new THREE.PMREMGenerator(renderer);
  let env: Environment;
  if (id === "studio") {
    const room = new RoomEnvironment();
    env = { id, lighting: pmrem.fromScene(room, 0.04).texture, equirect: null };
    room.traverse((o) => (o as THREE.Mesh).geometry?.dispose());
  } else {
    const map = skyTexture(id);
    env = { id, lighting: pmrem.fromEquirectangular(map).texture, equirect: map };
  }
  pmrem.dispose();
  byId.set(id, env);
  return env;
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
  const s = Math.round(o * img.height);
  if (s === 0 || !(map instanceof THREE.DataTexture) || !img.data) return map;
  const hit = shifted.get(map);
  if (hit && hit.offset === s) return hit.tex;
  hit?.tex.dispose();
  const src = img.data as unknown as Float32Array;
  const row = src.length / img.height;
  const out = new (src.constructor as Float32ArrayConstructor)(src.length);
  // A texture's first row is its bottom: raising the image takes each row
  // from `s` rows below.
  for (let t = 0; t < img.height; t++) {
    const from = Math.min(img.height - 1, Math.max(0, t - s));
    out.set(src.subarray(from * row, (from + 1) * row), t * row);
  }
  const tex = new THREE.DataTexture(out, img.width, img.height, map.format as THREE.PixelFormat, map.type);
  tex.mapping = map.mapping;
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
const tracerCache = new WeakMap<THREE.WebGLRenderer, Map<EnvId, THREE.Texture>>();
export function tracerEnvironment(renderer: THREE.WebGLRenderer, requested: unknown): THREE.Texture {
  const id = resolveEnv(requested);
  let byId = tracerCache.get(renderer);
  if (!byId) tracerCache.set(renderer, (byId = new Map()));
  const hit = byId.get(id);
  if (hit) return hit;
  let tex: THREE.Texture;
  const e = environmentFor(renderer, id);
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
