// Chip search per keystroke over 500 tiles: the Chips surface's word search
// (every word anywhere in label, description, subtitle, module id and
// chip label, over a lower-cased index built once per tile list and sort
// order, so a keystroke only filters) against a plain substring filter on
// the label, in the same run.
import { it } from "vitest";
import type { ChipEntry } from "../sdk/chip-registry";
import { searchIndex, searchTiles, sortTiles, tilesOf } from "../surfaces/chips/tiles";

const words = "people time away files money work review paint render export import notes board task asset shader rig".split(" ");
function fixture(n: number): ChipEntry[] {
  const out: ChipEntry[] = [];
  for (let i = 0; i < n; i++) {
    const pick = (k: number) => words[(i * 7 + k * 3) % words.length];
    out.push({ id: `chip-${i}`, label: `${pick(0)} ${pick(1)} ${i}`, subtitle: `${pick(2)} and ${pick(3)}`, order: i, View: () => null });
  }
  return out;
}

it("chip search per keystroke, 500 tiles, against a plain substring filter", () => {
  const chips = fixture(500);
  const tiles = tilesOf(chips, new Set(chips.map((c) => c.id)));
  const index = searchIndex(sortTiles(tiles, "az", {}));
  const typed = ["people time away", "render 12", "asset shader rig"];
  const keystrokes = typed.flatMap((q) => Array.from({ length: q.length }, (_, i) => q.slice(0, i + 1)));
  const rounds = 200;
  let sink = 0;
  const ours = () => {
    for (const q of keystrokes) sink += searchTiles(index, q).length;
  };
  const plain = () => {
    for (const q of keystrokes) {
      const low = q.toLowerCase();
      sink += tiles.filter((t) => t.label.toLowerCase().includes(low)).length;
    }
  };
  ours();
  plain();
  const time = (f: () => void) => {
    const t0 = performance.now();
    for (let r = 0; r < rounds; r++) f();
    return (performance.now() - t0) / (rounds * keystrokes.length);
  };
  // Alternating halves so that neither side gets the warmer machine.
  const a1 = time(ours);
  const b1 = time(plain);
  const a2 = time(ours);
  const b2 = time(plain);
  const a = (a1 + a2) / 2;
  const b = (b1 + b2) / 2;
  console.log(
    `chip search ${(a * 1000).toFixed(1)} µs per keystroke, substring filter ${(b * 1000).toFixed(1)} µs, ratio ${(a / b).toFixed(2)} (${keystrokes.length} keystrokes × ${rounds}, sink ${sink % 7})`,
  );
});
