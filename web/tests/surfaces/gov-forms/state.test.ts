import { describe, expect, it } from "vitest";
import { factByKey } from "../../../surfaces/gov-forms/facts";
import { formById } from "../../../surfaces/gov-forms/forms";
import { gather, rightOf, savePlan, type Sources } from "../../../surfaces/gov-forms/state";

const td1 = formById("tt.bir.td1")!;
const sources = (over: Partial<Sources> = {}, person: Record<string, unknown> = {}): Sources => ({
  subject: "ana",
  companyProfile: { access: "edit", profile: { legal_name: "Paint Shop Limited", registered_address: { lines: ["1 Frederick Street"], city: "Port of Spain" }, trading_address: null, version: 5 } },
  companyFacts: { facts: {}, version: 0, access: null },
  personal: { body: { surname: "Lima" }, values: { "person.surname": "Lima" }, revision: 3 },
  person: {
    name: "Ana Lima",
    categoryKind: "intern",
    profile: { dob: "1990-07-04", phone: "", address: "", gender: "F" },
    pay: { nisNumber: "77", salaryMinor: 100000 },
    overrides: { "person.phone": "555 0101" },
    canFill: { profile: true, pay: true },
    ...person,
  },
  ...over,
});
const viewer = { handle: "ana", isHrManager: false };

describe("the gathered form", () => {
  it("puts overrides over the record, works out the derived facts and hides the pay numbers missing as keys", () => {
    const s = gather(td1, "Ana Lima", viewer, sources());
    expect(s.stored).toMatchObject({
      "person.surname": "Lima",
      "person.sex": "female",
      "person.phone": "555 0101",
      "employment.salary_annual": 1200000,
      "company.employer_address": "1 Frederick Street, Port of Spain",
      "person.is_apprentice": "yes",
    });
    expect([...s.hidden]).toEqual(["person.bir_number"]);
    expect(s.revisions).toEqual({ personal: 3, profile: 5, facts: 0 });
    expect(rightOf(factByKey("person.bir_number")!, s)).toEqual({ editable: false, why: "Only payroll and the person can see this." });
  });

  it.each([
    ["profile edit, facts edit", "edit", "edit", true],
    ["profile edit, facts read", "edit", "read", false],
    ["profile read, facts edit", "read", "edit", false],
    ["profile edit, facts unsaid", "edit", null, true],
  ])("company details are editable with %s", (_, profile, facts, editable) => {
    const s = gather(td1, null, viewer, sources({
      companyProfile: { access: profile as string, profile: null },
      companyFacts: { facts: {}, version: 0, access: facts },
    }));
    expect(rightOf(factByKey("company.legal_name")!, s).editable).toBe(editable);
  });
});

describe("warnings when a form opens", () => {
  const ni4 = formById("tt.nis.ni4")!;
  const pay = (payWhyNot: string | null) => ({ canFill: { profile: true, pay: false, payWhyNot }, pay: { birNumber: "", nisNumber: "77", salaryMinor: 1 } });
  it.each([
    ["books", "ana", "BIR and NIS numbers for payroll are kept in the company's books, so what you enter for them here is kept on this form only."],
    ["no_profile", "ana", "You have no HR file yet, so BIR and NIS numbers entered here are kept on this form only."],
    ["no_profile", "hana", "Ana Lima has no HR file yet, so BIR and NIS numbers entered here are kept on this form only."],
    ["own_record", "ana", "You can't fill in your own payroll numbers, so what you enter for them here is kept on this form only. Payroll can add them to the record."],
    [null, "ana", "The payroll record can't be filled in from here, so BIR and NIS numbers entered here are kept on this form only."],
  ])("a payroll record that cannot be filled (%s, seen by %s) says why", (why, handle, text) => {
    expect(gather(td1, "Ana Lima", { handle, isHrManager: handle !== "ana" }, sources({}, pay(why))).problems).toEqual([text]);
  });

  it("names a sex the form cannot read and an HR file that cannot be filled, and stays quiet where nothing is to fill or the form does not ask", () => {
    const odd = { profile: { dob: "", phone: "", address: "", gender: "X" }, canFill: { profile: false, pay: true } };
    expect(gather(ni4, "Ana Lima", viewer, sources({}, odd)).problems).toEqual([
      'The HR file gives the sex as "X", which this form can\'t use. Choose Female or Male.',
      "The HR file can't be filled in from here, so the details for it that you enter are kept on this form only.",
    ]);
    // TD 1 has no sex; the record's fillable facts are all there; the pay
    // number is hidden from the viewer; a company form has no person.
    const full = { profile: { dob: "1990-07-04", phone: "555", address: "1 Road\nArima", gender: "x" }, canFill: { profile: false, pay: false, payWhyNot: "books" }, pay: { nisNumber: "77", salaryMinor: 1 } };
    expect(gather(td1, "Ana Lima", viewer, sources({}, full)).problems).toEqual([]);
    expect(gather(formById("tt.rgd.form28")!, null, viewer, sources({ subject: null, person: null })).problems).toEqual([]);
  });
});

describe("where each change is saved", () => {
  it("fills the HR file only where it is empty and the cloud lets the viewer, keeps the rest for this form", () => {
    const s = gather(td1, "Ana Lima", viewer, sources());
    const plan = savePlan(td1, s, {
      ...s.initial,
      "person.middle_name": "Jo",
      "person.home_address.street": "4 Hill Road",
      "person.date_of_birth": "1990-07-05",
      "person.phone": "",
      "employment.salary_monthly": 120000,
      "employment.salary_annual": 1,
      "company.legal_name": "Paint Shop Ltd",
    });
    expect(plan).toEqual({
      personal: { "person.middle_name": "Jo" },
      person: { address: "4 Hill Road" },
      overrides: { "person.date_of_birth": "1990-07-05", "person.phone": null, "employment.salary_monthly": 120000 },
      profile: { "company.legal_name": "Paint Shop Ltd" },
      facts: null,
    });
  });

  it("without the right to fill the record, an empty HR-file value goes to this form only", () => {
    const s = gather(td1, "Ana Lima", viewer, sources({}, { canFill: { profile: false, pay: false }, pay: { birNumber: "", salaryMinor: 100000 } }));
    const plan = savePlan(td1, s, { ...s.initial, "person.home_address.street": "4 Hill Road", "person.bir_number": "88" });
    expect(plan.person).toBeNull();
    expect(plan.overrides).toEqual({ "person.home_address.street": "4 Hill Road", "person.bir_number": "88" });
  });
});
