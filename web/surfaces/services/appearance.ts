// The appearance applied to the document root: theme, accent and display
// scale, kept in step between the application's windows.
import { api } from "../../shell/engine-api";
import { hasEngine } from "../../shell/engine";
import { readKey } from "../../shell/prefs";
import { onPrefChanged, syncPref, writePref } from "../../shell/pref-sync";
import {
  accentTextLight,
  defaultScale,
  inkOn,
  pageDark,
  pageLight,
  readableAccent,
  readScale,
  scaleForKey,
  scaleKey,
  storedScale,
} from "../../shell/appearance";

export const themeKey = "tovel.metro.theme";
export const accentKey = "tovel.metro.accent";
export const defaultAccent = "#ff805e";

const root = () => document.documentElement;
const fallbackScale = () => defaultScale(hasEngine(), navigator.userAgent, window.devicePixelRatio || 1);

let scale = 1;

function applyScale(value: number) {
  scale = value;
  const r = root();
  if (hasEngine()) {
    r.style.removeProperty("zoom");
    void api.webview.setZoom(value).catch(() => {});
  } else {
    r.style.setProperty("zoom", value === 1 ? "" : String(value));
  }
  r.style.setProperty("--app-h", `${window.innerHeight / value}px`);
}

export const currentScale = () => scale;

function resolvedTheme(): "light" | "dark" {
  const t = readKey(themeKey);
  if (t === "light" || t === "dark") return t;
  return window.matchMedia?.("(prefers-color-scheme: light)").matches ? "light" : "dark";
}

function applyTheme() {
  const t = resolvedTheme();
  root().setAttribute("data-theme", t);
  root().style.colorScheme = t;
  applyAccent();
}

function applyAccent() {
  const r = root().style;
  const stored = readKey(accentKey);
  if (!stored) {
    for (const p of ["--accent", "--accent-ink", "--accent-text", "--accent-scene", "--accent-scene-ink"]) r.removeProperty(p);
    return;
  }
  const light = resolvedTheme() === "light";
  const accent = readableAccent(stored, [light ? pageLight : pageDark]);
  const scene = readableAccent(stored, [pageDark]);
  r.setProperty("--accent", accent);
  r.setProperty("--accent-ink", inkOn(accent));
  r.setProperty("--accent-text", light ? accentTextLight(stored) : accent);
  r.setProperty("--accent-scene", scene);
  r.setProperty("--accent-scene-ink", inkOn(scene));
}

let started = false;
let writeTimer: ReturnType<typeof setTimeout> | null = null;

export function startAppearance() {
  if (started) return;
  started = true;
  for (const k of [themeKey, accentKey, scaleKey]) syncPref(k);
  applyTheme();
  applyScale(readScale(readKey(scaleKey), fallbackScale()));
  window.matchMedia?.("(prefers-color-scheme: light)").addEventListener?.("change", applyTheme);
  window.addEventListener("resize", () => root().style.setProperty("--app-h", `${window.innerHeight / scale}px`));
  window.addEventListener(
    "keydown",
    (e) => {
      const next = scaleForKey(e, scale, fallbackScale());
      if (next === null) return;
      e.preventDefault();
      applyScale(next);
      if (writeTimer) clearTimeout(writeTimer);
      writeTimer = setTimeout(() => writePref(scaleKey, storedScale(next, fallbackScale())), 150);
    },
    true,
  );
  onPrefChanged((c) => {
    if (c.key === themeKey) applyTheme();
    else if (c.key === accentKey) applyAccent();
    else if (c.key === scaleKey) applyScale(readScale(c.value, fallbackScale()));
  });
}
