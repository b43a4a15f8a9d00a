// Reading model files into three.js scenes. A model may only reach files
// beside itself: its companions are answered from the group handed in (or,
// for the stage, the folder of its own URL); references to other schemes,
// hosts or absolute paths are never requested and count as unresolved.
import * as THREE from "three";
import { DRACOLoader } from "three/examples/jsm/loaders/DRACOLoader.js";
import { FBXLoader } from "three/examples/jsm/loaders/FBXLoader.js";
import { GLTFLoader, type GLTF } from "three/examples/jsm/loaders/GLTFLoader.js";
import { KTX2Loader } from "three/examples/jsm/loaders/KTX2Loader.js";
import { MTLLoader } from "three/examples/jsm/loaders/MTLLoader.js";
import { OBJLoader } from "three/examples/jsm/loaders/OBJLoader.js";
import { STLLoader } from "three/examples/jsm/loaders/STLLoader.js";
import { MeshoptDecoder } from "three/examples/jsm/libs/meshopt_decoder.module.js";
import { fbxFrameRate, findCompanion, isLocalReference, type ModelFormat } from "../stage-rules";

export const DRACO_PATH = "/vendor/three/draco/gltf/";
export const BASIS_PATH = "/vendor/three/basis/";

export interface Companion {
  name: string;
  data: ArrayBuffer | ArrayBufferView | Blob;
}

// Where a model's references go.
export interface Resolver {
  // A URL to read `uri` from, or null when it must not or cannot be read.
  resolve(uri: string): string | null;
  unresolved: Set<string>;
  release(): void;
}

// An answer that fails at once without a request: the loaders treat it as
// a file that could not be read.
const NOTHING = "data:application/octet-stream;base64,";

function blobOf(d: Companion["data"]): Blob {
  if (d instanceof Blob) return d;
  if (d instanceof ArrayBuffer) return new Blob([d]);
  const v = d as ArrayBufferView;
  return new Blob([new Uint8Array(v.buffer as ArrayBuffer, v.byteOffset, v.byteLength)]);
}

export function groupResolver(group: Companion[], baseUrl?: string | null): Resolver {
  const urls = new Map<Companion, string>();
  const unresolved = new Set<string>();
  const beside = baseUrl ? new URL(".", baseUrl) : null;
  return {
    unresolved,
    resolve(uri) {
      if (uri.startsWith("data:") || uri.startsWith("blob:")) return uri;
      if (!isLocalReference(uri)) {
        unresolved.add(uri);
        return null;
      }
      const hit = findCompanion(group, uri);
      if (hit) {
        let u = urls.get(hit);
        if (!u) {
          u = URL.createObjectURL(blobOf(hit.data));
          urls.set(hit, u);
        }
        return u;
      }
      if (beside) {
        try {
          const u = new URL(uri, beside);
          // Only the model's own folder and below.
          if (u.href.startsWith(beside.href)) return u.href;
        } catch {
          // falls through to unresolved
        }
      }
      unresolved.add(uri);
      return null;
    },
    release() {
      for (const u of urls.values()) URL.revokeObjectURL(u);
      urls.clear();
    },
  };
}

export function managerFor(r: Resolver): THREE.LoadingManager {
  const m = new THREE.LoadingManager();
  m.setURLModifier((url) => r.resolve(url) ?? NOTHING);
  return m;
}

let draco: DRACOLoader | null = null;
function dracoLoader(): DRACOLoader {
  if (!draco) {
    draco = new DRACOLoader();
    draco.setDecoderPath(DRACO_PATH);
  }
  return draco;
}

const ktx2ByRenderer = new WeakMap<THREE.WebGLRenderer, KTX2Loader>();
function ktx2For(renderer: THREE.WebGLRenderer): KTX2Loader {
  let l = ktx2ByRenderer.get(renderer);
  if (!l) {
    l = new KTX2Loader().setTranscoderPath(BASIS_PATH).detectSupport(renderer);
    ktx2ByRenderer.set(renderer, l);
  }
  return l;
}

export interface LoadedModel {
  root: THREE.Object3D;
  animations: THREE.AnimationClip[];
  gltf?: GLTF;
  // The glTF document as written in the file.
  json?: Record<string, unknown>;
  // The clips' frame rate as the file gives it (glTF gives none).
  fps?: number;
}

const errorText = (e: unknown) => (e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : "model failed to parse");

export function gltfJson(bytes: Uint8Array): Record<string, unknown> {
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let text: string;
  if (bytes.length >= 12 && dv.getUint32(0, true) === 0x46546c67) {
    const len = dv.getUint32(12, true);
    text = new TextDecoder().decode(bytes.subarray(20, 20 + len));
  } else {
    text = new TextDecoder().decode(bytes);
  }
  const doc = JSON.parse(text);
  if (!doc || typeof doc !== "object") throw new Error("document is not a JSON object");
  return doc;
}

export function gltfReferences(doc: Record<string, unknown>): string[] {
  const out: string[] = [];
  for (const k of ["buffers", "images"]) {
    const list = doc[k];
    if (!Array.isArray(list)) continue;
    for (const e of list) if (e && typeof e.uri === "string" && !e.uri.startsWith("data:")) out.push(e.uri);
  }
  return out;
}

function toArrayBuffer(bytes: Uint8Array): ArrayBuffer {
  return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? (bytes.buffer as ArrayBuffer) : (bytes.slice().buffer as ArrayBuffer);
}

export async function loadModel(format: ModelFormat, bytes: Uint8Array, r: Resolver, renderer: THREE.WebGLRenderer | null): Promise<LoadedModel> {
  const manager = managerFor(r);
  try {
    if (format === "gltf" || format === "glb") {
      const json = gltfJson(bytes);
      const loader = new GLTFLoader(manager).setDRACOLoader(dracoLoader()).setMeshoptDecoder(MeshoptDecoder);
      if (renderer) loader.setKTX2Loader(ktx2For(renderer));
      const gltf = await loader.parseAsync(toArrayBuffer(bytes), "");
      if (gltf.scene) giveNormals(gltf.scene);
      return { root: gltf.scene ?? new THREE.Group(), animations: gltf.animations ?? [], gltf, json };
    }
    if (format === "obj") {
      const text = new TextDecoder().decode(bytes);
      const loader = new OBJLoader(manager);
      const lib = /^\s*mtllib\s+(.+?)\s*$/m.exec(text)?.[1];
      if (lib) {
        const url = r.resolve(lib);
        if (url) {
          try {
            const mtl = await new MTLLoader(manager).loadAsync(url);
            mtl.preload();
            loader.setMaterials(mtl);
          } catch {
            // A missing or bad material library leaves the default materials.
          }
        }
      }
      const root = loader.parse(text);
      giveNormals(root);
      return { root, animations: [] };
    }
    if (format === "stl") {
      const geo = new STLLoader(manager).parse(toArrayBuffer(bytes));
      const mesh = new THREE.Mesh(geo, new THREE.MeshStandardMaterial({ color: 0xb8bcc4, roughness: 0.55 }));
      const g = new THREE.Group();
      g.add(mesh);
      giveNormals(g);
      return { root: g, animations: [] };
    }
    const fbx = new FBXLoader(manager).parse(toArrayBuffer(bytes), "");
    giveNormals(fbx);
    return { root: fbx, animations: fbx.animations ?? [], fps: fbxFrameRate(bytes) ?? undefined };
  } catch (e) {
    throw new Error(errorText(e));
  }
}

// A surface without usable normals is black to every pass that reads them
// (the lit material, the occlusion and depth passes, the path tracer). A
// geometry with none gets flat ones, as glTF asks of its readers; one whose
// normals are blank in places (STL exporters often write zero facet
// normals) gets its triangles' own normal there. The file's vertex count
// is kept for the library's statistics.
export function giveNormals(root: THREE.Object3D) {
  const a = new THREE.Vector3();
  const b = new THREE.Vector3();
  const c = new THREE.Vector3();
  root.traverse((o) => {
    const mesh = o as THREE.Mesh;
    if (!mesh.isMesh || !mesh.geometry) return;
    let g = mesh.geometry as THREE.BufferGeometry;
    const pos = g.getAttribute("position");
    if (!pos) return;
    const normal = g.getAttribute("normal");
    if (!normal) {
      g.userData.sourceVertexCount = pos.count;
      if (g.index) {
        const flat = g.toNonIndexed();
        flat.userData.sourceVertexCount = pos.count;
        g.dispose();
        g = mesh.geometry = flat;
      }
      g.computeVertexNormals();
      return;
    }
    if (g.index || normal.itemSize !== 3) return;
    // Non-indexed: each triangle owns its three corners.
    for (let t = 0; t + 2 < normal.count; t += 3) {
      let blank = false;
      for (let k = 0; k < 3 && !blank; k++) blank = normal.getX(t + k) === 0 && normal.getY(t + k) === 0 && normal.getZ(t + k) === 0;
      if (!blank) continue;
      a.fromBufferAttribute(pos, t);
      b.fromBufferAttribute(pos, t + 1);
      c.fromBufferAttribute(pos, t + 2);
      c.sub(b);
      a.sub(b);
      c.cross(a).normalize();
      for (let k = 0; k < 3; k++) normal.setXYZ(t + k, c.x, c.y, c.z);
      normal.needsUpdate = true;
    }
  });
}

export function meshesOf(root: THREE.Object3D): THREE.Mesh[] {
  const out: THREE.Mesh[] = [];
  root.traverse((o) => {
    if ((o as THREE.Mesh).isMesh) out.push(o as THREE.Mesh);
  });
  return out;
}

export function triangleCount(mesh: THREE.Mesh): number {
  const g = mesh.geometry as THREE.BufferGeometry | undefined;
  if (!g) return 0;
  const idx = g.getIndex();
  const n = idx ? idx.count : (g.getAttribute("position")?.count ?? 0);
  return Math.floor(n / 3);
}
