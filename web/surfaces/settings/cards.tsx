// The pieces every settings pane is made of: anchored cards with a lower-case
// heading, status rows, switch rows, segmented choices and copy buttons.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { lowerHeading } from "../../sdk/kit/initials";

export function settingAnchor(props: { id: string; children: ReactNode }) {
  return <SettingAnchor {...props} />;
}

export function SettingAnchor(props: { id: string; children: ReactNode }) {
  return (
    <div className="set-anchor" data-setting-id={props.id}>
      {props.children}
    </div>
  );
}

export function SetCard(props: { id?: string; title: string; children: ReactNode; className?: string }) {
  const body = (
    <section className={`set-card ${props.className ?? ""}`} aria-label={props.title}>
      <h3 className="set-card__title">{lowerHeading(props.title)}</h3>
      {props.children}
    </section>
  );
  return props.id ? <SettingAnchor id={props.id}>{body}</SettingAnchor> : body;
}

export type Dot = "green" | "amber" | "red" | "off";

export function StatusRow(props: { dot: Dot; label: ReactNode; children?: ReactNode }) {
  return (
    <div className="set-status">
      <span className={`set-dot set-dot--${props.dot}`} aria-hidden="true" />
      <span className="set-status__label">{props.label}</span>
      <span className="set-status__spacer" />
      {props.children}
    </div>
  );
}

export function SwitchRow(props: { label: string; hint?: ReactNode; selected: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <div className="set-row">
      <div className="set-row__text">
        <div className="set-row__label">{props.label}</div>
        {props.hint && <div className="set-row__hint">{props.hint}</div>}
      </div>
      <label className="kit-switch" data-selected={props.selected || undefined} data-disabled={props.disabled || undefined}>
        <span className="visually-hidden">
          <input type="checkbox" role="switch" aria-label={props.label} checked={props.selected} disabled={props.disabled} onChange={(e) => props.onChange(e.target.checked)} />
        </span>
        <span className="kit-switch__track" aria-hidden="true">
          <span className="kit-switch__thumb" />
        </span>
      </label>
    </div>
  );
}

export function Segmented(props: { label: string; items: { id: string; label: string; usage?: string }[]; selected: string; onChange: (id: string) => void }) {
  return (
    <div className="set-seg" role="group" aria-label={props.label}>
      {props.items.map((it) => (
        <button
          key={it.id}
          type="button"
          className="set-seg__item"
          aria-pressed={it.id === props.selected}
          data-usage={it.usage}
          onClick={() => props.onChange(it.id)}
        >
          {it.label}
        </button>
      ))}
    </div>
  );
}

// Writes a text to the clipboard; a refused clipboard is ignored. `text`
// may be a promise-returning function whose failure is reported instead.
export function CopyButton(props: {
  text: string | (() => Promise<string>);
  label?: string;
  done?: string;
  millis?: number;
  disabled?: boolean;
  onError?: (message: string) => void;
  className?: string;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    let text: string;
    try {
      text = typeof props.text === "string" ? props.text : await props.text();
    } catch (e) {
      props.onError?.(e instanceof Error ? e.message : String(e));
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), props.millis ?? 1500);
  };
  return (
    <button type="button" className={props.className ?? "set-link"} disabled={props.disabled} onClick={() => void copy()}>
      {copied ? (props.done ?? "Copied") : (props.label ?? "Copy")}
    </button>
  );
}

export const messageOf = (e: unknown): string =>
  typeof e === "string" ? e : e instanceof Error ? e.message : e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string" ? (e as { message: string }).message : String(e);

// Runs `fn` on window focus and every 30 seconds while the page is visible.
export function useRefreshWhileShown(fn: () => void, enabled = true) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!enabled) return;
    const run = () => ref.current();
    const tick = setInterval(() => {
      if (document.visibilityState === "visible") run();
    }, 30_000);
    window.addEventListener("focus", run);
    return () => {
      clearInterval(tick);
      window.removeEventListener("focus", run);
    };
  }, [enabled]);
}
