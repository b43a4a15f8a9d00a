// Every value a government form can hold is a fact with a fixed key. The
// registry says what each fact is called, what kind of value it holds and
// where that value lives (its home), which decides who may change it.

export type FactKind = "text" | "enum" | "date" | "money" | "number" | "list";
export type Home = "hr.personal" | "person.profile" | "pay.employee" | "company.profile" | "company.facts" | "derived" | "form.values";

export interface FactOption {
  value: string;
  label: string;
}
export interface ListColumn {
  id: string;
  label: string;
  kind: "text" | "number" | "money";
}
export interface Fact {
  key: string;
  label: string;
  kind: FactKind;
  home: Home;
  // Shown in a monospaced field.
  sensitive?: boolean;
  options?: FactOption[];
  // A line under the field.
  help?: string;
  maxRows?: number;
  fields?: ListColumn[];
}

// An option whose value is its label is written once.
const opts = (...list: (string | [string, string])[]): FactOption[] =>
  list.map((o) => (typeof o === "string" ? { value: o, label: o } : { value: o[0], label: o[1] }));
const yesNo = () => opts(["yes", "Yes"], ["no", "No"]);
const t = (key: string, label: string, home: Home, more: Partial<Fact> = {}): Fact => ({ key, label, kind: "text", home, ...more });
const secret = { sensitive: true };
const officerColumns = (): ListColumn[] => [
  { id: "name", label: "Name", kind: "text" },
  { id: "address", label: "Address", kind: "text" },
  { id: "occupation", label: "Occupation / status", kind: "text" },
];

export const facts: readonly Fact[] = [
  t("person.surname", "Surname", "hr.personal"),
  t("person.first_name", "First name", "hr.personal"),
  t("person.middle_name", "Middle name", "hr.personal"),
  { key: "person.title", label: "Title", kind: "enum", home: "hr.personal", options: opts("Mr", "Ms", "Mrs") },
  { key: "person.sex", label: "Sex", kind: "enum", home: "person.profile", options: opts(["female", "Female"], ["male", "Male"]) },
  { key: "person.date_of_birth", label: "Date of birth", kind: "date", home: "person.profile" },
  t("person.phone", "Phone", "person.profile"),
  t("person.phone_alt", "Second phone", "hr.personal"),
  t("person.home_address.street", "Home address: street", "person.profile"),
  t("person.home_address.city", "Home address: city / district", "person.profile"),
  t("person.place_of_birth.street", "Place of birth: street", "hr.personal"),
  t("person.place_of_birth.city", "Place of birth: city / district", "hr.personal"),
  t("person.birth_surname", "Surname at birth (if different)", "hr.personal"),
  t("person.birth_first_name", "First name at birth (if different)", "hr.personal"),
  t("person.other_surname", "Other surname you are known by", "hr.personal"),
  t("person.other_first_name", "Other first name you are known by", "hr.personal"),
  { key: "person.multiple_birth", label: "Twin, triplet or other multiple birth?", kind: "enum", home: "hr.personal", options: yesNo() },
  { key: "person.family_same_name", label: "A family member has the same name?", kind: "enum", home: "hr.personal", options: yesNo() },
  t("person.id_number", "National ID, driver's permit or passport number", "hr.personal", secret),
  t("person.spouse_first_name", "Spouse: first name", "hr.personal"),
  t("person.spouse_last_name", "Spouse: last name", "hr.personal"),
  t("person.spouse_bir_number", "Spouse: BIR number", "hr.personal", secret),
  { key: "person.date_of_marriage", label: "Date of marriage", kind: "date", home: "hr.personal" },
  t("person.spouse_employer", "Spouse: place of employment", "hr.personal"),
  { key: "person.tax_resident", label: "Resident in Trinidad and Tobago for tax?", kind: "enum", home: "hr.personal", options: yesNo() },
  t("person.bir_number", "BIR file number", "pay.employee", secret),
  t("person.nis_number", "National Insurance number", "pay.employee", secret),
  {
    key: "person.is_apprentice",
    label: "Apprentice?",
    kind: "enum",
    home: "derived",
    options: yesNo(),
    help: "From the employment category in the HR file (Intern counts as an apprentice).",
  },
  { key: "employment.salary_monthly", label: "Monthly salary", kind: "money", home: "pay.employee" },
  { key: "employment.salary_annual", label: "Annual salary", kind: "money", home: "derived" },
  { key: "employment.hire_date", label: "Start date", kind: "date", home: "person.profile" },
  t("employment.role", "Job title", "person.profile"),
  t("company.legal_name", "Legal name", "company.profile"),
  t("company.registration_number", "Companies Registry number", "company.profile"),
  { key: "company.registration_date", label: "Date of incorporation", kind: "date", home: "company.profile" },
  t("company.registered_address", "Registered office (one line)", "company.profile"),
  t("company.employer_address", "Company address (one line)", "derived"),
  t("company.bir_file_number", "BIR file number", "company.profile", secret),
  t("company.nis_employer_number", "NIS employer number", "company.profile", secret),
  { key: "company.employee_count", label: "Number of employees", kind: "number", home: "company.facts" },
  {
    key: "company.anniversary_basis",
    label: "The anniversary is of the company's…",
    kind: "enum",
    home: "company.facts",
    options: opts(["incorporation", "Incorporation"], ["continuance", "Continuance"], ["amalgamation", "Amalgamation"]),
  },
  t("company.missing_numbers_reason", "Why an NIS or tax number can't be given", "company.facts"),
  {
    key: "company.issued_shares",
    label: "Issued share capital",
    kind: "list",
    home: "company.facts",
    maxRows: 4,
    fields: [
      { id: "class", label: "Class of shares", kind: "text" },
      { id: "number", label: "Number issued", kind: "number" },
      { id: "amount", label: "Stated capital", kind: "money" },
    ],
  },
  {
    key: "company.authorised_shares",
    label: "Authorised classes of shares",
    kind: "list",
    home: "company.facts",
    maxRows: 4,
    fields: [
      { id: "class", label: "Class of shares", kind: "text" },
      { id: "max", label: "Maximum number (blank = unlimited)", kind: "text" },
    ],
  },
  {
    key: "company.shareholders",
    label: "Shareholders",
    kind: "list",
    home: "company.facts",
    maxRows: 6,
    fields: [
      { id: "name", label: "Name", kind: "text" },
      { id: "address", label: "Address / registered office", kind: "text" },
      { id: "occupation", label: "Occupation / status", kind: "text" },
      { id: "nationality", label: "Nationality / jurisdiction", kind: "text" },
      { id: "holding", label: "Class and number of shares held", kind: "text" },
    ],
  },
  { key: "company.charges_total", label: "Total owed on registered mortgages and charges", kind: "money", home: "company.facts" },
  { key: "company.directors", label: "Directors", kind: "list", home: "company.profile", maxRows: 6, fields: officerColumns() },
  { key: "company.secretaries", label: "Secretary / assistant secretaries", kind: "list", home: "company.profile", maxRows: 3, fields: officerColumns() },
];

const byKey = new Map(facts.map((f) => [f.key, f]));
export const factByKey = (key: string): Fact | undefined => byKey.get(key);

// ---- homes

export interface HomeInfo {
  // Used in save messages; the derived home has none.
  label: string | null;
}
export const homes: Record<Home, HomeInfo> = {
  "hr.personal": { label: "Personal details" },
  "person.profile": { label: "Details for the HR file" },
  "pay.employee": { label: "BIR and NIS numbers for payroll" },
  "company.profile": { label: "Company details" },
  "company.facts": { label: "The company's filing details" },
  derived: { label: null },
  "form.values": { label: "This form's own details" },
};

// What decides who may change a fact on an open form.
export interface RightsContext {
  viewer: string | null;
  subject: string | null;
  viewerIsHrManager: boolean;
  // The company access the cloud answered: "edit", "read" or "public".
  companyAccess: string | null;
  // The subject's display name as known, without the "you" of the viewer's own form.
  subjectName: string | null;
  hidden: ReadonlySet<string>;
}

export type EditRight = { editable: true } | { editable: false; why: string };

export const derivedText = "Worked out from the other details.";
export const companyOnlyText = "An owner, an admin or finance keeps the company's details.";
export const hiddenPayText = "Only payroll and the person can see this.";
export const hiddenText = "Only HR and the person can see this.";

// A value kept for one form only follows the rights of the fact's own home,
// so only the fact's home is consulted.
export function editRight(fact: Fact, ctx: RightsContext): EditRight {
  if (ctx.hidden.has(fact.key)) return { editable: false, why: fact.home === "pay.employee" ? hiddenPayText : hiddenText };
  switch (fact.home) {
    case "hr.personal": {
      if ((ctx.viewer !== null && ctx.viewer === ctx.subject) || ctx.viewerIsHrManager) return { editable: true };
      const name = ctx.subjectName?.trim() || "the person";
      return { editable: false, why: `Only ${name} or HR can change this.` };
    }
    // The cloud decides whether the value fills the record or stays on the form.
    case "person.profile":
    case "pay.employee":
    case "form.values":
      return { editable: true };
    case "company.profile":
    case "company.facts":
      return ctx.companyAccess === "edit" ? { editable: true } : { editable: false, why: companyOnlyText };
    case "derived":
      return { editable: false, why: derivedText };
  }
}

// ---- the HR personal record's body fields and the facts they hold

export const personalFields: readonly (readonly [field: string, fact: string])[] = [
  ["surname", "person.surname"],
  ["firstName", "person.first_name"],
  ["middleName", "person.middle_name"],
  ["title", "person.title"],
  ["phoneAlt", "person.phone_alt"],
  ["birthStreet", "person.place_of_birth.street"],
  ["birthCity", "person.place_of_birth.city"],
  ["birthSurname", "person.birth_surname"],
  ["birthFirstName", "person.birth_first_name"],
  ["otherSurname", "person.other_surname"],
  ["otherFirstName", "person.other_first_name"],
  ["multipleBirth", "person.multiple_birth"],
  ["familySameName", "person.family_same_name"],
  ["idNumber", "person.id_number"],
  ["spouseFirstName", "person.spouse_first_name"],
  ["spouseLastName", "person.spouse_last_name"],
  ["spouseBirNumber", "person.spouse_bir_number"],
  ["dateOfMarriage", "person.date_of_marriage"],
  ["spouseEmployer", "person.spouse_employer"],
  ["taxResident", "person.tax_resident"],
];
