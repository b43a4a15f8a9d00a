// The texture maps the 3D stage is given for a model: the images and
// textures in the model's folder or its "textures" subfolder, grouped into
// sets by name (stem and map role); names that give no role stay loose.
import { lastSegment, parentFolder, stem } from "./catalogue";
import type { VaultAsset } from "./library-types";

export type MapRole =
  | "baseColor"
  | "normal"
  | "orm"
  | "roughness"
  | "metallic"
  | "ao"
  | "emissive"
  | "height"
  | "mask"
  | "transparency";

const roles: [MapRole, string[]][] = [
  ["baseColor", ["bc", "basecolor", "albedo", "diffuse", "diff", "color"]],
  ["normal", ["n", "normal", "nrm", "norm"]],
  ["orm", ["orm", "arm", "rma"]],
  ["roughness", ["r", "rough", "roughness"]],
  ["metallic", ["m", "metal", "metallic"]],
  ["ao", ["ao", "occlusion"]],
  ["emissive", ["e", "emissive", "emis", "glow"]],
  ["height", ["h", "height", "disp"]],
  ["mask", ["mask", "cutout", "clip"]],
  ["transparency", ["opacity", "alpha", "transp", "transparency", "opac"]],
];
const roleOf = new Map<string, MapRole>(roles.flatMap(([role, names]) => names.map((n) => [n, role] as [string, MapRole])));

// The role a name's last part gives ("albedo" is "baseColor"), if any.
export function roleFor(part: string): MapRole | undefined {
  return roleOf.get(part.toLowerCase());
}

// The set stem and role a file name gives, or null when it gives no role.
export function mapName(fileName: string): { stem: string; role: MapRole } | null {
  const parts = stem(fileName).split(/[_.-]/);
  if (parts.length < 2) return null;
  const role = roleOf.get(parts[parts.length - 1].toLowerCase());
  if (!role) return null;
  return { stem: parts.slice(0, -1).join("_").toLowerCase(), role };
}

// The image and texture records beside a model, in the given order.
export function textureCandidates(model: VaultAsset, assets: Iterable<VaultAsset>): VaultAsset[] {
  const folder = parentFolder(model.relPath).toLowerCase();
  const sub = folder === "" ? "textures" : `${folder}/textures`;
  const out: VaultAsset[] = [];
  for (const a of assets) {
    if (a.kind !== "image" && a.kind !== "texture") continue;
    const f = parentFolder(a.relPath).toLowerCase();
    if (f === folder || f === sub) out.push(a);
  }
  return out;
}

export interface TextureSet<T> {
  stem: string;
  maps: Partial<Record<MapRole, T>>;
}

// Groups files by set; a set keeps the first file found for each role.
export function groupTextureSets<T>(files: T[], nameOf: (f: T) => string): { sets: TextureSet<T>[]; loose: T[] } {
  const sets = new Map<string, TextureSet<T>>();
  const loose: T[] = [];
  for (const f of files) {
    const m = mapName(lastSegment(nameOf(f)));
    if (!m) {
      loose.push(f);
      continue;
    }
    let set = sets.get(m.stem);
    if (!set) {
      set = { stem: m.stem, maps: {} };
      sets.set(m.stem, set);
    }
    if (set.maps[m.role] === undefined) set.maps[m.role] = f;
  }
  return { sets: [...sets.values()], loose };
}
