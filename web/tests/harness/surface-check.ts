// What a person sees on one view, checked in the page: axe's serious and
// critical findings, visible text clipped by its own box or an ancestor
// that hides overflow, visible text boxes that overlap, controls outside
// their card, dialogs past the window, cut avatars, and whether the rail
// stays put while the content pane scrolls. A screenshot of every checked
// view goes to the build's test-logs folder for a person to look at.
import { AxeBuilder } from "@axe-core/playwright";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { isAbsolute, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import type { WebKitPage } from "./webkit";

export interface TextFault {
  // Text cut or overlapping; or the layout's own faults: a control outside
  // the card it sits in, a dialog past the window's edges, an avatar cut.
  kind: "clipped" | "overlap" | "spills" | "dialog" | "cut";
  text: string;
  other?: string;
  where: string;
}

export interface ViewReport {
  axe: { id: string; impact: string; help: string; targets: string[] }[];
  text: TextFault[];
}

// The folder scripts/test keeps its logs in: TOVEL_BUILD_DIR (relative to
// the repository) or build/, then test-logs/surfaces.
export function screenshotDir(): string {
  const root = fileURLToPath(new URL("../../..", import.meta.url));
  const set = process.env.TOVEL_BUILD_DIR;
  const build = set ? (isAbsolute(set) ? set : resolve(root, set)) : join(root, "build");
  const dir = join(build, "test-logs", "surfaces");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// axe's serious and critical findings, from either engine's run.
export function seriousFindings(violations: { id: string; impact?: string | null; help: string; nodes: { target: unknown[] }[] }[]): ViewReport["axe"] {
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => ({ id: v.id, impact: v.impact ?? "", help: v.help, targets: v.nodes.map((n) => n.target.join(" ")) }));
}

export async function axeFindings(page: Page): Promise<ViewReport["axe"]> {
  // Playwright's own Page type and playwright-core's are the same object.
  const result = await new AxeBuilder({ page: page as never }).analyze();
  return seriousFindings(result.violations);
}

// The checks below run in the page. Each is one plain function that uses
// nothing from outside its own body, so any driver can send its source:
// Chromium through playwright's evaluate, WebKitGTK through WebDriver's
// execute (tests/harness/webkit.ts). One copy serves both engines.

// Each text node with visible characters is measured by its line boxes; a
// line box counts as visible when a point of it hits the text's own element
// (so text under a dialog or a toast is left out).
export function textFaultsInPage(): TextFault[] {
  const faults: { kind: "clipped" | "overlap"; text: string; other?: string; where: string }[] = [];
  const path = (el: Element) => {
    const parts: string[] = [];
    for (let e: Element | null = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
      const cls = typeof e.className === "string" && e.className.trim() ? `.${e.className.trim().split(/\s+/)[0]}` : "";
      parts.unshift(`${e.tagName.toLowerCase()}${cls}`);
    }
    return parts.join(" > ");
  };
  // Screen-reader-only text and texts inside closed or hidden parts are
  // not seen by anyone.
  const unseen = (el: Element) => {
    for (let e: Element | null = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.visibility === "hidden" || s.display === "none" || Number(s.opacity) === 0) return true;
      const r = e.getBoundingClientRect();
      if (r.width <= 1 || r.height <= 1) return true;
      if (s.clip && s.clip !== "auto") return true;
      if (s.clipPath && s.clipPath !== "none" && s.position === "absolute") return true;
    }
    return false;
  };
  const hits = (el: Element, r: DOMRect) => {
    const pts: [number, number][] = [
      [r.left + r.width / 2, r.top + r.height / 2],
      [r.left + Math.min(3, r.width / 2), r.top + r.height / 2],
      [r.right - Math.min(3, r.width / 2), r.top + r.height / 2],
    ];
    return pts.some(([x, y]) => {
      if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return false;
      const at = document.elementFromPoint(x, y);
      return !!at && (at === el || el.contains(at) || at.contains(el));
    });
  };
  const clipsOverflow = (v: string) => v === "hidden" || v === "clip";
  // Paint containment cuts what overflows a box while its overflow still
  // reads "visible": `contain: paint` (also in "content" and "strict") and
  // `content-visibility` other than visible (which list cards use).
  const paintContained = (s: CSSStyleDeclaration) =>
    /\b(paint|content|strict)\b/.test(s.contain || "") || ((s as CSSStyleDeclaration & { contentVisibility?: string }).contentVisibility ?? "visible") !== "visible";
  // A layer is what a text is drawn in: the page, or the nearest fixed
  // box (a dialog, a popover, a toast). Texts are compared within a layer;
  // a popover over the page is meant to cover it.
  const layerOf = (el: Element): Element | null => {
    for (let e: Element | null = el; e; e = e.parentElement) if (getComputedStyle(e).position === "fixed" || e.matches("dialog,[role=dialog],[popover]")) return e;
    return null;
  };
  const lines: { el: Element; text: string; r: DOMRect; layer: Element | null }[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const checkedBoxes = new Set<Element>();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = (n.textContent ?? "").trim();
    const el = n.parentElement;
    // Toasts come and go over whatever is there.
    if (!text || !el || el.closest("script,style,noscript,svg,canvas,.toasts")) continue;
    if (unseen(el)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
    const seen = rects.filter((r) => hits(el, r));
    if (!seen.length) continue;
    // Its own box: text that does not fit a box that hides its overflow
    // (an ellipsis included) is cut.
    if (!checkedBoxes.has(el)) {
      checkedBoxes.add(el);
      const s = getComputedStyle(el);
      const cutX = (clipsOverflow(s.overflowX) || paintContained(s)) && el.scrollWidth > el.clientWidth + 1;
      const cutY = (clipsOverflow(s.overflowY) || paintContained(s)) && el.scrollHeight > el.clientHeight + 1;
      if (cutX || cutY) faults.push({ kind: "clipped", text, where: path(el) });
    }
    // An ancestor that hides overflow and cuts part of a line.
    outer: for (const r of seen) {
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const s = getComputedStyle(a);
        // Past a scroll container the text is scrolled away, not cut.
        if (/(auto|scroll)/.test(s.overflowX + s.overflowY)) break;
        const box = a.getBoundingClientRect();
        const contained = paintContained(s);
        const cutX = (clipsOverflow(s.overflowX) || contained) && (r.left < box.left - 1 || r.right > box.right + 1);
        const cutY = (clipsOverflow(s.overflowY) || contained) && (r.top < box.top - 1 || r.bottom > box.bottom + 1);
        if (cutX || cutY) {
          faults.push({ kind: "clipped", text, where: `${path(el)} in ${path(a)}` });
          break outer;
        }
      }
    }
    const layer = layerOf(el);
    for (const r of seen) lines.push({ el, text, r, layer });
  }
  // Form controls draw their own text (a picker's choice, a field's
  // value): their boxes take part in the overlap check too.
  for (const el of document.querySelectorAll("select, input:not([type=checkbox]):not([type=radio]):not([type=hidden]), textarea")) {
    if (unseen(el)) continue;
    const r = el.getBoundingClientRect();
    if (!hits(el, r)) continue;
    const c = el as HTMLInputElement;
    lines.push({ el, text: `[${el.getAttribute("aria-label") || c.value || c.placeholder || el.tagName.toLowerCase()}]`, r, layer: layerOf(el) });
  }
  // Two texts overlap when their line boxes share a real area: more than
  // 2 px across and more than 40% of the lower line's height.
  for (let i = 0; i < lines.length; i++) {
    for (let j = i + 1; j < lines.length; j++) {
      const a = lines[i];
      const b = lines[j];
      if (a.el === b.el || a.layer !== b.layer) continue;
      const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (w > 2 && h > 0.4 * Math.min(a.r.height, b.r.height)) {
        faults.push({ kind: "overlap", text: a.text, other: b.text, where: `${path(a.el)} / ${path(b.el)}` });
      }
    }
  }
  return faults;
}

export function textFaults(page: Page): Promise<TextFault[]> {
  return page.evaluate(textFaultsInPage);
}

// The layout's own faults, plain like the text check: a visible control
// that reaches past the card it sits in (the nearest box drawn with a
// border all round and rounded corners, short of a scroll container or a
// layer); a dialog that does not fit the window; an avatar (with the ring
// its shadow draws) cut by a box that hides or scrolls its overflow.
export function layoutFaultsInPage(): TextFault[] {
  const faults: { kind: "spills" | "dialog" | "cut"; text: string; other?: string; where: string }[] = [];
  const path = (el: Element) => {
    const parts: string[] = [];
    for (let e: Element | null = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
      const cls = typeof e.className === "string" && e.className.trim() ? `.${e.className.trim().split(/\s+/)[0]}` : "";
      parts.unshift(`${e.tagName.toLowerCase()}${cls}`);
    }
    return parts.join(" > ");
  };
  const unseen = (el: Element) => {
    for (let e: Element | null = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.visibility === "hidden" || s.display === "none" || Number(s.opacity) === 0) return true;
      const r = e.getBoundingClientRect();
      if (r.width <= 1 || r.height <= 1) return true;
      if (s.clip && s.clip !== "auto") return true;
      if (s.clipPath && s.clipPath !== "none" && s.position === "absolute") return true;
    }
    return false;
  };
  const name = (el: Element) => (el.getAttribute("aria-label") || (el as HTMLInputElement).placeholder || el.textContent || el.tagName.toLowerCase()).trim().slice(0, 60);
  const scrolls = (s: CSSStyleDeclaration) => /(auto|scroll)/.test(s.overflowX + s.overflowY);
  const layer = (e: Element, s: CSSStyleDeclaration) => s.position === "fixed" || e.matches("dialog,[role=dialog],[role=alertdialog],[popover]");
  const drawn = (s: CSSStyleDeclaration) =>
    (["Top", "Right", "Bottom", "Left"] as const).every((side) => parseFloat(s.getPropertyValue(`border-${side.toLowerCase()}-width`)) > 0 && s.getPropertyValue(`border-${side.toLowerCase()}-style`) !== "none") &&
    parseFloat(s.borderTopLeftRadius) > 0;
  for (const el of document.querySelectorAll("button, input:not([type=hidden]), select, textarea, a[href], [role=button]")) {
    if (el.closest(".toasts") || unseen(el)) continue;
    const r = el.getBoundingClientRect();
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (scrolls(s) || layer(a, s)) break;
      if (!drawn(s)) continue;
      const box = a.getBoundingClientRect();
      if (r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1) {
        faults.push({ kind: "spills", text: name(el), other: name(a.querySelector("h1,h2,h3,h4,strong,legend") ?? a), where: `${path(el)} out of ${path(a)}` });
      }
      break;
    }
  }
  for (const d of document.querySelectorAll("dialog[open], [role=dialog], [role=alertdialog]")) {
    if (unseen(d)) continue;
    const r = d.getBoundingClientRect();
    if (r.top < -1 || r.left < -1 || r.bottom > innerHeight + 1 || r.right > innerWidth + 1) {
      faults.push({ kind: "dialog", text: name(d.querySelector("h1,h2,h3,[slot=title]") ?? d), where: `${path(d)}: ${Math.round(r.width)}×${Math.round(r.height)} at ${Math.round(r.left)},${Math.round(r.top)} in ${innerWidth}×${innerHeight}` });
    }
  }
  // How far a box's shadows reach past it (a presence ring is a spread).
  const reach = (shadow: string) => {
    if (!shadow || shadow === "none") return 0;
    let most = 0;
    for (const one of shadow.replace(/rgba?\([^)]*\)/g, "").split(",")) {
      if (/inset/.test(one)) continue;
      const [x = 0, y = 0, blur = 0, spread = 0] = (one.match(/-?[\d.]+px/g) ?? []).map(parseFloat);
      most = Math.max(most, Math.max(Math.abs(x), Math.abs(y)) + blur + spread);
    }
    return most;
  };
  for (const el of document.querySelectorAll('[class*="avatar"]')) {
    if (unseen(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width > 200 || r.height > 200) continue; // a row or a cover, not an avatar
    const out = reach(getComputedStyle(el).boxShadow);
    const e = { left: r.left - out, right: r.right + out, top: r.top - out, bottom: r.bottom + out };
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      const scroller = scrolls(s);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") {
        const b = a.getBoundingClientRect();
        const inner = { left: b.left + a.clientLeft, top: b.top + a.clientTop, right: b.left + a.clientLeft + a.clientWidth, bottom: b.top + a.clientTop + a.clientHeight };
        const x = s.overflowX !== "visible" && ((e.left < inner.left - 0.5 && a.scrollLeft === 0) || (!scroller && e.right > inner.right + 0.5));
        const y = s.overflowY !== "visible" && ((e.top < inner.top - 0.5 && a.scrollTop === 0) || (!scroller && e.bottom > inner.bottom + 0.5));
        if (x || y) {
          faults.push({ kind: "cut", text: name(el), where: `${path(el)} in ${path(a)}` });
          break;
        }
      }
      if (scroller || layer(a, s)) break;
    }
  }
  return faults;
}

// The rail before and after the content pane (and the page) scrolled to its
// end: it must not move, must fill the window's height, and its first and
// last controls must stay on screen.
export async function railStaysPutInPage(): Promise<string | null> {
  const rail = document.querySelector(".os-rail");
  if (!rail) return null;
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const before = rail.getBoundingClientRect();
  const panes = [document.scrollingElement, ...document.querySelectorAll(".hub__content, .hub__content *")].filter(
    (e): e is Element => !!e && e.scrollHeight > e.clientHeight + 1 && /(auto|scroll)/.test(getComputedStyle(e).overflowY + (e === document.scrollingElement ? "auto" : "")),
  );
  for (const p of panes) p.scrollTop = p.scrollHeight;
  await frame();
  const after = rail.getBoundingClientRect();
  const buttons = [...rail.querySelectorAll("button")].filter((b) => b.getBoundingClientRect().height > 0);
  const off = buttons.filter((b) => {
    const r = b.getBoundingClientRect();
    return r.bottom <= 0 || r.top >= innerHeight;
  });
  for (const p of panes) p.scrollTop = 0;
  await frame();
  if (Math.abs(after.top - before.top) > 0.5) return `the rail moved from ${before.top} to ${after.top} as the content scrolled`;
  if (after.top > 0.5 || after.bottom < innerHeight - 0.5) return `the rail spans ${after.top}–${after.bottom} of a ${innerHeight} px window`;
  if (off.length) return `rail controls off screen: ${off.map((b) => b.getAttribute("aria-label") || b.textContent).join(", ")}`;
  return null;
}

export function railStaysPut(page: Page): Promise<string | null> {
  return page.evaluate(railStaysPutInPage);
}

// The whole check of one view, with its screenshot saved under `name`.
export async function checkView(page: Page, name: string): Promise<ViewReport & { rail: string | null }> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: join(screenshotDir(), `${name.replace(/[^A-Za-z0-9._-]+/g, "-")}.png`) });
  const [axe, text, layout, rail] = [await axeFindings(page), await textFaults(page), await page.evaluate(layoutFaultsInPage), await railStaysPut(page)];
  return { axe, text: [...text, ...layout], rail };
}

// axe-core's own build, for engines without a playwright page: the same
// 4.14.1 that @axe-core/playwright runs in Chromium.
let axeSource: string | null = null;
const axeScript = () => (axeSource ??= readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8"));

// The same whole check in WebKitGTK (tests/harness/webkit.ts): axe-core put
// into the page, then the same page-side checks as above; the screenshot
// is saved as "webkit-{name}.png" unless `name` is null.
export async function checkWebKitView(page: WebKitPage, name: string | null): Promise<ViewReport & { rail: string | null }> {
  await page.run("return document.fonts.ready.then(() => null);");
  if (name !== null) await page.screenshot(join(screenshotDir(), `webkit-${name.replace(/[^A-Za-z0-9._-]+/g, "-")}.png`));
  if (!(await page.run<boolean>("return typeof window.axe === 'object';"))) await page.run(`${axeScript()}\nreturn null;`);
  const violations = await page.run<Parameters<typeof seriousFindings>[0]>(
    `return axe.run(document, { resultTypes: ["violations"] }).then((r) => r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => ({ target: n.target })) })));`,
  );
  const text = [...(await page.evaluate(textFaultsInPage)), ...(await page.evaluate(layoutFaultsInPage))];
  const rail = await page.evaluate(railStaysPutInPage);
  return { axe: seriousFindings(violations), text, rail };
}
