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

// ---- canvases, fonts, backgrounds and glass

export type ThemeChoice = "light" | "dark" | "system";
export type Canvas = "charcoal" | "graphite" | "midnight" | "espresso";
export type Font = "segoe" | "grotesk" | "bricolage" | "system" | "mono";

export const accentPresets = [
  { id: "orange", label: "Orange", hex: "#ff805e" },
  { id: "blue", label: "Blue", hex: "#68b8ec" },
  { id: "teal", label: "Teal", hex: "#6bd1bd" },
  { id: "violet", label: "Violet", hex: "#b69af0" },
] as const;
export const defaultAccent = "#ff805e";

type CanvasVars = Record<"--bg" | "--sidebar" | "--rail-bg" | "--card" | "--sand" | "--chip" | "--soft" | "--bg-inset" | "--bg-popover" | "--bg-hint" | "--raised", string>;
const tone = (
  bg: string, sidebar: string, rail: string, card: string, sand: string, chip: string,
  soft: string, inset: string, popover: string, hint: string, raised: string,
): CanvasVars => ({
  "--bg": bg, "--sidebar": sidebar, "--rail-bg": rail, "--card": card, "--sand": sand, "--chip": chip,
  "--soft": soft, "--bg-inset": inset, "--bg-popover": popover, "--bg-hint": hint, "--raised": raised,
});

export const canvases: { id: Canvas; label: string; dark: CanvasVars; light: CanvasVars }[] = [
  {
    id: "charcoal",
    label: "Charcoal",
    dark: tone("#111315", "#17191c", "#141619", "#1c1f23", "#23262b", "#262a2f", "#2c3036", "#0d0f11", "#1f2226", "#181a1d", "#24272c"),
    light: tone("#f4f3f1", "#efeeeb", "#ebe9e6", "#ffffff", "#e7e5e1", "#e2e0dc", "#dcd9d4", "#ebeae7", "#ffffff", "#f0efec", "#fbfaf9"),
  },
  {
    id: "graphite",
    label: "Graphite",
    dark: tone("#16171a", "#1c1d21", "#191a1e", "#222328", "#292a30", "#2d2f35", "#34363d", "#111215", "#25272c", "#1d1e22", "#2a2c31"),
    light: tone("#f1f2f4", "#eaebee", "#e6e8eb", "#ffffff", "#e2e4e8", "#dcdfe3", "#d5d8dd", "#e8e9ec", "#ffffff", "#edeef1", "#fafbfc"),
  },
  {
    id: "midnight",
    label: "Midnight",
    dark: tone("#0e1220", "#131828", "#111524", "#182036", "#1e2740", "#222b46", "#28324f", "#0a0d18", "#1b2339", "#141a2b", "#1f2842"),
    light: tone("#eef1f8", "#e6eaf4", "#e2e6f1", "#ffffff", "#dde2ee", "#d6dcea", "#ced5e5", "#e4e8f2", "#ffffff", "#eaedf6", "#f9fafd"),
  },
  {
    id: "espresso",
    label: "Espresso",
    dark: tone("#16110e", "#1c1612", "#191410", "#231c17", "#2b221c", "#30261f", "#382d25", "#110d0a", "#261e18", "#1e1813", "#2e241d"),
    light: tone("#f6f1ec", "#f0e9e2", "#ece4dc", "#fffdfb", "#e9e0d6", "#e3d8cd", "#dccfc2", "#eee7e0", "#fffdfb", "#f3ede7", "#fcf9f6"),
  },
];

export const fonts: { id: Font; label: string; stack: string }[] = [
  { id: "segoe", label: "Segoe UI", stack: '"Segoe UI", "Segoe UI Variable", system-ui, -apple-system, "Noto Sans", sans-serif' },
  { id: "grotesk", label: "Space Grotesk", stack: '"Space Grotesk", "Segoe UI", system-ui, sans-serif' },
  { id: "bricolage", label: "Bricolage", stack: '"Bricolage Grotesque", "Segoe UI", system-ui, sans-serif' },
  { id: "system", label: "System", stack: 'system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif' },
  { id: "mono", label: "JetBrains Mono", stack: '"JetBrains Mono", "DejaVu Sans Mono", ui-monospace, monospace' },
];

export const readTheme = (v: string | null): ThemeChoice => (v === "light" || v === "dark" ? v : "system");
export const readCanvas = (v: string | null): Canvas =>
  canvases.some((c) => c.id === v) ? (v as Canvas) : "charcoal";
export const readFont = (v: string | null): Font => (fonts.some((f) => f.id === v) ? (v as Font) : "segoe");

// "default", "lamp", "none" or "bg:" and a company background id; anything
// else reads as "default".
export function readPhoto(v: string | null): string {
  if (v === "default" || v === "lamp" || v === "none") return v;
  if (v && /^bg:[A-Za-z0-9-]{1,64}$/.test(v)) return v;
  return "default";
}

export const glassDefaults = {
  map: "both",
  scale: 19,
  rimStart: 0.21,
  rimPower: 3.25,
  rimDirection: 1,
  noiseFreqX: 0.0265,
  noiseFreqY: 0.054,
  noiseOctaves: 4,
  noiseSeed: 73,
  noiseType: "fractalNoise",
  noiseMix: 0.33,
  mapSoften: 3,
  blur: 4.5,
  panelBlur: 6.5,
  saturate: 2.25,
  brightness: 0.9,
  tintDark: 44,
  tintLight: 44,
  tintPanel: 29,
  rim: 29,
  shineDark: 29,
  shineLight: 65,
  innerRim: 4,
  photoDimDark: 45,
  photoDimLight: 63,
  photoBlur: 0,
};
export type GlassTuning = typeof glassDefaults;
export type GlassNumberKey = { [K in keyof GlassTuning]: GlassTuning[K] extends number ? K : never }[keyof GlassTuning];

// The tuner's sliders: group, range, step, unit and label per value.
export const glassSliders: { key: GlassNumberKey; group: "Bend" | "Surface" | "Behind the glass"; min: number; max: number; step: number; unit?: string; label: string }[] = [
  { key: "scale", group: "Bend", min: -120, max: 120, step: 1, unit: "px", label: "Strength" },
  { key: "rimStart", group: "Bend", min: 0, max: 0.95, step: 0.01, label: "Rim starts at" },
  { key: "rimPower", group: "Bend", min: 0.3, max: 5, step: 0.05, label: "Rim curve" },
  { key: "rimDirection", group: "Bend", min: -1, max: 1, step: 0.05, label: "Direction" },
  { key: "noiseFreqX", group: "Bend", min: 0.0005, max: 0.08, step: 0.0005, label: "Frequency X" },
  { key: "noiseFreqY", group: "Bend", min: 0.0005, max: 0.08, step: 0.0005, label: "Frequency Y" },
  { key: "noiseOctaves", group: "Bend", min: 1, max: 5, step: 1, label: "Octaves" },
  { key: "noiseSeed", group: "Bend", min: 0, max: 200, step: 1, label: "Seed" },
  { key: "noiseMix", group: "Bend", min: 0, max: 1, step: 0.01, label: "Noise mix" },
  { key: "mapSoften", group: "Bend", min: 0, max: 20, step: 0.5, unit: "px", label: "Soften map" },
  { key: "blur", group: "Surface", min: 0, max: 30, step: 0.5, unit: "px", label: "Blur" },
  { key: "panelBlur", group: "Surface", min: 0, max: 40, step: 0.5, unit: "px", label: "Panel blur" },
  { key: "saturate", group: "Surface", min: 0, max: 3, step: 0.05, label: "Saturation" },
  { key: "brightness", group: "Surface", min: 0.5, max: 1.6, step: 0.01, label: "Brightness" },
  { key: "tintDark", group: "Surface", min: 0, max: 100, step: 1, unit: "%", label: "Tint · Dark" },
  { key: "tintLight", group: "Surface", min: 0, max: 100, step: 1, unit: "%", label: "Tint · Light" },
  { key: "tintPanel", group: "Surface", min: 0, max: 100, step: 1, unit: "%", label: "Tint · panels" },
  { key: "rim", group: "Surface", min: 0, max: 60, step: 1, unit: "%", label: "Edge line" },
  { key: "shineDark", group: "Surface", min: 0, max: 100, step: 1, unit: "%", label: "Top sheen · Dark" },
  { key: "shineLight", group: "Surface", min: 0, max: 100, step: 1, unit: "%", label: "Top sheen · Light" },
  { key: "innerRim", group: "Surface", min: 0, max: 40, step: 1, unit: "%", label: "Inner card outline" },
  { key: "photoDimDark", group: "Behind the glass", min: 0, max: 100, step: 1, unit: "%", label: "Photo dim · Dark" },
  { key: "photoDimLight", group: "Behind the glass", min: 0, max: 100, step: 1, unit: "%", label: "Photo dim · Light" },
  { key: "photoBlur", group: "Behind the glass", min: 0, max: 30, step: 0.5, unit: "px", label: "Photo blur" },
];

// A stored tuning read key by key: a value of another type than the
// default's keeps the default.
export function readGlassTuning(stored: string | null): GlassTuning {
  const out = { ...glassDefaults };
  let v: unknown;
  try {
    v = JSON.parse(stored ?? "null");
  } catch {
    return out;
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return out;
  for (const k of Object.keys(glassDefaults) as (keyof GlassTuning)[]) {
    const x = (v as Record<string, unknown>)[k];
    if (typeof x === typeof glassDefaults[k] && (typeof x !== "number" || Number.isFinite(x))) (out as Record<string, unknown>)[k] = x;
  }
  return out;
}

// What to store: only the values that differ from the defaults, or nothing.
export function storedGlassTuning(t: GlassTuning): string | null {
  const diff: Record<string, unknown> = {};
  for (const k of Object.keys(glassDefaults) as (keyof GlassTuning)[]) if (t[k] !== glassDefaults[k]) diff[k] = t[k];
  return Object.keys(diff).length ? JSON.stringify(diff) : null;
}

// The slider of a tuning value spans its range widened to the current value.
export const sliderSpan = (min: number, max: number, value: number) => [Math.min(min, value), Math.max(max, value)] as const;

// ---- the older appearance scheme

const oldCanvases: Record<string, { canvas: Canvas; light: boolean }> = {
  ink: { canvas: "charcoal", light: false },
  legacy: { canvas: "espresso", light: true },
  paper: { canvas: "graphite", light: true },
  mist: { canvas: "midnight", light: true },
};

// Moves the older keys to their "tovel.metro." ones (unless the older
// design was already "metro") and maps the older canvases.
export function migrateAppearance(get: (k: string) => string | null, set: (k: string, v: string | null) => void) {
  const design = get("tovel.ui.design");
  const moves: [string, string][] = [
    ["tovel.accent", "tovel.metro.accent"],
    ["tovel.background", "tovel.metro.background"],
    ["tovel.ui.font", "tovel.metro.font"],
  ];
  for (const [from, to] of moves) {
    const v = get(from);
    if (v === null) continue;
    if (design !== "metro" && get(to) === null) set(to, v);
    set(from, null);
  }
  if (design !== null) set("tovel.ui.design", null);
  const bg = get("tovel.metro.background");
  const old = bg !== null ? oldCanvases[bg] : undefined;
  if (old) {
    set("tovel.metro.background", old.canvas === "charcoal" ? null : old.canvas);
    if (old.light && get("tovel.metro.theme") === null) set("tovel.metro.theme", "light");
  }
}

// ---- the company's appearance

export interface CompanyAppearance {
  backgrounds: { id: string; label: string; path: string }[];
  light: string | null;
  dark: string | null;
  normal_light: string | null;
  normal_dark: string | null;
  light_until: string | null;
  dark_until: string | null;
  revision: number;
  company: { mode: string | null; light: string | null; dark: string | null; revision: number } | null;
}

const str = (v: unknown) => (typeof v === "string" && v ? v : null);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);

export function readCompanyAppearance(v: unknown): CompanyAppearance | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  const c = r.company && typeof r.company === "object" ? (r.company as Record<string, unknown>) : null;
  return {
    backgrounds: (Array.isArray(r.backgrounds) ? r.backgrounds : [])
      .filter((b): b is Record<string, unknown> => !!b && typeof b === "object")
      .map((b) => ({ id: String(b.id ?? ""), label: String(b.label ?? b.id ?? ""), path: String(b.path ?? "") }))
      .filter((b) => /^[A-Za-z0-9-]{1,64}$/.test(b.id)),
    light: str(r.light),
    dark: str(r.dark),
    normal_light: str(r.normal_light),
    normal_dark: str(r.normal_dark),
    light_until: str(r.light_until),
    dark_until: str(r.dark_until),
    revision: num(r.revision),
    company: c ? { mode: str(c.mode), light: str(c.light), dark: str(c.dark), revision: num(c.revision) } : null,
  };
}

const isHex = (v: string | null): v is string => !!v && /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(v);

// What the "default" background shows: the company colour, the company's
// images (their usual ones once a seasonal one ran out), or the lamp photo.
export type PhotoPlan =
  | { kind: "colour"; light: string; dark: string }
  | { kind: "photo"; light: string; dark: string }
  | { kind: "lamp" }
  | { kind: "none" };

export function planDefaultBackground(a: CompanyAppearance | null, now: number): PhotoPlan {
  if (!a) return { kind: "lamp" };
  const c = a.company;
  if (c && c.mode === "colour" && isHex(c.light) && isHex(c.dark)) return { kind: "colour", light: c.light, dark: c.dark };
  const passed = (t: string | null) => t !== null && Date.parse(t) <= now;
  const light = passed(a.light_until) ? a.normal_light : a.light;
  const dark = passed(a.dark_until) ? a.normal_dark : a.dark;
  if (light || dark) return { kind: "photo", light: (light ?? dark)!, dark: (dark ?? light)! };
  return { kind: "lamp" };
}

// The earliest seasonal end still ahead, when the background must change.
export function nextBackgroundChange(a: CompanyAppearance | null, now: number): number | null {
  if (!a) return null;
  const ahead = [a.light_until, a.dark_until].map((t) => (t ? Date.parse(t) : NaN)).filter((t) => Number.isFinite(t) && t > now);
  return ahead.length ? Math.min(...ahead) : null;
}

// Whether the company's or the catalogue's revision grew past what this
// device saw, and the record to keep from now on.
export function seenRevision(
  stored: string | null,
  orgId: string,
  a: CompanyAppearance,
): { grew: boolean; next: { p: number; c: Record<string, number> } } {
  let seen: { p: number; c: Record<string, number> } = { p: 0, c: {} };
  let known = false;
  try {
    const v = JSON.parse(stored ?? "null");
    if (v && typeof v === "object") {
      known = true;
      seen = { p: num(v.p), c: v.c && typeof v.c === "object" ? { ...v.c } : {} };
    }
  } catch {
    // unreadable: seen nothing
  }
  const companyRev = a.company?.revision ?? 0;
  const grew = known && (a.revision > seen.p || companyRev > num(seen.c[orgId]));
  return {
    grew,
    next: { p: Math.max(seen.p, a.revision), c: { ...seen.c, [orgId]: Math.max(num(seen.c[orgId]), companyRev) } },
  };
}
