// How the 3D stage dresses a model's material slots, without WebGL: which
// texture set a slot's settings bind, which file and channel feeds each
// map, the values taken when a setting is absent, and the view channels.
import { lastSegment, stem } from "../../src/chips/vault/catalogue";
import { mapName, roleFor, type MapRole } from "../../src/chips/vault/texture-sets";

export type { MapRole };
export const MAP_ROLES: MapRole[] = ["baseColor", "normal", "orm", "roughness", "metallic", "ao", "emissive", "height", "mask", "transparency"];

// The settings of one material slot as the library keeps them.
export interface SlotConfig {
  set: string;
  transparent?: boolean;
  emissive?: boolean;
  emissiveStrength?: number;
  roughness?: number;
  normalScale?: number;
  opacity?: number;
  flipNormalY?: boolean;
  maps?: Record<string, string>;
  maskSource?: string;
  alphaClip?: boolean;
  alphaCutoff?: number;
  metalness?: number;
  aoIntensity?: number;
  uvTiling?: number;
  tint?: string;
}
export type SlotMap = Record<string, SlotConfig>;

export type Channel = "r" | "g" | "b" | "a";
export interface VaultChannelMap {
  r?: string;
  g?: string;
  b?: string;
  a?: string;
}
export interface VaultMaterial {
  id: string;
  key: string;
  name: string;
  maps: Record<string, string>;
  packing?: Record<string, VaultChannelMap>;
  source: string;
  normalConvention?: string;
}

// A texture file the stage can read, and the sets they form.
export interface StageTexture {
  name: string;
  url: string;
}
export interface StageTextureSet {
  stem: string;
  maps: Partial<Record<MapRole, StageTexture>>;
}
export interface TextureLibrary {
  sets: StageTextureSet[];
  loose: StageTexture[];
}

// What a slot shows when a setting is absent. Roughness and metalness have
// none of their own: with a map the map gives the value, else the model's
// material keeps its own.
export const SLOT_DEFAULTS = {
  transparent: false,
  emissive: false,
  emissiveStrength: 1,
  normalScale: 1,
  opacity: 1,
  flipNormalY: false,
  alphaClip: false,
  alphaCutoff: 0.5,
  aoIntensity: 1,
  uvTiling: 1,
} as const;

// Where three.js' standard material reads each packed value.
export const READ_CHANNEL: Partial<Record<MapRole, Channel>> = { roughness: "g", metallic: "b", ao: "r", height: "r", mask: "g", transparency: "g" };
// An "orm" texture's channels unless its material record says otherwise.
export const ORM_PACKING: VaultChannelMap = { r: "ao", g: "roughness", b: "metallic" };

export const MISSING_SET = "No matching texture set found for this material.";

const NUMBERS = ["emissiveStrength", "roughness", "normalScale", "opacity", "alphaCutoff", "metalness", "aoIntensity", "uvTiling"] as const;
const BOOLEANS = ["flipNormalY", "alphaClip"] as const;
const TEXTS = ["maskSource", "tint"] as const;
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

// A slot's settings as stored: `set` required, the two flags always there,
// the rest only when present and of their type (a number only when finite).
export function readSlotConfig(raw: unknown): SlotConfig | null {
  if (!isObject(raw) || typeof raw.set !== "string") return null;
  const out: SlotConfig = { set: raw.set, transparent: raw.transparent === true, emissive: raw.emissive === true };
  for (const k of NUMBERS) if (typeof raw[k] === "number" && Number.isFinite(raw[k])) out[k] = raw[k] as number;
  for (const k of BOOLEANS) if (typeof raw[k] === "boolean") out[k] = raw[k] as boolean;
  for (const k of TEXTS) if (typeof raw[k] === "string") out[k] = raw[k] as string;
  if (isObject(raw.maps)) {
    const maps: Record<string, string> = {};
    for (const [k, v] of Object.entries(raw.maps)) if (typeof v === "string") maps[k] = v;
    out.maps = maps;
  }
  return out;
}

export function readSlotMap(raw: unknown): SlotMap {
  const out: SlotMap = {};
  if (!isObject(raw)) return out;
  for (const [slot, v] of Object.entries(raw)) {
    const c = readSlotConfig(v);
    if (c) out[slot] = c;
  }
  return out;
}

export function readMaterials(raw: unknown): VaultMaterial[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (m): m is VaultMaterial => isObject(m) && typeof m.id === "string" && typeof m.key === "string" && typeof m.name === "string" && isObject(m.maps) && typeof m.source === "string",
  );
}

// A role named in settings: the role itself or any of the file-name words
// for it ("albedo", "rough"), plus the usual spellings of the packed ones.
export function roleNamed(word: string): MapRole | null {
  const w = word.trim();
  if ((MAP_ROLES as string[]).includes(w)) return w as MapRole;
  const l = w.toLowerCase();
  if (l === "metalness") return "metallic";
  if (l === "alpha" || l === "opacity") return "transparency";
  return roleFor(l) ?? (MAP_ROLES.find((r) => r.toLowerCase() === l) || null);
}

const sameName = (a: string, b: string) => {
  const x = lastSegment(a).toLowerCase();
  const y = lastSegment(b).toLowerCase();
  return x === y || stem(x) === y || x === stem(y);
};

export function allTextures(lib: TextureLibrary): StageTexture[] {
  const out: StageTexture[] = [];
  for (const s of lib.sets) for (const t of Object.values(s.maps)) if (t && !out.includes(t)) out.push(t);
  for (const t of lib.loose) if (!out.includes(t)) out.push(t);
  return out;
}

export function findTexture(lib: TextureLibrary, name: string): StageTexture | null {
  return allTextures(lib).find((t) => sameName(t.name, name)) ?? null;
}

// Groups loose files into sets by their names, as the library's chip does.
export function textureLibrary(files: StageTexture[]): TextureLibrary {
  const sets = new Map<string, StageTextureSet>();
  const loose: StageTexture[] = [];
  for (const f of files) {
    const m = mapName(lastSegment(f.name));
    if (!m) {
      loose.push(f);
      continue;
    }
    const s = sets.get(m.stem) ?? { stem: m.stem, maps: {} };
    sets.set(m.stem, s);
    s.maps[m.role] ??= f;
  }
  return { sets: [...sets.values()], loose };
}

// The set a slot names: a material record by id, then by key (its maps by
// file name, with the set of the same stem filling the roles it leaves
// out), else a texture set by stem.
export function findSet(
  name: string,
  lib: TextureLibrary,
  materials: VaultMaterial[],
): { maps: Partial<Record<MapRole, StageTexture>>; packing: Record<string, VaultChannelMap>; normalConvention?: string; unresolved: string[] } | null {
  if (!name) return null;
  const bySet = (key: string) => lib.sets.find((s) => s.stem === key.toLowerCase());
  const record = materials.find((m) => m.id === name) ?? materials.find((m) => m.key === name);
  if (record) {
    const maps: Partial<Record<MapRole, StageTexture>> = { ...(bySet(record.key)?.maps ?? {}) };
    const unresolved: string[] = [];
    for (const [k, file] of Object.entries(record.maps)) {
      const role = roleNamed(k);
      if (!role || typeof file !== "string") continue;
      const t = file ? findTexture(lib, file) : null;
      if (t) maps[role] = t;
      else if (file) unresolved.push(file);
    }
    return { maps, packing: isObject(record.packing) ? record.packing : {}, normalConvention: record.normalConvention, unresolved };
  }
  const set = bySet(name);
  return set ? { maps: { ...set.maps }, packing: {}, unresolved: [] } : null;
}

// One map as the slot uses it: the file, and the channel that carries the
// value (null: the file as it is, in the channel three.js reads).
export interface MapUse {
  texture: StageTexture;
  channel: Channel | null;
}

export interface SlotPlan {
  set: string;
  // `set` names nothing that exists.
  missing: boolean;
  maps: Partial<Record<MapRole, MapUse>>;
  // What cuts the slot out or makes it see-through: a map, the base
  // colour's own alpha, or nothing.
  alpha: MapUse | "baseColor" | null;
  // Files the settings name that are not there.
  unresolved: string[];
  transparent: boolean;
  emissive: boolean;
  emissiveStrength: number;
  roughness: number | null;
  metalness: number | null;
  normalScale: number;
  flipNormalY: boolean;
  opacity: number;
  alphaClip: boolean;
  alphaCutoff: number;
  aoIntensity: number;
  uvTiling: number;
  tint: string | null;
}

const CHANNELS: Channel[] = ["r", "g", "b", "a"];
const SCALARS: MapRole[] = ["roughness", "metallic", "ao", "height", "mask", "transparency"];

// "mask", "baseColor.a", "leaf_cutout.png.r": a role or a file, with an
// optional channel.
export function parseMaskSource(text: string): { name: string; channel: Channel | null } {
  const m = /^(.*)\.([rgba])$/i.exec(text.trim());
  return m && m[1] ? { name: m[1], channel: m[2].toLowerCase() as Channel } : { name: text.trim(), channel: null };
}

export function planSlot(config: SlotConfig, lib: TextureLibrary, materials: VaultMaterial[]): SlotPlan {
  const found = findSet(config.set, lib, materials);
  const files: Partial<Record<MapRole, StageTexture>> = { ...(found?.maps ?? {}) };
  const unresolved = [...(found?.unresolved ?? [])];
  for (const [k, file] of Object.entries(config.maps ?? {})) {
    const role = roleNamed(k);
    if (!role) continue;
    if (!file) {
      delete files[role];
      continue;
    }
    const t = findTexture(lib, file);
    if (t) files[role] = t;
    else {
      delete files[role];
      unresolved.push(file);
    }
  }
  // Channel packing, by file name; an "orm" file unlisted there is packed
  // as occlusion, roughness, metalness.
  const packing = found?.packing ?? {};
  const packOf = (t: StageTexture): VaultChannelMap | null => {
    const hit = Object.entries(packing).find(([n]) => sameName(t.name, n));
    if (hit && isObject(hit[1])) return hit[1];
    return files.orm === t ? ORM_PACKING : null;
  };
  const packed = (role: MapRole, t: StageTexture): Channel | null => {
    const p = packOf(t);
    if (!p) return null;
    return CHANNELS.find((c) => typeof p[c] === "string" && roleNamed(p[c]!) === role) ?? null;
  };
  const maps: Partial<Record<MapRole, MapUse>> = {};
  for (const role of MAP_ROLES) {
    const own = files[role];
    if (own) {
      maps[role] = { texture: own, channel: SCALARS.includes(role) ? packed(role, own) : null };
      continue;
    }
    if (!SCALARS.includes(role)) continue;
    for (const t of Object.values(files)) {
      const c = t ? packed(role, t) : null;
      if (t && c) {
        maps[role] = { texture: t, channel: c };
        break;
      }
    }
  }
  let alpha: SlotPlan["alpha"] = null;
  if (config.maskSource) {
    const src = parseMaskSource(config.maskSource);
    const role = roleNamed(src.name);
    if (role === "baseColor" && (src.channel === null || src.channel === "a")) alpha = maps.baseColor ? "baseColor" : null;
    else if (role && maps[role]) alpha = { texture: maps[role]!.texture, channel: src.channel ?? maps[role]!.channel };
    else {
      const t = findTexture(lib, src.name);
      if (t) alpha = { texture: t, channel: src.channel };
    }
    if (alpha === null) unresolved.push(config.maskSource);
  } else alpha = maps.mask ?? maps.transparency ?? null;
  const num = (v: number | undefined, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
  const dx = /^(dx|directx|d3d)$/i.test(found?.normalConvention ?? "");
  return {
    set: config.set,
    missing: config.set !== "" && found === null,
    maps,
    alpha,
    unresolved,
    transparent: config.transparent === true,
    emissive: config.emissive === true,
    emissiveStrength: num(config.emissiveStrength, SLOT_DEFAULTS.emissiveStrength),
    roughness: typeof config.roughness === "number" && Number.isFinite(config.roughness) ? config.roughness : maps.roughness ? 1 : null,
    metalness: typeof config.metalness === "number" && Number.isFinite(config.metalness) ? config.metalness : maps.metallic ? 1 : null,
    normalScale: num(config.normalScale, SLOT_DEFAULTS.normalScale),
    flipNormalY: typeof config.flipNormalY === "boolean" ? config.flipNormalY : dx,
    opacity: num(config.opacity, SLOT_DEFAULTS.opacity),
    alphaClip: config.alphaClip === true,
    alphaCutoff: num(config.alphaCutoff, SLOT_DEFAULTS.alphaCutoff),
    aoIntensity: num(config.aoIntensity, SLOT_DEFAULTS.aoIntensity),
    uvTiling: num(config.uvTiling, SLOT_DEFAULTS.uvTiling),
    tint: typeof config.tint === "string" && /^#[0-9a-f]{6}$/i.test(config.tint.trim()) ? config.tint.trim() : null,
  };
}

// The channels the stage can show: the lit model, or one map alone.
export const VIEW_CHANNELS = ["lit", ...MAP_ROLES] as const;
export type ViewChannel = (typeof VIEW_CHANNELS)[number];
export const CHANNEL_LABELS: Record<ViewChannel, string> = {
  lit: "Lit",
  baseColor: "Base color",
  normal: "Normal",
  orm: "ORM (packed)",
  roughness: "Roughness",
  metallic: "Metallic",
  ao: "Occlusion",
  emissive: "Emissive",
  height: "Height",
  mask: "Mask",
  transparency: "Transparency",
};
export function resolveViewChannel(c: unknown): ViewChannel {
  return (VIEW_CHANNELS as readonly unknown[]).includes(c) ? (c as ViewChannel) : "lit";
}

// The slot map as it is saved: every slot, with `set` and the two flags
// always and the rest only when set.
export function slotMapForSave(map: SlotMap): SlotMap {
  const out: SlotMap = {};
  for (const [slot, c] of Object.entries(map)) {
    const r = readSlotConfig(c);
    if (r) out[slot] = r;
  }
  return out;
}

// The material record the editor saves for a set whose packing it changed:
// the record already naming the set when there is one, else a new one keyed
// by the set's stem, with its maps by file name.
export function materialRecord(setName: string, lib: TextureLibrary, materials: VaultMaterial[], packing: Record<string, VaultChannelMap>): VaultMaterial | null {
  const known = materials.find((m) => m.id === setName) ?? materials.find((m) => m.key === setName);
  const clean: Record<string, VaultChannelMap> = {};
  for (const [file, p] of Object.entries(packing)) {
    const cm: VaultChannelMap = {};
    for (const c of CHANNELS) if (typeof p[c] === "string" && p[c]) cm[c] = p[c];
    clean[file] = cm;
  }
  if (known) return { ...known, packing: { ...(known.packing ?? {}), ...clean } };
  const set = lib.sets.find((s) => s.stem === setName.toLowerCase());
  if (!set) return null;
  const maps: Record<string, string> = {};
  for (const [role, t] of Object.entries(set.maps)) if (t) maps[role] = t.name;
  return { id: `set:${set.stem}`, key: set.stem, name: set.stem, maps, packing: clean, source: "textures" };
}
