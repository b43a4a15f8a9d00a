// The records the library commands answer, as the vault chip reads them, and
// the two interfaces the chip's library client is given: the chip SDK's
// `files` group (one wrapper per command, plug-in id first) and the few host
// facilities around it (file URLs, pickers, the opener, file drops).

export type AssetKind = "image" | "texture" | "model" | "layered" | "vector" | "substance" | "video" | "metahuman";
export type ThumbState = "ready" | "pending" | "failed" | "cloudOnly" | "shellCache";

export interface VaultAsset {
  id: string;
  relPath: string;
  rootId: string;
  sizeBytes: number;
  mtimeMs: number;
  hydration: string;
  kind: AssetKind | string;
  ext: string;
  thumbState: ThumbState | string;
  width?: number;
  height?: number;
  triCount?: number;
  meshCount?: number;
  materialKey?: string;
  thumbPath?: string;
  error?: string;
  tags: string[];
  upAxis?: string;
}

export interface GridBundle {
  key: string;
  rootId: string;
  name: string;
  primaryModelId: string;
  modelIds: string[];
  renderIds: string[];
  textureIds: string[];
  memberCount: number;
  thumbPath?: string;
}

export interface VaultGrid {
  bundles: GridBundle[];
  loose: VaultAsset[];
  total?: number;
}

export interface VaultAssetPage {
  items: VaultAsset[];
  total?: number;
  offset?: number;
}

export interface MergedAssetState {
  tags?: unknown;
  favorite?: boolean | null;
  rating?: number | null;
  description?: unknown;
  thumb?: string | null;
  deleted?: boolean;
  slots?: unknown;
}

export interface VaultRootInfo {
  id: string;
  path: string;
  kind?: string;
}

export interface VaultStatus {
  roots?: VaultRootInfo[];
  activeScanTaskId?: string | null;
  totalAssets?: number;
}

export interface ImportAnswer {
  copied: string[];
  skipped: string[];
  folder: string;
  separate: boolean;
}

export interface AssetPathInfo {
  path: string;
  hydration?: string;
}

export interface AssetDetail {
  meta: VaultAsset;
  filePath: string;
  tags: string[];
  materialId?: string;
  favorite?: boolean;
  rating?: number;
  description?: string;
  slotBindings?: unknown;
}

export interface BakedStats {
  verts: number;
  tris: number;
  bbox: [number, number, number];
}

// The chip SDK's files group. Every member sends one JSON object; the
// ingest members exist only on hosts that offer bulk upload.
export interface VaultFiles {
  status(pluginId: string): Promise<unknown>;
  addRoot(pluginId: string, path: string): Promise<unknown>;
  removeRoot(pluginId: string, id: string): Promise<unknown>;
  scan(pluginId: string, rootId?: string, mode?: unknown, action?: unknown): Promise<unknown>;
  importFiles(pluginId: string, paths: string[], separate?: boolean): Promise<unknown>;
  list(pluginId: string, query: unknown): Promise<unknown>;
  listGrid(pluginId: string, query: unknown): Promise<unknown>;
  getMergedState(pluginId: string, id: string): Promise<unknown>;
  readFile(pluginId: string, id: string): Promise<unknown>;
  filePath(pluginId: string, id: string): Promise<unknown>;
  getAsset(pluginId: string, id: string): Promise<unknown>;
  setAssetMeta(pluginId: string, id: string, fields: Record<string, unknown>): Promise<unknown>;
  setTags(pluginId: string, assetIds: string[], add: string[], remove: string[]): Promise<unknown>;
  bakePreview(pluginId: string, id: string, pngBase64: string, stats?: unknown): Promise<unknown>;
  setSlots(pluginId: string, id: string, slots: unknown): Promise<unknown>;
  updateMaterial(pluginId: string, material: unknown): Promise<unknown>;
  probeMedia?(pluginId: string, assetId: string): Promise<unknown>;
  ingestStart?(pluginId: string, req: unknown): Promise<unknown>;
  onFileDrop?(handler: (paths: string[]) => void): (() => void) | Promise<() => void>;
}

// What the chip uses of the host beside the files group. Members a host
// does not offer are left out; the client says so to the user.
export interface VaultHost {
  // Whether the desktop application (and so the library) is present.
  desktop: boolean;
  fileUrl?(path: string): string;
  // A HEAD request for a URL; true when it answers with success.
  head?(url: string): Promise<boolean>;
  pickFolder?(): Promise<string | null>;
  pickFiles?(filters: { name: string; extensions: string[] }[]): Promise<string[] | string | null>;
  open?(path: string): Promise<unknown>;
  reveal?(path: string): Promise<unknown>;
  createObjectUrl?(blob: Blob): string;
  revokeObjectUrl?(url: string): void;
}

// The vault chip's plug-in id, and so its vault scope.
export const VAULT_PLUGIN_ID = "vault";
