// Dressing a loaded model's material slots with texture sets, and showing
// one map alone. Packed maps are read in the channel their packing names
// by patching three.js' standard shader, so textures are uploaded as they
// are and never copied pixel by pixel.
import * as THREE from "three";
import { READ_CHANNEL, type Channel, type MapRole, type MapUse, type SlotPlan, type StageTexture, type ViewChannel } from "../stage-materials";

// One material slot of the model: every mesh (and material index) that uses
// a material of that name, with the material it came with.
export interface SlotUse {
  mesh: THREE.Mesh;
  index: number | null;
  original: THREE.Material;
}
export interface ModelSlot {
  name: string;
  uses: SlotUse[];
}

export function materialSlots(root: THREE.Object3D): ModelSlot[] {
  const byName = new Map<string, ModelSlot>();
  const named = new Map<THREE.Material, string>();
  root.traverse((o) => {
    const mesh = o as THREE.Mesh;
    if (!mesh.isMesh) return;
    const list = Array.isArray(mesh.material) ? mesh.material : [mesh.material];
    list.forEach((mat, i) => {
      if (!mat) return;
      let name = named.get(mat);
      if (name === undefined) {
        name = mat.name || `material${named.size}`;
        named.set(mat, name);
      }
      let slot = byName.get(name);
      if (!slot) byName.set(name, (slot = { name, uses: [] }));
      slot.uses.push({ mesh, index: Array.isArray(mesh.material) ? i : null, original: mat });
    });
  });
  return [...byName.values()];
}

export function setUseMaterial(u: SlotUse, mat: THREE.Material) {
  if (u.index === null) u.mesh.material = mat;
  else (u.mesh.material as THREE.Material[])[u.index] = mat;
}

export function currentMaterial(u: SlotUse): THREE.Material {
  return u.index === null ? (u.mesh.material as THREE.Material) : (u.mesh.material as THREE.Material[])[u.index];
}

// Textures by URL, loaded once per stage and model. glTF's texture
// coordinates run top-down, every other format's bottom-up.
export class TextureCache {
  private loaded = new Map<string, Promise<THREE.Texture>>();
  constructor(
    private flipY: boolean,
    private anisotropy: number,
  ) {}
  get(t: StageTexture, colour: boolean): Promise<THREE.Texture> {
    const key = `${colour ? "c" : "d"}:${t.url}`;
    let p = this.loaded.get(key);
    if (!p) {
      p = new THREE.TextureLoader().loadAsync(t.url).then((tex) => {
        tex.name = t.name;
        tex.flipY = this.flipY;
        tex.colorSpace = colour ? THREE.SRGBColorSpace : THREE.NoColorSpace;
        tex.anisotropy = this.anisotropy;
        tex.needsUpdate = true;
        return tex;
      });
      p.catch(() => this.loaded.delete(key));
      this.loaded.set(key, p);
    }
    return p;
  }
  // A copy repeating `tiling` times, kept with the file: re-dressing a slot
  // on every edit reuses it instead of uploading the image again.
  private tiled = new Map<string, Promise<THREE.Texture>>();
  getTiled(t: StageTexture, colour: boolean, tiling: number): Promise<THREE.Texture> {
    const key = `${colour ? "c" : "d"}:${tiling}:${t.url}`;
    let p = this.tiled.get(key);
    if (!p) {
      p = this.get(t, colour).then((base) => {
        const c = base.clone();
        c.wrapS = c.wrapT = THREE.RepeatWrapping;
        c.repeat.set(tiling, tiling);
        c.needsUpdate = true;
        return c;
      });
      p.catch(() => this.tiled.delete(key));
      this.tiled.set(key, p);
    }
    return p;
  }
  dispose() {
    for (const p of [...this.loaded.values(), ...this.tiled.values()]) p.then((t) => t.dispose(), () => {});
    this.loaded.clear();
    this.tiled.clear();
  }
}

const COLOUR_ROLES: MapRole[] = ["baseColor", "emissive"];

// What a dressed material shows in each view channel: the texture and the
// channel holding the value, else a flat colour.
export interface ChannelSource {
  texture: THREE.Texture | null;
  channel: Channel | null;
  colour: boolean;
  flat: THREE.Color;
}
type ChannelTable = Partial<Record<MapRole, ChannelSource>>;

const grey = (v: number) => new THREE.Color(v, v, v);

// The model's own material as the view channels see it: three.js' fixed
// channels for its maps.
export function ownChannels(m: THREE.Material): ChannelTable {
  const s = m as THREE.MeshStandardMaterial & { color?: THREE.Color; emissive?: THREE.Color };
  const std = (m as THREE.MeshStandardMaterial).isMeshStandardMaterial === true;
  const roughness = std ? s.roughness : 1;
  const metalness = std ? s.metalness : 0;
  const tex = (t: THREE.Texture | null | undefined) => t ?? null;
  const ormTex = std && s.roughnessMap && s.roughnessMap === s.metalnessMap ? s.roughnessMap : null;
  return {
    baseColor: { texture: tex(s.map), channel: null, colour: true, flat: s.color?.clone() ?? grey(1) },
    normal: { texture: tex(s.normalMap), channel: null, colour: false, flat: new THREE.Color(0.5, 0.5, 1) },
    orm: { texture: ormTex, channel: null, colour: false, flat: new THREE.Color(1, roughness, metalness) },
    roughness: { texture: std ? tex(s.roughnessMap) : null, channel: "g", colour: false, flat: grey(roughness) },
    metallic: { texture: std ? tex(s.metalnessMap) : null, channel: "b", colour: false, flat: grey(metalness) },
    ao: { texture: tex(s.aoMap), channel: "r", colour: false, flat: grey(1) },
    emissive: { texture: tex(s.emissiveMap), channel: null, colour: true, flat: s.emissive?.clone().multiplyScalar((s as THREE.MeshStandardMaterial).emissiveIntensity ?? 1) ?? grey(0) },
    height: { texture: tex(s.bumpMap ?? s.displacementMap), channel: "r", colour: false, flat: grey(0) },
    mask: { texture: tex(s.alphaMap), channel: "g", colour: false, flat: grey(s.opacity) },
    transparency: { texture: tex(s.alphaMap), channel: "g", colour: false, flat: grey(s.opacity) },
  };
}

// Reads `slot`'s packed value from channel `c` instead of three.js' own.
function readFrom(shader: { fragmentShader: string }, picks: Partial<Record<"roughness" | "metallic" | "ao" | "height" | "alpha", Channel>>) {
  let f = shader.fragmentShader;
  const swap = (chunk: string, from: RegExp, to: string) => {
    f = f.replace(`#include <${chunk}>`, (THREE.ShaderChunk as Record<string, string>)[chunk].replace(from, to));
  };
  if (picks.roughness) swap("roughnessmap_fragment", /texelRoughness\.g/g, `texelRoughness.${picks.roughness}`);
  if (picks.metallic) swap("metalnessmap_fragment", /texelMetalness\.b/g, `texelMetalness.${picks.metallic}`);
  if (picks.ao) swap("aomap_fragment", /vAoMapUv \)\.r/g, `vAoMapUv ).${picks.ao}`);
  if (picks.alpha) swap("alphamap_fragment", /vAlphaMapUv \)\.g/g, `vAlphaMapUv ).${picks.alpha}`);
  if (picks.height) swap("bumpmap_pars_fragment", /\)\.x;/g, `).${picks.height};`);
  shader.fragmentShader = f;
}

export interface Dressed {
  material: THREE.Material;
  channels: ChannelTable;
  failed: string[];
}

// A standard material for a slot: the model's own colour and finish, the
// set's maps in their channels, and the slot's settings.
export async function dressMaterial(plan: SlotPlan, original: THREE.Material, cache: TextureCache): Promise<Dressed> {
  const own = original as THREE.MeshStandardMaterial;
  const mat = own.isMeshStandardMaterial ? (own.clone() as THREE.MeshStandardMaterial) : new THREE.MeshStandardMaterial({ name: original.name, color: (original as THREE.MeshPhongMaterial).color?.clone() ?? 0xffffff });
  for (const k of ["map", "normalMap", "roughnessMap", "metalnessMap", "aoMap", "emissiveMap", "bumpMap", "displacementMap", "alphaMap", "lightMap"] as const) mat[k] = null;
  const failed: string[] = [];
  const textures = new Map<MapRole, THREE.Texture>();
  await Promise.all(
    (Object.entries(plan.maps) as [MapRole, MapUse][]).map(async ([role, use]) => {
      try {
        textures.set(role, await cache.getTiled(use.texture, COLOUR_ROLES.includes(role), plan.uvTiling));
      } catch {
        failed.push(use.texture.name);
      }
    }),
  );
  let alphaTex: THREE.Texture | null = null;
  let alphaChannel: Channel | null = null;
  if (plan.alpha && plan.alpha !== "baseColor") {
    const role = (Object.entries(plan.maps) as [MapRole, MapUse][]).find(([, u]) => u.texture === (plan.alpha as MapUse).texture)?.[0];
    alphaTex = role ? (textures.get(role) ?? null) : null;
    if (!alphaTex) {
      try {
        alphaTex = await cache.getTiled(plan.alpha.texture, false, plan.uvTiling);
      } catch {
        failed.push(plan.alpha.texture.name);
      }
    }
    alphaChannel = plan.alpha.channel;
  }

  const colour = new THREE.Color(plan.tint ?? "#ffffff");
  if (textures.get("baseColor")) mat.color.copy(colour);
  else mat.color.multiply(colour);
  mat.map = textures.get("baseColor") ?? null;
  mat.normalMap = textures.get("normal") ?? null;
  mat.normalScale.set(plan.normalScale, plan.flipNormalY ? -plan.normalScale : plan.normalScale);
  const rough = textures.get("roughness") ?? null;
  const metal = textures.get("metallic") ?? null;
  mat.roughnessMap = rough;
  mat.metalnessMap = metal;
  if (plan.roughness !== null) mat.roughness = plan.roughness;
  if (plan.metalness !== null) mat.metalness = plan.metalness;
  mat.aoMap = textures.get("ao") ?? null;
  mat.aoMapIntensity = plan.aoIntensity;
  mat.bumpMap = textures.get("height") ?? null;
  mat.bumpScale = 1;
  const glow = textures.get("emissive") ?? null;
  if (plan.emissive) {
    mat.emissive.set(0xffffff);
    mat.emissiveMap = glow;
    mat.emissiveIntensity = plan.emissiveStrength;
  } else {
    mat.emissive.set(0x000000);
    mat.emissiveIntensity = 1;
  }
  mat.alphaMap = alphaTex;
  mat.transparent = plan.transparent;
  mat.opacity = plan.transparent ? plan.opacity : 1;
  mat.depthWrite = !plan.transparent;
  mat.alphaTest = plan.alphaClip ? plan.alphaCutoff : 0;
  if (plan.transparent || plan.alphaClip) mat.side = THREE.DoubleSide;

  const channelOf = (role: MapRole): Channel | null => plan.maps[role]?.channel ?? null;
  const picks = {
    roughness: rough ? (channelOf("roughness") ?? undefined) : undefined,
    metallic: metal ? (channelOf("metallic") ?? undefined) : undefined,
    ao: mat.aoMap ? (channelOf("ao") ?? undefined) : undefined,
    height: mat.bumpMap ? (channelOf("height") ?? undefined) : undefined,
    alpha: alphaTex && alphaChannel ? alphaChannel : undefined,
  };
  const key = JSON.stringify(picks);
  if (key !== "{}") {
    mat.onBeforeCompile = (shader) => readFrom(shader, picks);
    mat.customProgramCacheKey = () => `slot-channels:${key}`;
  }
  mat.needsUpdate = true;

  const channels = ownChannels(mat);
  const use = (role: MapRole, tex: THREE.Texture | null, colourMap: boolean) => {
    const c = channels[role]!;
    channels[role] = { ...c, texture: tex, channel: tex ? (channelOf(role) ?? READ_CHANNEL[role] ?? null) : null, colour: colourMap };
  };
  use("orm", textures.get("orm") ?? null, false);
  use("roughness", rough, false);
  use("metallic", metal, false);
  use("ao", mat.aoMap, false);
  use("height", mat.bumpMap, false);
  use("emissive", glow, true);
  use("mask", textures.get("mask") ?? null, false);
  use("transparency", textures.get("transparency") ?? null, false);
  if (!plan.emissive) channels.emissive!.flat = grey(0);
  return { material: mat, channels, failed };
}

const CHANNEL_VERTEX = /* glsl */ `
varying vec2 vUv;
uniform mat3 uvTransform;
void main() {
  vUv = (uvTransform * vec3(uv, 1.0)).xy;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;
const CHANNEL_FRAGMENT = /* glsl */ `
varying vec2 vUv;
uniform sampler2D map;
uniform bool hasMap;
uniform int pick;
uniform vec3 flatValue;
uniform bool colour;
void main() {
  vec3 c = flatValue;
  if (hasMap) {
    vec4 t = texture2D(map, vUv);
    c = pick == 0 ? t.rgb : vec3(pick == 1 ? t.r : pick == 2 ? t.g : pick == 3 ? t.b : t.a);
  }
  gl_FragColor = vec4(c, 1.0);
  // Colour maps are shown as they look; data maps as the numbers they hold.
  if (colour) {
    #include <colorspace_fragment>
  }
}`;

// One map of a slot, unlit, on the model.
export function channelMaterial(source: ChannelSource | undefined): THREE.ShaderMaterial {
  const s = source ?? { texture: null, channel: null, colour: false, flat: grey(0) };
  const t = s.texture;
  t?.updateMatrix();
  return new THREE.ShaderMaterial({
    name: "view-channel",
    uniforms: {
      map: { value: t },
      hasMap: { value: !!t },
      pick: { value: s.channel ? "rgba".indexOf(s.channel) + 1 : 0 },
      flatValue: { value: s.flat.clone() },
      colour: { value: s.colour },
      uvTransform: { value: t ? t.matrix.clone() : new THREE.Matrix3() },
    },
    vertexShader: CHANNEL_VERTEX,
    fragmentShader: CHANNEL_FRAGMENT,
  });
}

export const channelSourceOf = (channels: ChannelTable, c: ViewChannel) => (c === "lit" ? undefined : channels[c]);
