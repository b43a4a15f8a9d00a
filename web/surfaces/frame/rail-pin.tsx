// A pinned chip on the rail: click opens it; press and hold lifts it so it
// can be dragged among the pins (moving first cancels the hold); a right
// click (or the context-menu key, or Shift+F10) offers opening it in a
// window and unpinning, as a menu the keyboard can use.
import { useCallback, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { createPortal } from "react-dom";
import { tileKey, type ChipEntry } from "../../sdk/chip-registry";
import { opensContextMenu, useMenuFocus } from "../../sdk/kit/menu-focus";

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
  // The menu is drawn on the page beside the pin: the rail clips what
  // overflows it.
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const press = useRef<{ x: number; y: number; timer: ReturnType<typeof setTimeout> | null; dragged: boolean } | null>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  useMenuFocus(!!menu, closeMenu, button, list);
  const openMenu = () => {
    const r = button.current?.getBoundingClientRect();
    if (r) setMenu({ left: r.right + 8, top: r.top });
  };
  const pick = (f: () => void) => () => {
    setMenu(null);
    f();
  };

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
        ref={button}
        aria-haspopup="menu"
        aria-expanded={!!menu}
        onContextMenu={(e) => {
          e.preventDefault();
          openMenu();
        }}
        onKeyDown={(e) => {
          if (opensContextMenu(e)) {
            e.preventDefault();
            openMenu();
            return;
          }
          if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
            e.preventDefault();
            p.onMoveBy(e.key === "ArrowUp" ? -1 : 1);
          }
        }}
        data-usage="rail.pin"
      >
        {p.chip.label}
      </button>
      {menu &&
        createPortal(
          <div className="profile-menu__popover" role="menu" aria-label="Pinned chip" ref={list} style={{ position: "fixed", left: menu.left, top: menu.top }}>
            {p.canOpenInWindow && (
              <button type="button" role="menuitem" className="profile-menu__item" onClick={pick(p.onOpenInWindow)}>
                Open in new window
              </button>
            )}
            <button type="button" role="menuitem" className="profile-menu__item" onClick={pick(p.onUnpin)}>
              Unpin from Sidebar
            </button>
          </div>,
          document.body,
        )}
    </span>
  );
}
