// The appearance store: theme, accent, canvas, background photo, font,
// display scale and glass, applied to the document root, written to local
// storage and kept in step between the application's windows, with the
// company's own appearance fetched from the cloud. Surfaces read `appearance`
// and change it only through the operations below.
import { cell } from "./cells";
import { activeCompanyId } from "./cells";
import { cloud } from "./cloud";
import { provideCompanyAppearanceRefresh } from "./company-appearance";
import { api } from "./engine-api";
import { hasEngine } from "./engine";
import { readKey, writeKey } from "./prefs";
import { onPrefChanged, syncPref, writePref } from "./pref-sync";
import {
  accentTextLight,
  canvases,
  clampScale,
  defaultAccent,
  defaultScale,
  fonts,
  glassDefaults,
  inkOn,
  migrateAppearance,
  nextBackgroundChange,
  pageDark,
  pageLight,
  planDefaultBackground,
  readableAccent,
  readCanvas,
  readCompanyAppearance,
  readFont,
  readGlassTuning,
  readPhoto,
  readScale,
  readTheme,
  scaleForKey,
  scaleKey,
  seenRevision,
  storedGlassTuning,
  storedScale,
  type Canvas,
  type CompanyAppearance,
  type Font,
  type GlassTuning,
  type ThemeChoice,
} from "./appearance";

export const themeKey = "tovel.metro.theme";
export const accentKey = "tovel.metro.accent";
export const canvasKey = "tovel.metro.background";
export const fontKey = "tovel.metro.font";
export const photoKey = "tovel.metro.backgroundPhoto";
export const companyAppearanceKey = "tovel.metro.bgAppearance";
export const seenRevisionKey = "tovel.metro.bgSeenRevision";
export const glassKey = "tovel.metro.liquidGlass";
export const glassTuningKey = "tovel.metro.liquidGlass.tuning";
export { defaultAccent };

export interface AppearanceState {
  theme: ThemeChoice;
  resolved: "light" | "dark";
  accent: string | null; // null: the default
  canvas: Canvas;
  photo: string;
  font: Font;
  scale: number;
  defaultScale: number;
  glass: boolean;
  tuning: GlassTuning;
  company: CompanyAppearance | null;
  // Signed addresses of the company's pictures, by stored path.
  photoUrls: Record<string, string>;
}

const root = () => document.documentElement;
const fallbackScale = () => defaultScale(hasEngine(), navigator.userAgent, window.devicePixelRatio || 1);
const prefersLight = () => window.matchMedia?.("(prefers-color-scheme: light)").matches === true;
const prefersSolid = () => window.matchMedia?.("(prefers-reduced-transparency: reduce)").matches === true;

function readCompany(): CompanyAppearance | null {
  try {
    return readCompanyAppearance(JSON.parse(readKey(companyAppearanceKey) ?? "null"));
  } catch {
    return null;
  }
}

function readAll(prev?: AppearanceState): AppearanceState {
  const theme = readTheme(readKey(themeKey));
  const fallback = fallbackScale();
  return {
    theme,
    resolved: theme === "system" ? (prefersLight() ? "light" : "dark") : theme,
    accent: readKey(accentKey),
    canvas: readCanvas(readKey(canvasKey)),
    photo: readPhoto(readKey(photoKey)),
    font: readFont(readKey(fontKey)),
    scale: prev?.scale ?? readScale(readKey(scaleKey), fallback),
    defaultScale: fallback,
    glass: readKey(glassKey) !== "0",
    tuning: readGlassTuning(readKey(glassTuningKey)),
    company: readCompany(),
    photoUrls: prev?.photoUrls ?? {},
  };
}

export const appearance = cell<AppearanceState>(readAll());

// ---- applying

function applyTheme(s: AppearanceState) {
  root().setAttribute("data-theme", s.resolved);
  root().style.colorScheme = s.resolved;
}

function applyAccent(s: AppearanceState) {
  const r = root().style;
  if (!s.accent) {
    for (const p of ["--accent", "--accent-ink", "--accent-text", "--accent-scene", "--accent-scene-ink"]) r.removeProperty(p);
    return;
  }
  const light = s.resolved === "light";
  const accent = readableAccent(s.accent, [light ? pageLight : pageDark]);
  const scene = readableAccent(s.accent, [pageDark]);
  r.setProperty("--accent", accent);
  r.setProperty("--accent-ink", inkOn(accent));
  r.setProperty("--accent-text", light ? accentTextLight(s.accent) : accent);
  r.setProperty("--accent-scene", scene);
  r.setProperty("--accent-scene-ink", inkOn(scene));
}

function applyCanvas(s: AppearanceState) {
  const c = canvases.find((x) => x.id === s.canvas) ?? canvases[0];
  const vars = s.resolved === "light" ? c.light : c.dark;
  for (const [k, v] of Object.entries(vars)) root().style.setProperty(k, v);
  root().setAttribute("data-canvas", c.id);
}

function applyFont(s: AppearanceState) {
  root().style.setProperty("--font-ui", (fonts.find((f) => f.id === s.font) ?? fonts[0]).stack);
}

// The built-in lamp photo: a warm glow drawn as an image so that it needs
// no file of its own.
const lampSvg = (dark: boolean) =>
  `url("data:image/svg+xml,${encodeURIComponent(
    `<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1600 1000' preserveAspectRatio='xMidYMid slice'>` +
      `<defs><radialGradient id='g' cx='0.72' cy='0.18' r='0.9'>` +
      `<stop offset='0' stop-color='${dark ? "#ffb37a" : "#ffd9b8"}'/>` +
      `<stop offset='0.35' stop-color='${dark ? "#7a3f24" : "#f3c9a6"}'/>` +
      `<stop offset='1' stop-color='${dark ? "#120c0a" : "#efe6dd"}'/></radialGradient></defs>` +
      `<rect width='1600' height='1000' fill='url(#g)'/></svg>`,
  )}")`;

const cssUrl = (u: string) => `url("${u.replace(/["\\\n]/g, (c) => encodeURIComponent(c))}")`;

function photoFor(s: AppearanceState): { kind: "colour" | "photo" | "none"; light: string; dark: string } {
  const url = (path: string) => s.photoUrls[path];
  if (s.photo === "none") return { kind: "none", light: "none", dark: "none" };
  if (s.photo.startsWith("bg:")) {
    const bg = s.company?.backgrounds.find((b) => b.id === s.photo.slice(3));
    const u = bg && url(bg.path);
    if (u) return { kind: "photo", light: cssUrl(u), dark: cssUrl(u) };
  }
  if (s.photo === "default") {
    const plan = planDefaultBackground(s.company, Date.now());
    if (plan.kind === "colour") return { kind: "colour", light: plan.light, dark: plan.dark };
    if (plan.kind === "photo" && url(plan.light) && url(plan.dark)) {
      return { kind: "photo", light: cssUrl(url(plan.light)), dark: cssUrl(url(plan.dark)) };
    }
  }
  return { kind: "photo", light: lampSvg(false), dark: lampSvg(true) };
}

// What a background choice shows for the resolved theme, for previews: a
// CSS background, a colour, or nothing for "none".
export function photoPreview(s: AppearanceState, id: string): string {
  const p = photoFor({ ...s, photo: readPhoto(id) });
  if (p.kind === "none") return "";
  return s.resolved === "light" ? p.light : p.dark;
}

function applyPhoto(s: AppearanceState) {
  const p = photoFor(s);
  const r = root();
  if (p.kind === "none") {
    r.removeAttribute("data-photo");
    r.style.removeProperty("--bg-photo-light");
    r.style.removeProperty("--bg-photo-dark");
    return;
  }
  r.setAttribute("data-photo", p.kind);
  r.style.setProperty("--bg-photo-light", p.light);
  r.style.setProperty("--bg-photo-dark", p.dark);
}

let scaleNow = 1;
function applyScale(value: number) {
  scaleNow = value;
  const r = root();
  if (hasEngine()) {
    r.style.removeProperty("zoom");
    void api.webview.setZoom(value).catch(() => {});
  } else {
    r.style.setProperty("zoom", value === 1 ? "" : String(value));
  }
  r.style.setProperty("--app-h", `${window.innerHeight / value}px`);
}
export const currentScale = () => scaleNow;

// Only Chromium's engine bends what is behind an element through an SVG
// filter; elsewhere the glass is blur and tint alone.
export const canBendGlass = () =>
  /\bChrom(e|ium)\//.test(navigator.userAgent) || !!(navigator as { userAgentData?: { brands?: { brand: string }[] } }).userAgentData?.brands?.some((b) => /Chromium/.test(b.brand));

const filterId = "tovel-liquid-glass";

// The lens map: red and green push along x and y, strongest at the rim.
// Drawn once per shape of rim.
const lensMaps = new Map<string, string>();
function lensMap(t: GlassTuning): string {
  const key = `${t.rimStart} ${t.rimPower} ${t.rimDirection}`;
  let url = lensMaps.get(key);
  if (url === undefined) {
    url = drawLensMap(t);
    if (url) lensMaps.set(key, url);
  }
  return url;
}
function drawLensMap(t: GlassTuning): string {
  const n = 128;
  const c = document.createElement("canvas");
  c.width = c.height = n;
  const g = c.getContext("2d");
  if (!g) return "";
  const img = g.createImageData(n, n);
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const dx = (x + 0.5) / n - 0.5;
      const dy = (y + 0.5) / n - 0.5;
      const d = Math.max(Math.abs(dx), Math.abs(dy)) * 2;
      const edge = d <= t.rimStart ? 0 : Math.pow((d - t.rimStart) / Math.max(1e-6, 1 - t.rimStart), t.rimPower);
      const k = Math.min(1, edge) * t.rimDirection;
      const len = Math.hypot(dx, dy) || 1;
      const i = (y * n + x) * 4;
      img.data[i] = Math.round(128 + 127 * k * (dx / len));
      img.data[i + 1] = Math.round(128 + 127 * k * (dy / len));
      img.data[i + 2] = 128;
      img.data[i + 3] = 255;
    }
  }
  g.putImageData(img, 0, 0);
  return c.toDataURL();
}

function applyLens(s: AppearanceState, on: boolean) {
  document.getElementById(`${filterId}-svg`)?.remove();
  if (!on || !canBendGlass()) {
    root().removeAttribute("data-glass-lens");
    return;
  }
  const t = s.tuning;
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.id = `${filterId}-svg`;
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("width", "0");
  svg.setAttribute("height", "0");
  svg.style.position = "absolute";
  const useMap = t.map === "both" || t.map === "lens";
  const useNoise = t.map === "both" || t.map === "noise";
  const parts: string[] = [];
  if (useMap) {
    parts.push(
      `<feImage href="${lensMap(t)}" x="0" y="0" width="100%" height="100%" preserveAspectRatio="none" result="lens"/>`,
      `<feGaussianBlur in="lens" stdDeviation="${t.mapSoften}" result="lensSoft"/>`,
    );
  }
  if (useNoise) {
    parts.push(
      `<feTurbulence type="${t.noiseType === "turbulence" ? "turbulence" : "fractalNoise"}" baseFrequency="${t.noiseFreqX} ${t.noiseFreqY}" numOctaves="${t.noiseOctaves}" seed="${t.noiseSeed}" result="noise"/>`,
    );
  }
  const map = useMap && useNoise ? "mixed" : useMap ? "lensSoft" : "noise";
  if (useMap && useNoise) {
    parts.push(`<feComposite in="noise" in2="lensSoft" operator="arithmetic" k1="0" k2="${t.noiseMix}" k3="${1 - t.noiseMix}" k4="0" result="mixed"/>`);
  }
  parts.push(`<feDisplacementMap in="SourceGraphic" in2="${map}" scale="${t.scale}" xChannelSelector="R" yChannelSelector="G"/>`);
  svg.innerHTML = `<filter id="${filterId}" x="0" y="0" width="100%" height="100%" color-interpolation-filters="sRGB">${parts.join("")}</filter>`;
  document.body?.appendChild(svg);
  root().setAttribute("data-glass-lens", "1");
}

const glassVars: [string, keyof GlassTuning, string][] = [
  ["--glass-blur", "blur", "px"],
  ["--glass-panel-blur", "panelBlur", "px"],
  ["--glass-saturate", "saturate", ""],
  ["--glass-brightness", "brightness", ""],
  ["--glass-tint-dark", "tintDark", "%"],
  ["--glass-tint-light", "tintLight", "%"],
  ["--glass-tint-panel", "tintPanel", "%"],
  ["--glass-rim-pct", "rim", "%"],
  ["--glass-shine-dark", "shineDark", "%"],
  ["--glass-shine-light", "shineLight", "%"],
  ["--glass-inner-rim", "innerRim", "%"],
  ["--glass-photo-dim-dark", "photoDimDark", "%"],
  ["--glass-photo-dim-light", "photoDimLight", "%"],
  ["--glass-photo-blur", "photoBlur", "px"],
];

function applyGlass(s: AppearanceState) {
  const on = s.glass && !prefersSolid();
  const r = root();
  if (!on) {
    r.removeAttribute("data-glass");
    for (const [v] of glassVars) r.style.removeProperty(v);
  } else {
    r.setAttribute("data-glass", "liquid");
    for (const [v, k, unit] of glassVars) r.style.setProperty(v, `${s.tuning[k]}${unit}`);
  }
  lensFor(s, on);
}

// The page's first lens waits until the page is idle: drawing its map and
// parsing the filter is work the first screen need not wait on (the glass
// shows blur and tint until then). Later changes apply at once.
let lensWaiting: { s: AppearanceState; on: boolean } | null = null;
let lensReady = false;
function lensFor(s: AppearanceState, on: boolean) {
  if (lensReady) return applyLens(s, on);
  const first = lensWaiting === null;
  lensWaiting = { s, on };
  if (!first) return;
  const build = () => {
    lensReady = true;
    const w = lensWaiting!;
    lensWaiting = null;
    applyLens(w.s, w.on);
  };
  if (typeof requestIdleCallback === "function") requestIdleCallback(build, { timeout: 1000 });
  else setTimeout(build, 300);
}

let lastGlass = "";
function applyAll(s: AppearanceState) {
  applyTheme(s);
  applyAccent(s);
  applyCanvas(s);
  applyFont(s);
  applyPhoto(s);
  // The lens is rebuilt only when the glass itself changed.
  const glass = JSON.stringify([s.glass, s.tuning, prefersSolid()]);
  if (glass !== lastGlass) {
    lastGlass = glass;
    applyGlass(s);
  }
}

function reread() {
  const next = readAll(appearance.get());
  appearance.set(next);
  applyAll(next);
}

// ---- operations

function put(key: string, value: string | null) {
  writePref(key, value);
  reread();
}

export const setTheme = (t: ThemeChoice) => put(themeKey, t === "system" ? null : t);
export const setAccent = (hex: string | null) => put(accentKey, hex && hex.toLowerCase() !== defaultAccent ? hex.toLowerCase() : null);
export const setCanvas = (c: Canvas) => put(canvasKey, c === "charcoal" ? null : c);
export const setFont = (f: Font) => put(fontKey, f === "segoe" ? null : f);
export const setPhoto = (p: string) => put(photoKey, readPhoto(p) === "default" ? null : readPhoto(p));
export const setGlass = (on: boolean) => put(glassKey, on ? null : "0");
export const setGlassTuning = (t: GlassTuning) => put(glassTuningKey, storedGlassTuning(t));
export const resetGlassTuning = () => setGlassTuning({ ...glassDefaults });

let scaleTimer: ReturnType<typeof setTimeout> | null = null;
export function setScale(value: number) {
  const fallback = fallbackScale();
  const next = clampScale(value);
  applyScale(next);
  appearance.set({ ...appearance.get(), scale: next, defaultScale: fallback });
  if (scaleTimer) clearTimeout(scaleTimer);
  scaleTimer = setTimeout(() => writePref(scaleKey, storedScale(next, fallback)), 150);
}

// The glass tuner is a panel of the frame, loaded only when opened.
export const glassTunerOpen = cell(false);
export const openGlassTuner = () => glassTunerOpen.set(true);
export const closeGlassTuner = () => glassTunerOpen.set(false);

// ---- the company's appearance

const fetchedAt = new Map<string, number>();
const refreshEvery = 10 * 60_000;
let backgroundTimer: ReturnType<typeof setTimeout> | null = null;

function armBackgroundTimer(a: CompanyAppearance | null) {
  if (backgroundTimer) clearTimeout(backgroundTimer);
  backgroundTimer = null;
  const at = nextBackgroundChange(a, Date.now());
  if (at === null) return;
  // Timers cannot wait longer than about 24 days; a later end waits again.
  backgroundTimer = setTimeout(() => {
    void signPhotos(appearance.get().company).then(reread);
    armBackgroundTimer(appearance.get().company);
  }, Math.min(at - Date.now() + 50, 2 ** 31 - 1));
}

async function signPhotos(a: CompanyAppearance | null) {
  if (!a) return;
  const paths = new Set<string>();
  for (const b of a.backgrounds) if (b.path) paths.add(b.path);
  const plan = planDefaultBackground(a, Date.now());
  if (plan.kind === "photo") {
    paths.add(plan.light);
    paths.add(plan.dark);
  }
  const known = appearance.get().photoUrls;
  const found: Record<string, string> = {};
  await Promise.all(
    [...paths]
      .filter((p) => !known[p])
      .map(async (p) => {
        if (/^https?:\/\//.test(p)) return void (found[p] = p);
        try {
          const u = await (cloud as unknown as { assetUrl(p: string): Promise<string> }).assetUrl(p);
          if (typeof u === "string" && u) found[p] = u;
        } catch {
          // the lamp shows instead
        }
      }),
  );
  if (Object.keys(found).length) appearance.set({ ...appearance.get(), photoUrls: { ...appearance.get().photoUrls, ...found } });
}

// Fetches the active company's appearance; unless forced, at most every ten
// minutes per company. Company Admin forces it after a change. Failures
// keep what was shown.
export async function refreshCompanyAppearance(force = true): Promise<void> {
  const org = activeCompanyId.get();
  if (!org) return;
  const last = fetchedAt.get(org) ?? 0;
  if (!force && Date.now() - last < refreshEvery) return;
  fetchedAt.set(org, Date.now());
  let answer: CompanyAppearance | null;
  try {
    answer = readCompanyAppearance(await cloud.rpc("get_app_appearance", { p_org: org }));
  } catch {
    fetchedAt.delete(org);
    return;
  }
  if (!answer || activeCompanyId.get() !== org) return;
  writeKey(companyAppearanceKey, JSON.stringify(answer));
  const seen = seenRevision(readKey(seenRevisionKey), org, answer);
  writeKey(seenRevisionKey, JSON.stringify(seen.next));
  if (seen.grew && readPhoto(readKey(photoKey)) !== "default") writePref(photoKey, null);
  await signPhotos(answer);
  reread();
  armBackgroundTimer(answer);
}

// ---- start

const synced = [themeKey, accentKey, canvasKey, fontKey, photoKey, companyAppearanceKey, glassKey, glassTuningKey, scaleKey];
let started = false;

export function startAppearance() {
  if (started) return;
  started = true;
  migrateAppearance(readKey, writeKey);
  for (const k of synced) syncPref(k);
  const first = readAll();
  appearance.set(first);
  applyAll(first);
  applyScale(first.scale);
  const again = () => {
    lastGlass = "";
    reread();
  };
  window.matchMedia?.("(prefers-color-scheme: light)").addEventListener?.("change", again);
  window.matchMedia?.("(prefers-reduced-transparency: reduce)").addEventListener?.("change", again);
  window.addEventListener("resize", () => root().style.setProperty("--app-h", `${window.innerHeight / scaleNow}px`));
  window.addEventListener(
    "keydown",
    (e) => {
      const next = scaleForKey(e, scaleNow, fallbackScale());
      if (next === null) return;
      e.preventDefault();
      setScale(next);
    },
    true,
  );
  onPrefChanged((c) => {
    if (c.key === scaleKey) {
      const v = readScale(c.value, fallbackScale());
      applyScale(v);
      appearance.set({ ...appearance.get(), scale: v });
    } else if (synced.includes(c.key)) {
      reread();
    }
  });
  void signPhotos(first.company).then(reread);
  armBackgroundTimer(first.company);
  // Company Admin asks for a fresh read after saving the company's look.
  provideCompanyAppearanceRefresh(() => refreshCompanyAppearance(true));
  void refreshCompanyAppearance(false);
  window.addEventListener("focus", () => void refreshCompanyAppearance(false));
  activeCompanyId.subscribe(() => void refreshCompanyAppearance(false));
}

// The resolved canvas colours, for previews.
export function canvasPreview(id: Canvas, theme: "light" | "dark") {
  const c = canvases.find((x) => x.id === id) ?? canvases[0];
  const v = theme === "light" ? c.light : c.dark;
  return { page: v["--bg"], rail: v["--rail-bg"], card: v["--card"] };
}
