// A small sample cloud company on the fake cloud, beside the sample studio:
// the studio's member Ned Okafor in one company, his profile, and the
// government forms' records (two published forms with their blank PDFs, his
// HR-file and payroll answer, his HR personal record, the company's details
// and filing facts). His HR file gives a sex the forms can't read, and
// neither his HR file nor his payroll record can be filled from his own
// forms, so each form he opens warns him before he fills it. The demo
// (`scripts/run --demo`) points the real program at it.
import { randomInt } from "node:crypto";
import { sha256Hex, startFakeCloud, type FakeCloud } from "./fake-cloud";
import { seedGovForms, type GovFormsData } from "./fake-gov-forms";
import { blankPdf } from "./pdf-text";
import { sampleDomain } from "./sample-studio";

export interface SampleCloud {
  cloud: FakeCloud;
  gov: GovFormsData;
  company: { org_id: string; name: string; slug: string; role: string; setup_completed: boolean };
  // The person who signs in here by e-mail code, and the code.
  person: { email: string; handle: string; displayName: string; code: string };
}

const org = "5b3c2f6e-8d41-4e0a-9a7c-2f1d6b8e4a10";

// The blank forms' layouts: a few boxes each, placed as the published
// editions place them.
const ni4Mapping = {
  format: 1,
  pages: [{}, {}],
  items: [
    { id: "surname", key: "person.surname", page: 1, kind: "comb", x: 150, y: 180, cells: 15, pitch: 14.14, transform: { upper: true } },
    { id: "first", key: "person.first_name", page: 1, kind: "text", x: 150, y: 210 },
    { id: "dob", key: "person.date_of_birth", page: 1, kind: "comb", x: 150, y: 260, cells: 8, pitch: 14, transform: { date: "YYYYMMDD" } },
    { id: "female", key: "person.sex", page: 1, kind: "check", x: 150, y: 290, when: "female" },
    { id: "male", key: "person.sex", page: 1, kind: "check", x: 220, y: 290, when: "male" },
    { id: "phone", key: "person.phone", page: 1, kind: "comb", x: 150, y: 320, cells: 8, pitch: 16.54, skip: [3], transform: { digits: true, last: 7 } },
    { id: "street", key: "person.home_address.street", page: 2, kind: "text", x: 60, y: 120, w: 300 },
    { id: "city", key: "person.home_address.city", page: 2, kind: "text", x: 60, y: 150, w: 300 },
  ],
};
const td1Mapping = {
  format: 1,
  pages: [{}, {}, {}],
  items: [
    { id: "bir", key: "person.bir_number", page: 1, kind: "comb", x: 300, y: 120, cells: 9, pitch: 16, transform: { digits: true } },
    { id: "surname", key: "person.surname", page: 1, kind: "text", x: 40, y: 160, transform: { upper: true } },
    { id: "first", key: "person.first_name", page: 1, kind: "text", x: 300, y: 160 },
    { id: "dob", key: "person.date_of_birth", page: 1, kind: "text", x: 300, y: 220, transform: { date: "DD/MM/YYYY" } },
    { id: "resident", key: "person.tax_resident", page: 2, kind: "check", x: 450, y: 500, when: "yes", mark: "90,000.00" },
    { id: "employer", key: "company.legal_name", page: 3, kind: "text", x: 40, y: 100 },
    { id: "salary", key: "employment.salary_monthly", page: 3, kind: "text", x: 500, y: 300, align: "right", transform: { money: true } },
    { id: "period", key: "employment.salary_monthly", page: 3, kind: "text", x: 520, y: 300, size: 7, transform: { constant: "Mntly" } },
  ],
};

export async function startSampleCloud(): Promise<SampleCloud> {
  const cloud = await startFakeCloud();
  const company = { org_id: org, name: "Sample Studio Online", slug: "sample-studio", role: "member", setup_completed: true };
  const person = { email: `ned@${sampleDomain}`, handle: "ned", displayName: "Ned Okafor", code: String(randomInt(100000, 1000000)) };
  cloud.codes.set(person.email, person.code);

  const profile = { id: person.handle, displayName: person.displayName, title: "Texture Artist", role: "member", disabled: false, isLeadership: false };
  cloud.rpc.set("my_companies", () => ({ body: [company] }));
  cloud.rpc.set("set_active_org", () => ({ body: null }));
  cloud.rpc.set("my_account_state", () => ({
    body: { userBlocked: false, supportEmail: null, company: { orgId: org, name: company.name, slug: company.slug, role: company.role, notice: null } },
  }));
  cloud.rpc.set("get_me", () => ({ body: profile }));
  cloud.rpc.set("list_profiles", () => ({ body: [profile] }));
  cloud.rpc.set("my_skills", () => ({ body: [] }));

  const gov = seedGovForms(cloud, {
    people: new Map([
      [
        person.handle,
        {
          name: person.displayName,
          startedOn: "2023-09-04",
          jobTitle: "Texture Artist",
          categoryKind: "permanent",
          category: "Permanent",
          profile: { dob: "1994-05-12", phone: "", address: "14 Ariapita Avenue\nWoodbrook", gender: "Non-binary" },
          pay: { birNumber: "", nisNumber: "", salaryMinor: 1250000 },
          canFill: { profile: false, pay: false, payWhyNot: "own_record" },
        },
      ],
    ]),
    personal: new Map([[person.handle, { body: { surname: "Okafor", firstName: "Ned", taxResident: "yes", employee: person.handle, updatedAt: Date.now() }, revision: 1 }]]),
    company: {
      access: "read",
      profile: {
        country: "TT",
        legal_form: "private_company",
        legal_name: "Sample Studio Limited",
        registration_number: "S4821(2019)",
        registration_date: "2019-06-03",
        registered_address: { lines: ["22 Frederick Street"], city: "Port of Spain", country: "TT" },
        trading_address: null,
        bir_file_number: "400123",
        nis_employer_number: "E10427",
        officers: [{ name: "Mara Quinn", role: "director" }],
        version: 3,
      },
    },
    facts: { facts: {}, version: 1, access: "read" },
  });
  cloud.publicBuckets.add("gov-forms");
  const publish = async (formId: string, pages: [number, number][], mapping: unknown) => {
    const pdf = await blankPdf(pages);
    cloud.objects.set(`gov-forms/tt/${formId}.pdf`, pdf);
    gov.templates.push({ form_id: formId, edition: "2025-01", storage_path: `tt/${formId}.pdf`, sha256: sha256Hex(pdf), mapping, obligations: [] });
  };
  await publish("tt.nis.ni4", [[595, 842], [595, 842]], ni4Mapping);
  await publish("tt.bir.td1", [[612, 1008], [612, 1008], [612, 1008]], td1Mapping);
  return { cloud, gov, company, person };
}
