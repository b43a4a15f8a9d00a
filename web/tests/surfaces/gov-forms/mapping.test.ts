// Published form mappings: what the reader refuses, and where each value
// lands on the blank form.
import { describe, expect, it } from "vitest";
import {
  formatDate,
  leftEdge,
  pdfY,
  place,
  printedText,
  readMapping,
  type Draw,
  type Mapping,
} from "../../../surfaces/gov-forms/mapping";

const read = (raw: unknown): Mapping => {
  const r = readMapping(raw);
  if (!r.ok) throw new Error(r.errors.join("\n"));
  return r.mapping;
};
const texts = (draws: Draw[], item: string) => draws.filter((d) => d.item === item);
const close = (a: number, b: number) => Math.abs(a - b) < 1e-9;

// The NI 4 as published: two A4 pages of boxes to fill.
const ni4 = {
  format: 1,
  pages: [{ width: 595, height: 842 }, { width: 595, height: 842 }],
  items: [
    { id: "surname", key: "person.surname", page: 1, kind: "comb", x: 120, y: 210, cells: 15, pitch: 14.14, transform: { upper: true } },
    { id: "phone", key: "person.phone", page: 1, kind: "comb", x: 300, y: 400, cells: 8, pitch: 16.54, skip: [3], transform: { digits: true, last: 7 } },
    { id: "dob", key: "person.date_of_birth", page: 1, kind: "comb", x: 120, y: 300, cells: 8, pitch: 14, transform: { date: "YYYYMMDD" } },
    { id: "sex-f", key: "person.sex", page: 1, kind: "check", x: 400, y: 300, when: "female" },
    { id: "sex-m", key: "person.sex", page: 1, kind: "check", x: 440, y: 300, when: "male" },
    { id: "twin-y", key: "person.multiple_birth", page: 2, kind: "check", x: 80, y: 120, when: "yes" },
    { id: "twin-n", key: "person.multiple_birth", page: 2, kind: "check", x: 120, y: 120, when: "no" },
    { id: "street", key: "person.home_address.street", page: 2, kind: "text", x: 80, y: 200, w: 300 },
  ],
};

describe("the NI 4's telling rows", () => {
  const mapping = read(ni4);
  const values = {
    "person.surname": "de la Cruz",
    "person.phone": "+1 (868) 555-0100",
    "person.date_of_birth": "1990-07-04",
    "person.sex": "female",
    "person.multiple_birth": "no",
    "person.home_address.street": "12 Elm St",
  };
  const out = place(mapping, values);

  it("puts the surname upper-cased one letter per box, centred at the pitch", () => {
    const s = texts(out.draws, "surname");
    expect(s.map((d) => d.text).join("")).toBe("DE LA CRUZ");
    s.forEach((d, i) => {
      expect(close(d.x, 120 + (i + 0.5) * 14.14), `box ${i}`).toBe(true);
      expect(d).toMatchObject({ page: 1, y: 210, size: 9, align: "center" });
    });
  });

  it("keeps the phone's last 7 digits and leaves the skipped box empty", () => {
    const p = texts(out.draws, "phone");
    expect(p.map((d) => d.text).join("")).toBe("5550100");
    [0, 1, 2, 4, 5, 6, 7].forEach((box, n) => expect(close(p[n].x, 300 + (box + 0.5) * 16.54), `box ${box}`).toBe(true));
    expect(p).toHaveLength(7);
  });

  it("writes the date of birth as YYYYMMDD across 8 boxes", () => {
    expect(texts(out.draws, "dob").map((d) => [d.text, d.x])).toEqual(
      [..."19900704"].map((ch, i) => [ch, 120 + (i + 0.5) * 14]),
    );
  });

  it("ticks only the answer given, with the default mark and size", () => {
    expect(out.draws.filter((d) => d.text === "X").map((d) => [d.item, d.page, d.x, d.y, d.size])).toEqual([
      ["sex-f", 1, 400, 300, 10],
      ["twin-n", 2, 120, 120, 10],
    ]);
    const male = place(mapping, { ...values, "person.sex": "male", "person.multiple_birth": "" });
    expect(male.draws.filter((d) => d.text === "X").map((d) => d.item)).toEqual(["sex-m"]);
  });

  it("keeps a plain text's width for shrinking and reports nothing wrong", () => {
    expect(texts(out.draws, "street")).toEqual([{ item: "street", page: 2, x: 80, y: 200, size: 9, align: "left", text: "12 Elm St", w: 300 }]);
    expect(out.problems).toEqual([]);
    expect(out.fields).toEqual([]);
  });

  it("a surname longer than its boxes fills them and is reported, empty facts print nothing", () => {
    const long = place(mapping, { "person.surname": "Montgomery-Wellington" });
    expect(texts(long.draws, "surname").map((d) => d.text).join("")).toBe("MONTGOMERY-WELL");
    expect(long.problems).toEqual([{ item: "surname", fault: "overflow" }]);
    expect(long.draws).toHaveLength(15);
  });
});

describe("the TD 1 and Form 28 rows", () => {
  it("prints the monthly salary as money and as the pay period; the allowance ticks with its amount", () => {
    const td1 = read({
      format: 1,
      pages: [{}, {}, {}],
      items: [
        { id: "pay", key: "employment.salary_monthly", page: 1, kind: "text", x: 500, y: 610, align: "right", transform: { money: true } },
        { id: "period", key: "employment.salary_monthly", page: 1, kind: "text", x: 520, y: 610, size: 7, transform: { constant: "Mntly" } },
        { id: "allowance", key: "person.tax_resident", page: 2, kind: "check", x: 450, y: 200, when: "yes", mark: "90,000.00" },
      ],
    });
    const out = place(td1, { "employment.salary_monthly": 1234567, "person.tax_resident": "yes" });
    expect(out.draws.map((d) => [d.item, d.page, d.text, d.size, d.align])).toEqual([
      ["pay", 1, "12,345.67", 9, "right"],
      ["period", 1, "Mntly", 7, "left"],
      ["allowance", 2, "90,000.00", 10, "left"],
    ]);
    // No salary on record: neither the amount nor the period is printed.
    expect(place(td1, { "person.tax_resident": "no" }).draws).toEqual([]);
  });

  const form28 = read({
    format: 1,
    pages: [{}, {}, {}, {}, {}, {}, {}, {}],
    items: [
      { id: "inc-i", key: "company.registration_date", page: 1, kind: "text", x: 100, y: 300, transform: { date: "DD/MM/YYYY" }, if: { key: "company.anniversary_basis", equals: "incorporation" } },
      { id: "inc-c", key: "company.registration_date", page: 1, kind: "text", x: 250, y: 300, transform: { date: "DD/MM/YYYY" }, if: { key: "company.anniversary_basis", equals: "continuance" } },
      { id: "inc-a", key: "company.registration_date", page: 1, kind: "text", x: 400, y: 300, transform: { date: "DD/MM/YYYY" }, if: { key: "company.anniversary_basis", equals: "amalgamation" } },
      {
        id: "directors", key: "company.directors", page: 4, kind: "repeat", x: 40, y: 150, rows: 3, rowHeight: 22,
        items: [
          { id: "dir-name", key: "name", kind: "text", x: 40, y: 0 },
          { id: "dir-occ", key: "occupation", kind: "text", x: 400, y: 10, size: 8, transform: { upper: true } },
        ],
      },
      {
        id: "issued", key: "company.issued_shares", page: 3, kind: "repeat", x: 40, y: 100, rows: 2, rowHeight: 18,
        items: [{ id: "issued-amount", key: "amount", kind: "text", x: 300, y: 0, align: "right", transform: { money: true } }],
      },
    ],
  });

  it("places the date of incorporation only where the anniversary basis says", () => {
    for (const [basis, item] of [["incorporation", "inc-i"], ["continuance", "inc-c"], ["amalgamation", "inc-a"]]) {
      const out = place(form28, { "company.registration_date": "2015-03-31", "company.anniversary_basis": basis });
      expect(out.draws.map((d) => [d.item, d.text])).toEqual([[item, "31/03/2015"]]);
    }
    expect(place(form28, { "company.registration_date": "2015-03-31" }).draws).toEqual([]);
  });

  it("fills table rows downwards from the table's y, on the table's page, and reports rows left over", () => {
    const directors = ["Ana", "Ben", "Cai", "Dee"].map((name) => ({ name, occupation: "director" }));
    const out = place(form28, { "company.directors": directors, "company.issued_shares": [{ class: "Ordinary", amount: 100000 }] });
    expect(out.draws.map((d) => [d.item, d.page, d.x, d.y, d.size, d.text])).toEqual([
      ["dir-name", 4, 40, 150, 9, "Ana"],
      ["dir-occ", 4, 400, 160, 8, "DIRECTOR"],
      ["dir-name", 4, 40, 172, 9, "Ben"],
      ["dir-occ", 4, 400, 182, 8, "DIRECTOR"],
      ["dir-name", 4, 40, 194, 9, "Cai"],
      ["dir-occ", 4, 400, 204, 8, "DIRECTOR"],
      ["issued-amount", 3, 300, 100, 9, "1,000.00"],
    ]);
    expect(out.problems).toEqual([{ item: "directors", fault: "overflow" }]);
  });

  it("a value that is not what its transform needs is reported, not printed", () => {
    const out = place(form28, {
      "company.registration_date": "31 March 2015",
      "company.anniversary_basis": "incorporation",
      "company.issued_shares": [{ amount: "lots" }],
    });
    expect(out.draws).toEqual([]);
    expect(out.problems).toEqual([
      { item: "inc-i", fault: "date" },
      { item: "issued-amount", fault: "money" },
    ]);
  });
});

describe("combs, fields and defaults", () => {
  it("centres boxes given by x, by their own positions, and fills named form fields", () => {
    const m = read({
      format: 1,
      pages: [{}],
      items: [
        { id: "nis", key: "person.nis_number", page: 1, kind: "comb", x: 10, y: 50, cells: 3 },
        { id: "bir", key: "person.bir_number", page: 1, kind: "comb", x: 0, y: 60, cells: 3, pitch: 99, boxes: [5, 30, 61] },
        { id: "f", key: "company.legal_name", page: 1, kind: "field", field: "Company Name", transform: { upper: true } },
      ],
    });
    const out = place(m, { "person.nis_number": "123", "person.bir_number": "456", "company.legal_name": "Northlight Ltd" });
    expect(texts(out.draws, "nis").map((d) => d.x)).toEqual([17, 31, 45]);
    expect(texts(out.draws, "bir").map((d) => d.x)).toEqual([5, 30, 61]);
    expect(out.fields).toEqual([{ item: "f", field: "Company Name", text: "NORTHLIGHT LTD" }]);
  });
});

describe("mapping validation", () => {
  const text = { id: "t", key: "person.surname", page: 1, kind: "text", x: 1, y: 2 };
  const table = (items: unknown[], over: Record<string, unknown> = {}) => ({
    id: "tab", key: "company.directors", page: 1, kind: "repeat", x: 0, y: 0, rows: 2, rowHeight: 10, items, ...over,
  });
  const col = { id: "c", key: "name", kind: "text", x: 0, y: 0 };
  const mapping = (...items: unknown[]) => ({ format: 1, pages: [{}, {}], items });
  it.each<[string, unknown, string]>([
    ["not an object", [], "the mapping is not an object"],
    ["another format", { format: 2, pages: [{}], items: [] }, "mapping format 2 is not 1"],
    ["no pages", { format: 1, pages: [], items: [] }, "the mapping lists no pages"],
    ["no items", { format: 1, pages: [{}] }, "the mapping has no items"],
    ["an item without id", mapping({ ...text, id: "" }), "item 1: has no id"],
    ["an id used twice, in a table", mapping(text, table([{ ...col, id: "t" }])), "item t: repeats an id used earlier"],
    ["an unknown kind", mapping({ ...text, kind: "image" }), 'item t: unknown kind "image"'],
    ["an unknown fact", mapping({ ...text, key: "person.shoe_size" }), "item t: unknown fact person.shoe_size"],
    ["a page past the last", mapping({ ...text, page: 3 }), "item t: page 3 is not one of the 2 pages"],
    ["page 0", mapping({ ...text, page: 0 }), "item t: page 0 is not one of the 2 pages"],
    ["no x", mapping({ ...text, x: undefined }), "item t: needs a number x"],
    ["a text y", mapping({ ...text, y: "2" }), "item t: needs a number y"],
    ["a bad align", mapping({ ...text, align: "middle" }), 'item t: align "middle" is not left, center or right'],
    ["a zero size", mapping({ ...text, size: 0 }), "item t: size must be a positive number"],
    ["a negative w", mapping({ ...text, w: -5 }), "item t: w must be a positive number"],
    ["an unknown transform", mapping({ ...text, transform: { lower: true } }), "item t: unknown transform lower"],
    ["a date format", mapping({ ...text, transform: { date: "MM/DD/YYYY" } }), 'item t: transform date "MM/DD/YYYY" is not a known format'],
    ["last 0", mapping({ ...text, transform: { last: 0 } }), "item t: transform last must be a whole number of at least 1"],
    ["money as text", mapping({ ...text, transform: { money: "yes" } }), "item t: transform money must be true"],
    ["a check without when", mapping({ ...text, kind: "check" }), "item t: a check needs when: a string, number or boolean"],
    ["a comb of no cells", mapping({ ...text, kind: "comb", cells: 0 }), "item t: a comb needs at least 1 cell"],
    ["boxes of the wrong count", mapping({ ...text, kind: "comb", cells: 3, boxes: [1, 2] }), "item t: boxes must be 3 numbers, one per cell"],
    ["a skip past the last box", mapping({ ...text, kind: "comb", cells: 3, skip: [3] }), "item t: skip must list box indexes from 0 to 2"],
    ["a field without its name", mapping({ id: "t", key: "person.surname", page: 1, kind: "field" }), "item t: needs the name of a form field"],
    ["a list outside a table", mapping({ ...text, key: "company.directors" }), "item t: company.directors is a list and can only fill a table"],
    ["a table of a plain fact", mapping(table([col], { key: "company.legal_name" })), "item tab: a table needs a list fact, company.legal_name is not one"],
    ["a table without columns", mapping(table([])), "item tab: a table needs its columns as items"],
    ["a table without rows", mapping(table([col], { rows: 0 })), "item tab: rows must be a whole number of at least 1"],
    ["a column the list lacks", mapping(table([{ ...col, key: "salary" }])), "item c: company.directors has no column salary"],
    ["a column with if", mapping(table([{ ...col, if: { key: "company.legal_name", equals: "x" } }])), "item c: a table column cannot carry if"],
    ["a column on another page", mapping(table([{ ...col, page: 2 }])), "item c: a column stays on its table's page"],
    ["a table in a table", mapping(table([table([col], { id: "inner" })])), "item inner: a table column cannot be a repeat"],
    ["an if on an unknown fact", mapping({ ...text, if: { key: "company.mood", equals: "good" } }), "item t: if names an unknown fact company.mood"],
    ["an if without a value", mapping({ ...text, if: { key: "company.legal_name" } }), "item t: if needs a key and a value to equal"],
  ])("refuses %s", (_name, raw, error) => {
    const r = readMapping(raw);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.errors).toContain(error);
  });

  it("takes the documented defaults", () => {
    const m = read(mapping(text, { id: "k", key: "person.sex", page: 2, kind: "check", x: 0, y: 0, when: "male" }, { id: "f", key: "person.phone", page: 1, kind: "field", field: "Phone" }));
    expect(m.pageCount).toBe(2);
    expect(m.items.map((i) => [i.id, i.size, i.align])).toEqual([["t", 9, "left"], ["k", 10, "left"], ["f", 9, "left"]]);
    expect(m.items[1]).toMatchObject({ mark: "X", when: "male" });
  });
});

describe("printed values", () => {
  it.each<[unknown, Record<string, unknown>, string]>([
    [9000000, { money: true }, "90,000.00"],
    [5, { money: true }, "0.05"],
    [-123456789, { money: true }, "-1,234,567.89"],
    ["250000", { money: true }, "2,500.00"],
    ["x", { constant: "Mntly" }, "Mntly"],
    ["mntly", { constant: "Mntly", upper: true }, "MNTLY"],
    ["+1 868-555-0100", { digits: true }, "18685550100"],
    ["+1 868-555-0100", { digits: true, last: 7 }, "5550100"],
    ["ab", { last: 7 }, "ab"],
    ["1990-07-04", { date: "DDMMYY" }, "040790"],
    ["Ana Pérez", { upper: true }, "ANA PÉREZ"],
    [42, {}, "42"],
  ])("%o with %o prints %s", (value, transform, want) => {
    expect(printedText(value, transform)).toEqual({ ok: true, text: want });
  });

  it.each<[string, string | null]>([
    ["YYYYMMDD", "20240229"],
    ["DDMMYYYY", "29022024"],
    ["DDMMYY", "290224"],
    ["DD/MM/YYYY", "29/02/2024"],
    ["DD/MM/YY", "29/02/24"],
  ])("dates as %s", (format, want) => {
    expect(formatDate("2024-02-29", format as never)).toBe(want);
  });

  it("refuses dates that do not exist or are not YYYY-MM-DD", () => {
    for (const bad of ["2023-02-29", "2024-13-01", "29/02/2024", "2024-2-9", ""]) expect(formatDate(bad, "YYYYMMDD"), bad).toBeNull();
  });

  it("places aligned text from its anchor and turns top-down y into the page's own", () => {
    expect([leftEdge({ x: 100, align: "left" }, 40), leftEdge({ x: 100, align: "center" }, 40), leftEdge({ x: 100, align: "right" }, 40)]).toEqual([100, 80, 60]);
    expect(pdfY(210, 842)).toBe(632);
  });
});
