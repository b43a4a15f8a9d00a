// The glass tuner: a floating panel with a slider and an exact number field
// for every tuning value of the glass. The frame loads it only when opened.
import { useState } from "react";
import { glassDefaults, glassSliders, sliderSpan, type GlassTuning } from "../../shell/appearance";
import { appearance, canBendGlass, closeGlassTuner, resetGlassTuning, setGlass, setGlassTuning } from "../../shell/appearance-store";
import { useCell } from "./use-store";

const groups = ["Bend", "Surface", "Behind the glass"] as const;

export function GlassTuner() {
  const s = useCell(appearance);
  const [collapsed, setCollapsed] = useState(false);
  const [copied, setCopied] = useState(false);
  const bends = canBendGlass();
  const change = (key: keyof GlassTuning, value: number) => {
    if (Number.isFinite(value)) setGlassTuning({ ...s.tuning, [key]: value });
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(JSON.stringify(s.tuning, null, 2));
      setCopied(true);
      setTimeout(() => setCopied(false), 1800);
    } catch {
      // a refused clipboard changes nothing
    }
  };
  return (
    <section className="glass-tuner" role="dialog" aria-label="Glass tuner">
      <header className="glass-tuner__head">
        <h2>Glass tuner</h2>
        <button type="button" onClick={() => setCollapsed((c) => !c)} aria-expanded={!collapsed}>
          {collapsed ? "Expand" : "Collapse"}
        </button>
        <button type="button" onClick={closeGlassTuner}>
          Close
        </button>
      </header>
      {!collapsed && (
        <div className="glass-tuner__body">
          {!s.glass && (
            <p className="glass-tuner__note">
              Liquid Glass is off.{" "}
              <button type="button" className="link" onClick={() => setGlass(true)}>
                Turn it on
              </button>
            </p>
          )}
          {!bends && (
            // This webview is WebKitGTK: blur and tint work, an SVG filter
            // over the backdrop does not.
            <p className="glass-tuner__note">
              This engine can't bend the background (WebKitGTK, the desktop app on Linux), so only the Surface values show
              here. The bend shows in Chromium-based browsers.
            </p>
          )}
          {groups
            .filter((g) => bends || g !== "Bend")
            .map((g) => (
              <fieldset key={g}>
                <legend>{g}</legend>
                {glassSliders
                  .filter((x) => x.group === g)
                  .map((x) => {
                    const value = s.tuning[x.key];
                    const [min, max] = sliderSpan(x.min, x.max, value);
                    const id = `glass-${x.key}`;
                    return (
                      <div key={x.key} className="glass-tuner__row">
                        <label htmlFor={id}>
                          {x.label}
                          {x.unit ? ` (${x.unit})` : ""}
                        </label>
                        <input id={id} type="range" min={min} max={max} step={x.step} value={value} onChange={(e) => change(x.key, Number(e.target.value))} />
                        <input
                          type="number"
                          aria-label={`${x.label} value`}
                          step={x.step}
                          value={value}
                          onChange={(e) => change(x.key, Number(e.target.value))}
                        />
                      </div>
                    );
                  })}
              </fieldset>
            ))}
          <footer className="glass-tuner__foot">
            <button type="button" onClick={resetGlassTuning} disabled={JSON.stringify(s.tuning) === JSON.stringify(glassDefaults)}>
              Reset
            </button>
            <button type="button" onClick={() => void copy()}>
              {copied ? "Copied ✓" : "Copy values"}
            </button>
          </footer>
        </div>
      )}
    </section>
  );
}
