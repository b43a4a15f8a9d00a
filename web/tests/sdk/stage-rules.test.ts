// The 3D stage's rules without WebGL: skies, framing, preferences, which
// references a model may follow, and the counts the library also makes.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  fbxFrameRate,
  findCompanion,
  frameSphere,
  gltfCounts,
  isLocalReference,
  listStageEnvironments,
  modelFormat,
  objCounts,
  parseHdriManifest,
  readViewerPrefs,
  renderSettingsPrefs,
  resolveEnv,
  SKIES,
  SKY_H,
  SKY_W,
  setHdriEnvironments,
  skyTexels,
  stlCounts,
  type SkyId,
} from "../../sdk/kit/stage-rules";
import { toolForKey, typingInField } from "../../sdk/kit/media-stages";

const store = (m: Record<string, string>) => ({ getItem: (k: string) => (k in m ? m[k] : null) });
const texel = (map: Float32Array, r: number, c: number) => Array.from(map.subarray((r * SKY_W + c) * 4, (r * SKY_W + c) * 4 + 4));

describe("environments", () => {
  it("lists the built-in ids in order and shows every other id as the studio", () => {
    expect(listStageEnvironments()).toEqual(["studio", "softbox", "noon", "sunset", "overcast", "dramatic"]);
    expect(["noon", "hdri:forest", "hdri:", "NOON", "", undefined, 3].map(resolveEnv)).toEqual(["noon", "studio", "studio", "studio", "studio", "studio", "studio"]);
  });

  it("takes the lighting pack's usable manifest entries, lists them after the built-in ones, and names why the others are left out", () => {
    const at = "https://pack.example/chips/vault-lighting/assets/hdri/manifest.json";
    const { entries, problems } = parseHdriManifest(
      [
        { id: "forest", name: "Forest clearing", file: "forest.hdr" },
        { id: "loft", file: "sub/loft.JPG" },
        { id: "night", name: "Night", file: "night.exr" },
        { id: "forest", file: "again.hdr" },
        { id: "../up", file: "x.hdr" },
        { id: "png", file: "sky.png" },
        { id: "away", file: "https://elsewhere.example/sky.hdr" },
        { id: "climb", file: "../../ui.hdr" },
        { id: "root", file: "/sky.hdr" },
        { id: "named", name: 3, file: "n.hdr" },
        "forest.hdr",
        null,
      ],
      at,
    );
    expect(entries).toEqual([
      { id: "forest", name: "Forest clearing", url: "https://pack.example/chips/vault-lighting/assets/hdri/forest.hdr", format: "hdr" },
      { id: "loft", name: "loft", url: "https://pack.example/chips/vault-lighting/assets/hdri/sub/loft.JPG", format: "jpg" },
      { id: "night", name: "Night", url: "https://pack.example/chips/vault-lighting/assets/hdri/night.exr", format: "exr" },
    ]);
    expect(problems).toEqual([
      'entry 4 repeats the id "forest"',
      'entry 5 has no usable "id"',
      'entry 6 ("png") names no .hdr, .jpg or .exr "file"',
      'entry 7 ("away") names a file outside the pack\'s folder',
      'entry 8 ("climb") names a file outside the pack\'s folder',
      'entry 9 ("root") names a file outside the pack\'s folder',
      'entry 10 ("named") has a "name" that is not text',
      "entry 11 is not an object",
      "entry 12 is not an object",
    ]);
    expect(parseHdriManifest({ environments: [] }, at)).toEqual({ entries: [], problems: ["it is not a list of environments"] });
    setHdriEnvironments(entries);
    try {
      expect(listStageEnvironments()).toEqual(["studio", "softbox", "noon", "sunset", "overcast", "dramatic", "hdri:forest", "hdri:loft", "hdri:night"]);
      expect(["hdri:forest", "hdri:moon", "forest"].map(resolveEnv)).toEqual(["hdri:forest", "studio", "studio"]);
    } finally {
      setHdriEnvironments([]);
    }
  });

  it.each(Object.keys(SKIES) as SkyId[])("%s: zenith row, ground rows and the sun", (id) => {
    const p = SKIES[id];
    const map = skyTexels(p);
    expect(map.length).toBe(SKY_W * SKY_H * 4);
    const el = (p.sunElevation * Math.PI) / 180;
    const az = (p.sunAzimuth * Math.PI) / 180;
    const sun = [Math.cos(el) * Math.sin(az), Math.sin(el), Math.cos(el) * Math.cos(az)];
    // The sun's share of a texel: its disc, else its glow when above 0.001.
    const sunShare = (r: number, c: number) => {
      const lat = (0.5 - (r + 0.5) / SKY_H) * Math.PI;
      const lon = (((c + 0.5) / SKY_W) * 2 - 1) * Math.PI;
      const d = [Math.cos(lat) * Math.sin(lon), Math.sin(lat), Math.cos(lat) * Math.cos(lon)];
      const theta = Math.acos(d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2]);
      const size = (p.sunSize * Math.PI) / 180;
      if (theta < size) return p.sunIntensity;
      const g = Math.exp(-(theta - size) / Math.max(0.001, p.glow)) * p.sunIntensity * 0.15;
      return g > 0.001 ? g : 0;
    };
    for (let c = 0; c < SKY_W; c += 37) {
      const top = texel(map, 0, c);
      [0, 1, 2].forEach((i) => expect(Math.abs(top[i] - (p.zenith[i] + sunShare(0, c) * p.sunColor[i]))).toBeLessThan(1e-4));
      for (const r of [SKY_H / 2, SKY_H / 2 + 40, SKY_H - 1]) {
        const t = texel(map, r, c);
        [0, 1, 2].forEach((i) => expect(t[i]).toBeCloseTo(p.ground[i] + sunShare(r, c) * p.sunColor[i], 5));
        expect(t[3]).toBe(1);
      }
    }
    // The texel nearest the sun's direction carries the sun.
    const sr = Math.floor((0.5 - el / Math.PI) * SKY_H);
    const sc = Math.floor(((az / Math.PI + 1) / 2) * SKY_W);
    expect(texel(map, sr, sc)[0]).toBeGreaterThan(p.sunColor[0] * p.sunIntensity * 0.99);
  });
});

describe("framing", () => {
  const dir = (f: ReturnType<typeof frameSphere>) => f.position.map((v, i) => (v - f.target[i]) / f.distance);
  it("fills the view the same way for a unit cube and a 100-unit cube", () => {
    const small = frameSphere([0, 0, 0], Math.sqrt(3) / 2);
    const big = frameSphere([10, 0, -5], 100 * (Math.sqrt(3) / 2));
    expect(big.distance / small.distance).toBeCloseTo(100, 9);
    dir(big).forEach((v, i) => expect(v).toBeCloseTo(dir(small)[i], 12));
    expect(big.target).toEqual([10, 0, -5]);
    expect(small.position.map((v) => v / small.distance)).toEqual([0.6, 0.5, 0.9]);
    expect(small.distance).toBeCloseTo((Math.sqrt(3) / 2) * 1.6 / Math.sin((17.5 * Math.PI) / 180), 12);
    expect(big.near / small.near).toBeCloseTo(100, 9);
  });
  it("comes closer in the bare chrome and never frames a point as nothing", () => {
    expect(frameSphere([0, 0, 0], 1, "bare").distance).toBeCloseTo(frameSphere([0, 0, 0], 1).distance * 0.62, 12);
    expect(frameSphere([0, 0, 0], 0).distance).toBeCloseTo(frameSphere([0, 0, 0], 0.0001).distance, 15);
    expect(frameSphere([0, 0, 0], NaN).distance).toBeGreaterThan(0);
  });
});

describe("viewer preferences", () => {
  it("read the defaults from an empty or missing store", () => {
    const p = readViewerPrefs(null);
    expect(p).toMatchObject({ quadmerge: 40, bg: "#0d0f14", "bg.metro": "radial", envbg: false, floor: true, env: "noon", exposure: 1, tonemap: "filmic", beautymin: 5, beautymax: 200, beautydamt: 1.5, floorprop: "Floor_Basic.fbx" });
    expect(readViewerPrefs(store({}))).toEqual(p);
  });
  it.each([
    ["exposure", "-1", 1],
    ["exposure", "abc", 1],
    ["exposure", "", 1],
    ["exposure", "0", 0],
    ["quadmerge", "120", 40],
    ["quadmerge", "90", 90],
    ["quadmerge", "0.5", 40],
    ["envrot", "360", 360],
    ["envrot", "361", 0],
    ["eyeheight", "-0.35", -0.35],
    ["eyeheight", "0.4", 0],
    ["dofstr", "0", 0.35],
    ["beautymax", "15", 200],
    ["beautymin", "1", 1],
    ["floorheight", "-1.5", 0],
    ["tonemap", "punchy", "punchy"],
    ["tonemap", "vivid", "filmic"],
    ["floor", "0", false],
    ["floor", "false", true],
    ["envbg", "1", true],
    ["env", "hdri:forest", "hdri:forest"],
  ])("%s stored as %j reads %j", (key, raw, want) => {
    expect(readViewerPrefs(store({ [`vault.viewer.${key}`]: raw }))[key as "exposure"]).toBe(want);
  });
  it("survive a store that throws", () => {
    expect(readViewerPrefs({ getItem: () => { throw new Error("denied"); } }).exposure).toBe(1);
  });
  it("take a caller's render settings by the same rules, as values or as stored text, and leave out what they refuse", () => {
    expect(renderSettingsPrefs({ exposure: 1.5, tonemap: "neutral", grid: false, beautymax: "400", envbg: "1", quadmerge: 120, tonemapx: "punchy", dofstr: 0, floor: "yes", env: 3 })).toEqual({
      exposure: 1.5,
      tonemap: "neutral",
      grid: false,
      beautymax: 400,
      envbg: true,
    });
    for (const none of [null, undefined, "exposure=2", [1, 2]]) expect(renderSettingsPrefs(none)).toEqual({});
  });
});

describe("clip frame rates", () => {
  // A binary FBX's global settings: each property a run of values, strings
  // as 'S' with their length.
  const binaryFbx = (...props: [string, string, number][]) => {
    const parts: Buffer[] = [Buffer.from("Kaydara FBX Binary  \0\x1a\0", "latin1"), Buffer.alloc(4), Buffer.from("Properties70")];
    const str = (t: string) => Buffer.concat([Buffer.from("S"), Buffer.from(Uint32Array.of(t.length).buffer), Buffer.from(t)]);
    for (const [name, type, value] of props) {
      const num = type === "enum" ? Buffer.concat([Buffer.from("I"), Buffer.from(Int32Array.of(value).buffer)]) : Buffer.concat([Buffer.from("D"), Buffer.from(Float64Array.of(value).buffer)]);
      parts.push(Buffer.from("\x01P"), str(name), str(type), str(type === "enum" ? "" : "Number"), str(""), num);
    }
    return new Uint8Array(Buffer.concat(parts));
  };
  const asciiFbx = (lines: string) => new TextEncoder().encode(`; FBX 7.4.0 project file\nGlobalSettings:  {\n\tProperties70:  {\n${lines}\t}\n}\n`);
  it("reads an FBX file's time mode, binary or text, and a custom rate; none for the default mode or a file without one", () => {
    expect(fbxFrameRate(binaryFbx(["TimeMode", "enum", 11]))).toBe(24);
    expect(fbxFrameRate(binaryFbx(["TimeMode", "enum", 14], ["CustomFrameRate", "double", 12.5]))).toBe(12.5);
    expect(fbxFrameRate(binaryFbx(["TimeMode", "enum", 0]))).toBeNull();
    expect(fbxFrameRate(asciiFbx('\t\tP: "TimeMode", "enum", "", "",10\n'))).toBe(25);
    expect(fbxFrameRate(asciiFbx('\t\tP: "TimeMode", "enum", "", "",14\n\t\tP: "CustomFrameRate", "double", "Number", "",15\n'))).toBe(15);
    expect(fbxFrameRate(asciiFbx('\t\tP: "UnitScaleFactor", "double", "Number", "",1\n'))).toBeNull();
    expect(fbxFrameRate(new Uint8Array(readFileSync(new URL("../fixtures/models/cube.glb", import.meta.url))))).toBeNull();
  });
});

describe("files and references", () => {
  it("knows the model formats in any case", () => {
    expect(["glb", "GLTF", ".obj", "Fbx", "stl", "xyz", "", null].map(modelFormat)).toEqual(["glb", "gltf", "obj", "fbx", "stl", null, null, null]);
  });
  it.each([
    ["tex/wood.png", true],
    ["./a b.png", true],
    ["data:image/png;base64,AAAA", true],
    ["https://cdn.example/x.png", false],
    ["http://localhost:1/x.png", false],
    ["//cdn.example/x.png", false],
    ["/etc/passwd", false],
    ["file:///etc/passwd", false],
    ["C:\\textures\\x.png", false],
    ["\\\\share\\x.png", false],
    ["tovel-plugin://asset/x", false],
  ])("%s may be followed: %s", (uri, ok) => {
    expect(isLocalReference(uri)).toBe(ok);
  });
  it("finds companions by path or base name, without case or URL escapes", () => {
    const group = [{ name: "textures/Wood_Color.png" }, { name: "chair.bin" }, { name: "a b.png" }];
    expect(findCompanion(group, "textures/wood_color.png")?.name).toBe("textures/Wood_Color.png");
    expect(findCompanion(group, "./other/wood_color.png")?.name).toBe("textures/Wood_Color.png");
    expect(findCompanion(group, "a%20b.png")?.name).toBe("a b.png");
    expect(findCompanion(group, "chair.bin?v=2")?.name).toBe("chair.bin");
    expect(findCompanion(group, "missing.png")).toBeNull();
  });
});

describe("counts as the library makes them", () => {
  it("glTF: whole triangles per primitive from indices, else positions; every mesh", () => {
    const doc = {
      accessors: [{ count: 36 }, { count: 8 }, { count: 7 }, { count: 2 }],
      meshes: [{ primitives: [{ indices: 0, attributes: { POSITION: 1 } }, { attributes: { POSITION: 2 }, mode: 1 }] }, { primitives: [{ attributes: { POSITION: 3 } }, { attributes: {} }] }, {}],
    };
    expect(gltfCounts(doc)).toEqual({ tris: 12 + 2 + 0, meshCount: 3 });
  });
  it.each([
    ["one quad", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n", 2, 1],
    ["a line", "v 0 0 0\nv 1 0 0\nl 1 2\n", 1, 1],
    ["a point", "v 0 0 0\np 1\n", 1, 1],
    ["two objects", "v 0 0 0\nv 1 0 0\nv 1 1 0\no a\nf 1 2 3\no b\nf 1 2 3\n", 2, 2],
    ["an empty group between", "v 0 0 0\nv 1 0 0\nv 1 1 0\ng a\ng b\nf 1/1 2/2 3/3\r\n", 1, 1],
    ["no elements", "v 0 0 0\n", 0, 0],
  ])("OBJ with %s", (_n, text, tris, meshCount) => {
    expect(objCounts(text)).toEqual({ tris, meshCount });
  });
  it("STL: the binary count when the length matches, else ASCII facets", () => {
    const bin = new Uint8Array(84 + 600);
    new DataView(bin.buffer).setUint32(80, 12, true);
    bin.set(new TextEncoder().encode("solid but binary"), 0);
    expect(stlCounts(bin)).toEqual({ tris: 12, meshCount: 1 });
    const longer = new Uint8Array(bin.length + 1);
    longer.set(bin);
    longer[0] = 0x20;
    longer[1] = 0x21;
    expect(stlCounts(longer)).toBeNull();
    expect(stlCounts(new TextEncoder().encode("\n  solid x\nfacet normal 0 0 1\nendfacet\nfacet\n endsolid"))).toEqual({ tris: 2, meshCount: 1 });
  });
  it("agree with the fixtures' counts", () => {
    const dir = new URL("../fixtures/models/", import.meta.url);
    const stats = JSON.parse(readFileSync(new URL("model-stats.json", dir), "utf8")) as Record<string, { tris: number; meshCount: number }>;
    for (const [name, want] of Object.entries(stats)) {
      const bytes = readFileSync(new URL(name, dir));
      if (name.endsWith(".obj")) expect(objCounts(bytes.toString("utf8")), name).toEqual(want);
      if (name.endsWith(".stl")) expect(stlCounts(new Uint8Array(bytes)), name).toEqual(want);
    }
  });
});

describe("markup keys", () => {
  it("pick tools by their letters, but never while a field is being typed in", () => {
    expect(["v", "c", "P", "a", "r", "o", "t", "e", "x"].map(toolForKey)).toEqual(["select", "pin", "pen", "arrow", "box", "ellipse", "text", "eraser", null]);
    const el = (tagName: string, isContentEditable = false) => ({ tagName, isContentEditable }) as unknown as EventTarget;
    expect([el("INPUT"), el("textarea"), el("SELECT"), el("DIV", true), el("DIV"), el("BUTTON"), null].map(typingInField)).toEqual([true, true, true, true, false, false, false]);
  });
});
