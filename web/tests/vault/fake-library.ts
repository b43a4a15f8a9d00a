// A stand-in for the desktop bridge that answers the library commands from
// memory, so the chip's client runs through the real engine wrappers and
// every argument object is recorded as it would cross the bridge (JSON).
// Failures reject with the ApiError record, as the real bridge does.
import type { VaultAsset, VaultGrid } from "../../src/chips/vault/library-types";

export interface Sent {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

export function asset(relPath: string, over: Partial<VaultAsset> = {}): VaultAsset {
  const name = relPath.slice(relPath.lastIndexOf("/") + 1);
  const ext = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1) : "";
  return {
    id: `id:${over.rootId ?? "r1"}/${relPath}`,
    relPath,
    rootId: "r1",
    sizeBytes: 10,
    mtimeMs: 1,
    hydration: "hydrated",
    kind: "image",
    ext,
    thumbState: "pending",
    tags: [],
    ...over,
  };
}

export class FakeLibrary {
  sent: Sent[] = [];
  roots: { id: string; path: string }[] = [{ id: "r1", path: "/lib" }];
  assets: VaultAsset[] = [];
  grid: VaultGrid | null = null;
  merged = new Map<string, unknown>();
  // Status answers for successive calls; the last one repeats.
  statusScript: { active?: boolean; total?: number }[] = [{}];
  failures = new Map<string, { code: string; message: string }>();
  handlers = new Map<string, Handler>();
  private statusCalls = 0;

  install() {
    (window as unknown as Record<string, unknown>).__TOVEL__ = {
      invoke: (cmd: string, args?: unknown) => this.invoke(cmd, args),
      listen: () => Promise.resolve(() => Promise.resolve()),
      Channel: class {},
    };
    return this;
  }

  calls(cmd: string): Record<string, unknown>[] {
    return this.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
  }

  count(cmd: string): number {
    return this.calls(cmd).length;
  }

  private async invoke(cmd: string, raw?: unknown): Promise<unknown> {
    const args = JSON.parse(JSON.stringify(raw ?? {})) as Record<string, unknown>;
    this.sent.push({ cmd, args });
    await Promise.resolve();
    const f = this.failures.get(cmd);
    if (f) throw f;
    const h = this.handlers.get(cmd);
    if (h) return h(args);
    switch (cmd) {
      case "caps_files_status": {
        const s = this.statusScript[Math.min(this.statusCalls++, this.statusScript.length - 1)];
        const out: Record<string, unknown> = { roots: this.roots, totalAssets: s.total ?? this.assets.length };
        if (s.active) out.activeScanTaskId = "scan-1";
        return out;
      }
      case "caps_files_list_assets": {
        const q = args.query as { offset?: number; limit?: number };
        const start = Math.min(q.offset ?? 0, this.assets.length);
        return { items: this.assets.slice(start, start + Math.min(q.limit ?? 200, 500)), total: this.assets.length, offset: start };
      }
      case "caps_files_list_grid":
        return this.grid ?? { bundles: [], loose: this.assets, total: this.assets.length };
      case "caps_files_get_merged_state":
        return this.merged.get(args.id as string) ?? null;
      case "caps_files_file_path": {
        const a = this.assets.find((x) => x.id === args.id);
        if (!a) throw { code: "notFound", message: `no asset ${String(args.id)}` };
        return { path: `/lib/${a.relPath}`, hydration: "hydrated" };
      }
      case "caps_files_get_asset": {
        const a = this.assets.find((x) => x.id === args.id);
        if (!a) throw { code: "notFound", message: `no asset ${String(args.id)}` };
        return { meta: a, filePath: `/lib/${a.relPath}`, tags: [] };
      }
      case "caps_files_add_root":
        this.roots.push({ id: `r${this.roots.length + 1}`, path: args.path as string });
        return this.roots[this.roots.length - 1];
      case "caps_files_remove_root":
        return null;
      case "caps_files_import_files":
        return { copied: [], skipped: [], folder: "import", separate: args.separate === true };
      default:
        return null;
    }
  }
}
