// The one-time question before a large chip (tier "giga": pay, reviews)
// opens on this device. Every way a chip opens goes through the frame's
// chip opening (the grid, a pin, Home's tiles, a link or notification), so
// it is asked there, once, whichever way the person came. The shell's own
// modules (Company Admin) are not installed chips and are not asked about.
import { useRef } from "react";
import { chipById, type ChipEntry } from "./chip-registry";
import { tierOf } from "./chip-tier";
import { useModalFocus } from "./kit/keep-focus";
import { useCell } from "./kit/use-store";
import { cell } from "../shell/cells";

const ackKey = (moduleId: string) => `tovel.giga.ack.${moduleId}`;
const moduleOf = (chip: ChipEntry) => chip.entry?.moduleId ?? chip.id;

function acknowledged(moduleId: string): boolean {
  try {
    return localStorage.getItem(ackKey(moduleId)) === "1";
  } catch {
    return false;
  }
}
function acknowledge(moduleId: string) {
  try {
    localStorage.setItem(ackKey(moduleId), "1");
  } catch {
    // a failed write asks again next time
  }
}

function isLarge(chip: ChipEntry): boolean {
  if (chip.builtIn) return false;
  const parent = chip.entry ? chipById(chip.entry.moduleId) : null;
  return tierOf(chip) === "giga" || (!!parent && !parent.builtIn && tierOf(parent) === "giga");
}

interface Ask {
  chip: ChipEntry;
  done(open: boolean): void;
}
const asking = cell<Ask | null>(null);

// Resolves true when the chip may open now: it is not large, this device
// has said yes before, or the person says yes now.
export function confirmLargeChip(chip: ChipEntry): Promise<boolean> {
  if (!isLarge(chip) || acknowledged(moduleOf(chip))) return Promise.resolve(true);
  // One question at a time: a second opening while it is asked waits for
  // nothing and opens nothing.
  if (asking.get()) return Promise.resolve(false);
  return new Promise((resolve) =>
    asking.set({
      chip,
      done(open) {
        asking.set(null);
        if (open) acknowledge(moduleOf(chip));
        resolve(open);
      },
    }),
  );
}

export function LargeChipConfirm() {
  const ask = useCell(asking);
  if (!ask) return null;
  return <LargeChipDialog key={ask.chip.id} ask={ask} />;
}

function LargeChipDialog({ ask }: { ask: Ask }) {
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, () => ask.done(false));
  const label = ask.chip.label;
  return (
    <div className="overlay overlay--top" role="presentation" onMouseDown={(e) => e.target === e.currentTarget && ask.done(false)}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="giga-title" ref={box}>
        <div className="signin__kicker">GIGA</div>
        <h2 id="giga-title">Open {label}?</h2>
        <p>GIGA chips touch pay and reviews. Actions in here always confirm before they change anything, review the details before confirming.</p>
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={() => ask.done(false)}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" data-autofocus="" onClick={() => ask.done(true)}>
            Open {label}
          </button>
        </div>
      </div>
    </div>
  );
}
