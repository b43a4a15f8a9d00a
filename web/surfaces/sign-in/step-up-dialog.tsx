// The step-up dialog: a code from the authenticator app (or a recovery
// code) before a sensitive action. Clicking outside does not dismiss it;
// Escape does (as its cancel button would) unless a code is being checked,
// and Tab stays inside it.
import { useRef, useState, type FormEvent } from "react";
import { useModalFocus } from "../../sdk/kit/keep-focus";
import { defaultSubmit, stepUpFailure, stepUpRequest } from "../../shell/step-up";
import { useCell } from "../../sdk/kit/use-store";

export function StepUpDialog() {
  const request = useCell(stepUpRequest);
  if (!request) return null;
  return <StepUpBody key={request.id} />;
}

function StepUpBody() {
  const request = useCell(stepUpRequest)!;
  const o = request.options;
  const [recovery, setRecovery] = useState(false);
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, busy ? null : () => request.done(false));

  if (o.notEnrolled) {
    return (
      <div className="overlay" role="dialog" aria-modal="true" aria-labelledby="stepup-title" ref={box}>
        <div className="dialog">
          <h2 id="stepup-title">Set up two-step sign-in</h2>
          <p>This needs two-step sign-in. Set it up once in My Profile › Security with an authenticator app, then try again.</p>
          <div className="dialog__actions">
            <button type="button" className="btn" onClick={() => request.done(false)}>
              Not now
            </button>
            <button
              type="button"
              className="btn btn--primary"
              onClick={() => {
                request.done(false);
                window.dispatchEvent(new CustomEvent("tovel:open-profile", { detail: "security" }));
              }}
            >
              Set up two-step sign-in
            </button>
          </div>
        </div>
      </div>
    );
  }

  const code = value.replace(/\s/g, "");
  const recoveryCode = value.trim();
  const ready = !busy && (recovery ? recoveryCode.length >= 6 : /^\d{6}$/.test(code));

  async function submit(e?: FormEvent) {
    e?.preventDefault();
    if (!ready) return;
    setBusy(true);
    setError(null);
    try {
      await (o.submit ?? defaultSubmit)(recovery ? { recoveryCode } : { code });
      request.done(true);
    } catch (err) {
      setError(stepUpFailure(err));
      setBusy(false);
    }
  }

  return (
    <div className="overlay" role="dialog" aria-modal="true" aria-labelledby="stepup-title" ref={box}>
      <form className="dialog" onSubmit={submit}>
        <h2 id="stepup-title">{o.title ?? "Confirm it's you"}</h2>
        {o.reason && <p>{o.reason}</p>}
        {error && (
          <div className="signin__banner" role="alert">
            {error}
          </div>
        )}
        <label className="field">
          <span>{recovery ? "Recovery code" : "6-digit code from your authenticator app"}</span>
          {recovery ? (
            <input key="recovery" maxLength={32} placeholder="xxxx-xxxx" value={value} onChange={(e) => setValue(e.target.value)} autoFocus />
          ) : (
            <input
              key="code"
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={7}
              placeholder="123456"
              value={value}
              onChange={(e) => setValue(e.target.value)}
              autoFocus
            />
          )}
        </label>
        {o.allowRecovery && (
          <button
            type="button"
            className="btn btn--link"
            onClick={() => {
              setRecovery(!recovery);
              setValue("");
              setError(null);
            }}
          >
            {recovery ? "Use a code from the app instead" : "Lost your phone? Use a recovery code"}
          </button>
        )}
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={() => request.done(false)} disabled={busy}>
            {o.cancelLabel ?? "Cancel"}
          </button>
          <button type="submit" className="btn btn--primary" disabled={!ready}>
            {busy ? "Checking…" : (o.confirmLabel ?? "Confirm")}
          </button>
        </div>
      </form>
    </div>
  );
}
