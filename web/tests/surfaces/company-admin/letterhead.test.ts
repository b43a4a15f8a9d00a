// @vitest-environment happy-dom
// The letterhead's rules as tables: reading stored designs, the file checks,
// the logo's block, the margins around the art and the printed page's
// escaping.
import { describe, expect, it } from "vitest";
import {
  bandHeight,
  checkImage,
  chooseLogoBlock,
  effectiveMargins,
  letterheadLines,
  normalizeCompany,
  normalizeLetterhead,
  raisedMargin,
  sniffImage,
  tooLargeText,
  pdfLetterheadText,
  letterheadTypeText,
  logoTypeText,
  LETTERHEAD_MAX_BYTES,
} from "../../../surfaces/company-admin/sections/letterhead-rules";
import { bodyTextToHtml, buildLetterPage, type PrintableLetterhead } from "../../../surfaces/company-admin/sections/letterhead-page";

const bytes = (...v: (number | string)[]) =>
  new Uint8Array(v.flatMap((x) => (typeof x === "string" ? [...x].map((c) => c.charCodeAt(0)) : [x])));
const png = bytes(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a);
const pdf = bytes("%PDF-1.7");

describe("sniffImage and the upload checks", () => {
  it.each([
    ["PNG", png, "image/png"],
    ["JPEG", bytes(0xff, 0xd8, 0xff, 0xe0), "image/jpeg"],
    ["WebP", bytes("RIFF", 0, 0, 0, 0, "WEBPVP8 "), "image/webp"],
    ["WAVE is RIFF but not WebP", bytes("RIFF", 0, 0, 0, 0, "WAVEfmt "), null],
    ["PDF", pdf, "application/pdf"],
    ["GIF", bytes("GIF89a"), null],
    ["SVG text", bytes("<svg xmlns="), null],
    ["nothing", bytes(), null],
  ])("%s", (_, b, want) => {
    expect(sniffImage(b)).toBe(want);
  });

  it.each([
    ["a PDF as a letterhead picture", pdf, 100, "letterhead", pdfLetterheadText],
    ["the same PDF as a logo", pdf, 100, "logo", logoTypeText],
    ["an unknown file as a picture", bytes("GIF89a"), 100, "letterhead", letterheadTypeText],
    ["an unknown file as a logo", bytes("GIF89a"), 100, "logo", logoTypeText],
    ["a PNG over 5 MiB", png, LETTERHEAD_MAX_BYTES + 1, "letterhead", tooLargeText],
  ] as const)("refuses %s", (_, b, size, use, message) => {
    expect(checkImage(b, size, use)).toEqual({ ok: false, message });
  });
  it("takes a PNG of exactly 5 MiB with the sniffed type", () => {
    expect(checkImage(png, LETTERHEAD_MAX_BYTES, "logo")).toEqual({ ok: true, mime: "image/png" });
  });
});

// n pixels of one colour and alpha, then m fully transparent ones.
function pixels(rgb: [number, number, number], alpha: number, n: number, clear = 0): Uint8ClampedArray {
  const out = new Uint8ClampedArray((n + clear) * 4);
  for (let i = 0; i < n; i++) out.set([...rgb, alpha], i * 4);
  return out;
}

describe("chooseLogoBlock", () => {
  it.each([
    ["an opaque JPEG-like logo, even a white one", pixels([255, 255, 255], 255, 100), "none"],
    ["an opaque dark logo", pixels([20, 20, 20], 255, 100), "none"],
    ["1 % transparent still counts as opaque", pixels([255, 255, 255], 255, 99, 1), "none"],
    ["a white logo with transparency", pixels([255, 255, 255], 255, 50, 50), "dark"],
    ["a black logo with transparency", pixels([0, 0, 0], 255, 50, 50), "none"],
    ["a mid-grey logo with transparency, nearer the dark block's side", pixels([150, 150, 150], 255, 50, 50), "dark"],
    ["a dark-grey logo with transparency", pixels([70, 70, 70], 255, 50, 50), "none"],
    ["nothing but faint pixels", pixels([0, 0, 0], 100, 100), "dark"],
    ["fully transparent", pixels([0, 0, 0], 0, 0, 64), "dark"],
    ["no pixels at all", new Uint8ClampedArray(0), "dark"],
  ] as const)("%s", (_, data, want) => {
    expect(chooseLogoBlock(data)).toBe(want);
  });
});

describe("stored designs", () => {
  const image = { path: "org/letterhead/header-1.png", sha256: "ab".repeat(32), mime: "image/png", size: 10, width: 2000, height: 400 };
  it.each([
    ["an unknown layout with a picture reads as bands", { layout: "fancy", header: image }, { layout: "bands", paper: "A4" }],
    ["Letter stays Letter, anything else is A4", { layout: "company", paper: "Legal" }, { layout: "company", paper: "A4" }],
    ["numeric texts are margins, other values 20", { layout: "company", margins: { top: "15", right: "x", bottom: null, left: 7 } }, { margins: { top: 15, right: 20, bottom: 20, left: 7 } }],
    ["fields are trimmed and cut to 200", { layout: "company", fields: { name: "  Acme  ", phone: "9".repeat(250), nope: "x" } }, { fields: { name: "Acme", phone: "9".repeat(200) } }],
  ])("%s", (_, raw, want) => {
    expect(normalizeLetterhead(raw)).toMatchObject(want);
  });
  it.each([
    ["bands without pictures", { layout: "bands" }],
    ["a page whose picture has another type", { layout: "page", page: { ...image, mime: "image/gif" } }],
    ["no record", null],
  ])("counts as none: %s", (_, raw) => {
    expect(normalizeLetterhead(raw)).toBeNull();
  });

  it("prints the lines from Company details, overridden or left off by the fields", () => {
    const company = normalizeCompany({ trading_name: " Acme ", location: "Port of Spain", email: "hi@acme.tt", phone: " ", website: "acme.tt" });
    expect(letterheadLines(company)).toEqual({ name: "Acme", location: "Port of Spain", email: "hi@acme.tt", website: "acme.tt" });
    expect(letterheadLines(company, { name: "Acme Ltd", website: "", phone: "+1 868 555 0100" })).toEqual({
      name: "Acme Ltd", location: "Port of Spain", email: "hi@acme.tt", phone: "+1 868 555 0100",
    });
  });
});

describe("margins", () => {
  const band = (width: number, height: number) => ({ width, height });
  it.each([
    ["a 2000 × 400 header on A4", "A4", band(2000, 400), null, { top: 48, bottom: 20 }],
    ["the same header on Letter measures at 215.9 mm", "Letter", band(2000, 400), null, { top: 49.2, bottom: 20 }],
    ["a footer raises the bottom", "A4", null, band(2100, 300), { top: 20, bottom: 36 }],
    ["a thin band leaves a larger stored margin alone", "A4", band(4000, 100), null, { top: 20, bottom: 20 }],
  ] as const)("%s", (_, paper, header, footer, want) => {
    expect(effectiveMargins({ layout: "bands", paper, margins: { top: 20, right: 20, bottom: 20, left: 20 }, header, footer })).toMatchObject(want);
  });
  it("keeps the company head clear, 25 mm on a plain page, and 20 for margins out of range", () => {
    expect(effectiveMargins({ layout: "company", paper: "A4", margins: { top: 10, right: 200, bottom: -1, left: 0 } })).toEqual({
      top: 50, right: 20, bottom: 20, left: 0,
    });
    expect(effectiveMargins(null)).toEqual({ top: 25, right: 25, bottom: 25, left: 25 });
    expect(bandHeight(210, band(3000, 1001))).toBe(70.1);
  });
  it.each([
    [20, band(2000, 400), 48],
    [60, band(2000, 400), 60],
    [20, band(2000, 333), 41],
    [20, band(0, 400), 20],
  ])("the designer raises %s mm after a %o band to %s", (current, image, want) => {
    expect(raisedMargin(current, image)).toBe(want);
  });
});

describe("the printed page", () => {
  const dot = "data:image/png;base64,iVBORw0KGgo=";
  const company = (over: Partial<PrintableLetterhead["company"]> = {}): PrintableLetterhead["company"] => ({
    lines: { name: `Tom & Jerry's <b>`, email: "hi@acme.tt", website: "acme.tt/contact" },
    contact: "",
    logo: dot,
    logoBlock: "dark",
    ...over,
  });
  const parse = (html: string) => new DOMParser().parseFromString(html, "text/html");

  it("prints a 2000 × 400 header 42 mm high and starts the text 48 mm down", () => {
    const lh: PrintableLetterhead = {
      layout: "bands", paper: "A4", margins: { top: 20, right: 20, bottom: 20, left: 20 }, company: company(),
      header: { dataUrl: dot, width: 2000, height: 400 }, footer: null,
    };
    const doc = parse(buildLetterPage({ title: "Letter", bodyHtml: "<p>Hi</p>", letterhead: lh }));
    expect(bandHeight(210, lh.header!)).toBe(42);
    expect(doc.querySelector("thead td")!.getAttribute("style")).toBe("height:48mm");
    expect(doc.querySelector("img.lh-header")!.getAttribute("src")).toBe(dot);
    expect(doc.querySelector("style")!.textContent).toContain("@page { size: 210mm 297mm; margin: 0; }");
  });

  it("escapes the title, the company's texts and the body text; keeps only picture data URLs", () => {
    const lh: PrintableLetterhead = {
      layout: "company", paper: "Letter", margins: { top: 20, right: 20, bottom: 20, left: 20 },
      company: company({ logo: "javascript:alert(1)" }),
    };
    const html = buildLetterPage({
      title: "</title><script>alert(1)</script>",
      bodyHtml: bodyTextToHtml("Dear <Bank>,\n\nShe works here.\nSince 2020."),
      letterhead: lh,
    });
    const doc = parse(html);
    expect(doc.querySelectorAll("script")).toHaveLength(0);
    expect(doc.title).toBe("</title><script>alert(1)</script>");
    expect(doc.querySelector(".lh-name")!.textContent).toBe("Tom & Jerry's <b>");
    expect(doc.querySelectorAll(".lh-head img")).toHaveLength(0);
    expect([...doc.querySelectorAll(".lh-body p")].map((p) => p.innerHTML)).toEqual(["Dear &lt;Bank&gt;,", "She works here.<br>Since 2020."]);
    expect(doc.querySelector("style")!.textContent).toContain("size: 215.9mm 279.4mm");
  });

  it.each([
    ["acme.tt/contact", "https://acme.tt/contact", "acme.tt/contact"],
    ["http://acme.tt:8080", "http://acme.tt:8080", "acme.tt:8080"],
    ["javascript://acme.tt/%0aalert(1)", null, "javascript://acme.tt/%0aalert(1)"],
    ["our site", null, "our site"],
  ])("prints the website %s", (website, href, shown) => {
    const lh: PrintableLetterhead = {
      layout: "company", paper: "A4", margins: { top: 20, right: 20, bottom: 20, left: 20 },
      company: company({ lines: { name: "Acme", website } }),
    };
    const doc = parse(buildLetterPage({ title: "x", bodyHtml: "", letterhead: lh }));
    const link = doc.querySelector(".lh-text a");
    expect(link?.getAttribute("href") ?? null).toBe(href);
    expect(doc.querySelector(".lh-text")!.textContent).toContain(shown);
  });

  it("shows the address in place of the location when there is no e-mail or website", () => {
    const lh: PrintableLetterhead = {
      layout: "company", paper: "A4", margins: { top: 20, right: 20, bottom: 20, left: 20 },
      company: company({ lines: { name: "Acme", location: "Port of Spain", phone: "555" }, address: "1 Frederick St\nPort of Spain", logoBlock: "none" }),
    };
    const doc = parse(buildLetterPage({ title: "x", bodyHtml: "", letterhead: lh, fluid: true }));
    expect(doc.querySelector(".lh-text")!.textContent).toBe("Acme1 Frederick St, Port of Spain555");
    expect(doc.querySelector(".lh-mark--dark")).toBeNull();
  });
});
