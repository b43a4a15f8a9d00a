// The frame of the step-by-step flows above the hub (first run, company
// set-up, the company picker): a modal whose side shows the word mark, the
// numbered steps and a caption. On every step change the step's first
// heading becomes "fr-step-title", names the dialog and takes focus, unless
// the person is already working inside the dialog.
import { useLayoutEffect, useRef, type ReactNode } from "react";
import { productName } from "../../shell/config";
import "./step-frame.css";

export type StepState = "active" | "done" | "skipped" | "pending";
export interface FrameStep {
  key: string;
  label: string;
  state: StepState;
  // The number shown; by default the position. Null shows none (a welcome
  // or closing page outside the count).
  num?: number | null;
}

export interface StepFrameProps {
  steps: FrameStep[];
  // Changes whenever the body shows another step; focus follows it.
  stepKey: string;
  railLabel?: ReactNode;
  caption?: ReactNode;
  listLabel?: string;
  children: ReactNode;
}

export const stepTitleId = "fr-step-title";

export function StepFrame({ steps, stepKey, railLabel, caption, listLabel = "Setup steps", children }: StepFrameProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLElement>(null);

  useLayoutEffect(() => {
    const root = body.current;
    if (!root) return;
    for (const old of Array.from(root.ownerDocument.querySelectorAll(`#${stepTitleId}`))) {
      if (!root.contains(old)) continue;
      old.removeAttribute("id");
    }
    const heading = root.querySelector<HTMLElement>("h1, h2, h3");
    if (!heading) return;
    heading.id = stepTitleId;
    if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
    const active = root.ownerDocument.activeElement;
    if (active && active !== root.ownerDocument.body && dialog.current?.contains(active)) return;
    heading.focus({ preventScroll: true });
  }, [stepKey]);

  return (
    <div className="overlay" role="dialog" aria-modal="true" aria-labelledby={stepTitleId} ref={dialog}>
      <div className="steps step-frame">
        <nav className="steps__rail" aria-label={listLabel}>
          <div className="step-frame__mark">{productName.toUpperCase()}</div>
          {railLabel && <div className="steps__railLabel">{railLabel}</div>}
          <ol className="step-frame__list">
            {steps.map((s, i) => (
              <li
                key={s.key}
                className={`step-frame__step step-frame__step--${s.state}`}
                aria-current={s.state === "active" ? "step" : undefined}
              >
                <span className="step-frame__num" aria-hidden="true">
                  {s.state === "done" ? "✓" : s.num === null ? "•" : (s.num ?? i + 1)}
                </span>
                <span>
                  {s.label}
                  {s.state === "skipped" ? " · skipped" : ""}
                  {s.state === "done" && <span className="step-frame__sr"> (done)</span>}
                </span>
              </li>
            ))}
          </ol>
          {caption && <p className="steps__caption">{caption}</p>}
        </nav>
        <section className="steps__body" ref={body}>
          {children}
        </section>
      </div>
    </div>
  );
}
