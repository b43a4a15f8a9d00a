// How the stage dresses a material slot, without WebGL: the set a slot's
// settings bind, which file and channel feeds each map, and what absent or
// broken settings read as.
import { describe, expect, it } from "vitest";
import {
  materialRecord,
  planSlot,
  readSlotConfig,
  readSlotMap,
  resolveViewChannel,
  slotMapForSave,
  textureLibrary,
  type SlotConfig,
  type VaultMaterial,
} from "../../sdk/kit/stage-materials";

const tex = (name: string) => ({ name, url: `blob:${name}` });
const lib = textureLibrary(
  ["Crate_BaseColor.png", "crate_n.png", "crate_orm.png", "crate_mask.png", "leaf_albedo.png", "leaf_opacity.png", "leaf_rough.png", "leaf_orm.png", "other_nrm.png", "notes.png"].map(tex),
);
const plan = (c: Partial<SlotConfig>, materials: VaultMaterial[] = []) => planSlot({ set: "crate", ...c }, lib, materials);
const files = (p: ReturnType<typeof plan>) => Object.fromEntries(Object.entries(p.maps).map(([role, u]) => [role, u!.channel ? `${u!.texture.name}.${u!.channel}` : u!.texture.name]));

describe("a slot's settings", () => {
  it("read as stored: set required, the two flags always, the rest only when of their type", () => {
    const cases: [unknown, SlotConfig | null][] = [
      [{ set: "crate" }, { set: "crate", transparent: false, emissive: false }],
      [{ set: "", roughness: 1, opacity: Number.NaN, normalScale: "2", flipNormalY: true, tint: "#ff0000", maps: { normal: "a.png", bad: 3 }, extra: 1 }, { set: "", transparent: false, emissive: false, roughness: 1, flipNormalY: true, tint: "#ff0000", maps: { normal: "a.png" } }],
      [{ transparent: true }, null],
      [{ set: 3 }, null],
      ["crate", null],
    ];
    for (const [raw, want] of cases) expect(readSlotConfig(raw), JSON.stringify(raw)).toEqual(want);
    // A map that is not an object, or slots that do not read, leave nothing behind.
    expect(readSlotMap({ body: { set: "crate" }, broken: { roughness: 1 } })).toEqual({ body: { set: "crate", transparent: false, emissive: false } });
    expect(readSlotMap([{ set: "crate" }])).toEqual({});
    expect(slotMapForSave({ body: { set: "crate", roughness: 0.25 }, gone: { set: 1 } as never })).toEqual({ body: { set: "crate", transparent: false, emissive: false, roughness: 0.25 } });
  });

  it("take the defaults when absent; roughness and metalness come from the map, else the model", () => {
    expect(plan({})).toMatchObject({
      missing: false,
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
      tint: null,
      // The orm file carries both.
      roughness: 1,
      metalness: 1,
    });
    expect(planSlot({ set: "other" }, lib, [])).toMatchObject({ roughness: null, metalness: null });
    expect(plan({ roughness: 0.3, metalness: 0, emissiveStrength: 4, tint: "red", opacity: 0.5, transparent: true })).toMatchObject({ roughness: 0.3, metalness: 0, emissiveStrength: 4, tint: null, opacity: 0.5, transparent: true });
  });

  it("name a set by stem (any case), by a material record's id or key, or nothing", () => {
    const rec: VaultMaterial = { id: "m1", key: "crate", name: "Crate (worn)", maps: { normal: "other_nrm.png", baseColor: "gone.png" }, source: "textures" };
    const cases: [string, VaultMaterial[], boolean, Record<string, string> | null][] = [
      ["crate", [], false, { baseColor: "Crate_BaseColor.png", normal: "crate_n.png", orm: "crate_orm.png", roughness: "crate_orm.png.g", metallic: "crate_orm.png.b", ao: "crate_orm.png.r", mask: "crate_mask.png" }],
      ["CRATE", [], false, { baseColor: "Crate_BaseColor.png" }],
      // The record's maps by file name over the set of its key.
      ["m1", [rec], false, { baseColor: "Crate_BaseColor.png", normal: "other_nrm.png" }],
      ["crate", [rec], false, { normal: "other_nrm.png" }],
      ["barrel", [rec], true, null],
      ["", [], false, null],
    ];
    for (const [set, materials, missing, some] of cases) {
      const p = planSlot({ set }, lib, materials);
      expect(p.missing, set).toBe(missing);
      if (some) expect(files(p), set).toMatchObject(some);
      else expect(p.maps, set).toEqual({});
    }
    expect(planSlot({ set: "m1" }, lib, [rec]).unresolved).toEqual(["gone.png"]);
  });

  it("override maps by role or file word; an empty name drops the map, an unknown one is listed", () => {
    const p = plan({ maps: { normal: "other_nrm.png", albedo: "leaf_albedo.png", orm: "", mask: "nowhere.png", nonsense: "notes.png" } });
    expect(files(p)).toEqual({ baseColor: "leaf_albedo.png", normal: "other_nrm.png" });
    expect(p.unresolved).toEqual(["nowhere.png"]);
    // File names match without regard to case or extension.
    expect(files(plan({ maps: { normal: "OTHER_NRM" } })).normal).toBe("other_nrm.png");
  });

  it("read packed channels as the record packs them; a file of the role itself wins", () => {
    const packed: VaultMaterial = { id: "m2", key: "crate", name: "Crate", maps: {}, packing: { "crate_orm.png": { r: "roughness", g: "metalness", a: "height" } }, source: "textures" };
    expect(files(plan({}, [packed]))).toMatchObject({ roughness: "crate_orm.png.r", metallic: "crate_orm.png.g", height: "crate_orm.png.a" });
    expect(plan({}, [packed]).maps.ao).toBeUndefined();
    expect(files(planSlot({ set: "leaf" }, lib, []))).toMatchObject({ roughness: "leaf_rough.png", metallic: "leaf_orm.png.b", ao: "leaf_orm.png.r" });
  });

  it("cut out by the mask source: a role, the base colour's alpha, or a file's channel", () => {
    const alpha = (c: Partial<SlotConfig>, set = "crate") => {
      const p = planSlot({ set, ...c }, lib, []);
      return { alpha: p.alpha === null || p.alpha === "baseColor" ? p.alpha : `${p.alpha.texture.name}${p.alpha.channel ? `.${p.alpha.channel}` : ""}`, unresolved: p.unresolved };
    };
    expect(alpha({})).toEqual({ alpha: "crate_mask.png", unresolved: [] });
    expect(alpha({}, "leaf")).toEqual({ alpha: "leaf_opacity.png", unresolved: [] });
    expect(alpha({ maskSource: "baseColor.a" })).toEqual({ alpha: "baseColor", unresolved: [] });
    expect(alpha({ maskSource: "crate_orm.png.b" })).toEqual({ alpha: "crate_orm.png.b", unresolved: [] });
    expect(alpha({ maskSource: "transparency" }, "leaf")).toEqual({ alpha: "leaf_opacity.png", unresolved: [] });
    expect(alpha({ maskSource: "transparency" })).toEqual({ alpha: null, unresolved: ["transparency"] });
  });

  it("flip the normal's green for a DirectX record unless the slot says otherwise", () => {
    const dx: VaultMaterial = { id: "m3", key: "crate", name: "Crate", maps: {}, normalConvention: "DirectX", source: "textures" };
    expect(plan({}, [dx]).flipNormalY).toBe(true);
    expect(plan({ flipNormalY: false }, [dx]).flipNormalY).toBe(false);
    expect(plan({ flipNormalY: true }).flipNormalY).toBe(true);
  });
});

describe("view channels and material records", () => {
  it("show lit unless a map's channel is named", () => {
    expect(["lit", "normal", "orm", "mask", "Normal", "albedo", "", undefined, 2].map(resolveViewChannel)).toEqual(["lit", "normal", "orm", "mask", "lit", "lit", "lit", "lit", "lit"]);
  });

  it("a packing edit makes a record for the set, or changes the record it has", () => {
    const made = materialRecord("crate", lib, [], { "crate_orm.png": { r: "roughness", g: "", b: "metallic" } });
    expect(made).toEqual({
      id: "set:crate",
      key: "crate",
      name: "crate",
      maps: { baseColor: "Crate_BaseColor.png", normal: "crate_n.png", orm: "crate_orm.png", mask: "crate_mask.png" },
      packing: { "crate_orm.png": { r: "roughness", b: "metallic" } },
      source: "textures",
    });
    const known: VaultMaterial = { id: "m9", key: "crate", name: "Crate", maps: {}, source: "library", normalConvention: "gl" };
    expect(materialRecord("crate", lib, [known], { "crate_orm.png": { r: "ao" } })).toEqual({ ...known, packing: { "crate_orm.png": { r: "ao" } } });
    expect(materialRecord("barrel", lib, [], {})).toBeNull();
  });
});
