// One government form: the facts it needs, each as a field of its kind or,
// where the viewer may not change it, the reason; one button that saves
// every change to where it lives and fills the published blank form; the
// filled PDF inline with Download and Print.
import { useCallback, useEffect, useRef, useState } from "react";
import { DateField } from "../../sdk/kit/date-field";
import { PageHeader, PrimaryPill, SoftPill } from "../../sdk/kit/basics";
import { loadCompanyDetails, type GovFormPageProps } from "../../sdk/kit/shared-forms";
import { cloud, requireCompany } from "../../shell/cloud";
import { friendlyError } from "../../shell/friendly-error";
import { currentUser, hasFunction, ServerHttpError } from "../../shell/server-client";
import { factByKey, homes, type Fact } from "./facts";
import { fillFailureText, fillPdf, problemText } from "./fill";
import { FilledForm } from "./filled";
import { formById, type FormDefinition } from "./forms";
import { formatMoney } from "./mapping";
import {
  companyFacts,
  currentTemplates,
  loadBlankForm,
  loadPersonalRecord,
  personAnswer,
  saveCompanyFacts,
  saveOverrides,
  savePersonalRecord,
  savePerson,
} from "./procedures";
import { derive, emptyValue, gather, missingName, missingRequired, profileToSave, rightOf, sameValue, savePlan, type FormState, type Sources } from "./state";

type Rec = Record<string, unknown>;

// Which sources a form needs: a person's own four, the company profile for
// any company fact, and the filing facts for theirs and the officers' rows.
function needs(form: FormDefinition) {
  const keys = [...form.required, ...form.sections.flatMap((s) => s.facts)];
  const homesUsed = new Set(keys.map((k) => factByKey(k)!.home));
  return {
    profile: keys.some((k) => k.startsWith("company.")),
    facts: homesUsed.has("company.facts") || keys.includes("company.directors") || keys.includes("company.secretaries"),
  };
}

async function loadSources(form: FormDefinition, subject: GovFormPageProps["subject"]): Promise<{ sources: Sources; edition: string | null }> {
  const org = requireCompany();
  const need = needs(form);
  const handle = subject.kind === "person" ? subject.handle : null;
  const [profile, facts, person, personal, edition] = await Promise.all([
    need.profile ? loadCompanyDetails(org) : Promise.resolve({ access: "public", profile: null }),
    need.facts ? companyFacts(org) : Promise.resolve({ facts: {}, version: 0, access: null }),
    handle ? personAnswer(org, handle, form.id).then((a) => (a && typeof a === "object" ? (a as Rec) : null)) : Promise.resolve(null),
    handle ? loadPersonalRecord(handle) : Promise.resolve(null),
    currentTemplates().then(
      (list) => list.find((t) => t.formId === form.id)?.edition ?? null,
      () => null,
    ),
  ]);
  return { sources: { subject: handle, companyProfile: { access: profile.access, profile: profile.profile }, companyFacts: facts, personal, person }, edition };
}

class SaveConflict extends Error {}

const isConflict = (e: unknown) =>
  (e instanceof ServerHttpError && e.status === 412) || /^pg:40001:/.test(e instanceof Error ? e.message : "");

// Where a save went, for the person: "Personal details", "Details for the
// HR file and Company details".
export function savedTo(labels: string[]): string {
  // "The company's filing details" and "This form's own details" read as
  // words inside the sentence.
  const words = labels.map((l) => (/^(The|This) /.test(l) ? l.charAt(0).toLowerCase() + l.slice(1) : l));
  return words.length < 2 ? (words[0] ?? "") : `${words.slice(0, -1).join(", ")} and ${words[words.length - 1]}`;
}

// Each home's changes through its own procedure, in a fixed order; the
// first failure stops the rest. Answers the labels of the homes saved, in
// that order, also on the way out of a failure (in `saved`).
async function saveChanges(form: FormDefinition, state: FormState, values: Rec, saved: string[]) {
  const org = requireCompany();
  const plan = savePlan(form, state, values);
  const handle = state.sources.subject;
  const step = async (home: keyof typeof homes, run: () => Promise<unknown>) => {
    try {
      await run();
      const label = homes[home].label;
      if (label && !saved.includes(label)) saved.push(label);
    } catch (e) {
      if (isConflict(e)) throw new SaveConflict(`${homes[home].label} were changed by someone else meanwhile, so the form was reloaded. Your edits are still here: check them and save again.`);
      throw e;
    }
  };
  if (plan.personal && handle) await step("hr.personal", () => savePersonalRecord(handle, state.sources.personal ?? { body: {}, values: {} }, plan.personal!));
  // The HR file's values and the payroll numbers go in one call; each is
  // named where it went.
  if (plan.person && handle) {
    const pay = "birNumber" in plan.person || "nisNumber" in plan.person;
    const profile = Object.keys(plan.person).some((k) => k !== "birNumber" && k !== "nisNumber");
    await step(profile ? "person.profile" : "pay.employee", () => savePerson(org, handle, plan.person!));
    if (profile && pay && !saved.includes(homes["pay.employee"].label!)) saved.push(homes["pay.employee"].label!);
  }
  if (plan.overrides && handle) await step("form.values", () => saveOverrides(org, handle, form.id, plan.overrides!));
  let facts = plan.facts;
  if (plan.profile) {
    const { profile, officerExtra } = profileToSave(state.sources.companyProfile.profile, plan.profile, values);
    await step("company.profile", () =>
      cloud.rpc("save_company_profile", { p_org: org, p_profile: profile, p_version: state.revisions.profile || null }),
    );
    if (officerExtra && !sameValue(officerExtra, state.sources.companyFacts.facts["company.officer_extra"] ?? {})) {
      facts = { ...(facts ?? {}), "company.officer_extra": officerExtra };
    }
  }
  if (facts) await step("company.facts", () => saveCompanyFacts(org, facts!, state.revisions.facts || null));
}

type Load = { state: "loading" } | { state: "failed"; error: string } | { state: "ready"; form: FormState; edition: string | null };
type Filled = { bytes: Uint8Array; problems: string[] };

export function GovFormPage({ formId, subject, onBack }: GovFormPageProps) {
  const form = formById(formId);
  const back = onBack ? <SoftPill onPress={onBack}>Back</SoftPill> : null;
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [values, setValues] = useState<Rec>({});
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<null | "saving" | "filling">(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [filled, setFilled] = useState<Filled | null>(null);
  const edits = useRef<Rec>({});

  const reload = useCallback(
    async (keepEdits: boolean) => {
      if (!form) return;
      const { sources, edition } = await loadSources(form, subject);
      const state = gather(form, subject.kind === "person" ? subject.displayName : null, { handle: currentUser(), isHrManager: hasFunction("hr_manager") }, sources);
      setLoad({ state: "ready", form: state, edition });
      if (!keepEdits) edits.current = {};
      setValues({ ...state.initial, ...edits.current });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [formId, subject.kind, subject.kind === "person" ? subject.handle : ""],
  );
  useEffect(() => {
    setLoad({ state: "loading" });
    reload(false).catch((e) => setLoad({ state: "failed", error: friendlyError(e) }));
  }, [reload]);

  if (!form) {
    return (
      <div className="gov-form">
        {back}
        <p role="alert">Unknown government form {formId}.</p>
      </div>
    );
  }
  const header = (
    <>
      {back}
      <PageHeader eyebrow={`${form.agency} · ${form.officialName}`} title={form.title} />
      <p className="gov-form__purpose">{form.purpose}</p>
    </>
  );
  if (load.state !== "ready") {
    return (
      <article className="gov-form" data-form={form.id}>
        {header}
        {load.state === "loading" ? <p role="status">Loading the form…</p> : <p role="alert">{load.error}</p>}
      </article>
    );
  }
  const state = load.form;
  const current = { ...values, ...derive(values, state.sources) };
  const missing = missingRequired(form, current);
  const invalid = Object.keys(drafts);
  const editable = form.sections.some((s) => s.facts.some((k) => rightOf(factByKey(k)!, state).editable));

  const set = (key: string, v: unknown) => {
    edits.current = { ...edits.current, [key]: v };
    setValues((old) => ({ ...old, [key]: v }));
    setNote(null);
  };

  const saveAndFill = async () => {
    setError(null);
    setNote(null);
    setBusy("saving");
    const saved: string[] = [];
    try {
      const changed = savePlan(form, state, values);
      const any = Object.values(changed).some((v) => v !== null);
      if (any) await saveChanges(form, state, values, saved);
    } catch (e) {
      // Whatever was saved before the failure is read back, so saving again
      // sends only what is still not on record, with the new revisions.
      const why = e instanceof SaveConflict ? e.message : friendlyError(e);
      setError(saved.length ? `Saved to ${savedTo(saved)}, but not the rest: ${why}` : why);
      await reload(true).catch(() => undefined);
      setBusy(null);
      return;
    }
    const where = saved.length ? `Saved to ${savedTo(saved)}.` : "";
    try {
      setBusy("filling");
      if (saved.length) await reload(false).catch(() => undefined);
      const blank = await loadBlankForm(form.id);
      const out = await fillPdf(blank.pdf, blank.mapping, current);
      setFilled({ bytes: out.bytes, problems: out.problems.map(problemText) });
      setNote(where ? `${where} The form is filled below.` : "The form is filled below.");
    } catch (e) {
      // The save stands: only the filling is to be tried again.
      const why = fillFailureText(e);
      setError(where ? `${where} Your changes are kept there, but the form couldn't be filled: ${why}` : why);
    } finally {
      setBusy(null);
    }
  };

  const fileName = `${form.officialName.replace(/\s+/g, "-")}.pdf`;
  return (
    <article className="gov-form" data-form={form.id}>
      {header}
      <p className="gov-form__meta">
        {load.edition ? `Edition ${load.edition} · ` : ""}Signed by {form.signedBy}.
      </p>
      {state.problems.length ? (
        <ul className="gov-form__warnings" aria-label="Before you fill this form">
          {state.problems.map((p) => (
            <li key={p} className="gov-form__warning">
              {p}
            </li>
          ))}
        </ul>
      ) : null}
      {form.sections.map((s) => (
        <section key={s.id} className="gov-form__section" aria-labelledby={`gov-${form.id}-${s.id}`}>
          <h2 id={`gov-${form.id}-${s.id}`} className="gov-form__section-title">
            {s.title}
          </h2>
          <ul className="gov-form__facts">
            {s.facts.map((key) => (
              <FactRow
                key={key}
                fact={factByKey(key)!}
                state={state}
                value={current[key]}
                draft={drafts[key]}
                onDraft={(t) => setDrafts((d) => (t === null ? Object.fromEntries(Object.entries(d).filter(([k]) => k !== key)) : { ...d, [key]: t }))}
                onChange={(v) => set(key, v)}
              />
            ))}
          </ul>
        </section>
      ))}
      {missing.length ? (
        <p className="gov-form__missing" role="status">
          Still empty, and the form needs them: {missing.map((f) => missingName(form, f)).join(", ")}.
        </p>
      ) : null}
      <div className="gov-form__actions">
        <PrimaryPill onPress={() => void saveAndFill()} isDisabled={busy !== null || invalid.length > 0} data-usage="govforms.fill">
          {busy === "saving" ? "Saving…" : busy === "filling" ? "Filling…" : editable ? "Save and fill" : "Fill the form"}
        </PrimaryPill>
      </div>
      {error ? (
        <p className="gov-form__error" role="alert">
          {error}
        </p>
      ) : null}
      {note ? <p role="status">{note}</p> : null}
      {filled ? <FilledForm bytes={filled.bytes} problems={filled.problems} title={`${form.officialName}, filled`} fileName={fileName} /> : null}
    </article>
  );
}

// ---- one fact

const moneyText = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? formatMoney(v) : "");
// "1,250.5" → 125050 cents; null when it is no amount.
export function readMoney(t: string): number | null {
  const s = t.replace(/[,\s$]/g, "");
  if (!/^-?\d+(\.\d{1,2})?$/.test(s)) return null;
  return Math.round(Number(s) * 100);
}

function shown(fact: Fact, v: unknown): string {
  if (emptyValue(v)) return "—";
  if (fact.kind === "money") return moneyText(v);
  if (fact.kind === "enum") return fact.options?.find((o) => o.value === v)?.label ?? String(v);
  if (fact.kind === "list" && Array.isArray(v)) {
    return (v as Rec[]).map((r) => fact.fields!.map((c) => (c.kind === "money" ? moneyText(r[c.id]) : String(r[c.id] ?? ""))).filter(Boolean).join(", ")).join("; ");
  }
  return String(v);
}

function FactRow(props: {
  fact: Fact;
  state: FormState;
  value: unknown;
  draft: string | undefined;
  onDraft: (t: string | null) => void;
  onChange: (v: unknown) => void;
}) {
  const { fact, state, value } = props;
  const right = rightOf(fact, state);
  const id = `gov-fact-${fact.key.replace(/\W/g, "-")}`;
  const mono = fact.sensitive ? " gov-form__input--mono" : "";
  let field: React.ReactNode;
  if (!right.editable) {
    field = state.hidden.has(fact.key) ? null : (
      <span className={`gov-form__value${mono}`} aria-labelledby={id}>
        {shown(fact, value)}
      </span>
    );
  } else if (fact.kind === "enum") {
    field = (
      <select id={id} className="gov-form__input" value={typeof value === "string" ? value : ""} onChange={(e) => props.onChange(e.target.value || null)}>
        <option value="">—</option>
        {fact.options!.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    );
  } else if (fact.kind === "list") {
    field = <ListField fact={fact} value={value} onChange={props.onChange} />;
  } else if (fact.kind === "money") {
    field = (
      <input
        id={id}
        className="gov-form__input"
        inputMode="decimal"
        value={props.draft ?? moneyText(value)}
        onChange={(e) => {
          const t = e.target.value;
          const cents = t.trim() === "" ? null : readMoney(t);
          if (t.trim() !== "" && cents === null) props.onDraft(t);
          else {
            props.onDraft(null);
            props.onChange(cents);
          }
        }}
        aria-invalid={props.draft !== undefined}
      />
    );
  } else if (fact.kind === "date") {
    field = (
      <DateField
        id={id}
        aria-labelledby={`${id}-label`}
        value={value === null || value === undefined ? "" : String(value)}
        onChange={(v) => props.onChange(v)}
      />
    );
  } else {
    field = (
      <input
        id={id}
        className={`gov-form__input${mono}`}
        type={fact.kind === "number" ? "number" : "text"}
        value={value === null || value === undefined ? "" : String(value)}
        onChange={(e) => props.onChange(fact.kind === "number" ? (e.target.value === "" ? null : Number(e.target.value)) : e.target.value)}
      />
    );
  }
  return (
    <li className="gov-form__fact" data-fact={fact.key} data-suggested={state.suggested.has(fact.key) ? "" : undefined}>
      <label
        htmlFor={right.editable && fact.kind !== "list" && fact.kind !== "date" ? id : undefined}
        id={right.editable ? `${id}-label` : id}
        className="gov-form__label"
      >
        {fact.label}
      </label>
      {field}
      {props.draft !== undefined ? <span className="gov-form__error">Enter an amount like 1,250.00.</span> : null}
      {state.suggested.has(fact.key) ? <span className="gov-form__help">Suggested from the name in the HR file.</span> : null}
      {fact.help ? <span className="gov-form__help">{fact.help}</span> : null}
      {right.editable ? null : <span className="gov-form__why">{right.why}</span>}
    </li>
  );
}

function ListField({ fact, value, onChange }: { fact: Fact; value: unknown; onChange: (v: unknown) => void }) {
  const rows = Array.isArray(value) ? (value as Rec[]) : [];
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const setCell = (r: number, col: string, v: unknown) => onChange(rows.map((row, i) => (i === r ? { ...row, [col]: v } : row)));
  return (
    <div className="gov-form__list" role="group" aria-label={fact.label}>
      <table>
        <thead>
          <tr>
            {fact.fields!.map((c) => (
              <th key={c.id} scope="col">
                {c.label}
              </th>
            ))}
            <th />
          </tr>
        </thead>
        <tbody>
          {rows.map((row, r) => (
            <tr key={r}>
              {fact.fields!.map((c) => {
                const k = `${r}.${c.id}`;
                const label = `${c.label}, row ${r + 1}`;
                if (c.kind === "money") {
                  return (
                    <td key={c.id}>
                      <input
                        aria-label={label}
                        inputMode="decimal"
                        value={drafts[k] ?? moneyText(row[c.id])}
                        aria-invalid={drafts[k] !== undefined}
                        onChange={(e) => {
                          const t = e.target.value;
                          const cents = t.trim() === "" ? null : readMoney(t);
                          setDrafts((d) => (cents === null && t.trim() !== "" ? { ...d, [k]: t } : Object.fromEntries(Object.entries(d).filter(([x]) => x !== k))));
                          if (cents !== null || t.trim() === "") setCell(r, c.id, cents);
                        }}
                      />
                    </td>
                  );
                }
                return (
                  <td key={c.id}>
                    <input
                      aria-label={label}
                      type={c.kind === "number" ? "number" : "text"}
                      value={row[c.id] === null || row[c.id] === undefined ? "" : String(row[c.id])}
                      onChange={(e) => setCell(r, c.id, c.kind === "number" ? (e.target.value === "" ? null : Number(e.target.value)) : e.target.value)}
                    />
                  </td>
                );
              })}
              <td>
                <SoftPill onPress={() => onChange(rows.filter((_, i) => i !== r))}>Remove</SoftPill>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <SoftPill onPress={() => onChange([...rows, {}])} isDisabled={rows.length >= (fact.maxRows ?? 0)}>
        Add a row
      </SoftPill>
    </div>
  );
}
