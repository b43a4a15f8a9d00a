// Blank PDFs for the form tests and a reader of the texts a filled one
// draws: each text run with its page, its place from the top left, its size
// and its characters, read back from the pages' content streams.
import { PDFArray, PDFDocument, PDFName, PDFRawStream, PDFRef, PDFStream, decodePDFRawStream } from "pdf-lib";

export async function blankPdf(pages: [number, number][]): Promise<Buffer> {
  const doc = await PDFDocument.create();
  for (const size of pages) doc.addPage(size);
  return Buffer.from(await doc.save());
}

export interface TextRun {
  page: number;
  x: number;
  top: number;
  size: number;
  text: string;
}

function streamText(s: PDFStream): string {
  if (s instanceof PDFRawStream) return new TextDecoder("latin1").decode(decodePDFRawStream(s).decode());
  return new TextDecoder("latin1").decode(s.getContents());
}

export async function textRuns(bytes: Uint8Array): Promise<TextRun[]> {
  const doc = await PDFDocument.load(bytes);
  const out: TextRun[] = [];
  doc.getPages().forEach((page, i) => {
    const contents = page.node.get(PDFName.of("Contents"));
    const refs = contents instanceof PDFArray ? contents.asArray() : [contents];
    const text = refs
      .map((r) => (r instanceof PDFRef ? doc.context.lookup(r) : r))
      .filter((s): s is PDFStream => s instanceof PDFStream)
      .map(streamText)
      .join("\n");
    const height = page.getHeight();
    // What drawText writes: "/F 9 Tf ... 1 0 0 1 x y Tm ... <hex> Tj".
    const re = /\/\S+\s+([\d.]+)\s+Tf[\s\S]*?1 0 0 1 ([-\d.]+) ([-\d.]+) Tm[\s\S]*?<([0-9A-Fa-f]*)> Tj/g;
    for (const m of text.matchAll(re)) {
      const chars = (m[4].match(/../g) ?? []).map((h) => String.fromCharCode(parseInt(h, 16))).join("");
      out.push({ page: i + 1, x: Number(m[2]), top: height - Number(m[3]), size: Number(m[1]), text: chars });
    }
  });
  return out;
}
