// The appearance rules that need no page: stored values read back, the
// older scheme's keys, and what the company's appearance puts behind the
// workspace.
import { describe, expect, it } from "vitest";
import {
  glassDefaults,
  migrateAppearance,
  nextBackgroundChange,
  planDefaultBackground,
  readCompanyAppearance,
  readGlassTuning,
  readPhoto,
  seenRevision,
  sliderSpan,
  storedGlassTuning,
} from "../../shell/appearance";

describe("stored values", () => {
  it.each([
    ["default", "default"],
    ["lamp", "lamp"],
    ["none", "none"],
    ["bg:autumn-2026", "bg:autumn-2026"],
    ["bg:", "default"],
    [`bg:${"a".repeat(65)}`, "default"],
    ["bg:no spaces", "default"],
    ["sunset", "default"],
    [null, "default"],
  ])("photo %j reads %j", (v, want) => {
    expect(readPhoto(v)).toBe(want);
  });

  it("glass tuning is read key by key; another type keeps the default", () => {
    const t = readGlassTuning(JSON.stringify({ blur: 9, scale: "big", noiseType: "turbulence", map: 3, extra: 1, rim: Infinity }));
    expect(t).toEqual({ ...glassDefaults, blur: 9, noiseType: "turbulence" });
    expect(readGlassTuning("{not json")).toEqual(glassDefaults);
    expect(readGlassTuning("[1,2]")).toEqual(glassDefaults);
  });

  it("only values that differ are stored", () => {
    expect(storedGlassTuning({ ...glassDefaults })).toBeNull();
    expect(JSON.parse(storedGlassTuning({ ...glassDefaults, blur: 9 })!)).toEqual({ blur: 9 });
    expect(sliderSpan(0, 30, 45)).toEqual([0, 45]);
    expect(sliderSpan(-120, 120, 19)).toEqual([-120, 120]);
  });
});

describe("the older appearance scheme", () => {
  const run = (start: Record<string, string>) => {
    const m = new Map(Object.entries(start));
    migrateAppearance(
      (k) => m.get(k) ?? null,
      (k, v) => (v === null ? m.delete(k) : m.set(k, v)),
    );
    return Object.fromEntries(m);
  };
  it.each([
    [{ "tovel.accent": "#68b8ec", "tovel.ui.font": "mono" }, { "tovel.metro.accent": "#68b8ec", "tovel.metro.font": "mono" }],
    [{ "tovel.accent": "#68b8ec", "tovel.ui.design": "metro" }, {}],
    [{ "tovel.background": "paper" }, { "tovel.metro.background": "graphite", "tovel.metro.theme": "light" }],
    [{ "tovel.background": "mist", "tovel.metro.theme": "dark" }, { "tovel.metro.background": "midnight", "tovel.metro.theme": "dark" }],
    [{ "tovel.background": "ink" }, {}],
    [{ "tovel.metro.background": "legacy" }, { "tovel.metro.background": "espresso", "tovel.metro.theme": "light" }],
    [{ "tovel.metro.accent": "#b69af0", "tovel.accent": "#68b8ec" }, { "tovel.metro.accent": "#b69af0" }],
  ])("%j → %j", (start, want) => {
    expect(run(start)).toEqual(want);
  });
});

describe("the company's appearance", () => {
  const now = Date.UTC(2026, 11, 27);
  const base = {
    backgrounds: [{ id: "winter", label: "Winter", path: "org/bg/winter.jpg" }, { id: "bad id", label: "x", path: "y" }],
    light: "org/seasonal-light.jpg",
    dark: "org/seasonal-dark.jpg",
    normal_light: "org/light.jpg",
    normal_dark: "org/dark.jpg",
    light_until: "2026-12-31T00:00:00Z",
    dark_until: "2026-12-20T00:00:00Z",
    revision: 3,
    company: { mode: "photo", light: null, dark: null, revision: 2 },
  };

  it("drops background ids that could not be chosen", () => {
    expect(readCompanyAppearance(base)!.backgrounds.map((b) => b.id)).toEqual(["winter"]);
  });

  it.each([
    ["no appearance", null, { kind: "lamp" }],
    ["seasonal light still on, dark ran out", base, { kind: "photo", light: "org/seasonal-light.jpg", dark: "org/dark.jpg" }],
    ["company colour", { ...base, company: { mode: "colour", light: "#eeeeee", dark: "#111111", revision: 1 } }, { kind: "colour", light: "#eeeeee", dark: "#111111" }],
    ["colour without valid colours", { ...base, light: null, dark: null, normal_light: null, normal_dark: null, company: { mode: "colour", light: "red", dark: "#111", revision: 1 } }, { kind: "lamp" }],
  ])("%s", (_name, a, want) => {
    expect(planDefaultBackground(a ? readCompanyAppearance(a) : null, now)).toEqual(want);
  });

  it("the next change is the earliest seasonal end ahead", () => {
    expect(nextBackgroundChange(readCompanyAppearance(base), now)).toBe(Date.parse("2026-12-31T00:00:00Z"));
    expect(nextBackgroundChange(readCompanyAppearance({ ...base, light_until: null }), now)).toBeNull();
  });

  it("a grown revision is noticed once; a first look only records", () => {
    const a = readCompanyAppearance(base)!;
    const first = seenRevision(null, "org-1", a);
    expect(first).toEqual({ grew: false, next: { p: 3, c: { "org-1": 2 } } });
    expect(seenRevision(JSON.stringify(first.next), "org-1", a).grew).toBe(false);
    expect(seenRevision(JSON.stringify(first.next), "org-1", { ...a, revision: 4 }).grew).toBe(true);
    expect(seenRevision(JSON.stringify(first.next), "org-1", { ...a, company: { ...a.company!, revision: 3 } }).grew).toBe(true);
    expect(seenRevision(JSON.stringify(first.next), "org-2", a).grew).toBe(true);
  });
});
