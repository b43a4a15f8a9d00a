// Pieces every Company Admin section draws with: the section header,
// small badges and a picker's named options.
import type { ReactNode } from "react";
import { eyebrowFor, useAdminData } from "./data";

// Eyebrows are written with "· Studio server"; the header shows the mode's
// own suffix.
export function SectionHeader(props: { eyebrow: string; title: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  const { mode } = useAdminData();
  return (
    <header className="studioadmin-head">
      <div className="studioadmin-head__eyebrow">
        <span>{eyebrowFor(props.eyebrow, mode)}</span> <span className="studioadmin-badge studioadmin-badge--giga">GIGA</span>
      </div>
      <div className="studioadmin-head__row">
        <h2 className="studioadmin-head__title">{props.title}</h2>
        {props.actions ? <div className="studioadmin-head__actions">{props.actions}</div> : null}
      </div>
      {props.children}
    </header>
  );
}

export function Badge(props: { children: ReactNode; tone?: string; title?: string }) {
  return (
    <span className={`studioadmin-badge${props.tone ? ` studioadmin-badge--${props.tone}` : ""}`} title={props.title}>
      {props.children}
    </span>
  );
}

// A picker's options: "—" for none, then one per named record.
export function NamedOptions(props: { items: readonly { id: string; name: string }[] }) {
  return (
    <>
      <option value="">—</option>
      {props.items.map((r) => (
        <option key={r.id} value={r.id}>
          {r.name}
        </option>
      ))}
    </>
  );
}
