// The company's logo and letterhead in a cloud company: reading and saving
// the stored design, uploading the logo and the pictures, and the printable
// letterhead that letters, payslips and chips print on (cached a minute per
// company). Also loaded on its own by the chip SDK, so it carries no React.
import { activeCompanyId } from "../../../shell/cells";
import { cloud } from "../../../shell/cloud";
import { loadFile } from "../../../shell/file-cache";
import {
  checkImage,
  chooseLogoBlock,
  hex,
  letterheadLines,
  normalizeCompany,
  normalizeLetterhead,
  svgUnreadableText,
  tooLargeText,
  type CompanyFacts,
  type ImagePart,
  type ImageRecord,
  type Letterhead,
  type LogoBlock,
  LETTERHEAD_MAX_BYTES,
} from "./letterhead-rules";
import type { LoadedPicture, PrintableLetterhead } from "./letterhead-page";

export {
  DEFAULT_MARGINS,
  LETTERHEAD_LINES,
  LETTERHEAD_MAX_BYTES,
  chooseLogoBlock,
  hex,
  letterheadLines,
  normalizeCompany,
  normalizeFields,
  normalizeLetterhead,
  sniffImage,
} from "./letterhead-rules";
export { buildLetterPage, bodyTextToHtml, escapeHtml } from "./letterhead-page";
export type { PrintableLetterhead } from "./letterhead-page";

type Rec = Record<string, unknown>;

// A check that failed here, before anything went to the cloud; its message
// is shown as it is.
export class LetterheadCheckError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "LetterheadCheckError";
  }
}

export interface LetterheadState {
  canEdit: boolean;
  canEditLogo: boolean;
  letterhead: Letterhead | null;
  company: CompanyFacts;
}

function readState(answer: unknown): LetterheadState {
  const a = (answer && typeof answer === "object" ? answer : {}) as Rec;
  return {
    canEdit: (a.canEdit ?? a.can_edit) === true,
    canEditLogo: (a.canEditLogo ?? a.can_edit_logo) === true,
    letterhead: normalizeLetterhead(a.letterhead),
    company: normalizeCompany(a.company),
  };
}

export async function getLetterhead(org: string): Promise<LetterheadState> {
  return readState(await cloud.rpc("company_letterhead", { p_org: org }));
}

export async function saveLetterhead(org: string, letterhead: unknown): Promise<LetterheadState> {
  const saved = await cloud.rpc("company_letterhead_save", { p_org: org, p_lh: letterhead });
  clearLetterheadCache();
  try {
    return await getLetterhead(org);
  } catch {
    return readState(saved);
  }
}

export async function setCompanyLogo(org: string, path: string | null): Promise<CompanyFacts> {
  const answer = await cloud.rpc("admin_set_company_logo", { p_org: org, p_path: path });
  clearLetterheadCache();
  return normalizeCompany(answer);
}

// ---- bytes and pictures

function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
export const dataUrlOf = (bytes: Uint8Array, mime: string) => `data:${mime};base64,${toBase64(bytes)}`;
const fileBytes = async (file: Blob) => new Uint8Array(await file.arrayBuffer());

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("image could not be read"));
    img.src = src;
  });
}

// The size SVG logos are drawn at before they go up (longest side).
const svgRasterPx = 1024;

async function svgToPng(file: Blob): Promise<string> {
  const url = URL.createObjectURL(file.type === "image/svg+xml" ? file : new Blob([file], { type: "image/svg+xml" }));
  try {
    const img = await loadImage(url);
    const w0 = img.naturalWidth || 300;
    const h0 = img.naturalHeight || 150;
    const k = svgRasterPx / Math.max(w0, h0);
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(w0 * k));
    canvas.height = Math.max(1, Math.round(h0 * k));
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("no canvas");
    ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
    const out = canvas.toDataURL("image/png");
    if (!out.startsWith("data:image/png")) throw new Error("no png");
    return out;
  } catch {
    throw new LetterheadCheckError(svgUnreadableText);
  } finally {
    URL.revokeObjectURL(url);
  }
}

const isSvg = (file: Blob & { name?: string }) => file.type === "image/svg+xml" || /\.svg$/i.test(file.name ?? "");

export async function uploadCompanyLogo(org: string, file: Blob & { name?: string }): Promise<{ company: CompanyFacts; dataUrl: string }> {
  if (file.size > LETTERHEAD_MAX_BYTES) throw new LetterheadCheckError(tooLargeText);
  let dataUrl: string;
  if (isSvg(file)) dataUrl = await svgToPng(file);
  else {
    const bytes = await fileBytes(file);
    const check = checkImage(bytes, file.size, "logo");
    if (!check.ok) throw new LetterheadCheckError(check.message);
    dataUrl = dataUrlOf(bytes, check.mime);
  }
  const path = (await cloud.uploadAsset(org, "logo", dataUrl)) as string;
  const company = await setCompanyLogo(org, path);
  return { company, dataUrl };
}

export async function uploadLetterheadImage(
  org: string,
  part: ImagePart,
  file: Blob,
): Promise<{ image: ImageRecord; dataUrl: string }> {
  const bytes = await fileBytes(file);
  const check = checkImage(bytes, file.size, "letterhead");
  if (!check.ok) throw new LetterheadCheckError(check.message);
  const sha256 = hex(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
  const dataUrl = dataUrlOf(bytes, check.mime);
  let width = 0;
  let height = 0;
  try {
    const img = await loadImage(dataUrl);
    width = img.naturalWidth;
    height = img.naturalHeight;
  } catch {
    // the size stays unknown; the margins then stay as they are
  }
  const path = (await cloud.uploadAsset(org, `letterhead_${part}`, dataUrl)) as string;
  return { image: { path, sha256, mime: check.mime, size: bytes.length, width, height }, dataUrl };
}

async function fetchAsset(path: string): Promise<{ bytes: Uint8Array; mime: string }> {
  const url = (await cloud.assetUrl(path)) as string;
  const res = await fetch(url);
  if (!res.ok) throw new Error(`asset ${res.status}`);
  return { bytes: new Uint8Array(await res.arrayBuffer()), mime: res.headers.get("content-type") ?? "" };
}

// Logos are named by their path, which changes with every upload.
const logoUrls = new Map<string, Promise<string>>();
export function companyLogoUrl(path: string): Promise<string> {
  let p = logoUrls.get(path);
  if (!p) {
    // Typed by its bytes; anything that is not a picture is no logo.
    p = fetchAsset(path).then(({ bytes }) => {
      const check = checkImage(bytes, bytes.length, "letterhead");
      if (!check.ok) throw new Error("the stored logo is not a PNG, JPEG or WebP picture");
      return dataUrlOf(bytes, check.mime);
    });
    p.catch(() => logoUrls.delete(path));
    logoUrls.set(path, p);
  }
  return p;
}

export async function letterheadImageUrl(image: ImageRecord): Promise<string> {
  const fetchBytes = async () => (await fetchAsset(image.path)).bytes;
  const got = /^[0-9a-f]{64}$/i.test(image.sha256)
    ? await loadFile({ sha256: image.sha256, mime: image.mime, fetch: fetchBytes })
    : { bytes: await fetchBytes(), mime: image.mime };
  return dataUrlOf(got.bytes, image.mime);
}

// The block for a logo, from its pixels drawn to fit 64 px; one that cannot
// be drawn goes on the dark block.
export async function logoBlockFor(dataUrl: string): Promise<LogoBlock> {
  try {
    const img = await loadImage(dataUrl);
    const k = 64 / Math.max(img.naturalWidth, img.naturalHeight, 1);
    const w = Math.max(1, Math.round(img.naturalWidth * k));
    const h = Math.max(1, Math.round(img.naturalHeight * k));
    const canvas = document.createElement("canvas");
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return "dark";
    ctx.drawImage(img, 0, 0, w, h);
    return chooseLogoBlock(ctx.getImageData(0, 0, w, h).data);
  } catch {
    return "dark";
  }
}

// ---- the printable letterhead

const cacheMs = 60_000;
const printCache = new Map<string, { at: number; value: Promise<PrintableLetterhead | null> }>();
export function clearLetterheadCache() {
  printCache.clear();
}

async function loadPicture(image: ImageRecord | null): Promise<LoadedPicture | null> {
  if (!image) return null;
  try {
    return { dataUrl: await letterheadImageUrl(image), width: image.width, height: image.height };
  } catch {
    return null;
  }
}

// The printable letterhead from what is stored, with pictures loaded.
// Exported for the designer's preview, which prints the unsaved design.
export async function printableFrom(state: { letterhead: Letterhead | null; company: CompanyFacts }, logo?: string | null): Promise<PrintableLetterhead | null> {
  const { letterhead: lh, company } = state;
  let logoUrl = logo ?? null;
  if (logo === undefined && company.logoPath) logoUrl = await companyLogoUrl(company.logoPath).catch(() => null);
  const lines = letterheadLines(company, lh?.fields ?? {});
  const block = {
    lines,
    address: company.address,
    contact: [lines.phone, lines.email, lines.website].filter(Boolean).join(" · "),
    logo: logoUrl ?? undefined,
    logoBlock: logoUrl ? await logoBlockFor(logoUrl) : ("none" as LogoBlock),
    birFileNumber: company.employerIds.birFileNumber,
    nisEmployerNumber: company.employerIds.nisEmployerNumber,
  };
  const paper = lh?.paper ?? "A4";
  const margins = lh?.margins ?? { top: 20, right: 20, bottom: 20, left: 20 };
  const companyLayout = () => (lines.name || logoUrl ? { layout: "company" as const, paper, margins, company: block } : null);
  if (!lh || lh.layout === "company") return companyLayout();
  if (lh.layout === "page") {
    const page = await loadPicture(lh.page);
    return page ? { layout: "page", paper, margins, company: block, page } : companyLayout();
  }
  const [header, footer] = await Promise.all([loadPicture(lh.header), loadPicture(lh.footer)]);
  return header || footer ? { layout: "bands", paper, margins, company: block, header, footer } : companyLayout();
}

export function printLetterhead(org: string | null = activeCompanyId.get()): Promise<PrintableLetterhead | null> {
  if (!org) return Promise.resolve(null);
  const hit = printCache.get(org);
  if (hit && Date.now() - hit.at < cacheMs) return hit.value;
  const value = getLetterhead(org)
    .then((s) => printableFrom(s))
    .catch(() => {
      printCache.delete(org);
      return null;
    });
  printCache.set(org, { at: Date.now(), value });
  return value;
}
