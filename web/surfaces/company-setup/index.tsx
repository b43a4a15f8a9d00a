// Company set-up: an owner or admin of a new cloud company walks through the
// company, themself, teams, chips, the e-mail domain, the legal details and
// invitations. Every move is recorded in the cloud, so the wizard resumes
// where it was left, on any device.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { cloud } from "../../shell/cloud";
import { friendlyError } from "../../shell/friendly-error";
import { signUpUrl } from "../../shell/host-config";
import { cloudSession } from "../../shell/session";
import { useCloudSession } from "../../sdk/kit/use-store";
import { Icon } from "../../sdk/kit/icons";
import { StepFrame, type FrameStep } from "../../sdk/kit/step-frame";
import { photoRedraw, redrawImage } from "../../sdk/kit/image-redraw";
import { CompanyDetailsForm, loadCompanyDetails, type CompanyDetailsResult } from "../../sdk/kit/shared-forms";
import {
  chipCategories,
  domainOk,
  duplicateTeam,
  inviteLink,
  joinPolicies,
  kickerOf,
  nextOf,
  openingStep,
  parseInvites,
  previousOf,
  sectorGroups,
  setupChips,
  setupSteps,
  suggestedDomain,
  teamSizes,
  teamsPayload,
  type SetupStep,
  type TeamRow,
} from "./rules";
import { companyTypes } from "../../sdk/kit/company-types";
import "./company-setup.css";

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : "");
const recOf = (v: unknown): Rec => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : {});
const listOf = (v: unknown): Rec[] => (Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as Rec[]) : []);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function CompanySetupOverlay() {
  const session = useCloudSession();
  const orgId = session.activeOrgId;
  if (!orgId) return null;
  return <Wizard key={orgId} orgId={orgId} />;
}

function Wizard({ orgId }: { orgId: string }) {
  const session = useCloudSession();
  const row = session.companies?.find((c) => c.org_id === orgId) ?? null;
  const [setup, setSetup] = useState<Rec | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [step, setStep] = useState<SetupStep | null>(null);
  const [skipped, setSkipped] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const company = str(recOf(setup?.org).name) || row?.name || row?.slug || "your company";
  const completed = recOf(setup?.setup).completed === true;

  const rpc = (name: string, args: Rec = {}) => cloud.rpc(name, { p_org: orgId, ...args });
  const record = (k: SetupStep, isSkipped: boolean) => rpc("save_setup_step", { p_step: k, p_skipped: isSkipped }).catch(() => {});

  async function load(first: boolean) {
    setLoadError(null);
    try {
      const r = recOf(await rpc("get_setup"));
      setSetup(r);
      if (first) {
        const s = recOf(r.setup);
        setSkipped(strings(s.skipped));
        setStep(openingStep(cloudSession.current().reopenStep, s.completed === true, s.step));
      }
    } catch (e) {
      if (first) setLoadError(friendlyError(e));
    }
  }
  useEffect(() => {
    void load(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [orgId]);

  function go(k: SetupStep) {
    setError(null);
    setStep(k);
    if (k !== "done") void record(k, false);
  }
  // A set-up reopened from Home would stay open on the reopened step alone,
  // so putting it off also lets that go.
  function finishLater() {
    cloudSession.deferSetup();
    cloudSession.clearReopen();
    void cloudSession.refreshCompanies();
  }
  function skip(k: SetupStep) {
    setSkipped((s) => (s.includes(k) ? s : [...s, k]));
    void record(k, true);
    go(nextOf(k));
    void cloudSession.refreshCompanies();
  }
  // Runs a step's work; on success a skipped step counts again and the
  // wizard moves on. A failure stays on the step with its text.
  async function saveStep(k: SetupStep, work: () => Promise<boolean | void>, to: SetupStep = nextOf(k)) {
    setBusy(true);
    setError(null);
    try {
      if ((await work()) === false) return;
      if (skipped.includes(k)) {
        setSkipped((s) => s.filter((x) => x !== k));
        await record(k, false);
        void cloudSession.refreshCompanies();
      }
      go(to);
    } catch (e) {
      setError(friendlyError(e));
    } finally {
      setBusy(false);
    }
  }

  const caption = `Set up ${company} once. Anything you skip waits for you on Home under Getting started.`;
  if (!step) {
    return (
      <StepFrame steps={[]} stepKey={loadError ? "error" : "loading"} railLabel={`Set up ${company}`} caption={caption}>
        <h1>Setting up {company}</h1>
        {loadError ? (
          <>
            <div className="signin__banner" role="alert">
              {loadError}
            </div>
            <div className="step-frame__actions">
              <button type="button" className="btn" onClick={finishLater}>
                Finish later
              </button>
              <button type="button" className="btn btn--primary" onClick={() => void load(true)}>
                Try again
              </button>
            </div>
          </>
        ) : (
          <p role="status">Loading your company…</p>
        )}
      </StepFrame>
    );
  }

  const at = setupSteps.findIndex((s) => s.key === step);
  const frameSteps: FrameStep[] = setupSteps.map((s, i) => ({
    key: s.key,
    label: s.label,
    state: s.key === step ? "active" : skipped.includes(s.key) ? "skipped" : i < at ? "done" : "pending",
    num: s.key === "welcome" || s.key === "done" ? null : i,
  }));
  const nav: Nav = {
    step,
    busy,
    back: previousOf(step) ? () => go(previousOf(step)!) : undefined,
    skip: () => skip(step),
    later: finishLater,
    save: (work, to) => saveStep(step, work, to),
  };
  const ctx: Ctx = { orgId, setup: setup ?? {}, company, rpc, reload: () => load(false), nav };

  let body: ReactNode;
  switch (step) {
    case "welcome":
      body = <Welcome company={company} completed={completed} go={() => go("company")} later={finishLater} />;
      break;
    case "company":
      body = <CompanyStep {...ctx} />;
      break;
    case "you":
      body = <YouStep {...ctx} />;
      break;
    case "teams":
      body = <TeamsStep {...ctx} />;
      break;
    case "chips":
      body = <ChipsStep {...ctx} />;
      break;
    case "domain":
      body = <DomainStep {...ctx} email={session.email} />;
      break;
    case "details":
      body = <DetailsStep {...ctx} />;
      break;
    case "invite":
      body = <InviteStep {...ctx} owner={row?.role === "owner" || str(recOf(setup?.me).role) === "owner"} />;
      break;
    case "done":
      body = (
        <DoneStep
          company={company}
          skipped={setupSteps.filter((s) => skipped.includes(s.key)).map((s) => s.label)}
          completed={completed}
          rpc={rpc}
          back={nav.back}
        />
      );
      break;
  }
  return (
    <StepFrame steps={frameSteps} stepKey={step} railLabel={`Set up ${company}`} caption={caption}>
      {step !== "welcome" && step !== "done" && <div className="step-frame__kicker">{kickerOf(step)}</div>}
      {error && (
        <div className="signin__banner" role="alert">
          {error}
        </div>
      )}
      {body}
    </StepFrame>
  );
}

interface Nav {
  step: SetupStep;
  busy: boolean;
  back?: () => void;
  skip: () => void;
  later: () => void;
  save: (work: () => Promise<boolean | void>, to?: SetupStep) => Promise<void>;
}
interface Ctx {
  orgId: string;
  setup: Rec;
  company: string;
  rpc: (name: string, args?: Rec) => Promise<unknown>;
  reload: () => Promise<void>;
  nav: Nav;
}

// The buttons under a step: Back, Finish later, Skip for now (skippable
// steps) and the step's own action.
function Footer({ nav, skippable = true, children, note }: { nav: Nav; skippable?: boolean; children?: ReactNode; note?: ReactNode }) {
  return (
    <div className="step-frame__actions">
      {note && <p className="signin__hint company-setup__note">{note}</p>}
      {nav.back && (
        <button type="button" className="btn" onClick={nav.back}>
          Back
        </button>
      )}
      <button type="button" className="btn btn--link" onClick={nav.later}>
        Finish later
      </button>
      {skippable && (
        <button type="button" className="btn" onClick={nav.skip}>
          Skip for now
        </button>
      )}
      {children}
    </div>
  );
}

function Welcome({ company, completed, go, later }: { company: string; completed: boolean; go: () => void; later: () => void }) {
  return (
    <div>
      <h1>Let's get {company} flowing</h1>
      <p className="signin__lead">
        {completed
          ? "Your company is set up. Change anything here, or pick up the steps you skipped."
          : "A few quick steps: your company, you, your teams, the chips you'll use, how people join, your company's legal and tax details, and who to invite. About five minutes, and you can skip anything but the company."}
      </p>
      <ol className="company-setup__overview">
        {setupSteps
          .filter((s) => s.key !== "welcome" && s.key !== "done")
          .map((s) => (
            <li key={s.key}>{s.label}</li>
          ))}
      </ol>
      <div className="step-frame__actions">
        <button type="button" className="btn btn--link" onClick={later}>
          Finish later
        </button>
        <button type="button" className="btn btn--primary" onClick={go}>
          Get started
        </button>
      </div>
    </div>
  );
}

// An image picker: a drop area that shows the current or chosen picture.
function ImagePick(props: { label: string; accept: string; current: string | null; round?: boolean; onPick: (file: File) => void; note: string }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <div className="field">
      <span>{props.label}</span>
      <button
        type="button"
        className={`company-setup__drop${props.round ? " company-setup__drop--round" : ""}`}
        aria-label={`${props.label}: drop or click`}
        onClick={() => input.current?.click()}
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          const f = e.dataTransfer.files[0];
          if (f) props.onPick(f);
        }}
      >
        {props.current ? <img src={props.current} alt="" /> : "Drop or click"}
      </button>
      <input
        ref={input}
        type="file"
        accept={props.accept}
        hidden
        aria-label={`Choose ${props.label.toLowerCase()}`}
        onChange={(e) => {
          const f = e.target.files?.[0];
          if (f) props.onPick(f);
        }}
      />
      <span className="signin__hint">{props.note}</span>
    </div>
  );
}

function useAssetUrl(path: unknown): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    if (typeof path === "string" && path) {
      Promise.resolve(cloud.assetUrl(path))
        .then((u) => live && setUrl(typeof u === "string" ? u : null))
        .catch(() => {});
    }
    return () => {
      live = false;
    };
  }, [path]);
  return url;
}

async function upload(orgId: string, kind: "logo" | "photo", dataUrl: string): Promise<string> {
  return String(await cloud.uploadAsset(orgId, kind, dataUrl));
}

function CompanyStep({ orgId, setup, company, rpc, reload, nav }: Ctx) {
  const org = recOf(setup.org);
  const details = recOf(setup.details);
  const sectors = listOf(setup.sectors);
  const [name, setName] = useState(str(org.name) || (company === "your company" ? "" : company));
  const [sector, setSector] = useState(str(org.sector));
  const [sectorOther, setSectorOther] = useState(str(org.sector_other));
  const [type, setType] = useState(str(details.legal_form));
  const [typeOther, setTypeOther] = useState(str(details.legal_form_other));
  const [size, setSize] = useState(str(org.size));
  const [logo, setLogo] = useState<string | null>(null);
  const [typeError, setTypeError] = useState(false);
  const typeRef = useRef<HTMLInputElement>(null);
  const current = useAssetUrl(org.logo_path);
  const trimmed = name.trim();
  const ready =
    trimmed.length >= 2 &&
    trimmed.length <= 80 &&
    (sectors.length === 0 || sector !== "") &&
    (sector !== "other" || sectorOther.trim() !== "") &&
    (type !== "other" || typeOther.trim() !== "");

  function submit() {
    if (!type) {
      setTypeError(true);
      typeRef.current?.focus();
      return;
    }
    void nav.save(async () => {
      const path = logo ? await upload(orgId, "logo", logo) : str(org.logo_path) || null;
      await rpc("update_company", {
        p_name: trimmed,
        p_studio_type: null,
        p_size: size || null,
        p_logo_path: path,
        p_sector: sector || null,
        p_sector_other: sector === "other" ? sectorOther.trim() : null,
      });
      await rpc("set_company_legal_form", { p_legal_form: type, p_legal_form_other: type === "other" ? typeOther.trim() : null });
      await cloudSession.refreshCompanies();
      await reload();
    });
  }

  return (
    <div>
      <h1>Your company</h1>
      <p className="signin__lead">How {company} shows up for everyone in Tovel.</p>
      <label className="field">
        <span>Company name</span>
        <input maxLength={80} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      {sectors.length > 0 && (
        <>
          <label className="field">
            <span>Sector</span>
            <select value={sector} onChange={(e) => setSector(e.target.value)}>
              <option value="">Choose the closest sector</option>
              {sectorGroups.map((g) => {
                const inGroup = sectors.filter((x) => x.group === g.id);
                return inGroup.length ? (
                  <optgroup key={g.id} label={g.label}>
                    {inGroup.map((x) => (
                      <option key={str(x.id)} value={str(x.id)}>
                        {str(x.label)}
                      </option>
                    ))}
                  </optgroup>
                ) : null;
              })}
            </select>
          </label>
          {sector === "other" && (
            <label className="field">
              <span>Describe it in a few words</span>
              <input maxLength={80} placeholder="e.g. Boat repair" value={sectorOther} onChange={(e) => setSectorOther(e.target.value)} />
            </label>
          )}
          <p className="signin__hint">We use it to suggest chips and job titles, and to group companies. It never limits what you can use.</p>
        </>
      )}
      <div className="field" role="radiogroup" aria-labelledby="cs-type" aria-invalid={typeError || undefined}>
        <span id="cs-type">
          Type of company <span className="company-setup__required">required</span>
        </span>
        {companyTypes.map((t, i) => (
          <label key={t.id} className="company-setup__radio">
            <input
              ref={i === 0 ? typeRef : undefined}
              type="radio"
              name="cs-type"
              checked={type === t.id}
              onChange={() => {
                setType(t.id);
                setTypeError(false);
              }}
            />
            <span>
              {t.label} <span className="signin__hint">{t.explainer}</span>
            </span>
          </label>
        ))}
        {type === "other" && (
          <label className="field">
            <span>Describe the type</span>
            <input maxLength={80} placeholder="e.g. Co-operative society" value={typeOther} onChange={(e) => setTypeOther(e.target.value)} />
          </label>
        )}
        {typeError && (
          <span className="field__error" role="alert">
            Choose the type of company. It decides which returns and filings apply.
          </span>
        )}
        <span className="signin__hint">
          It decides what you file: an annual return and corporation tax for a company, your own tax return for a sole trader, NPO
          returns for an NGO.
        </span>
      </div>
      <label className="field">
        <span>Team size</span>
        <select value={size} onChange={(e) => setSize(e.target.value)}>
          <option value="">Choose</option>
          {teamSizes.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
      </label>
      <ImagePick
        label="Logo"
        accept="image/png,image/svg+xml,image/jpeg,image/webp"
        current={logo ?? current}
        note="PNG or SVG with a see-through background works best. JPEG or WebP too, under 5 MB."
        onPick={(file) => void redrawImage(file, { type: "image/png", maxSide: 1024 }).then((u) => u && setLogo(u))}
      />
      <p className="signin__hint">Goes on your letters, payslips and documents. You can change it later in Company Admin › Company details.</p>
      <Footer nav={nav} skippable={false}>
        <button type="button" className="btn btn--primary" disabled={nav.busy || !ready} onClick={submit}>
          {nav.busy ? "Saving…" : "Continue"}
        </button>
      </Footer>
    </div>
  );
}

function YouStep({ orgId, setup, rpc, nav }: Ctx) {
  const me = recOf(setup.me);
  const titles = recOf(setup.titles);
  const existing = strings(titles.existing);
  const suggestions = [...existing, ...strings(titles.suggested).filter((t) => !existing.includes(t))].slice(0, 6);
  const [name, setName] = useState(str(me.display_name));
  const [title, setTitle] = useState(str(me.job_title) || suggestions[0] || "");
  const [photo, setPhoto] = useState<string | null>(null);
  const current = useAssetUrl(me.photo_path);
  return (
    <div>
      <h1>About you</h1>
      <p className="signin__lead">Your team sees this next to your work.</p>
      <label className="field">
        <span>Your name</span>
        <input maxLength={80} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field">
        <span>Job title</span>
        <input maxLength={80} placeholder="Managing Director" value={title} onChange={(e) => setTitle(e.target.value)} />
      </label>
      {suggestions.length > 0 && (
        <div className="company-setup__titles">
          <span className="signin__hint">{existing.length ? "Titles already used at your company, then common ones:" : "Common titles:"}</span>
          {suggestions.map((t) => (
            <button key={t} type="button" className="btn" onClick={() => setTitle(t)}>
              {t}
            </button>
          ))}
        </div>
      )}
      <ImagePick
        label="Photo"
        round
        accept="image/png,image/jpeg,image/webp"
        current={photo ?? current}
        note="PNG, JPEG or WebP, under 5 MB."
        onPick={(file) => void redrawImage(file, photoRedraw).then((u) => u && setPhoto(u))}
      />
      <Footer nav={nav}>
        <button
          type="button"
          className="btn btn--primary"
          disabled={nav.busy}
          onClick={() =>
            void nav.save(async () => {
              const path = photo ? await upload(orgId, "photo", photo) : str(me.photo_path) || null;
              await rpc("update_my_profile", { p_display_name: name.trim(), p_job_title: title.trim(), p_photo_path: path });
            })
          }
        >
          {nav.busy ? "Saving…" : "Continue"}
        </button>
      </Footer>
    </div>
  );
}

function TeamsStep({ setup, rpc, reload, nav }: Ctx) {
  const org = recOf(setup.org);
  const top = listOf(setup.teams).filter((t) => !t.parent_id);
  const defaults = strings(recOf(setup.defaults).teams);
  const [rows, setRows] = useState<TeamRow[]>(() =>
    top.length ? top.map((t) => ({ id: str(t.id), name: str(t.name), on: true })) : defaults.map((name) => ({ id: null, name, on: true })),
  );
  const [adding, setAdding] = useState("");
  const dup = duplicateTeam(rows);
  const sectorLabel = str(org.sector_label);
  const edit = (i: number, patch: Partial<TeamRow>) => setRows((r) => r.map((x, j) => (j === i ? { ...x, ...patch } : x)));
  return (
    <div>
      <h1>Your teams</h1>
      <p className="signin__lead">
        {sectorLabel ? `We suggested teams that are common in ${sectorLabel}.` : "We suggested a few teams."} Switch off what you don't need,
        rename, or add your own.
      </p>
      <div className="company-setup__teams">
        {rows.map((r, i) => (
          <div key={i} className="company-setup__row">
            <input type="checkbox" aria-label={`Keep ${r.name}`} checked={r.on} onChange={(e) => edit(i, { on: e.target.checked })} />
            <input aria-label={`Team ${i + 1} name`} maxLength={60} value={r.name} onChange={(e) => edit(i, { name: e.target.value })} />
          </div>
        ))}
      </div>
      <div className="company-setup__row">
        <input aria-label="Add a team" placeholder="Add a team" maxLength={60} value={adding} onChange={(e) => setAdding(e.target.value)} />
        <button
          type="button"
          className="btn"
          disabled={!adding.trim()}
          onClick={() => {
            setRows((r) => [...r, { id: null, name: adding.trim(), on: true }]);
            setAdding("");
          }}
        >
          Add
        </button>
      </div>
      {dup && <p role="alert">Two teams are called "{dup}". Rename one to continue.</p>}
      <Footer nav={nav}>
        <button
          type="button"
          className="btn btn--primary"
          disabled={nav.busy || dup !== null}
          onClick={() =>
            void nav.save(async () => {
              await rpc("upsert_teams", { p_teams: teamsPayload(rows) });
              await reload();
            })
          }
        >
          {nav.busy ? "Saving…" : "Save teams"}
        </button>
      </Footer>
    </div>
  );
}

function ChipsStep({ setup, company, rpc, nav }: Ctx) {
  const sectorLabel = str(recOf(setup.org).sector_label);
  const defaults = strings(recOf(setup.defaults).chips).filter((id) => setupChips.some((c) => c.id === id));
  const [on, setOn] = useState<string[]>(() => {
    const current = strings(setup.chips);
    return current.length ? current : defaults;
  });
  const toggle = (id: string) => setOn((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  const sections = [
    { id: "recommended", label: sectorLabel ? `Recommended for ${sectorLabel}` : "Recommended", chips: setupChips.filter((c) => defaults.includes(c.id)) },
    ...chipCategories.map((cat) => ({ id: cat.id, label: cat.label, chips: setupChips.filter((c) => c.category === cat.id && !defaults.includes(c.id)) })),
  ].filter((s) => s.chips.length > 0);
  const selected = on.filter((id) => setupChips.some((c) => c.id === id)).length;
  return (
    <div>
      <h1>Choose your chips</h1>
      <p className="signin__lead">
        {sectorLabel ? `Chips are Tovel's tools. We've picked the usual set for ${sectorLabel}.` : "We've picked a starting set."} Turn chips on or
        off any time in Company Admin.
      </p>
      {sections.map((s) => (
        <section key={s.id} className="company-setup__chipSection" aria-label={s.label}>
          <h2>
            {s.label}{" "}
            <span className="signin__hint">
              {s.chips.filter((c) => on.includes(c.id)).length} of {s.chips.length} on
            </span>
          </h2>
          {s.id === "recommended" && (
            <button type="button" className="btn" disabled={s.chips.every((c) => on.includes(c.id))} onClick={() => setOn((x) => [...new Set([...x, ...defaults])])}>
              Select all recommended
            </button>
          )}
          <div className="company-setup__chips">
            {s.chips.map((c) => (
              <label key={c.id} className="company-setup__chip">
                <input type="checkbox" role="switch" checked={on.includes(c.id)} onChange={() => toggle(c.id)} />
                <Icon name={c.icon} size={22} className="company-setup__chipIcon" />
                <span>
                  <strong>{c.label}</strong>
                  {defaults.includes(c.id) && <span className="company-setup__badge">Recommended</span>}
                  <span className="signin__hint"> {c.blurb}</span>
                  <span className="signin__hint"> {c.includes.join(" · ")}</span>
                </span>
              </label>
            ))}
          </div>
        </section>
      ))}
      <p className="signin__hint">Choosing chips doesn't change your bill. Everyone in {company} sees the chips you turn on.</p>
      <Footer nav={nav} note={`${selected} of 15 selected`}>
        <button
          type="button"
          className="btn btn--primary"
          disabled={nav.busy}
          onClick={() => void nav.save(async () => void (await rpc("set_org_chips", { p_chips: on })))}
        >
          {nav.busy ? "Saving…" : `Use ${selected} ${selected === 1 ? "chip" : "chips"}`}
        </button>
      </Footer>
    </div>
  );
}

function DomainStep({ setup, company, rpc, reload, nav, email }: Ctx & { email: string | null }) {
  const domains = listOf(setup.domains);
  const [domain, setDomain] = useState(() => suggestedDomain(domains, email ?? str(recOf(setup.me).email)));
  const [policy, setPolicy] = useState(() => str(domains[0]?.join_policy) || "invite");
  const [saved, setSaved] = useState<Rec | null>(() => (domains[0] ? domains[0] : null));
  const [copied, setCopied] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const clean = domain.trim().toLowerCase();
  const shown = saved && str(saved.domain) === clean ? saved : null;
  const verified = shown?.verified === true;
  const name = clean && domainOk(clean) ? clean : "your domain";

  async function save() {
    setSaving(true);
    setError(null);
    try {
      const a = recOf(await rpc("add_domain", { p_domain: clean, p_join_policy: policy }));
      setSaved({ domain: str(a.domain) || clean, txt_record: a.txt_record, verified: a.verified === true, join_policy: policy });
      await reload();
    } catch (e) {
      setError(friendlyError(e));
    } finally {
      setSaving(false);
    }
  }
  const edit = (f: () => void) => {
    f();
    setSaved(null);
  };
  return (
    <div>
      <h1>Domain &amp; joining</h1>
      <p className="signin__lead">Your work email domain lets teammates find {company}. Choose how they join.</p>
      {error && (
        <div className="signin__banner" role="alert">
          {error}
        </div>
      )}
      <label className="field">
        <span>Company email domain</span>
        <input placeholder="northlight-studio.com" value={domain} onChange={(e) => edit(() => setDomain(e.target.value))} />
      </label>
      <div className="field" role="radiogroup" aria-labelledby="cs-join">
        <span id="cs-join">How people join</span>
        {joinPolicies.map((p) => (
          <label key={p.id} className="company-setup__radio">
            <input type="radio" name="cs-join" checked={policy === p.id} onChange={() => edit(() => setPolicy(p.id))} />
            {p.label}
          </label>
        ))}
        <span className="signin__hint">{joinPolicies.find((p) => p.id === policy)?.blurb}</span>
      </div>
      {!shown && (
        <button type="button" className="btn" disabled={saving || !domainOk(clean)} onClick={() => void save()}>
          {saving ? "Saving…" : "Save domain"}
        </button>
      )}
      {shown &&
        (verified ? (
          <p role="status">Verified.</p>
        ) : (
          <div className="company-setup__txt">
            <p>Add this TXT record to {str(shown.domain)} to prove it's yours. You can do it later; joining by domain starts once it's verified.</p>
            <code>{str(shown.txt_record)}</code>
            <button
              type="button"
              className="btn"
              onClick={() => {
                void navigator.clipboard?.writeText(str(shown.txt_record)).catch(() => {});
                setCopied(true);
                setTimeout(() => setCopied(false), 1500);
              }}
            >
              {copied ? "Copied" : "Copy"}
            </button>
          </div>
        ))}
      {!verified && (
        <p className="signin__hint">
          You can skip this. Until {shown ? str(shown.domain) : name} is verified, people with a {shown ? str(shown.domain) : name} email won't
          join automatically: invite them instead. Verify it later from Home › Getting started or Company Admin › Organisation › Company details.
        </p>
      )}
      <Footer nav={nav} skippable={!verified}>
        {shown && (
          <button type="button" className="btn btn--primary" disabled={nav.busy} onClick={() => void nav.save(async () => {})}>
            {verified ? "Continue" : "I've added it, continue"}
          </button>
        )}
      </Footer>
    </div>
  );
}

function DetailsStep({ orgId, nav }: Ctx) {
  const [result, setResult] = useState<CompanyDetailsResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    loadCompanyDetails(orgId).then(
      (r) => live && setResult(r),
      (e) => live && setError(friendlyError(e)),
    );
    return () => {
      live = false;
    };
  }, [orgId]);
  return (
    <div>
      <h1>Company details</h1>
      <p className="signin__lead">
        The legal and tax facts Bookkeeping, payroll and filing reminders need, entered once. Only the legal name is required; tax numbers are
        visible to owners, admins, finance and payroll only.
      </p>
      {error && (
        <>
          <div className="signin__banner" role="alert">
            {error}
          </div>
          <Footer nav={nav} />
        </>
      )}
      {!result && !error && <p role="status">Loading…</p>}
      {result && (
        <CompanyDetailsForm
          orgId={orgId}
          result={result}
          onSaved={setResult}
          actions={(a) => (
            <Footer nav={nav} note="Saved details feed Bookkeeping and payroll.">
              <button
                type="button"
                className="btn btn--primary"
                disabled={a.busy || nav.busy || !a.canEdit}
                onClick={() => void nav.save(() => a.save())}
              >
                {a.busy || nav.busy ? "Saving…" : "Save and continue"}
              </button>
            </Footer>
          )}
        />
      )}
    </div>
  );
}

function InviteStep({ company, setup, rpc, nav, owner }: Ctx & { owner: boolean }) {
  const [text, setText] = useState("");
  const [role, setRole] = useState("member");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [invited, setInvited] = useState<{ email: string; role: string; link: string }[]>([]);
  const [skippedMails, setSkippedMails] = useState<string[]>([]);
  const [copied, setCopied] = useState<string | null>(null);
  const { valid, check } = parseInvites(text);
  const hadInvites = listOf(setup.invites).length > 0 || (Array.isArray(setup.invites) && setup.invites.length > 0);
  const roles = [
    { id: "member", label: "Member" },
    ...(owner ? [{ id: "admin", label: "Admin" }] : []),
    { id: "guest", label: "Guest" },
  ];

  async function send() {
    setBusy(true);
    setError(null);
    try {
      const a = recOf(await rpc("create_invites", { p_rows: valid.map((email) => ({ email, role })) }));
      const base = await signUpUrl();
      const rows = listOf(a.invited).map((r) => ({ email: str(r.email), role: str(r.role), link: inviteLink(base, str(r.token)) }));
      setInvited((x) => [...x, ...rows]);
      setSkippedMails((x) => [...x, ...strings(a.skipped)]);
      setText("");
    } catch (e) {
      setError(friendlyError(e));
    } finally {
      setBusy(false);
    }
  }
  const acted = invited.length > 0 || skippedMails.length > 0 || hadInvites;
  return (
    <div>
      <h1>Invite your team</h1>
      <p className="signin__lead">Paste work emails. Each person gets a private link; copy it and send it however you like.</p>
      {error && (
        <div className="signin__banner" role="alert">
          {error}
        </div>
      )}
      <label className="field">
        <span>Emails</span>
        <textarea rows={3} placeholder="maya@northlight-studio.com, leo@northlight-studio.com" value={text} onChange={(e) => setText(e.target.value)} />
      </label>
      {check.length > 0 && <p className="field__error">Check these: {check.join(", ")}</p>}
      <div className="field" role="radiogroup" aria-labelledby="cs-role">
        <span id="cs-role">Invite as</span>
        {roles.map((r) => (
          <label key={r.id} className="company-setup__radio">
            <input type="radio" name="cs-role" checked={role === r.id} onChange={() => setRole(r.id)} />
            {r.label}
          </label>
        ))}
      </div>
      <button type="button" className="btn" disabled={busy || valid.length === 0} onClick={() => void send()}>
        {busy ? "Inviting…" : valid.length === 1 ? "Invite 1 person" : valid.length ? `Invite ${valid.length} people` : "Invite"}
      </button>
      {invited.length > 0 && (
        <div className="company-setup__invited">
          <p>
            You've invited {invited.length} {invited.length === 1 ? "person" : "people"}. Links work for 14 days.
          </p>
          <ul>
            {invited.map((r) => (
              <li key={r.email}>
                {r.email} · {r.role}{" "}
                <button
                  type="button"
                  className="btn btn--link"
                  onClick={() => {
                    void navigator.clipboard?.writeText(r.link).catch(() => {});
                    setCopied(r.email);
                    setTimeout(() => setCopied((c) => (c === r.email ? null : c)), 1500);
                  }}
                >
                  {copied === r.email ? "Copied" : "Copy link"}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {skippedMails.length > 0 && (
        <p>
          Already in {company}: {skippedMails.join(", ")}
        </p>
      )}
      <Footer nav={nav} skippable={!acted}>
        {acted && (
          <button type="button" className="btn btn--primary" disabled={nav.busy} onClick={() => void nav.save(async () => {})}>
            Continue
          </button>
        )}
      </Footer>
    </div>
  );
}

function DoneStep(p: { company: string; skipped: string[]; completed: boolean; rpc: Ctx["rpc"]; back?: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  async function finish() {
    setBusy(true);
    setError(null);
    try {
      if (!p.completed) await p.rpc("complete_setup");
      cloudSession.clearReopen();
      await cloudSession.refreshCompanies();
    } catch (e) {
      setError(friendlyError(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <div>
      {error && (
        <div className="signin__banner" role="alert">
          {error}
        </div>
      )}
      <h1>{p.company} is ready</h1>
      <p className="signin__lead">
        {p.skipped.length
          ? `You skipped ${p.skipped.join(", ")}. They're waiting on Home under Getting started.`
          : "Everything's set. Your team can start as soon as they accept their invites."}
      </p>
      <div className="step-frame__actions">
        {p.back && (
          <button type="button" className="btn" onClick={p.back}>
            Back
          </button>
        )}
        <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void finish()}>
          {busy ? "Finishing…" : "Go to Tovel"}
        </button>
      </div>
    </div>
  );
}

