// General: where chips open, launch at login and the welcome tour again.
import { useEffect, useState } from "react";
import { api } from "../../shell/engine-api";
import { stores, useEngineStore } from "../../shell/engine-stores";
import { chipsOpenInWindow } from "../../shell/prefs";
import { onPrefChanged, writePref } from "../../shell/pref-sync";
import type { SettingsEnv } from "./catalogue";
import { Segmented, SetCard, SettingAnchor, SwitchRow } from "./cards";

const openInKey = "tovel.chips.openIn";

function useOpenInWindow(): boolean {
  const [win, setWin] = useState(chipsOpenInWindow);
  useEffect(() => onPrefChanged((c) => c.key === openInKey && setWin(chipsOpenInWindow())), []);
  return win;
}

type SettingsRecord = Record<string, unknown> & { launchAtLogin?: boolean };

// The whole settings record goes back with only launchAtLogin replaced; it
// reaches the engine only when the store holds the engine's own value.
export async function changeLaunchAtLogin(on: boolean) {
  const state = stores.getState<SettingsRecord>("settings");
  const next = { ...(state.data ?? {}), launchAtLogin: on };
  if (state.live && state.status === "live") {
    try {
      const answer = await api.settings.update(next);
      if (answer && typeof answer === "object") stores.mutateLocal("settings", () => answer);
    } catch {
      // the switch keeps showing what the store holds
    }
  } else {
    stores.mutateLocal("settings", () => next);
  }
}

export function GeneralPane(props: { env: SettingsEnv }) {
  const win = useOpenInWindow();
  const settings = useEngineStore<SettingsRecord>("settings");
  return (
    <SetCard title="General">
      {props.env.popOut && (
        <SettingAnchor id="chipopen">
          <div className="set-field">
            <div className="set-field__label">Open chips</div>
            <Segmented
              label="Open chips"
              selected={win ? "window" : "app"}
              onChange={(v) => writePref(openInKey, v === "window" ? "window" : null)}
              items={[
                { id: "app", label: "In the app", usage: "appearance.chips.app" },
                { id: "window", label: "New window", usage: "appearance.chips.window" },
              ]}
            />
            <p className="set-field__hint">
              {win ? "Each chip opens in its own window." : "Chips open inside the app. Use the window button on a chip to pop it out."}
            </p>
          </div>
        </SettingAnchor>
      )}
      <SettingAnchor id="launch">
        <SwitchRow
          label="Launch at login"
          hint="Open the app when you sign in to this computer."
          selected={settings.data?.launchAtLogin === true}
          onChange={(on) => void changeLaunchAtLogin(on)}
        />
      </SettingAnchor>
      <SettingAnchor id="tour">
        <div className="set-row">
          <div className="set-row__text">
            <div className="set-row__label">Welcome tour</div>
            <div className="set-row__hint">Go through the first-time setup again.</div>
          </div>
          <button
            type="button"
            className="set-link"
            data-usage="settings.general.tour"
            onClick={() => window.dispatchEvent(new CustomEvent("tovel:reonboard"))}
          >
            Show again
          </button>
        </div>
      </SettingAnchor>
    </SetCard>
  );
}
