// The government forms the shell knows, each with the facts it needs
// grouped as the printed form groups them. A form naming a fact the
// registry lacks is a programming error, caught when this module loads.
import { factByKey } from "./facts";

export type FormSubject = "person" | "company";

export interface FormSection {
  id: string;
  title: string;
  facts: readonly string[];
}
export interface FormDefinition {
  id: string;
  country: string;
  agency: string;
  officialName: string;
  title: string;
  purpose: string;
  subject: FormSubject;
  signedBy: string;
  required: readonly string[];
  sections: readonly FormSection[];
}

const p = (...names: string[]) => names.map((n) => `person.${n}`);
const c = (...names: string[]) => names.map((n) => `company.${n}`);

export const formDefinitions: readonly FormDefinition[] = [
  {
    id: "tt.nis.ni4",
    country: "TT",
    agency: "NIS",
    officialName: "NI 4",
    title: "Register an employed person with NIS",
    purpose: "The employer registers each new employee or apprentice with National Insurance within 14 days of starting.",
    subject: "person",
    signedBy: "the employee (the employer checks it)",
    required: p("surname", "first_name", "sex", "date_of_birth", "home_address.street"),
    sections: [
      {
        id: "name",
        title: "Name",
        facts: p("surname", "first_name", "middle_name", "birth_surname", "birth_first_name", "other_surname", "other_first_name"),
      },
      { id: "about", title: "About you", facts: p("sex", "date_of_birth", "phone", "is_apprentice", "multiple_birth", "family_same_name") },
      {
        id: "addresses",
        title: "Addresses",
        facts: p("home_address.street", "home_address.city", "place_of_birth.street", "place_of_birth.city"),
      },
    ],
  },
  {
    id: "tt.bir.td1",
    country: "TT",
    agency: "BIR",
    officialName: "TD 1",
    title: "Employee's declaration of pay, deductions and tax credits",
    purpose: "Given to the employer when someone starts work, every year after, and whenever their deductions change.",
    subject: "person",
    signedBy: "the employee",
    required: ["person.surname", "person.first_name", "person.bir_number", "company.legal_name"],
    sections: [
      {
        id: "you",
        title: "You",
        facts: p(
          "bir_number",
          "id_number",
          "title",
          "surname",
          "first_name",
          "middle_name",
          "date_of_birth",
          "phone",
          "phone_alt",
          "home_address.street",
          "home_address.city",
        ),
      },
      {
        id: "spouse",
        title: "Spouse (if married)",
        facts: p("spouse_first_name", "spouse_last_name", "spouse_bir_number", "date_of_marriage", "spouse_employer"),
      },
      {
        id: "pay",
        title: "Your pay from this employer",
        facts: [...c("legal_name", "employer_address", "bir_file_number"), "employment.salary_monthly", "employment.salary_annual"],
      },
      { id: "allowance", title: "Allowance", facts: p("tax_resident") },
    ],
  },
  {
    id: "tt.rgd.form28",
    country: "TT",
    agency: "RGD",
    officialName: "Form 28",
    title: "Annual return of a company",
    purpose: "Every company for profit files it within 30 days after each anniversary of its incorporation.",
    subject: "company",
    signedBy: "a director or the secretary",
    required: c("legal_name", "registration_number", "registered_address", "directors"),
    sections: [
      {
        id: "company",
        title: "The company",
        facts: c(
          "legal_name",
          "registration_number",
          "registered_address",
          "nis_employer_number",
          "bir_file_number",
          "missing_numbers_reason",
          "employee_count",
          "anniversary_basis",
          "registration_date",
        ),
      },
      { id: "shares", title: "Shares", facts: c("issued_shares", "authorised_shares", "shareholders") },
      { id: "officers", title: "Directors and secretary", facts: c("directors", "secretaries") },
      { id: "charges", title: "Charges", facts: c("charges_total") },
    ],
  },
];

export function checkForms(list: readonly FormDefinition[]): void {
  for (const form of list) {
    for (const key of [...form.required, ...form.sections.flatMap((s) => s.facts)]) {
      if (!factByKey(key)) throw new Error(`gov form ${form.id}: unknown fact ${key}`);
    }
  }
}
checkForms(formDefinitions);

export const formById = (id: string): FormDefinition | undefined => formDefinitions.find((f) => f.id === id);
export const formsFor = (subject: FormSubject): FormDefinition[] => formDefinitions.filter((f) => f.subject === subject);
