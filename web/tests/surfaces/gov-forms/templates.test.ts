// The published templates, the blank form's public address, and the
// digest check that stands between an unauthenticated download and a fill.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeCloud, sha256Hex, type FakeCloud } from "../../harness/fake-cloud";
import { BlankFormError, blankPdfUrl, fetchBlankPdf, readTemplates } from "../../../surfaces/gov-forms/templates";

describe("blank form address", () => {
  it.each([
    ["https://cloud.test", "tt/ni4-2024.pdf", "https://cloud.test/storage/v1/object/public/gov-forms/tt/ni4-2024.pdf"],
    ["https://cloud.test///", "ni4.pdf", "https://cloud.test/storage/v1/object/public/gov-forms/ni4.pdf"],
    ["https://cloud.test", "tt/2024 ed/NI 4#?.pdf", "https://cloud.test/storage/v1/object/public/gov-forms/tt/2024%20ed/NI%204%23%3F.pdf"],
  ])("%s + %s", (base, path, want) => {
    expect(blankPdfUrl(base, path)).toBe(want);
  });

  it.each(["../chips/x.pdf", "tt/../../x", "/ni4.pdf", "tt//ni4.pdf", "tt/./ni4.pdf", ""])("refuses %s, which would leave the bucket", (path) => {
    expect(() => blankPdfUrl("https://cloud.test", path)).toThrow("is not a path in the forms bucket");
  });
});

describe("published templates", () => {
  it("reads the fields used and leaves out entries without a form id", () => {
    const sha = "AB".repeat(32);
    const good = { form_id: "tt.nis.ni4", edition: "2024-01", storage_path: "tt/ni4.pdf", sha256: sha, mapping: { format: 1 }, obligations: ["nis.reg", 3] };
    expect(readTemplates([good, { ...good, form_id: "" }, null, { form_id: "tt.bir.td1", sha256: 5 }])).toEqual([
      { formId: "tt.nis.ni4", edition: "2024-01", storagePath: "tt/ni4.pdf", sha256: sha.toLowerCase(), mapping: { format: 1 }, obligations: ["nis.reg"] },
      { formId: "tt.bir.td1", edition: "", storagePath: "", sha256: "", mapping: null, obligations: [] },
    ]);
    expect(readTemplates({ not: "a list" })).toEqual([]);
  });
});

describe("fetching the blank form", () => {
  let fake: FakeCloud;
  const pdf = Buffer.from("%PDF-1.7\n% a blank form\n%%EOF\n");
  beforeAll(async () => {
    fake = await startFakeCloud();
    fake.publicBuckets.add("gov-forms");
    fake.objects.set("gov-forms/tt/ni 4.pdf", pdf);
  });
  afterAll(() => fake.close());

  it("hands back the bytes when they hash to the published digest, asking without credentials", async () => {
    const got = await fetchBlankPdf({ formId: "tt.nis.ni4", storagePath: "tt/ni 4.pdf", sha256: sha256Hex(pdf).toUpperCase() }, `${fake.url}/`);
    expect(Buffer.from(got).equals(pdf)).toBe(true);
    const [req] = fake.requests("GET", "/storage/v1/object/public/gov-forms/tt/ni%204.pdf");
    expect(req.headers.authorization).toBeUndefined();
    expect(req.headers.apikey).toBeUndefined();
  });

  it("a digest mismatch or a missing object fails, never handing bytes back", async () => {
    const wrong = fetchBlankPdf({ formId: "tt.nis.ni4", storagePath: "tt/ni 4.pdf", sha256: "0".repeat(64) }, fake.url);
    await expect(wrong).rejects.toThrow("gov form tt.nis.ni4: the blank form does not match its published digest");
    await expect(wrong).rejects.toBeInstanceOf(BlankFormError);
    await expect(fetchBlankPdf({ formId: "tt.bir.td1", storagePath: "td1.pdf", sha256: sha256Hex(pdf) }, fake.url)).rejects.toMatchObject({
      reason: "status",
      message: "gov form tt.bir.td1: the blank form answered 400",
    });
    await expect(fetchBlankPdf({ formId: "tt.x", storagePath: "x.pdf", sha256: "abc" }, fake.url)).rejects.toMatchObject({
      reason: "digest",
      message: "gov form tt.x: the blank form has no published digest",
    });
    await expect(fetchBlankPdf({ formId: "tt.x", storagePath: "../chips/x.pdf", sha256: sha256Hex(pdf) }, fake.url)).rejects.toMatchObject({
      reason: "path",
    });
    // Neither faulty template asked the network.
    expect(fake.requests("GET", /x\.pdf/)).toHaveLength(0);
  });
});
