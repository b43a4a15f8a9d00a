// The chips the hub can show now: filled by chip loading, read by the rail,
// the header and the content pane.
import type { ComponentType } from "react";
import { cell } from "../shell/cells";

export interface ChipEntry {
  id: string; // module id
  label: string; // tile label
  manifestLabel?: string;
  tab?: { label: string; order: number; pinOnly?: boolean };
  roleGated?: boolean;
  minCoreProtocol?: string | null;
  route?: string;
  View: ComponentType<{ route?: string }>;
  TabView?: ComponentType;
  WindowView?: ComponentType<Record<string, string>>;
  Card?: ComponentType<Record<string, unknown>>;
  // The manifest's presentation, and what is shown after the catalogue's
  // overrides (icon, tier "std", "mega" or "giga", beta flag).
  baseIcon?: string;
  baseTier?: string;
  icon?: string;
  tier?: string;
  beta?: boolean;
  subtitle?: string;
  // The tile's header presentation: a bare chip draws its own header; the
  // hint stands under the title when there is no subtitle.
  bare?: boolean;
  headerHint?: string;
  order?: number;
  num?: number;
  letter?: string;
  // A tile of one of the chip's entries: where it leads inside the chip.
  entry?: { moduleId: string; id: string; route: string };
  entryIcon?: string;
  entries?: ChipEntry[];
  entryReset?: string;
  // Tile presentation of the shell's own modules.
  eyebrow?: string;
  frameless?: boolean;
  detailClass?: string;
  builtIn?: boolean;
  agentActions?: (api: {
    pluginId: string;
    register(action: string, handler: (args: unknown) => unknown): () => void;
    readState(reader: (key: string | null) => unknown): () => void;
  }) => void;
}

// A registration that changes nothing (the same chips, presented the same)
// keeps the list as it was, so that what shows it does not draw it again.
function sameEntry(a: ChipEntry, b: ChipEntry): boolean {
  if (a === b) return true;
  const ka = Object.keys(a) as (keyof ChipEntry)[];
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => (k === "entries" ? sameChips(a.entries ?? [], b.entries ?? []) && !a.entries === !b.entries : Object.is(a[k], b[k])));
}
const sameChips = (a: ChipEntry[], b: ChipEntry[]) => a === b || (a.length === b.length && a.every((e, i) => sameEntry(e, b[i])));

export const chipRegistry = cell<ChipEntry[]>([], sameChips);

// Overrides kept beside the registry and applied to every registration.
const overrides = { icons: new Map<string, string>(), tiers: new Map<string, string>(), beta: new Map<string, boolean>() };
const tiers = new Set(["std", "mega", "giga"]);

export function presented(e: ChipEntry): ChipEntry {
  return {
    ...e,
    icon: e.entryIcon ?? overrides.icons.get(e.id) ?? e.baseIcon,
    tier: overrides.tiers.get(e.id) ?? e.baseTier,
    beta: overrides.beta.get(e.id) ?? false,
    entries: e.entries?.map(presented),
  };
}

// The shell's own modules (Company Admin) stand in the registry in both
// modes and survive every registration of the loaded chips.
const builtIns: ChipEntry[] = [];
let loaded: ChipEntry[] = [];
const merged = () => [...builtIns, ...loaded.filter((e) => !builtIns.some((b) => b.id === e.id))].map(presented);

export function registerBuiltInChip(entry: ChipEntry) {
  const at = builtIns.findIndex((b) => b.id === entry.id);
  if (at >= 0) builtIns[at] = { ...entry, builtIn: true };
  else builtIns.push({ ...entry, builtIn: true });
  chipRegistry.set(merged());
}

export function registerChips(entries: ChipEntry[]) {
  loaded = entries;
  chipRegistry.set(merged());
}

export function setOverrides(next: { icons: Map<string, string>; tiers: Map<string, string>; beta: Map<string, boolean> }) {
  overrides.icons = next.icons;
  overrides.tiers = new Map([...next.tiers].filter(([, t]) => tiers.has(t)));
  overrides.beta = next.beta;
  chipRegistry.set(chipRegistry.get().map(presented));
}
// What is known of where the person's chips come from: whether the
// installed chips have loaded once, and the modules the company's catalogue
// offers (null until a catalogue has been read). Together they say when a
// chip that is not here now is not coming.
export const chipSources: { loaded: boolean; offered: Set<string> | null } = { loaded: false, offered: null };

const sameSet = (a: Set<string>, b: Set<string>) => a === b || (a.size === b.size && [...a].every((x) => b.has(x)));
export const enabledModules = cell<Set<string>>(new Set(), sameSet);

// A chip by its tile label first, then by the label of one of its entries.
export function chipByLabel(label: string): ChipEntry | null {
  const chips = chipRegistry.get();
  return chips.find((c) => c.label === label) ?? chips.flatMap((c) => c.entries ?? []).find((e) => e.label === label) ?? null;
}
// Pins and tiles are keyed by module id, or "{module}#{entry}" for an entry.
export const tileKey = (c: ChipEntry) => (c.entry ? `${c.entry.moduleId}#${c.entry.id}` : c.id);
export function chipByKey(key: string, among: ChipEntry[] = chipRegistry.get()): ChipEntry | null {
  const [id, entry] = key.split("#", 2);
  const chip = among.find((c) => c.id === id);
  if (!chip || entry === undefined) return chip ?? null;
  return chip.entries?.find((e) => e.entry?.id === entry) ?? null;
}
export const chipById = (id: string) => chipRegistry.get().find((c) => c.id === id) ?? null;
export const isEnabled = (id: string) => enabledModules.get().has(id);
