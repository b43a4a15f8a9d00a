// @vitest-environment happy-dom
// The vault chip's library client through the real engine wrappers, against
// an in-memory stand-in for the library commands, with faked time.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { asset, FakeLibrary } from "./fake-library";
import { VaultLibrary, type DropUploads, type LibraryOptions } from "../../src/chips/vault/library-client";
import type { VaultFiles } from "../../src/chips/vault/library-types";

const { api } = await import("../../shell/engine-api");

let fake: FakeLibrary;
beforeEach(() => {
  fake = new FakeLibrary().install();
});
afterEach(() => {
  vi.useRealTimers();
});

function client(over: Partial<LibraryOptions> = {}) {
  const said: string[] = [];
  const lib = new VaultLibrary({ files: api.caps.files as VaultFiles, host: { desktop: true }, say: (m) => said.push(m), ...over });
  return { lib, said };
}

const many = (n: number) => Array.from({ length: n }, (_, i) => asset(`a/${String(i).padStart(5, "0")}.png`));

describe("reload", () => {
  it.each([
    [0, [0]],
    [499, [0]],
    [500, [0, 500]],
    [1000, [0, 500, 1000]],
    [1001, [0, 500, 1000]],
  ])("%i records are read in pages of 500 at offsets %j", async (n, offsets) => {
    fake.assets = many(n);
    const { lib } = client();
    expect(await lib.reload()).toBe(true);
    expect(fake.calls("caps_files_list_assets")).toEqual(offsets.map((offset) => ({ pluginId: "vault", query: { offset, limit: 500 } })));
    expect(fake.calls("caps_files_list_grid")).toEqual([{ pluginId: "vault", query: {} }]);
    expect(lib.getState().items).toHaveLength(n);
  });

  it("lays the merged state over the items: deleted hidden, text descriptions, merged tags only for untagged items", async () => {
    const chair = asset("props/chair/chair.glb", { kind: "model", tags: ["own"], thumbPath: "/thumbs/ch.png" });
    const render = asset("props/chair/chair.png", { thumbPath: "/thumbs/ch.png" });
    fake.assets = [
      chair,
      render,
      asset("gone.png"),
      asset("plain.png"),
      asset("tagged.png", { tags: ["mine"] }),
      asset("broken.png"),
      asset("odd.png"),
    ];
    fake.grid = {
      bundles: [
        { key: "props/chair", rootId: "r1", name: "chair", primaryModelId: chair.id, modelIds: [chair.id], renderIds: [render.id], textureIds: [], memberCount: 2 },
      ],
      loose: fake.assets.slice(2),
    };
    fake.merged.set(chair.id, { description: "a chair", tags: ["merged"], deleted: false });
    fake.merged.set("id:r1/gone.png", { deleted: true, description: "still gone" });
    fake.merged.set("id:r1/plain.png", { tags: ["wood", 7, "oak"], description: 42 });
    fake.merged.set("id:r1/tagged.png", { tags: ["other"] });
    fake.merged.set("id:r1/odd.png", "not a state");
    fake.handlers.set("caps_files_get_merged_state", (a) => {
      if (a.id === "id:r1/broken.png") throw { code: "io", message: "state unreadable" };
      return fake.merged.get(a.id as string) ?? null;
    });
    const { lib } = client();
    await lib.reload();
    const items = lib.getState().items;
    expect(items.map((i) => i.name)).toEqual(["chair", "plain.png", "tagged.png", "broken.png", "odd.png"]);
    expect(fake.calls("caps_files_get_merged_state").map((a) => a.id)).toEqual([chair.id, ...fake.assets.slice(2).map((a) => a.id)]);
    const [bundle, plain, tagged, broken] = items;
    expect(bundle).toMatchObject({ type: "3d", description: "a chair", tags: ["own"], thumbPath: "/thumbs/ch.png" });
    expect(bundle.members).toEqual([
      { id: chair.id, role: "model", name: "chair.glb", folder: "" },
      { id: render.id, role: "render", name: "chair.png", folder: "" },
    ]);
    expect(plain.tags).toEqual(["wood", "oak"]);
    expect(plain.description).toBeUndefined();
    expect(tagged.tags).toEqual(["mine"]);
    expect(broken.tags).toEqual([]);
    expect(lib.getState().error).toBeNull();
  });

  it.each([
    ["caps_files_status", "vault store locked", "vault store locked"],
    ["caps_files_list_assets", "", "Local scan failed"],
    ["caps_files_list_grid", "grid broke", "grid broke"],
  ])("a failing %s shows %j and keeps the previous catalogue until a reload succeeds", async (cmd, message, shown) => {
    fake.assets = many(3);
    const { lib } = client();
    await lib.reload();
    fake.assets = many(5);
    fake.failures.set(cmd, { code: "io", message });
    expect(await lib.reload()).toBe(false);
    expect(lib.getState().error).toBe(shown);
    expect(lib.getState().items).toHaveLength(3);
    fake.failures.clear();
    await lib.reload();
    expect(lib.getState()).toMatchObject({ error: null });
    expect(lib.getState().items).toHaveLength(5);
  });

  it("lets a video without thumbnail borrow the one of a same-named image in its folder only", async () => {
    fake.assets = [
      asset("shots/Intro.MP4", { kind: "video" }),
      asset("shots/intro.png", { thumbPath: "/t/intro.png" }),
      asset("other/clip.mov", { kind: "video" }),
      asset("clip.png", { thumbPath: "/t/clip.png" }),
      asset("shots/own.webm", { kind: "video", thumbPath: "/t/own.png" }),
      asset("shots/own.png", { thumbPath: "/t/other.png" }),
      asset("mat/wood.sbsar", { kind: "substance" }),
      asset("mat/wood.jpg", { kind: "texture", thumbPath: "/t/wood.jpg" }),
    ];
    const { lib } = client();
    await lib.reload();
    const byName = Object.fromEntries(lib.getState().items.map((i) => [i.name, [i.type, i.thumbPath]]));
    expect(byName).toMatchObject({
      "Intro.MP4": ["video", "/t/intro.png"],
      "clip.mov": ["video", undefined],
      "own.webm": ["video", "/t/own.png"],
      "wood.sbsar": ["substance", "/t/wood.jpg"],
      "intro.png": ["image", "/t/intro.png"],
    });
  });
});

describe("thumbnails", () => {
  it.each([
    ["the chip's own image first", "data:image/png;base64,AAAA", "/t/a.png", "data:image/png;base64,AAAA"],
    ["then the library's thumbnail as a webview URL", undefined, "/t/a.png", "asset://localhost/t/a.png"],
    ["else none", undefined, undefined, undefined],
  ])("%s", async (_, own, thumbPath, want) => {
    const { thumbnailUrl } = await import("../../src/chips/vault/catalogue");
    fake.assets = [asset("a.png", { thumbPath })];
    const { lib } = client();
    await lib.reload();
    expect(thumbnailUrl(lib.getState().items[0], own, (p) => `asset://localhost${p}`)).toBe(want);
  });
});

describe("scan watch", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("stops after 4 polls when the scan already ended before the first one, then reloads", async () => {
    const { lib } = client();
    const done = lib.watchScan();
    expect(lib.getState().scanning).toBe(true);
    await vi.advanceTimersByTimeAsync(4 * 500);
    await done;
    expect(fake.count("caps_files_status")).toBe(4 + 1);
    expect(fake.count("caps_files_list_grid")).toBe(1);
    expect(lib.getState().scanning).toBe(false);
  });

  it("follows a seen scan to its end, counting found files and reloading every tenth poll", async () => {
    // A scan runs for the first 24 polls and finds one file per poll, up to 12.
    const t0 = Date.now();
    fake.handlers.set("caps_files_status", () => {
      const polls = Math.floor((Date.now() - t0) / 500);
      return { roots: fake.roots, totalAssets: Math.min(polls, 12), ...(polls < 25 ? { activeScanTaskId: "s" } : {}) };
    });
    const found: number[] = [];
    const { lib } = client();
    lib.subscribe(() => found.push(lib.getState().found));
    const done = lib.watchScan();
    await vi.advanceTimersByTimeAsync(25 * 500);
    await done;
    // 25 polls, then the final reload's own status call.
    expect(fake.count("caps_files_status")).toBe(25 + 2 + 1);
    expect(fake.count("caps_files_list_grid")).toBe(3);
    expect(Math.max(...found)).toBe(12);
    expect(lib.getState().scanning).toBe(false);
  });

  it("gives up on a scan whose found count stands still for more than 1200 polls", async () => {
    fake.statusScript = [{ active: true, total: 7 }];
    const { lib } = client();
    let ended = false;
    void lib.watchScan().then(() => (ended = true));
    // The count changes at the first poll and then stands still.
    await vi.advanceTimersByTimeAsync(1202 * 500 - 1);
    expect(ended).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(ended).toBe(true);
  });

  it("runs one watch at a time", async () => {
    const { lib } = client();
    const a = lib.watchScan();
    const b = lib.watchScan();
    await vi.advanceTimersByTimeAsync(4 * 500);
    await Promise.all([a, b]);
    expect(fake.count("caps_files_status")).toBe(4 + 1);
  });

  it("waits 8 polls for a scan before answering the reloaded records", async () => {
    const { lib } = client();
    fake.assets = many(2);
    let result: Map<string, unknown> | null = null;
    void lib.waitForScanEnd().then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(7 * 500);
    expect(result).toBeNull();
    await vi.advanceTimersByTimeAsync(500);
    expect(result!.size).toBe(2);
    expect(fake.count("caps_files_status")).toBe(8 + 1);
  });

  it("starts the watch on opening only while a scan runs", async () => {
    fake.statusScript = [{ active: true }, { active: true }, {}];
    const { lib } = client();
    await lib.open();
    expect(lib.getState().scanning).toBe(true);
    await vi.advanceTimersByTimeAsync(2 * 500);
    expect(lib.getState().scanning).toBe(false);

    const other = new FakeLibrary().install();
    const { lib: idle } = client();
    await idle.open();
    expect(idle.getState().scanning).toBe(false);
    expect(other.count("caps_files_status")).toBe(1);
  });
});

describe("folders", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("adds a picked folder, scans the whole scope, reloads and watches; a failed scan is ignored", async () => {
    fake.failures.set("caps_files_scan", { code: "busy", message: "scan queued" });
    const { lib } = client({ host: { desktop: true, pickFolder: async () => "/art/new" } });
    const r = await lib.watchFolder();
    expect(r?.rootId).toBe("r2");
    expect(fake.calls("caps_files_add_root")).toEqual([{ pluginId: "vault", path: "/art/new" }]);
    expect(fake.calls("caps_files_scan")).toEqual([{ pluginId: "vault" }]);
    expect(lib.getState()).toMatchObject({ scanning: true });
    expect(lib.getState().roots.get("r2")).toBe("/art/new");
  });

  it("ends silently when the folder cannot be added", async () => {
    fake.failures.set("caps_files_add_root", { code: "invalidArgument", message: "not a folder: /x" });
    const { lib, said } = client();
    expect(await lib.watchFolder("/x")).toBeNull();
    expect(fake.count("caps_files_scan")).toBe(0);
    expect(said).toEqual([]);
    expect(lib.getState().error).toBeNull();
  });

  it("as a project, says it reads the folder and answers the 3D bundles of the new root once scanned", async () => {
    const model = asset("chair/chair.glb", { rootId: "r2", kind: "model" });
    const { lib, said } = client();
    fake.grid = {
      bundles: [
        { key: "chair", rootId: "r2", name: "chair", primaryModelId: model.id, modelIds: [model.id], renderIds: [], textureIds: [], memberCount: 1 },
        { key: "old", rootId: "r1", name: "old", primaryModelId: "x", modelIds: [], renderIds: [], textureIds: [], memberCount: 1 },
      ],
      loose: [],
    };
    fake.assets = [model];
    const p = lib.watchFolder("/art/chair-project/", { project: true });
    await vi.advanceTimersByTimeAsync(8 * 500);
    const r = await p;
    expect(said).toEqual(["Reading chair-project…"]);
    expect(r?.bundles.map((b) => b.name)).toEqual(["chair"]);
  });

  it("removes a folder from view at once, then waits until the status no longer lists it", async () => {
    fake.roots.push({ id: "r2", path: "/art/b" });
    fake.assets = [asset("a.png"), asset("b.png", { rootId: "r2" })];
    fake.failures.set("caps_files_remove_root", { code: "io", message: "ignored" });
    const { lib, said } = client();
    await lib.reload();
    const before = fake.count("caps_files_status");
    let gone = false;
    fake.handlers.set("caps_files_status", () => {
      const polls = fake.count("caps_files_status") - before;
      return { roots: polls >= 3 ? [fake.roots[0]] : fake.roots, totalAssets: 1 };
    });
    const p = lib.removeFolder("r2");
    expect(lib.getState().items.map((i) => i.name)).toEqual(["a.png"]);
    expect(said).toEqual(["Stopped watching /art/b — files stay on disk"]);
    void p.then(() => (gone = true));
    await vi.advanceTimersByTimeAsync(3 * 500);
    expect(gone).toBe(true);
    expect(fake.calls("caps_files_remove_root")).toEqual([{ pluginId: "vault", id: "r2" }]);
    // Three polls, then the reload's own.
    expect(fake.count("caps_files_status") - before).toBe(3 + 1);
  });

  it("asks the status at most 10 times after removing a folder", async () => {
    fake.roots.push({ id: "r2", path: "/art/b" });
    const { lib } = client();
    await lib.reload();
    const before = fake.count("caps_files_status");
    const p = lib.removeFolder("r2");
    await vi.advanceTimersByTimeAsync(20 * 500);
    await p;
    expect(fake.count("caps_files_status") - before).toBe(10 + 1);
  });
});

describe("imports and drops", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("reloads and watches only when something was copied, and tells which files were not", async () => {
    const { lib, said } = client();
    fake.handlers.set("caps_files_import_files", () => ({ copied: [], skipped: ["notes.txt"], folder: "notes", separate: false }));
    await lib.importFiles(["/x/notes.txt"], false);
    expect(fake.count("caps_files_list_assets")).toBe(0);
    expect(said).toEqual(["1 file(s) not imported: notes.txt"]);

    fake.handlers.set("caps_files_import_files", () => ({ copied: ["chair.fbx"], skipped: [], folder: "chair", separate: true }));
    await lib.importFiles(["/x/chair.fbx"], true);
    expect(fake.calls("caps_files_import_files")[1]).toEqual({ pluginId: "vault", paths: ["/x/chair.fbx"], separate: true });
    expect(fake.count("caps_files_list_assets")).toBe(1);
    expect(lib.getState().scanning).toBe(true);
  });

  it.each([
    ["the same set again within 4000 ms", ["/d/a", "/d/b"], 3999, 1],
    ["the same set in another order", ["/d/b", "/d/a"], 100, 1],
    ["the same set after 4000 ms", ["/d/a", "/d/b"], 4000, 2],
    ["another set", ["/d/a"], 100, 2],
  ])("a drop of %s is handled %i time(s) in all", async (_, second, gap, times) => {
    const { lib } = client();
    fake.failures.set("caps_files_add_root", { code: "invalidArgument", message: "not a folder" });
    await lib.drop(["/d/a", "/d/b"]);
    await vi.advanceTimersByTimeAsync(gap);
    await lib.drop(second);
    const handled = fake.calls("caps_files_add_root").filter((a) => a.path === "/d/a").length;
    expect(handled).toBe(times);
  });

  it("tries other dropped paths as folders and reports the rest with their count and four names", async () => {
    const { lib, said } = client();
    fake.handlers.set("caps_files_add_root", (a) => {
      if (a.path === "/d/folder") return { id: "r9", path: a.path };
      throw { code: "invalidArgument", message: "not a folder" };
    });
    await lib.drop(["/d/folder", "/d/1.txt", "/d/2.txt", "/d/3.txt", "/d/4.txt", "/d/5.txt"]);
    expect(said).toEqual(["5 unsupported: 1.txt, 2.txt, 3.txt, 4.txt"]);
    expect(fake.calls("caps_files_scan")).toEqual([{ pluginId: "vault" }]);
  });

  it("handles drops one after another", async () => {
    const order: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    fake.handlers.set("caps_files_add_root", async (a) => {
      order.push(`start ${a.path}`);
      if (a.path === "/d/first") await gate;
      order.push(`end ${a.path}`);
      throw { code: "invalidArgument", message: "not a folder" };
    });
    const { lib } = client();
    const one = lib.drop(["/d/first"]);
    const two = lib.drop(["/d/second"]);
    await vi.advanceTimersByTimeAsync(10);
    expect(order).toEqual(["start /d/first"]);
    release();
    await Promise.all([one, two]);
    expect(order).toEqual(["start /d/first", "end /d/first", "start /d/second", "end /d/second"]);
  });

  function uploads(uploaded: string[]): DropUploads {
    return {
      accepts: (p) => p.endsWith(".fbx"),
      upload: async (a) => void uploaded.push(a.id),
      pairedImage: (p) => (p === "/d/Chair.fbx" ? "/d/chair_thumb.png" : undefined),
      knownContent: () => ({ "blake3:ab": "chair" }),
      meta: () => ({ kind: "vault-drop" }),
    };
  }

  it("hands dropped upload files to a bulk upload job where the host offers one", async () => {
    const jobs: unknown[] = [];
    const { lib } = client({ uploads: { ...uploads([]), onJob: (j) => jobs.push(j) } });
    fake.handlers.set("caps_ingest_start", () => ({ id: "ing-1" }));
    await lib.drop(["/d/Chair_v12.fbx", "/d/__.fbx"]);
    expect(fake.calls("caps_ingest_start")).toEqual([
      {
        pluginId: "vault",
        req: {
          items: [
            { path: "/d/Chair_v12.fbx", fileIdBase: "chair" },
            { path: "/d/__.fbx", fileIdBase: "asset" },
          ],
          coll: "bundles",
          note: "Upload from the desktop",
          knownContent: { "blake3:ab": "chair" },
          meta: { kind: "vault-drop" },
        },
      },
    ]);
    expect(jobs).toEqual([{ id: "ing-1" }]);
    expect(fake.count("caps_files_import_files")).toBe(0);
  });

  it("without bulk upload says so and stages each file through the library, then uploads and hides it", async () => {
    const { ingestStart: _, ...withoutIngest } = api.caps.files;
    const uploaded: string[] = [];
    const { lib, said } = client({ files: withoutIngest as VaultFiles, uploads: uploads(uploaded) });
    const staged = asset("chair/Chair/chair.FBX", { rootId: "inbox", kind: "model" });
    fake.handlers.set("caps_files_import_files", () => ({ copied: ["Chair.fbx", "chair_thumb.png"], skipped: [], folder: "chair", separate: true }));
    const p = lib.drop(["/d/Chair.fbx"]);
    fake.assets = [asset("chairs/chair.fbx", { kind: "model" }), staged];
    await vi.advanceTimersByTimeAsync(20 * 500);
    await p;
    expect(said[0]).toBe("Bulk upload needs a newer Tovel app");
    expect(fake.calls("caps_files_import_files")).toEqual([{ pluginId: "vault", paths: ["/d/Chair.fbx", "/d/chair_thumb.png"], separate: true }]);
    expect(uploaded).toEqual([staged.id]);
    expect(lib.getState().items.map((i) => i.id)).not.toContain(staged.id);
  });
});

describe("edits", () => {
  it.each([
    [["a", "b"], ["b", "c"], ["c"], ["a"]],
    [["a"], ["a", "b"], ["b"], []],
    [["a", "b"], ["b", "a"], null, null],
  ])("tags %j to %j send add %j and remove %j", async (old, next, add, remove) => {
    fake.assets = [asset("x.png", { tags: old })];
    const { lib } = client();
    await lib.reload();
    expect(await lib.setTags("id:r1/x.png", next)).toBe(true);
    expect(fake.calls("caps_files_set_tags")).toEqual(add === null ? [] : [{ pluginId: "vault", assetIds: ["id:r1/x.png"], add, remove }]);
  });

  it("tags many items with one call", async () => {
    fake.assets = [asset("x.png", { tags: ["old"] }), asset("y.png")];
    const { lib } = client();
    await lib.reload();
    await lib.bulkTag(["id:r1/x.png", "id:r1/y.png"], ["new"], ["old"]);
    expect(fake.calls("caps_files_set_tags")).toEqual([{ pluginId: "vault", assetIds: ["id:r1/x.png", "id:r1/y.png"], add: ["new"], remove: ["old"] }]);
  });

  it.each([
    ["tags", (lib: VaultLibrary) => lib.setTags("id:r1/x.png", ["new"]), "caps_files_set_tags"],
    ["many tags", (lib: VaultLibrary) => lib.bulkTag(["id:r1/x.png"], ["new"], []), "caps_files_set_tags"],
    ["a description", (lib: VaultLibrary) => lib.setDescription("id:r1/x.png", "new words"), "caps_files_set_asset_meta"],
  ])("a failed edit of %s is shown as the error and not as saved", async (_, edit, cmd) => {
    fake.assets = [asset("x.png", { tags: ["old"] })];
    fake.merged.set("id:r1/x.png", { description: "old words" });
    const { lib } = client();
    await lib.reload();
    fake.failures.set(cmd, { code: "io", message: "state document /lib/.artistvault/state/d.json: disk full" });
    expect(await edit(lib)).toBe(false);
    expect(lib.getState().error).toBe("state document /lib/.artistvault/state/d.json: disk full");
    expect(lib.getState().items[0]).toMatchObject({ tags: ["old"], description: "old words" });
  });

  it("saves a description alone and reloads", async () => {
    fake.assets = [asset("x.png")];
    const { lib } = client();
    await lib.reload();
    fake.merged.set("id:r1/x.png", { description: "a chair" });
    expect(await lib.setDescription("id:r1/x.png", "a chair")).toBe(true);
    expect(fake.calls("caps_files_set_asset_meta")).toEqual([{ pluginId: "vault", id: "id:r1/x.png", description: "a chair" }]);
    expect(fake.count("caps_files_list_grid")).toBe(2);
    expect(lib.getState().items[0].description).toBe("a chair");
  });
});

describe("files, detail and the opener", () => {
  it("falls back to the listed record when the detail fails", async () => {
    fake.assets = [asset("a/x.png")];
    const { lib } = client();
    await lib.reload();
    fake.failures.set("caps_files_get_asset", { code: "io", message: "x" });
    expect(await lib.detail("id:r1/a/x.png")).toEqual({ meta: fake.assets[0], filePath: "a/x.png", tags: [], favorite: false });
  });

  it.each([
    ["without the desktop application", { desktop: false }, "open", "Only available in the Tovel app"],
    ["with an empty path", { desktop: true, open: async (): Promise<null> => null }, "open", "File path unavailable", ""],
    ["without an opener", { desktop: true }, "open", "Opening files needs the Tovel app"],
    ["without a revealer", { desktop: true }, "reveal", "Revealing files needs the Tovel app"],
    ["with an opener", { desktop: true, open: async (): Promise<null> => null }, "open", null],
  ] as const)("opening %s says %j", async (_, host, how, message, path: string = "/lib/x.png") => {
    fake.handlers.set("caps_files_file_path", () => ({ path, hydration: "hydrated" }));
    const { lib } = client({ host: { ...host } });
    expect(await lib.openFile("id", how)).toBe(message);
  });

  it("picks an image, imports it and answers the reloaded record of that name in the import folder", async () => {
    vi.useFakeTimers();
    const { lib, said } = client({ host: { desktop: true, pickFiles: async () => ["/p/Logo.PNG"] } });
    fake.handlers.set("caps_files_import_files", () => ({ copied: ["Logo.PNG"], skipped: [], folder: "Logo-2", separate: false }));
    fake.assets = [asset("Logo/logo.png", { rootId: "inbox" }), asset("Logo-2/logo.png", { rootId: "inbox" })];
    const p = lib.pickImage();
    await vi.advanceTimersByTimeAsync(20 * 500);
    expect((await p)?.relPath).toBe("Logo-2/logo.png");
    expect(fake.calls("caps_files_import_files")).toEqual([{ pluginId: "vault", paths: ["/p/Logo.PNG"], separate: false }]);

    fake.assets = [];
    const q = lib.pickImage();
    await vi.advanceTimersByTimeAsync(20 * 500);
    expect(await q).toBeNull();
    expect(said).toEqual(["Couldn't read that image — please try again"]);
  });

  it("needs the desktop application to browse for an image", async () => {
    const { lib, said } = client({ host: { desktop: false } });
    expect(await lib.pickImage()).toBeNull();
    expect(said).toEqual(["Browsing for an image needs the Tovel app"]);
  });

  it("re-bakes through a scan of the whole scope", async () => {
    fake.assets = [asset("Chair.glb", { kind: "model" })];
    const forgot: string[] = [];
    const { lib, said } = client();
    await lib.reload();
    await lib.requestRebake("id:r1/Chair.glb", (id) => forgot.push(id));
    expect(forgot).toEqual(["id:r1/Chair.glb"]);
    expect(fake.calls("caps_files_scan")).toEqual([{ pluginId: "vault" }]);
    expect(said).toEqual(["Re-baking Chair.glb — the thumbnail refreshes when the scan finishes"]);
  });

  it.each([
    [true, true, { codec: "h264" }],
    [false, true, null],
    [true, false, null],
  ])("media facts with the feature %s and a working probe %s: %j", async (feature, works, want) => {
    if (works) fake.handlers.set("caps_files_probe_media", () => ({ codec: "h264" }));
    else fake.failures.set("caps_files_probe_media", { code: "io", message: "ffprobe missing" });
    const { lib } = client();
    expect(await lib.probeMedia("v1", feature)).toEqual(want);
    expect(fake.calls("caps_files_probe_media")).toEqual(feature ? [{ pluginId: "vault", assetId: "v1" }] : []);
  });
});

describe("the SDK's files group", () => {
  it("takes the engine wrappers with the SDK's own members over them, and refuses a host without the library", async () => {
    const { filesFromSdk, hostFromSdk } = await import("../../src/chips/vault/sdk-binding");
    let handler: ((paths: string[]) => void) | null = null;
    const files = filesFromSdk({
      api: { caps: { files: api.caps.files as Partial<VaultFiles> } },
      caps: { files: { onFileDrop: (h) => ((handler = h), () => {}) } },
    });
    expect(typeof files.ingestStart).toBe("function");
    vi.useFakeTimers();
    const lib = new VaultLibrary({ files, host: hostFromSdk({ hasEngine: () => true }) });
    expect(lib.host.desktop).toBe(true);
    await lib.listenForDrops();
    fake.failures.set("caps_files_add_root", { code: "invalidArgument", message: "not a folder" });
    handler!(["/d/x"]);
    await vi.advanceTimersByTimeAsync(10);
    expect(fake.calls("caps_files_add_root")).toEqual([{ pluginId: "vault", path: "/d/x" }]);
    expect(() => filesFromSdk({ caps: { files: { status: async () => null } } })).toThrow(/offers no library \(addRoot, removeRoot/);
  });
});
