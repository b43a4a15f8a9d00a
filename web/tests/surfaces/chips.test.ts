// The Chips surface's rules as tables: which tiles a search keeps, the
// orders, the grid's arrow keys and the per-person preferences.
import { describe, expect, it } from "vitest";
import type { ChipEntry } from "../../sdk/chip-registry";
import { nextTile, type Box } from "../../surfaces/chips/geometry";
import { searchIndex, searchTiles, sections, sortTiles, tierOf, tilesOf } from "../../surfaces/chips/tiles";
import { mergePrefs, normalisePrefs } from "../../shell/chip-prefs";

const View = () => null;
const chip = (id: string, label: string, extra: Partial<ChipEntry> = {}): ChipEntry => ({ id, label, View, ...extra });
const flow = chip("flow", "Spaces", { order: 2 });
flow.entries = [{ ...flow, label: "Dashboards", subtitle: "Numbers at a glance", entry: { moduleId: "flow", id: "dashboards", route: "dash" }, entries: undefined }];
const chips = [
  chip("hr", "HR", { order: 1 }),
  flow,
  chip("vault", "Vault", { order: 3, subtitle: "Files" }),
  chip("bookkeeping", "Books 10", { order: 4 }),
  chip("stock", "Books 9", { order: 5 }),
  chip("studioadmin", "Company Admin", { roleGated: true }),
  chip("off", "Not enabled"),
];
const enabled = new Set(["hr", "flow", "vault", "bookkeeping", "stock", "studioadmin"]);
const tiles = tilesOf(chips, enabled);
const index = searchIndex(tiles);
const labels = (q: string) => searchTiles(index, q).map((t) => t.label);

describe("tiles", () => {
  it("takes enabled chips and their entries, in tile order, leaving role-gated ones for the header", () => {
    expect(tiles.map((t) => t.key)).toEqual(["hr", "flow", "flow#dashboards", "vault", "bookkeeping", "stock"]);
    expect(tiles.find((t) => t.key === "hr")?.description).toBe("People, announcements and time away.");
  });

  it.each([
    ["announcements people", ["HR"]],
    ["TIME away", ["HR"]],
    ["spaces", ["Spaces", "Dashboards"]], // an entry is found by its chip's label
    ["glance numbers", ["Dashboards"]],
    ["bookkeeping", ["Books 10"]], // by module id
    ["people nothing", []],
    ["  ", ["HR", "Spaces", "Dashboards", "Vault", "Books 10", "Books 9"]],
  ])("search %j", (q, want) => expect(labels(q)).toEqual(want));

  it("sorts by label with numbers compared as numbers, or by last opening with the rest A–Z", () => {
    expect(sortTiles(tiles, "az", {}).map((t) => t.label)).toEqual(["Books 9", "Books 10", "Dashboards", "HR", "Spaces", "Vault"]);
    const now = Date.now();
    const recent = { vault: now - 60_000, hr: now - 86_400_000 };
    expect(sortTiles(tiles, "recent", recent).map((t) => t.label)).toEqual(["Vault", "HR", "Books 9", "Books 10", "Dashboards", "Spaces"]);
  });

  it("groups by category in a fixed order, dropping empty ones", () => {
    expect(sections(sortTiles(tiles, "category", {})).map((s) => [s.name, s.tiles.map((t) => t.label)])).toEqual([
      ["People & HR", ["HR"]],
      ["Money", ["Books 9", "Books 10"]],
      ["Work", ["Dashboards", "Spaces"]],
      ["Files", ["Vault"]],
    ]);
  });

  it("reads a tile's tier, else the built-in one", () => {
    expect([tierOf(chip("payslips", "P")), tierOf(chip("payslips", "P", { tier: "std" })), tierOf(chip("x", "X"))]).toEqual(["giga", "std", null]);
  });
});

describe("grid keys", () => {
  // Two rows: three tiles of 100 × 80, then two wider ones.
  const boxes: Box[] = [
    { x: 0, y: 0, width: 100, height: 80 },
    { x: 110, y: 0, width: 100, height: 80 },
    { x: 220, y: 0, width: 100, height: 80 },
    { x: 0, y: 90, width: 150, height: 80 },
    { x: 160, y: 92, width: 150, height: 80 },
  ];
  it.each([
    [0, "ArrowRight", 1],
    [2, "ArrowRight", 3],
    [0, "ArrowLeft", null],
    [4, "ArrowRight", null],
    [1, "ArrowDown", 4], // nearest centre in the next row (row tops differ by 2 px)
    [0, "ArrowDown", 3],
    [2, "ArrowDown", 4],
    [4, "ArrowUp", 2],
    [3, "ArrowUp", 0],
    [1, "ArrowUp", null], // top row: back to the search field
    [3, "ArrowDown", null],
    [3, "Home", 0],
    [0, "End", 4],
  ] as const)("from %i, %s goes to %s", (from, key, want) => expect(nextTile(boxes, from, key)).toBe(want));
});

describe("chip preferences", () => {
  it("keeps a known sort and the 60 newest positive finite times", () => {
    const recent: Record<string, unknown> = { bad: -1, nan: Number.NaN, inf: Infinity, text: "1" };
    for (let i = 1; i <= 70; i++) recent[`c${i}`] = i;
    const p = normalisePrefs({ sort: "sideways", recent });
    expect(p.sort).toBe("category");
    expect(Object.keys(p.recent)).toHaveLength(60);
    expect(p.recent.c11).toBe(11);
    expect(p.recent.c10).toBeUndefined();
    expect(normalisePrefs(null)).toEqual({ sort: "category", recent: {} });
  });

  it("merges the server copy by the later time per key, keeping the local sort", () => {
    expect(mergePrefs({ sort: "az", recent: { a: 5, b: 1 } }, { sort: "recent", recent: { a: 3, b: 4, c: 2 } })).toEqual({
      sort: "az",
      recent: { a: 5, b: 4, c: 2 },
    });
  });
});
