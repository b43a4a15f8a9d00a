// Blocks the hub once an update is downloaded, until the person installs it.
import { updateState } from "../../shell/app-update";
import { useCell } from "../../sdk/kit/use-store";
import { installUpdate } from "../services/app-update";

export function RequiredUpdateScreen() {
  const s = useCell(updateState);
  const installing = s.phase === "installing";
  const version = s.available?.version;
  return (
    <div className="overlay overlay--top required-update" role="alertdialog" aria-modal="true" aria-labelledby="required-update-title">
      <div className="dialog">
        <div className="signin__kicker">UPDATE REQUIRED</div>
        <h2 id="required-update-title">{version ? `Tovel ${version} is ready` : "A new version is ready"}</h2>
        <p>
          {installing
            ? "Installing the update — the app will restart in a moment."
            : "You need to update to keep using the app. It only takes a few seconds and your work is saved."}
        </p>
        {s.available && (
          <p className="required-update__versions">
            {s.available.currentVersion} → {s.available.version}
          </p>
        )}
        {s.installError && !installing && (
          <p className="required-update__error" role="alert">
            The update didn’t install. {s.installError}
          </p>
        )}
        <div className="dialog__actions">
          <button type="button" className="btn btn--primary" disabled={installing} onClick={() => void installUpdate()}>
            {installing ? "Updating…" : s.installError ? "Retry" : "Install & restart"}
          </button>
        </div>
        <p className="required-update__foot">Required update · your work stays on this machine</p>
      </div>
    </div>
  );
}
