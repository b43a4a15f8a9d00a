// Fills a blank form: every placement the mapping works out is drawn on
// its page in a standard font, shrunk to its width down to a floor, and
// "field" items fill the PDF's own form fields. What cannot be printed as
// it is comes back as a problem; the rest is still filled.
import { PDFCheckBox, PDFDocument, PDFTextField, StandardFonts, rgb, type PDFFont } from "pdf-lib";
import { friendlyError } from "../../shell/friendly-error";
import { factByKey } from "./facts";
import { BlankFormError } from "./templates";
import { leftEdge, pdfY, place, type Draw, type Mapping, type MappingItem } from "./mapping";

export type FillFault = "money" | "date" | "overflow" | "shrunk" | "font" | "field";
export interface FillProblem {
  item: string;
  key: string;
  fault: FillFault;
}

// The smallest size a text is shrunk to before it is reported as too long.
export const floorSize = 6;

export class FillError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "FillError";
  }
}

function keyOf(mapping: Mapping, id: string): string {
  for (const item of mapping.items) {
    if (item.id === id) return item.key;
    if (item.kind === "repeat" && item.columns.some((c) => c.id === id)) return item.key;
  }
  return "";
}

const width = (font: PDFFont, text: string, size: number): number | null => {
  try {
    return font.widthOfTextAtSize(text, size);
  } catch {
    return null;
  }
};

// The size a text is drawn at, and whether it still does not fit.
export function fitSize(d: Pick<Draw, "size" | "w">, textWidth: number): { size: number; fits: boolean } {
  if (d.w === undefined || textWidth <= d.w) return { size: d.size, fits: true };
  const size = (d.size * d.w) / textWidth;
  return size >= floorSize ? { size, fits: true } : { size: floorSize, fits: false };
}

export async function fillPdf(blank: Uint8Array, mapping: Mapping, values: Readonly<Record<string, unknown>>): Promise<{ bytes: Uint8Array; problems: FillProblem[] }> {
  let doc: PDFDocument;
  try {
    doc = await PDFDocument.load(blank);
  } catch (e) {
    throw new FillError(`The published blank form is not a readable PDF (${e instanceof Error ? e.message : String(e)}).`);
  }
  const pages = doc.getPages();
  if (pages.length !== mapping.pageCount) {
    throw new FillError(`The published form has ${pages.length} pages but its layout describes ${mapping.pageCount}.`);
  }
  const font = await doc.embedFont(StandardFonts.Helvetica);
  const placed = place(mapping, values);
  const problems: FillProblem[] = placed.problems.map((p) => ({ item: p.item, key: keyOf(mapping, p.item), fault: p.fault }));
  const report = (item: string, fault: FillFault) => {
    if (!problems.some((p) => p.item === item && p.fault === fault)) problems.push({ item, key: keyOf(mapping, item), fault });
  };
  for (const d of placed.draws) {
    const page = pages[d.page - 1];
    const w = width(font, d.text, d.size);
    if (w === null) {
      report(d.item, "font");
      continue;
    }
    const fit = fitSize(d, w);
    if (!fit.fits) report(d.item, "shrunk");
    const drawn = (w * fit.size) / d.size;
    page.drawText(d.text, { x: leftEdge(d, drawn), y: pdfY(d.y, page.getHeight()), size: fit.size, font, color: rgb(0, 0, 0) });
  }
  if (placed.fields.length) {
    const form = doc.getForm();
    for (const f of placed.fields) {
      const field = form.getFieldMaybe(f.field);
      if (field instanceof PDFTextField) {
        try {
          field.setText(f.text);
        } catch {
          report(f.item, "overflow");
        }
      } else if (field instanceof PDFCheckBox) field.check();
      else report(f.item, "field");
    }
    try {
      form.updateFieldAppearances(font);
    } catch {
      // The appearances are redrawn by the reader when it cannot be done here.
    }
  }
  return { bytes: await doc.save(), problems };
}

const faultText: Record<FillFault, string> = {
  money: "is not an amount of money, so it was left out.",
  date: "is not a date, so it was left out.",
  overflow: "does not fit on the form; only the part that fits was printed.",
  shrunk: "is too long for its box and was printed very small.",
  font: "has characters the form's font cannot print, so it was left out.",
  field: "has no place on this edition of the form.",
};
export function problemText(p: FillProblem): string {
  const label = factByKey(p.key)?.label ?? p.key;
  return `${label} ${faultText[p.fault]}`;
}

// Why a form could not be filled, for the person: the published form's
// faults in words (the developer's detail, such as the mapping reader's
// list, goes to the console), and anything else as the shell words it.
export function fillFailureText(e: unknown): string {
  if (e instanceof BlankFormError) {
    console.warn(`government forms: ${e.message}`);
    switch (e.reason) {
      case "unpublished":
        return "This form has no published edition yet, so it can't be filled. Try again later.";
      case "network":
        return "The blank form couldn't be downloaded. Check your connection and try again.";
      case "status":
      case "nocloud":
        return "The blank form couldn't be downloaded. Try again later.";
      default:
        return "The published edition of this form can't be used, so it wasn't filled. Try again later.";
    }
  }
  if (e instanceof FillError) {
    console.warn(`government forms: ${e.message}`);
    return "The published edition of this form can't be used, so it wasn't filled. Try again later.";
  }
  return friendlyError(e);
}

export type { MappingItem };
