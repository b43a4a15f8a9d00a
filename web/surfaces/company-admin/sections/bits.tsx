// Small pieces the organisation, skills and company details sections share:
// one change at a time with its toasts, a confirmation, a colour palette
// pop-over and a count line.
import { useCallback, useRef, useState, type ReactNode } from "react";
import { Dialog } from "../../../sdk/kit/aria";
import { showNotice } from "../../../shell/notice";
import { ServerHttpError } from "../../../shell/server-client";
import { messageOf } from "../data";

export const statusOf = (e: unknown) => (e instanceof ServerHttpError ? e.status : null);

// Runs one change at a time: on success its text is toasted and `after`
// runs (a reload); on failure the text from `failure` (given the error) or
// the error's message, else the fallback, is toasted. Answers whether it
// went through.
export function useOneAtATime(after: () => Promise<unknown> | void) {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = useCallback(
    async (
      change: () => Promise<unknown>,
      o: { success?: string | ((answer: unknown) => string); fallback?: string; failure?: (e: unknown) => string | null } = {},
    ): Promise<boolean> => {
      if (running.current) return false;
      running.current = true;
      setBusy(true);
      try {
        const answer = await change();
        const text = typeof o.success === "function" ? o.success(answer) : o.success;
        if (text) showNotice(text);
        await after();
        return true;
      } catch (e) {
        showNotice(o.failure?.(e) ?? messageOf(e, o.fallback ?? "Failed"));
        return false;
      } finally {
        running.current = false;
        setBusy(false);
      }
    },
    [after],
  );
  return { busy, run };
}

export function Confirm(props: {
  open: boolean;
  text: ReactNode;
  confirm: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog isOpen={props.open} onOpenChange={(o) => !o && props.onCancel()} isDismissable aria-label="Confirm">
      <p>{props.text}</p>
      <div className="org-dialog__buttons">
        <button type="button" className="btn" onClick={props.onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn--primary" onClick={props.onConfirm}>
          {props.confirm}
        </button>
      </div>
    </Dialog>
  );
}

// A swatch that opens the palette; picking a colour closes it.
export function ColourPicker(props: { label: string; value: string; palette: string[]; onPick: (c: string) => void; disabled?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <span className="org-colour">
      <button
        type="button"
        className="org-swatch"
        aria-label={props.label}
        aria-expanded={open}
        disabled={props.disabled}
        style={{ background: props.value }}
        onClick={() => setOpen((o) => !o)}
      />
      {open && (
        <span className="org-palette" role="group" aria-label={props.label}>
          {props.palette.map((c) => (
            <button
              key={c}
              type="button"
              className="org-swatch"
              aria-label={c}
              aria-pressed={c.toLowerCase() === props.value.toLowerCase()}
              style={{ background: c }}
              onClick={() => {
                setOpen(false);
                props.onPick(c);
              }}
            />
          ))}
        </span>
      )}
    </span>
  );
}

export const Count = (props: { children: ReactNode }) => <div className="org-count">{props.children}</div>;
