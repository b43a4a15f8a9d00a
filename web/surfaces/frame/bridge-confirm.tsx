// Asks the person before an AI agent runs a chip action that is hard to undo.
// "Allow" has focus; Escape or a press outside the dialog is "Not now".
import { useRef } from "react";
import { bridgeConfirm, type ConfirmRequest } from "../../sdk/app-bridge";
import { useModalFocus } from "../../sdk/kit/keep-focus";
import { useCell } from "../../sdk/kit/use-store";

export function BridgeConfirm() {
  const req = useCell(bridgeConfirm);
  if (!req) return null;
  // A new question is a new dialog, which takes focus again.
  return <Question key={req.id} req={req} />;
}

function Question({ req }: { req: ConfirmRequest }) {
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, () => req.done(false));
  return (
    <div className="overlay overlay--top" onMouseDown={(e) => e.target === e.currentTarget && req.done(false)}>
      <div className="dialog" role="alertdialog" aria-modal="true" aria-labelledby="bridge-title" aria-describedby="bridge-body" ref={box}>
        <h2 id="bridge-title">Allow this action?</h2>
        <p id="bridge-body">
          An AI agent wants to run <strong>{req.action}</strong> in <strong>{req.chipId}</strong>. This can make changes that are hard to undo.
        </p>
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={() => req.done(false)}>
            Not now
          </button>
          <button type="button" className="btn btn--primary" data-autofocus="" onClick={() => req.done(true)}>
            Allow
          </button>
        </div>
      </div>
    </div>
  );
}
