// What the Chips surface shows of each chip: its tiles (one per chip, one
// more per entry), their colours, descriptions and categories, the search
// over them and the orders they can be sorted in. Pure, so that the search
// can run on every keystroke over hundreds of tiles.
import type { ChipEntry } from "../../sdk/chip-registry";
import { tierOf } from "../../sdk/chip-tier";

export interface Tile {
  key: string; // the module id, or "{module}#{entry}"
  moduleId: string;
  label: string;
  // An icon name of the kit (or a registered image); a tile without one
  // shows the chip's letter.
  icon: string | null;
  letter: string | null;
  subtitle: string;
  description: string;
  colour: string | null;
  category: CategoryId;
  chipLabel: string | null; // an entry's own chip
  chip: ChipEntry;
}

export type CategoryId = "people" | "money" | "work" | "files" | "other";
export const categories: { id: CategoryId; name: string }[] = [
  { id: "people", name: "People & HR" },
  { id: "money", name: "Money" },
  { id: "work", name: "Work" },
  { id: "files", name: "Files" },
  { id: "other", name: "Other" },
];
const categoryOfModule: Record<string, CategoryId> = {};
for (const [cat, ids] of Object.entries({
  people: "hr org-chart papers",
  money: "bookkeeping stock",
  work: "flow assets events m365 toolbox maya-bridge unreal portfolio",
  files: "wiki bookstack vault graph mediagrab artbag",
})) {
  for (const id of ids.split(" ")) categoryOfModule[id] = cat as CategoryId;
}
export const categoryOf = (moduleId: string): CategoryId => categoryOfModule[moduleId] ?? "other";

const looks: Record<string, { description: string; colour: string }> = {
  vault: { description: "Your collections and creative assets.", colour: "var(--chip-vault)" },
  hr: { description: "People, announcements and time away.", colour: "var(--chip-hr)" },
  bookstack: { description: "Company handbooks and documentation.", colour: "var(--chip-bookstack)" },
  portfolio: { description: "Work, feedback and the next iteration.", colour: "var(--chip-portfolio)" },
};
function lookOf(moduleId: string, label: string) {
  return looks[moduleId] ?? (label.toLowerCase().includes("portfolio") ? looks.portfolio : null);
}

export { tierOf };

function tileOf(c: ChipEntry, parent: ChipEntry | null): Tile {
  const look = lookOf(c.id, c.label);
  return {
    key: c.entry ? `${c.entry.moduleId}#${c.entry.id}` : c.id,
    moduleId: c.entry?.moduleId ?? c.id,
    label: c.label,
    icon: c.entryIcon ?? c.icon ?? c.baseIcon ?? null,
    letter: c.letter ?? null,
    subtitle: c.subtitle ?? "",
    description: look?.description ?? "",
    colour: look?.colour ?? null,
    category: categoryOf(c.entry?.moduleId ?? c.id),
    chipLabel: parent?.label ?? null,
    chip: c,
  };
}

// Tiles of the enabled chips, entries included, sorted by their order;
// role-gated chips are header buttons instead.
export function tilesOf(chips: ChipEntry[], enabled: Set<string>): Tile[] {
  const out: { tile: Tile; order: number; at: number }[] = [];
  for (const c of chips) {
    if (!enabled.has(c.id) || c.roleGated) continue;
    out.push({ tile: tileOf(c, null), order: c.order ?? 0, at: out.length });
    for (const e of c.entries ?? []) out.push({ tile: tileOf(e, c), order: e.order ?? 0, at: out.length });
  }
  return out.sort((a, b) => a.order - b.order || a.at - b.at).map((x) => x.tile);
}

// ---- search

export interface Searchable {
  tile: Tile;
  text: string; // lower-cased, built once per tile list
}
export function searchIndex(tiles: Tile[]): Searchable[] {
  return tiles.map((tile) => ({
    tile,
    text: [tile.label, tile.description, tile.subtitle, tile.moduleId, tile.chipLabel ?? ""].join("\n").toLowerCase(),
  }));
}
export const queryWords = (query: string): string[] => query.toLowerCase().split(/\s+/).filter(Boolean);

// Every blank-separated word of the query must occur somewhere in the
// tile's text, in any order.
export function searchTiles(index: Searchable[], query: string): Tile[] {
  const words = queryWords(query);
  if (!words.length) return index.map((s) => s.tile);
  const out: Tile[] = [];
  for (const s of index) if (words.every((w) => s.text.includes(w))) out.push(s.tile);
  return out;
}

// ---- sorting

export type SortId = "category" | "az" | "recent";
export const sortNames: Record<SortId, string> = { category: "Category", az: "A–Z", recent: "Recent" };
const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
export const byLabel = (a: Tile, b: Tile) => collator.compare(a.label, b.label);

export function sortTiles(tiles: Tile[], sort: SortId, recent: Record<string, number>): Tile[] {
  const out = tiles.slice();
  if (sort !== "recent") return out.sort(byLabel);
  return out.sort((a, b) => (recent[b.key] ?? 0) - (recent[a.key] ?? 0) || byLabel(a, b));
}

// Sections for the "Category" sort without a query, empty ones left out.
export function sections(tiles: Tile[]): { id: CategoryId; name: string; tiles: Tile[] }[] {
  return categories.map((c) => ({ ...c, tiles: tiles.filter((t) => t.category === c.id) })).filter((s) => s.tiles.length);
}

export const countLine = (n: number) => `${n} ${n === 1 ? "chip" : "chips"}`;
export const noMatchLine = (query: string, category: string | null) =>
  `No chips match “${query}”${category ? ` in ${category}` : ""}.`;
