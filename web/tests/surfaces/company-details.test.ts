// The company details' rules as tables: the checks with their texts, what
// the profile sends, which accounts apply, and how refusals read.
import { describe, expect, it } from "vitest";
import {
  applyingAccounts,
  draftFrom,
  normaliseAccount,
  readSaveFailure,
  savedNote,
  switchCountry,
  toProfile,
  validate,
  type Draft,
} from "../../surfaces/company-details/rules";

const now = new Date("2026-12-27T12:00:00Z");
const base = (patch: Partial<Draft> = {}): Draft => ({ ...draftFrom(null), legal_form: "private_company", legal_name: "Northlight Ltd", ...patch });
const errorsOf = (patch: Partial<Draft>) => validate(base(patch), now);

describe("checks", () => {
  it("a plain valid company passes", () => {
    expect(validate(base(), now)).toEqual({});
  });
  it.each([
    [{ legal_form: "" }, "legal_form", "Choose the type of company."],
    [{ legal_name: " A " }, "legal_name", "Enter the registered name."],
    [{ legal_name: "x".repeat(201) }, "legal_name", "Keep it to 200 characters."],
    [{ bir_file_number: "12345" }, "bir_file_number", "A BIR file number is 6 to 10 digits."],
    [{ country: "BB", bir_file_number: "123-456" }, "bir_file_number", "A Barbados TIN is 13 digits."],
    [{ country: "JM", bir_file_number: "1234567890" }, "bir_file_number", "A Jamaican TRN is 9 digits."],
    [{ vat_registered: true, vat_period: "bimonthly", vat_number: "1234" }, "vat_number", "A VAT registration number is 5 to 12 digits."],
    [{ country: "JM", vat_registered: true, vat_period: "" }, "vat_period", "Choose how often you file GCT."],
    [{ nis_employer_number: "12A45" }, "nis_employer_number", "An NIS employer number is 4 to 10 digits."],
    [{ country: "JM", nis_employer_number: "AB!" }, "nis_employer_number", "An NIS employer number is 4 to 12 letters or digits."],
    [{ duns_number: "12-345-678" }, "duns_number", "A D-U-N-S number is 9 digits, like 12-345-6789."],
    [{ registration_number: "CABC" }, "registration_number", "Use the number on your certificate, e.g. C12345(2015)."],
    [{ registration_date: "2015-02-30" }, "registration_date", "Use a date like 2015-03-31."],
    [{ registration_date: "2026-12-28" }, "registration_date", "The date can't be in the future."],
    [{ bir_letter_date: "30/06/2017" }, "bir_letter_date", "Use a date like 2017-06-30."],
    [{ fy_end_month: "4", fy_end_day: "31" }, "fy_end", "Not a valid financial year end."],
    [{ fy_end_month: "", fy_end_day: "15" }, "fy_end", "Not a valid financial year end."],
    [{ phone: "+1 868 55" }, "phone", "Enter a phone number like +1 868 555 0100."],
    [{ email: "a@b" }, "email", "Enter an email address like accounts@example.com."],
    [{ website: "http://nodot" }, "website", "Enter a web address like example.com."],
    [{ tax_contact_email: "x@" }, "tax_contact", "Enter an email address like accounts@example.com."],
    [{ bir_letter_id: "L1!" }, "bir_letter_id", "Use the Letter ID printed on the letter, e.g. L1099982912."],
    [{ base_currency: "US" }, "base_currency", "A 3-letter code like TTD."],
    [{ tax_accounts: { cit: "CIT-1234567", gfl: "", hsc: "", paye: "" } }, "tax_accounts.cit", "A Corporation Tax account number is CIT and 8 digits, like CIT-01234567."],
    [{ tax_accounts: { cit: "", gfl: "", hsc: "", paye: "PYE 123" } }, "tax_accounts.paye", "A Pay As You Earn (PAYE) account number is PYE and 8 digits, like PYE-01234567."],
  ] as const)("%j fails on %s", (patch, key, text) => {
    expect(errorsOf(patch as Partial<Draft>)).toEqual({ [key]: text });
  });
  it.each([
    [{ fy_end_month: "2", fy_end_day: "29" }],
    [{ registration_date: "2026-12-27" }],
    [{ phone: "(868) 555-0100" }],
    [{ website: "https://north-light.co.tt/about" }],
    [{ country: "JM", nis_employer_number: "ab-12 34" }],
    [{ registration_number: "C12345(2015)" }],
    // Not checked where the field does not apply.
    [{ legal_form: "sole_trader", registration_number: "??" }],
    [{ legal_form: "sole_trader", tax_accounts: { cit: "bad", gfl: "", hsc: "", paye: "" } }],
  ] as const)("%j passes", (patch) => {
    expect(errorsOf(patch as Partial<Draft>)).toEqual({});
  });
});

describe("accounts", () => {
  it.each([
    ["paye", "paye 0123 4567", "PYE-01234567"],
    ["paye", "PYE-01234567", "PYE-01234567"],
    ["paye", "01234567", "PYE-01234567"],
    ["cit", "cit.1234/5678", "CIT-12345678"],
    ["gfl", "GFL-1234", null],
    ["hsc", "CIT-12345678", null],
  ] as const)("%s %j", (kind, typed, out) => {
    expect(normaliseAccount(kind, typed)).toBe(out);
  });
  it.each([
    ["TT", "private_company", null, ["cit", "gfl", "hsc", "paye"]],
    ["TT", "sole_trader", false, ["gfl", "hsc"]],
    ["TT", "npo", true, ["cit", "paye"]],
    ["BB", "private_company", true, []],
  ] as const)("%s %s employees %j", (country, form, employees, kinds) => {
    expect(applyingAccounts(country, form, employees)).toEqual(kinds);
  });
});

describe("profile", () => {
  it("sends normalised numbers, only what applies, and null for empty", () => {
    const p = toProfile(
      base({
        duns_number: " 12-345-6789 ",
        trading_name: "  ",
        has_employees: false,
        tax_accounts: { cit: "cit 1234 5678", gfl: "nonsense", hsc: "", paye: "paye 0123 4567" },
        bir_letter_id: " l10 99 ",
        registered_lines: " 1 Main St \n\n Suite 2\nA\nB\nC",
        registered_city: "Port of Spain",
        fy_end_month: "9",
        fy_end_day: "30",
        base_currency: "usd",
        officers: [{ name: " Ana ", role: "director" }, { name: " ", role: "secretary" }],
        tax_contact_email: "tax@studio.test",
      }),
    );
    expect(p).toMatchObject({
      duns_number: "123456789",
      trading_name: null,
      health_surcharge: "not_applicable",
      tax_accounts: { cit: "CIT-12345678" },
      bir_letter_id: "L1099",
      registered_address: { lines: ["1 Main St", "Suite 2", "A", "B"], city: "Port of Spain", country: "TT" },
      trading_address: null,
      fy_end_month: 9,
      fy_end_day: 30,
      base_currency: "USD",
      officers: [{ name: "Ana", role: "director" }],
      tax_contact: { email: "tax@studio.test" },
      partners: null,
      business_name_reg_number: null,
    });
  });
  it("a sole trader sends no registry number or officers; a partnership its named partners", () => {
    const sole = toProfile(base({ legal_form: "sole_trader", registration_number: "C1", officers: [{ name: "X", role: "director" }] }));
    expect([sole.registration_number, sole.officers]).toEqual([null, null]);
    expect(toProfile(base({ legal_form: "partnership", partners: ["Ana", " "] })).partners).toEqual([{ name: "Ana" }]);
  });
  it("defaults: TT, December 31, the country's currency; employees read from the health surcharge", () => {
    const d = draftFrom(null, { health_surcharge: "applies", vat_registered: true });
    expect([d.country, d.fy_end_month, d.fy_end_day, d.base_currency, d.has_employees, d.vat_period]).toEqual(["TT", "12", "31", "TTD", true, "bimonthly"]);
  });
  it("a country change follows the currency unless one was typed", () => {
    expect(switchCountry(base(), "JM").base_currency).toBe("JMD");
    expect(switchCountry(base({ base_currency: "USD" }), "JM").base_currency).toBe("USD");
  });
});

describe("answers", () => {
  it.each([
    ["pg:40001: version mismatch", { kind: "conflict" }],
    ["pg:22023: field tax_accounts.paye: not a PAYE account", { kind: "field", field: "tax_accounts.paye", message: "not a PAYE account" }],
    ["pg:22023: field address: too long", { kind: "field", field: "registered_address", message: "too long" }],
    ["pg:22023: something else", { kind: "other" }],
    ["cloud:network: offline", { kind: "other" }],
  ])("%s", (message, out) => {
    expect(readSaveFailure(new Error(message))).toEqual(out);
  });
  it("tells a business-name type what to file after a name or address change, then what bookkeeping did", () => {
    const before = base({ legal_form: "partnership", partners: ["Ana"] });
    const after = { ...before, trading_name: "New Name", partners: ["Ana", "Bo"] };
    expect(savedNote(before, after, "synced")).toBe(
      "You changed the business name and the partners. You may need to file a change of particulars with the Companies Registry within 14 days (Registration of Business Names Act, s. 8). Bookkeeping was updated to match.",
    );
    expect(savedNote(base(), { ...base(), trading_name: "X" }, null)).toBeNull();
  });
});
