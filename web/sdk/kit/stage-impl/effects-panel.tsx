// The viewer's "Effects" panel: the post-effect chain and each effect with
// its strength, the floors, the light (exposure, tone mapping, the
// environment's strength and turn, the environment as the background), the
// backdrop and grid, the edge overlay's quad-merge angle and Beauty's
// denoiser; and the "Render options" panel with Beauty's sample and bounce
// limits, which remembers whether it was left open. Both open over the
// view, so showing them never resizes it (a resize would start Beauty's
// samples over).
import { useState } from "react";
import { BACKDROP_SWATCHES, RENDER_ADVANCED_KEY, VIEWER_PREFS, type ViewerPrefs } from "../stage-rules";
import { FLOOR_PROPS } from "./floor";

export type SetPref = <K extends keyof ViewerPrefs>(key: K, value: ViewerPrefs[K]) => void;
type BoolKey = { [K in keyof ViewerPrefs]: ViewerPrefs[K] extends boolean ? K : never }[keyof ViewerPrefs];
type NumKey = { [K in keyof ViewerPrefs]: ViewerPrefs[K] extends number ? K : never }[keyof ViewerPrefs];

export function Toggle({ label, k, prefs, setPref, disabled, title }: { label: string; k: BoolKey; prefs: ViewerPrefs; setPref: SetPref; disabled?: boolean; title?: string }) {
  return (
    <label className="kit-stage__field" title={title}>
      <input type="checkbox" checked={prefs[k]} disabled={disabled} onChange={(e) => setPref(k, e.target.checked)} /> {label}
    </label>
  );
}

export function Strength({ label, k, min, max, step, prefs, setPref, disabled }: { label: string; k: NumKey; min: number; max: number; step: number; prefs: ViewerPrefs; setPref: SetPref; disabled?: boolean }) {
  return (
    <label className="kit-stage__field kit-stage__field--range">
      <span>{label}</span>
      <input type="range" aria-label={label} min={min} max={max} step={step} value={prefs[k]} disabled={disabled} onChange={(e) => setPref(k, Number(e.target.value))} />
      <output>{prefs[k]}</output>
    </label>
  );
}

const TONE_MAPPINGS = [
  { id: "filmic", label: "Filmic (AgX)" },
  { id: "punchy", label: "Punchy (ACES filmic)" },
  { id: "neutral", label: "Neutral (Khronos PBR)" },
] as const;

// The backdrop swatches; the metro chrome's own radial backdrop is offered
// beside them, as nothing else would bring it back once a colour is picked.
function Backdrop({ chrome, prefs, setPref }: { chrome: string; prefs: ViewerPrefs; setPref: SetPref }) {
  const key = chrome === "metro" ? "bg.metro" : "bg";
  const current = prefs[key];
  const swatches: string[] = chrome === "metro" ? ["radial", ...BACKDROP_SWATCHES] : BACKDROP_SWATCHES;
  return (
    <div className="kit-stage__swatches" role="group" aria-label="Backdrop colour">
      {swatches.map((c) => (
        <button
          key={c}
          type="button"
          className="kit-stage__swatch"
          aria-label={c === "radial" ? "Radial backdrop" : `Backdrop ${c}`}
          aria-pressed={current.toLowerCase() === c}
          disabled={prefs.envbg}
          style={{ background: c === "radial" ? "radial-gradient(circle at 50% 40%, #2a2e38, #0b0c10 75%)" : c }}
          onClick={() => setPref(key, c)}
        />
      ))}
    </div>
  );
}

export function EffectsPanel({ prefs, setPref, chrome = "dock" }: { prefs: ViewerPrefs; setPref: SetPref; chrome?: string }) {
  const p = { prefs, setPref };
  const off = !prefs.fx;
  return (
    <details className="kit-stage__menu">
      <summary>Effects</summary>
      <div className="kit-stage__panel" role="group" aria-label="Effects">
        <fieldset>
          <legend>Post effects</legend>
          <Toggle label="Post effects" k="fx" {...p} />
          <Toggle label="Ambient occlusion" k="aoon" disabled={off} {...p} />
          <Strength label="Ambient occlusion strength" k="ao" min={0} max={3} step={0.05} disabled={off || !prefs.aoon} {...p} />
          <Toggle label="Depth of field" k="dof" disabled={off} {...p} />
          <Strength label="Depth of field strength" k="dofstr" min={0.05} max={2} step={0.05} disabled={off || !prefs.dof} {...p} />
          <Toggle label="Bloom" k="bloomon" disabled={off} {...p} />
          <Strength label="Bloom strength" k="bloomamt" min={0.01} max={2} step={0.01} disabled={off || !prefs.bloomon} {...p} />
          <Toggle label="Anti-aliasing" k="aa" disabled={off} {...p} />
          <Toggle label="Crisp stills" k="crisp" title="Refines the view while it is still" {...p} />
        </fieldset>
        <fieldset>
          <legend>Floor</legend>
          <Toggle label="Floor" k="floor" {...p} />
          <Toggle label="Reflective floor" k="floorreflect" disabled={!prefs.floor} title={prefs.floor ? undefined : "The floor is off"} {...p} />
          <label className="kit-stage__field">
            <span>Floor model</span>{" "}
            <select aria-label="Floor model" value={FLOOR_PROPS.some((f) => f.file === prefs.floorprop) ? prefs.floorprop : FLOOR_PROPS[0].file} disabled={!prefs.floor || prefs.floorreflect} onChange={(e) => setPref("floorprop", e.target.value)}>
              {FLOOR_PROPS.map((f) => (
                <option key={f.file} value={f.file}>
                  {f.label}
                </option>
              ))}
            </select>
          </label>
          <Strength label="Floor height" k="floorheight" min={-1} max={1} step={0.05} disabled={!prefs.floor} {...p} />
        </fieldset>
        <fieldset>
          <legend>Light</legend>
          <Strength label="Exposure" k="exposure" min={0} max={4} step={0.05} {...p} />
          <label className="kit-stage__field">
            <span>Tone mapping</span>{" "}
            <select aria-label="Tone mapping" value={prefs.tonemap} onChange={(e) => setPref("tonemap", e.target.value)}>
              {TONE_MAPPINGS.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.label}
                </option>
              ))}
            </select>
          </label>
          <Strength label="Environment intensity" k="envint" min={0.05} max={4} step={0.05} {...p} />
          <Strength label="Environment rotation" k="envrot" min={0} max={360} step={1} {...p} />
          <Toggle label="Environment as background" k="envbg" {...p} />
          <Strength label="Background height" k="eyeheight" min={-0.35} max={0.35} step={0.01} disabled={!prefs.envbg} {...p} />
          <Toggle label="Soft box lights" k="softbox" {...p} />
        </fieldset>
        <fieldset>
          <legend>Backdrop</legend>
          <Backdrop chrome={chrome} {...p} />
          <Toggle label="Grid" k="grid" {...p} />
        </fieldset>
        <fieldset>
          <legend>Edges</legend>
          <Strength label="Quad merge angle" k="quadmerge" min={1} max={90} step={1} {...p} />
        </fieldset>
        <fieldset>
          <legend>Beauty</legend>
          <Toggle label="Denoise" k="beautydenoise" {...p} />
          <Strength label="Denoise strength" k="beautydamt" min={0.1} max={8} step={0.1} disabled={!prefs.beautydenoise} {...p} />
        </fieldset>
      </div>
    </details>
  );
}

// A whole-number limit typed in: kept as typed while it is not one the
// preference accepts, and written once it is.
function Limit({ label, k, prefs, setPref }: { label: string; k: "beautymin" | "beautymax" | "beautybounces"; prefs: ViewerPrefs; setPref: SetPref }) {
  const [draft, setDraft] = useState<string | null>(null);
  const spec = VIEWER_PREFS[k];
  return (
    <label className="kit-stage__field kit-stage__field--range">
      <span>{label}</span>
      <input
        type="number"
        aria-label={label}
        min={k === "beautymax" ? 16 : 1}
        step={1}
        value={draft ?? String(prefs[k])}
        aria-invalid={draft !== null}
        onChange={(e) => {
          const t = e.target.value;
          const n = Number(t);
          if (t.trim() !== "" && Number.isInteger(n) && spec.ok(n)) {
            setDraft(null);
            setPref(k, n);
          } else setDraft(t);
        }}
        onBlur={() => setDraft(null)}
      />
    </label>
  );
}

const readOpen = () => {
  try {
    return localStorage.getItem(RENDER_ADVANCED_KEY) === "1";
  } catch {
    return false;
  }
};

// The advanced render options: Beauty's samples before its first image,
// the samples after which it stops, and its light bounces.
export function RenderPanel({ prefs, setPref }: { prefs: ViewerPrefs; setPref: SetPref }) {
  const [open, setOpen] = useState(readOpen);
  const p = { prefs, setPref };
  return (
    <details
      className="kit-stage__menu"
      open={open}
      onToggle={(e) => {
        const now = (e.currentTarget as HTMLDetailsElement).open;
        if (now === open) return;
        setOpen(now);
        try {
          localStorage.setItem(RENDER_ADVANCED_KEY, now ? "1" : "0");
        } catch {
          // A refused store keeps the panel's state for this view only.
        }
      }}
    >
      <summary>Render options</summary>
      <div className="kit-stage__panel kit-stage__panel--end" role="group" aria-label="Render options">
        <fieldset>
          <legend>Beauty</legend>
          <Limit label="Samples before the first image" k="beautymin" {...p} />
          <Limit label="Sample limit" k="beautymax" {...p} />
          <Limit label="Light bounces" k="beautybounces" {...p} />
        </fieldset>
      </div>
    </details>
  );
}
