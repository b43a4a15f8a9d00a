// Appearance: theme and colour, text and size, and the way back to the
// look the app came with. Every control goes through the appearance store.
import { accentPresets, canvases, defaultAccent, fonts, scaleMax, scaleMin, scaleStep, type ThemeChoice } from "../../shell/appearance";
import {
  appearance,
  canvasPreview,
  openGlassTuner,
  setAccent,
  setCanvas,
  setFont,
  setGlass,
  photoPreview,
  setPhoto,
  setScale,
  setTheme,
} from "../../shell/appearance-store";
import { useCell } from "../../sdk/kit/use-store";
import { Icon } from "../../sdk/kit/icons";
import { SetCard, SettingAnchor, Segmented, SwitchRow } from "./cards";
import { useState } from "react";

const pct = (v: number) => `${Math.round(v * 100)}%`;

// In this order: Follow system, the default accent, the default font, the
// canvas "charcoal", the photo "default", Liquid Glass off, the default scale.
export function restoreDefaultAppearance() {
  setTheme("system");
  setAccent(null);
  setFont("segoe");
  setCanvas("charcoal");
  setPhoto("default");
  setGlass(false);
  setScale(appearance.get().defaultScale);
}

export function AppearancePane() {
  const s = useCell(appearance);
  const theme = s.resolved;
  const current = (s.accent ?? defaultAccent).toLowerCase();
  const custom = !accentPresets.some((p) => p.hex === current);
  const [dragScale, setDragScale] = useState<number | null>(null);

  // Each swatch previews what it shows for the resolved theme: the default
  // is the company colour, the company's images or the lamp photo.
  const company = s.company?.company;
  const companyColour = company?.mode === "colour" && /^#[0-9a-f]{3,6}$/i.test(company.light ?? "") && /^#[0-9a-f]{3,6}$/i.test(company.dark ?? "");
  const photos: { id: string; label: string; look: string }[] = [
    { id: "default", label: companyColour ? "Company colour" : "Default", look: photoPreview(s, "default") },
  ];
  for (const b of s.company?.backgrounds ?? []) {
    const u = s.photoUrls[b.path];
    photos.push({ id: `bg:${b.id}`, label: b.label, look: u ? photoPreview(s, `bg:${b.id}`) : "" });
  }
  photos.push({ id: "lamp", label: "Lamp", look: photoPreview(s, "lamp") }, { id: "none", label: "None", look: "" });

  return (
    <>
      <SetCard title="Theme and colour">
        <SettingAnchor id="theme">
          <div className="set-field">
            <div className="set-field__label">Theme</div>
            <Segmented
              label="Theme"
              selected={s.theme}
              onChange={(t) => setTheme(t as ThemeChoice)}
              items={[
                { id: "light", label: "Light", usage: "appearance.theme.light" },
                { id: "dark", label: "Dark", usage: "appearance.theme.dark" },
                { id: "system", label: "Follow system", usage: "appearance.theme.system" },
              ]}
            />
            <p className="set-field__hint">
              {s.theme === "system"
                ? `Matches your device’s light or dark setting — ${theme} right now.`
                : "Pick Follow system to match your device’s light or dark setting."}
            </p>
          </div>
        </SettingAnchor>
        <SettingAnchor id="accent">
          <div className="set-field">
            <div className="set-field__label">Accent colour</div>
            <p className="set-field__hint">Your workspace, in your colour.</p>
            <div className="set-swatches">
              {accentPresets.map((p) => (
                <button
                  key={p.id}
                  type="button"
                  className="set-swatch set-swatch--accent"
                  aria-label={p.label}
                  aria-pressed={p.hex === current}
                  style={{ background: p.hex }}
                  onClick={() => setAccent(p.hex)}
                />
              ))}
              <label className="set-swatch set-swatch--accent set-swatch--custom" style={custom ? { background: current } : undefined}>
                {!custom && <span aria-hidden="true">+</span>}
                <input type="color" aria-label="Custom accent colour" value={current} onChange={(e) => setAccent(e.target.value)} />
              </label>
            </div>
          </div>
        </SettingAnchor>
        <SettingAnchor id="background">
          <div className="set-field">
            <div className="set-field__label">Background</div>
            <p className="set-field__hint">The canvas tint behind your workspace, in light and dark.</p>
            <div className="set-swatches">
              {canvases.map((c) => {
                const v = canvasPreview(c.id, theme);
                return (
                  <button key={c.id} type="button" className="set-canvas" aria-pressed={s.canvas === c.id} onClick={() => setCanvas(c.id)}>
                    <span className="set-canvas__preview" style={{ background: v.page }} aria-hidden="true">
                      <span className="set-canvas__rail" style={{ background: v.rail }} />
                      <span className="set-canvas__card" style={{ background: v.card }} />
                      {s.canvas === c.id && <Icon name="check" size={14} className="set-canvas__check" />}
                    </span>
                    {c.label}
                  </button>
                );
              })}
            </div>
          </div>
        </SettingAnchor>
        <SettingAnchor id="photo">
          <div className="set-field">
            <div className="set-field__label">Background photo</div>
            <p className="set-field__hint">A picture behind your workspace, dimmed so text stays readable.</p>
            <div className="set-swatches">
              {photos.map((p) => {
                const look = p.look;
                return (
                  <button
                    key={p.id}
                    type="button"
                    className={`set-photo set-photo--${p.id.startsWith("bg:") ? "company" : p.id}`}
                    aria-pressed={s.photo === p.id}
                    onClick={() => setPhoto(p.id)}
                  >
                    <span className="set-photo__preview" style={look ? { background: look, backgroundSize: "cover", backgroundPosition: "center" } : undefined} aria-hidden="true" />
                    {p.label}
                  </button>
                );
              })}
            </div>
          </div>
        </SettingAnchor>
        <SettingAnchor id="glass">
          <SwitchRow
            label="Liquid Glass"
            hint="See-through panels that bend the background behind them, like a lens. Turn it off if text is hard to read."
            selected={s.glass}
            onChange={setGlass}
          />
          {s.glass && (
            <button type="button" className="set-link" onClick={openGlassTuner}>
              Tune the glass
            </button>
          )}
        </SettingAnchor>
      </SetCard>
      <SetCard title="Text and size">
        <SettingAnchor id="font">
          <div className="set-field">
            <div className="set-field__label">Font</div>
            <div className="set-swatches">
              {fonts.map((f) => (
                // The whole swatch, its name too, is set in the face it offers.
                <button
                  key={f.id}
                  type="button"
                  className="set-font"
                  style={{ fontFamily: f.stack }}
                  aria-pressed={s.font === f.id}
                  onClick={() => setFont(f.id)}
                >
                  <span className="set-font__sample" aria-hidden="true">
                    Ag
                  </span>
                  {f.label}
                </button>
              ))}
            </div>
            <p className="set-field__hint">The typeface used across the app.</p>
          </div>
        </SettingAnchor>
        <SettingAnchor id="scale">
          <div className="set-field">
            <div className="set-field__label">Display scale</div>
            <div className="set-scale">
              <button type="button" aria-label="Decrease scale" disabled={s.scale <= scaleMin + 1e-9} onClick={() => setScale(s.scale - scaleStep)}>
                −
              </button>
              <input
                type="range"
                aria-label="Display scale"
                min={scaleMin}
                max={scaleMax}
                step={scaleStep}
                value={dragScale ?? s.scale}
                aria-valuetext={pct(dragScale ?? s.scale)}
                onChange={(e) => setDragScale(Number(e.target.value))}
                onPointerUp={() => {
                  if (dragScale !== null) setScale(dragScale);
                  setDragScale(null);
                }}
                onKeyUp={() => {
                  if (dragScale !== null) setScale(dragScale);
                  setDragScale(null);
                }}
              />
              <button type="button" aria-label="Increase scale" disabled={s.scale >= scaleMax - 1e-9} onClick={() => setScale(s.scale + scaleStep)}>
                +
              </button>
              <span className="set-scale__value">{pct(dragScale ?? s.scale)}</span>
            </div>
            <p className="set-field__hint">Zoom the whole interface in or out. Also adjustable with Ctrl + / Ctrl − / Ctrl 0.</p>
            {Math.abs(s.scale - s.defaultScale) > 1e-9 && (
              <button type="button" className="set-link" onClick={() => setScale(s.defaultScale)}>
                Reset to default ({pct(s.defaultScale)})
              </button>
            )}
          </div>
        </SettingAnchor>
      </SetCard>
      <SettingAnchor id="resetlook">
        <button type="button" className="set-button" data-usage="settings.appearance.reset" onClick={restoreDefaultAppearance}>
          Restore default appearance
        </button>
      </SettingAnchor>
    </>
  );
}
