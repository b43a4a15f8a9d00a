// A menu of the shell's own (a popup list of buttons with role "menuitem")
// as the keyboard expects it: opening moves focus to its first item, the
// arrow keys, Home and End move among the items, Escape closes it and gives
// focus back to the button that opened it, Tab closes it and moves on from
// that button, and a press outside closes it where the press was.
import { useEffect, useRef, type RefObject } from "react";

const itemSelector = '[role="menuitem"]:not(:disabled), [role="menuitemradio"]:not(:disabled), [role="menuitemcheckbox"]:not(:disabled)';

export function useMenuFocus(
  open: boolean,
  close: () => void,
  trigger: RefObject<HTMLElement | null>,
  menu: RefObject<HTMLElement | null>,
) {
  const shut = useRef(close);
  shut.current = close;
  useEffect(() => {
    if (!open) return;
    const items = () => Array.from(menu.current?.querySelectorAll<HTMLElement>(itemSelector) ?? []);
    // Drawn in this commit (a portal too): the first item takes focus.
    items()[0]?.focus();
    const inside = (t: EventTarget | null) => t instanceof Node && (!!menu.current?.contains(t) || !!trigger.current?.contains(t));
    const key = (e: KeyboardEvent) => {
      if (!inside(e.target)) return;
      const list = items();
      const at = list.indexOf(document.activeElement as HTMLElement);
      let next: number | null = null;
      if (e.key === "ArrowDown") next = at < 0 || at === list.length - 1 ? 0 : at + 1;
      else if (e.key === "ArrowUp") next = at <= 0 ? list.length - 1 : at - 1;
      else if (e.key === "Home") next = 0;
      else if (e.key === "End") next = list.length - 1;
      else if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        trigger.current?.focus();
        shut.current();
        return;
      } else if (e.key === "Tab") {
        // Focus is put on the button before the browser moves it on.
        trigger.current?.focus();
        shut.current();
        return;
      }
      if (next === null || !list.length) return;
      e.preventDefault();
      e.stopPropagation();
      list[next].focus();
    };
    const away = (e: PointerEvent) => {
      if (!inside(e.target)) shut.current();
    };
    document.addEventListener("keydown", key, true);
    document.addEventListener("pointerdown", away, true);
    return () => {
      document.removeEventListener("keydown", key, true);
      document.removeEventListener("pointerdown", away, true);
      // Closed by picking an item (its button is gone with the menu): focus
      // goes back to the menu's button rather than to the page.
      const now = document.activeElement;
      if (!now || now === document.body || menu.current?.contains(now)) trigger.current?.focus();
    };
  }, [open, trigger, menu]);
}

// Keys that open a context menu from the keyboard.
export const opensContextMenu = (e: { key: string; shiftKey: boolean }) => e.key === "ContextMenu" || (e.shiftKey && e.key === "F10");
