// The letterhead's records and rules that need no page and no cloud: what a
// stored letterhead and the company's facts read as, the lines printed under
// the company's name, the logo's block, the file checks and the margins.

export type Paper = "A4" | "Letter";
export type Layout = "company" | "bands" | "page";
export type LogoBlock = "dark" | "none";
export type LineKey = "name" | "location" | "email" | "website" | "phone";
export type ImagePart = "header" | "footer" | "page";

export interface Margins {
  top: number;
  right: number;
  bottom: number;
  left: number;
}
export interface ImageRecord {
  path: string;
  sha256: string;
  mime: ImageMime;
  size: number;
  width: number;
  height: number;
}
export type ImageMime = "image/png" | "image/jpeg" | "image/webp";
export interface Letterhead {
  layout: Layout;
  paper: Paper;
  margins: Margins;
  header: ImageRecord | null;
  footer: ImageRecord | null;
  page: ImageRecord | null;
  fields: Partial<Record<LineKey, string>>;
  version?: unknown;
  updatedAt?: unknown;
}
export interface CompanyFacts {
  legalName?: string;
  tradingName?: string;
  address?: string;
  location?: string;
  phone?: string;
  email?: string;
  website?: string;
  logoPath?: string;
  employerIds: { birFileNumber?: string; nisEmployerNumber?: string };
}

export const DEFAULT_MARGINS: Margins = Object.freeze({ top: 20, right: 20, bottom: 20, left: 20 }) as Margins;
export const LETTERHEAD_LINES: readonly LineKey[] = Object.freeze(["name", "location", "email", "website", "phone"]) as readonly LineKey[];
export const LETTERHEAD_MAX_BYTES = 5 * 1024 * 1024;
export const FIELD_MAX = 200;

export const paperSize: Record<Paper, { width: number; height: number }> = {
  A4: { width: 210, height: 297 },
  Letter: { width: 215.9, height: 279.4 },
};

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : null);
const text = (v: unknown): string | undefined => {
  if (typeof v !== "string") return undefined;
  const t = v.trim();
  return t ? t : undefined;
};
const pick = (r: Rec, ...names: string[]) => {
  for (const n of names) if (r[n] !== undefined && r[n] !== null) return r[n];
  return undefined;
};

export function hex(bytes: ArrayBuffer | Uint8Array): string {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let out = "";
  for (let i = 0; i < b.length; i++) out += b[i].toString(16).padStart(2, "0");
  return out;
}

// The type a file's first bytes say it is; the name and the stated type are
// not trusted.
export function sniffImage(bytes: Uint8Array): ImageMime | "application/pdf" | null {
  const b = bytes;
  const at = (i: number, s: string) => [...s].every((c, k) => b[i + k] === c.charCodeAt(0));
  if (b.length >= 4 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return "image/png";
  if (b.length >= 2 && b[0] === 0xff && b[1] === 0xd8) return "image/jpeg";
  if (b.length >= 10 && at(0, "RIFF") && at(8, "WE")) return "image/webp";
  if (b.length >= 4 && at(0, "%PDF")) return "application/pdf";
  return null;
}

export const tooLargeText = "That image is over 5 MB. Save it smaller and try again.";
export const pdfLetterheadText = "PDF letterheads aren't supported yet. Save the page as a PNG or JPEG image and upload that.";
export const letterheadTypeText = "Use a PNG, JPEG or WebP image.";
export const logoTypeText = "Use a PNG, SVG, JPEG or WebP image for the logo.";
export const svgUnreadableText = "That SVG couldn't be read. Try a PNG instead.";

// The check of a picture before it goes up: its type, or the text that
// refuses it.
export function checkImage(
  bytes: Uint8Array,
  size: number,
  use: "logo" | "letterhead",
): { ok: true; mime: ImageMime } | { ok: false; message: string } {
  if (size > LETTERHEAD_MAX_BYTES) return { ok: false, message: tooLargeText };
  const t = sniffImage(bytes);
  if (t === null || t === "application/pdf") {
    if (use === "logo") return { ok: false, message: logoTypeText };
    return { ok: false, message: t === "application/pdf" ? pdfLetterheadText : letterheadTypeText };
  }
  return { ok: true, mime: t };
}

const imageMimes = new Set(["image/png", "image/jpeg", "image/webp"]);
export function normalizeImage(v: unknown): ImageRecord | null {
  const r = rec(v);
  if (!r || typeof r.path !== "string" || !r.path || typeof r.mime !== "string" || !imageMimes.has(r.mime)) return null;
  const n = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  return {
    path: r.path,
    sha256: typeof r.sha256 === "string" ? r.sha256 : "",
    mime: r.mime as ImageMime,
    size: n(r.size),
    width: n(r.width),
    height: n(r.height),
  };
}

export function normalizeFields(v: unknown): Partial<Record<LineKey, string>> {
  const r = rec(v) ?? {};
  const out: Partial<Record<LineKey, string>> = {};
  for (const k of LETTERHEAD_LINES) if (typeof r[k] === "string") out[k] = (r[k] as string).trim().slice(0, FIELD_MAX);
  return out;
}

function margin(v: unknown): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 20;
}
export function normalizeMargins(v: unknown): Margins {
  const r = rec(v) ?? {};
  return { top: margin(r.top), right: margin(r.right), bottom: margin(r.bottom), left: margin(r.left) };
}

// A stored letterhead, or null when there is none: it counts only with the
// company layout or at least one picture.
export function normalizeLetterhead(v: unknown): Letterhead | null {
  const r = rec(v);
  if (!r) return null;
  const layout: Layout = r.layout === "company" || r.layout === "page" ? r.layout : "bands";
  const lh: Letterhead = {
    layout,
    paper: r.paper === "Letter" ? "Letter" : "A4",
    margins: normalizeMargins(r.margins),
    header: normalizeImage(r.header),
    footer: normalizeImage(r.footer),
    page: normalizeImage(r.page),
    fields: normalizeFields(r.fields),
  };
  if (r.version !== undefined) lh.version = r.version;
  const updated = pick(r, "updatedAt", "updated_at");
  if (updated !== undefined) lh.updatedAt = updated;
  if (layout !== "company" && !lh.header && !lh.footer && !lh.page) return null;
  return lh;
}

export function normalizeCompany(v: unknown): CompanyFacts {
  const r = rec(v) ?? {};
  const ids = rec(pick(r, "employerIds", "employer_ids")) ?? {};
  const out: CompanyFacts = { employerIds: {} };
  const set = (k: Exclude<keyof CompanyFacts, "employerIds">, ...names: string[]) => {
    const t = text(pick(r, ...names));
    if (t !== undefined) out[k] = t;
  };
  set("legalName", "legalName", "legal_name");
  set("tradingName", "tradingName", "trading_name");
  set("address", "address");
  set("location", "location");
  set("phone", "phone");
  set("email", "email");
  set("website", "website");
  set("logoPath", "logoPath", "logo_path");
  const bir = text(pick(ids, "birFileNumber", "bir_file_number"));
  const nis = text(pick(ids, "nisEmployerNumber", "nis_employer_number"));
  if (bir !== undefined) out.employerIds.birFileNumber = bir;
  if (nis !== undefined) out.employerIds.nisEmployerNumber = nis;
  return out;
}

// What Company details gives each line before any override.
export function defaultLines(company: CompanyFacts): Partial<Record<LineKey, string>> {
  const out: Partial<Record<LineKey, string>> = {};
  const name = company.legalName ?? company.tradingName;
  if (name) out.name = name;
  for (const k of ["location", "email", "website", "phone"] as const) if (company[k]) out[k] = company[k];
  return out;
}

// The printed lines: an override replaces its line when its key is present,
// and an empty override leaves the line off.
export function letterheadLines(company: CompanyFacts, fields: Partial<Record<LineKey, string>> = {}) {
  const base = defaultLines(company);
  const out: Partial<Record<LineKey, string>> = {};
  for (const k of LETTERHEAD_LINES) {
    const v = k in fields ? fields[k] : base[k];
    if (v) out[k] = v;
  }
  return out;
}

// Which block a logo sits on, from its pixels (RGBA, as drawn to fit 64 px):
// an opaque logo goes straight on the page; a see-through one goes on the
// dark block when it contrasts more with it than with white paper.
export function chooseLogoBlock(rgba: ArrayLike<number>): LogoBlock {
  const n = Math.floor(rgba.length / 4);
  if (n === 0) return "dark";
  let transparent = 0;
  let weight = 0;
  let sum = 0;
  const lin = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  for (let i = 0; i < n; i++) {
    const a = rgba[i * 4 + 3] / 255;
    if (a < 0.06) transparent++;
    if (a >= 0.5) {
      const [r, g, b] = [0, 1, 2].map((k) => lin(rgba[i * 4 + k] / 255));
      sum += a * (0.2126 * r + 0.7152 * g + 0.0722 * b);
      weight += a;
    }
  }
  if (weight === 0) return "dark";
  if (transparent / n < 0.02) return "none";
  const L = sum / weight;
  const onDark = (L + 0.05) / (0.0122 + 0.05);
  const onWhite = 1.05 / (L + 0.05);
  return onDark >= onWhite ? "dark" : "none";
}

// A band's printed height in millimetres at the paper's width, to 0.1 mm.
export function bandHeight(paperWidth: number, image: { width: number; height: number } | null | undefined): number {
  if (!image || !(image.width > 0) || !(image.height > 0)) return 0;
  return Math.round(((paperWidth * image.height) / image.width) * 10) / 10;
}

export const companyHeadMm = 44;
export const artGapMm = 6;
export const plainMarginMm = 25;

const printMargin = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 && v <= 150 ? v : 20);

// The margins the text is printed within: a plain page keeps 25 mm; a
// letterhead's own margins, raised so the text stays clear of its art.
export function effectiveMargins(
  lh: { layout: Layout; paper: Paper; margins: Partial<Margins> | null | undefined; header?: { width: number; height: number } | null; footer?: { width: number; height: number } | null } | null,
): Margins {
  if (!lh) return { top: plainMarginMm, right: plainMarginMm, bottom: plainMarginMm, left: plainMarginMm };
  const m = lh.margins ?? {};
  const out = { top: printMargin(m.top), right: printMargin(m.right), bottom: printMargin(m.bottom), left: printMargin(m.left) };
  if (lh.layout === "company") out.top = Math.max(out.top, companyHeadMm + artGapMm);
  if (lh.layout === "bands") {
    const w = paperSize[lh.paper].width;
    const head = bandHeight(w, lh.header);
    const foot = bandHeight(w, lh.footer);
    if (head > 0) out.top = Math.max(out.top, Math.round((head + artGapMm) * 10) / 10);
    if (foot > 0) out.bottom = Math.max(out.bottom, Math.round((foot + artGapMm) * 10) / 10);
  }
  return out;
}

// The designer raises a margin after a band is uploaded. It works at 210 mm
// whatever the paper; the printed page measures at the paper's real width.
export function raisedMargin(current: number, image: { width: number; height: number }): number {
  if (!(image.width > 0) || !(image.height > 0)) return current;
  const need = Math.ceil(Math.round(((210 * image.height) / image.width) * 1e6) / 1e6) + artGapMm;
  return Math.max(current, need);
}

// A margin field's value: a negative or non-number counts as 0.
export function marginInput(v: string): number {
  const n = Number(v);
  return v.trim() !== "" && Number.isFinite(n) && n >= 0 ? n : 0;
}

// A design can be saved when it has what its layout needs.
export function designComplete(lh: Pick<Letterhead, "layout" | "header" | "footer" | "page">): boolean {
  if (lh.layout === "company") return true;
  if (lh.layout === "page") return !!lh.page;
  return !!(lh.header || lh.footer);
}

// The record sent to be stored: only the pictures its layout uses.
export function letterheadToSave(lh: Letterhead) {
  return {
    layout: lh.layout,
    paper: lh.paper,
    margins: { ...lh.margins },
    header: lh.layout === "bands" ? lh.header : null,
    footer: lh.layout === "bands" ? lh.footer : null,
    page: lh.layout === "page" ? lh.page : null,
    fields: Object.fromEntries(LETTERHEAD_LINES.filter((k) => k in lh.fields).map((k) => [k, lh.fields[k]])),
  };
}

export function sameDesign(a: Letterhead | null, b: Letterhead | null): boolean {
  if (!a || !b) return a === b;
  return JSON.stringify(letterheadToSave(a)) === JSON.stringify(letterheadToSave(b));
}
