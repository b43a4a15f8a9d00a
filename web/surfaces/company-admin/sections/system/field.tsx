// A labelled form field whose hint describes the control rather than
// becoming part of its name.
import { useId, type ReactNode } from "react";

export function Field(props: {
  label: string;
  hint?: ReactNode;
  className?: string;
  title?: string;
  children: (control: { id: string; "aria-describedby"?: string }) => ReactNode;
}) {
  const id = useId();
  const hintId = `${id}-hint`;
  return (
    <div className={`studioadmin-field${props.className ? ` ${props.className}` : ""}`} title={props.title}>
      <label htmlFor={id}>{props.label}</label>
      {props.children({ id, "aria-describedby": props.hint ? hintId : undefined })}
      {props.hint ? <small id={hintId}>{props.hint}</small> : null}
    </div>
  );
}
