// Filling Form 28 in Chromium: eight pages (seven landscape, one A4) with
// every table full, through the mapping reader, the placements and the
// filler, against pdf-lib drawing the same strings at the same places with
// no mapping work (the draws worked out once beforehand). Median of the
// rounds (TOVEL_GOV_FILL_ROUNDS, default 15), printed as a ratio.
import { afterAll, beforeAll, it } from "vitest";
import { withSeam } from "../tests/harness/browser";
import { blankPdf } from "../tests/harness/pdf-text";
import { startWebSide, type WebSide } from "../tests/harness/web-page";

let web: WebSide;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});

const rounds = Math.max(1, Number(process.env.TOVEL_GOV_FILL_ROUNDS ?? 15));

function form28(): { mapping: unknown; values: Record<string, unknown> } {
  const items: Record<string, unknown>[] = [];
  const scalar = ["legal_name", "registration_number", "registered_address", "nis_employer_number", "bir_file_number", "missing_numbers_reason", "employee_count", "charges_total"];
  scalar.forEach((k, i) => items.push({ id: k, key: `company.${k}`, page: 1 + (i % 7), kind: "text", x: 60, y: 80 + i * 30, w: 300, ...(k === "charges_total" ? { transform: { money: true } } : {}) }));
  items.push({ id: "reg-comb", key: "company.registration_date", page: 1, kind: "comb", x: 400, y: 120, cells: 8, pitch: 14, transform: { date: "DDMMYYYY" }, if: { key: "company.anniversary_basis", equals: "incorporation" } });
  items.push({ id: "basis", key: "company.anniversary_basis", page: 1, kind: "check", x: 500, y: 160, when: "incorporation" });
  const table = (id: string, key: string, page: number, rows: number, cols: string[]) =>
    items.push({ id, key, page, kind: "repeat", x: 40, y: 300, rows, rowHeight: 24, items: cols.map((c, i) => ({ id: `${id}.${c}`, key: c, kind: "text", x: 40 + i * 140, y: 0, w: 130, ...(c === "amount" ? { transform: { money: true } } : {}) })) });
  table("issued", "company.issued_shares", 2, 4, ["class", "number", "amount"]);
  table("authorised", "company.authorised_shares", 3, 4, ["class", "max"]);
  table("holders", "company.shareholders", 4, 6, ["name", "address", "occupation", "nationality", "holding"]);
  table("directors", "company.directors", 5, 6, ["name", "address", "occupation"]);
  table("secretaries", "company.secretaries", 6, 3, ["name", "address", "occupation"]);
  const rowsOf = (n: number, cols: string[]) => Array.from({ length: n }, (_, r) => Object.fromEntries(cols.map((c) => [c, c === "number" || c === "amount" ? 1000 * (r + 1) : `${c} ${r + 1} of the company`])));
  const values: Record<string, unknown> = {
    "company.legal_name": "Paint Shop Limited",
    "company.registration_number": "P1234(2015)",
    "company.registered_address": "1 Frederick Street, Port of Spain",
    "company.nis_employer_number": "123456",
    "company.bir_file_number": "654321",
    "company.missing_numbers_reason": "None",
    "company.employee_count": 12,
    "company.charges_total": 2500000,
    "company.registration_date": "2015-03-31",
    "company.anniversary_basis": "incorporation",
    "company.issued_shares": rowsOf(4, ["class", "number", "amount"]),
    "company.authorised_shares": rowsOf(4, ["class", "max"]),
    "company.shareholders": rowsOf(6, ["name", "address", "occupation", "nationality", "holding"]),
    "company.directors": rowsOf(6, ["name", "address", "occupation"]),
    "company.secretaries": rowsOf(3, ["name", "address", "occupation"]),
  };
  return { mapping: { format: 1, pages: Array.from({ length: 8 }, () => ({})), items }, values };
}

it("fills Form 28 in Chromium, against pdf-lib drawing the same strings at the same places", async () => {
  const pages: [number, number][] = [...Array.from({ length: 7 }, (): [number, number] => [792, 612]), [595, 842]];
  const blank = [...(await blankPdf(pages))];
  const { mapping, values } = form28();
  const page = await web.open();
  const out = await withSeam(
    page,
    async (s, a: { blank: number[]; mapping: unknown; values: Record<string, unknown>; rounds: number }) => {
      const g = s.govFill;
      const blank = new Uint8Array(a.blank);
      const read = g.readMapping(a.mapping);
      if (!read.ok) throw new Error(read.errors.join("; "));
      const draws = g.place(read.mapping, a.values).draws;
      const median = (xs: number[]) => xs.sort((x, y) => x - y)[Math.floor(xs.length / 2)];
      const ours: number[] = [];
      const bare: number[] = [];
      let count = 0;
      for (let i = 0; i < a.rounds; i++) {
        let t = performance.now();
        const m = g.readMapping(a.mapping);
        if (!m.ok) throw new Error("mapping");
        await g.fillPdf(blank, m.mapping, a.values);
        ours.push(performance.now() - t);
        t = performance.now();
        const doc = await g.pdfLib.PDFDocument.load(blank);
        const font = await doc.embedFont(g.pdfLib.StandardFonts.Helvetica);
        const list = doc.getPages();
        for (const d of draws) {
          const p = list[d.page - 1];
          p.drawText(d.text, { x: d.x, y: p.getHeight() - d.y, size: d.size, font });
        }
        await doc.save();
        bare.push(performance.now() - t);
        count = draws.length;
      }
      return { ours: median(ours), bare: median(bare), count };
    },
    { blank, mapping, values, rounds },
  );
  console.log(
    `form 28 fill: ${out.ours.toFixed(1)} ms, pdf-lib alone ${out.bare.toFixed(1)} ms, ratio ${(out.ours / out.bare).toFixed(2)} (${out.count} texts, 8 pages, median of ${rounds})`,
  );
});
