// The viewer's "Effects" panel: the post-effect chain and each effect with
// its strength, the reflective floor, and Beauty's denoiser. It opens over
// the view's corner, so showing it never resizes the view (a resize would
// start Beauty's samples over).
import type { ViewerPrefs } from "../stage-rules";
import { FLOOR_PROPS } from "./floor";

type SetPref = <K extends keyof ViewerPrefs>(key: K, value: ViewerPrefs[K]) => void;
type BoolKey = { [K in keyof ViewerPrefs]: ViewerPrefs[K] extends boolean ? K : never }[keyof ViewerPrefs];
type NumKey = { [K in keyof ViewerPrefs]: ViewerPrefs[K] extends number ? K : never }[keyof ViewerPrefs];

function Toggle({ label, k, prefs, setPref, disabled, title }: { label: string; k: BoolKey; prefs: ViewerPrefs; setPref: SetPref; disabled?: boolean; title?: string }) {
  return (
    <label className="kit-stage__field" title={title}>
      <input type="checkbox" checked={prefs[k]} disabled={disabled} onChange={(e) => setPref(k, e.target.checked)} /> {label}
    </label>
  );
}

function Strength({ label, k, min, max, step, prefs, setPref, disabled }: { label: string; k: NumKey; min: number; max: number; step: number; prefs: ViewerPrefs; setPref: SetPref; disabled?: boolean }) {
  return (
    <label className="kit-stage__field kit-stage__field--range">
      <span>{label}</span>
      <input type="range" aria-label={label} min={min} max={max} step={step} value={prefs[k]} disabled={disabled} onChange={(e) => setPref(k, Number(e.target.value))} />
      <output>{prefs[k]}</output>
    </label>
  );
}

export function EffectsPanel({ prefs, setPref }: { prefs: ViewerPrefs; setPref: SetPref }) {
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
          <Toggle label="Soft box lights" k="softbox" {...p} />
          <Strength label="Background height" k="eyeheight" min={-0.35} max={0.35} step={0.01} disabled={!prefs.envbg} {...p} />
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
