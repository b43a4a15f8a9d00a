// A filled form: what could not be printed, "Download" and "Print", and the
// PDF itself in an inline frame, drawn by the webview's own PDF viewer.
import { useEffect, useMemo, useRef } from "react";
import { SoftPill } from "../../sdk/kit/basics";
import { deliverBlob } from "../../shell/transfers";

export function FilledForm({ bytes, problems, title, fileName }: { bytes: Uint8Array; problems: string[]; title: string; fileName: string }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const url = useMemo(() => URL.createObjectURL(new Blob([bytes as BlobPart], { type: "application/pdf" })), [bytes]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  return (
    <section className="gov-form__filled" aria-label="Filled form">
      {problems.length ? (
        <ul className="gov-form__problems" aria-label="Check before you sign">
          {problems.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      ) : null}
      <div className="gov-form__actions">
        <SoftPill onPress={() => deliverBlob(new Blob([bytes as BlobPart], { type: "application/pdf" }), { name: fileName })} data-usage="govforms.download">
          Download
        </SoftPill>
        <SoftPill onPress={() => frame.current?.contentWindow?.print()} data-usage="govforms.print">
          Print
        </SoftPill>
      </div>
      <iframe ref={frame} className="gov-form__pdf" title={title} src={url} />
    </section>
  );
}
