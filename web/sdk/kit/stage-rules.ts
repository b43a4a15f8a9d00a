// The 3D stage's rules that need no WebGL: lighting environments and the
// procedural skies, camera framing, the per-device viewer preferences, which
// loader reads which file, which references a model may follow, and the
// triangle and mesh counts as the library counts them.

export type Rgb = [number, number, number];

export interface SkyParams {
  horizon: Rgb;
  zenith: Rgb;
  ground: Rgb;
  sunColor: Rgb;
  sunIntensity: number;
  sunElevation: number;
  sunAzimuth: number;
  sunSize: number;
  glow: number;
  gradientPower: number;
}

const sky = (horizon: Rgb, zenith: Rgb, ground: Rgb, sunColor: Rgb, sunIntensity: number, sunElevation: number, sunAzimuth: number, sunSize: number, glow: number, gradientPower: number): SkyParams => ({
  horizon,
  zenith,
  ground,
  sunColor,
  sunIntensity,
  sunElevation,
  sunAzimuth,
  sunSize,
  glow,
  gradientPower,
});

export const SKIES: Record<"softbox" | "noon" | "sunset" | "overcast" | "dramatic", SkyParams> = {
  softbox: sky([0.62, 0.64, 0.68], [0.82, 0.84, 0.88], [0.28, 0.28, 0.3], [1, 1, 1], 6, 55, 35, 22, 0.5, 1),
  noon: sky([0.75, 0.82, 0.95], [0.28, 0.45, 0.85], [0.24, 0.23, 0.21], [1, 0.98, 0.92], 40, 62, 40, 3.5, 0.22, 1.3),
  sunset: sky([1, 0.55, 0.28], [0.16, 0.2, 0.42], [0.16, 0.12, 0.1], [1, 0.7, 0.42], 28, 10, 20, 5, 0.35, 1.6),
  overcast: sky([0.66, 0.68, 0.72], [0.8, 0.82, 0.86], [0.3, 0.3, 0.32], [1, 1, 1], 3, 70, 0, 45, 0.8, 0.8),
  dramatic: sky([0.05, 0.06, 0.08], [0.02, 0.02, 0.03], [0.02, 0.02, 0.02], [1, 0.96, 0.9], 60, 28, 55, 4, 0.15, 2),
};

export type SkyId = keyof typeof SKIES;
// The environments this build generates itself, in their documented order.
export const ENV_IDS = ["studio", "softbox", "noon", "sunset", "overcast", "dramatic"] as const;
export type EnvId = (typeof ENV_IDS)[number];
// An environment as drawn: a generated one, or an image of the lighting
// pack ("hdri:{id}").
export type StageEnvId = EnvId | `hdri:${string}`;
export const DEFAULT_ENV: EnvId = "noon";

// The lighting pack's images. Its manifest, "{base}assets/hdri/manifest.json",
// is a JSON array of {"id", "name", "file"}: `id` names the environment
// "hdri:{id}" (letters, digits, ".", "_" and "-", at most 64), `name` is
// shown in the list (the id when absent), `file` is the image beside the
// manifest (a path under its folder): a Radiance ".hdr", a gain-map
// ".jpg"/".jpeg" or an OpenEXR ".exr".
export const LIGHTING_PACK = "vault-lighting";
export const HDRI_MANIFEST = "assets/hdri/manifest.json";
export type HdriFormat = "hdr" | "jpg" | "exr";
export interface HdriEntry {
  id: string;
  name: string;
  url: string;
  format: HdriFormat;
}
const HDRI_ID = /^[\w.-]{1,64}$/;
const HDRI_FORMATS: Record<string, HdriFormat> = { hdr: "hdr", jpg: "jpg", jpeg: "jpg", exr: "exr" };

// The manifest's entries that can be shown, and why each other one cannot.
export function parseHdriManifest(json: unknown, manifestUrl: string): { entries: HdriEntry[]; problems: string[] } {
  const entries: HdriEntry[] = [];
  const problems: string[] = [];
  if (!Array.isArray(json)) return { entries, problems: ["it is not a list of environments"] };
  const folder = new URL(".", manifestUrl);
  json.forEach((raw, i) => {
    const e = (raw ?? {}) as { id?: unknown; name?: unknown; file?: unknown };
    const at = `entry ${i + 1}`;
    if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return void problems.push(`${at} is not an object`);
    if (typeof e.id !== "string" || !HDRI_ID.test(e.id)) return void problems.push(`${at} has no usable "id"`);
    if (entries.some((x) => x.id === e.id)) return void problems.push(`${at} repeats the id "${e.id}"`);
    if (e.name !== undefined && typeof e.name !== "string") return void problems.push(`${at} ("${e.id}") has a "name" that is not text`);
    const file = typeof e.file === "string" ? e.file : "";
    const format = HDRI_FORMATS[file.slice(file.lastIndexOf(".") + 1).toLowerCase()];
    if (!file || !format) return void problems.push(`${at} ("${e.id}") names no .hdr, .jpg or .exr "file"`);
    let url: URL;
    try {
      url = new URL(file, folder);
    } catch {
      return void problems.push(`${at} ("${e.id}") has a "file" that is no path`);
    }
    // Only files of the pack itself, under the manifest's folder (the URL
    // has its ".." steps resolved already).
    if (/^[a-z][\w+.-]*:|^[\\/]/i.test(file) || url.origin !== folder.origin || !url.pathname.startsWith(folder.pathname)) {
      return void problems.push(`${at} ("${e.id}") names a file outside the pack's folder`);
    }
    entries.push({ id: e.id, name: e.name?.trim() || e.id, url: url.href, format });
  });
  return { entries, problems };
}

let hdri: HdriEntry[] = [];
// The pack's environments as last read (none when it is not installed).
export function setHdriEnvironments(list: HdriEntry[]) {
  hdri = list;
}
export function hdriEntry(id: string): HdriEntry | undefined {
  return id.startsWith("hdri:") ? hdri.find((e) => `hdri:${e.id}` === id) : undefined;
}

// The generated environments, then the pack's.
export function listStageEnvironments(): string[] {
  return [...ENV_IDS, ...hdri.map((e) => `hdri:${e.id}`)];
}

// What an environment id is drawn as: an unknown id, and an image the pack
// does not list, as "studio".
export function resolveEnv(id: unknown): StageEnvId {
  if (typeof id !== "string") return "studio";
  if ((ENV_IDS as readonly string[]).includes(id)) return id as EnvId;
  return hdriEntry(id) ? (id as StageEnvId) : "studio";
}

export const SKY_W = 512;
export const SKY_H = 256;
const RAD = Math.PI / 180;

// The equirectangular sky map, RGBA 32-bit floats, row 0 at the top.
export function skyTexels(p: SkyParams, w = SKY_W, h = SKY_H): Float32Array {
  // Written without a per-texel allocation: the stage computes this map on
  // its way to the first frame.
  const out = new Float32Array(w * h * 4);
  const el = p.sunElevation * RAD;
  const az = p.sunAzimuth * RAD;
  const sx = Math.cos(el) * Math.sin(az);
  const sy = Math.sin(el);
  const sz = Math.cos(el) * Math.cos(az);
  const size = p.sunSize * RAD;
  const glow = Math.max(0.001, p.glow);
  const [hr, hg, hb] = p.horizon;
  const [zr, zg, zb] = p.zenith;
  const [cr, cg, cb] = p.sunColor;
  const sinLon = new Float64Array(w);
  const cosLon = new Float64Array(w);
  for (let c = 0; c < w; c++) {
    const lon = ((c + 0.5) / w * 2 - 1) * Math.PI;
    sinLon[c] = Math.sin(lon);
    cosLon[c] = Math.cos(lon);
  }
  for (let r = 0; r < h; r++) {
    const lat = (0.5 - (r + 0.5) / h) * Math.PI;
    const cl = Math.cos(lat);
    const sl = Math.sin(lat);
    let br: number, bg: number, bb: number;
    if (lat >= 0) {
      const k = Math.pow(sl, p.gradientPower);
      br = hr + (zr - hr) * k;
      bg = hg + (zg - hg) * k;
      bb = hb + (zb - hb) * k;
    } else {
      [br, bg, bb] = p.ground;
    }
    for (let c = 0; c < w; c++) {
      let r0 = br;
      let g0 = bg;
      let b0 = bb;
      const dot = Math.min(1, Math.max(-1, cl * sinLon[c] * sx + sl * sy + cl * cosLon[c] * sz));
      const theta = Math.acos(dot);
      if (theta < size) {
        r0 += cr * p.sunIntensity;
        g0 += cg * p.sunIntensity;
        b0 += cb * p.sunIntensity;
      } else {
        const g = Math.exp(-(theta - size) / glow) * p.sunIntensity * 0.15;
        if (g > 0.001) {
          r0 += g * cr;
          g0 += g * cg;
          b0 += g * cb;
        }
      }
      const o = (r * w + c) * 4;
      out[o] = r0;
      out[o + 1] = g0;
      out[o + 2] = b0;
      out[o + 3] = 1;
    }
  }
  return out;
}

// ---- framing

export const STAGE_FOV = 35;
export type Vec3 = [number, number, number];

export interface Framing {
  position: Vec3;
  target: Vec3;
  near: number;
  far: number;
  distance: number;
}

export function frameSphere(center: Vec3, radius: number, chrome: string = "dock"): Framing {
  const r = Math.max(0.0001, Number.isFinite(radius) ? radius : 0.0001);
  let d = (r * 1.6) / Math.sin((STAGE_FOV / 2) * RAD);
  if (chrome === "bare") d *= 0.62;
  return {
    position: [center[0] + 0.6 * d, center[1] + 0.5 * d, center[2] + 0.9 * d],
    target: [...center],
    near: Math.max(d / 1000, 1e-5),
    far: d * 100,
    distance: d,
  };
}

// ---- viewer preferences

type Num = { kind: "num"; def: number; ok: (n: number) => boolean };
type Bool = { kind: "bool"; def: boolean };
type Text = { kind: "text"; def: string; ok?: (s: string) => boolean };
const num = (def: number, ok: (n: number) => boolean): Num => ({ kind: "num", def, ok });
const bool = (def: boolean): Bool => ({ kind: "bool", def });
const text = (def: string, ok?: (s: string) => boolean): Text => ({ kind: "text", def, ok });

export const VIEWER_PREFS = {
  quadmerge: num(40, (n) => n >= 1 && n <= 90),
  bg: text("#0d0f14"),
  "bg.metro": text("radial"),
  envbg: bool(false),
  floor: bool(true),
  floorreflect: bool(false),
  grid: bool(true),
  env: text("noon"),
  exposure: num(1, (n) => n >= 0),
  fx: bool(true),
  aoon: bool(true),
  ao: num(1, (n) => n >= 0),
  dof: bool(true),
  dofstr: num(0.35, (n) => n > 0),
  bloomon: bool(true),
  bloomamt: num(0.18, (n) => n > 0),
  aa: bool(true),
  tonemap: text("filmic", (s) => s === "filmic" || s === "punchy" || s === "neutral"),
  envint: num(1, (n) => n > 0),
  softbox: bool(false),
  envrot: num(0, (n) => n >= 0 && n <= 360),
  eyeheight: num(0, (n) => n >= -0.35 && n <= 0.35),
  floorprop: text("Floor_Basic.fbx"),
  floorheight: num(0, (n) => n >= -1 && n <= 1),
  crisp: bool(true),
  beautymin: num(5, (n) => n >= 1),
  beautymax: num(200, (n) => n >= 16),
  beautybounces: num(5, (n) => n >= 1),
  beautydenoise: bool(false),
  beautydamt: num(1.5, (n) => n > 0),
} as const;

type PrefSpec = typeof VIEWER_PREFS;
export type ViewerPrefs = { [K in keyof PrefSpec]: PrefSpec[K] extends Num ? number : PrefSpec[K] extends Bool ? boolean : string };
export type PrefKey = keyof ViewerPrefs;
export const prefStorageKey = (k: PrefKey) => `vault.viewer.${k}`;
export const BACKDROP_SWATCHES = ["#0d0f14", "#1a1d26", "#3a3f4b", "#6b7280", "#c9c4ba", "#f4f2ee"];
export const RENDER_ADVANCED_KEY = "tovel.vault.renderAdvancedOpen";
export const STILL_SIZES = [
  { label: "1K", px: 1024 },
  { label: "2K", px: 2048 },
  { label: "4K", px: 4096 },
] as const;

type Reader = { getItem(key: string): string | null } | null | undefined;

function readOne(spec: Num | Bool | Text, raw: string | null): number | boolean | string {
  if (raw === null) return spec.def;
  if (spec.kind === "bool") return raw === "1" ? true : raw === "0" ? false : spec.def;
  if (spec.kind === "num") {
    const t = raw.trim();
    const n = t === "" ? NaN : Number(t);
    return Number.isFinite(n) && spec.ok(n) ? n : spec.def;
  }
  return spec.ok && !spec.ok(raw) ? spec.def : raw;
}

export function readViewerPrefs(store: Reader): ViewerPrefs {
  const out: Record<string, unknown> = {};
  for (const [k, spec] of Object.entries(VIEWER_PREFS)) {
    let raw: string | null = null;
    try {
      raw = store?.getItem(prefStorageKey(k as PrefKey)) ?? null;
    } catch {
      raw = null;
    }
    out[k] = readOne(spec, raw);
  }
  return out as ViewerPrefs;
}

// A caller's `renderSettings`: viewer preferences by their names
// ({exposure: 1.4, tonemap: "neutral", beautymax: 500}), each given as its
// value or as the text the store would hold, read by the same rules; names
// it does not know and values out of range are left out, so the device's
// own preference stands for them.
export function renderSettingsPrefs(settings: unknown): Partial<ViewerPrefs> {
  const out: Record<string, unknown> = {};
  if (typeof settings !== "object" || settings === null || Array.isArray(settings)) return out as Partial<ViewerPrefs>;
  for (const [k, v] of Object.entries(settings as Record<string, unknown>)) {
    const spec = (VIEWER_PREFS as Record<string, Num | Bool | Text>)[k];
    if (!spec) continue;
    let raw: string | null = null;
    if (spec.kind === "bool" && typeof v === "boolean") raw = v ? "1" : "0";
    else if (spec.kind === "num" && typeof v === "number") raw = String(v);
    else if (typeof v === "string") raw = v;
    if (raw === null) continue;
    if (acceptable(spec, raw)) out[k] = readOne(spec, raw);
  }
  return out as Partial<ViewerPrefs>;
}

function acceptable(spec: Num | Bool | Text, raw: string): boolean {
  if (spec.kind === "bool") return raw === "1" || raw === "0";
  if (spec.kind === "num") {
    const t = raw.trim();
    const n = t === "" ? NaN : Number(t);
    return Number.isFinite(n) && spec.ok(n);
  }
  return !spec.ok || spec.ok(raw);
}

export function writeViewerPref<K extends PrefKey>(store: { setItem(k: string, v: string): void } | null | undefined, key: K, value: ViewerPrefs[K]) {
  try {
    store?.setItem(prefStorageKey(key), typeof value === "boolean" ? (value ? "1" : "0") : String(value));
  } catch {
    // A full or refused store keeps the setting for this view only.
  }
}

// ---- files

export type ModelFormat = "gltf" | "glb" | "obj" | "fbx" | "stl";
export function modelFormat(ext: unknown): ModelFormat | null {
  const e = typeof ext === "string" ? ext.trim().replace(/^\./, "").toLowerCase() : "";
  return e === "gltf" || e === "glb" || e === "obj" || e === "fbx" || e === "stl" ? e : null;
}

// A model may only name files beside itself: a URI with a scheme (http:,
// file:, data: is handled by the loader itself), a host ("//x"), or an
// absolute path is never followed.
export function isLocalReference(uri: string): boolean {
  if (uri.startsWith("data:") || uri.startsWith("blob:")) return true;
  if (/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(uri)) return false;
  if (uri.startsWith("/") || uri.startsWith("\\")) return false;
  return true;
}

// The companion a reference names: its path without "./" and URL escapes,
// compared without case against the group's names and their base names.
export function findCompanion<T extends { name: string }>(group: T[], uri: string): T | null {
  let want = uri.split(/[?#]/)[0].replace(/\\/g, "/").replace(/^(\.\/)+/, "");
  try {
    want = decodeURIComponent(want);
  } catch {
    // Keep the raw text.
  }
  const lower = want.toLowerCase();
  const base = lower.split("/").pop() ?? lower;
  const norm = (n: string) => n.replace(/\\/g, "/").toLowerCase();
  return group.find((g) => norm(g.name) === lower) ?? group.find((g) => (norm(g.name).split("/").pop() ?? "") === base) ?? null;
}

export interface Counts {
  tris: number;
  meshCount: number;
}

// glTF: every primitive of every mesh, placed in the scene or not, counts
// its indices (else its positions) in whole triangles.
export function gltfCounts(doc: { meshes?: unknown; accessors?: unknown }): Counts {
  const accessors = Array.isArray(doc.accessors) ? (doc.accessors as { count?: unknown }[]) : [];
  const meshes = Array.isArray(doc.meshes) ? (doc.meshes as { primitives?: unknown }[]) : [];
  const count = (i: unknown) => {
    const a = typeof i === "number" ? accessors[i] : undefined;
    return a && typeof a.count === "number" ? a.count : 0;
  };
  let tris = 0;
  for (const m of meshes) {
    for (const p of Array.isArray(m?.primitives) ? (m.primitives as { indices?: unknown; attributes?: Record<string, unknown> }[]) : []) {
      const at = p?.indices !== undefined ? p.indices : p?.attributes?.POSITION;
      if (at === undefined) continue;
      tris += Math.floor(count(at) / 3);
    }
  }
  return { tris, meshCount: meshes.length };
}

// OBJ: faces as fans, a line or point one triangle; a model is an object or
// group holding at least one element.
export function objCounts(src: string): Counts {
  let tris = 0;
  let models = 0;
  let has = false;
  for (const raw of src.split("\n")) {
    const words = raw.trim().split(/[ \t\r\f\v]+/);
    const key = words[0];
    if (key === "f" || key === "l" || key === "p") {
      const corners = words.length - 1;
      if (corners <= 0) continue;
      tris += corners >= 3 ? corners - 2 : 1;
      has = true;
    } else if (key === "o" || key === "g") {
      if (has) models++;
      has = false;
    }
  }
  if (has) models++;
  return { tris, meshCount: models };
}

// STL: the binary header's count when the length matches it, else the
// "facet" words of an ASCII file; null for neither.
export function stlCounts(bytes: Uint8Array): Counts | null {
  if (bytes.length > 83) {
    const n = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(80, true);
    if (bytes.length === 84 + 50 * n) return { tris: n, meshCount: 1 };
  }
  const t = new TextDecoder().decode(bytes).replace(/^\s+/u, "");
  if (t.length >= 5 && t.startsWith("solid")) {
    return { tris: t.split(/\s+/u).filter((w) => w === "facet").length, meshCount: 1 };
  }
  return null;
}

export function asBytes(model: unknown): Uint8Array | null {
  if (model instanceof ArrayBuffer) return new Uint8Array(model);
  if (ArrayBuffer.isView(model)) return new Uint8Array(model.buffer, model.byteOffset, model.byteLength);
  return null;
}

// Animation: 30 frames a second when the file gives none.
export const DEFAULT_FPS = 30;

// The frame rates of an FBX file's time modes, by the mode's number; 14 is
// "custom", whose rate is the file's "CustomFrameRate", and 0 the
// application's default, which names no rate.
const FBX_TIME_MODES: Record<number, number> = {
  1: 120, 2: 100, 3: 60, 4: 50, 5: 48, 6: 30, 7: 30, 8: 29.97, 9: 29.97, 10: 25, 11: 24, 12: 1000, 13: 23.976, 15: 96, 16: 72, 17: 59.94, 18: 119.88,
};
const FBX_CUSTOM = 14;

// An FBX file's frame rate from its global settings ("TimeMode", and
// "CustomFrameRate" for a custom mode), binary or text; null when the file
// gives none.
export function fbxFrameRate(bytes: Uint8Array): number | null {
  const mode = fbxProperty(bytes, "TimeMode");
  if (mode === null) return null;
  if (mode === FBX_CUSTOM) {
    const custom = fbxProperty(bytes, "CustomFrameRate");
    return custom !== null && custom > 0 && custom <= 1000 ? custom : null;
  }
  return FBX_TIME_MODES[mode] ?? null;
}

const BINARY_FBX = "Kaydara FBX Binary  ";

// The number a global-settings property holds: its fifth value, after the
// name, the type and two flags.
function fbxProperty(bytes: Uint8Array, name: string): number | null {
  const head = new TextDecoder("latin1").decode(bytes.subarray(0, BINARY_FBX.length));
  if (head !== BINARY_FBX) {
    const text = new TextDecoder().decode(bytes);
    const m = new RegExp(`P:\\s*"${name}"\\s*,\\s*"[^"]*"\\s*,\\s*"[^"]*"\\s*,\\s*"[^"]*"\\s*,\\s*(-?[0-9.eE+-]+)`).exec(text);
    const n = m ? Number(m[1]) : NaN;
    return Number.isFinite(n) ? n : null;
  }
  // Binary: the name is a string value ('S', its length, its bytes), then
  // the type and two flags as strings, then the number as 'I' (int32),
  // 'L' (int64), 'F' (float) or 'D' (double).
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const want = new TextEncoder().encode(name);
  for (let i = 0; i + 5 + want.length <= bytes.length; i++) {
    if (bytes[i] !== 0x53 || dv.getUint32(i + 1, true) !== want.length) continue;
    let same = true;
    for (let k = 0; k < want.length && same; k++) same = bytes[i + 5 + k] === want[k];
    if (!same) continue;
    let at = i + 5 + want.length;
    for (let s = 0; s < 3; s++) {
      if (at + 5 > bytes.length || bytes[at] !== 0x53) return null;
      at += 5 + dv.getUint32(at + 1, true);
    }
    if (at >= bytes.length) return null;
    const type = String.fromCharCode(bytes[at]);
    const size = type === "I" || type === "F" ? 4 : type === "L" || type === "D" ? 8 : 0;
    if (!size || at + 1 + size > bytes.length) return null;
    const v = type === "I" ? dv.getInt32(at + 1, true) : type === "F" ? dv.getFloat32(at + 1, true) : type === "D" ? dv.getFloat64(at + 1, true) : Number(dv.getBigInt64(at + 1, true));
    return Number.isFinite(v) ? v : null;
  }
  return null;
}
export const ANIM_REPORT_MS = 66;
export const NOTICE_MS = 2500;
