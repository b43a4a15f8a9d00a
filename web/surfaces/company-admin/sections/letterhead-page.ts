// The printable page built around a letter's body: the company's head or the
// company's own pictures as an art layer repeated on every printed page, and
// the text kept clear of it by spacer rows. Every text from outside is
// escaped; only picture data URLs of known image types become images.
import {
  effectiveMargins,
  paperSize,
  type Layout,
  type LineKey,
  type LogoBlock,
  type Margins,
  type Paper,
} from "./letterhead-rules";

export interface CompanyBlock {
  lines: Partial<Record<LineKey, string>>;
  address?: string;
  contact: string;
  logo?: string;
  logoBlock: LogoBlock;
  birFileNumber?: string;
  nisEmployerNumber?: string;
}
export interface LoadedPicture {
  dataUrl: string;
  width: number;
  height: number;
}
export interface PrintableLetterhead {
  layout: Layout;
  paper: Paper;
  margins: Margins;
  company: CompanyBlock;
  header?: LoadedPicture | null;
  footer?: LoadedPicture | null;
  page?: LoadedPicture | null;
}

export function escapeHtml(v: unknown): string {
  return String(v ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

// Paragraphs at two or more line breaks, single breaks kept as breaks.
export function bodyTextToHtml(body: string): string {
  return String(body ?? "")
    .replace(/\r\n?/g, "\n")
    .split(/\n{2,}/)
    .filter((p) => p.trim() !== "")
    .map((p) => `<p>${escapeHtml(p).replace(/\n/g, "<br>")}</p>`)
    .join("\n");
}

const pictureRe = /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/]+={0,2}$/;
export const safePicture = (v: unknown): v is string => typeof v === "string" && pictureRe.test(v);

const emailRe = /^[^\s@<>"']+@[^\s@<>"']+\.[^\s@<>"']+$/;
const hostRe = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+(?::\d{1,5})?(?:\/[^\s"'<>]*)?$/i;

// A website as printed: "https://" in front when it has no scheme; a link
// shown without its scheme when it reads as a host name, else plain text.
export function websiteHtml(site: string): string {
  const scheme = /^([a-z][a-z0-9+.-]*):\/\//i.exec(site);
  const shown = scheme ? site.slice(scheme[0].length) : site;
  const web = !scheme || /^https?$/i.test(scheme[1]);
  if (web && hostRe.test(shown)) {
    const href = scheme ? site : `https://${site}`;
    return `<a href="${escapeHtml(href)}">${escapeHtml(shown)}</a>`;
  }
  return escapeHtml(site);
}

function companyHtml(c: CompanyBlock): string {
  const l = c.lines;
  const parts: string[] = [];
  if (l.name) parts.push(`<div class="lh-name">${escapeHtml(l.name)}</div>`);
  const where = !l.email && !l.website && c.address ? c.address.split(/\r?\n/).map((s) => s.trim()).filter(Boolean).join(", ") : l.location;
  if (where) parts.push(`<div>${escapeHtml(where)}</div>`);
  if (l.email) parts.push(emailRe.test(l.email) ? `<div><a href="mailto:${escapeHtml(l.email)}">${escapeHtml(l.email)}</a></div>` : `<div>${escapeHtml(l.email)}</div>`);
  if (l.website) parts.push(`<div>${websiteHtml(l.website)}</div>`);
  if (l.phone) parts.push(`<div>${escapeHtml(l.phone)}</div>`);
  const logo = safePicture(c.logo)
    ? `<div class="lh-mark${c.logoBlock === "dark" ? " lh-mark--dark" : ""}"><img alt="" src="${c.logo}"></div>`
    : "";
  return `<div class="lh-text">${parts.join("")}</div>${logo}`;
}

const picture = (p: LoadedPicture | null | undefined, cls: string) =>
  p && safePicture(p.dataUrl) ? `<img class="${cls}" alt="" src="${p.dataUrl}">` : "";

export interface LetterPageInput {
  title: string;
  bodyHtml: string;
  letterhead?: PrintableLetterhead | null;
  fluid?: boolean;
  extraCss?: string;
}

// A whole HTML document. Callers' extra CSS is appended as given.
export function buildLetterPage(input: LetterPageInput): string {
  const lh = input.letterhead ?? null;
  const head = `<!doctype html><html><head><meta charset="utf-8"><title>${escapeHtml(input.title)}</title>`;
  const extra = input.extraCss ? `\n${input.extraCss}` : "";
  if (input.fluid) return head + fluidStyle(extra) + "</head><body>" + fluidBody(input.bodyHtml, lh) + "</body></html>";
  const paper = paperSize[lh?.paper ?? "A4"];
  const m = effectiveMargins(lh ? { ...lh, header: lh.header ?? null, footer: lh.footer ?? null } : null);
  let art = "";
  if (lh?.layout === "company") art = `<div class="lh-head" style="padding:12mm ${m.right}mm 0 ${m.left}mm">${companyHtml(lh.company)}</div>`;
  else if (lh?.layout === "page") art = picture(lh.page, "lh-page");
  else if (lh?.layout === "bands") art = picture(lh.header, "lh-header") + picture(lh.footer, "lh-footer");
  return (
    head +
    printStyle(paper, extra) +
    "</head><body>" +
    `<div class="sheet"><div class="lh-art">${art}</div>` +
    `<table class="lh-flow"><thead><tr><td style="height:${m.top}mm"></td></tr></thead>` +
    `<tfoot><tr><td style="height:${m.bottom}mm"></td></tr></tfoot>` +
    `<tbody><tr><td class="lh-body" style="padding:0 ${m.right}mm 0 ${m.left}mm">${input.bodyHtml}</td></tr></tbody></table></div>` +
    "</body></html>"
  );
}

function printStyle(paper: { width: number; height: number }, extra: string): string {
  const w = `${paper.width}mm`;
  const h = `${paper.height}mm`;
  return `<style>
@page { size: ${w} ${h}; margin: 0; }
* { box-sizing: border-box; -webkit-print-color-adjust: exact; print-color-adjust: exact; }
html, body { margin: 0; padding: 0; background: #fff; }
.sheet { position: relative; width: ${w}; min-height: ${h}; margin: 0 auto; background: #fff; overflow: hidden; }
.lh-art { position: absolute; inset: 0; pointer-events: none; }
.lh-head { position: absolute; top: 0; left: 0; right: 0; height: 44mm; display: flex; justify-content: space-between; align-items: flex-start; gap: 8mm; }
.lh-page { position: absolute; top: 0; left: 0; width: ${w}; height: ${h}; }
.lh-header { position: absolute; top: 0; left: 0; width: ${w}; height: auto; }
.lh-footer { position: absolute; bottom: 0; left: 0; width: ${w}; height: auto; }
.lh-text { font: 300 9.5pt/1.4 "Helvetica Neue", Helvetica, Arial, sans-serif; color: #374151; }
.lh-text a { color: inherit; text-decoration: none; }
.lh-name { font-size: 11pt; color: #111827; font-weight: 500; margin-bottom: 1mm; }
.lh-mark { flex: none; display: flex; align-items: center; justify-content: center; }
.lh-mark img { display: block; max-height: 24mm; max-width: 48mm; }
.lh-mark--dark { background: #111827; padding: 5mm; min-width: 26mm; max-width: 58mm; }
.lh-mark--dark img { max-height: 20mm; }
.lh-flow { position: relative; width: 100%; border-collapse: collapse; }
.lh-flow td { padding: 0; vertical-align: top; }
.lh-body { font: 12pt/1.55 Georgia, "Times New Roman", serif; color: #111; }
.lh-body p { margin: 0 0 12pt; }
@media print { .lh-head, .lh-page, .lh-header, .lh-footer { position: fixed; } .sheet { overflow: visible; } }
@media screen and (min-width: 240mm) { body { background: #e9e9ec; padding: 10mm 0; } .sheet { box-shadow: 0 2px 14px rgba(0,0,0,0.18); } }${extra}
</style>`;
}

function fluidStyle(extra: string): string {
  return `<style>
* { box-sizing: border-box; -webkit-print-color-adjust: exact; print-color-adjust: exact; }
html, body { margin: 0; padding: 0; background: #fff; }
.lh-band { display: block; width: 100%; height: auto; }
.lh-head { display: flex; justify-content: space-between; align-items: flex-start; gap: 16px; padding: 18px 20px 0; }
.lh-text { font: 300 13px/1.4 "Helvetica Neue", Helvetica, Arial, sans-serif; color: #374151; }
.lh-text a { color: inherit; text-decoration: none; }
.lh-name { font-size: 15px; color: #111827; font-weight: 500; }
.lh-mark { flex: none; display: flex; align-items: center; justify-content: center; }
.lh-mark img { display: block; max-height: 56px; max-width: 110px; }
.lh-mark--dark { background: #111827; padding: 8px; }
.lh-body { padding: 18px 20px; font: 15px/1.55 Georgia, "Times New Roman", serif; color: #111; }
.lh-body p { margin: 0 0 15px; }${extra}
</style>`;
}

function fluidBody(bodyHtml: string, lh: PrintableLetterhead | null): string {
  let top = "";
  let bottom = "";
  if (lh?.layout === "bands" && lh.header && safePicture(lh.header.dataUrl)) top = picture(lh.header, "lh-band");
  else if (lh) top = `<div class="lh-head">${companyHtml(lh.company)}</div>`;
  if (lh?.layout === "bands") bottom = picture(lh.footer, "lh-band");
  return `${top}<div class="lh-body">${bodyHtml}</div>${bottom}`;
}
