// The pure side of the overlay's "genie" effect: reading a play request,
// the strip geometry for a progress p, the spring that drives an opening
// and the easing of a closing. Nothing here touches the page, so all of it
// can be checked with plain numbers.

export interface Point {
  x: number;
  y: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface SpringValues {
  stiffness: number;
  damping: number;
  mass: number;
}

export interface GenieValues {
  slices: number;
  neckPx: number;
  reach: number;
  curve: number;
  lead: number;
  delayMs: number;
  fadeInMs: number;
  spring: SpringValues;
  closeMs: number;
}

export interface GenieColors {
  bg: string;
  ink: string;
  muted: string;
  line: string;
}

export interface GeniePlay {
  id: number;
  closing: boolean;
  title: string;
  source: Point;
  target: Rect;
  colors: GenieColors;
  values: GenieValues;
}

/** Where the picture starts and where it lands, in the coordinates the geometry is computed in. */
export interface Scene {
  source: Point;
  target: Rect;
}

/** The 2D transform matrix (a, b, c, d, e, f) of one strip. */
export type Matrix = [number, number, number, number, number, number];

export const DEFAULT_VALUES: GenieValues = {
  slices: 37,
  neckPx: 6,
  reach: 0.43,
  curve: 2.6,
  lead: 3,
  delayMs: 5,
  fadeInMs: 120,
  spring: { stiffness: 170, damping: 22, mass: 1 },
  closeMs: 370,
};

// The shell's own defaults, used when a colour is missing from a request.
const DEFAULT_COLORS: GenieColors = { bg: "#ffffff", ink: "#111111", muted: "#666666", line: "#dddddd" };

export function clamp(t: number): number {
  return Math.min(1, Math.max(0, t));
}

export function smooth(t: number): number {
  return t * t * (3 - 2 * t);
}

export function stripCount(slices: number): number {
  const n = Math.round(slices);
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// A value outside its domain (a negative duration, a massless spring, a lead
// of -1 that divides by zero) would break the motion rather than tune it, so
// it falls back to the default like a missing one.
function pick(raw: Record<string, unknown>, key: string, fallback: number, ok: (v: number) => boolean): number {
  const v = raw[key];
  return finite(v) && ok(v) ? v : fallback;
}

const any = () => true;
const nonNegative = (v: number) => v >= 0;
const positive = (v: number) => v > 0;

export function readValues(raw: unknown): GenieValues {
  const r = isRecord(raw) ? raw : {};
  const s = isRecord(r.spring) ? r.spring : {};
  const d = DEFAULT_VALUES;
  return {
    slices: pick(r, "slices", d.slices, any),
    neckPx: pick(r, "neckPx", d.neckPx, nonNegative),
    reach: pick(r, "reach", d.reach, any),
    curve: pick(r, "curve", d.curve, nonNegative),
    lead: pick(r, "lead", d.lead, nonNegative),
    delayMs: pick(r, "delayMs", d.delayMs, nonNegative),
    fadeInMs: pick(r, "fadeInMs", d.fadeInMs, nonNegative),
    // A spring without damping never comes to rest.
    spring: {
      stiffness: pick(s, "stiffness", d.spring.stiffness, positive),
      damping: pick(s, "damping", d.spring.damping, positive),
      mass: pick(s, "mass", d.spring.mass, positive),
    },
    closeMs: pick(r, "closeMs", d.closeMs, nonNegative),
  };
}

function readColors(raw: unknown): GenieColors {
  const r = isRecord(raw) ? raw : {};
  const text = (key: keyof GenieColors) => {
    const v = r[key];
    return typeof v === "string" && v.trim() !== "" ? v.trim() : DEFAULT_COLORS[key];
  };
  return { bg: text("bg"), ink: text("ink"), muted: text("muted"), line: text("line") };
}

function readPoint(raw: unknown): Point {
  const r = isRecord(raw) ? raw : {};
  return { x: finite(r.x) ? r.x : NaN, y: finite(r.y) ? r.y : NaN };
}

function readRect(raw: unknown): Rect {
  const r = isRecord(raw) ? raw : {};
  const num = (v: unknown) => (finite(v) ? v : NaN);
  return { x: num(r.x), y: num(r.y), width: num(r.width), height: num(r.height) };
}

/**
 * A "genie-play" payload, or null when it carries no usable id (then there
 * is nobody to report to). Coordinates the back end could not express come
 * as null and are kept as NaN; `drawable` tells whether the scene can be drawn.
 */
export function readPlay(raw: unknown): GeniePlay | null {
  if (!isRecord(raw) || !finite(raw.id)) return null;
  return {
    id: raw.id,
    closing: raw.closing === true,
    title: typeof raw.title === "string" ? raw.title : "",
    source: readPoint(raw.source),
    target: readRect(raw.target),
    colors: readColors(raw.colors),
    values: readValues(raw.values),
  };
}

export function drawable({ source, target }: Scene): boolean {
  return (
    [source.x, source.y, target.x, target.y, target.width, target.height].every(Number.isFinite) &&
    target.width > 0 &&
    target.height > 0
  );
}

/** A source right of the target's centre is drawn as the mirror image of the left-hand case. */
export function isMirrored({ source, target }: Scene): boolean {
  return source.x > target.x + target.width / 2;
}

/** The scene reflected about the vertical centre line of a view `viewWidth` wide. */
export function mirrorScene({ source, target }: Scene, viewWidth: number): Scene {
  return {
    source: { x: viewWidth - source.x, y: source.y },
    target: { ...target, x: viewWidth - target.x - target.width },
  };
}

export type ShapeValues = Pick<GenieValues, "neckPx" | "reach" | "curve" | "lead">;

/** The transform of strip i of n at progress p (0 at the source, 1 on the target). */
export function stripMatrix(i: number, n: number, p: number, scene: Scene, values: ShapeValues): Matrix {
  const { source, target } = scene;
  const w = target.width / n;
  const late = smooth(clamp((p - 0.6) / 0.4));

  // Columns near the right edge run ahead of those at the left edge.
  const X = (d: number) => {
    const lag = ((1 - d) * values.lead) / (1 + values.lead);
    const q = p >= 1 ? p : clamp((p - lag) / (1 - lag));
    return source.x + (target.x + d * target.width - source.x) * q;
  };

  const R = target.x + values.reach * target.width;
  const H = (x: number) => {
    const f = R > source.x ? clamp((x - source.x) / (R - source.x)) : 1;
    const v = f + (1 - f) * late;
    return Math.pow(smooth(v), values.curve);
  };

  const centre = target.y + target.height / 2;
  const Y = (k: number) => source.y + (centre - source.y) * k;

  const x0 = X(i / n);
  const x1 = X((i + 1) / n);
  const k0 = H(x0);
  const k1 = H(x1);
  const E = values.neckPx + (target.height - values.neckPx) * ((k0 + k1) / 2);
  return [(x1 - x0) / w, (Y(k1) - Y(k0)) / w, 0, E / target.height, x0, Y(k0) - E / 2];
}

export interface Spring {
  readonly position: number;
  readonly speed: number;
  readonly atRest: boolean;
  /** Advances the spring by dt seconds. */
  step(dt: number): void;
}

// Sub-steps of at most a millisecond keep the semi-implicit Euler
// integration stable and nearly independent of the frame rate.
const MAX_SUBSTEP = 0.001;

/** A damped harmonic spring pulling p from `from` to 1. */
export function createSpring({ stiffness, damping, mass }: SpringValues, from = 0): Spring {
  let position = from;
  let speed = 0;
  let atRest = false;
  return {
    get position() {
      return position;
    },
    get speed() {
      return speed;
    },
    get atRest() {
      return atRest;
    },
    step(dt: number) {
      if (atRest || !(dt > 0)) return;
      const steps = Math.ceil(dt / MAX_SUBSTEP);
      const h = dt / steps;
      for (let s = 0; s < steps; s++) {
        const accel = (-stiffness * (position - 1) - damping * speed) / mass;
        speed += accel * h;
        position += speed * h;
        if (Math.abs(speed) < 0.01 && Math.abs(1 - position) < 0.005) {
          position = 1;
          speed = 0;
          atRest = true;
          return;
        }
      }
    },
  };
}

/** The CSS cubic Bézier timing function through (x1, y1) and (x2, y2), as a function of time fraction. */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (t: number) => number {
  const at = (a: number, b: number, u: number) => 3 * (1 - u) * (1 - u) * u * a + 3 * (1 - u) * u * u * b + u * u * u;
  return (t) => {
    if (!(t > 0)) return 0;
    if (t >= 1) return 1;
    // x(u) rises monotonically for control x values in [0, 1]: bisect for u.
    let lo = 0;
    let hi = 1;
    for (let k = 0; k < 50; k++) {
      const mid = (lo + hi) / 2;
      if (at(x1, x2, mid) < t) lo = mid;
      else hi = mid;
    }
    return at(y1, y2, (lo + hi) / 2);
  };
}

export const easeIn = cubicBezier(0.42, 0, 1, 1);

/** Closing progress after a time fraction s: from 1 down to 0. */
export function closingProgress(s: number): number {
  return 1 - easeIn(clamp(s));
}

/** The closing picture fades out over the last 15 % of the way. */
export function closingOpacity(p: number): number {
  return clamp(p / 0.15);
}

/** Opening opacity at t ms after the play started. */
export function openingOpacity(t: number, delayMs: number, fadeInMs: number): number {
  if (t < delayMs) return 0;
  return fadeInMs > 0 ? clamp((t - delayMs) / fadeInMs) : 1;
}
