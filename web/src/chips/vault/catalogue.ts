// The chip's local catalogue: one display item per grid bundle and per loose
// record, the bundles first, each with the merged state of all devices laid
// over it. Rebuilt whole by every reload.
import type { GridBundle, MergedAssetState, VaultAsset, VaultGrid } from "./library-types";

export type TypeLabel = "3d" | "substance" | "video" | "metahuman" | "image";

export interface BundleMember {
  id: string;
  role: "model" | "render" | "texture";
  name: string;
  // The member's folder relative to the bundle's folder ("" directly in it).
  folder: string;
}

export interface DisplayItem {
  // The bundle's primary model id, or the loose record's id.
  id: string;
  // Root id and bundle key, or root id and relPath: unique within a reload.
  key: string;
  rootId: string;
  type: TypeLabel;
  name: string;
  // The folder the item lies in, relative to its root.
  folder: string;
  // The loose record, or the bundle's primary model.
  asset?: VaultAsset;
  bundle?: GridBundle;
  members: BundleMember[];
  thumbPath?: string;
  tags: string[];
  description?: string;
}

export function lastSegment(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

export function parentFolder(relPath: string): string {
  const i = relPath.lastIndexOf("/");
  return i < 0 ? "" : relPath.slice(0, i);
}

// A file name without its last extension.
export function stem(name: string): string {
  const i = name.lastIndexOf(".");
  return i <= 0 ? name : name.slice(0, i);
}

export function typeLabel(kind: string): TypeLabel {
  switch (kind) {
    case "model":
      return "3d";
    case "substance":
    case "video":
    case "metahuman":
      return kind;
    default:
      return "image";
  }
}

function relativeTo(folder: string, base: string): string {
  if (base === "") return folder;
  if (folder === base) return "";
  return folder.startsWith(base + "/") ? folder.slice(base.length + 1) : folder;
}

function bundleItem(b: GridBundle, assets: Map<string, VaultAsset>): DisplayItem {
  const primary = assets.get(b.primaryModelId);
  const members: BundleMember[] = [];
  const add = (ids: string[] | undefined, role: BundleMember["role"]) => {
    for (const id of ids ?? []) {
      const a = assets.get(id);
      if (!a) continue;
      members.push({ id, role, name: lastSegment(a.relPath), folder: relativeTo(parentFolder(a.relPath), b.key) });
    }
  };
  add(b.modelIds, "model");
  add(b.renderIds, "render");
  add(b.textureIds, "texture");
  return {
    id: b.primaryModelId,
    key: `${b.rootId}\u0000${b.key}`,
    rootId: b.rootId,
    type: "3d",
    name: b.name,
    folder: b.key,
    asset: primary,
    bundle: b,
    members,
    thumbPath: b.thumbPath ?? primary?.thumbPath,
    tags: primary?.tags ? [...primary.tags] : [],
  };
}

const borrows = new Set(["substance", "video", "metahuman"]);

// A substance, video or MetaHuman record without a thumbnail borrows one
// from an image or texture of the same name in the same folder.
function borrowedThumb(a: VaultAsset, all: Iterable<VaultAsset>): string | undefined {
  const folder = parentFolder(a.relPath);
  const name = stem(lastSegment(a.relPath)).toLowerCase();
  for (const o of all) {
    if (!o.thumbPath || (o.kind !== "image" && o.kind !== "texture")) continue;
    if (o.rootId !== a.rootId || parentFolder(o.relPath) !== folder) continue;
    if (stem(lastSegment(o.relPath)).toLowerCase() === name) return o.thumbPath;
  }
  return undefined;
}

function looseItem(a: VaultAsset, assets: Map<string, VaultAsset>): DisplayItem {
  const thumbPath = a.thumbPath ?? (borrows.has(a.kind) ? borrowedThumb(a, assets.values()) : undefined);
  return {
    id: a.id,
    key: `${a.rootId}\u0000${a.relPath}`,
    rootId: a.rootId,
    type: typeLabel(a.kind),
    name: lastSegment(a.relPath),
    folder: parentFolder(a.relPath),
    asset: a,
    members: [],
    thumbPath,
    tags: [...(a.tags ?? [])],
  };
}

// The display items of one listing and grid, before the merged state.
export function displayItems(assets: Map<string, VaultAsset>, grid: VaultGrid): DisplayItem[] {
  const out: DisplayItem[] = [];
  for (const b of grid.bundles ?? []) out.push(bundleItem(b, assets));
  for (const l of grid.loose ?? []) {
    const listed = assets.get(l.id);
    out.push(looseItem(listed ?? l, assets));
  }
  return out;
}

// Drops the items a device deleted; takes merged descriptions and, where an
// item has no tags of its own, the merged tags.
export function applyMergedStates(items: DisplayItem[], states: (MergedAssetState | null)[]): DisplayItem[] {
  const out: DisplayItem[] = [];
  items.forEach((item, i) => {
    const s = states[i];
    if (!s || typeof s !== "object") {
      out.push(item);
      return;
    }
    if (s.deleted === true) return;
    const next = { ...item };
    if (typeof s.description === "string") next.description = s.description;
    if (next.tags.length === 0 && Array.isArray(s.tags)) next.tags = s.tags.filter((t): t is string => typeof t === "string");
    out.push(next);
  });
  return out;
}

// The thumbnail shown for an item: an image the chip keeps itself, else the
// webview URL of the library's thumbnail.
export function thumbnailUrl(
  item: DisplayItem,
  ownImage: string | undefined,
  fileUrl: ((path: string) => string) | undefined,
): string | undefined {
  if (ownImage) return ownImage;
  if (item.thumbPath && fileUrl) return fileUrl(item.thumbPath);
  return undefined;
}
