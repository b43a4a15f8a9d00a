// Asks the person before an AI agent runs a chip action that is hard to undo.
import { useEffect, useRef } from "react";
import { bridgeConfirm } from "../../sdk/app-bridge";
import { useCell } from "../../sdk/kit/use-store";

export function BridgeConfirm() {
  const req = useCell(bridgeConfirm);
  const allow = useRef<HTMLButtonElement>(null);
  useEffect(() => allow.current?.focus(), [req]);
  if (!req) return null;
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && req.done(false)}>
      <div className="dialog" role="alertdialog" aria-modal="true" aria-labelledby="bridge-title">
        <h2 id="bridge-title">Allow this action?</h2>
        <p>
          An AI agent wants to run {req.action} in {req.chipId}. This can make changes that are hard to undo.
        </p>
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={() => req.done(false)}>
            Not now
          </button>
          <button type="button" className="btn btn--primary" ref={allow} onClick={() => req.done(true)}>
            Allow
          </button>
        </div>
      </div>
    </div>
  );
}
