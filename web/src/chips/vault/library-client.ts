// The vault chip's client of the library: it keeps the catalogue that every
// reload rebuilds, watches scans by polling, and runs the chip's flows on the
// library (folders, imports and drops, tag and description edits, files,
// bake-back of model previews and video posters). It never listens to
// back-end events: it reloads after each of its own changes and polls the
// status while a scan may run.
import { lastSegment, type DisplayItem } from "./catalogue";
import { DropQueue } from "./drop-queue";
import { openAssetFile, readAssetBytes, type FileHandle } from "./file-access";
import { errorText, loadLibrary, readStatus } from "./load-library";
import { BakeGate, bakeCanvas, meshStats, showableCounts, type BakeTarget, type Bounds, type CanvasLike, type StageMesh } from "./bake-preview";
import {
  POLL_MS,
  WAIT_NO_SCAN_POLLS,
  WATCH_NO_SCAN_POLLS,
  WATCH_RELOAD_EVERY,
  pollScan,
  sleep,
} from "./scan-poll";
import { capturePoster, type PosterDeps } from "./video-poster";
import {
  VAULT_PLUGIN_ID,
  type AssetDetail,
  type BakedStats,
  type ImportAnswer,
  type VaultAsset,
  type VaultFiles,
  type VaultHost,
  type VaultStatus,
} from "./library-types";

export const RELOAD_FALLBACK_ERROR = "Local scan failed";
export const BULK_UPLOAD_MISSING = "Bulk upload needs a newer Tovel app";
export const REMOVE_ROOT_POLLS = 10;

export interface LibraryState {
  items: DisplayItem[];
  assets: Map<string, VaultAsset>;
  roots: Map<string, string>;
  // The reload error, or the error of an edit that did not save; shown
  // until the next successful reload.
  error: string | null;
  scanning: boolean;
  found: number;
  loaded: boolean;
}

// The chip's upload of dropped files to the studio's team server; the
// server side is the chip's own and outside the library.
export interface DropUploads {
  // Whether a dropped path is a file of the kinds the chip uploads.
  accepts(path: string): boolean;
  // Uploads one file that was staged through the library.
  upload(asset: VaultAsset): Promise<void>;
  // The image paired with a file as its thumbnail, if any.
  pairedImage?(path: string): string | undefined;
  knownContent?(): Record<string, string>;
  meta?(): unknown;
  // The job a bulk upload started, for the chip's own progress view.
  onJob?(job: unknown): void;
}

export interface LibraryOptions {
  files: VaultFiles;
  host: VaultHost;
  pluginId?: string;
  // A message for the user (the chip shows it as a notice).
  say?(message: string): void;
  uploads?: DropUploads;
  // Statistics of a bake, for the chip's panel.
  onBakeStats?(id: string, counts: { verts: number; tris: number }): void;
  poster?: PosterDeps;
  now?(): number;
}

// The file-id base of a bulk-upload item.
export function fileIdBase(path: string): string {
  const name = lastSegment(path.replace(/\\/g, "/"));
  const dot = name.lastIndexOf(".");
  const base = (dot > 0 ? name.slice(0, dot) : name).replace(/_v\d+$/i, "");
  const slug = base
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return slug === "" ? "asset" : slug;
}

// Whether a record lies in the import folder `folder` under the name `name`.
function inImport(a: VaultAsset, folder: string, name: string): boolean {
  const first = a.relPath.split("/")[0];
  return first === folder && lastSegment(a.relPath).toLowerCase() === name.toLowerCase();
}

export class VaultLibrary {
  readonly files: VaultFiles;
  readonly host: VaultHost;
  readonly pluginId: string;
  private state: LibraryState = {
    items: [],
    assets: new Map(),
    roots: new Map(),
    error: null,
    scanning: false,
    found: 0,
    loaded: false,
  };
  private listeners = new Set<() => void>();
  private watching = false;
  private hidden = new Set<string>();
  private failedPosters = new Set<string>();
  private readonly drops: DropQueue;
  private lastStatus: VaultStatus | null = null;

  constructor(private readonly o: LibraryOptions) {
    this.files = o.files;
    this.host = o.host;
    this.pluginId = o.pluginId ?? VAULT_PLUGIN_ID;
    this.drops = new DropQueue((paths) => this.handleDrop(paths), o.now);
  }

  getState(): LibraryState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  item(id: string): DisplayItem | undefined {
    return this.state.items.find((i) => i.id === id);
  }

  private set(patch: Partial<LibraryState>) {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  private say(message: string) {
    this.o.say?.(message);
  }

  // Rebuilds the catalogue. On failure the previous catalogue stays and the
  // error is shown. Answers whether the reload succeeded.
  async reload(): Promise<boolean> {
    try {
      const lib = await loadLibrary(this.files, this.pluginId);
      this.lastStatus = lib.status;
      this.set({
        items: lib.items.filter((i) => !this.hidden.has(i.id)),
        assets: lib.assets,
        roots: lib.roots,
        error: null,
        loaded: true,
      });
      return true;
    } catch (e) {
      this.set({ error: errorText(e, RELOAD_FALLBACK_ERROR) });
      return false;
    }
  }

  // The chip opening: a reload, and the scan watch when a scan runs.
  async open(): Promise<void> {
    if ((await this.reload()) && this.lastStatus?.activeScanTaskId) void this.watchScan();
  }

  // The background scan watch; at most one runs at a time.
  async watchScan(): Promise<void> {
    if (this.watching) return;
    this.watching = true;
    this.set({ scanning: true, found: 0 });
    try {
      await pollScan(this.files, this.pluginId, {
        noScanPolls: WATCH_NO_SCAN_POLLS,
        onFound: (found) => this.set({ found }),
        afterPoll: async (poll) => {
          if (poll % WATCH_RELOAD_EVERY === 0) await this.reload();
        },
      });
    } finally {
      this.watching = false;
      this.set({ scanning: false });
    }
    await this.reload();
  }

  // Waits for the end of a scan of files just added; answers the records
  // of the reload that follows.
  async waitForScanEnd(): Promise<Map<string, VaultAsset>> {
    await pollScan(this.files, this.pluginId, { noScanPolls: WAIT_NO_SCAN_POLLS });
    await this.reload();
    return this.state.assets;
  }

  // Watching a folder: add it as a root, scan the scope, reload and watch
  // the scan. Answers the new root's id, or null when it could not be added
  // (silently). As a project, waits for the scan and answers its 3D bundles.
  async watchFolder(path?: string, opts: { project?: boolean } = {}): Promise<{ rootId: string; bundles: DisplayItem[] } | null> {
    let folder = path;
    if (folder === undefined) {
      if (!this.host.pickFolder) return null;
      const picked = await this.host.pickFolder().catch(() => null);
      if (!picked) return null;
      folder = picked;
    }
    let rootId: string;
    try {
      const root = (await this.files.addRoot(this.pluginId, folder)) as { id?: unknown } | null;
      if (!root || typeof root.id !== "string") return null;
      rootId = root.id;
    } catch {
      return null;
    }
    await this.files.scan(this.pluginId).catch(() => {});
    await this.reload();
    void this.watchScan();
    if (!opts.project) return { rootId, bundles: [] };
    this.say(`Reading ${lastSegment(folder.replace(/\/+$/, ""))}…`);
    await this.waitForScanEnd();
    return { rootId, bundles: this.state.items.filter((i) => i.rootId === rootId && i.type === "3d" && i.bundle) };
  }

  // Stops watching a folder: gone from the catalogue at once, then removed
  // and waited for before the reload.
  async removeFolder(rootId: string): Promise<void> {
    const path = this.state.roots.get(rootId) ?? "";
    const roots = new Map(this.state.roots);
    roots.delete(rootId);
    this.set({ roots, items: this.state.items.filter((i) => i.rootId !== rootId) });
    this.say(`Stopped watching ${path} — files stay on disk`);
    await this.files.removeRoot(this.pluginId, rootId).catch(() => {});
    for (let i = 0; i < REMOVE_ROOT_POLLS; i++) {
      try {
        const st = readStatus(await this.files.status(this.pluginId));
        if (!(st.roots ?? []).some((r) => r.id === rootId)) break;
      } catch {
        // Try again.
      }
      if (i < REMOVE_ROOT_POLLS - 1) await sleep(POLL_MS);
    }
    await this.reload();
  }

  // Copies files into the library; reloads and watches the scan when
  // something was copied. Failures of single files come back in `skipped`
  // and are told to the user with their count and names.
  async importFiles(paths: string[], separate: boolean): Promise<ImportAnswer> {
    let answer: ImportAnswer;
    try {
      const raw = (await this.files.importFiles(this.pluginId, paths, separate)) as Partial<ImportAnswer> | null;
      answer = {
        copied: Array.isArray(raw?.copied) ? raw.copied : [],
        skipped: Array.isArray(raw?.skipped) ? raw.skipped : [],
        folder: typeof raw?.folder === "string" ? raw.folder : "",
        separate: raw?.separate === true,
      };
    } catch (e) {
      this.say(`Import failed: ${errorText(e, "unknown error")}`);
      throw e;
    }
    if (answer.skipped.length > 0) {
      this.say(`${answer.skipped.length} file(s) not imported: ${answer.skipped.slice(0, 4).join(", ")}`);
    }
    if (answer.copied.length > 0) {
      await this.reload();
      void this.watchScan();
    }
    return answer;
  }

  // A drop on the chip window, queued behind earlier drops.
  drop(paths: string[]): Promise<void> {
    return this.drops.drop(paths);
  }

  // Subscribes to the host's file drops; answers the unsubscribe function.
  async listenForDrops(): Promise<() => void> {
    if (!this.files.onFileDrop) return () => {};
    return await this.files.onFileDrop((paths) => void this.drop(paths));
  }

  private async handleDrop(paths: string[]): Promise<void> {
    const uploads = this.o.uploads;
    const toUpload = uploads ? paths.filter((p) => uploads.accepts(p)) : [];
    const others = paths.filter((p) => !toUpload.includes(p));
    if (uploads && toUpload.length > 0) await this.uploadDropped(uploads, toUpload);
    const unsupported: string[] = [];
    for (const p of others) {
      if (!(await this.watchFolder(p))) unsupported.push(p);
    }
    if (unsupported.length > 0) {
      const names = unsupported.slice(0, 4).map((p) => lastSegment(p.replace(/\/+$/, "")));
      this.say(`${unsupported.length} unsupported: ${names.join(", ")}`);
    }
  }

  private async uploadDropped(uploads: DropUploads, paths: string[]): Promise<void> {
    if (this.files.ingestStart) {
      try {
        const job = await this.files.ingestStart(this.pluginId, {
          items: paths.map((path) => ({ path, fileIdBase: fileIdBase(path) })),
          coll: "bundles",
          note: "Upload from the desktop",
          knownContent: uploads.knownContent?.() ?? {},
          meta: uploads.meta?.() ?? null,
        });
        uploads.onJob?.(job);
        return;
      } catch (e) {
        this.say(`Bulk upload failed: ${errorText(e, "unknown error")}`);
      }
    } else {
      this.say(BULK_UPLOAD_MISSING);
    }
    const failed: string[] = [];
    for (const p of paths) {
      const name = lastSegment(p.replace(/\\/g, "/"));
      try {
        const paired = uploads.pairedImage?.(p);
        const answer = await this.importFiles(paired ? [p, paired] : [p], true);
        const assets = await this.waitForScanEnd();
        const found = [...assets.values()].find((a) => inImport(a, answer.folder, name));
        if (!found) throw new Error("not found after import");
        await uploads.upload(found);
        this.hide(found.id);
      } catch {
        failed.push(name);
      }
    }
    if (failed.length > 0) this.say(`${failed.length} upload(s) failed: ${failed.slice(0, 4).join(", ")}`);
  }

  // Hides a local item from the view (until the chip closes).
  hide(id: string) {
    this.hidden.add(id);
    this.set({ items: this.state.items.filter((i) => i.id !== id) });
  }

  // Picks one image and imports it; answers its reloaded record.
  async pickImage(): Promise<VaultAsset | null> {
    if (!this.host.desktop || !this.host.pickFiles) {
      this.say("Browsing for an image needs the Tovel app");
      return null;
    }
    const picked = await this.host.pickFiles([{ name: "Images", extensions: ["png", "jpg", "jpeg"] }]).catch(() => null);
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return null;
    const name = lastSegment(path.replace(/\\/g, "/"));
    let folder = "";
    try {
      folder = (await this.importFiles([path], false)).folder;
    } catch {
      return null;
    }
    const assets = await this.waitForScanEnd();
    const found = [...assets.values()].find((a) => a.kind !== "model" && inImport(a, folder, name));
    if (!found) this.say("Couldn't read that image — please try again");
    return found ?? null;
  }

  private patchItems(ids: Set<string>, patch: (i: DisplayItem) => DisplayItem) {
    this.set({ items: this.state.items.map((i) => (ids.has(i.id) ? patch(i) : i)) });
  }

  // An edit that did not save: its item goes back to what it was and the
  // error is shown where reload errors are.
  private failedEdit(before: DisplayItem[], e: unknown) {
    const restore = new Map(before.map((i) => [i.id, i]));
    this.set({
      items: this.state.items.map((i) => restore.get(i.id) ?? i),
      error: errorText(e, "The change could not be saved"),
    });
  }

  // Tags of one item: only the differences are sent; nothing when none.
  async setTags(id: string, next: string[]): Promise<boolean> {
    const item = this.item(id);
    const old = item?.tags ?? [];
    const add = next.filter((t) => !old.includes(t));
    const remove = old.filter((t) => !next.includes(t));
    if (add.length === 0 && remove.length === 0) return true;
    return this.tagEdit([id], add, remove, () => [...next]);
  }

  // Tags of many items in one call.
  async bulkTag(ids: string[], add: string[], remove: string[]): Promise<boolean> {
    if (ids.length === 0 || (add.length === 0 && remove.length === 0)) return true;
    return this.tagEdit(ids, add, remove, (tags) => [...tags.filter((t) => !remove.includes(t)), ...add.filter((t) => !tags.includes(t))]);
  }

  private async tagEdit(ids: string[], add: string[], remove: string[], apply: (tags: string[]) => string[]): Promise<boolean> {
    const set = new Set(ids);
    const before = this.state.items.filter((i) => set.has(i.id));
    this.patchItems(set, (i) => ({ ...i, tags: apply(i.tags) }));
    try {
      await this.files.setTags(this.pluginId, ids, add, remove);
    } catch (e) {
      this.failedEdit(before, e);
      return false;
    }
    await this.reload();
    return true;
  }

  async setDescription(id: string, description: string): Promise<boolean> {
    const before = this.state.items.filter((i) => i.id === id);
    this.patchItems(new Set([id]), (i) => ({ ...i, description }));
    try {
      await this.files.setAssetMeta(this.pluginId, id, { description });
    } catch (e) {
      this.failedEdit(before, e);
      return false;
    }
    await this.reload();
    return true;
  }

  // Slots and materials from the 3D stage.
  setSlots(id: string, slots: unknown): Promise<unknown> {
    return this.files.setSlots(this.pluginId, id, slots);
  }

  updateMaterial(material: unknown): Promise<unknown> {
    return this.files.updateMaterial(this.pluginId, material);
  }

  // One asset's detail; the listed record stands in when the call fails.
  async detail(id: string): Promise<AssetDetail | null> {
    try {
      const d = (await this.files.getAsset(this.pluginId, id)) as AssetDetail | null;
      if (d && typeof d === "object" && d.meta) return d;
    } catch {
      // Fall back below.
    }
    const meta = this.state.assets.get(id) ?? this.item(id)?.asset;
    return meta ? { meta, filePath: meta.relPath, tags: [], favorite: false } : null;
  }

  // A URL the webview can load for a library file.
  fileUrl(asset: Pick<VaultAsset, "id" | "ext" | "relPath">): Promise<FileHandle> {
    return openAssetFile(this.files, this.host, this.pluginId, asset);
  }

  // The bytes of a model and of every member of its bundle, for checks and
  // exports, read by the back end.
  async modelBytes(id: string): Promise<{ id: string; name: string; bytes: Uint8Array }[]> {
    const item = this.item(id);
    const ids = [id, ...(item?.members ?? []).map((m) => m.id)].filter((x, i, all) => all.indexOf(x) === i);
    const out: { id: string; name: string; bytes: Uint8Array }[] = [];
    for (const m of ids) {
      const a = this.state.assets.get(m);
      out.push({ id: m, name: a ? lastSegment(a.relPath) : m, bytes: await readAssetBytes(this.files, this.pluginId, m) });
    }
    return out;
  }

  // Opens or reveals a library file with the opener; answers the message
  // shown when that is not possible, or null.
  async openFile(id: string, how: "open" | "reveal"): Promise<string | null> {
    const fail = (m: string) => {
      this.say(m);
      return m;
    };
    if (!this.host.desktop) return fail("Only available in the Tovel app");
    let path = "";
    try {
      const info = (await this.files.filePath(this.pluginId, id)) as { path?: unknown } | null;
      if (info && typeof info.path === "string") path = info.path;
    } catch (e) {
      return fail(errorText(e, "File path unavailable"));
    }
    if (path === "") return fail("File path unavailable");
    const opener = how === "open" ? this.host.open : this.host.reveal;
    if (!opener) return fail(how === "open" ? "Opening files needs the Tovel app" : "Revealing files needs the Tovel app");
    try {
      await opener.call(this.host, path);
    } catch (e) {
      return fail(errorText(e, "Couldn't open the file"));
    }
    return null;
  }

  // The re-bake request of an item's menu: a scan of the whole scope.
  async requestRebake(id: string, forgetOwnImage?: (id: string) => void): Promise<void> {
    forgetOwnImage?.(id);
    const name = this.item(id)?.name ?? id;
    await this.files.scan(this.pluginId).catch(() => {});
    this.say(`Re-baking ${name} — the thumbnail refreshes when the scan finishes`);
  }

  // Hands a baked preview to the library; errors are ignored.
  async sendBake(id: string, pngBase64: string, stats?: BakedStats): Promise<void> {
    if (stats) {
      const counts = showableCounts(stats);
      if (counts) this.o.onBakeStats?.(id, counts);
    }
    try {
      if (stats) await this.files.bakePreview(this.pluginId, id, pngBase64, stats);
      else await this.files.bakePreview(this.pluginId, id, pngBase64);
    } catch {
      return;
    }
    await this.reload();
  }

  // A bake from the stage's canvas and meshes. With a gate (the model view),
  // the first bake of a model whose thumbnail is "ready" is dropped.
  async bakeFromStage(
    id: string,
    canvas: CanvasLike,
    meshes: StageMesh[],
    bounds: Bounds | null,
    makeCanvas: (w: number, h: number) => BakeTarget,
    gate?: BakeGate,
  ): Promise<boolean> {
    try {
      if (gate && !gate.accept()) return false;
      const png = bakeCanvas(canvas, makeCanvas);
      if (png === null) return false;
      await this.sendBake(id, png, meshStats(meshes, bounds));
      return true;
    } catch {
      return false;
    }
  }

  // Posters for videos without a thumbnail, one video at a time; a video
  // whose poster failed is not tried again until refreshThumbnails().
  async makePosters(ids: string[]): Promise<void> {
    const deps = this.o.poster;
    if (!deps) return;
    for (const id of ids) {
      if (this.failedPosters.has(id)) continue;
      const asset = this.state.assets.get(id) ?? this.item(id)?.asset;
      if (!asset) continue;
      let handle: FileHandle | null = null;
      try {
        handle = await this.fileUrl(asset);
        const png = await capturePoster(handle.url, deps);
        await this.sendBake(id, png);
      } catch {
        this.failedPosters.add(id);
      } finally {
        handle?.release();
      }
    }
  }

  refreshThumbnails() {
    this.failedPosters.clear();
  }

  // Media facts where the feature is on and the host offers them.
  async probeMedia(id: string, featureOn: boolean): Promise<unknown> {
    if (!featureOn || !this.files.probeMedia) return null;
    try {
      return await this.files.probeMedia(this.pluginId, id);
    } catch {
      return null;
    }
  }
}
