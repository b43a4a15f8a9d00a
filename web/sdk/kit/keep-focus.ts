// A modal of the shell's own (a screen that replaces the hub) takes focus
// when it opens and keeps Tab and Shift+Tab inside itself; a dialog opened
// from inside it keeps its own, and a modal dialog drawn over it (the
// once-per-device code) holds Tab while it has focus.
import { useEffect, type RefObject } from "react";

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
