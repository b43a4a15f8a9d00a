// The appearance rules that need no page: the display scale and the accent
// colour raised to a readable contrast. The service beside the frame applies
// them to the document root.

export const scaleKey = "tovel.ui.scale";
export const scaleMin = 0.6;
export const scaleMax = 1.4;
export const scaleStep = 0.05;

// 0.95 in the desktop application on Windows at a device pixel ratio of at
// least 1.25, else 1.
export function defaultScale(desktop: boolean, platform: string, pixelRatio: number): number {
  return desktop && /Windows/i.test(platform) && pixelRatio >= 1.25 ? 0.95 : 1;
}

const round = (v: number) => Math.round(v / scaleStep) * scaleStep;
const tidy = (v: number) => Math.round(v * 100) / 100;

// A stored scale, or the default when absent, unreadable, off the step or
// out of range.
export function readScale(stored: string | null, fallback: number): number {
  if (stored === null || stored.trim() === "") return fallback;
  const v = Number(stored);
  if (!Number.isFinite(v) || v < scaleMin - 1e-9 || v > scaleMax + 1e-9) return fallback;
  if (Math.abs(round(v) - v) > 1e-6) return fallback;
  return tidy(round(v));
}

export function clampScale(v: number): number {
  return tidy(Math.min(scaleMax, Math.max(scaleMin, round(v))));
}

// What a key press does to the scale: Ctrl or Cmd with "=" or "+" grows it,
// with "-" shrinks it, with "0" resets it; null for any other key.
export function scaleForKey(
  e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey?: boolean },
  current: number,
  fallback: number,
): number | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (e.key === "=" || e.key === "+") return clampScale(current + scaleStep);
  if (e.key === "-" || e.key === "_") return clampScale(current - scaleStep);
  if (e.key === "0") return fallback;
  return null;
}

// The value to store: nothing when it equals the default.
export const storedScale = (v: number, fallback: number): string | null => (Math.abs(v - fallback) < 1e-9 ? null : String(v));

// ---- colour

type Rgb = [number, number, number];

export function parseHex(hex: string): Rgb | null {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(hex.trim());
  if (!m) return null;
  const h = m[1].length === 3 ? m[1].replace(/./g, (c) => c + c) : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255) as Rgb;
}

export function toHex(c: Rgb): string {
  return "#" + c.map((v) => Math.round(Math.min(1, Math.max(0, v)) * 255).toString(16).padStart(2, "0")).join("");
}

const toLinear = (v: number) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
const fromLinear = (v: number) => (v <= 0.0031308 ? v * 12.92 : 1.055 * v ** (1 / 2.4) - 0.055);

export function luminance(c: Rgb): number {
  const [r, g, b] = c.map(toLinear);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a: Rgb, b: Rgb): number {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

function toOklab(c: Rgb): Rgb {
  const [r, g, b] = c.map(toLinear);
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return [
    0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s,
  ];
}

function fromOklab([L, A, B]: Rgb): Rgb {
  const l = (L + 0.3963377774 * A + 0.2158037573 * B) ** 3;
  const m = (L - 0.1055613458 * A - 0.0638541728 * B) ** 3;
  const s = (L - 0.0894841775 * A - 1.291485548 * B) ** 3;
  const lin: Rgb = [
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
  ];
  return lin.map((v) => Math.min(1, Math.max(0, fromLinear(Math.min(1, Math.max(0, v)))))) as Rgb;
}

export const pageDark = "#111315";
export const pageLight = "#f4f3f1";
export const minContrast = 4.5;

// The accent moved along OKLab lightness (lighter on a dark page, darker on
// a light one) by bisection in 24 steps to the nearest value whose contrast
// against every background is at least 4.5; unchanged when it already is.
export function readableAccent(accent: string, backgrounds: string[]): string {
  const c = parseHex(accent);
  const bgs = backgrounds.map(parseHex).filter((b): b is Rgb => b !== null);
  if (!c || bgs.length === 0) return accent;
  // Judged on the colour as written out, so rounding to hex cannot fall
  // below the threshold.
  const ok = (x: Rgb) => bgs.every((b) => contrast(parseHex(toHex(x))!, b) >= minContrast);
  if (ok(c)) return toHex(c);
  const lab = toOklab(c);
  const lighter = luminance(bgs[0]) < 0.18;
  let near = lab[0];
  let far = lighter ? 1 : 0;
  for (let i = 0; i < 24; i++) {
    const mid = (near + far) / 2;
    if (ok(fromOklab([mid, lab[1], lab[2]]))) far = mid;
    else near = mid;
  }
  return toHex(fromOklab([far, lab[1], lab[2]]));
}

// The ink drawn on the accent: dark brown or white, whichever contrasts more.
export function inkOn(accent: string): string {
  const c = parseHex(accent);
  if (!c) return "#ffffff";
  const brown = parseHex("#21140f")!;
  return contrast(c, brown) >= contrast(c, [1, 1, 1]) ? "#21140f" : "#ffffff";
}

// The light theme's accent text checked against the surfaces it sits on,
// each mixed with the accent at 0.18.
export function accentTextLight(accent: string): string {
  const c = parseHex(accent);
  if (!c) return accent;
  const surfaces = ["#e7e5e1", "#efeeeb", "#f4f3f1", "#ffffff"].map((h) => {
    const s = parseHex(h)!;
    return toHex(s.map((v, i) => v * 0.82 + c[i] * 0.18) as Rgb);
  });
  return readableAccent(accent, surfaces);
}
