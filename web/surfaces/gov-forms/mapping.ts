// Reads a published form mapping (format 1) and works out where each value
// goes on the blank form. Coordinates are PDF points measured from the top
// left of the page, y growing downwards; a text's y is its baseline. The
// mapping comes from the cloud, so everything in it is checked before any
// of it is used, and a mapping with any fault is refused as a whole.
import { factByKey, type Fact } from "./facts";

export type Align = "left" | "center" | "right";
export const dateFormats = ["YYYYMMDD", "DDMMYYYY", "DDMMYY", "DD/MM/YYYY", "DD/MM/YY"] as const;
export type DateFormat = (typeof dateFormats)[number];
export type Scalar = string | number | boolean;

export interface Transform {
  constant?: string;
  money?: true;
  date?: DateFormat;
  digits?: true;
  last?: number;
  upper?: true;
}
interface ItemBase {
  id: string;
  key: string;
  page: number;
  size: number;
  align: Align;
  w?: number;
  transform?: Transform;
  if?: { key: string; equals: Scalar };
}
export interface TextItem extends ItemBase {
  kind: "text";
  x: number;
  y: number;
}
export interface CombItem extends ItemBase {
  kind: "comb";
  x: number;
  y: number;
  cells: number;
  // The x of every box centre, worked out from `boxes` or the pitch.
  centres: number[];
  skip: number[];
}
export interface CheckItem extends ItemBase {
  kind: "check";
  x: number;
  y: number;
  when: Scalar;
  mark: string;
}
export interface FieldItem extends ItemBase {
  kind: "field";
  field: string;
}
export type ColumnItem = TextItem | CombItem | CheckItem;
export interface RepeatItem extends ItemBase {
  kind: "repeat";
  x: number;
  y: number;
  rows: number;
  rowHeight: number;
  // Each column's y is relative to the row's top.
  columns: ColumnItem[];
}
export type MappingItem = TextItem | CombItem | CheckItem | FieldItem | RepeatItem;

export interface Mapping {
  format: 1;
  // One entry per page of the blank form; only their number is used here,
  // the page sizes come from the blank form itself.
  pageCount: number;
  items: MappingItem[];
}

export type MappingResult = { ok: true; mapping: Mapping } | { ok: false; errors: string[] };

type Raw = Record<string, unknown>;
const isObject = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isScalar = (v: unknown): v is Scalar => typeof v === "string" || typeof v === "boolean" || isNumber(v);
const isCount = (v: unknown, min: number): v is number => Number.isInteger(v) && (v as number) >= min;

const kinds = ["text", "comb", "check", "field", "repeat"] as const;
const transformKeys = ["constant", "money", "date", "digits", "last", "upper"];

class Reader {
  errors: string[] = [];
  ids = new Set<string>();
  constructor(readonly pageCount: number) {}

  fail(where: string, message: string) {
    this.errors.push(`${where}: ${message}`);
  }

  item(raw: unknown, index: string, table: RepeatItem | null): MappingItem | null {
    if (!isObject(raw)) {
      this.fail(`item ${index}`, "is not an object");
      return null;
    }
    const before = this.errors.length;
    const id = typeof raw.id === "string" && raw.id.trim() ? raw.id : null;
    const where = id ? `item ${id}` : `item ${index}`;
    const fail = (m: string) => this.fail(where, m);
    if (!id) fail("has no id");
    else if (this.ids.has(id)) fail("repeats an id used earlier");
    else this.ids.add(id);

    const kind = raw.kind;
    if (typeof kind !== "string" || !(kinds as readonly string[]).includes(kind)) {
      fail(`unknown kind ${JSON.stringify(kind)}`);
      return null;
    }
    if (table && (kind === "repeat" || kind === "field")) fail(`a table column cannot be a ${kind}`);

    const key = typeof raw.key === "string" && raw.key ? raw.key : null;
    let fact: Fact | undefined;
    if (!key) fail("has no key");
    else if (table) {
      const list = factByKey(table.key);
      if (list?.fields && !list.fields.some((f) => f.id === key)) fail(`${table.key} has no column ${key}`);
    } else {
      fact = factByKey(key);
      if (!fact) fail(`unknown fact ${key}`);
      else if (kind === "repeat" && fact.kind !== "list") fail(`a table needs a list fact, ${key} is not one`);
      else if (kind !== "repeat" && fact.kind === "list") fail(`${key} is a list and can only fill a table`);
    }

    let page = table ? table.page : 0;
    if (table) {
      if (raw.page !== undefined && raw.page !== table.page) fail("a column stays on its table's page");
    } else if (!isCount(raw.page, 1) || (raw.page as number) > this.pageCount) {
      fail(`page ${JSON.stringify(raw.page)} is not one of the ${this.pageCount} pages`);
    } else page = raw.page as number;

    const needsPoint = kind !== "field";
    if (needsPoint && !isNumber(raw.x)) fail("needs a number x");
    if (needsPoint && !isNumber(raw.y)) fail("needs a number y");
    if (raw.size !== undefined && !(isNumber(raw.size) && raw.size > 0)) fail("size must be a positive number");
    if (raw.align !== undefined && raw.align !== "left" && raw.align !== "center" && raw.align !== "right") {
      fail(`align ${JSON.stringify(raw.align)} is not left, center or right`);
    }
    if (raw.w !== undefined && !(isNumber(raw.w) && raw.w > 0)) fail("w must be a positive number");

    const transform = raw.transform === undefined ? undefined : this.transform(raw.transform, fail);

    let condition: ItemBase["if"];
    if (raw.if !== undefined) {
      if (table) fail("a table column cannot carry if");
      else if (!isObject(raw.if) || typeof raw.if.key !== "string" || !isScalar(raw.if.equals)) {
        fail("if needs a key and a value to equal");
      } else {
        const other = factByKey(raw.if.key);
        if (!other) fail(`if names an unknown fact ${raw.if.key}`);
        else if (other.kind === "list") fail(`if cannot test the list ${raw.if.key}`);
        condition = { key: raw.if.key, equals: raw.if.equals };
      }
    }

    const base: ItemBase = {
      id: id ?? index,
      key: key ?? "",
      page,
      size: isNumber(raw.size) ? raw.size : kind === "check" ? 10 : 9,
      align: (raw.align as Align | undefined) ?? "left",
      ...(isNumber(raw.w) ? { w: raw.w } : {}),
      ...(transform ? { transform } : {}),
      ...(condition ? { if: condition } : {}),
    };
    const x = raw.x as number;
    const y = raw.y as number;
    let item: MappingItem | null = null;
    switch (kind) {
      case "text":
        item = { ...base, kind, x, y };
        break;
      case "check":
        if (!isScalar(raw.when)) fail("a check needs when: a string, number or boolean");
        if (raw.mark !== undefined && (typeof raw.mark !== "string" || !raw.mark)) fail("mark must be a text");
        item = { ...base, kind, x, y, when: raw.when as Scalar, mark: typeof raw.mark === "string" && raw.mark ? raw.mark : "X" };
        break;
      case "comb":
        item = this.comb(raw, base, fail);
        break;
      case "field":
        if (typeof raw.field !== "string" || !raw.field) fail("needs the name of a form field");
        item = { ...base, kind, field: String(raw.field) };
        break;
      case "repeat": {
        if (!isCount(raw.rows, 1)) fail("rows must be a whole number of at least 1");
        if (!(isNumber(raw.rowHeight) && raw.rowHeight > 0)) fail("rowHeight must be a positive number");
        const table: RepeatItem = { ...base, kind, x, y, rows: raw.rows as number, rowHeight: raw.rowHeight as number, columns: [] };
        if (!Array.isArray(raw.items) || raw.items.length === 0) fail("a table needs its columns as items");
        else {
          raw.items.forEach((c, i) => {
            const column = this.item(c, `${table.id}.${i + 1}`, table);
            if (column) table.columns.push(column as ColumnItem);
          });
        }
        item = table;
        break;
      }
    }
    return this.errors.length === before ? item : null;
  }

  transform(raw: unknown, fail: (m: string) => void): Transform | undefined {
    if (!isObject(raw)) {
      fail("transform must be an object");
      return undefined;
    }
    const out: Transform = {};
    for (const k of Object.keys(raw)) if (!transformKeys.includes(k)) fail(`unknown transform ${k}`);
    if (raw.constant !== undefined) {
      if (typeof raw.constant !== "string") fail("transform constant must be a text");
      else out.constant = raw.constant;
    }
    for (const flag of ["money", "digits", "upper"] as const) {
      if (raw[flag] === undefined || raw[flag] === false) continue;
      if (raw[flag] !== true) fail(`transform ${flag} must be true`);
      else out[flag] = true;
    }
    if (raw.date !== undefined) {
      if (!(dateFormats as readonly unknown[]).includes(raw.date)) fail(`transform date ${JSON.stringify(raw.date)} is not a known format`);
      else out.date = raw.date as DateFormat;
    }
    if (raw.last !== undefined) {
      if (!isCount(raw.last, 1)) fail("transform last must be a whole number of at least 1");
      else out.last = raw.last as number;
    }
    return out;
  }

  comb(raw: Raw, base: ItemBase, fail: (m: string) => void): CombItem | null {
    if (!isCount(raw.cells, 1)) {
      fail("a comb needs at least 1 cell");
      return null;
    }
    const cells = raw.cells as number;
    if (raw.pitch !== undefined && !(isNumber(raw.pitch) && raw.pitch > 0)) fail("pitch must be a positive number");
    let centres: number[];
    if (raw.boxes !== undefined) {
      if (!Array.isArray(raw.boxes) || raw.boxes.length !== cells || !raw.boxes.every(isNumber)) {
        fail(`boxes must be ${cells} numbers, one per cell`);
        return null;
      }
      centres = [...(raw.boxes as number[])];
    } else {
      const pitch = isNumber(raw.pitch) ? raw.pitch : 14;
      centres = Array.from({ length: cells }, (_, i) => (raw.x as number) + (i + 0.5) * pitch);
    }
    let skip: number[] = [];
    if (raw.skip !== undefined) {
      if (!Array.isArray(raw.skip) || !raw.skip.every((s) => Number.isInteger(s) && s >= 0 && s < cells)) {
        fail(`skip must list box indexes from 0 to ${cells - 1}`);
      } else skip = [...new Set(raw.skip as number[])];
    }
    return { ...base, kind: "comb", x: raw.x as number, y: raw.y as number, cells, centres, skip };
  }
}

export function readMapping(raw: unknown): MappingResult {
  if (!isObject(raw)) return { ok: false, errors: ["the mapping is not an object"] };
  if (raw.format !== 1) return { ok: false, errors: [`mapping format ${JSON.stringify(raw.format)} is not 1`] };
  if (!Array.isArray(raw.pages) || raw.pages.length === 0) return { ok: false, errors: ["the mapping lists no pages"] };
  if (!Array.isArray(raw.items)) return { ok: false, errors: ["the mapping has no items"] };
  const reader = new Reader(raw.pages.length);
  const items: MappingItem[] = [];
  raw.items.forEach((r, i) => {
    const item = reader.item(r, String(i + 1), null);
    if (item) items.push(item);
  });
  if (reader.errors.length) return { ok: false, errors: reader.errors };
  return { ok: true, mapping: { format: 1, pageCount: raw.pages.length, items } };
}

// ---- values to print

export type ValueFault = "money" | "date";
type Printed = { ok: true; text: string } | { ok: false; fault: ValueFault };

export const isEmptyValue = (v: unknown) =>
  v === null || v === undefined || (typeof v === "string" && v.trim() === "") || (Array.isArray(v) && v.length === 0);

// Cents as "90,000.00".
export function formatMoney(cents: number): string {
  const sign = cents < 0 ? "-" : "";
  const abs = Math.abs(Math.round(cents));
  const whole = Math.floor(abs / 100).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return `${sign}${whole}.${String(abs % 100).padStart(2, "0")}`;
}

const isoDate = /^(\d{4})-(\d{2})-(\d{2})$/;
export function formatDate(iso: string, format: DateFormat): string | null {
  const m = isoDate.exec(iso.trim());
  if (!m) return null;
  const [, yyyy, mm, dd] = m;
  const day = new Date(Date.UTC(Number(yyyy), Number(mm) - 1, Number(dd)));
  if (day.getUTCFullYear() !== Number(yyyy) || day.getUTCMonth() !== Number(mm) - 1 || day.getUTCDate() !== Number(dd)) return null;
  const yy = yyyy.slice(2);
  switch (format) {
    case "YYYYMMDD":
      return `${yyyy}${mm}${dd}`;
    case "DDMMYYYY":
      return `${dd}${mm}${yyyy}`;
    case "DDMMYY":
      return `${dd}${mm}${yy}`;
    case "DD/MM/YYYY":
      return `${dd}/${mm}/${yyyy}`;
    case "DD/MM/YY":
      return `${dd}/${mm}/${yy}`;
  }
}

// The constant replaces a non-empty value; then money, date, digits, last
// and upper apply in that order.
export function printedText(value: unknown, transform: Transform | undefined): Printed {
  const t = transform ?? {};
  let text = t.constant !== undefined ? t.constant : typeof value === "string" ? value : String(value);
  if (t.money) {
    const cents = t.constant !== undefined ? Number(text) : typeof value === "number" ? value : Number(String(value).trim());
    if (!Number.isFinite(cents) || text.trim() === "") return { ok: false, fault: "money" };
    text = formatMoney(cents);
  }
  if (t.date) {
    const d = formatDate(text, t.date);
    if (d === null) return { ok: false, fault: "date" };
    text = d;
  }
  if (t.digits) text = text.replace(/\D+/g, "");
  if (t.last !== undefined) text = Array.from(text).slice(-t.last).join("");
  if (t.upper) text = text.toUpperCase();
  return { ok: true, text };
}

export function valueEquals(value: unknown, want: Scalar): boolean {
  if (isEmptyValue(value)) return false;
  if (typeof want === "number") return Number(value) === want;
  if (typeof want === "boolean") return value === want || String(value) === String(want);
  return String(value) === want;
}

// ---- placements

export interface Draw {
  item: string;
  page: number;
  // For "center" and "right" x is the text's centre or right edge.
  x: number;
  y: number;
  size: number;
  align: Align;
  text: string;
  w?: number;
}
export interface FieldFill {
  item: string;
  field: string;
  text: string;
}
export type Problem = { item: string; fault: ValueFault | "overflow" };
export interface Placements {
  draws: Draw[];
  fields: FieldFill[];
  // Values that could not be printed as they are: not money, not a date,
  // more characters than boxes or more rows than the table has.
  problems: Problem[];
}

export function place(mapping: Mapping, values: Readonly<Record<string, unknown>>): Placements {
  const out: Placements = { draws: [], fields: [], problems: [] };
  for (const item of mapping.items) {
    if (item.if && !valueEquals(values[item.if.key], item.if.equals)) continue;
    if (item.kind === "repeat") placeTable(item, values[item.key], out);
    else placeOne(item, values[item.key], item.page, 0, out);
  }
  return out;
}

function placeTable(table: RepeatItem, value: unknown, out: Placements) {
  if (!Array.isArray(value)) return;
  const rows = value.filter(isObject);
  if (rows.length > table.rows) out.problems.push({ item: table.id, fault: "overflow" });
  rows.slice(0, table.rows).forEach((row, r) => {
    const top = table.y + r * table.rowHeight;
    for (const column of table.columns) placeOne(column, row[column.key], table.page, top, out);
  });
}

function placeOne(item: Exclude<MappingItem, RepeatItem>, value: unknown, page: number, dy: number, out: Placements) {
  if (item.kind === "check") {
    if (valueEquals(value, item.when)) {
      out.draws.push(draw(item, page, item.x, item.y + dy, item.align, item.mark));
    }
    return;
  }
  if (isEmptyValue(value)) return;
  const printed = printedText(value, item.transform);
  if (!printed.ok) {
    out.problems.push({ item: item.id, fault: printed.fault });
    return;
  }
  if (!printed.text) return;
  switch (item.kind) {
    case "text":
      out.draws.push(draw(item, page, item.x, item.y + dy, item.align, printed.text));
      break;
    case "field":
      out.fields.push({ item: item.id, field: item.field, text: printed.text });
      break;
    case "comb": {
      const free = item.centres.map((_, i) => i).filter((i) => !item.skip.includes(i));
      const chars = Array.from(printed.text);
      if (chars.length > free.length) out.problems.push({ item: item.id, fault: "overflow" });
      chars.slice(0, free.length).forEach((ch, n) => {
        const d = draw(item, page, item.centres[free[n]], item.y + dy, "center", ch);
        delete d.w;
        out.draws.push(d);
      });
      break;
    }
  }
}

function draw(item: ItemBase, page: number, x: number, y: number, align: Align, text: string): Draw {
  return { item: item.id, page, x, y, size: item.size, align, text, ...(item.w !== undefined ? { w: item.w } : {}) };
}

// Where a drawn text starts, once its width in the chosen font is known.
export function leftEdge(d: Pick<Draw, "x" | "align">, width: number): number {
  return d.align === "center" ? d.x - width / 2 : d.align === "right" ? d.x - width : d.x;
}

// PDF pages measure y upwards from the bottom.
export const pdfY = (y: number, pageHeight: number) => pageHeight - y;
