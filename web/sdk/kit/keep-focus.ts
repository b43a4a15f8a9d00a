// A modal of the shell's own (a screen that replaces the hub) takes focus
// when it opens and keeps Tab and Shift+Tab inside itself; a dialog opened
// from inside it keeps its own, and a modal dialog drawn over it (the
// once-per-device code) holds Tab while it has focus.
import { useEffect, useRef, type RefObject } from "react";

const focusable = 'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function useKeepFocus(ref: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    if (!box.contains(document.activeElement)) {
      if (!box.hasAttribute("tabindex")) box.tabIndex = -1;
      box.focus();
    }
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const at = document.activeElement;
      // Inside a dialog of its own within the box: that one decides. A
      // modal dialog drawn over the box keeps Tab inside itself instead.
      const owner = at instanceof Element ? at.closest('[role="dialog"], [role="alertdialog"]') : null;
      if (owner && owner !== box && box.contains(owner)) return;
      const over = owner && owner !== box && owner.getAttribute("aria-modal") === "true" ? (owner as HTMLElement) : null;
      const scope = over ?? box;
      const all = Array.from(scope.querySelectorAll<HTMLElement>(focusable)).filter((el) => el.getClientRects().length > 0);
      if (!all.length) {
        e.preventDefault();
        return;
      }
      const first = all[0];
      const last = all[all.length - 1];
      if (!scope.contains(at)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (e.shiftKey && (at === first || at === scope)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && at === last) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", key, true);
    return () => document.removeEventListener("keydown", key, true);
  }, [ref]);
}

const shown = (el: HTMLElement) => el.getClientRects().length > 0;

// A dialog drawn over the page (a question before something happens): it
// takes focus (its autofocus control, else its first), keeps Tab inside
// itself, answers Escape with `onEscape` (null: Escape does nothing) and,
// once it closes, gives focus back to where it was. Only the topmost such
// dialog hears the keys, so a second one opened over it takes them over.
const openModals: HTMLElement[] = [];
export function useModalFocus(ref: RefObject<HTMLElement | null>, onEscape: (() => void) | null) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openModals.push(box);
    if (!box.contains(document.activeElement)) {
      const first = box.querySelector<HTMLElement>("[autofocus], [data-autofocus]") ?? Array.from(box.querySelectorAll<HTMLElement>(focusable)).find(shown);
      if (first) first.focus();
      else {
        if (!box.hasAttribute("tabindex")) box.tabIndex = -1;
        box.focus();
      }
    }
    const key = (e: KeyboardEvent) => {
      if (openModals[openModals.length - 1] !== box) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        escape.current?.();
        return;
      }
      // A screen underneath that keeps focus may have moved it already.
      if (e.key !== "Tab" || e.defaultPrevented) return;
      const all = Array.from(box.querySelectorAll<HTMLElement>(focusable)).filter(shown);
      const at = document.activeElement as HTMLElement | null;
      e.preventDefault();
      e.stopPropagation();
      if (!all.length) return;
      const i = at ? all.indexOf(at) : -1;
      const next = e.shiftKey ? (i <= 0 ? all.length - 1 : i - 1) : i < 0 || i === all.length - 1 ? 0 : i + 1;
      all[next].focus();
    };
    document.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("keydown", key, true);
      const i = openModals.indexOf(box);
      if (i >= 0) openModals.splice(i, 1);
      // Focus goes back unless the person has already moved it elsewhere.
      const now = document.activeElement;
      if (before?.isConnected && (!now || now === document.body || box.contains(now))) before.focus();
    };
  }, [ref]);
}
