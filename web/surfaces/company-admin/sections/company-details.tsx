// Organisation › Company details in a cloud company: the e-mail domains, the
// background everyone sees, the logo and letterhead, the filings or the
// government forms, and the legal and tax details form.
import { useCallback, useEffect, useState } from "react";
import { CompanyDetailsForm, FilingsList, GovFormPage } from "../../../sdk/kit/shared-forms";
import { cloud, requireCompany } from "../../../shell/cloud";
import { refreshCompanyAppearance } from "../../../shell/company-appearance";
import { friendlyError } from "../../../shell/friendly-error";
import { showNotice } from "../../../shell/notice";
import { cloudSession } from "../../../shell/session";
import { SectionHeader } from "../parts";
import { darkSwatches, defaultBackground, lightSwatches, readBackground, sameBackground, type Background } from "./details-rules";
import { filingForms, formLabel } from "./filing-catalogue";
import { LetterheadCard } from "./letterhead-card";
import "./sections.css";

type Rec = Record<string, unknown>;

// The details record as the form's loader reads it.
interface DetailsResult {
  access: string;
  profile: Rec | null;
  prefill?: Rec | null;
  sync?: { bookkeeping?: string | null } | null;
}
interface DetailsActions {
  save: () => Promise<boolean>;
  busy: boolean;
  dirty: boolean;
  canEdit: boolean;
}
interface Domain {
  domain: string;
  verified: boolean;
}
function readDetails(r: unknown): DetailsResult {
  const a = (r ?? {}) as Partial<DetailsResult>;
  return {
    access: typeof a.access === "string" ? a.access : "public",
    profile: a.profile && typeof a.profile === "object" ? a.profile : null,
    prefill: a.prefill && typeof a.prefill === "object" ? a.prefill : null,
  };
}

const savedText = (r: DetailsResult) => {
  const b = r.sync?.bookkeeping;
  if (b === "synced") return "Company details saved. Bookkeeping was updated to match.";
  if (b === "synced_except_year_end") return "Saved. Bookkeeping kept its year end: depreciation is posted under it.";
  return "Company details saved.";
};

interface Loaded {
  org: string;
  details: DetailsResult;
  domains: Domain[] | null;
  background: Background;
}

async function loadAll(): Promise<Loaded> {
  const org = requireCompany();
  const [details, domains, background] = await Promise.all([
    cloud.rpc("get_company_profile", { p_org: org }).then(readDetails),
    cloud.rpc("get_setup", { p_org: org }).then(
      (s) => {
        const list = (s as Rec | null)?.domains;
        return Array.isArray(list)
          ? (list as Rec[]).filter((d) => d && typeof d.domain === "string").map((d) => ({ domain: d.domain as string, verified: d.verified === true }))
          : [];
      },
      () => null,
    ),
    cloud.rpc("get_app_appearance", { p_org: org }).then(readBackground, () => defaultBackground),
  ]);
  return { org, details, domains, background };
}

export function CompanyDetailsSection() {
  const [state, setState] = useState<{ loading: true } | { loading: false; error: string } | ({ loading: false; error: null } & Loaded)>({ loading: true });
  const [form, setForm] = useState<string | null>(null);

  const load = useCallback(async () => {
    setState({ loading: true });
    try {
      setState({ loading: false, error: null, ...(await loadAll()) });
    } catch (e) {
      setState({ loading: false, error: friendlyError(e) });
    }
  }, []);
  useEffect(() => void load(), [load]);

  if (form) {
    return (
      <GovFormPage
        formId={form}
        subject={{ kind: "company" }}
        onBack={() => {
          setForm(null);
          void load();
        }}
      />
    );
  }
  const header = <SectionHeader eyebrow="Organisation · Cloud" title="Company details" />;
  if (state.loading) {
    return (
      <section className="org-section" aria-label="Company details">
        {header}
        <p role="status">Loading…</p>
      </section>
    );
  }
  if (state.error !== null) {
    return (
      <section className="org-section" aria-label="Company details">
        {header}
        <p className="org-error" role="alert">
          {state.error}
        </p>
        <button type="button" className="btn" onClick={() => void load()}>
          Try again
        </button>
      </section>
    );
  }
  const { org, details, domains } = state;
  const version = String((details.profile as Rec | null)?.version ?? "");
  const formIds = [...new Set(Object.values(filingForms))];
  return (
    <section className="org-section" aria-label="Company details">
      {header}
      {domains && <DomainCard domains={domains} />}
      {domains && <BackgroundCard org={org} stored={state.background} onSaved={(b) => setState({ ...state, background: b })} />}
      <LetterheadCard org={org} />
      {details.access === "edit" && (
        <div className="org-card" role="group" aria-label="Your filings">
          <strong>Your filings</strong>
          <FilingsList companyId={org} refreshKey={version} compact={0} formFor={filingForms} onFill={(id: string) => setForm(id)} />
        </div>
      )}
      {details.access === "read" && formIds.length > 0 && (
        <div className="org-card" role="group" aria-label="Government forms">
          <strong>Government forms</strong>
          <ul className="org-list">
            {formIds.map((id) => (
              <li key={id} className="org-row">
                <span className="org-grow">
                  {formLabel(id)}
                  <div className="org-muted">Filled from these details. You can view and print it; an owner, an admin or finance changes the details.</div>
                </span>
                <button type="button" className="btn" onClick={() => setForm(id)}>
                  View the form
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      <CompanyDetailsForm
        orgId={org}
        result={details}
        onSaved={(r: DetailsResult) => {
          setState({ ...state, details: { ...readDetails(r), sync: r.sync } });
          showNotice(savedText(r));
        }}
        actions={(a: DetailsActions) =>
          a.canEdit ? (
            <button type="button" className="btn btn--primary" disabled={!a.dirty || a.busy} onClick={() => void a.save()}>
              {a.busy ? "Saving…" : "Save details"}
            </button>
          ) : null
        }
      />
    </section>
  );
}

function DomainCard(props: { domains: Domain[] }) {
  const reopen = () => cloudSession.reopenSetup("domain");
  return (
    <div className="org-card" role="group" aria-label="Email domain">
      <strong>Email domain</strong>
      {props.domains.length === 0 ? (
        <>
          <div>No domain yet</div>
          <p className="org-muted">Add your work email domain so teammates can find the company and, once verified, join automatically.</p>
          <button type="button" className="btn" onClick={reopen}>
            Add a domain
          </button>
        </>
      ) : (
        <ul className="org-list">
          {props.domains.map((d) => (
            <li key={d.domain} className="org-row" aria-label={d.domain}>
              <span className="org-grow">
                <strong>{d.domain}</strong>
                <div className="org-muted">
                  {d.verified
                    ? "Verified. People with this email domain can join as your join rule allows."
                    : "Not verified yet. Until the DNS TXT record is found, people with this domain won't join automatically: invite them instead."}
                </div>
              </span>
              {d.verified ? (
                <span className="org-badge">Verified</span>
              ) : (
                <button type="button" className="btn" onClick={reopen}>
                  Verify domain
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function BackgroundCard(props: { org: string; stored: Background; onSaved: (b: Background) => void }) {
  const [choice, setChoice] = useState<Background>(props.stored);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      await cloud.rpc("admin_set_company_background", { p_org: props.org, p_mode: choice.mode, p_light: choice.light, p_dark: choice.dark });
      props.onSaved(choice);
      void refreshCompanyAppearance();
      showNotice(choice.mode === "colour" ? "Company background set to a plain colour" : "Company background set to Tovel's photo");
    } catch (e) {
      showNotice(friendlyError(e));
    } finally {
      setBusy(false);
    }
  };
  const row = (key: "light" | "dark", label: string, hint: string, swatches: string[]) => (
    <div className="org-field" role="group" aria-label={label}>
      <strong>{label}</strong>
      <span className="org-muted">{hint}</span>
      <div className="org-add">
        {swatches.map((c) => (
          <button
            key={c}
            type="button"
            className="org-swatch"
            aria-label={`${label}: ${c}`}
            aria-pressed={choice[key] === c}
            style={{ background: c }}
            onClick={() => setChoice({ ...choice, [key]: c })}
          />
        ))}
        <input type="color" aria-label={`${label}: any colour`} value={choice[key]} onChange={(e) => setChoice({ ...choice, [key]: e.target.value.toLowerCase() })} />
      </div>
    </div>
  );
  return (
    <div className="org-card" role="group" aria-label="Background">
      <strong>Background</strong>
      <div>What everyone sees behind Tovel</div>
      <p className="org-muted">
        Tovel's photo changes with Light and Dark mode. Or use a plain colour, one for each mode. Saving resets everyone in the company to it
        once; people can still choose their own in Settings.
      </p>
      <div className="org-add" role="radiogroup" aria-label="Background">
        {(["photo", "colour"] as const).map((m) => (
          <label key={m}>
            <input type="radio" name="company-background" checked={choice.mode === m} onChange={() => setChoice({ ...choice, mode: m })} />{" "}
            {m === "photo" ? "Tovel's photo" : "Plain colour"}
          </label>
        ))}
      </div>
      {choice.mode === "colour" && (
        <>
          {row("light", "Light mode", "Behind Tovel when the app is in Light mode.", lightSwatches)}
          {row("dark", "Dark mode", "Behind Tovel when the app is in Dark mode.", darkSwatches)}
        </>
      )}
      <div>
        <button type="button" className="btn btn--primary" disabled={busy || sameBackground(choice, props.stored)} onClick={() => void save()}>
          {busy ? "Saving…" : "Save background"}
        </button>
      </div>
    </div>
  );
}
