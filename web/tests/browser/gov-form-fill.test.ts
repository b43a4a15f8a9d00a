// Filling a government form in a page against a fake cloud: each change
// reaches the procedure of its home with the version or revision read, and
// the filled PDF holds the values where the published layout puts them.
import { fillDate } from "../harness/date-field";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { withSeam } from "../harness/browser";
import { sha256Hex, startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import { seedGovForms, type GovFormsData } from "../harness/fake-gov-forms";
import { blankPdf, textRuns } from "../harness/pdf-text";
import { startWebSide, type WebSide } from "../harness/web-page";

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

// The viewer as the cloud's identity names them once signed in.
async function signedInAs(handle: string, functions: string[] = []): Promise<Page> {
  const page = await web.open({ query: { cloudUrl: fake.url, cloudKey: fake.key } });
  await withSeam(
    page,
    async (s, a: { org: string; handle: string; functions: string[] }) => {
      await s.cloud.verifyCode(`${a.handle}@studio.test`, "123456");
      s.setActiveCompany(a.org);
      localStorage.setItem(
        "tovel.cloud.identity",
        JSON.stringify({ org: a.org, handle: a.handle, role: "member", roles: { functions: a.functions, teamLeadOf: { teams: [], subTeams: [] }, isLeadership: false, mfa: null } }),
      );
    },
    { org, handle, functions },
  );
  return page;
}

async function openForm(page: Page, formId: string, subject: { kind: "person"; handle: string; displayName: string } | { kind: "company" }) {
  await withSeam(
    page,
    async (s, a: { formId: string; subject: unknown }) => {
      const el = document.createElement("div");
      el.id = "form";
      document.body.prepend(el);
      s.mountGovFormPage(el, a.formId, a.subject);
    },
    { formId, subject },
  );
  const box = page.locator("#form");
  await box.locator(".gov-form__section").first().waitFor();
  return box;
}

const td1Mapping = {
  format: 1,
  pages: [{}, {}, {}],
  items: [
    { id: "bir", key: "person.bir_number", page: 1, kind: "comb", x: 300, y: 120, cells: 9, pitch: 16, transform: { digits: true } },
    { id: "surname", key: "person.surname", page: 1, kind: "text", x: 40, y: 160, transform: { upper: true } },
    { id: "middle", key: "person.middle_name", page: 1, kind: "text", x: 400, y: 160 },
    { id: "phone", key: "person.phone", page: 1, kind: "text", x: 40, y: 220 },
    { id: "dob", key: "person.date_of_birth", page: 1, kind: "text", x: 300, y: 220, transform: { date: "DD/MM/YYYY" } },
    { id: "salary", key: "employment.salary_monthly", page: 3, kind: "text", x: 500, y: 300, align: "right", transform: { money: true } },
    { id: "period", key: "employment.salary_monthly", page: 3, kind: "text", x: 520, y: 300, size: 7, transform: { constant: "Mntly" } },
    { id: "annual", key: "employment.salary_annual", page: 3, kind: "text", x: 500, y: 330, align: "right", transform: { money: true } },
    { id: "employer", key: "company.legal_name", page: 3, kind: "text", x: 40, y: 100 },
    { id: "resident", key: "person.tax_resident", page: 2, kind: "check", x: 450, y: 500, when: "yes", mark: "90,000.00" },
  ],
};

async function publish(formId: string, pages: [number, number][], mapping: unknown): Promise<void> {
  const pdf = await blankPdf(pages);
  fake.publicBuckets.add("gov-forms");
  fake.objects.set(`gov-forms/tt/${formId}.pdf`, pdf);
  gov.templates.push({ form_id: formId, edition: "2025-01", storage_path: `tt/${formId}.pdf`, sha256: sha256Hex(pdf), mapping, obligations: [] });
}

let gov: GovFormsData;
const ana = {
  name: "Ana Lima",
  startedOn: "2024-02-01",
  jobTitle: "Animator",
  categoryKind: "permanent",
  category: "Permanent",
  profile: { dob: "1990-07-04", phone: "", address: "", gender: "F" },
  pay: { birNumber: "", nisNumber: "77001", salaryMinor: 1500000 },
  canFill: { profile: true, pay: true, payWhyNot: null },
};
const paintShop = {
  country: "TT",
  legal_form: "private_company",
  legal_name: "Paint Shop Limited",
  registration_number: "P1234(2015)",
  registration_date: "2015-03-31",
  registered_address: { lines: ["1 Frederick Street"], city: "Port of Spain", country: "TT" },
  trading_address: null,
  bir_file_number: "123456",
  officers: [{ name: "Ana Lima", role: "director" }],
  version: 5,
};

async function filledPdf(page: Page): Promise<Uint8Array> {
  const frame = page.locator("iframe.gov-form__pdf");
  await frame.waitFor({ state: "attached" });
  const b64 = await frame.evaluate(async (f: HTMLIFrameElement) => {
    const buf = new Uint8Array(await (await fetch(f.src)).arrayBuffer());
    let s = "";
    for (const b of buf) s += String.fromCharCode(b);
    return btoa(s);
  });
  return new Uint8Array(Buffer.from(b64, "base64"));
}

const sentTo = (name: string) => fake.requests("POST", `/rest/v1/rpc/${name}`).map((r) => r.json as Record<string, unknown>);

describe("a person fills their TD 1", () => {
  it("saves each changed value to its home with the version or revision read, then fills the PDF at the mapped places", async () => {
    gov = seedGovForms(fake, {
      people: new Map([["ana", ana]]),
      personal: new Map([["ana", { body: { surname: "Lima", firstName: "Ana", taxResident: "yes", employee: "ana" }, revision: 3 }]]),
      company: { access: "edit", profile: paintShop },
    });
    await publish("tt.bir.td1", [[612, 1008], [612, 1008], [612, 1008]], td1Mapping);
    const page = await signedInAs("ana");
    const box = await openForm(page, "tt.bir.td1", { kind: "person", handle: "ana", displayName: "Ana Lima" });

    await box.getByText("Edition 2025-01 · Signed by the employee.").waitFor();
    expect(await box.getByLabel("Surname").inputValue()).toBe("Lima");
    expect(await box.getByLabel("Legal name").inputValue()).toBe("Paint Shop Limited");
    expect(await box.getByLabel("Monthly salary").inputValue()).toBe("15,000.00");
    const annual = box.locator("[data-fact='employment.salary_annual']");
    expect(await annual.innerText()).toContain("180,000.00");
    await annual.getByText("Worked out from the other details.").waitFor();
    expect(await box.getByLabel("BIR file number").first().getAttribute("class")).toContain("gov-form__input--mono");
    // The company's BIR file number is filled; the one still empty is the
    // employee's, named by its section.
    await box.getByText("Still empty, and the form needs them: BIR file number (under “You”).").waitFor();

    await box.getByLabel("Middle name").fill("Jo");
    await box.getByLabel("Phone", { exact: true }).fill("868 555 0100");
    await fillDate(box.getByRole("group", { name: "Date of birth" }), "1990-07-05");
    await box.getByLabel("BIR file number").first().fill("123-456-789");
    await box.getByLabel("Monthly salary").fill("16,000");
    expect(await annual.innerText()).toContain("192,000.00");
    await box.getByLabel("Legal name").fill("Paint Shop Ltd");
    await box.getByRole("button", { name: "Save and fill" }).click();
    await box
      .getByText("Saved to Personal details, Details for the HR file, BIR and NIS numbers for payroll, this form's own details and Company details. The form is filled below.")
      .waitFor();
    // Read back after the save: the HR file and payroll took the values.
    expect(await box.getByLabel("Phone", { exact: true }).inputValue()).toBe("868 555 0100");
    expect(gov.people.get("ana")).toMatchObject({ profile: { phone: "868 555 0100", dob: "1990-07-04" }, pay: { birNumber: "123-456-789", nisNumber: "77001" } });

    expect(sentTo("pd_put")).toEqual([
      expect.objectContaining({
        p_id: "ana",
        p_body: expect.objectContaining({ surname: "Lima", firstName: "Ana", middleName: "Jo", taxResident: "yes", employee: "ana" }),
        p_if_revision: 3,
      }),
    ]);
    expect(sentTo("gov_form_save_person")).toEqual([{ p_org: org, p_handle: "ana", p_patch: { phone: "868 555 0100", birNumber: "123-456-789" } }]);
    expect(sentTo("gov_form_save_overrides")).toEqual([
      { p_org: org, p_handle: "ana", p_form: "tt.bir.td1", p_patch: { "person.date_of_birth": "1990-07-05", "employment.salary_monthly": 1600000 } },
    ]);
    const [profileSave] = sentTo("save_company_profile");
    expect(profileSave).toMatchObject({ p_org: org, p_version: 5, p_profile: { legal_name: "Paint Shop Ltd", registration_number: "P1234(2015)", officers: [{ name: "Ana Lima", role: "director" }] } });
    expect((profileSave!.p_profile as Record<string, unknown>).version).toBeUndefined();
    expect(sentTo("gov_form_save_company_facts")).toEqual([]);

    const runs = await textRuns(await filledPdf(page));
    const at = (text: string) => runs.filter((r) => r.text === text).map(({ page, top, size }) => ({ page, top, size }));
    expect(at("LIMA")).toEqual([{ page: 1, top: 160, size: 9 }]);
    expect(at("Jo")).toEqual([{ page: 1, top: 160, size: 9 }]);
    expect(at("868 555 0100")).toEqual([{ page: 1, top: 220, size: 9 }]);
    expect(at("05/07/1990")).toEqual([{ page: 1, top: 220, size: 9 }]);
    expect(at("16,000.00")).toEqual([{ page: 3, top: 300, size: 9 }]);
    expect(at("Mntly")).toEqual([{ page: 3, top: 300, size: 7 }]);
    expect(at("192,000.00")).toEqual([{ page: 3, top: 330, size: 9 }]);
    expect(at("Paint Shop Ltd")).toEqual([{ page: 3, top: 100, size: 9 }]);
    expect(at("90,000.00")).toEqual([{ page: 2, top: 500, size: 10 }]);
    expect(runs.filter((r) => r.page === 1 && r.top === 120).map((r) => r.text).join("")).toBe("123456789");
    await box.getByRole("button", { name: "Download" }).waitFor();
    await box.getByRole("button", { name: "Print" }).waitFor();
  });

  it("a record changed meanwhile reloads and says so; a failed save keeps the edits and fills nothing", async () => {
    gov = seedGovForms(fake, {
      people: new Map([["ana", ana]]),
      personal: new Map([["ana", { body: { surname: "Lima", firstName: "Ana", employee: "ana" }, revision: 3 }]]),
      company: { access: "edit", profile: paintShop },
    });
    await publish("tt.bir.td1", [[612, 1008], [612, 1008], [612, 1008]], td1Mapping);
    const page = await signedInAs("ana");
    const box = await openForm(page, "tt.bir.td1", { kind: "person", handle: "ana", displayName: "Ana Lima" });
    gov.personal.set("ana", { body: { surname: "Lima", firstName: "Ana", spouseFirstName: "Ben", employee: "ana" }, revision: 4 });
    await box.getByLabel("Middle name").fill("Jo");
    await box.getByRole("button", { name: "Save and fill" }).click();
    await box.getByText("Personal details were changed by someone else meanwhile, so the form was reloaded. Your edits are still here: check them and save again.").waitFor();
    await expect.poll(() => box.getByLabel("Spouse: first name").inputValue()).toBe("Ben");
    expect(await box.getByLabel("Middle name").inputValue()).toBe("Jo");
    expect(await page.locator("iframe.gov-form__pdf").count()).toBe(0);

    fake.rpc.set("save_company_profile", () => ({ status: 400, body: { code: "P0001", message: "company is archived" } }));
    await box.getByLabel("Legal name").fill("Paint Shop Ltd");
    await box.getByRole("button", { name: "Save and fill" }).click();
    await box.getByRole("alert").getByText("Company is archived.").waitFor();
    expect(await box.getByLabel("Legal name").inputValue()).toBe("Paint Shop Ltd");
    expect(await page.locator("iframe.gov-form__pdf").count()).toBe(0);
    expect(sentTo("pd_put").map((p) => p!.p_if_revision)).toEqual([3, 4]);
  });
});

describe("what a person is told", () => {
  it("warns of a sex the form can't read and of records it can't fill, says in words why a form can't be filled, and that a save that went through is kept", async () => {
    gov = seedGovForms(fake, {
      people: new Map([["ana", { ...ana, profile: { dob: "1990-07-04", phone: "", address: "", gender: "X" }, canFill: { profile: false, pay: false, payWhyNot: "own_record" } }]]),
      personal: new Map([["ana", { body: { surname: "Lima", firstName: "Ana", employee: "ana" }, revision: 3 }]]),
      company: { access: "edit", profile: paintShop },
    });
    const page = await signedInAs("ana");
    const ni4 = await openForm(page, "tt.nis.ni4", { kind: "person", handle: "ana", displayName: "Ana Lima" });
    const warnings = ni4.getByRole("list", { name: "Before you fill this form" });
    expect(await warnings.getByRole("listitem").allInnerTexts()).toEqual([
      'The HR file gives the sex as "X", which this form can\'t use. Choose Female or Male.',
      "The HR file can't be filled in from here, so the details for it that you enter are kept on this form only.",
    ]);

    // No edition is published: the save stands and the person is told so,
    // in words.
    await ni4.getByLabel("Middle name").fill("Jo");
    await ni4.getByRole("button", { name: "Save and fill" }).click();
    await ni4
      .getByRole("alert")
      .getByText("Saved to Personal details. Your changes are kept there, but the form couldn't be filled: This form has no published edition yet, so it can't be filled. Try again later.")
      .waitFor();
    expect(gov.personal.get("ana")?.body).toMatchObject({ middleName: "Jo" });
    expect(await ni4.getByLabel("Middle name").inputValue()).toBe("Jo");
    // A published edition whose layout can't be read: its reader's list
    // stays with the developer.
    await publish("tt.nis.ni4", [[595, 842], [595, 842]], { format: 2, pages: [], items: [{ id: "x" }] });
    await ni4.getByRole("button", { name: "Save and fill" }).click();
    await ni4.getByRole("alert").getByText("The published edition of this form can't be used, so it wasn't filled. Try again later.").waitFor();
    expect(await page.locator("#form").innerText()).not.toMatch(/gov form|mapping|tt\.nis/i);
    await page.close();

    const own = await signedInAs("ana");
    const td1 = await openForm(own, "tt.bir.td1", { kind: "person", handle: "ana", displayName: "Ana Lima" });
    await td1
      .getByRole("list", { name: "Before you fill this form" })
      .getByText("You can't fill in your own payroll numbers, so what you enter for them here is kept on this form only. Payroll can add them to the record.")
      .waitFor();
  });
});

describe("other viewers", () => {
  it("an HR manager fills an employee's NI 4; the pay numbers they may not see say so and show nothing", async () => {
    gov = seedGovForms(fake, {
      people: new Map([["ben", { ...ana, name: "Ben Ali", categoryKind: "intern", profile: { dob: "2001-01-02", phone: "868 555 0199", address: "4 Hill Road\nArima", gender: "M" }, pay: { salaryMinor: 400000 } }]]),
    });
    await publish("tt.nis.ni4", [[595, 842], [595, 842]], {
      format: 1,
      pages: [{}, {}],
      items: [
        { id: "surname", key: "person.surname", page: 1, kind: "comb", x: 120, y: 210, cells: 15, pitch: 14.14, transform: { upper: true } },
        { id: "male", key: "person.sex", page: 1, kind: "check", x: 300, y: 260, when: "male" },
        { id: "apprentice", key: "person.is_apprentice", page: 1, kind: "check", x: 400, y: 260, when: "yes" },
        { id: "street", key: "person.home_address.street", page: 2, kind: "text", x: 60, y: 90 },
      ],
    });
    const page = await signedInAs("hana", ["hr_manager"]);
    const box = await openForm(page, "tt.nis.ni4", { kind: "person", handle: "ben", displayName: "Ben Ali" });
    expect(await box.getByLabel("Home address: street").inputValue()).toBe("4 Hill Road");
    expect(await box.getByLabel("Home address: city / district").inputValue()).toBe("Arima");
    expect(await box.locator("[data-fact='person.is_apprentice']").innerText()).toContain("Yes");
    // The name the personal record lacks is suggested from the HR file's.
    expect(await box.getByLabel("Surname", { exact: true }).inputValue()).toBe("Ali");
    await box.getByLabel("Surname", { exact: true }).fill("Ali-Khan");
    await box.getByRole("button", { name: "Save and fill" }).click();
    await box.getByText("Saved to Personal details. The form is filled below.").waitFor();
    expect(sentTo("pd_put")).toEqual([
      expect.objectContaining({ p_id: "ben", p_body: expect.objectContaining({ surname: "Ali-Khan", firstName: "Ben", employee: "ben" }), p_if_revision: null }),
    ]);
    expect(sentTo("gov_form_save_person")).toEqual([]);
    expect(sentTo("get_company_profile")).toEqual([]);
    const runs = await textRuns(await filledPdf(page));
    expect(runs.filter((r) => r.page === 1 && r.top === 210).map((r) => r.text).join("")).toBe("ALI-KHAN");
    expect(runs.filter((r) => r.top === 260).map((r) => r.x)).toEqual([300, 400]);
    expect(runs.find((r) => r.text === "4 Hill Road")).toMatchObject({ page: 2, top: 90 });
  });

  it("a viewer without rights sees why for each fact and no field", async () => {
    gov = seedGovForms(fake, {
      people: new Map([["ben", { ...ana, name: "Ben Ali", pay: { salaryMinor: 400000 } }]]),
      company: { access: "read", profile: paintShop },
    });
    const page = await signedInAs("cleo");
    const box = await openForm(page, "tt.bir.td1", { kind: "person", handle: "ben", displayName: "Ben Ali" });
    const row = (key: string) => box.locator(`[data-fact='${key}']`);
    await row("person.surname").getByText("Only Ben Ali or HR can change this.").waitFor();
    await row("company.legal_name").getByText("An owner, an admin or finance keeps the company's details.").waitFor();
    await row("person.bir_number").getByText("Only payroll and the person can see this.").waitFor();
    await row("employment.salary_annual").getByText("Worked out from the other details.").waitFor();
    expect(await row("person.bir_number").locator("input, .gov-form__value").count()).toBe(0);
    expect(await row("company.legal_name").innerText()).toContain("Paint Shop Limited");
    for (const key of ["person.surname", "person.spouse_first_name", "company.legal_name", "company.employer_address", "person.tax_resident"]) {
      expect(await row(key).locator("input, select").count()).toBe(0);
    }
  });
});

describe("the company's own form", () => {
  it("a company editor reaches Form 28 from the filings, saves the officers' rows to the profile and the filing facts, and gets the tables filled", async () => {
    gov = seedGovForms(fake, {
      company: { access: "edit", profile: paintShop },
      facts: { facts: { "company.employee_count": 4 }, version: 2, access: "edit" },
    });
    fake.rpc.set("compliance_calendar", () => ({ body: [{ obligation_id: "tt.rgd.annual_return", name: "Annual return", due_date: "2099-04-30" }] }));
    await publish("tt.rgd.form28", [...Array.from({ length: 7 }, (): [number, number] => [792, 612]), [595, 842]], {
      format: 1,
      pages: Array.from({ length: 8 }, () => ({})),
      items: [
        { id: "name", key: "company.legal_name", page: 1, kind: "text", x: 60, y: 80 },
        { id: "staff", key: "company.employee_count", page: 1, kind: "text", x: 60, y: 110 },
        {
          id: "directors", key: "company.directors", page: 5, kind: "repeat", x: 40, y: 300, rows: 2, rowHeight: 24,
          items: [
            { id: "d.name", key: "name", kind: "text", x: 40, y: 0 },
            { id: "d.address", key: "address", kind: "text", x: 240, y: 0 },
          ],
        },
        { id: "secretary", key: "company.secretaries", page: 8, kind: "repeat", x: 40, y: 500, rows: 1, rowHeight: 20, items: [{ id: "s.name", key: "name", kind: "text", x: 40, y: 0 }] },
      ],
    });
    const page = await signedInAs("ana");
    await withSeam(
      page,
      async (s) => {
        const el = document.createElement("div");
        el.id = "details";
        document.body.prepend(el);
        await s.mountCompanyDetails(el);
      },
    );
    const details = page.locator("#details");
    await details.getByRole("group", { name: "Your filings" }).getByRole("button", { name: "Fill Form 28" }).click();
    const box = details;
    await box.getByRole("heading", { name: "Annual return of a company" }).waitFor();
    await box.locator(".gov-form__section").first().waitFor();
    expect(await box.getByLabel("Number of employees").inputValue()).toBe("4");
    expect(await box.getByLabel("Registered office (one line)").inputValue()).toBe("1 Frederick Street, Port of Spain");
    const directors = box.getByRole("group", { name: "Directors" });
    await directors.getByLabel("Address, row 1").fill("2 Queen Street");
    await box.getByRole("group", { name: "Secretary / assistant secretaries" }).getByRole("button", { name: "Add a row" }).click();
    await box.getByLabel("Name, row 1").nth(1).fill("Cleo Ramdin");
    await box.getByLabel("Number of employees").fill("6");
    await box.getByRole("button", { name: "Save and fill" }).click();
    await box.getByText("Saved to Company details and the company's filing details. The form is filled below.").waitFor();
    expect(sentTo("save_company_profile")[0]).toMatchObject({
      p_version: 5,
      p_profile: { officers: [{ name: "Ana Lima", role: "director" }, { name: "Cleo Ramdin", role: "secretary" }] },
    });
    expect(sentTo("gov_form_save_company_facts")).toEqual([
      { p_org: org, p_patch: { "company.employee_count": 6, "company.officer_extra": { "Ana Lima": { address: "2 Queen Street", occupation: "" } } }, p_version: 2 },
    ]);
    const runs = await textRuns(await filledPdf(page));
    const at = (text: string) => runs.filter((r) => r.text === text).map(({ page, x, top }) => ({ page, x, top }));
    expect(at("Paint Shop Limited")).toEqual([{ page: 1, x: 60, top: 80 }]);
    expect(at("6")).toEqual([{ page: 1, x: 60, top: 110 }]);
    expect(at("Ana Lima")).toEqual([{ page: 5, x: 40, top: 300 }]);
    expect(at("2 Queen Street")).toEqual([{ page: 5, x: 240, top: 300 }]);
    expect(at("Cleo Ramdin")).toEqual([{ page: 8, x: 40, top: 500 }]);
  });
});
