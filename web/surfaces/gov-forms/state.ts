// What an open form holds: the values on record gathered from every home,
// what the fields start with, what the viewer may not see, and, once the
// viewer has changed fields, which procedure each change goes to.
import { factByKey, homes, editRight, type EditRight, type Fact, type RightsContext } from "./facts";
import type { FormDefinition } from "./forms";
import type { PersonalRecord, PersonPatch } from "./procedures";

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v.trim() : typeof v === "number" ? String(v) : "");

export interface CanFill {
  profile: boolean;
  pay: boolean;
  payWhyNot: string | null;
}

export interface Sources {
  subject: string | null;
  // The answer of get_company_profile.
  companyProfile: { access: string; profile: Rec | null };
  // The answer of gov_form_company_facts.
  companyFacts: { facts: Rec; version: number; access: string | null };
  personal: PersonalRecord | null;
  // The answer of gov_form_person.
  person: Rec | null;
}

export interface FormState {
  stored: Rec;
  initial: Rec;
  suggested: Set<string>;
  hidden: Set<string>;
  problems: string[];
  rights: RightsContext & { canFill: CanFill; rawGender: string | null; recordKeys: Set<string> };
  // Person values as the record holds them, before this form's overrides.
  personValues: Rec;
  overrides: Rec;
  sources: Sources;
  revisions: { personal: unknown; profile: number; facts: number };
}

// ---- reading each source

// The HR file keeps an address as lines; the form has a street and a city.
export function splitAddress(address: string): { street: string; city: string } {
  const lines = address.split("\n").map((l) => l.trim()).filter(Boolean);
  if (lines.length < 2) return { street: lines[0] ?? "", city: "" };
  return { street: lines.slice(0, -1).join(", "), city: lines[lines.length - 1] };
}
export const joinAddress = (street: string, city: string) => [street.trim(), city.trim()].filter(Boolean).join("\n");

export const genderFact = (raw: unknown): string => {
  const g = text(raw).toLowerCase();
  return g === "f" || g === "female" ? "female" : g === "m" || g === "male" ? "male" : "";
};
export const genderCode = (sex: unknown): "F" | "M" | null => (sex === "female" ? "F" : sex === "male" ? "M" : null);

// A one-line address: the lines, then the city.
export function oneLine(address: unknown): string {
  if (!isRec(address)) return "";
  const lines = Array.isArray(address.lines) ? address.lines.map(text).filter(Boolean) : [];
  return [...lines, text(address.city)].filter(Boolean).join(", ");
}
// Back from one line: the last part is the city when there is more than one.
export function fromOneLine(line: string, before: unknown): Rec | null {
  const parts = line.split(",").map((p) => p.trim()).filter(Boolean);
  if (!parts.length) return null;
  const country = isRec(before) ? (before.country ?? null) : null;
  if (parts.length === 1) return { lines: parts, city: null, country };
  const lines = parts.slice(0, -1);
  return { lines: lines.length > 4 ? [...lines.slice(0, 3), lines.slice(3).join(", ")] : lines, city: parts[parts.length - 1], country };
}

const officerRoles = (role: unknown) => ({ director: role === "director" || role === "director_secretary", secretary: role === "secretary" || role === "director_secretary" });

export function companyValues(profile: Rec | null, facts: Rec): Rec {
  const out: Rec = {};
  for (const [k, v] of Object.entries(facts)) if (factByKey(k)?.home === "company.facts") out[k] = v;
  if (!profile) return out;
  for (const f of ["legal_name", "registration_number", "registration_date", "bir_file_number", "nis_employer_number"]) {
    if (text(profile[f])) out[`company.${f}`] = text(profile[f]);
  }
  const registered = oneLine(profile.registered_address);
  if (registered) out["company.registered_address"] = registered;
  const extra = isRec(facts["company.officer_extra"]) ? (facts["company.officer_extra"] as Rec) : {};
  const officers = Array.isArray(profile.officers) ? profile.officers.filter(isRec) : [];
  const row = (o: Rec) => {
    const name = text(o.name);
    const more = isRec(extra[name]) ? (extra[name] as Rec) : {};
    return { name, address: text(more.address), occupation: text(more.occupation) };
  };
  const directors = officers.filter((o) => officerRoles(o.role).director && text(o.name)).map(row);
  const secretaries = officers.filter((o) => officerRoles(o.role).secretary && text(o.name)).map(row);
  if (directors.length) out["company.directors"] = directors;
  if (secretaries.length) out["company.secretaries"] = secretaries;
  return out;
}

// What the HR file's answer holds, and what it keeps from the viewer: a pay
// number missing as a key is one the viewer may not see.
export function personValuesOf(answer: Rec | null): { values: Rec; hidden: Set<string>; rawGender: string | null } {
  const values: Rec = {};
  const hidden = new Set<string>();
  if (!answer) return { values, hidden, rawGender: null };
  if (text(answer.startedOn)) values["employment.hire_date"] = text(answer.startedOn);
  if (text(answer.jobTitle)) values["employment.role"] = text(answer.jobTitle);
  let rawGender: string | null = null;
  if (isRec(answer.profile)) {
    const p = answer.profile;
    if (text(p.dob)) values["person.date_of_birth"] = text(p.dob);
    if (text(p.phone)) values["person.phone"] = text(p.phone);
    const { street, city } = splitAddress(typeof p.address === "string" ? p.address : "");
    if (street) values["person.home_address.street"] = street;
    if (city) values["person.home_address.city"] = city;
    rawGender = typeof p.gender === "string" ? p.gender : null;
    if (genderFact(p.gender)) values["person.sex"] = genderFact(p.gender);
  }
  if (isRec(answer.pay)) {
    const pay = answer.pay;
    const read = (field: string, fact: string) => {
      if (!(field in pay)) hidden.add(fact);
      else if (field === "salaryMinor" ? typeof pay[field] === "number" : text(pay[field])) values[fact] = field === "salaryMinor" ? pay[field] : text(pay[field]);
    };
    read("birNumber", "person.bir_number");
    read("nisNumber", "person.nis_number");
    read("salaryMinor", "employment.salary_monthly");
  }
  return { values, hidden, rawGender };
}

// ---- worked-out facts

// Worked out from the current values each time, so they follow edits.
export function derive(values: Rec, sources: Sources): Rec {
  const out: Rec = {};
  const monthly = values["employment.salary_monthly"];
  if (typeof monthly === "number" && Number.isFinite(monthly)) out["employment.salary_annual"] = monthly * 12;
  const profile = sources.companyProfile.profile;
  const trading = profile ? oneLine(profile.trading_address) : "";
  const employer = trading || text(values["company.registered_address"]);
  if (employer) out["company.employer_address"] = employer;
  const kind = sources.person ? text(sources.person.categoryKind) : "";
  if (kind) out["person.is_apprentice"] = kind === "intern" ? "yes" : "no";
  return out;
}

// ---- gathering

export interface Viewer {
  handle: string | null;
  isHrManager: boolean;
}

export function gather(form: FormDefinition, subjectName: string | null, viewer: Viewer, sources: Sources): FormState {
  const person = personValuesOf(sources.person);
  const personal = sources.personal?.values ?? {};
  const overrides = isRec(sources.person?.overrides) ? (sources.person!.overrides as Rec) : {};
  const company = companyValues(sources.companyProfile.profile, sources.companyFacts.facts);
  const personValues = { ...personal, ...person.values };
  const stored: Rec = { ...company, ...personValues };
  for (const [k, v] of Object.entries(overrides)) if (factByKey(k) && factByKey(k)!.home !== "derived") stored[k] = v;
  Object.assign(stored, derive(stored, sources));

  // The only suggestion: a name the personal record lacks, from the name
  // the HR file knows the person by.
  const suggested = new Set<string>();
  const initial: Rec = { ...stored };
  const name = sources.person ? text(sources.person.name) : "";
  const words = name.split(/\s+/).filter(Boolean);
  if (form.subject === "person" && words.length >= 2 && !text(stored["person.surname"]) && !text(stored["person.first_name"])) {
    initial["person.first_name"] = words[0];
    initial["person.surname"] = words[words.length - 1];
    suggested.add("person.first_name").add("person.surname");
  }

  const cf = isRec(sources.person?.canFill) ? (sources.person!.canFill as Rec) : {};
  const self = viewer.handle !== null && viewer.handle === sources.subject;
  // Both company homes are kept by the same people: editing needs "edit"
  // from the profile and, when it says, from the filing facts too.
  const profileAccess = sources.companyProfile.access;
  const companyAccess = profileAccess === "edit" && (sources.companyFacts.access ?? "edit") === "edit" ? "edit" : profileAccess === "edit" ? sources.companyFacts.access : profileAccess;
  const rights = {
    viewer: viewer.handle,
    subject: sources.subject,
    viewerIsHrManager: viewer.isHrManager,
    companyAccess,
    subjectName: self ? "you" : subjectName?.trim() || sources.subject || "the person",
    hidden: person.hidden,
    canFill: { profile: cf.profile === true, pay: cf.pay === true, payWhyNot: typeof cf.payWhyNot === "string" ? cf.payWhyNot : null },
    rawGender: person.rawGender,
    recordKeys: new Set(Object.keys(personValues)),
  };
  return {
    stored,
    initial,
    suggested,
    hidden: person.hidden,
    problems: form.subject === "person" ? personProblems(form, rights, personValues) : [],
    rights,
    personValues,
    overrides,
    sources,
    revisions: {
      personal: sources.personal?.revision ?? 0,
      profile: typeof sources.companyProfile.profile?.version === "number" ? (sources.companyProfile.profile.version as number) : 0,
      facts: sources.companyFacts.version,
    },
  };
}

export const rightOf = (fact: Fact, state: FormState): EditRight => editRight(fact, state.rights);

// ---- warnings on opening a form

// The HR-file and payroll facts a save can write into the person's record
// (when it is empty there); every other one of their facts is kept for the
// form only in any case.
const personFields: Record<string, keyof PersonPatch> = {
  "person.date_of_birth": "dob",
  "person.phone": "phone",
  "person.sex": "gender",
  "person.bir_number": "birNumber",
  "person.nis_number": "nisNumber",
};
const addressKeys = ["person.home_address.street", "person.home_address.city"];
const recordFillable = (home: Fact["home"]) => [...Object.keys(personFields), ...addressKeys].filter((k) => factByKey(k)?.home === home);
const fillableProfile = recordFillable("person.profile");
const fillablePay = recordFillable("pay.employee");

const payWhyNotText = (why: string | null, name: string) => {
  const them = name === "you" ? "You have" : `${name.charAt(0).toUpperCase()}${name.slice(1)} has`;
  switch (why) {
    case "books":
      return "BIR and NIS numbers for payroll are kept in the company's books, so what you enter for them here is kept on this form only.";
    case "no_profile":
      return `${them} no HR file yet, so BIR and NIS numbers entered here are kept on this form only.`;
    case "own_record":
      return "You can't fill in your own payroll numbers, so what you enter for them here is kept on this form only. Payroll can add them to the record.";
    default:
      return "The payroll record can't be filled in from here, so BIR and NIS numbers entered here are kept on this form only.";
  }
};

// What the person should know before filling: a sex in the HR file the
// form cannot read, and a record that cannot take the values this form
// would otherwise fill into it.
export function personProblems(form: FormDefinition, rights: FormState["rights"], recordValues: Rec): string[] {
  const out: string[] = [];
  const keys = new Set(form.sections.flatMap((s) => s.facts));
  const raw = rights.rawGender?.trim() ?? "";
  if (keys.has("person.sex") && raw && !genderFact(raw) && !rights.hidden.has("person.sex")) {
    out.push(`The HR file gives the sex as "${raw}", which this form can't use. Choose Female or Male.`);
  }
  const open = (list: string[]) => list.some((k) => keys.has(k) && !rights.hidden.has(k) && emptyValue(recordValues[k]));
  if (!rights.canFill.profile && open(fillableProfile)) {
    out.push("The HR file can't be filled in from here, so the details for it that you enter are kept on this form only.");
  }
  if (!rights.canFill.pay && open(fillablePay)) out.push(payWhyNotText(rights.canFill.payWhyNot, rights.subjectName ?? "the person"));
  return out;
}

export function formFacts(form: FormDefinition): Fact[] {
  return form.sections.flatMap((s) => s.facts).map((k) => factByKey(k)!);
}

// ---- comparing values

export const emptyValue = (v: unknown) => v === undefined || v === null || (typeof v === "string" && v.trim() === "") || (Array.isArray(v) && v.length === 0);
const norm = (v: unknown): unknown => {
  if (emptyValue(v)) return null;
  if (typeof v === "string") return v.trim();
  if (Array.isArray(v)) return v.map((r) => (isRec(r) ? Object.fromEntries(Object.entries(r).filter(([, x]) => !emptyValue(x)).map(([k, x]) => [k, norm(x)])) : r)).filter((r) => !isRec(r) || Object.keys(r).length > 0);
  return v;
};
export const sameValue = (a: unknown, b: unknown) => JSON.stringify(norm(a)) === JSON.stringify(norm(b));

export function missingRequired(form: FormDefinition, values: Rec): Fact[] {
  return form.required.filter((k) => emptyValue(values[k])).map((k) => factByKey(k)!);
}

// How a missing fact is named to the person: by its label, and where another
// fact of the form carries the same label (the employee's and the company's
// BIR file numbers), by the section it stands in as well, so the name points
// at the field that is really empty.
export function missingName(form: FormDefinition, fact: Fact): string {
  const shared = form.sections.some((s) => s.facts.some((k) => k !== fact.key && factByKey(k)!.label === fact.label));
  const section = form.sections.find((s) => s.facts.includes(fact.key));
  return shared && section ? `${fact.label} (under “${section.title}”)` : fact.label;
}

// ---- the save plan

export interface SavePlan {
  personal: Rec | null;
  person: PersonPatch | null;
  overrides: Rec | null;
  profile: Rec | null;
  facts: Rec | null;
}

// Every editable fact whose value differs from the one on record goes to
// its home. A person's HR-file and payroll values fill the record only
// where it is empty and the cloud lets the viewer fill it; otherwise, and
// for values the record cannot take (the salary), they are kept for this
// form only. An override equal to the record's own value is dropped.
export function savePlan(form: FormDefinition, state: FormState, values: Rec): SavePlan {
  const plan: SavePlan = { personal: null, person: null, overrides: null, profile: null, facts: null };
  const changed = formFacts(form).filter((f) => rightOf(f, state).editable && f.home !== "derived" && !sameValue(values[f.key], state.stored[f.key]));
  const put = <K extends keyof SavePlan>(k: K, key: string, v: unknown) => {
    const bucket = (plan[k] ?? {}) as Rec;
    bucket[key] = v;
    (plan as unknown as Rec)[k] = bucket;
  };
  const clean = (v: unknown) => (emptyValue(v) ? null : typeof v === "string" ? v.trim() : v);
  const toOverride = (f: Fact) => {
    const own = state.personValues[f.key];
    put("overrides", f.key, sameValue(values[f.key], own) && f.key in state.overrides ? null : (clean(values[f.key]) ?? ""));
  };
  const canFill = (f: Fact) => (f.home === "pay.employee" ? state.rights.canFill.pay : state.rights.canFill.profile);
  let addressToRecord = false;
  for (const f of changed) {
    switch (f.home) {
      case "hr.personal":
        put("personal", f.key, clean(values[f.key]));
        break;
      case "person.profile":
      case "pay.employee": {
        const recordEmpty = addressKeys.includes(f.key)
          ? addressKeys.every((k) => emptyValue(state.personValues[k]))
          : emptyValue(state.personValues[f.key]);
        const field = personFields[f.key];
        if (recordEmpty && canFill(f) && !emptyValue(values[f.key]) && (field || addressKeys.includes(f.key))) {
          if (addressKeys.includes(f.key)) addressToRecord = true;
          else put("person", field, f.key === "person.sex" ? genderCode(values[f.key]) : clean(values[f.key]));
        } else toOverride(f);
        break;
      }
      case "company.profile":
      case "company.facts":
        put(f.home === "company.profile" ? "profile" : "facts", f.key, clean(values[f.key]));
        break;
      default:
        break;
    }
  }
  if (addressToRecord) {
    put("person", "address", joinAddress(text(values["person.home_address.street"]), text(values["person.home_address.city"])));
  }
  return plan;
}

// The company profile to save: the stored one with the changed facts put
// back into its own fields, officers as {name, role}.
export function profileToSave(stored: Rec | null, changes: Rec, values: Rec): { profile: Rec; officerExtra: Rec | null } {
  const profile: Rec = { ...(stored ?? {}) };
  delete profile.version;
  delete profile.updated_at;
  delete profile.compliance_consent_at;
  for (const f of ["legal_name", "registration_number", "registration_date", "bir_file_number", "nis_employer_number"]) {
    if (`company.${f}` in changes) profile[f] = changes[`company.${f}`];
  }
  if ("company.registered_address" in changes) {
    profile.registered_address = fromOneLine(text(changes["company.registered_address"]), stored?.registered_address);
  }
  let officerExtra: Rec | null = null;
  if ("company.directors" in changes || "company.secretaries" in changes) {
    const rows = (k: string) => (Array.isArray(values[k]) ? (values[k] as Rec[]).filter((r) => text(r.name)) : []);
    const directors = rows("company.directors");
    const secretaries = rows("company.secretaries");
    const names = [...new Set([...directors, ...secretaries].map((r) => text(r.name)))];
    profile.officers = names.map((name) => {
      const d = directors.some((r) => text(r.name) === name);
      const s = secretaries.some((r) => text(r.name) === name);
      return { name, role: d && s ? "director_secretary" : d ? "director" : "secretary" };
    });
    officerExtra = {};
    for (const r of [...directors, ...secretaries]) {
      const name = text(r.name);
      const address = text(r.address);
      const occupation = text(r.occupation);
      if (address || occupation) officerExtra[name] = { address, occupation };
    }
  } else if (Array.isArray(profile.officers)) {
    profile.officers = (profile.officers as Rec[]).filter(isRec).map((o) => ({ name: o.name, role: o.role }));
  }
  return { profile, officerExtra };
}

export const homeLabel = (home: keyof typeof homes) => homes[home].label ?? "";
