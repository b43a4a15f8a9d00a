// Arrow keys in the tile grid: left and right step through the tiles in
// order; up and down go to the next row's tile nearest in column, whatever
// widths the tiles wrap to.

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}
export type GridKey = "ArrowLeft" | "ArrowRight" | "ArrowUp" | "ArrowDown" | "Home" | "End";

// The index to move to, or null when there is none that way (ArrowUp from
// the top row then goes back to the search field).
export function nextTile(boxes: Box[], from: number, key: GridKey): number | null {
  const n = boxes.length;
  if (!n) return null;
  if (key === "Home") return 0;
  if (key === "End") return n - 1;
  if (key === "ArrowLeft") return from > 0 ? from - 1 : null;
  if (key === "ArrowRight") return from < n - 1 ? from + 1 : null;
  const here = boxes[from];
  if (!here) return null;
  const cx = here.x + here.width / 2;
  const cy = here.y + here.height / 2;
  const down = key === "ArrowDown";
  let best: number | null = null;
  let bestDy = Infinity;
  let bestDx = Infinity;
  for (let i = 0; i < n; i++) {
    if (i === from) continue;
    const b = boxes[i];
    const dy = (b.y + b.height / 2 - cy) * (down ? 1 : -1);
    // At least half a tile away in the direction of travel.
    if (dy < here.height / 2) continue;
    const dx = Math.abs(b.x + b.width / 2 - cx);
    const nearer = dy < bestDy - 4 || (Math.abs(dy - bestDy) <= 4 && dx < bestDx);
    if (nearer) {
      best = i;
      bestDy = Math.min(dy, bestDy);
      bestDx = dx;
    }
  }
  return best;
}
