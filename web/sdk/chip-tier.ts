// A chip's size tier: its own, else the tier a built-in chip has when its
// tile declares none. The grid shows it and the frame asks before a large
// ("giga") chip opens the first time.
import type { ChipEntry } from "./chip-registry";

const builtInTiers: Record<string, string> = { notes: "std", team: "mega", "perf-reviews": "giga", payslips: "giga", admin: "std" };
export const tierOf = (c: ChipEntry): string | null => c.tier ?? builtInTiers[c.id] ?? null;
