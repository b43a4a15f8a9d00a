// Reaching a library file from the webview: the file's own path through the
// asset protocol when the webview can load it (so that relative references,
// such as a model's textures, resolve to its neighbours), else its bytes
// read by the back end and wrapped as an in-memory object.
import { mimeForExt } from "./mime-types";
import type { AssetPathInfo, VaultAsset, VaultFiles, VaultHost } from "./library-types";

export interface FileHandle {
  url: string;
  // "path": the webview loads the file itself; "bytes": an in-memory copy.
  via: "path" | "bytes";
  // Frees the in-memory copy; a no-op for a path URL.
  release(): void;
}

export function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function extOf(asset: Pick<VaultAsset, "ext" | "relPath">): string {
  if (asset.ext) return asset.ext;
  const name = asset.relPath.slice(asset.relPath.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1);
}

async function pathUrl(files: VaultFiles, host: VaultHost, pluginId: string, id: string): Promise<string | null> {
  if (!host.fileUrl || !host.head) return null;
  try {
    const info = (await files.filePath(pluginId, id)) as AssetPathInfo | null;
    if (!info || typeof info.path !== "string" || info.path === "") return null;
    const url = host.fileUrl(info.path);
    return (await host.head(url)) ? url : null;
  } catch {
    return null;
  }
}

// The bytes of a library file, as the back end reads them.
export async function readAssetBytes(files: VaultFiles, pluginId: string, id: string): Promise<Uint8Array> {
  const text = await files.readFile(pluginId, id);
  if (typeof text !== "string") throw new Error(`read ${id}: no content`);
  return base64ToBytes(text);
}

export async function openAssetFile(
  files: VaultFiles,
  host: VaultHost,
  pluginId: string,
  asset: Pick<VaultAsset, "id" | "ext" | "relPath">,
): Promise<FileHandle> {
  const direct = await pathUrl(files, host, pluginId, asset.id);
  if (direct) return { url: direct, via: "path", release: () => {} };
  const bytes = await readAssetBytes(files, pluginId, asset.id);
  const blob = new Blob([bytes as BlobPart], { type: mimeForExt(extOf(asset)) });
  const create = host.createObjectUrl ?? ((b: Blob) => URL.createObjectURL(b));
  const revoke = host.revokeObjectUrl ?? ((u: string) => URL.revokeObjectURL(u));
  const url = create(blob);
  let released = false;
  return {
    url,
    via: "bytes",
    release: () => {
      if (released) return;
      released = true;
      revoke(url);
    },
  };
}
