// A pinned chip on the rail: click opens it; press and hold lifts it so it
// can be dragged among the pins (moving first cancels the hold); a right
// click offers opening it in a window and unpinning.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { tileKey, type ChipEntry } from "../../sdk/chip-registry";

const holdMs = 350;
const slopPx = 6;

export interface RailPinProps {
  chip: ChipEntry;
  current: boolean;
  canOpenInWindow: boolean;
  onOpen(): void;
  onOpenInWindow(): void;
  onUnpin(): void;
  onMoveBy(delta: number): void;
  // Where a lifted pin would land for a pointer at clientY.
  onDragTo(clientY: number): void;
  onDrop(): void;
}

export function RailPin(p: RailPinProps) {
  const [lifted, setLifted] = useState(false);
  const [menu, setMenu] = useState(false);
  const press = useRef<{ x: number; y: number; timer: ReturnType<typeof setTimeout> | null; dragged: boolean } | null>(null);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(false);
    window.addEventListener("click", close);
    window.addEventListener("keydown", close);
    return () => {
      window.removeEventListener("click", close);
      window.removeEventListener("keydown", close);
    };
  }, [menu]);

  const down = (e: ReactPointerEvent<HTMLButtonElement>) => {
    if (e.button !== 0) return;
    const target = e.currentTarget;
    const start = { x: e.clientX, y: e.clientY, timer: null as ReturnType<typeof setTimeout> | null, dragged: false };
    start.timer = setTimeout(() => {
      start.timer = null;
      start.dragged = true;
      try {
        target.setPointerCapture(e.pointerId);
      } catch {
        // the pointer is already gone
      }
      setLifted(true);
    }, holdMs);
    press.current = start;
  };
  const move = (e: ReactPointerEvent<HTMLButtonElement>) => {
    const s = press.current;
    if (!s) return;
    if (s.timer && Math.hypot(e.clientX - s.x, e.clientY - s.y) > slopPx) {
      clearTimeout(s.timer);
      s.timer = null;
    }
    if (s.dragged) p.onDragTo(e.clientY);
  };
  const up = () => {
    const s = press.current;
    if (s?.timer) clearTimeout(s.timer);
    if (s?.dragged) {
      setLifted(false);
      p.onDrop();
    }
  };

  return (
    <span className="os-rail__pinWrap">
      <button
        type="button"
        className={`os-rail__item os-rail__pin${lifted ? " os-rail__pin--lifted" : ""}`}
        data-pin={tileKey(p.chip)}
        title={`${p.chip.label} — pinned; hold and drag to move, right-click for more`}
        aria-current={p.current ? "page" : undefined}
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={up}
        onClick={(e) => {
          // A drag ends without opening the chip.
          if (press.current?.dragged) {
            e.preventDefault();
            press.current = null;
            return;
          }
          press.current = null;
          p.onOpen();
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu(true);
        }}
        onKeyDown={(e) => {
          if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
            e.preventDefault();
            p.onMoveBy(e.key === "ArrowUp" ? -1 : 1);
          }
        }}
        data-usage="rail.pin"
      >
        {p.chip.label}
      </button>
      {menu && (
        <div className="profile-menu__popover" role="menu" aria-label="Pinned chip">
          {p.canOpenInWindow && (
            <button type="button" role="menuitem" className="profile-menu__item" onClick={p.onOpenInWindow}>
              Open in new window
            </button>
          )}
          <button type="button" role="menuitem" className="profile-menu__item" onClick={p.onUnpin}>
            Unpin from Sidebar
          </button>
        </div>
      )}
    </span>
  );
}
