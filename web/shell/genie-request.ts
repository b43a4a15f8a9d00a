// What a chip window's opening animation starts from: the control the person
// last pressed (pointer, or Enter or Space that is not a repeat), the theme's
// colours and the motion values, or null when the window should open plainly.
import { DEFAULT_VALUES, type GenieValues } from "../src/genie-geometry";

export interface GenieRequest {
  x: number;
  y: number;
  viewWidth: number;
  colors: { bg: string; bgRgb: [number, number, number]; ink: string; muted: string; line: string };
  values: GenieValues;
}

const maxAgeMs = 1500;
let pressed: { el: Element; at: number } | null = null;
let watching = false;

// Listens on the window in the capture phase, so the press is known before
// any handler of the page acts on it.
export function startPressWatch(): void {
  if (watching) return;
  watching = true;
  const note = (e: Event) => {
    if (e.target instanceof Element) pressed = { el: e.target, at: performance.now() };
  };
  window.addEventListener("pointerdown", note, true);
  window.addEventListener(
    "keydown",
    (e) => {
      if (!e.repeat && (e.key === "Enter" || e.key === " ")) note(e);
    },
    true,
  );
}

function centreOf(el: Element): { x: number; y: number } | null {
  const r = el.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return null;
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}

function pressedPoint(): { x: number; y: number } | null {
  if (!pressed || performance.now() - pressed.at > maxAgeMs || !pressed.el.isConnected) return null;
  const control = pressed.el.closest("button, a, [role='button']") ?? pressed.el;
  // A chip's badge, else its icon: where the picture flies from.
  const icon = control.querySelector(".kit-chip-badge, svg, img");
  return centreOf(icon ?? control);
}

const fallback = { bg: "#ffffff", ink: "#111111", muted: "#666666", line: "#dddddd" };

// The colour as the page paints it: one pixel drawn and read back.
function rgbOf(colour: string): [number, number, number] {
  try {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return [0, 0, 0];
    ctx.fillStyle = colour;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
    return [r, g, b];
  } catch {
    return [0, 0, 0];
  }
}

export function genieRequest(): GenieRequest | null {
  if (window.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return null;
  const at = pressedPoint();
  if (!at) return null;
  const style = getComputedStyle(document.documentElement);
  const read = (name: keyof typeof fallback) => style.getPropertyValue(`--${name}`).trim() || fallback[name];
  const bg = read("bg");
  return {
    x: at.x,
    y: at.y,
    viewWidth: window.innerWidth,
    colors: { bg, bgRgb: rgbOf(bg), ink: read("ink"), muted: read("muted"), line: read("line") },
    values: { ...DEFAULT_VALUES, spring: { ...DEFAULT_VALUES.spring } },
  };
}
