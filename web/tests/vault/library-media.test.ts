// @vitest-environment happy-dom
// Files, texture sets, bake-back of model previews and video posters of the
// vault chip's library client, against the in-memory library stand-in.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { asset, FakeLibrary } from "./fake-library";
import { VaultLibrary, type LibraryOptions } from "../../src/chips/vault/library-client";
import type { VaultFiles, VaultHost } from "../../src/chips/vault/library-types";
import { mimeForExt } from "../../src/chips/vault/mime-types";
import { groupTextureSets, mapName, textureCandidates } from "../../src/chips/vault/texture-sets";
import { BakeGate, bakeCanvas, meshStats, type BakeTarget } from "../../src/chips/vault/bake-preview";
import { modelStage } from "../../src/chips/vault/stage-source";
import { capturePoster, coverRect, isBlank, needsPoster, seekPoint, type PosterDeps, type VideoLike } from "../../src/chips/vault/video-poster";

const { api } = await import("../../shell/engine-api");

let fake: FakeLibrary;
beforeEach(() => {
  fake = new FakeLibrary().install();
});
afterEach(() => {
  vi.useRealTimers();
});

function client(over: Partial<LibraryOptions> = {}) {
  return new VaultLibrary({ files: api.caps.files as VaultFiles, host: { desktop: true }, ...over });
}

describe("reading files", () => {
  const b64 = (s: string) => btoa(s);

  function host(headOk: boolean, made: Blob[], revoked: string[]): VaultHost {
    return {
      desktop: true,
      fileUrl: (p) => `asset://localhost${p}`,
      head: async () => headOk,
      createObjectUrl: (b) => {
        made.push(b);
        return `blob:${made.length}`;
      },
      revokeObjectUrl: (u) => void revoked.push(u),
    };
  }

  it("uses the file's own URL when a HEAD request for it succeeds", async () => {
    fake.assets = [asset("m/chair.glb", { kind: "model" })];
    const lib = client({ host: host(true, [], []) });
    const h = await lib.fileUrl(fake.assets[0]);
    expect(h).toMatchObject({ url: "asset://localhost/lib/m/chair.glb", via: "path" });
    expect(fake.count("caps_files_read_file")).toBe(0);
  });

  it("reads the bytes into a Blob of the table's MIME type otherwise, and releases its URL once", async () => {
    fake.assets = [asset("v/clip.MOV", { kind: "video", ext: "MOV" })];
    fake.handlers.set("caps_files_read_file", () => b64("\x00\x01moov"));
    const made: Blob[] = [];
    const revoked: string[] = [];
    const lib = client({ host: host(false, made, revoked) });
    const h = await lib.fileUrl(fake.assets[0]);
    expect(h).toMatchObject({ url: "blob:1", via: "bytes" });
    expect(made[0].type).toBe("video/quicktime");
    expect(new Uint8Array(await made[0].arrayBuffer())).toEqual(new Uint8Array([0, 1, 109, 111, 111, 118]));
    h.release();
    h.release();
    expect(revoked).toEqual(["blob:1"]);
  });

  it.each([
    ["the path is unknown", () => fake.failures.set("caps_files_file_path", { code: "notFound", message: "no asset x" })],
    ["the path is empty", () => fake.handlers.set("caps_files_file_path", () => ({ path: "", hydration: "hydrated" }))],
  ])("reads the bytes when %s", async (_, arrange) => {
    fake.assets = [asset("x.png")];
    fake.handlers.set("caps_files_read_file", () => b64("png"));
    arrange();
    const h = await client({ host: host(true, [], []) }).fileUrl(fake.assets[0]);
    expect(h.via).toBe("bytes");
  });

  it("passes a read failure on", async () => {
    fake.assets = [asset("x.png")];
    fake.failures.set("caps_files_read_file", { code: "invalidState", message: "asset x is cloud-only (dataless) — hydrate it first (M5)" });
    await expect(client({ host: host(false, [], []) }).fileUrl(fake.assets[0])).rejects.toMatchObject({ code: "invalidState" });
  });

  it("reads a model and every member of its bundle once each", async () => {
    const glb = asset("chair/chair.glb", { kind: "model" });
    const fbx = asset("chair/chair.fbx", { kind: "model" });
    const tex = asset("chair/textures/wood_bc.png", { kind: "texture" });
    fake.assets = [glb, fbx, tex];
    fake.grid = {
      bundles: [{ key: "chair", rootId: "r1", name: "chair", primaryModelId: glb.id, modelIds: [glb.id, fbx.id], renderIds: [], textureIds: [tex.id], memberCount: 3 }],
      loose: [],
    };
    fake.handlers.set("caps_files_read_file", (a) => btoa(String(a.id)));
    const lib = client();
    await lib.reload();
    const got = await lib.modelBytes(glb.id);
    expect(got.map((g) => [g.name, new TextDecoder().decode(g.bytes)])).toEqual([
      ["chair.glb", glb.id],
      ["chair.fbx", fbx.id],
      ["wood_bc.png", tex.id],
    ]);
  });

  it.each([
    ["png", "image/png"],
    ["JPG", "image/jpeg"],
    ["jpeg", "image/jpeg"],
    ["svg", "image/svg+xml"],
    ["tga", "image/x-tga"],
    ["m4v", "video/x-m4v"],
    ["mkv", "video/x-matroska"],
    ["avi", "video/x-msvideo"],
    ["exr", "application/octet-stream"],
    ["", "application/octet-stream"],
  ])("%j is %s", (ext, mime) => {
    expect(mimeForExt(ext)).toBe(mime);
  });
});

describe("texture sets", () => {
  it.each([
    ["Wood_BaseColor.png", { stem: "wood", role: "baseColor" }],
    ["wood-albedo.jpg", { stem: "wood", role: "baseColor" }],
    ["Chair.Seat_N.tga", { stem: "chair_seat", role: "normal" }],
    ["metal_ORM.png", { stem: "metal", role: "orm" }],
    ["a_b_rough.png", { stem: "a_b", role: "roughness" }],
    ["x_opac.png", { stem: "x", role: "transparency" }],
    ["x_clip.png", { stem: "x", role: "mask" }],
    ["x_disp.exr", { stem: "x", role: "height" }],
    ["x_glow.png", { stem: "x", role: "emissive" }],
    ["x_occlusion.png", { stem: "x", role: "ao" }],
    ["x_metal.png", { stem: "x", role: "metallic" }],
    ["basecolor.png", null],
    ["wood_final.png", null],
  ])("%s gives %j", (name, want) => {
    expect(mapName(name)).toEqual(want);
  });

  it("groups by stem, keeps the first file of a role and passes the rest as loose files", () => {
    const files = ["t/wood_bc.png", "t/wood_n.png", "t/Wood_BaseColor.png", "t/metal_m.png", "t/render.png", "t/wood_final.png"];
    const { sets, loose } = groupTextureSets(files, (f) => f);
    expect(sets).toEqual([
      { stem: "wood", maps: { baseColor: "t/wood_bc.png", normal: "t/wood_n.png" } },
      { stem: "metal", maps: { metallic: "t/metal_m.png" } },
    ]);
    expect(loose).toEqual(["t/render.png", "t/wood_final.png"]);
  });

  it("takes images and textures of the model's folder and its textures subfolder, folders in lower case", () => {
    const model = asset("Props/Chair/chair.glb", { kind: "model" });
    const all = [
      asset("props/chair/render.png"),
      asset("Props/Chair/Textures/wood_bc.png", { kind: "texture" }),
      asset("Props/Chair/textures/deeper/x_n.png", { kind: "texture" }),
      asset("Props/Chair/maps/x_n.png", { kind: "texture" }),
      asset("Props/Chair/notes.psd", { kind: "layered" }),
      asset("Props/other.png"),
    ];
    expect(textureCandidates(model, all).map((a) => a.relPath)).toEqual(["props/chair/render.png", "Props/Chair/Textures/wood_bc.png"]);
    expect(textureCandidates(asset("root.glb", { kind: "model" }), [asset("a.png"), asset("textures/b.png"), asset("x/c.png")]).map((a) => a.relPath)).toEqual([
      "a.png",
      "textures/b.png",
    ]);
  });
});

describe("bake-back", () => {
  it.each([
    ["indexed meshes with instances", [{ vertexCount: 4, indexCount: 6, instanceCount: 3 }, { vertexCount: 3 }], { verts: 15, tris: 7 }],
    ["a mesh without indices", [{ vertexCount: 7, indexCount: null }], { verts: 7, tris: 2 }],
    ["an instance count of 0 counts once", [{ vertexCount: 3, indexCount: 3, instanceCount: 0 }], { verts: 3, tris: 1 }],
    ["a partial triangle is not counted", [{ vertexCount: 4, indexCount: 8 }], { verts: 4, tris: 2 }],
  ])("%s", (_, meshes, want) => {
    expect(meshStats(meshes, { min: [-1, 0, 2], max: [1, 3, 2.5] })).toEqual({ ...want, bbox: [2, 3, 0.5] });
  });

  it("measures an empty model as 0, 0, 0", () => {
    expect(meshStats([], { min: [Infinity, Infinity, Infinity], max: [-Infinity, -Infinity, -Infinity] })).toEqual({ verts: 0, tris: 0, bbox: [0, 0, 0] });
    expect(meshStats([{ vertexCount: 3 }], null).bbox).toEqual([0, 0, 0]);
  });

  function target(draws: number[][]): (w: number, h: number) => BakeTarget {
    return (w, h) => ({
      width: w,
      height: h,
      getContext: () => ({ drawImage: (_src, ...rest) => void draws.push([w, h, ...rest]) }),
      toDataURL: () => "data:image/png;base64,iVBORw0K",
    });
  }

  it.each([
    ["a wide canvas", 800, 600, [256, 256, 100, 0, 600, 600, 0, 0, 256, 256]],
    ["a tall canvas", 300, 500, [256, 256, 0, 100, 300, 300, 0, 0, 256, 256]],
  ])("crops the centred square of %s to 256 x 256", (_, width, height, draw) => {
    const draws: number[][] = [];
    expect(bakeCanvas({ width, height }, target(draws))).toBe("iVBORw0K");
    expect(draws).toEqual([draw]);
  });

  it("bakes nothing from a canvas under one pixel", () => {
    const draws: number[][] = [];
    expect(bakeCanvas({ width: 0.5, height: 400 }, target(draws))).toBeNull();
    expect(draws).toEqual([]);
  });

  it.each([
    ["ready", [false, true, true]],
    ["pending", [true, true, true]],
    ["failed", [true, true, true]],
  ])("a gate for a stored %s thumbnail accepts %j", (state, want) => {
    const g = new BakeGate(state);
    expect([g.accept(), g.accept(), g.accept()]).toEqual(want);
  });

  it("in the model view, drops the first bake of a ready model and sends the re-bake with its counts, then reloads", async () => {
    const model = asset("chair.glb", { kind: "model", thumbState: "ready" });
    fake.assets = [model, asset("chair_bc.png"), asset("textures/chair_n.png", { kind: "texture" })];
    fake.handlers.set("caps_files_read_file", () => btoa("x"));
    const shown: unknown[] = [];
    const lib = client({ host: { desktop: true, createObjectUrl: () => "blob:x", revokeObjectUrl: () => {} }, onBakeStats: (id, c) => shown.push([id, c]) });
    await lib.reload();
    const stage = modelStage(lib, lib.item(model.id)!, { modelView: true });
    expect(stage.meta?.thumbState).toBe("pending");
    expect(stage.source.canBake).toBe(true);
    const stats = { verts: 8, tris: 12, bbox: [1, 2, 3] as [number, number, number] };
    await stage.source.bakePreview(model.id, "AAAA", stats);
    expect(fake.count("caps_files_bake_preview")).toBe(0);
    const grids = fake.count("caps_files_list_grid");
    await stage.source.bakePreview(model.id, "BBBB", stats);
    expect(fake.calls("caps_files_bake_preview")).toEqual([{ pluginId: "vault", id: model.id, pngBase64: "BBBB", stats }]);
    expect(shown).toEqual([[model.id, { verts: 8, tris: 12 }]]);
    expect(fake.count("caps_files_list_grid")).toBe(grids + 1);
    const sets = await stage.source.gatherTextureSets(model);
    expect(sets.sets.map((s) => [s.stem, Object.keys(s.maps)])).toEqual([["chair", ["baseColor", "normal"]]]);
  });

  it("outside the model view sends the first bake of a model that is not ready; errors and odd counts stay quiet", async () => {
    const model = asset("chair.glb", { kind: "model" });
    fake.assets = [model];
    const shown: unknown[] = [];
    const lib = client({ onBakeStats: (id, c) => shown.push(c) });
    await lib.reload();
    const stage = modelStage(lib, lib.item(model.id)!, { modelView: false });
    expect(stage.meta?.thumbState).toBe("pending");
    fake.failures.set("caps_files_bake_preview", { code: "invalidArgument", message: "not a PNG" });
    await expect(stage.source.bakePreview(model.id, "AAAA", { verts: 2 ** 60, tris: 1, bbox: [0, 0, 0] })).resolves.toBeUndefined();
    expect(fake.count("caps_files_bake_preview")).toBe(1);
    expect(shown).toEqual([]);
  });

  it("bakes from the stage's canvas and meshes with the counting rules", async () => {
    fake.assets = [asset("chair.glb", { kind: "model", thumbState: "ready" })];
    const lib = client();
    const draws: number[][] = [];
    const gate = new BakeGate("ready");
    const meshes = [{ vertexCount: 3, indexCount: 3, instanceCount: 2 }];
    const bounds = { min: [0, 0, 0] as [number, number, number], max: [1, 1, 1] as [number, number, number] };
    expect(await lib.bakeFromStage("id:r1/chair.glb", { width: 10, height: 10 }, meshes, bounds, target(draws), gate)).toBe(false);
    expect(await lib.bakeFromStage("id:r1/chair.glb", { width: 10, height: 10 }, meshes, bounds, target(draws), gate)).toBe(true);
    expect(fake.calls("caps_files_bake_preview")).toEqual([
      { pluginId: "vault", id: "id:r1/chair.glb", pngBase64: "iVBORw0K", stats: { verts: 6, tris: 2, bbox: [1, 1, 1] } },
    ]);
  });
});

describe("video posters", () => {
  it.each([
    [100, 10],
    [3, 0.5],
    [0.4, 0.30000000000000004],
    [0.05, 0],
    [NaN, 0.5],
    [Infinity, 0.5],
  ])("a video of %s s is seeked to %s s", (duration, at) => {
    expect(seekPoint(duration)).toBeCloseTo(at, 9);
  });

  it("covers the square with the frame, centred", () => {
    const r = coverRect(1920, 1080, 256);
    expect([r.x, r.y, r.w, r.h].map((n) => Math.round(n * 100) / 100)).toEqual([-99.56, 0, 455.11, 256]);
    const t = coverRect(100, 400, 256);
    expect([t.x, t.y, t.w, t.h]).toEqual([0, -384, 256, 1024]);
  });

  it.each([
    ["all opaque", 100, 100, false],
    ["5 % visible", 100, 5, false],
    ["just under 5 % visible", 100, 4, true],
    ["alpha 8 is not visible", 100, 0, true],
  ])("a frame %s is blank: %s", (_, pixels, visible, blank) => {
    const data = new Uint8Array(pixels * 4);
    for (let i = 0; i < pixels; i++) data[i * 4 + 3] = i < visible ? 255 : 8;
    expect(isBlank(data)).toBe(blank);
  });

  it.each([
    [undefined, undefined, true],
    ["/t/x.png", undefined, false],
    [undefined, "data:image/png;base64,AAAA", true],
    [undefined, "data:image/png;base64," + "A".repeat(12000), false],
    [undefined, "https://x.test/p.png", false],
  ])("thumbPath %s and own image %s: needs a poster %s", (thumb, own, want) => {
    expect(needsPoster(thumb, own)).toBe(want);
  });

  // A video element that answers after 50 ms unless told not to.
  class FakeVideo implements VideoLike {
    muted = false;
    preload = "";
    src = "";
    duration = 40;
    videoWidth = 640;
    videoHeight = 360;
    seeks: number[] = [];
    requestVideoFrameCallback?: (fn: () => void) => number;
    private time = 0;
    private handlers = new Map<string, Set<() => void>>();
    constructor(private readonly behave: { meta?: boolean; seek?: boolean; frames?: boolean }) {
      if (behave.frames) this.requestVideoFrameCallback = (fn) => (setTimeout(fn, 16), 1);
    }
    get currentTime() {
      return this.time;
    }
    set currentTime(v: number) {
      this.time = v;
      this.seeks.push(v);
      if (this.behave.seek !== false) setTimeout(() => this.fire("seeked"), 50);
    }
    addEventListener(t: string, fn: () => void) {
      if (!this.handlers.has(t)) this.handlers.set(t, new Set());
      this.handlers.get(t)!.add(fn);
      if (t === "loadedmetadata" && this.behave.meta !== false) setTimeout(() => this.fire("loadedmetadata"), 50);
    }
    removeEventListener(t: string, fn: () => void) {
      this.handlers.get(t)?.delete(fn);
    }
    private fire(t: string) {
      for (const fn of [...(this.handlers.get(t) ?? [])]) fn();
    }
  }

  function deps(video: FakeVideo, alpha: number, draws: unknown[]): PosterDeps {
    return {
      makeVideo: () => video,
      makeCanvas: (w, h) => ({
        width: w,
        height: h,
        getContext: () => ({
          drawImage: (_v, ...rect) => void draws.push(rect),
          getImageData: () => ({ data: new Uint8Array(256 * 256 * 4).fill(alpha) }),
        }),
        toDataURL: () => "data:image/png;base64,UE5H",
      }),
    };
  }

  it.each([
    ["metadata never comes", { meta: false }, 255, "video metadata timeout", 15000],
    ["the seek never ends", { seek: false }, 255, "video seek timeout", 15050],
    ["the frame is transparent", { frames: true }, 0, "blank capture", 200],
  ])("fails when %s", async (_, behave, alpha, message, ms) => {
    vi.useFakeTimers();
    const p = capturePoster("blob:v", deps(new FakeVideo(behave), alpha, []));
    const seen = p.then(
      () => "resolved",
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(ms + 3100);
    expect(await seen).toBe(message);
  });

  it("captures a muted frame a tenth in, scaled to cover, waiting 200 ms without frame callbacks", async () => {
    vi.useFakeTimers();
    const video = new FakeVideo({});
    const draws: unknown[] = [];
    let out: string | null = null;
    void capturePoster("blob:v", deps(video, 255, draws)).then((r) => (out = r));
    await vi.advanceTimersByTimeAsync(50 + 50 + 199);
    expect(out).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(out).toBe("UE5H");
    expect(video.muted).toBe(true);
    expect(video.seeks).toEqual([4]);
    expect((draws as number[][]).map((d) => d.map((n) => Math.round(n * 100) / 100))).toEqual([[-99.56, 0, 455.11, 256]]);
  });

  it("sends posters without statistics, one video at a time, and retries failures only after a refresh", async () => {
    vi.useFakeTimers();
    fake.assets = [asset("a.mp4", { kind: "video" }), asset("b.mp4", { kind: "video" })];
    fake.handlers.set("caps_files_read_file", () => btoa("v"));
    let meta = true;
    const lib = client({
      host: { desktop: true, createObjectUrl: () => "blob:v", revokeObjectUrl: () => {} },
      poster: {
        makeVideo: () => deps(new FakeVideo({ meta }), 255, []).makeVideo(),
        makeCanvas: (w, h) => deps(new FakeVideo({}), 255, []).makeCanvas(w, h),
      },
    });
    await lib.reload();
    const run = lib.makePosters(["id:r1/a.mp4", "id:r1/b.mp4"]);
    await vi.advanceTimersByTimeAsync(2000);
    await run;
    expect(fake.calls("caps_files_bake_preview")).toEqual([
      { pluginId: "vault", id: "id:r1/a.mp4", pngBase64: "UE5H" },
      { pluginId: "vault", id: "id:r1/b.mp4", pngBase64: "UE5H" },
    ]);

    meta = false;
    fake.sent = [];
    const failing = lib.makePosters(["id:r1/a.mp4"]);
    await vi.advanceTimersByTimeAsync(16000);
    await failing;
    meta = true;
    await lib.makePosters(["id:r1/a.mp4"]);
    expect(fake.count("caps_files_read_file")).toBe(1);
    lib.refreshThumbnails();
    const again = lib.makePosters(["id:r1/a.mp4"]);
    await vi.advanceTimersByTimeAsync(2000);
    await again;
    expect(fake.count("caps_files_bake_preview")).toBe(1);
  });
});
