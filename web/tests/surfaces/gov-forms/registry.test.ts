// The fact registry, the homes' rights and the form definitions.
import { describe, expect, it } from "vitest";
import { editRight, factByKey, facts, personalFields, type RightsContext } from "../../../surfaces/gov-forms/facts";
import { checkForms, formDefinitions, type FormDefinition } from "../../../surfaces/gov-forms/forms";

describe("fact registry", () => {
  it("holds 48 facts with distinct keys, lists with their columns and row limits", () => {
    expect(facts).toHaveLength(48);
    expect(new Set(facts.map((f) => f.key)).size).toBe(48);
    const lists = facts.filter((f) => f.kind === "list");
    expect(lists.map((f) => [f.key, f.maxRows, f.fields!.map((c) => c.id)])).toEqual([
      ["company.issued_shares", 4, ["class", "number", "amount"]],
      ["company.authorised_shares", 4, ["class", "max"]],
      ["company.shareholders", 6, ["name", "address", "occupation", "nationality", "holding"]],
      ["company.directors", 6, ["name", "address", "occupation"]],
      ["company.secretaries", 3, ["name", "address", "occupation"]],
    ]);
    for (const f of facts) if (f.kind === "enum") expect(f.options?.length, f.key).toBeGreaterThan(1);
    expect(facts.filter((f) => f.sensitive).map((f) => f.key)).toEqual([
      "person.id_number",
      "person.spouse_bir_number",
      "person.bir_number",
      "person.nis_number",
      "company.bir_file_number",
      "company.nis_employer_number",
    ]);
  });

  it("the personal record's twenty fields are exactly the facts that live there", () => {
    expect(personalFields).toHaveLength(20);
    const home = facts.filter((f) => f.home === "hr.personal").map((f) => f.key).sort();
    expect(personalFields.map(([, fact]) => fact).sort()).toEqual(home);
    expect(new Set(personalFields.map(([field]) => field)).size).toBe(20);
  });
});

describe("who may change a fact", () => {
  const ctx = (over: Partial<RightsContext> = {}): RightsContext => ({
    viewer: "ana",
    subject: "ben",
    viewerIsHrManager: false,
    companyAccess: "read",
    subjectName: "Ben Ali",
    hidden: new Set(),
    ...over,
  });
  const right = (key: string, over?: Partial<RightsContext>) => {
    const r = editRight(factByKey(key)!, ctx(over));
    return r.editable ? "editable" : r.why;
  };
  it.each([
    ["person.surname", {}, "Only Ben Ali or HR can change this."],
    ["person.surname", { subjectName: null }, "Only the person or HR can change this."],
    ["person.surname", { subject: "ana" }, "editable"],
    ["person.surname", { viewerIsHrManager: true }, "editable"],
    ["person.surname", { viewer: null, subject: null, subjectName: "  " }, "Only the person or HR can change this."],
    ["person.date_of_birth", {}, "editable"],
    ["person.bir_number", {}, "editable"],
    ["company.legal_name", {}, "An owner, an admin or finance keeps the company's details."],
    ["company.employee_count", { companyAccess: "public" }, "An owner, an admin or finance keeps the company's details."],
    ["company.employee_count", { companyAccess: "edit" }, "editable"],
    ["employment.salary_annual", { companyAccess: "edit", viewerIsHrManager: true }, "Worked out from the other details."],
    ["person.bir_number", { hidden: new Set(["person.bir_number"]) }, "Only payroll and the person can see this."],
    ["person.id_number", { hidden: new Set(["person.id_number"]), viewerIsHrManager: true }, "Only HR and the person can see this."],
    ["person.phone", { hidden: new Set(["person.phone"]) }, "Only HR and the person can see this."],
  ])("%s with %o: %s", (key, over, want) => {
    expect(right(key, over as Partial<RightsContext>)).toBe(want);
  });
});

describe("form definitions", () => {
  it("every form names only known facts, and its required facts are among its sections", () => {
    expect(() => checkForms(formDefinitions)).not.toThrow();
    for (const form of formDefinitions) {
      const shown = form.sections.flatMap((s) => s.facts);
      for (const key of shown) expect(factByKey(key), `${form.id}: ${key}`).toBeDefined();
      for (const key of form.required) expect(shown, `${form.id}: ${key}`).toContain(key);
      expect(new Set(shown).size, form.id).toBe(shown.length);
    }
    expect(formDefinitions.map((f) => [f.id, f.subject, f.country, f.sections.map((s) => s.title)])).toEqual([
      ["tt.nis.ni4", "person", "TT", ["Name", "About you", "Addresses"]],
      ["tt.bir.td1", "person", "TT", ["You", "Spouse (if married)", "Your pay from this employer", "Allowance"]],
      ["tt.rgd.form28", "company", "TT", ["The company", "Shares", "Directors and secretary", "Charges"]],
    ]);
  });

  it("a form naming a fact the registry lacks is refused with its id and the key", () => {
    const bad: FormDefinition = { ...formDefinitions[0], id: "tt.test", sections: [{ id: "s", title: "S", facts: ["person.shoe_size"] }] };
    expect(() => checkForms([bad])).toThrow("gov form tt.test: unknown fact person.shoe_size");
    const badRequired: FormDefinition = { ...formDefinitions[0], id: "tt.req", required: ["company.nope"] };
    expect(() => checkForms([badRequired])).toThrow("gov form tt.req: unknown fact company.nope");
  });
});
