// The designer card "Logo and letterhead": the company's logo, the layout
// of the letterhead with its lines or pictures, paper and margins, and a
// preview of a sample letter printed on the unsaved design.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { friendlyError } from "../../../shell/friendly-error";
import { showNotice } from "../../../shell/notice";
import {
  companyLogoUrl,
  getLetterhead,
  letterheadImageUrl,
  LetterheadCheckError,
  logoBlockFor,
  saveLetterhead,
  setCompanyLogo,
  uploadCompanyLogo,
  uploadLetterheadImage,
  type LetterheadState,
} from "./letterhead";
import { bodyTextToHtml, buildLetterPage, type PrintableLetterhead } from "./letterhead-page";
import {
  DEFAULT_MARGINS,
  defaultLines,
  designComplete,
  FIELD_MAX,
  letterheadLines,
  letterheadToSave,
  marginInput,
  raisedMargin,
  sameDesign,
  type ImagePart,
  type Layout,
  type Letterhead,
  type LineKey,
  type LogoBlock,
} from "./letterhead-rules";

const blank: Letterhead = { layout: "company", paper: "A4", margins: { ...DEFAULT_MARGINS }, header: null, footer: null, page: null, fields: {} };

const lineLabels: Record<LineKey, string> = { name: "Company name", location: "Location", email: "Email", website: "Website", phone: "Phone" };
const layouts: { id: Layout; label: string }[] = [
  { id: "company", label: "Logo and company details" },
  { id: "bands", label: "My header and footer" },
  { id: "page", label: "My full-page design" },
];

export const sampleLetter = `To the Manager
Republic Bank Limited
Port of Spain

Dear Sir or Madam,

Confirmation of employment

We confirm that the bearer of this letter is employed by us full time and has been since 1 March 2021. Their salary is paid monthly into their account with you.

Please contact us if you need anything further.

Yours faithfully,

Human Resources`;

const errorText = (e: unknown) => (e instanceof LetterheadCheckError ? e.message : friendlyError(e));

export function LetterheadCard(props: { org: string }) {
  const [state, setState] = useState<LetterheadState | null>(null);
  const [design, setDesign] = useState<Letterhead>(blank);
  const [logo, setLogo] = useState<{ url: string; block: LogoBlock } | null>(null);
  const [pictures, setPictures] = useState<Partial<Record<ImagePart, string>>>({});
  const [busy, setBusy] = useState(false);

  const adopt = (s: LetterheadState) => {
    setState(s);
    setDesign(s.letterhead ? { ...s.letterhead, margins: { ...s.letterhead.margins }, fields: { ...s.letterhead.fields } } : blank);
  };
  useEffect(() => {
    let live = true;
    getLetterhead(props.org).then(
      (s) => live && adopt(s),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [props.org]);

  // The stored logo, drawn to find its block.
  const logoPath = state?.company.logoPath;
  useEffect(() => {
    let live = true;
    if (!logoPath) setLogo(null);
    else
      void companyLogoUrl(logoPath)
        .then(async (url) => live && setLogo({ url, block: await logoBlockFor(url) }))
        .catch(() => live && setLogo(null));
    return () => {
      live = false;
    };
  }, [logoPath]);

  // Pictures of the design, read through the file cache.
  useEffect(() => {
    for (const part of ["header", "footer", "page"] as const) {
      const rec = design[part];
      if (rec && !pictures[part]) void letterheadImageUrl(rec).then((url) => setPictures((p) => ({ ...p, [part]: url })), () => {});
    }
  }, [design.header, design.footer, design.page]);

  if (!state || !state.canEdit) return null;
  const stored = state.letterhead;

  const act = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    try {
      await work();
    } catch (e) {
      showNotice(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const pickLogo = (file: File) =>
    act(async () => {
      const { company, dataUrl } = await uploadCompanyLogo(props.org, file);
      setState((s) => (s ? { ...s, company } : s));
      setLogo({ url: dataUrl, block: await logoBlockFor(dataUrl) });
      showNotice("Logo saved: letters, payslips and documents use it now");
    });
  const removeLogo = () =>
    act(async () => {
      const company = await setCompanyLogo(props.org, null);
      setState((s) => (s ? { ...s, company: { ...company, logoPath: undefined } } : s));
      setLogo(null);
      showNotice("Logo removed");
    });
  const pickPicture = (part: ImagePart, file: File) =>
    act(async () => {
      const { image, dataUrl } = await uploadLetterheadImage(props.org, part, file);
      setPictures((p) => ({ ...p, [part]: dataUrl }));
      setDesign((d) => {
        const margins = { ...d.margins };
        if (part === "header") margins.top = raisedMargin(margins.top, image);
        if (part === "footer") margins.bottom = raisedMargin(margins.bottom, image);
        return { ...d, [part]: image, margins };
      });
    });
  const save = (lh: Letterhead) =>
    act(async () => {
      const next = await saveLetterhead(props.org, letterheadToSave(lh));
      adopt(next);
      showNotice(lh.layout === "company" ? "Letters and documents use your logo and company details" : "Letterhead saved: letters and documents use it now");
    });

  const canSave = designComplete(design) && !sameDesign(design, stored);
  return (
    <div className="org-card lh-card" role="group" aria-label="Logo and letterhead">
      <strong>Logo and letterhead</strong>
      <LogoPart canChange={state.canEditLogo} logo={logo} hasLogo={!!logoPath} busy={busy} onPick={pickLogo} onRemove={removeLogo} />
      <div className="org-field">
        <strong>Letterhead</strong>
        <span className="org-muted">
          Every letter and document Tovel prints uses it. By default it's your logo with the name, address and contact details from Company
          details. Or upload your own design.
        </span>
        <div className="org-add" role="radiogroup" aria-label="Letterhead">
          {layouts.map((l) => (
            <label key={l.id}>
              <input type="radio" name="letterhead-layout" checked={design.layout === l.id} onChange={() => setDesign({ ...design, layout: l.id })} /> {l.label}
            </label>
          ))}
        </div>
      </div>
      {design.layout === "company" && <LinesPart state={state} design={design} onChange={(fields) => setDesign({ ...design, fields })} />}
      {design.layout === "bands" && (
        <>
          <PicturePart part="header" title="Header" hint="Your logo, name and address across the top of every page. A wide PNG or JPEG, at least 2000 pixels across." design={design} url={pictures.header} busy={busy} onPick={pickPicture} onRemove={() => setDesign({ ...design, header: null })} />
          <PicturePart part="footer" title="Footer" hint="Optional: registration, BIR number or contact details across the bottom of every page." design={design} url={pictures.footer} busy={busy} onPick={pickPicture} onRemove={() => setDesign({ ...design, footer: null })} />
        </>
      )}
      {design.layout === "page" && (
        <PicturePart part="page" title="Full page" hint="A picture of your whole letterhead page (the text goes on top). Same shape as the paper below." design={design} url={pictures.page} busy={busy} onPick={pickPicture} onRemove={() => setDesign({ ...design, page: null })} />
      )}
      <div className="org-field">
        <strong>Paper</strong>
        <span className="org-muted">A4, or US Letter.</span>
        <div className="org-add" role="radiogroup" aria-label="Paper">
          {(["A4", "Letter"] as const).map((p) => (
            <label key={p}>
              <input type="radio" name="letterhead-paper" checked={design.paper === p} onChange={() => setDesign({ ...design, paper: p })} /> {p === "A4" ? "A4" : "US Letter"}
            </label>
          ))}
        </div>
      </div>
      <div className="org-field">
        <strong>Margins (mm)</strong>
        <span className="org-muted">Where the letter's text goes. Tovel keeps the text clear of the header and footer.</span>
        <div className="lh-margins">
          {(["top", "right", "bottom", "left"] as const).map((k) => (
            <label key={k} className="org-field">
              <span>{k}</span>
              <input
                type="number"
                step={1}
                min={5}
                max={120}
                value={design.margins[k]}
                onChange={(e) => setDesign({ ...design, margins: { ...design.margins, [k]: marginInput(e.target.value) } })}
              />
            </label>
          ))}
        </div>
      </div>
      <Preview design={design} state={state} logo={logo} pictures={pictures} />
      <div className="org-add">
        <button type="button" className="btn btn--primary" disabled={!canSave || busy} onClick={() => void save(design)}>
          {busy ? "Saving…" : "Save letterhead"}
        </button>
        {stored && design.layout !== "company" && (
          <button type="button" className="btn" disabled={busy} onClick={() => void save({ ...design, layout: "company" })}>
            Use logo and company details instead
          </button>
        )}
      </div>
    </div>
  );
}

function FilePick(props: { label: string; busy: boolean; accept: string; onPick: (f: File) => void }) {
  const ref = useRef<HTMLInputElement | null>(null);
  return (
    <>
      <button type="button" className="btn" disabled={props.busy} onClick={() => ref.current?.click()}>
        {props.label}
      </button>
      <input
        ref={ref}
        type="file"
        hidden
        aria-label={props.label}
        accept={props.accept}
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = "";
          if (f) props.onPick(f);
        }}
      />
    </>
  );
}

function LogoPart(props: { canChange: boolean; logo: { url: string; block: LogoBlock } | null; hasLogo: boolean; busy: boolean; onPick: (f: File) => void; onRemove: () => void }) {
  return (
    <div className="org-field" role="group" aria-label="Company logo">
      <strong>Company logo</strong>
      <span className="org-muted">
        {props.canChange
          ? "Used on letters, payslips and documents. A PNG or SVG with a see-through background works best: Tovel puts a light logo on a dark block and a dark logo straight on the page."
          : "Used on letters, payslips and documents. Owners and admins can change it."}
      </span>
      {props.logo ? (
        <figure className={`lh-logo ${props.logo.block === "dark" ? "lh-logo--dark" : "lh-logo--page"}`}>
          <img alt="Company logo" src={props.logo.url} />
          <figcaption className="org-muted">{props.logo.block === "dark" ? "On the dark block" : "On the page"}</figcaption>
        </figure>
      ) : (
        <span className="org-muted">No logo yet</span>
      )}
      {props.canChange && (
        <div className="org-add">
          <FilePick label={props.hasLogo ? "Change logo…" : "Upload logo…"} busy={props.busy} accept="image/png,image/jpeg,image/webp,image/svg+xml,.svg" onPick={props.onPick} />
          {props.hasLogo && (
            <button type="button" className="btn" disabled={props.busy} onClick={props.onRemove}>
              Remove
            </button>
          )}
        </div>
      )}
    </div>
  );
}

function LinesPart(props: { state: LetterheadState; design: Letterhead; onChange: (f: Letterhead["fields"]) => void }) {
  const defaults = defaultLines(props.state.company);
  const fields = props.design.fields;
  const set = (k: LineKey, v: string) => {
    const next = { ...fields };
    if (v === (defaults[k] ?? "")) delete next[k];
    else next[k] = v.slice(0, FIELD_MAX);
    props.onChange(next);
  };
  const reset = (k: LineKey) => {
    const next = { ...fields };
    delete next[k];
    props.onChange(next);
  };
  return (
    <div className="lh-lines">
      {(Object.keys(lineLabels) as LineKey[]).map((k) => {
        const has = k in fields;
        const d = defaults[k];
        const hint = has ? (fields[k] ? "Changed for the letterhead." : "Left off the letterhead.") : d ? "From Company details." : "Not in Company details: type it here, or leave it off.";
        return (
          <Row key={k} label={lineLabels[k]}>
            <span className="org-field">
              <input
                aria-label={lineLabels[k]}
                maxLength={FIELD_MAX}
                placeholder={d ? `Default: ${d}` : "Leave empty to leave it off"}
                value={has ? fields[k] : (d ?? "")}
                onChange={(e) => set(k, e.target.value)}
              />
              <span className="org-muted">{hint}</span>
            </span>
            <button type="button" className="btn" disabled={!has} onClick={() => reset(k)}>
              Reset
            </button>
          </Row>
        );
      })}
    </div>
  );
}
const Row = (props: { label: string; children: ReactNode }) => (
  <>
    <span>{props.label}</span>
    {props.children}
  </>
);

function PicturePart(props: {
  part: ImagePart;
  title: string;
  hint: string;
  design: Letterhead;
  url?: string;
  busy: boolean;
  onPick: (part: ImagePart, f: File) => void;
  onRemove: () => void;
}) {
  const rec = props.design[props.part];
  return (
    <div className="org-field" role="group" aria-label={props.title}>
      <strong>{props.title}</strong>
      <span className="org-muted">{props.hint}</span>
      {rec && props.url ? <img className="lh-band-preview" alt={props.title} src={props.url} style={{ maxWidth: "100%", maxHeight: 120 }} /> : null}
      <div className="org-add">
        <FilePick label={rec ? "Replace…" : "Upload…"} busy={props.busy} accept="image/png,image/jpeg,image/webp" onPick={(f) => props.onPick(props.part, f)} />
        {rec && (
          <button type="button" className="btn" disabled={props.busy} onClick={props.onRemove}>
            Remove
          </button>
        )}
      </div>
    </div>
  );
}

// The unsaved design as the printed page would carry it.
function printableOf(
  design: Letterhead,
  state: LetterheadState,
  logo: { url: string; block: LogoBlock } | null,
  pictures: Partial<Record<ImagePart, string>>,
): PrintableLetterhead {
  const lines = letterheadLines(state.company, design.fields);
  const company = {
    lines,
    address: state.company.address,
    contact: [lines.phone, lines.email, lines.website].filter(Boolean).join(" · "),
    logo: logo?.url,
    logoBlock: logo?.block ?? ("none" as LogoBlock),
  };
  const pic = (part: ImagePart) => {
    const rec = design[part];
    const url = pictures[part];
    return rec && url ? { dataUrl: url, width: rec.width, height: rec.height } : null;
  };
  const base = { paper: design.paper, margins: design.margins, company };
  if (design.layout === "page" && pic("page")) return { ...base, layout: "page", page: pic("page") };
  if (design.layout === "bands" && (pic("header") || pic("footer"))) return { ...base, layout: "bands", header: pic("header"), footer: pic("footer") };
  return { ...base, layout: "company" };
}

const previewWidth = 794;

function Preview(props: { design: Letterhead; state: LetterheadState; logo: { url: string; block: LogoBlock } | null; pictures: Partial<Record<ImagePart, string>> }) {
  const box = useRef<HTMLDivElement | null>(null);
  const [scale, setScale] = useState(0.5);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const fit = () => setScale(Math.min(1, (el.clientWidth || previewWidth / 2) / previewWidth));
    fit();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(fit);
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);
  const html = useMemo(
    () =>
      buildLetterPage({
        title: "Sample letter",
        bodyHtml: bodyTextToHtml(sampleLetter),
        letterhead: printableOf(props.design, props.state, props.logo, props.pictures),
      }),
    [props.design, props.state, props.logo, props.pictures],
  );
  const height = props.design.paper === "Letter" ? 1056 : 1123;
  return (
    <div className="org-field">
      <strong>Preview</strong>
      <span className="org-muted">A sample letter on your letterhead.</span>
      <div className="lh-preview" ref={box} style={{ height: height * scale }}>
        {/* The page is drawn in a frame that runs no scripts. */}
        <iframe title="Letterhead preview" sandbox="" srcDoc={html} width={previewWidth} height={height} style={{ transform: `scale(${scale})` }} />
      </div>
    </div>
  );
}
