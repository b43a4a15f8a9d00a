import { PDFDocument, StandardFonts } from "pdf-lib";
import { describe, expect, it } from "vitest";
import { fillPdf, FillError, floorSize } from "../../../surfaces/gov-forms/fill";
import { readMapping, type Mapping } from "../../../surfaces/gov-forms/mapping";
import { blankPdf, textRuns } from "../../harness/pdf-text";

const mapping = (items: unknown[], pages = 1): Mapping => {
  const r = readMapping({ format: 1, pages: Array.from({ length: pages }, () => ({})), items });
  if (!r.ok) throw new Error(r.errors.join("; "));
  return r.mapping;
};
const helvetica = async () => (await PDFDocument.create()).embedFont(StandardFonts.Helvetica);

describe("filling a blank form", () => {
  it("draws each text at its mapped place from the top left, aligned on x, combs one character per box", async () => {
    const blank = await blankPdf([[612, 1008], [612, 1008]]);
    const m = mapping(
      [
        { id: "first", key: "person.first_name", page: 1, kind: "text", x: 100, y: 200 },
        { id: "legal", key: "company.legal_name", page: 2, kind: "text", x: 300, y: 50, align: "right", size: 10 },
        { id: "sur", key: "person.surname", page: 1, kind: "comb", x: 50, y: 300, cells: 5, pitch: 20, transform: { upper: true } },
        { id: "res", key: "person.tax_resident", page: 2, kind: "check", x: 400, y: 700, when: "yes", mark: "90,000.00" },
      ],
      2,
    );
    const { bytes, problems } = await fillPdf(blank, m, { "person.first_name": "Ana", "company.legal_name": "Paint Shop", "person.surname": "Lima", "person.tax_resident": "yes" });
    expect(problems).toEqual([]);
    const font = await helvetica();
    const runs = await textRuns(bytes);
    const near = (a: number, b: number) => Math.abs(a - b) < 0.01;
    const at = (text: string) => runs.find((r) => r.text === text)!;
    expect(at("Ana")).toMatchObject({ page: 1, x: 100, top: 200, size: 9 });
    expect(near(at("Paint Shop").x, 300 - font.widthOfTextAtSize("Paint Shop", 10))).toBe(true);
    expect(at("Paint Shop")).toMatchObject({ page: 2, top: 50 });
    expect(runs.filter((r) => r.top === 300).map((r) => [r.text, near(r.x + font.widthOfTextAtSize(r.text, 9) / 2, 50 + (["L", "I", "M", "A"].indexOf(r.text) + 0.5) * 20)])).toEqual([
      ["L", true],
      ["I", true],
      ["M", true],
      ["A", true],
    ]);
    expect(at("90,000.00")).toMatchObject({ page: 2, x: 400, top: 700, size: 10 });
  });

  it("shrinks a long text to its width down to a floor, then reports it; unprintable characters and missing fields are reported too", async () => {
    const blank = await blankPdf([[595, 842]]);
    const m = mapping([
      { id: "street", key: "person.home_address.street", page: 1, kind: "text", x: 10, y: 10, w: 75 },
      { id: "city", key: "person.home_address.city", page: 1, kind: "text", x: 10, y: 30, w: 20 },
      { id: "name", key: "person.first_name", page: 1, kind: "text", x: 10, y: 50 },
      { id: "phone", key: "person.phone", page: 1, kind: "field", field: "Phone" },
    ]);
    const { bytes, problems } = await fillPdf(blank, m, {
      "person.home_address.street": "12 Long Circular Road",
      "person.home_address.city": "San Fernando West",
      "person.first_name": "李",
      "person.phone": "555 0100",
    });
    const runs = await textRuns(bytes);
    const font = await helvetica();
    const street = runs.find((r) => r.text === "12 Long Circular Road")!;
    expect(Math.abs(font.widthOfTextAtSize(street.text, street.size) - 75)).toBeLessThan(0.1);
    expect(runs.find((r) => r.text === "San Fernando West")!.size).toBe(floorSize);
    expect(problems).toEqual([
      { item: "city", key: "person.home_address.city", fault: "shrunk" },
      { item: "name", key: "person.first_name", fault: "font" },
      { item: "phone", key: "person.phone", fault: "field" },
    ]);
  });

  it("fills the PDF's own text field, and refuses a blank form whose pages the layout does not describe", async () => {
    const doc = await PDFDocument.create();
    const page = doc.addPage([595, 842]);
    doc.getForm().createTextField("Phone").addToPage(page, { x: 10, y: 10, width: 100, height: 20 });
    const blank = await doc.save();
    const { bytes } = await fillPdf(blank, mapping([{ id: "phone", key: "person.phone", page: 1, kind: "field", field: "Phone" }]), { "person.phone": "555 0100" });
    expect((await PDFDocument.load(bytes)).getForm().getTextField("Phone").getText()).toBe("555 0100");
    await expect(fillPdf(blank, mapping([], 2), {})).rejects.toThrow(FillError);
  });
});
