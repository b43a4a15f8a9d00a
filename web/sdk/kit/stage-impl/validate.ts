// What a model file holds and which of its companions are missing, read with
// the stage's own loaders. The counts are the library's: glTF from the file's
// document, OBJ by its objects and groups, STL by its facets; FBX from the
// loaded scene.
import * as THREE from "three";
import { asBytes, gltfCounts, modelFormat, objCounts, stlCounts } from "../stage-rules";
import { gltfJson, gltfReferences, groupResolver, loadModel, meshesOf, triangleCount, type Companion } from "./loaders";

export interface ClipInfo {
  name: string;
  duration: number;
  tracks: number;
  validTracks: number;
}
export interface EmbeddedImage {
  name: string;
  mime: string;
  bytes: number;
  role: string;
}
export interface ModelCheck {
  ok: true;
  tris: number;
  meshCount: number;
  hasMesh: boolean;
  clipCount: number;
  clips: ClipInfo[];
  unresolved: number;
  unresolvedNames: string[];
  materials: { slot: string; channels: Record<string, { name: string; embedded: boolean }> }[];
  embedded: EmbeddedImage[];
}
export type ModelCheckFailure = { ok: false; error: string };

const finiteArray = (a: ArrayLike<number>) => {
  for (let i = 0; i < a.length; i++) if (!Number.isFinite(a[i])) return false;
  return true;
};

// `names`: the names as the file writes them, where the loader invents its
// own for unnamed clips.
export function clipInfo(clips: THREE.AnimationClip[], names?: unknown[]): ClipInfo[] {
  return clips.map((c, i) => ({
    name: (names ? (typeof names[i] === "string" ? (names[i] as string) : "") : c.name) || "clip",
    duration: c.duration,
    tracks: c.tracks.length,
    validTracks: c.tracks.filter((t) => finiteArray(t.times) && finiteArray(t.values)).length,
  }));
}

// glTF material slots and the images they use, from the document itself.
const GLTF_ROLES: [string, (m: any) => any][] = [
  ["baseColor", (m) => m.pbrMetallicRoughness?.baseColorTexture],
  ["metallicRoughness", (m) => m.pbrMetallicRoughness?.metallicRoughnessTexture],
  ["normal", (m) => m.normalTexture],
  ["occlusion", (m) => m.occlusionTexture],
  ["emissive", (m) => m.emissiveTexture],
];

function gltfMaterials(doc: any): { materials: ModelCheck["materials"]; embedded: EmbeddedImage[] } {
  const images: any[] = Array.isArray(doc.images) ? doc.images : [];
  const textures: any[] = Array.isArray(doc.textures) ? doc.textures : [];
  const views: any[] = Array.isArray(doc.bufferViews) ? doc.bufferViews : [];
  const imageName = (i: number) => {
    const im = images[i];
    if (!im) return "";
    if (typeof im.uri === "string" && !im.uri.startsWith("data:")) return im.uri;
    return typeof im.name === "string" && im.name ? im.name : `image${i}`;
  };
  const isEmbedded = (i: number) => {
    const im = images[i];
    return !!im && (typeof im.bufferView === "number" || (typeof im.uri === "string" && im.uri.startsWith("data:")));
  };
  const roleOf = new Map<number, string>();
  const materials = (Array.isArray(doc.materials) ? doc.materials : []).map((m: any, mi: number) => {
    const channels: Record<string, { name: string; embedded: boolean }> = {};
    for (const [role, pick] of GLTF_ROLES) {
      const ref = pick(m ?? {});
      const tex = typeof ref?.index === "number" ? textures[ref.index] : undefined;
      const src = tex?.source ?? tex?.extensions?.KHR_texture_basisu?.source ?? tex?.extensions?.EXT_texture_webp?.source;
      if (typeof src !== "number") continue;
      channels[role] = { name: imageName(src), embedded: isEmbedded(src) };
      if (!roleOf.has(src)) roleOf.set(src, role);
    }
    return { slot: typeof m?.name === "string" && m.name ? m.name : `material${mi}`, channels };
  });
  const embedded: EmbeddedImage[] = [];
  images.forEach((im, i) => {
    if (!isEmbedded(i)) return;
    let bytes = 0;
    if (typeof im.bufferView === "number") bytes = Number(views[im.bufferView]?.byteLength) || 0;
    else {
      const b64 = String(im.uri).slice(String(im.uri).indexOf(",") + 1);
      bytes = Math.floor((b64.length * 3) / 4) - (b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0);
    }
    const mime = typeof im.mimeType === "string" ? im.mimeType : (/^data:([^;,]+)/.exec(String(im.uri ?? ""))?.[1] ?? "");
    embedded.push({ name: imageName(i), mime, bytes, role: roleOf.get(i) ?? "" });
  });
  return { materials, embedded };
}

// Slots and maps of a loaded scene (OBJ, FBX).
function sceneMaterials(root: THREE.Object3D): ModelCheck["materials"] {
  const seen = new Map<string, Record<string, { name: string; embedded: boolean }>>();
  const maps: [string, string][] = [
    ["map", "baseColor"],
    ["normalMap", "normal"],
    ["roughnessMap", "roughness"],
    ["metalnessMap", "metallic"],
    ["aoMap", "occlusion"],
    ["emissiveMap", "emissive"],
    ["bumpMap", "bump"],
    ["specularMap", "specular"],
    ["alphaMap", "opacity"],
  ];
  for (const mesh of meshesOf(root)) {
    for (const m of ([] as THREE.Material[]).concat(mesh.material)) {
      const slot = m.name || `material${seen.size}`;
      if (seen.has(slot)) continue;
      const ch: Record<string, { name: string; embedded: boolean }> = {};
      for (const [prop, role] of maps) {
        const t = (m as any)[prop] as THREE.Texture | null | undefined;
        if (t) ch[role] = { name: t.name || (t.userData?.src as string) || "", embedded: false };
      }
      seen.set(slot, ch);
    }
  }
  return [...seen].map(([slot, channels]) => ({ slot, channels }));
}

let scratch: THREE.WebGLRenderer | null | undefined;
// A throw-away renderer tells the compressed-texture loader what this GPU
// reads; without WebGL the model is read without it.
function scratchRenderer(): THREE.WebGLRenderer | null {
  if (scratch !== undefined) return scratch;
  try {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    scratch = new THREE.WebGLRenderer({ canvas, antialias: false });
  } catch {
    scratch = null;
  }
  return scratch;
}

function mtlReferences(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/^\s*(?:map_\w+|bump|disp|decal|refl|norm)\s+(.+?)\s*$/gm)) {
    const words = m[1].split(/\s+/);
    out.push(words[words.length - 1]);
  }
  return out;
}

export async function validateModel(input: { ext?: unknown; model?: unknown; group?: Companion[] | null }): Promise<ModelCheck | ModelCheckFailure> {
  const format = modelFormat(input?.ext);
  if (!format) return { ok: false, error: `unsupported model format: ${String(input?.ext ?? "")}` };
  const bytes = asBytes(input.model);
  if (!bytes) return { ok: false, error: "model failed to parse" };
  const group = Array.isArray(input.group) ? input.group.filter((g) => g && typeof g.name === "string") : [];
  const r = groupResolver(group);
  try {
    let counts: { tris: number; meshCount: number } | null = null;
    let materials: ModelCheck["materials"] = [];
    let embedded: EmbeddedImage[] = [];
    let json: Record<string, unknown> | undefined;
    if (format === "gltf" || format === "glb") {
      json = gltfJson(bytes);
      counts = gltfCounts(json);
      ({ materials, embedded } = gltfMaterials(json));
      for (const uri of gltfReferences(json)) r.resolve(uri);
    } else if (format === "obj") {
      const text = new TextDecoder().decode(bytes);
      counts = objCounts(text);
      for (const m of text.matchAll(/^\s*mtllib\s+(.+?)\s*$/gm)) {
        const lib = m[1];
        if (!r.resolve(lib)) continue;
        const file = group.find((g) => g.name.toLowerCase().endsWith(lib.toLowerCase().split(/[\\/]/).pop() ?? ""));
        if (file) for (const t of mtlReferences(await blobText(file.data))) r.resolve(t);
      }
    } else if (format === "stl") {
      counts = stlCounts(bytes);
      if (!counts) throw new Error("unrecognized STL (neither valid binary nor ASCII 'solid')");
    }
    const loaded = await loadModel(format, bytes, r, format === "gltf" || format === "glb" ? scratchRenderer() : null);
    const meshes = meshesOf(loaded.root);
    const hasMesh = meshes.some((m) => triangleCount(m) > 0);
    if (!counts) counts = { tris: meshes.reduce((s, m) => s + triangleCount(m), 0), meshCount: meshes.length };
    if (format !== "gltf" && format !== "glb") materials = sceneMaterials(loaded.root);
    const fileNames = json && Array.isArray(json.animations) ? (json.animations as { name?: unknown }[]).map((a) => a?.name) : undefined;
    const clips = clipInfo(loaded.animations, fileNames);
    const unresolvedNames = [...r.unresolved];
    return {
      ok: true,
      tris: counts.tris,
      meshCount: counts.meshCount,
      hasMesh,
      clipCount: clips.length,
      clips,
      unresolved: unresolvedNames.length,
      unresolvedNames,
      materials,
      embedded,
    };
  } catch (e) {
    return { ok: false, error: e instanceof Error && e.message ? e.message : "model failed to parse" };
  } finally {
    r.release();
  }
}

async function blobText(d: Companion["data"]): Promise<string> {
  if (d instanceof Blob) return d.text();
  return new TextDecoder().decode(d instanceof ArrayBuffer ? new Uint8Array(d) : new Uint8Array((d as ArrayBufferView).buffer, (d as ArrayBufferView).byteOffset, (d as ArrayBufferView).byteLength));
}
