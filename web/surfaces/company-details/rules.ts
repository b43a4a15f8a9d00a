// The company details' tables and rules, kept pure: the countries and
// company types, which fields apply, the checks run on save and the profile
// that goes to the cloud.

export type CountryCode = "TT" | "BB" | "JM";
export interface Country {
  code: CountryCode;
  label: string;
  currency: string;
  taxId: string;
  taxHint: string;
  vatName: string;
  vatId: string;
  vatHint: string;
  nisId: string;
  registry: string;
  levies: boolean;
}
export const countries: Country[] = [
  {
    code: "TT",
    label: "Trinidad and Tobago",
    currency: "TTD",
    taxId: "BIR file number",
    taxHint: "6 to 10 digits, on any BIR letter. Also your PAYE employer number.",
    vatName: "VAT",
    vatId: "VAT registration number",
    vatHint: "From your VAT certificate (5 to 12 digits).",
    nisId: "NIS employer number",
    registry: "Companies Registry number",
    levies: true,
  },
  {
    code: "BB",
    label: "Barbados",
    currency: "BBD",
    taxId: "TIN",
    taxHint: "Your 13-digit Taxpayer Identification Number from the BRA.",
    vatName: "VAT",
    vatId: "VAT number",
    vatHint: "In Barbados this is your 13-digit TIN.",
    nisId: "NIS employer number",
    registry: "CAIPO registration number",
    levies: false,
  },
  {
    code: "JM",
    label: "Jamaica",
    currency: "JMD",
    taxId: "TRN",
    taxHint: "Your 9-digit Taxpayer Registration Number.",
    vatName: "GCT",
    vatId: "GCT registration number",
    vatHint: "In Jamaica this is your 9-digit TRN.",
    nisId: "NIS employer reference",
    registry: "COJ registration number",
    levies: false,
  },
];
export const countryOf = (code: unknown): Country => countries.find((c) => c.code === code) ?? countries[0];

export { companyTypes } from "../../sdk/kit/company-types";

export function typeFlags(form: string) {
  return {
    businessName: form === "sole_trader" || form === "partnership",
    partners: form === "partnership",
    company: form === "private_company" || form === "public_company" || form === "other",
    officers: form === "private_company" || form === "public_company",
    npo: form === "npo",
  };
}

export type AccountKind = "cit" | "gfl" | "hsc" | "paye";
export const birAccounts: { kind: AccountKind; prefix: string; label: string; why: string }[] = [
  { kind: "cit", prefix: "CIT", label: "Corporation Tax account", why: "Goes on corporation tax returns and instalment payments." },
  { kind: "gfl", prefix: "GFL", label: "Green Fund Levy account", why: "Goes on Green Fund Levy payments." },
  { kind: "hsc", prefix: "HSC", label: "Health Surcharge account", why: "Goes on Health Surcharge payments with your monthly PAYE." },
  { kind: "paye", prefix: "PYE", label: "Pay As You Earn (PAYE) account", why: "Goes on the monthly PAYE remittance for your employees." },
];

export const vatPeriods = [
  { id: "bimonthly", label: "Every two months" },
  { id: "monthly", label: "Monthly" },
  { id: "quarterly", label: "Quarterly" },
];
export const employeeRanges = ["0", "1-5", "6-10", "11-25", "26-50", "51-200", "200+"];
export const rangeLabel = (r: string) => (r === "0" ? "None yet" : r);
export const officerRoles = [
  { id: "director", label: "Director" },
  { id: "secretary", label: "Company secretary" },
  { id: "director_secretary", label: "Director and secretary" },
];
export const months = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];
const monthDays = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// Which BIR accounts the company has: only in a country with levies.
export function applyingAccounts(country: CountryCode, form: string, hasEmployees: boolean | null): AccountKind[] {
  if (!countryOf(country).levies) return [];
  const out: AccountKind[] = [];
  if (form !== "sole_trader" && form !== "partnership") out.push("cit");
  if (form !== "npo") out.push("gfl", "hsc");
  if (hasEmployees !== false) out.push("paye");
  return out;
}

// ---- the working copy of the form

export type Tri = boolean | null;
export type Levy = "applies" | "exempt" | null;
export interface Draft {
  country: CountryCode;
  legal_form: string;
  legal_form_other: string;
  legal_name: string;
  trading_name: string;
  duns_number: string;
  registration_number: string;
  registration_date: string;
  business_name_reg_number: string;
  business_name_reg_date: string;
  partners: string[];
  npo_reg_number: string;
  npo_reg_date: string;
  npo_incorporated: Tri;
  npo_charitable: Tri;
  has_employees: Tri;
  bir_file_number: string;
  vat_registered: boolean;
  vat_number: string;
  vat_period: string;
  nis_employer_number: string;
  business_levy: Levy;
  green_fund_levy: Levy;
  tax_accounts: Record<AccountKind, string>;
  bir_letter_id: string;
  bir_letter_date: string;
  registered_lines: string;
  registered_city: string;
  trade_from_registered: boolean;
  trading_lines: string;
  trading_city: string;
  phone: string;
  email: string;
  website: string;
  fy_end_month: string;
  fy_end_day: string;
  base_currency: string;
  employees_range: string;
  officers: { name: string; role: string }[];
  tax_contact_name: string;
  tax_contact_email: string;
  tax_contact_phone: string;
  compliance_consent: boolean;
}

type Rec = Record<string, unknown>;
const s = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const tri = (v: unknown): Tri => (v === true ? true : v === false ? false : null);
const levy = (v: unknown): Levy => (v === "applies" || v === "exempt" ? v : null);
const addr = (v: unknown) => {
  const a = (v && typeof v === "object" ? v : {}) as Rec;
  const lines = Array.isArray(a.lines) ? a.lines.map(s).filter((l) => l.trim() !== "") : [];
  return { lines: lines.join("\n"), city: s(a.city), present: !!v && typeof v === "object" };
};

// The form's starting values: the stored profile, else the server's
// prefill, with the defaults where neither says anything.
export function draftFrom(profile: Rec | null | undefined, prefill?: Rec | null): Draft {
  const p: Rec = profile && typeof profile === "object" ? profile : prefill && typeof prefill === "object" ? prefill : {};
  const country = countryOf(p.country).code;
  const hasEmployees =
    typeof p.has_employees === "boolean"
      ? p.has_employees
      : p.health_surcharge === "applies"
        ? true
        : p.health_surcharge === "not_applicable"
          ? false
          : null;
  const vatRegistered = p.vat_registered === true;
  const accounts = (p.tax_accounts && typeof p.tax_accounts === "object" ? p.tax_accounts : {}) as Rec;
  const reg = addr(p.registered_address);
  const trade = addr(p.trading_address);
  const noYearEnd = p.fy_end_month == null && p.fy_end_day == null;
  const contact = (p.tax_contact && typeof p.tax_contact === "object" ? p.tax_contact : {}) as Rec;
  return {
    country,
    legal_form: s(p.legal_form),
    legal_form_other: s(p.legal_form_other),
    legal_name: s(p.legal_name),
    trading_name: s(p.trading_name),
    duns_number: s(p.duns_number),
    registration_number: s(p.registration_number),
    registration_date: s(p.registration_date),
    business_name_reg_number: s(p.business_name_reg_number),
    business_name_reg_date: s(p.business_name_reg_date),
    partners: Array.isArray(p.partners) ? p.partners.map((x) => s((x as Rec)?.name)) : [],
    npo_reg_number: s(p.npo_reg_number),
    npo_reg_date: s(p.npo_reg_date),
    npo_incorporated: tri(p.npo_incorporated),
    npo_charitable: tri(p.npo_charitable),
    has_employees: hasEmployees,
    bir_file_number: s(p.bir_file_number),
    vat_registered: vatRegistered,
    vat_number: s(p.vat_number),
    vat_period: s(p.vat_period) || (vatRegistered ? "bimonthly" : ""),
    nis_employer_number: s(p.nis_employer_number),
    business_levy: levy(p.business_levy),
    green_fund_levy: levy(p.green_fund_levy),
    tax_accounts: { cit: s(accounts.cit), gfl: s(accounts.gfl), hsc: s(accounts.hsc), paye: s(accounts.paye) },
    bir_letter_id: s(p.bir_letter_id),
    bir_letter_date: s(p.bir_letter_date),
    registered_lines: reg.lines,
    registered_city: reg.city,
    trade_from_registered: !trade.present,
    trading_lines: trade.lines,
    trading_city: trade.city,
    phone: s(p.phone),
    email: s(p.email),
    website: s(p.website),
    fy_end_month: noYearEnd ? "12" : s(p.fy_end_month),
    fy_end_day: noYearEnd ? "31" : s(p.fy_end_day),
    base_currency: s(p.base_currency) || countryOf(country).currency,
    employees_range: s(p.employees_range),
    officers: Array.isArray(p.officers)
      ? p.officers.map((o) => ({ name: s((o as Rec)?.name), role: s((o as Rec)?.role) || "director" }))
      : [],
    tax_contact_name: s(contact.name),
    tax_contact_email: s(contact.email),
    tax_contact_phone: s(contact.phone),
    compliance_consent: p.compliance_consent === true,
  };
}

// A country change keeps a base currency the person chose themselves.
export function switchCountry(d: Draft, code: CountryCode): Draft {
  const before = countryOf(d.country).currency;
  const typed = d.base_currency.trim().toUpperCase();
  const base = typed === "" || typed === before ? countryOf(code).currency : d.base_currency;
  return { ...d, country: code, base_currency: base };
}

// ---- normalising

// Numbers are compared without blanks, dots, hyphens and slashes.
export const bareNumber = (v: string) => v.replace(/[\s./-]/g, "").toUpperCase();

// A BIR account as typed (with or without its prefix) to "{prefix}-{8
// digits}", or null when it is not one.
export function normaliseAccount(kind: AccountKind, typed: string): string | null {
  const a = birAccounts.find((x) => x.kind === kind)!;
  let t = bareNumber(typed);
  if (kind === "paye" && t.startsWith("PAYE")) t = t.slice(4);
  else if (t.startsWith(a.prefix)) t = t.slice(a.prefix.length);
  return /^\d{8}$/.test(t) ? `${a.prefix}-${t}` : null;
}

const text = (v: string): string | null => {
  const t = v.trim();
  return t === "" ? null : t;
};
const lines = (v: string) =>
  v
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "")
    .slice(0, 4);

function address(ls: string, city: string, country: CountryCode): Rec | null {
  const l = lines(ls);
  const c = text(city);
  if (l.length === 0 && c === null) return null;
  return { lines: l, city: c, country };
}

// The profile as it is sent: every text trimmed, empty as null, and only
// the parts that apply to this kind of company.
export function toProfile(d: Draft): Rec {
  const f = typeFlags(d.legal_form);
  const c = countryOf(d.country);
  const applying = applyingAccounts(d.country, d.legal_form, d.has_employees);
  const accounts: Rec = {};
  for (const k of applying) {
    const n = normaliseAccount(k, d.tax_accounts[k]);
    if (n) accounts[k] = n;
  }
  const duns = bareNumber(d.duns_number);
  const registry = f.company || (f.npo && d.npo_incorporated === true);
  const contact: Rec = {};
  if (text(d.tax_contact_name)) contact.name = text(d.tax_contact_name);
  if (text(d.tax_contact_email)) contact.email = text(d.tax_contact_email);
  if (text(d.tax_contact_phone)) contact.phone = text(d.tax_contact_phone);
  const num = (v: string) => (v.trim() === "" || !Number.isFinite(Number(v)) ? null : Number(v));
  return {
    country: d.country,
    legal_name: text(d.legal_name),
    trading_name: text(d.trading_name),
    legal_form: text(d.legal_form),
    legal_form_other: d.legal_form === "other" ? text(d.legal_form_other) : null,
    registration_number: registry ? text(d.registration_number) : null,
    registration_date: registry ? text(d.registration_date) : null,
    duns_number: duns === "" ? null : duns,
    business_name_reg_number: f.businessName ? text(d.business_name_reg_number) : null,
    business_name_reg_date: f.businessName ? text(d.business_name_reg_date) : null,
    partners: f.partners ? d.partners.map((n) => n.trim()).filter((n) => n !== "").map((name) => ({ name })) : null,
    npo_reg_number: f.npo ? text(d.npo_reg_number) : null,
    npo_reg_date: f.npo ? text(d.npo_reg_date) : null,
    npo_incorporated: f.npo ? d.npo_incorporated : null,
    npo_charitable: f.npo ? d.npo_charitable : null,
    has_employees: d.has_employees,
    bir_file_number: text(d.bir_file_number),
    vat_registered: d.vat_registered,
    vat_number: d.vat_registered ? text(d.vat_number) : null,
    vat_period: d.vat_registered ? text(d.vat_period) : null,
    nis_employer_number: text(d.nis_employer_number),
    business_levy: c.levies && !f.npo ? d.business_levy : null,
    green_fund_levy: c.levies && !f.npo ? d.green_fund_levy : null,
    health_surcharge: d.has_employees === true ? "applies" : d.has_employees === false ? "not_applicable" : null,
    tax_accounts: accounts,
    bir_letter_id: c.levies && d.bir_letter_id.replace(/\s/g, "") ? d.bir_letter_id.replace(/\s/g, "").toUpperCase() : null,
    bir_letter_date: c.levies ? text(d.bir_letter_date) : null,
    registered_address: address(d.registered_lines, d.registered_city, d.country),
    trading_address: d.trade_from_registered ? null : address(d.trading_lines, d.trading_city, d.country),
    phone: text(d.phone),
    email: text(d.email),
    website: text(d.website),
    fy_end_month: num(d.fy_end_month),
    fy_end_day: num(d.fy_end_day),
    base_currency: text(d.base_currency)?.toUpperCase() ?? null,
    employees_range: text(d.employees_range),
    officers: f.officers
      ? d.officers.filter((o) => o.name.trim() !== "").map((o) => ({ name: o.name.trim(), role: o.role }))
      : null,
    tax_contact: Object.keys(contact).length ? contact : null,
    compliance_consent: d.compliance_consent,
  };
}

// ---- checks

export type Errors = Record<string, string>;

const utcToday = (now: Date) => now.toISOString().slice(0, 10);
function dateError(v: string, example: string, now: Date): string | null {
  const t = v.trim();
  if (!t) return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(t);
  const bad = `Use a date like ${example}.`;
  if (!m) return bad;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const dt = new Date(Date.UTC(y, mo - 1, d));
  if (dt.getUTCFullYear() !== y || dt.getUTCMonth() !== mo - 1 || dt.getUTCDate() !== d) return bad;
  return t > utcToday(now) ? "The date can't be in the future." : null;
}

const certificateNumber = (v: string) => /^[A-Za-z0-9][A-Za-z0-9 ()/.-]{1,39}$/.test(v) && /\d/.test(v);
export const phoneOk = (v: string) => /^\+?[\d\s()-]{7,20}$/.test(v) && (v.match(/\d/g)?.length ?? 0) >= 7;
export const emailOk = (v: string) => /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/.test(v);
export const websiteOk = (v: string) => /^(https?:\/\/)?[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+(\/\S*)?$/i.test(v);
export const yearEndOk = (month: string, day: string) => {
  const m = Number(month);
  const d = Number(day);
  return Number.isInteger(m) && m >= 1 && m <= 12 && Number.isInteger(d) && d >= 1 && d <= monthDays[m - 1];
};

const taxIdRules: Record<CountryCode, [RegExp, string]> = {
  TT: [/^\d{6,10}$/, "A BIR file number is 6 to 10 digits."],
  BB: [/^\d{13}$/, "A Barbados TIN is 13 digits."],
  JM: [/^\d{9}$/, "A Jamaican TRN is 9 digits."],
};
const vatIdRules: Record<CountryCode, [RegExp, string]> = {
  TT: [/^\d{5,12}$/, "A VAT registration number is 5 to 12 digits."],
  BB: [/^\d{13}$/, "A Barbados VAT number is the 13-digit TIN."],
  JM: [/^\d{9}$/, "A Jamaican GCT number is the 9-digit TRN."],
};

// Every failing field with its message; keys are the profile's names
// ("fy_end" for the year end, "tax_accounts.{kind}" for an account).
export function validate(d: Draft, now = new Date()): Errors {
  const e: Errors = {};
  const f = typeFlags(d.legal_form);
  const c = countryOf(d.country);
  if (!d.legal_form) e.legal_form = "Choose the type of company.";
  const name = d.legal_name.trim();
  if (name.length < 2) e.legal_name = "Enter the registered name.";
  else if (name.length > 200) e.legal_name = "Keep it to 200 characters.";

  const tax = bareNumber(d.bir_file_number);
  if (tax && !taxIdRules[d.country][0].test(tax)) e.bir_file_number = taxIdRules[d.country][1];
  if (d.vat_registered) {
    const vat = bareNumber(d.vat_number);
    if (vat && !vatIdRules[d.country][0].test(vat)) e.vat_number = vatIdRules[d.country][1];
    if (!d.vat_period) e.vat_period = `Choose how often you file ${c.vatName}.`;
  }
  const nis = bareNumber(d.nis_employer_number);
  if (nis) {
    if (d.country === "JM" && !/^[A-Z0-9]{4,12}$/.test(nis)) e.nis_employer_number = "An NIS employer number is 4 to 12 letters or digits.";
    if (d.country !== "JM" && !/^\d{4,10}$/.test(nis)) e.nis_employer_number = "An NIS employer number is 4 to 10 digits.";
  }
  const duns = bareNumber(d.duns_number);
  if (duns && !/^\d{9}$/.test(duns)) e.duns_number = "A D-U-N-S number is 9 digits, like 12-345-6789.";

  const cert = "Use the number on your certificate, e.g. C12345(2015).";
  const registry = f.company || (f.npo && d.npo_incorporated === true);
  if (registry && d.registration_number.trim() && !certificateNumber(d.registration_number.trim())) e.registration_number = cert;
  if (f.businessName && d.business_name_reg_number.trim() && !certificateNumber(d.business_name_reg_number.trim())) e.business_name_reg_number = cert;
  if (f.npo && d.npo_reg_number.trim() && !certificateNumber(d.npo_reg_number.trim())) e.npo_reg_number = cert;

  const dates: [keyof Draft, boolean, string][] = [
    ["registration_date", registry, "2015-03-31"],
    ["business_name_reg_date", f.businessName, "2015-03-31"],
    ["npo_reg_date", f.npo, "2015-03-31"],
    ["bir_letter_date", c.levies, "2017-06-30"],
  ];
  for (const [k, shown, example] of dates) {
    const m = shown ? dateError(String(d[k]), example, now) : null;
    if (m) e[k] = m;
  }

  if (d.phone.trim() && !phoneOk(d.phone.trim())) e.phone = "Enter a phone number like +1 868 555 0100.";
  if (d.email.trim() && !emailOk(d.email.trim())) e.email = "Enter an email address like accounts@example.com.";
  if (d.website.trim() && !websiteOk(d.website.trim())) e.website = "Enter a web address like example.com.";
  if (d.tax_contact_email.trim() && !emailOk(d.tax_contact_email.trim())) e.tax_contact = "Enter an email address like accounts@example.com.";
  else if (d.tax_contact_phone.trim() && !phoneOk(d.tax_contact_phone.trim())) e.tax_contact = "Enter a phone number like +1 868 555 0100.";

  if ((d.fy_end_month || d.fy_end_day) && !yearEndOk(d.fy_end_month, d.fy_end_day)) e.fy_end = "Not a valid financial year end.";

  for (const k of applyingAccounts(d.country, d.legal_form, d.has_employees)) {
    const typed = d.tax_accounts[k];
    if (!typed.trim() || normaliseAccount(k, typed)) continue;
    const a = birAccounts.find((x) => x.kind === k)!;
    e[`tax_accounts.${k}`] = `A ${a.label.replace(/ account$/, "")} account number is ${a.prefix} and 8 digits, like ${a.prefix}-01234567.`;
  }
  if (c.levies) {
    const letter = d.bir_letter_id.replace(/\s/g, "");
    if (letter && !/^[A-Za-z0-9-]{4,20}$/.test(letter)) e.bir_letter_id = "Use the Letter ID printed on the letter, e.g. L1099982912.";
  }
  if (d.base_currency.trim() && !/^[A-Za-z]{3}$/.test(d.base_currency.trim())) e.base_currency = "A 3-letter code like TTD.";
  return e;
}

// Which error a field's edit clears: the year-end, address and tax
// contact parts share one.
export function errorKeyOf(field: string): string {
  if (field === "fy_end_month" || field === "fy_end_day") return "fy_end";
  if (field.startsWith("registered_")) return "registered_address";
  if (field.startsWith("tax_contact_")) return "tax_contact";
  return field;
}

// ---- answers

export const conflictText = "Someone else changed these details. Reload to see theirs; your edits are still here.";

export type SaveFailure = { kind: "conflict" } | { kind: "field"; field: string; message: string } | { kind: "other" };

// A refused save: 40001 is another editor's newer version, 22023 names a
// field ("field {name}: {message}"); anything else is for friendlyError.
export function readSaveFailure(e: unknown): SaveFailure {
  const message = e instanceof Error ? e.message : typeof e === "string" ? e : String((e as Rec)?.message ?? "");
  const m = /^pg:([0-9A-Z]{5}):\s?([\s\S]*)$/.exec(message);
  if (!m) return { kind: "other" };
  if (m[1] === "40001") return { kind: "conflict" };
  if (m[1] === "22023") {
    const f = /^field\s+([A-Za-z0-9_.]+):\s*([\s\S]+)$/.exec(m[2].trim());
    if (f) {
      const raw = f[1];
      const field = raw === "address" || raw === "registered_address" ? "registered_address" : raw;
      return { kind: "field", field, message: f[2].trim() };
    }
  }
  return { kind: "other" };
}

// The note after a save: for business-name types what the registry may
// need to hear about, then what bookkeeping did.
export function savedNote(before: Draft | null, after: Draft, bookkeeping: unknown): string | null {
  const parts: string[] = [];
  if (before && typeFlags(after.legal_form).businessName) {
    const changed: string[] = [];
    if (before.trading_name.trim() !== after.trading_name.trim() || before.legal_name.trim() !== after.legal_name.trim()) {
      changed.push("the business name");
    }
    const place = (d: Draft) =>
      JSON.stringify([lines(d.registered_lines), d.registered_city.trim(), d.trade_from_registered, lines(d.trading_lines), d.trading_city.trim()]);
    if (place(before) !== place(after)) changed.push("the address");
    const names = (d: Draft) => JSON.stringify(d.partners.map((p) => p.trim()).filter((p) => p));
    if (after.legal_form === "partnership" && names(before) !== names(after)) changed.push("the partners");
    if (changed.length) {
      parts.push(
        `You changed ${changed.join(" and ")}. You may need to file a change of particulars with the Companies Registry within 14 days (Registration of Business Names Act, s. 8).`,
      );
    }
  }
  if (bookkeeping === "synced") parts.push("Bookkeeping was updated to match.");
  if (bookkeeping === "synced_except_year_end") parts.push("Bookkeeping was updated, except the year end: depreciation is already posted under the old one.");
  return parts.length ? parts.join(" ") : null;
}
