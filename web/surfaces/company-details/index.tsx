// The company details form: the legal, tax and registration facts of a
// cloud company, entered once for bookkeeping, payroll and the filing
// reminders. Company set-up and Company Admin show it through the kit's
// shared forms and bring their own buttons.
import { DateField } from "../../sdk/kit/date-field";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { cloud } from "../../shell/cloud";
import { friendlyError } from "../../shell/friendly-error";
import type { CompanyDetailsFormProps, CompanyDetailsResult } from "../../sdk/kit/shared-forms";
import {
  applyingAccounts,
  birAccounts,
  companyTypes,
  conflictText,
  countries,
  countryOf,
  draftFrom,
  employeeRanges,
  errorKeyOf,
  months,
  officerRoles,
  rangeLabel,
  readSaveFailure,
  savedNote,
  switchCountry,
  toProfile,
  typeFlags,
  validate,
  vatPeriods,
  type CountryCode,
  type Draft,
  type Errors,
} from "./rules";
import "./company-details.css";

type Rec = Record<string, unknown>;
const checkFields = "Check the highlighted fields.";
const idOf = (key: string) => `cd-${key.replace(/\./g, "-")}`;

export function CompanyDetailsForm({ orgId, result, onSaved, actions }: CompanyDetailsFormProps) {
  const [stored, setStored] = useState<CompanyDetailsResult>(result);
  // Only a different record replaces the working copy: a caller that hands
  // in an equal one again (a re-render) keeps the person's edits.
  const resultKey = JSON.stringify([result.access, result.profile, result.prefill]);
  useEffect(() => setStored(result), [resultKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const initial = useMemo(() => draftFrom(stored.profile, stored.prefill), [stored]);
  const [draft, setDraft] = useState<Draft>(initial);
  useEffect(() => setDraft(initial), [initial]);
  const [errors, setErrors] = useState<Errors>({});
  const [banner, setBanner] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const root = useRef<HTMLFormElement>(null);

  const access = stored.access;
  const canEdit = access === "edit";
  const dirty = JSON.stringify(draft) !== JSON.stringify(initial);

  // The first failing field, in reading order, takes focus once the
  // messages are drawn and the fields are enabled again.
  const [focusRequest, setFocusRequest] = useState<Errors | null>(null);
  useEffect(() => {
    const form = root.current;
    if (!focusRequest || !form) return;
    const ids = new Set(Object.keys(focusRequest).map(idOf));
    Array.from(form.querySelectorAll<HTMLElement>("[data-field]"))
      .find((el) => ids.has(el.id))
      ?.focus();
  }, [focusRequest]);
  const focusFirst = (errs: Errors) => setFocusRequest({ ...errs });

  async function save(): Promise<boolean> {
    if (!canEdit || busy) return false;
    const errs = validate(draft);
    setNote(null);
    if (Object.keys(errs).length) {
      setErrors(errs);
      setBanner(checkFields);
      focusFirst(errs);
      return false;
    }
    setErrors({});
    setBanner(null);
    setBusy(true);
    const before = stored.profile ? initial : null;
    const sent = draft;
    try {
      const version = (stored.profile as Rec | null)?.version ?? null;
      const answer = ((await cloud.rpc("save_company_profile", { p_org: orgId, p_profile: toProfile(sent), p_version: version })) ??
        {}) as Partial<CompanyDetailsResult>;
      const next: CompanyDetailsResult = {
        access: typeof answer.access === "string" ? answer.access : stored.access,
        profile: answer.profile && typeof answer.profile === "object" ? answer.profile : null,
        prefill: null,
        sync: answer.sync ?? null,
      };
      setStored(next);
      setNote(savedNote(before, sent, next.sync?.bookkeeping));
      onSaved?.(next);
      return true;
    } catch (e) {
      const f = readSaveFailure(e);
      if (f.kind === "conflict") setBanner(conflictText);
      else if (f.kind === "field") {
        // A field this form does not show would hide the message: then the
        // banner carries it.
        if (root.current?.querySelector(`#${CSS.escape(idOf(f.field))}`)) {
          const errs = { [f.field]: f.message };
          setErrors(errs);
          setBanner(checkFields);
          focusFirst(errs);
        } else setBanner(`${checkFields} ${f.message.charAt(0).toUpperCase()}${f.message.slice(1)}`);
      } else setBanner(friendlyError(e));
      return false;
    } finally {
      setBusy(false);
    }
  }

  function set<K extends keyof Draft>(key: K, value: Draft[K]) {
    setDraft((d) => ({ ...d, [key]: value }));
    const k = errorKeyOf(String(key));
    setErrors((e) => {
      if (!(k in e)) return e;
      const { [k]: _gone, ...rest } = e;
      return rest;
    });
    setNote(null);
  }

  if (access === "public") {
    return <p className="company-details__note">Only owners, admins and finance can see the company's tax and registration details.</p>;
  }

  const f = typeFlags(draft.legal_form);
  const c = countryOf(draft.country);
  const accounts = applyingAccounts(draft.country, draft.legal_form, draft.has_employees);
  const disabled = !canEdit || busy;
  const field = { draft, set, errors, disabled };

  return (
    <form
      ref={root}
      className="company-details"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      {!canEdit && <p className="company-details__note">You can read these details. Owners, admins and finance can change them.</p>}
      {banner && (
        <div className="signin__banner" role="alert">
          {banner}
        </div>
      )}
      {note && (
        <p className="company-details__saved" role="status">
          {note}
        </p>
      )}

      <fieldset className="company-details__section">
        <legend>Type of company</legend>
        <Choice
          {...field}
          k="legal_form"
          label="What type of company is it?"
          required
          why="Decides what you file: corporation tax and an annual return for a company, your own income tax for a sole trader."
          options={companyTypes.map((t) => ({ id: t.id, label: t.label, hint: t.explainer }))}
        />
        {draft.legal_form === "other" && <Text {...field} k="legal_form_other" label="Describe the type" max={80} />}
        {f.businessName && (
          <>
            <p className="company-details__note">
              Register your business name with the Companies Registry before you start trading. It is a one-time registration with no
              yearly renewal.
            </p>
            <Text {...field} k="business_name_reg_number" label="Business name registration number" max={40} placeholder="e.g. BN 12345" />
            <Text {...field} k="business_name_reg_date" label="Date the business name was registered" type="date" />
          </>
        )}
        {f.partners && (
          <NameList
            legend="Partners"
            names={draft.partners}
            max={50}
            addLabel="Add a partner"
            disabled={disabled}
            onChange={(v) => set("partners", v)}
          />
        )}
        {f.npo && (
          <>
            <Text {...field} k="npo_reg_number" label="NPO registration number" max={40} />
            <Text {...field} k="npo_reg_date" label="Date registered as an NPO" type="date" />
            <YesNo {...field} k="npo_incorporated" label="Also incorporated as a non-profit company?" no="No" yes="Yes" />
            <YesNo {...field} k="npo_charitable" label="Approved as a charity by the BIR (tax-exempt)?" no="No" yes="Yes" />
          </>
        )}
        <YesNo {...field} k="has_employees" label="Do you have employees?" no="Not yet" yes="Yes, we pay staff" />
      </fieldset>

      <fieldset className="company-details__section">
        <legend>The company</legend>
        <Select
          {...field}
          k="country"
          label="Country"
          options={countries.map((x) => ({ id: x.code, label: x.label }))}
          onPick={(v) => setDraft((d) => switchCountry(d, v as CountryCode))}
        />
        <Text {...field} k="legal_name" label="Legal name" required max={200} placeholder="Northlight Studios Limited" />
        <Text {...field} k="trading_name" label="Trading name" max={200} />
        <Text {...field} k="duns_number" label="D-U-N-S number" max={14} placeholder="12-345-6789" />
        {(f.company || (f.npo && draft.npo_incorporated === true)) && (
          <>
            <Text {...field} k="registration_number" label={c.registry} max={40} placeholder="C12345(2015)" />
            <Text {...field} k="registration_date" label="Date of incorporation or registration" type="date" />
          </>
        )}
      </fieldset>

      <fieldset className="company-details__section">
        <legend>Tax and payroll</legend>
        <Text {...field} k="bir_file_number" label={c.taxId} max={20} why={`Used on every tax return and payment. ${c.taxHint}`} />
        <Text {...field} k="nis_employer_number" label={c.nisId} max={20} />
        <YesNo
          {...field}
          k="vat_registered"
          label={`Registered for ${c.vatName}?`}
          no="No"
          yes="Yes"
          clearable={false}
          onPick={(v) => setDraft((d) => ({ ...d, vat_registered: v === true, vat_period: v === true && !d.vat_period ? "bimonthly" : d.vat_period }))}
        />
        {draft.vat_registered && (
          <>
            <Text {...field} k="vat_number" label={c.vatId} max={20} why={c.vatHint} />
            <Select {...field} k="vat_period" label={`${c.vatName} filing period`} options={vatPeriods} placeholder="Choose" />
          </>
        )}
        {c.levies && !f.npo && (
          <>
            <Levy {...field} k="business_levy" label="Business Levy" />
            <Levy {...field} k="green_fund_levy" label="Green Fund Levy" />
          </>
        )}
        {accounts.length > 0 && (
          <div className="company-details__group">
            <h3>BIR account numbers</h3>
            <p className="field__why">
              From BIR's letter “Advice of assignment of BIR number and account numbers”. Type the number with or without its prefix.
            </p>
            {birAccounts
              .filter((a) => accounts.includes(a.kind))
              .map((a) => (
                <Input
                  key={a.kind}
                  id={idOf(`tax_accounts.${a.kind}`)}
                  label={a.label}
                  why={a.why}
                  max={20}
                  placeholder={`${a.prefix}-01234567`}
                  value={draft.tax_accounts[a.kind]}
                  error={errors[`tax_accounts.${a.kind}`]}
                  disabled={disabled}
                  onChange={(v) => {
                    setDraft((d) => ({ ...d, tax_accounts: { ...d.tax_accounts, [a.kind]: v } }));
                    setErrors((e) => {
                      const { [`tax_accounts.${a.kind}`]: _gone, ...rest } = e;
                      return rest;
                    });
                    setNote(null);
                  }}
                />
              ))}
          </div>
        )}
        {c.levies && (
          <>
            <Text {...field} k="bir_letter_id" label="Letter ID" max={24} placeholder="L1099982912" />
            <Text {...field} k="bir_letter_date" label="Letter date" type="date" />
          </>
        )}
      </fieldset>

      <fieldset className="company-details__section">
        <legend>Addresses and contact</legend>
        <Lines {...field} k="registered_lines" errorKey="registered_address" anchor label="Registered office" />
        <Text {...field} k="registered_city" errorKey="registered_address" label="Registered office city or town" max={80} placeholder="Port of Spain" />
        <label className="company-details__check">
          <input
            type="checkbox"
            checked={draft.trade_from_registered}
            disabled={disabled}
            onChange={(e) => set("trade_from_registered", e.target.checked)}
          />
          We trade from the registered office
        </label>
        {!draft.trade_from_registered && (
          <>
            <Lines {...field} k="trading_lines" label="Trading address" />
            <Text {...field} k="trading_city" label="Trading address city or town" max={80} />
          </>
        )}
        <Text {...field} k="phone" label="Company phone" max={24} type="tel" />
        <Text {...field} k="email" label="Company email" max={200} type="email" />
        <Text {...field} k="website" label="Website" max={200} />
      </fieldset>

      <fieldset className="company-details__section">
        <legend>Year, currency and size</legend>
        <div className="company-details__group" role="group" aria-labelledby="cd-fy-label">
          <h3 id="cd-fy-label">Financial year ends</h3>
          <Select {...field} k="fy_end_month" errorKey="fy_end" anchor label="Year-end month" options={months.map((m, i) => ({ id: String(i + 1), label: m }))} placeholder="Month" />
          <Text {...field} k="fy_end_day" errorKey="fy_end" label="Year-end day" type="number" max={2} />
        </div>
        <Text {...field} k="base_currency" label="Base currency" max={3} />
        <Select {...field} k="employees_range" label="Number of employees" options={employeeRanges.map((r) => ({ id: r, label: rangeLabel(r) }))} placeholder="Choose a range" />
      </fieldset>

      <fieldset className="company-details__section">
        <legend>People</legend>
        {f.officers && <Officers officers={draft.officers} disabled={disabled} onChange={(v) => set("officers", v)} />}
        <div className="company-details__group" role="group" aria-labelledby="cd-contact-label">
          <h3 id="cd-contact-label">Tax contact</h3>
          <Text {...field} k="tax_contact_name" errorKey="tax_contact" anchor label="Tax contact name" max={120} />
          <Text {...field} k="tax_contact_email" errorKey="tax_contact" label="Tax contact email" max={200} type="email" />
          <Text {...field} k="tax_contact_phone" errorKey="tax_contact" label="Tax contact phone" max={24} type="tel" />
        </div>
      </fieldset>

      <fieldset className="company-details__section">
        <legend>Consent</legend>
        <label className="company-details__check">
          <input type="checkbox" checked={draft.compliance_consent} disabled={disabled} onChange={(e) => set("compliance_consent", e.target.checked)} />
          Get help with tax filing and compliance reminders
        </label>
        <p className="field__why">We'll remind you before each filing date. Nothing is filed or paid without you.</p>
        {draft.compliance_consent && typeof (stored.profile as Rec | null)?.compliance_consent_at === "string" && (stored.profile as Rec).compliance_consent === true && (
          <p className="field__why">Agreed {String((stored.profile as Rec).compliance_consent_at).slice(0, 10)}.</p>
        )}
      </fieldset>

      {actions?.({ save, busy, dirty, canEdit })}
    </form>
  );
}

// ---- fields

interface FieldBase {
  draft: Draft;
  set: <K extends keyof Draft>(key: K, value: Draft[K]) => void;
  errors: Errors;
  disabled: boolean;
  k: keyof Draft;
  label: string;
  errorKey?: string;
  anchor?: boolean;
  why?: string;
}

function Input(props: {
  id: string;
  label: string;
  value: string;
  onChange: (v: string) => void;
  error?: string;
  disabled: boolean;
  why?: string;
  max?: number;
  placeholder?: string;
  type?: string;
  required?: boolean;
  showError?: boolean;
}) {
  const errId = `${props.id}-error`;
  return (
    <div className="field">
      <label htmlFor={props.type === "date" ? undefined : props.id} id={`${props.id}-label`}>
        {props.label}
        {props.required ? " (required)" : ""}
      </label>
      {props.type === "date" ? (
        <div id={props.id} data-field tabIndex={-1} className="field__date">
          <DateField
            aria-labelledby={`${props.id}-label`}
            value={props.value}
            onChange={props.onChange}
            isDisabled={props.disabled}
          />
        </div>
      ) : (
      <input
        id={props.id}
        data-field
        type={props.type ?? "text"}
        maxLength={props.max}
        placeholder={props.placeholder}
        value={props.value}
        disabled={props.disabled}
        aria-invalid={props.error ? true : undefined}
        aria-describedby={props.error && props.showError !== false ? errId : undefined}
        onChange={(e) => props.onChange(e.target.value)}
      />
      )}
      {props.why && <span className="field__why">{props.why}</span>}
      {props.error && props.showError !== false && (
        <span id={errId} className="field__error">
          {props.error}
        </span>
      )}
    </div>
  );
}

// Fields sharing one error (the year end, the address, the tax contact):
// the group's first field, the anchor, carries the error and takes focus.
const fieldId = (p: FieldBase) => idOf(p.anchor ? (p.errorKey ?? String(p.k)) : String(p.k));
const showsError = (p: FieldBase) => !p.errorKey || p.errorKey === String(p.k) || !!p.anchor;

function Text(p: FieldBase & { max?: number; placeholder?: string; type?: string; required?: boolean }) {
  const ek = p.errorKey ?? String(p.k);
  return (
    <Input
      id={fieldId(p)}
      label={p.label}
      value={String(p.draft[p.k] ?? "")}
      onChange={(v) => p.set(p.k, v as never)}
      error={p.errors[ek]}
      disabled={p.disabled}
      why={p.why}
      max={p.max}
      placeholder={p.placeholder}
      type={p.type}
      required={p.required}
      showError={showsError(p)}
    />
  );
}

function Lines(p: FieldBase) {
  const id = fieldId(p);
  const error = showsError(p) ? p.errors[p.errorKey ?? String(p.k)] : undefined;
  return (
    <div className="field">
      <label htmlFor={id}>{p.label}</label>
      <textarea
        id={id}
        data-field
        rows={4}
        value={String(p.draft[p.k] ?? "")}
        disabled={p.disabled}
        aria-invalid={error ? true : undefined}
        onChange={(e) => p.set(p.k, e.target.value.split("\n").slice(0, 4).join("\n") as never)}
      />
      <span className="field__why">Up to 4 lines.</span>
      {error && <span className="field__error">{error}</span>}
    </div>
  );
}

function Select(p: FieldBase & { options: { id: string; label: string }[]; placeholder?: string; onPick?: (v: string) => void }) {
  const ek = p.errorKey ?? String(p.k);
  const id = fieldId(p);
  const error = showsError(p) ? p.errors[ek] : undefined;
  return (
    <div className="field">
      <label htmlFor={id}>{p.label}</label>
      <select
        id={id}
        data-field
        value={String(p.draft[p.k] ?? "")}
        disabled={p.disabled}
        aria-invalid={error ? true : undefined}
        onChange={(e) => (p.onPick ? p.onPick(e.target.value) : p.set(p.k, e.target.value as never))}
      >
        {p.placeholder !== undefined && <option value="">{p.placeholder}</option>}
        {p.options.map((o) => (
          <option key={o.id} value={o.id}>
            {o.label}
          </option>
        ))}
      </select>
      {p.why && <span className="field__why">{p.why}</span>}
      {error && <span className="field__error">{error}</span>}
    </div>
  );
}

function Choice(p: FieldBase & { options: { id: string; label: string; hint?: string }[]; required?: boolean }) {
  const ek = String(p.k);
  const id = idOf(ek);
  const value = String(p.draft[p.k] ?? "");
  return (
    <div className="field" role="radiogroup" aria-labelledby={`${id}-label`} aria-invalid={p.errors[ek] ? true : undefined}>
      <span id={`${id}-label`}>
        {p.label}
        {p.required ? " (required)" : ""}
      </span>
      {p.options.map((o, i) => (
        <label key={o.id} className="company-details__radio">
          <input
            type="radio"
            name={id}
            id={i === 0 ? id : undefined}
            data-field={i === 0 ? true : undefined}
            value={o.id}
            checked={value === o.id}
            disabled={p.disabled}
            onChange={() => p.set(p.k, o.id as never)}
          />
          <span>
            {o.label}
            {o.hint && <span className="field__why"> {o.hint}</span>}
          </span>
        </label>
      ))}
      {p.why && <span className="field__why">{p.why}</span>}
      {p.errors[ek] && <span className="field__error">{p.errors[ek]}</span>}
    </div>
  );
}

function Pair(p: {
  id: string;
  label: string;
  value: unknown;
  options: { v: unknown; label: string }[];
  disabled: boolean;
  clearable: boolean;
  onPick: (v: unknown) => void;
}) {
  return (
    <div className="field" role="radiogroup" aria-labelledby={`${p.id}-label`}>
      <span id={`${p.id}-label`}>{p.label}</span>
      <div className="company-details__pair">
        {p.options.map((o) => (
          <label key={String(o.v)} className="company-details__radio">
            <input type="radio" name={p.id} checked={p.value === o.v} disabled={p.disabled} onChange={() => p.onPick(o.v)} />
            {o.label}
          </label>
        ))}
        {p.clearable && p.value !== null && (
          <button type="button" className="btn btn--link" disabled={p.disabled} onClick={() => p.onPick(null)} aria-label={`Clear ${p.label}`}>
            Clear
          </button>
        )}
      </div>
    </div>
  );
}

function YesNo(p: FieldBase & { no: string; yes: string; clearable?: boolean; onPick?: (v: boolean | null) => void }) {
  return (
    <Pair
      id={idOf(String(p.k))}
      label={p.label}
      value={p.draft[p.k]}
      options={[
        { v: false, label: p.no },
        { v: true, label: p.yes },
      ]}
      disabled={p.disabled}
      clearable={p.clearable !== false}
      onPick={(v) => (p.onPick ? p.onPick(v as boolean | null) : p.set(p.k, v as never))}
    />
  );
}

function Levy(p: FieldBase) {
  return (
    <Pair
      id={idOf(String(p.k))}
      label={p.label}
      value={p.draft[p.k]}
      options={[
        { v: "applies", label: "Applies" },
        { v: "exempt", label: "Exempt" },
      ]}
      disabled={p.disabled}
      clearable
      onPick={(v) => p.set(p.k, v as never)}
    />
  );
}

function NameList(p: { legend: string; names: string[]; max: number; addLabel: string; disabled: boolean; onChange: (v: string[]) => void }) {
  return (
    <div className="company-details__group" role="group" aria-label={p.legend}>
      <h3>{p.legend}</h3>
      {p.names.map((n, i) => (
        <div key={i} className="company-details__row">
          <input
            aria-label={`${p.legend} ${i + 1}`}
            maxLength={120}
            value={n}
            disabled={p.disabled}
            onChange={(e) => p.onChange(p.names.map((x, j) => (j === i ? e.target.value : x)))}
          />
          <button type="button" className="btn btn--link" disabled={p.disabled} onClick={() => p.onChange(p.names.filter((_, j) => j !== i))}>
            Remove
          </button>
        </div>
      ))}
      {p.names.length < p.max && (
        <button type="button" className="btn" disabled={p.disabled} onClick={() => p.onChange([...p.names, ""])}>
          {p.addLabel}
        </button>
      )}
    </div>
  );
}

function Officers(p: { officers: { name: string; role: string }[]; disabled: boolean; onChange: (v: { name: string; role: string }[]) => void }): ReactNode {
  const list = p.officers;
  return (
    <div className="company-details__group" role="group" aria-label="Directors and company secretary">
      <h3>Directors and company secretary</h3>
      {list.map((o, i) => (
        <div key={i} className="company-details__row">
          <input
            aria-label={`Officer ${i + 1} name`}
            maxLength={120}
            value={o.name}
            disabled={p.disabled}
            onChange={(e) => p.onChange(list.map((x, j) => (j === i ? { ...x, name: e.target.value } : x)))}
          />
          <select
            aria-label={`Officer ${i + 1} role`}
            value={o.role}
            disabled={p.disabled}
            onChange={(e) => p.onChange(list.map((x, j) => (j === i ? { ...x, role: e.target.value } : x)))}
          >
            {officerRoles.map((r) => (
              <option key={r.id} value={r.id}>
                {r.label}
              </option>
            ))}
          </select>
          <button type="button" className="btn btn--link" disabled={p.disabled} onClick={() => p.onChange(list.filter((_, j) => j !== i))}>
            Remove
          </button>
        </div>
      ))}
      {list.length < 20 && (
        <button
          type="button"
          className="btn"
          disabled={p.disabled}
          onClick={() => p.onChange([...list, { name: "", role: list.length === 0 ? "director" : "secretary" }])}
        >
          Add a director or secretary
        </button>
      )}
    </div>
  );
}
