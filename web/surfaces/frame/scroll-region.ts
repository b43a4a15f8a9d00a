// Wheel routing and the hiding header. A wheel over a part of a region that
// cannot scroll (the rail, the header, a short card) would otherwise do
// nothing, because the window itself never scrolls; it is handed to the
// region's largest scrollable pane instead.
//
//   data-scroll-region   marks the region (the hub).
//   data-scroll-panes    on the region, optional: a selector for the panes
//                        that may take the wheel; without it every scrollable
//                        element inside the region is a candidate.
//   data-scroll-native   on any element: wheels over it are left alone.

type Axis = "x" | "y";

function scrollsOn(el: Element, axis: Axis): boolean {
  const extent = axis === "y" ? el.scrollHeight - el.clientHeight : el.scrollWidth - el.clientWidth;
  if (extent <= 1) return false;
  const overflow = getComputedStyle(el)[axis === "y" ? "overflowY" : "overflowX"];
  return overflow === "auto" || overflow === "scroll" || overflow === "overlay";
}

/** The pane a wheel at `target` should move, or null when the browser's own
 *  handling is right (something under the pointer scrolls, it opted out, or
 *  it is outside every region). */
export function wheelPane(target: Element, axis: Axis): Element | null {
  if (target.closest("[data-scroll-native]")) return null;
  const region = target.closest("[data-scroll-region]");
  if (!region) return null;
  for (let el: Element | null = target; el && el !== region.parentElement; el = el.parentElement) {
    if (scrollsOn(el, axis)) return null;
  }
  const selector = region.getAttribute("data-scroll-panes") || "*";
  let best: Element | null = null;
  let bestArea = 0;
  for (const el of region.querySelectorAll(selector)) {
    if (el.closest("[data-scroll-native]") || !scrollsOn(el, axis)) continue;
    const area = el.clientWidth * el.clientHeight;
    if (area > bestArea) {
      best = el;
      bestArea = area;
    }
  }
  return best;
}

function pixels(delta: number, mode: number, pane: Element, axis: Axis): number {
  if (mode === WheelEvent.DOM_DELTA_LINE) return delta * 16;
  if (mode === WheelEvent.DOM_DELTA_PAGE) return delta * (axis === "y" ? pane.clientHeight : pane.clientWidth);
  return delta;
}

function onWheel(e: WheelEvent) {
  // Ctrl+wheel zooms; another handler may already have taken the wheel.
  if (e.defaultPrevented || e.ctrlKey || !(e.target instanceof Element)) return;
  const axis: Axis = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? "x" : "y";
  const pane = wheelPane(e.target, axis);
  if (!pane) return;
  e.preventDefault();
  const delta = pixels(axis === "y" ? e.deltaY : e.deltaX, e.deltaMode, pane, axis);
  pane.scrollBy(axis === "y" ? { top: delta } : { left: delta });
}

/** Routes wheels in every region of the document; returns the undo. */
export function startWheelRouting(doc: Document = document): () => void {
  doc.addEventListener("wheel", onWheel, { passive: false });
  return () => doc.removeEventListener("wheel", onWheel);
}

/** Past this many pixels down the header may hide; above it, it always shows. */
export const headerHideAfter = 64;

/** Hides `header` while `pane` scrolls down past the threshold and shows it
 *  on any scroll up, on a pull (wheel up) at the top and when focus enters it.
 *  The header stays in the page; only its position moves. */
export function watchHeader(pane: HTMLElement, header: HTMLElement): () => void {
  // Where the pane stands is read once the new page has been drawn, not
  // while it is being put in (which would lay it out ahead of the browser);
  // until then it counts as at the top, where a new page starts.
  let last: number | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(() => {
      if (last === null) last = pane.scrollTop;
    }, 0);
  });
  const set = (hidden: boolean) => header.classList.toggle("studio-header--hidden", hidden);
  const onScroll = () => {
    const top = pane.scrollTop;
    const before = last ?? 0;
    if (top <= headerHideAfter || top < before) set(false);
    else if (top > before) set(true);
    last = top;
  };
  const onPull = (e: WheelEvent) => {
    if (e.deltaY < 0 && pane.scrollTop <= 0) set(false);
  };
  const onFocus = () => set(false);
  pane.addEventListener("scroll", onScroll, { passive: true });
  pane.addEventListener("wheel", onPull, { passive: true });
  header.addEventListener("focusin", onFocus);
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    pane.removeEventListener("scroll", onScroll);
    pane.removeEventListener("wheel", onPull);
    header.removeEventListener("focusin", onFocus);
    set(false);
  };
}
