// The government forms in a page: the list and a form page through the
// kit's slots, the HR personal record through the cloud, the blank form's
// checked download and the filings list's calendar call.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { BridgeShim } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { sha256Hex, startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import { startWebSide, type WebSide } from "../harness/web-page";
import { seedGovForms } from "../harness/fake-gov-forms";

const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
let web: WebSide;
let fake: FakeCloud;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  fake = await startFakeCloud();
});
afterEach(async () => {
  await fake.close();
});

async function signedIn(storage?: Record<string, string>): Promise<Page> {
  const page = await web.open({ query: { cloudUrl: fake.url, cloudKey: fake.key }, storage });
  await withSeam(
    page,
    async (s, o: string) => {
      await s.cloud.verifyCode("ana@studio.test", "123456");
      s.setActiveCompany(o);
    },
    org,
  );
  return page;
}

async function mount(page: Page, id: string, subject: "person" | "company", intro?: string) {
  await withSeam(
    page,
    async (s, a: { id: string; subject: string; intro?: string }) => {
      const el = document.createElement("div");
      el.id = a.id;
      document.body.prepend(el);
      s.mountGovForms(el, a.subject, a.intro);
    },
    { id, subject, intro },
  );
  return page.locator(`#${id}`);
}

describe("form list and form page", () => {
  it("list a person's forms with titles and purposes; a form shows its sections and fact labels until Back", async () => {
    seedGovForms(fake, { people: new Map([["ana", { name: "Ana Lima", profile: null, pay: null, canFill: { profile: true, pay: true } }]]) });
    const page = await signedIn();
    const intro = "Government forms filled from what we already know about you. Check, change, print and sign.";
    const box = await mount(page, "mine", "person", intro);
    await box.getByText(intro).waitFor();
    const items = box.getByRole("listitem");
    expect(await items.count()).toBe(2);
    expect(await items.nth(0).innerText()).toContain("NIS · NI 4");
    await box.getByText("Given to the employer when someone starts work, every year after, and whenever their deductions change.").waitFor();
    expect(await box.getByText("Annual return of a company").count()).toBe(0);

    await box.getByRole("button", { name: /Register an employed person with NIS/ }).click();
    await box.getByRole("heading", { name: "Register an employed person with NIS" }).waitFor();
    await box.getByText("The employer registers each new employee or apprentice with National Insurance within 14 days of starting.").waitFor();
    await box.locator(".gov-form__section").first().waitFor();
    const sections = box.getByRole("region");
    expect(await sections.evaluateAll((els) => els.map((e) => e.querySelector("h2")?.textContent))).toEqual(["Name", "About you", "Addresses"]);
    const about = box.getByRole("region", { name: "About you" });
    expect(await about.locator(".gov-form__label").allInnerTexts()).toEqual([
      "Sex",
      "Date of birth",
      "Phone",
      "Apprentice?",
      "Twin, triplet or other multiple birth?",
      "A family member has the same name?",
    ]);
    await about.getByText("From the employment category in the HR file (Intern counts as an apprentice).").waitFor();
    await box.getByRole("region", { name: "Name" }).getByText("Surname at birth (if different)").waitFor();

    await box.getByRole("button", { name: "Back" }).click();
    await box.getByRole("button", { name: /Employee's declaration of pay, deductions and tax credits/ }).click();
    await box.getByRole("heading", { name: "Employee's declaration of pay, deductions and tax credits" }).waitFor();
    await box.locator(".gov-form__section").first().waitFor();
    const pay = box.getByRole("region", { name: "Your pay from this employer" });
    expect(await pay.locator(".gov-form__label").allInnerTexts()).toEqual([
      "Legal name",
      "Company address (one line)",
      "BIR file number",
      "Monthly salary",
      "Annual salary",
    ]);
  });

  it("draws every kind of field with an edge that stands out from the page and a panel, in both themes", async () => {
    seedGovForms(fake, { people: new Map([["ana", { name: "Ana Lima", profile: null, pay: null, canFill: { profile: true, pay: true } }]]) });
    for (const theme of ["dark", "light"]) {
      const page = await signedIn({ "tovel.metro.theme": theme });
      const box = await mount(page, "edges", "person");
      await box.getByRole("button", { name: /Register an employed person with NIS/ }).click();
      await box.locator(".gov-form__section").first().waitFor();
      const seen = await page.evaluate(() => {
        // Any CSS colour as the page computes it, in sRGB.
        const probe = document.createElement("canvas").getContext("2d")!;
        const rgb = (css: string) => {
          probe.clearRect(0, 0, 1, 1);
          probe.fillStyle = css;
          probe.fillRect(0, 0, 1, 1);
          return Array.from(probe.getImageData(0, 0, 1, 1).data.slice(0, 3));
        };
        const lum = (c: number[]) =>
          c.map((v) => v / 255).map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
        const ratio = (a: number[], b: number[]) => {
          const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
          return (x + 0.05) / (y + 0.05);
        };
        // What the field stands on: the first ancestor with a background of
        // its own, else the page's.
        const ground = (el: Element) => {
          for (let e = el.parentElement; e; e = e.parentElement) {
            const c = getComputedStyle(e).backgroundColor;
            if (c && c !== "transparent" && !/rgba\(.*,\s*0\)$/.test(c)) return rgb(c);
          }
          return rgb(getComputedStyle(document.documentElement).getPropertyValue("--bg").trim());
        };
        const panel = rgb(getComputedStyle(document.documentElement).getPropertyValue("--panel").trim());
        const fields = [
          ["text", "#edges input.gov-form__input"],
          ["select", "#edges select.gov-form__input"],
          ["date", "#edges .kit-date-field__box"],
        ] as const;
        return fields.map(([kind, sel]) => {
          const el = document.querySelector(sel);
          if (!el) return { kind, worst: 0 };
          const cs = getComputedStyle(el);
          const edge = rgb(cs.borderTopColor);
          return { kind, width: cs.borderTopWidth, worst: Math.min(ratio(edge, ground(el)), ratio(edge, panel)) };
        });
      });
      for (const f of seen) {
        expect(f.width, `${theme} ${f.kind}`).toBe("1px");
        expect(f.worst, `${theme} ${f.kind}`).toBeGreaterThanOrEqual(3);
      }
    }
  });

  it("lists the company's own form", async () => {
    seedGovForms(fake);
    const page = await signedIn();
    const box = await mount(page, "company", "company");
    await box.getByText("Every company for profit files it within 30 days after each anniversary of its incorporation.").waitFor();
    expect(await box.getByRole("listitem").count()).toBe(1);
    await box.getByRole("button", { name: /Annual return of a company/ }).click();
    await box.getByRole("heading", { name: "Annual return of a company" }).waitFor();
    await box.locator(".gov-form__section").first().waitFor();
    const officers = box.getByRole("region", { name: "Directors and secretary" });
    expect(await officers.locator(".gov-form__label").allInnerTexts()).toEqual(["Directors", "Secretary / assistant secretaries"]);
    await box.getByRole("region", { name: "Charges" }).getByText("Total owed on registered mortgages and charges").waitFor();
  });
});

describe("procedures", () => {
  it("send exactly the arguments each procedure reads", async () => {
    for (const name of ["gov_forms_current", "gov_form_company_facts", "gov_form_save_company_facts", "gov_form_person", "gov_form_save_person", "gov_form_save_overrides"]) {
      fake.rpc.set(name, () => ({ body: name === "gov_form_company_facts" ? { facts: { "company.employee_count": 4 }, version: 3, access: "read" } : null }));
    }
    const page = await signedIn();
    const facts = await withSeam(page, async (s, o: string) => {
      const g = s.govForms;
      await g.currentTemplates();
      const facts = await g.companyFacts(o);
      await g.saveCompanyFacts(o, { "company.employee_count": 5, "company.charges_total": null }, 3);
      await g.personAnswer(o, "ben", "tt.bir.td1");
      await g.savePerson(o, "ben", { dob: "1990-07-04", gender: "F" });
      await g.saveOverrides(o, "ben", "tt.bir.td1", { "person.phone": null });
      return facts;
    }, org);
    expect(facts).toEqual({ facts: { "company.employee_count": 4 }, version: 3, access: "read" });
    const sent = fake.requests("POST", /^\/rest\/v1\/rpc\/gov_/).map((r) => [r.path.split("/").pop(), r.json]);
    expect(sent).toEqual([
      ["gov_forms_current", {}],
      ["gov_form_company_facts", { p_org: org }],
      ["gov_form_save_company_facts", { p_org: org, p_patch: { "company.employee_count": 5, "company.charges_total": null }, p_version: 3 }],
      ["gov_form_person", { p_org: org, p_handle: "ben", p_form: "tt.bir.td1" }],
      ["gov_form_save_person", { p_org: org, p_handle: "ben", p_patch: { dob: "1990-07-04", gender: "F" } }],
      ["gov_form_save_overrides", { p_org: org, p_handle: "ben", p_form: "tt.bir.td1", p_patch: { "person.phone": null } }],
    ]);
  });
});

describe("HR personal record", () => {
  it("reads the record's facts and writes it back whole, scoped to the person and HR, with the revision read", async () => {
    fake.rpc.set("pd_get", () => ({
      body: { id: "ana", body: { surname: "Old", taxResident: "yes", shoeSize: 9, employee: "ana" }, revision: 7 },
    }));
    fake.rpc.set("pd_put", (a) => ({ body: { id: a.p_id, body: a.p_body, revision: 8 } }));
    const page = await signedIn();
    const out = await withSeam(page, async (s) => {
      const read = await s.govForms.loadPersonalRecord("ana");
      await s.govForms.savePersonalRecord("ana", read, { "person.surname": "Pérez", "person.tax_resident": "", "person.middle_name": "Jo", "company.legal_name": "x" }, 1700000000000);
      return read.values;
    });
    expect(out).toEqual({ "person.surname": "Old", "person.tax_resident": "yes" });
    expect(fake.requests("POST", "/rest/v1/rpc/pd_get")[0].json).toEqual({ p_org: org, p_plugin: "hr", p_collection: "personal", p_id: "ana" });
    expect(fake.requests("POST", "/rest/v1/rpc/pd_put")[0].json).toEqual({
      p_org: org,
      p_plugin: "hr",
      p_collection: "personal",
      p_id: "ana",
      p_body: { surname: "Pérez", middleName: "Jo", shoeSize: 9, employee: "ana", updatedAt: 1700000000000 },
      p_acl: { mode: "scoped", users: ["ana"], functions: ["hr_manager"], write: "readers" },
      p_if_revision: 7,
    });
  });

  it("a person without a record starts empty; a record changed meanwhile is refused, not overwritten", async () => {
    fake.rpc.set("pd_get", () => ({ status: 404, body: { code: "P0002", message: "doc_not_found" } }));
    fake.rpc.set("pd_put", () => ({ body: { conflict: true, error: "revision_mismatch", current: { revision: 3 } } }));
    const page = await signedIn();
    const out = await withSeam(page, async (s) => {
      const read = await s.govForms.loadPersonalRecord("ben");
      const saved = await s.govForms.savePersonalRecord("ben", read, { "person.surname": "Ali" }, 5).then(
        () => "saved",
        (e: { status: number }) => e.status,
      );
      return { read, saved };
    });
    expect(out).toEqual({ read: { body: {}, values: {} }, saved: 412 });
    expect(fake.requests("POST", "/rest/v1/rpc/pd_put")[0].json).toMatchObject({
      p_id: "ben",
      p_body: { surname: "Ali", employee: "ben", updatedAt: 5 },
      p_if_revision: null,
    });
  });
});

describe("blank form", () => {
  const pdf = Buffer.from("%PDF-1.7\n% NI 4 blank\n%%EOF\n");
  const mapping = {
    format: 1,
    pages: [{}, {}],
    items: [{ id: "surname", key: "person.surname", page: 1, kind: "comb", x: 120, y: 210, cells: 15, pitch: 14.14, transform: { upper: true } }],
  };
  const template = (over: Record<string, unknown> = {}) => ({
    form_id: "tt.nis.ni4", edition: "2024-01", storage_path: "tt/ni 4.pdf", sha256: sha256Hex(pdf), mapping, obligations: ["nis.register"], ...over,
  });

  it("loads the current edition's PDF from the public bucket only when it matches its digest", async () => {
    fake.publicBuckets.add("gov-forms");
    fake.objects.set("gov-forms/tt/ni 4.pdf", pdf);
    let answer = [template()];
    fake.rpc.set("gov_forms_current", () => ({ body: answer }));
    const page = await signedIn();
    const load = () =>
      withSeam(page, async (s) =>
        s.govForms.loadBlankForm("tt.nis.ni4").then(
          (b: { pdf: Uint8Array; mapping: { pageCount: number }; template: { edition: string } }) => ({
            size: b.pdf.length, pages: b.mapping.pageCount, edition: b.template.edition,
          }),
          (e: Error) => e.message,
        ),
      );
    expect(await load()).toEqual({ size: pdf.length, pages: 2, edition: "2024-01" });
    const fetched = fake.requests("GET", "/storage/v1/object/public/gov-forms/tt/ni%204.pdf");
    expect(fetched).toHaveLength(1);
    expect(fetched[0].headers.authorization).toBeUndefined();

    answer = [template({ sha256: sha256Hex(Buffer.from("another file")) })];
    expect(await load()).toBe("gov form tt.nis.ni4: the blank form does not match its published digest");
    answer = [template({ mapping: { ...mapping, items: [{ ...mapping.items[0], key: "person.shoe_size" }] } })];
    expect(await load()).toBe("gov form tt.nis.ni4: the published mapping is not usable (item surname: unknown fact person.shoe_size)");
    answer = [];
    expect(await load()).toBe("gov form tt.nis.ni4: no edition is published");
  });

  it("in the desktop program comes from the cloud get_host_config names, the one the program's cloud commands use", async () => {
    fake.publicBuckets.add("gov-forms");
    fake.objects.set("gov-forms/tt/ni 4.pdf", pdf);
    const other = await startFakeCloud();
    other.publicBuckets.add("gov-forms");
    other.objects.set("gov-forms/tt/ni 4.pdf", pdf);
    const shim = new BridgeShim({
      // A settings view naming a cloud of its own is not where the program
      // talks to; get_host_config answers the cloud in effect.
      get_settings: () => ({ launchAtLogin: false, cloudUrl: other.url, cloudPublishableKey: "k" }),
      get_host_config: () => ({ appConfig: { productName: "Tovel", cloudUrl: `${fake.url}/`, cloudPublishableKey: fake.key } }),
      cloud_rpc: (a) => (a.name === "gov_forms_current" ? [template()] : null),
    });
    try {
      const page = await web.open({ shim });
      const load = () => withSeam(page, async (s) => s.govForms.loadBlankForm("tt.nis.ni4").then((b: { pdf: Uint8Array }) => b.pdf.length));
      expect(await load()).toBe(pdf.length);
      expect(fake.requests("GET", /gov-forms/)).toHaveLength(1);
      expect(other.requests("GET", /gov-forms/)).toHaveLength(0);
    } finally {
      await other.close();
    }
  });

  it("without a known cloud says the blank form couldn't be downloaded, never the developer's detail", async () => {
    const shim = new BridgeShim({
      get_host_config: () => ({ appConfig: { productName: "Tovel" } }),
      cloud_rpc: (a) => (a.name === "gov_forms_current" ? [template()] : null),
    });
    const page = await web.open({ shim });
    const why = await withSeam(page, async (s) =>
      s.govForms.loadBlankForm("tt.nis.ni4").then(
        () => "filled",
        (e: unknown) => s.govFill.fillFailureText(e),
      ),
    );
    expect(why).toBe("The blank form couldn't be downloaded. Try again later.");
  });
});

describe("filings list", () => {
  const now = new Date("2027-01-10T12:00:00Z").getTime();
  async function list(page: Page, key: number, options: { compact?: number; formFor?: Record<string, string> } = {}) {
    await withSeam(
      page,
      async (s, a: { org: string; key: number; options: typeof options }) => {
        let el = document.getElementById("filings");
        if (!el) {
          el = document.createElement("div");
          el.id = "filings";
          document.body.prepend(el);
        }
        s.mountFilingsList(el, a.org, a.key, a.options);
      },
      { org, key, options },
    );
    return page.locator("#filings");
  }
  async function signedInAt(): Promise<Page> {
    const context = await web.browser.newContext({ timezoneId: "UTC" });
    await context.clock.setFixedTime(now);
    const page = await web.open({ context, query: { cloudUrl: fake.url, cloudKey: fake.key } });
    await withSeam(
      page,
      async (s, o: string) => {
        await s.cloud.verifyCode("ana@studio.test", "123456");
        s.setActiveCompany(o);
      },
      org,
    );
    return page;
  }
  const item = (obligation_id: string, name: string, due_date: string) => ({ obligation_id, name, due_date });

  it("lists the next items by due date with how soon each is due, and a filing a form answers opens that form", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    fake.rpc.set("compliance_calendar", async () => {
      await held;
      return {
        body: [
          item("tt.rgd.annual_return", "Annual return", "2027-03-01"),
          item("tt.bir.paye", "PAYE for December", "2027-01-10"),
          item("tt.vat", "VAT return", "2027-01-05"),
          item("tt.nis", "NIS contributions", "2027-01-25"),
          item("tt.bir.cit", "Corporation tax", "2027-01-11"),
          item("tt.gfl", "Green Fund Levy", "2027-01-20"),
        ],
      };
    });
    const page = await signedInAt();
    const box = await list(page, 1, { formFor: { "tt.rgd.annual_return": "tt.rgd.form28" } });
    await box.getByText("Working out your filing dates…").waitFor();
    release();
    const rows = box.getByRole("listitem");
    await rows.first().waitFor();
    expect(await rows.evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.textContent).join(" ")))).toEqual([
      "5 Jan 2027 VAT return Overdue",
      "10 Jan 2027 PAYE for December Today",
      "11 Jan 2027 Corporation tax Tomorrow",
      "20 Jan 2027 Green Fund Levy In 10 days",
      "25 Jan 2027 NIS contributions In 15 days",
      "1 Mar 2027 Annual return In 7 weeks Fill Form 28",
    ]);
    await box.getByRole("button", { name: "Fill Form 28" }).click();
    expect(await box.getAttribute("data-filled")).toBe("tt.rgd.form28");

    await list(page, 2, { compact: 5 });
    await expect.poll(() => fake.requests("POST", "/rest/v1/rpc/compliance_calendar").length).toBe(2);
    await expect.poll(() => box.getByRole("listitem").count()).toBe(5);
    expect(await box.getByRole("button").count()).toBe(0);
    expect(fake.requests("POST", "/rest/v1/rpc/compliance_calendar").map((r) => r.json)).toEqual([
      { p_org: org, p_from: null, p_months: 12 },
      { p_org: org, p_from: null, p_months: 12 },
    ]);
  });

  it("with no items gives the missing detail's advice, else the empty text; an unreadable or failed answer shows an error", async () => {
    let calendar: () => { status?: number; body: unknown } = () => ({ body: [] });
    let profile: Record<string, unknown> | null = { country: "TT", legal_form: "private_company", registration_date: null, fy_end_month: 12, fy_end_day: 31, version: 4 };
    fake.rpc.set("compliance_calendar", () => calendar());
    fake.rpc.set("get_company_profile", () => ({ body: { access: "edit", profile } }));
    const page = await signedInAt();
    const box = await list(page, 1);
    await box.getByText("Add your date of incorporation to see your annual return date.").waitFor();
    profile = { ...profile, registration_date: "2015-03-31" };
    await list(page, 2);
    await box.getByText("No filings in the next 12 months.").waitFor();

    calendar = () => ({ body: { items: [] } });
    await list(page, 3);
    await box.getByRole("alert").getByText("The filing calendar's answer could not be read.").waitFor();
    calendar = () => ({ status: 400, body: { code: "P0001", message: "company is archived" } });
    await box.getByRole("button", { name: "Try again" }).click();
    await box.getByText("Company is archived.").waitFor();
    expect(await box.getByText("No filings in the next 12 months.").count()).toBe(0);
    expect(fake.requests("POST", "/rest/v1/rpc/get_company_profile").map((r) => r.json)).toEqual([{ p_org: org }, { p_org: org }]);
  });
});
