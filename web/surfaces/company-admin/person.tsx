// One person's record: the rail of facts that save themselves, the account
// menu, and the tabs for skills, skill history, contracts and the secure
// vault.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { formatDate, formatDateTime } from "../../sdk/kit/dates";
import { Dialog, escapeClosesMenu } from "../../sdk/kit/aria";
import { DateField } from "../../sdk/kit/date-field";
import { GovFormList, GovFormPage } from "../../sdk/kit/shared-forms";
import { canOpenChip, openTarget } from "../../sdk/navigation";
import { hasEngine } from "../../shell/engine";
import { showNotice } from "../../shell/notice";
import { hasFunction, ServerHttpError } from "../../shell/server-client";
import { withStepUp } from "../../shell/step-up";
import { deliverBlob } from "../../shell/transfers";
import {
  displayName,
  firstName,
  FUNCTION_ROLES,
  LEADERSHIP_LABEL,
  loginAddress,
  messageOf,
  payrollLabel,
  ROLES_UNAVAILABLE,
  useAdminData,
  type Person,
  type PersonSkill,
  tagLabel,
} from "./data";
import { passesAdminGate } from "../../sdk/chips";
import { Avatar, SkillMix, storageText } from "./people";
import { Badge, NamedOptions } from "./parts";
import { COUNTRIES, HOME_COUNTRY, ageOn, capStorage, nextLevel, onlyActiveAdmin, sniffType } from "./record";

type Rec = Record<string, unknown>;

const dayText = (v: unknown) => {
  const d = typeof v === "number" || typeof v === "string" ? new Date(v) : null;
  return d && !Number.isNaN(d.getTime()) ? formatDate(d, { utc: true }) : "—";
};
const dateInput = (v: unknown) => {
  const d = typeof v === "number" || typeof v === "string" ? new Date(v) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toISOString().slice(0, 10) : "";
};
const millisOf = (v: string) => (v ? Date.parse(`${v}T00:00:00Z`) : null);

export function PersonRecord(props: { person: Person; spacesOwner: string | null; onClose(): void }) {
  const data = useAdminData();
  const { roster, roles, mode } = data;
  const cloud = mode === "cloud";
  const p = props.person;
  const name = displayName(p);
  const first = firstName(p);
  const [tab, setTab] = useState("skills");
  const vaultOpen = useRef(false);

  const save = async (run: () => Promise<unknown>, success: string): Promise<boolean> => {
    try {
      await run();
      showNotice(success);
      return true;
    } catch (e) {
      showNotice(messageOf(e));
      return false;
    } finally {
      void data.reloadRoster();
    }
  };
  const talent = (patch: Rec, success: string) => save(() => data.api.admin.updateTalent(p.id, patch), success);
  const account = (patch: Rec, success: string) => save(() => data.api.adminUpdate(p.id, patch), success);

  const close = () => {
    if (vaultOpen.current) void data.api.admin.vault.ledger.append(p.id, "relocked", "auto-relock on close").catch(() => {});
    props.onClose();
  };

  const team = roster.teams.find((t) => t.id === p.teamId) ?? roster.teams.find((t) => p.subTeamId && t.subTeamIds?.includes(p.subTeamId));
  const subs = team ? roster.subTeams.filter((s) => team.subTeamIds?.includes(s.id)) : [];
  const leads = [
    ...roster.teams.filter((t) => t.leadUsername === p.id).map((t) => t.name),
    ...roster.subTeams
      .filter((s) => s.leadUsername === p.id)
      .map((s) => {
        const holder = roster.teams.find((t) => t.subTeamIds?.includes(s.id));
        return holder ? `${holder.name} › ${s.name}` : s.name;
      }),
  ];
  const level = roster.ranks.find((r) => r.id === p.overallTier);
  const mine = roles.functions.get(p.id) ?? [];

  return (
    <Dialog isOpen onOpenChange={(o) => !o && close()} aria-label={name} className="studioadmin-record">
      <div className="studioadmin-record__titlebar">
        <h2>{name}</h2>
        {level && <Badge>{level.name}</Badge>}
        {p.disabled && <Badge tone="danger">Suspended</Badge>}
        {p.role === "admin" && <Badge>Admin</Badge>}
        {p.isLeadership && <Badge>Leadership</Badge>}
        {cloud && props.spacesOwner === p.id && <Badge>Spaces owner</Badge>}
        {leads.length > 0 && <Badge>Team lead</Badge>}
        <ManageAccount person={p} spacesOwner={props.spacesOwner} account={account} onClosed={props.onClose} />
        <button type="button" className="btn btn--icon" aria-label="Close" onClick={close}>
          ×
        </button>
      </div>
      <div className="studioadmin-record__body">
        <aside className="studioadmin-record__rail" aria-label="Facts">
          <Avatar person={p} />
          <strong>{name}</strong>
          <span>{p.title || "—"}</span>
          {p.disabled && <span className="studioadmin-danger">Suspended · access revoked</span>}
          <span>{loginAddress(p.id)}</span>
          {cloud && (
            <button
              type="button"
              className="btn"
              onClick={() => {
                const target = { kind: "chip", chipId: "hr", route: `admin/people/${p.id}` } as const;
                if (!canOpenChip("hr") || !openTarget(target)) showNotice("Open the HR chip to see this person's file.");
              }}
            >
              Open HR file
            </button>
          )}
          <TextField label="Job title" value={p.title ?? ""} onSave={(v) => account({ title: v || null }, `Updated ${name}'s job title`)} />
          {cloud ? (
            <>
              <ReadOnly label="Phone" value={p.phone || "—"} />
              <ReadOnly label="Gender" value={p.gender || "—"} />
              <ReadOnly label="Date of birth" value={dayText(p.dob)} />
            </>
          ) : (
            <>
              <TextField label="Phone" value={p.phone ?? ""} onSave={(v) => talent({ phone: v || null }, `Updated ${name}'s phone`)} />
              <label className="studioadmin-field">
                <span>Gender</span>
                <select value={p.gender ?? ""} onChange={(e) => void talent({ gender: e.target.value || null }, `Updated ${name}'s gender`)}>
                  <option value="">—</option>
                  <option value="F">F</option>
                  <option value="M">M</option>
                  <option value="NB">NB</option>
                </select>
              </label>
              <div className="studioadmin-field">
                <span>
                  Date of birth{ageOn(p.dob) !== null ? ` · ${ageOn(p.dob)} yrs` : ""}
                </span>
                <SavedDate label="Date of birth" stored={dateInput(p.dob)} onSave={(v) => void talent({ dob: v || null }, `Updated ${name}'s date of birth`)} />
              </div>
            </>
          )}
          <label className="studioadmin-field">
            <span>Skill level</span>
            <select value={p.overallTier ?? ""} onChange={(e) => void talent({ overallTier: e.target.value || null }, `Updated ${name}'s skill level`)}>
              <option value="">Unrated</option>
              {roster.ranks.map((r) => (
                <option key={r.id} value={r.id}>
                  {r.name}
                </option>
              ))}
            </select>
          </label>
          <label className="studioadmin-field">
            <span>Team</span>
            <select
              value={team?.id ?? ""}
              onChange={(e) =>
                void talent({ teamId: e.target.value || null, subTeamId: null }, e.target.value ? `Updated ${name}'s team` : `Cleared ${name}'s team`)
              }
            >
              <NamedOptions items={roster.teams} />
            </select>
          </label>
          <label className="studioadmin-field">
            <span>Sub-team</span>
            <select
              value={p.subTeamId ?? ""}
              onChange={(e) =>
                void talent(e.target.value ? { subTeamId: e.target.value } : { subTeamId: null, teamId: team?.id ?? null }, `Updated ${name}'s sub-team`)
              }
            >
              <NamedOptions items={subs} />
            </select>
          </label>
          {leads.length > 0 && <span>Team lead of {leads.join(", ")}</span>}
          <fieldset className="studioadmin-field">
            <legend>Function roles</legend>
            {!roles.live && <p>{ROLES_UNAVAILABLE}</p>}
            {FUNCTION_ROLES.map((r) => (
              <label key={r.id} title={r.description}>
                <input
                  type="checkbox"
                  disabled={!roles.live}
                  checked={mine.includes(r.id)}
                  onChange={(e) => {
                    const next = e.target.checked ? [...mine, r.id] : mine.filter((x) => x !== r.id);
                    void data.setFunctions(p.id, next, e.target.checked ? `${first} is now ${r.label}` : `${first} is no longer ${r.label}`);
                  }}
                />
                {r.label}
              </label>
            ))}
          </fieldset>
          <HrFacts person={p} cloud={cloud} talent={talent} />
          <StorageField person={p} talent={talent} />
          <div className="studioadmin-record__foot">
            <span className={storageText(p.storageTb).warn ? "studioadmin-amber" : undefined}>STORAGE {storageText(p.storageTb).text}</span>
            <span>{p.presence ? String(p.presence).toUpperCase() : "PRESENCE UNKNOWN"}</span>
          </div>
        </aside>
        <div className="studioadmin-record__main">
          <div role="tablist" aria-label="Record sections" className="studioadmin__tabs studioadmin-record__tabs">
            {[
              ["skills", "Skills & software"],
              ["history", "Skill history"],
              ...(cloud ? [] : [["contracts", "Contracts"]]),
              ["vault", "Secure Vault"],
            ].map(([id, label]) => (
              <button key={id} type="button" role="tab" aria-selected={tab === id} className="studioadmin__tab" onClick={() => setTab(id)}>
                {label}
              </button>
            ))}
          </div>
          {tab === "skills" && <SkillsTab person={p} />}
          {tab === "history" && <HistoryTab person={p} />}
          {tab === "contracts" && !cloud && <ContractsTab person={p} />}
          {/* The vault stays mounted while the record is open, so its state survives tab changes. */}
          <div hidden={tab !== "vault"}>
            <VaultTab person={p} onOpenChange={(o) => (vaultOpen.current = o)} />
          </div>
        </div>
      </div>
    </Dialog>
  );
}

function ReadOnly(props: { label: string; value: ReactNode; note?: string }) {
  return (
    <div className="studioadmin-field">
      <span>{props.label}</span>
      <span>{props.value}</span>
      {props.note && <small>{props.note}</small>}
    </div>
  );
}

// Saves on leaving the field when the text changed; an empty field is null.
function TextField(props: { label: string; value: string; type?: string; onSave(v: string): unknown }) {
  const [v, setV] = useState(props.value);
  useEffect(() => setV(props.value), [props.value]);
  return (
    <label className="studioadmin-field">
      <span>{props.label}</span>
      <input
        type={props.type ?? "text"}
        value={v}
        onChange={(e) => setV(e.target.value)}
        onBlur={() => {
          if (v.trim() !== props.value.trim()) void props.onSave(v.trim());
        }}
      />
    </label>
  );
}

function HrFacts(props: { person: Person; cloud: boolean; talent(patch: Rec, success: string): Promise<boolean> }) {
  const { roster } = useAdminData();
  const p = props.person;
  const name = displayName(p);
  const category = roster.categories.find((c) => c.id === p.talentCategoryId);
  const fixedTerm = category?.kind === "fixed_term";
  const [query, setQuery] = useState("");
  if (props.cloud) {
    return (
      <>
        <ReadOnly label="Employment category" value={category ? `${category.name} · ${payrollLabel(category.kind)}` : "—"} note="Edited in the HR file." />
        <ReadOnly label="Nationality" value={p.nationality || "—"} note="Edited in the HR file." />
        <ReadOnly label="Address" value={p.address || "—"} note="Edited in the HR file." />
        <ReadOnly label="Contract start" value={dayText(p.contractStart)} note="Edited in the HR file." />
        <ReadOnly label="Contract end" value={dayText(p.contractEnd)} note="Edited in the HR file." />
      </>
    );
  }
  const countries = [HOME_COUNTRY, ...COUNTRIES, ...(p.nationality && p.nationality !== HOME_COUNTRY && !COUNTRIES.includes(p.nationality) ? [p.nationality] : [])];
  const q = query.trim().toLowerCase();
  return (
    <>
      <label className="studioadmin-field">
        <span>Employment category</span>
        <select value={p.talentCategoryId ?? ""} onChange={(e) => void props.talent({ talentCategoryId: e.target.value || null }, `Updated ${name}'s category`)}>
          <option value="">—</option>
          {roster.categories.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name} · {payrollLabel(c.kind)}
            </option>
          ))}
        </select>
      </label>
      {category && payrollLabel(category.kind) === payrollLabel("other") && (
        <p className="studioadmin-note">
          {/leadership/i.test(category.name)
            ? "Leadership is set with the leadership switch; pick a work category."
            : "This category has no payroll type — this person is left out of pay runs."}
        </p>
      )}
      <div className="studioadmin-field">
        <span>Nationality</span>
        <input aria-label="Search countries" placeholder="Search countries…" value={query} onChange={(e) => setQuery(e.target.value)} />
        <select
          aria-label="Nationality"
          value={p.nationality ?? ""}
          onChange={(e) => void props.talent({ nationality: e.target.value || null }, `Updated ${name}'s nationality`)}
        >
          <option value="">—</option>
          {countries
            .filter((c) => !q || c.toLowerCase().includes(q) || c === p.nationality)
            .map((c) => (
              <option key={c} value={c}>
                {c === HOME_COUNTRY ? `${c} · Home` : c}
              </option>
            ))}
        </select>
      </div>
      <TextField label="Address" value={p.address ?? ""} onSave={(v) => props.talent({ address: v || null }, `Updated ${name}'s address`)} />
      <div className="studioadmin-field">
        <span>Contract start</span>
        <SavedDate label="Contract start" stored={dateInput(p.contractStart)} onSave={(v) => void props.talent({ contractStart: millisOf(v) }, `Updated ${name}'s contract`)} />
      </div>
      <div className="studioadmin-field">
        <span>Contract end {fixedTerm ? "(required — fixed term)" : "(optional)"}</span>
        <SavedDate label="Contract end" stored={dateInput(p.contractEnd)} onSave={(v) => void props.talent({ contractEnd: millisOf(v) }, `Updated ${name}'s contract`)} />
      </div>
      {fixedTerm && !p.contractEnd && <p className="studioadmin-note">A fixed-term contract needs an end date — payroll warns until it is set.</p>}
    </>
  );
}

// A date saved once focus leaves the field, and only when it changed.
function SavedDate(props: { label: string; stored: string; onSave(value: string): void }) {
  const [value, setValue] = useState(props.stored);
  useEffect(() => setValue(props.stored), [props.stored]);
  return <DateField aria-label={props.label} value={value} onChange={setValue} onLeave={() => value !== props.stored && props.onSave(value)} />;
}

function StorageField(props: { person: Person; talent(patch: Rec, success: string): Promise<boolean> }) {
  const { roster } = useAdminData();
  const p = props.person;
  const shown = p.storageTb === null || p.storageTb === undefined ? "" : String(p.storageTb);
  const [v, setV] = useState(shown);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => setV(shown), [shown]);
  const leave = () => {
    const others = roster.profiles.filter((x) => x.id !== p.id).reduce((sum, x) => sum + (Number(x.storageTb) || 0), 0);
    const r = capStorage(v, roster.storageCapacityTb, others);
    if (r.kind === "invalid") {
      setV(shown);
      return;
    }
    setNote(r.capped ? `Capped at ${r.value} TB — only ${r.free} TB free of the ${roster.storageCapacityTb} TB array` : null);
    setV(r.value === null ? "" : String(r.value));
    if (r.value !== (p.storageTb ?? null)) void props.talent({ storageTb: r.value }, `Updated ${displayName(p)}'s storage allocation`);
  };
  return (
    <label className="studioadmin-field">
      <span>
        Storage <small>(TB allocated)</small>
      </span>
      <input type="number" min={0} step={0.1} value={v} onChange={(e) => setV(e.target.value)} onBlur={leave} />
      {note && <small role="status">{note}</small>}
    </label>
  );
}

// ---- the account menu

type Confirm = { title?: string; text: string; action: string; danger?: boolean; run(): Promise<unknown>; disabled?: string };

function ManageAccount(props: { person: Person; spacesOwner: string | null; account(patch: Rec, success: string): Promise<boolean>; onClosed(): void }) {
  const data = useAdminData();
  const { roster, mode } = data;
  const cloud = mode === "cloud";
  const p = props.person;
  const name = displayName(p);
  const first = firstName(p);
  const [open, setOpen] = useState(false);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [asking, setAsking] = useState<"password" | "email" | "forms" | null>(null);
  const [formId, setFormId] = useState<string | null>(null);
  const only = onlyActiveAdmin(p, roster.profiles);
  const admin = p.role === "admin";
  const canForms = cloud && (passesAdminGate() || hasFunction("hr_manager"));
  const pick = (f: () => void) => () => {
    setOpen(false);
    f();
  };

  const button = useRef<HTMLButtonElement | null>(null);
  return (
    <div
      className="studioadmin-menu"
      onKeyDown={escapeClosesMenu(open, () => setOpen(false), button)}
    >
      <button ref={button} type="button" className="btn" aria-expanded={open} aria-haspopup="menu" onClick={() => setOpen(!open)}>
        Manage account
      </button>
      {open && (
        <ul role="menu" aria-label="Manage account" className="studioadmin-menu__list">
          <li role="none">
            <button
              type="button"
              role="menuitemcheckbox"
              aria-checked={admin}
              disabled={admin && only}
              title={admin && only ? "The company needs at least one admin" : undefined}
              onClick={pick(() =>
                setConfirm(
                  admin
                    ? {
                        text: `Revoke admin from ${name}? They lose access to Company Admin. Their function roles stay as they are.`,
                        action: "Revoke admin",
                        run: () => props.account({ role: "member" }, `${first} is no longer an admin`),
                      }
                    : {
                        text: `Make ${name} an admin? Admins run the app — people, teams, chips, security and updates. It does not include HR, payroll, finance or IT; assign those as function roles.`,
                        action: "Confirm — make admin",
                        run: () => props.account({ role: "admin" }, `${first} is now an admin`),
                      },
                ),
              )}
            >
              Admin
              <small>{admin && only ? "The only admin — make someone else admin first" : "Runs the app: Company Admin, chips, security, updates"}</small>
            </button>
          </li>
          <li role="none">
            <button
              type="button"
              role="menuitemcheckbox"
              aria-checked={p.isLeadership === true}
              onClick={pick(() =>
                setConfirm(
                  p.isLeadership
                    ? {
                        text: `Remove ${name} from leadership (head of the company)?`,
                        action: "Remove leadership",
                        run: () => data.api.admin.updateTalent(p.id, { isLeadership: false }).then(() => showNotice(`${first} is no longer leadership`)),
                      }
                    : {
                        text: `Make ${name} a head of the company (Leadership)? They get escalations and the executive overview. This does not make them an admin or a team lead.`,
                        action: "Confirm — make leadership",
                        run: () => data.api.admin.updateTalent(p.id, { isLeadership: true }).then(() => showNotice(`${first} is now a head of the company`)),
                      },
                ),
              )}
            >
              {LEADERSHIP_LABEL}
              <small>Escalations and the executive overview</small>
            </button>
          </li>
          {!cloud && (
            <li role="none">
              <button type="button" role="menuitem" onClick={pick(() => setAsking("password"))}>
                Reset password
              </button>
            </li>
          )}
          {!cloud && (
            <li role="none">
              <button type="button" role="menuitem" onClick={pick(() => setAsking("email"))}>
                Change email
              </button>
            </li>
          )}
          <li role="none">
            <button
              type="button"
              role="menuitem"
              onClick={pick(() =>
                setConfirm(
                  p.disabled
                    ? { text: `Reactivate ${name}? Their access is restored.`, action: "Reactivate", run: () => props.account({ disabled: false }, `${first} reactivated`) }
                    : {
                        text: `Suspend ${name}? They keep their profile but lose all access until reactivated.`,
                        action: "Confirm — suspend",
                        disabled: only ? `${name} is the only admin. Make someone else an admin before suspending them.` : undefined,
                        run: () => props.account({ disabled: true }, `${first} suspended — access revoked`),
                      },
                ),
              )}
            >
              {p.disabled ? "Reactivate account" : "Suspend account"}
            </button>
          </li>
          {cloud && props.spacesOwner !== null && props.spacesOwner !== p.id && (
            <li role="none">
              <button
                type="button"
                role="menuitem"
                onClick={pick(() =>
                  setConfirm({
                    title: "Make Spaces owner",
                    text: `Make ${name} the Spaces owner? A company has one Spaces owner, who runs the Spaces workspace (admins, ownership and workspace settings). You stay a company owner and become a Spaces admin. Only ${first} can hand it back.`,
                    action: "Make Spaces owner",
                    run: () => data.api.flowOwner.transfer(p.id).then(() => showNotice(`${first} is now the Spaces owner`)),
                  }),
                )}
              >
                Make Spaces owner
                <small>Hand them the Spaces workspace; you become a Spaces admin</small>
              </button>
            </li>
          )}
          {canForms && (
            <li role="none">
              <button type="button" role="menuitem" onClick={pick(() => setAsking("forms"))}>
                Government forms
                <small>NI 4 and TD 1, filled from what we already know</small>
              </button>
            </li>
          )}
          <li role="none">
            <button
              type="button"
              role="menuitem"
              className="studioadmin-danger"
              onClick={pick(() =>
                setConfirm({
                  text: `Remove ${name} from the roster? This clears their directory entry.`,
                  action: "Remove permanently",
                  danger: true,
                  disabled: only ? `${name} is the only admin. Make someone else an admin before removing them.` : undefined,
                  run: async () => {
                    await data.api.adminDeleteUser(p.id);
                    showNotice(`${name} removed from the roster`);
                    props.onClosed();
                  },
                }),
              )}
            >
              Remove from roster
            </button>
          </li>
        </ul>
      )}
      {confirm && <ConfirmDialog confirm={confirm} onDone={() => setConfirm(null)} />}
      {asking === "password" && <ResetPassword person={p} onDone={() => setAsking(null)} />}
      {asking === "email" && <ChangeEmail person={p} onDone={() => setAsking(null)} onChanged={props.onClosed} />}
      {asking === "forms" && (
        <Dialog isOpen onOpenChange={(o) => !o && (setAsking(null), setFormId(null))} title={`Government forms · ${name}`} className="studioadmin-dialog studioadmin-dialog--forms">
          {formId ? (
            <GovFormPage formId={formId} subject={{ kind: "person", handle: p.id, displayName: p.displayName ?? null }} onBack={() => setFormId(null)} />
          ) : (
            <GovFormList
              subject="person"
              onOpen={setFormId}
              intro={`Filled from ${name}'s HR file, payroll and the company's details. What you change is saved back there.`}
            />
          )}
        </Dialog>
      )}
    </div>
  );
}

function ConfirmDialog(props: { confirm: Confirm; onDone(): void }) {
  const data = useAdminData();
  const [busy, setBusy] = useState(false);
  const c = props.confirm;
  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onDone()} title={c.title} aria-label={c.title ?? c.action} className="studioadmin-dialog">
      <p>{c.text}</p>
      {c.disabled && <p role="alert">{c.disabled}</p>}
      <div className="dialog__actions">
        <button type="button" className="btn" onClick={props.onDone}>
          Cancel
        </button>
        <button
          type="button"
          className={c.danger ? "btn btn--danger" : "btn btn--primary"}
          disabled={busy || !!c.disabled}
          onClick={async () => {
            setBusy(true);
            try {
              await c.run();
            } catch (e) {
              showNotice(messageOf(e));
            } finally {
              setBusy(false);
              void data.reloadRoster();
              props.onDone();
            }
          }}
        >
          {busy ? "Saving…" : c.action}
        </button>
      </div>
    </Dialog>
  );
}

function ResetPassword(props: { person: Person; onDone(): void }) {
  const data = useAdminData();
  const [pw, setPw] = useState("");
  const [show, setShow] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    const value = pw.trim();
    if (value.length < 4) {
      setError("Password must be at least 4 characters");
      return;
    }
    try {
      await data.api.resetPassword(props.person.id, value);
      showNotice(`Password reset for ${firstName(props.person)}`);
      props.onDone();
    } catch (e) {
      showNotice(messageOf(e));
    }
  };
  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onDone()} aria-label="Reset password" className="studioadmin-dialog">
      <p>Set a new password for {displayName(props.person)}:</p>
      <span className="studioadmin-form__pw">
        <input
          aria-label="New password"
          type={show ? "text" : "password"}
          placeholder="New password…"
          autoComplete="new-password"
          value={pw}
          onChange={(e) => setPw(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void submit()}
        />
        <button type="button" className="btn btn--link" onClick={() => setShow(!show)}>
          {show ? "Hide" : "Show"}
        </button>
      </span>
      {error && <p role="alert">{error}</p>}
      <div className="dialog__actions">
        <button type="button" className="btn" onClick={props.onDone}>
          Cancel
        </button>
        <button type="button" className="btn btn--primary" onClick={() => void submit()}>
          Set password
        </button>
      </div>
    </Dialog>
  );
}

function ChangeEmail(props: { person: Person; onDone(): void; onChanged(): void }) {
  const data = useAdminData();
  const [v, setV] = useState("");
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    const email = v.trim().toLowerCase();
    if (!email.includes("@") || email.length < 5) {
      setError("Enter the full new login email");
      return;
    }
    try {
      await data.api.renameUser(props.person.id, email);
      showNotice(`${firstName(props.person)}'s login email is now ${email}`);
      props.onDone();
      props.onChanged();
    } catch (e) {
      showNotice(messageOf(e));
    } finally {
      void data.reloadRoster();
    }
  };
  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onDone()} aria-label="Change email" className="studioadmin-dialog">
      <p>
        New login email for {displayName(props.person)} — this changes their sign-in and signs them out everywhere (password unchanged):
      </p>
      <input aria-label="New login email" type="email" placeholder={loginAddress(props.person.id)} value={v} onChange={(e) => setV(e.target.value)} />
      {error && <p role="alert">{error}</p>}
      <div className="dialog__actions">
        <button type="button" className="btn" onClick={props.onDone}>
          Cancel
        </button>
        <button type="button" className="btn btn--primary" onClick={() => void submit()}>
          Change email
        </button>
      </div>
    </Dialog>
  );
}

// ---- skills

function SkillsTab(props: { person: Person }) {
  const data = useAdminData();
  const { roster } = data;
  const p = props.person;
  const [tiers, setTiers] = useState<Record<string, string | null>>({});
  const [adding, setAdding] = useState<string | null>(null);
  const [q, setQ] = useState("");
  useEffect(() => {
    void data.ensureSkills();
  }, [data]);
  const skills = useMemo(
    () => (data.skillsByUser?.get(p.id) ?? []).map((s) => (s.tag in tiers ? { ...s, tier: tiers[s.tag] } : s)),
    [data.skillsByUser, p.id, tiers],
  );
  const changed = async (run: () => Promise<unknown>, success?: string) => {
    try {
      await run();
      if (success) showNotice(success);
    } catch (e) {
      showNotice(messageOf(e));
    }
    await data.reloadSkills();
    setTiers({});
  };
  return (
    <div className="studioadmin-skills">
      <SkillMix skills={skills} showSkills={false} />
      {roster.skillCategories.map((g) => {
        const mine = skills.filter((s) => s.kind === g.id);
        const lacking = roster.tags.filter((t) => t.kind === g.id && !mine.some((s) => s.tag === t.label || s.tag === t.id));
        const found = lacking.filter((t) => t.label.toLowerCase().includes(q.trim().toLowerCase()));
        return (
          <section key={g.id} className="studioadmin-skills__group" aria-label={g.label}>
            <h3>
              <span className="studioadmin-dot" style={{ background: g.color ?? "#999" }} /> {g.label} {mine.length}
            </h3>
            {mine.length === 0 && <p>Nothing recorded yet.</p>}
            <ul>
              {mine.map((s) => {
                const lvl = roster.ranks.find((r) => r.id === s.tier);
                return (
                  <li key={s.tag}>
                    {tagLabel(roster.tags, s.tag)}{" "}
                    <button
                      type="button"
                      className="studioadmin-badge"
                      onClick={() => {
                        const next = nextLevel(s.tier ?? null, roster.ranks);
                        setTiers((t) => ({ ...t, [s.tag]: next }));
                        // Shown at once; the shared map is reloaded either way
                        // (on failure it brings the stored level back), and a
                        // failure says so.
                        void data.api.admin.skills
                          .setTier(p.id, s.tag, next)
                          .catch((e) => showNotice(messageOf(e)))
                          .then(async () => {
                            await data.reloadSkills();
                            setTiers({});
                          });
                      }}
                    >
                      {lvl?.name ?? "Unrated"}
                    </button>
                    <button type="button" className="btn btn--icon" aria-label={`Remove ${tagLabel(roster.tags, s.tag)}`} onClick={() => void changed(() => data.api.admin.skills.remove(p.id, s.tag), `Removed ${tagLabel(roster.tags, s.tag)}`)}>
                      ×
                    </button>
                  </li>
                );
              })}
            </ul>
            {adding === g.id ? (
              <div>
                <input aria-label="Search the tag repository" placeholder="Search the tag repository…" value={q} onChange={(e) => setQ(e.target.value)} autoFocus />
                {found.length === 0 ? (
                  <p>No matching tags.</p>
                ) : (
                  <ul>
                    {found.map((t) => (
                      <li key={t.id}>
                        <button
                          type="button"
                          onClick={() => {
                            setAdding(null);
                            setQ("");
                            void changed(() => data.api.admin.skills.set(p.id, t.label, g.id), `Added ${t.label}`);
                          }}
                        >
                          {t.label}
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
              </div>
            ) : (
              <button type="button" className="btn btn--link" onClick={() => (setAdding(g.id), setQ(""))}>
                Add
              </button>
            )}
          </section>
        );
      })}
    </div>
  );
}

function HistoryTab(props: { person: Person }) {
  const data = useAdminData();
  const { roster } = data;
  useEffect(() => {
    void data.ensureSkills();
  }, [data]);
  const at = (s: PersonSkill) => {
    const t = typeof s.addedAt === "number" ? s.addedAt : typeof s.addedAt === "string" ? Date.parse(s.addedAt) : NaN;
    return Number.isFinite(t) ? t : -Infinity;
  };
  const list = [...(data.skillsByUser?.get(props.person.id) ?? [])].sort((a, b) => at(b) - at(a));
  if (list.length === 0) return <p>No skill history recorded yet.</p>;
  return (
    <ul className="studioadmin-history">
      {list.map((s) => {
        const g = roster.skillCategories.find((x) => x.id === s.kind);
        const when = Number.isFinite(at(s)) ? new Date(at(s)).toLocaleDateString(undefined, { month: "short", year: "numeric" }) : "—";
        return (
          <li key={`${s.kind}:${s.tag}`}>
            <span>{when}</span> <span className="studioadmin-dot" style={{ background: g?.color ?? "#999" }} /> {tagLabel(roster.tags, s.tag)} added to {g?.label ?? s.kind}
            <small> Via global tag repository</small>
          </li>
        );
      })}
    </ul>
  );
}

// ---- contracts

interface Contract {
  id: string;
  filename: string;
  version: number;
  current: boolean;
  uploadedAt: number | string | null;
}

// Server bytes open as a blob of our origin, so the type comes from the
// bytes themselves: only PDF, PNG and JPEG are shown as such. A desktop
// window has no webview of its own, so there the file is saved.
export async function viewBlob(blob: Blob, name: string) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const typed = new Blob([bytes], { type: sniffType(bytes) });
  deliverBlob(typed, { mode: hasEngine() ? "save" : "open", name });
}

function ContractsTab(props: { person: Person }) {
  const data = useAdminData();
  const p = props.person;
  const [list, setList] = useState<Contract[] | null>(null);
  const file = useRef<HTMLInputElement | null>(null);
  const load = async () => {
    try {
      const rows = await data.api.admin.contracts.list(p.id);
      setList(Array.isArray(rows) ? (rows as Contract[]) : []);
    } catch {
      setList([]);
    }
  };
  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.id]);
  const sorted = [...(list ?? [])].sort((a, b) => Number(b.version) - Number(a.version));
  const upload = async (f: File) => {
    try {
      await data.api.admin.contracts.upload(p.id, f.name, new Uint8Array(await f.arrayBuffer()));
      showNotice(`Uploaded ${f.name}`);
    } catch {
      showNotice("Upload failed");
    }
    await load();
  };
  return (
    <div className="studioadmin-contracts">
      <div>
        <strong>Contract term</strong>{" "}
        {p.contractStart ? `${dayText(p.contractStart)}  →  ${p.contractEnd ? dayText(p.contractEnd) : "Ongoing"}` : "No term set"}{" "}
        <span className="studioadmin-contracts__count">
          · {sorted.length} version{sorted.length === 1 ? "" : "s"}
        </span>
      </div>
      {list !== null && sorted.length === 0 && (
        <div>
          <p>No contract on file</p>
          <p>Upload this person's signed contract. New versions stack on top as they're issued, and older ones stay on file.</p>
        </div>
      )}
      <ul>
        {sorted.map((c) => (
          <li key={c.id}>
            {c.filename} {c.current && <Badge>Current</Badge>} <small>v{c.version} · Issued {dayText(c.uploadedAt)}</small>{" "}
            <button
              type="button"
              className="btn btn--link"
              onClick={async () => {
                try {
                  await viewBlob(await data.api.admin.contracts.download(p.id, c.id), c.filename);
                } catch {
                  showNotice("Couldn't open contract");
                }
              }}
            >
              View
            </button>
            <button
              type="button"
              className="btn btn--link"
              onClick={async () => {
                try {
                  deliverBlob(await data.api.admin.contracts.download(p.id, c.id), { name: c.filename });
                } catch {
                  showNotice("Download failed");
                }
              }}
            >
              Download
            </button>
          </li>
        ))}
      </ul>
      <input
        ref={file}
        type="file"
        hidden
        aria-label="Contract file"
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = "";
          if (f) void upload(f);
        }}
      />
      <button type="button" className="btn" onClick={() => file.current?.click()}>
        {sorted.length ? "Upload new version" : "Upload contract"}
      </button>
    </div>
  );
}

// ---- the secure vault

interface VaultRecord {
  medical: string | null;
  emergencyContacts: { name: string; relationship?: string; phone?: string }[];
}
interface LedgerEntry {
  id: string;
  action: string;
  actor: string;
  at: number | string;
}

function VaultTab(props: { person: Person; onOpenChange(open: boolean): void }) {
  const data = useAdminData();
  const cloud = data.mode === "cloud";
  const p = props.person;
  const first = firstName(p);
  const [stage, setStage] = useState<"locked" | "confirm" | "open" | "edit">("locked");
  const [vault, setVault] = useState<VaultRecord>({ medical: null, emergencyContacts: [] });
  const [ledger, setLedger] = useState<LedgerEntry[]>([]);
  const [draft, setDraft] = useState<{ medical: string; contacts: { name: string; relationship: string; phone: string }[] }>({ medical: "", contacts: [] });
  const [busy, setBusy] = useState(false);
  // Ledger entries are written without waiting and never report failures.
  const append = (action: string, detail: string) => void data.api.admin.vault.ledger.append(p.id, action, detail).catch(() => {});
  const loadLedger = async () => {
    try {
      const rows = await data.api.admin.vault.ledger.list(p.id);
      setLedger(Array.isArray(rows) ? (rows as LedgerEntry[]).slice(0, 8) : []);
    } catch {
      setLedger([]);
    }
  };
  const lock = () => {
    setStage("locked");
    setVault({ medical: null, emergencyContacts: [] });
    props.onOpenChange(false);
  };
  const unlock = (v: VaultRecord) => {
    setVault(v);
    setStage("open");
    props.onOpenChange(true);
    void loadLedger();
  };
  const decrypt = async () => {
    setBusy(true);
    try {
      const r = ((await withStepUp(() => data.api.admin.vault.read(p.id))) ?? {}) as Rec;
      append("viewed", "vault decrypted");
      unlock({
        medical: typeof r.medical === "string" ? r.medical : null,
        emergencyContacts: Array.isArray(r.emergencyContacts) ? (r.emergencyContacts as VaultRecord["emergencyContacts"]) : [],
      });
      showNotice(cloud ? "Vault decrypted" : "Vault decrypted — access written to ledger");
    } catch (e) {
      if (e instanceof ServerHttpError && e.status === 404) {
        append("viewed", "opened empty vault");
        unlock({ medical: null, emergencyContacts: [] });
        showNotice(cloud ? "Vault opened — no record on file yet" : "Vault opened — no record on file yet (access logged)");
      } else showNotice("Vault read failed");
    } finally {
      setBusy(false);
    }
  };
  const saveVault = async () => {
    const medical = draft.medical.trim() || null;
    const contacts = draft.contacts.filter((c) => c.name.trim()).map((c) => ({ name: c.name.trim(), relationship: c.relationship.trim(), phone: c.phone.trim() }));
    try {
      await data.api.admin.updateTalent(p.id, { medical, emergencyContacts: contacts.length ? contacts : null });
      setVault({ medical, emergencyContacts: contacts });
      setStage("open");
      showNotice("Vault updated");
    } catch {
      showNotice("Save failed");
    }
  };

  if (stage === "locked") {
    return (
      <div className="studioadmin-vault">
        <h3>Secure Vault</h3>
        <p>Medical accommodations log and emergency contacts. Requires admin verification to view.</p>
        <button type="button" className="btn btn--primary" onClick={() => setStage("confirm")}>
          Unlock vault
        </button>
      </div>
    );
  }
  if (stage === "confirm") {
    return (
      <div className="studioadmin-vault">
        <span className="studioadmin-badge studioadmin-badge--giga">GIGA</span>
        <h3>Confirm restricted access</h3>
        <p>
          You are about to view {first}'s medical and emergency-contact records.
          {!cloud && " This access is recorded in the immutable vault ledger."}
        </p>
        <div className="dialog__actions">
          <button
            type="button"
            className="btn"
            onClick={() => {
              append("denied", "unlock cancelled");
              lock();
            }}
          >
            Cancel
          </button>
          <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void decrypt()}>
            Verify & decrypt
          </button>
        </div>
      </div>
    );
  }
  if (stage === "edit") {
    return (
      <div className="studioadmin-vault">
        <label className="studioadmin-field">
          <span>Medical conditions / accommodations</span>
          <textarea value={draft.medical} onChange={(e) => setDraft({ ...draft, medical: e.target.value })} />
        </label>
        {draft.contacts.map((c, i) => (
          <div key={i} className="studioadmin-form__contact">
            {(["name", "relationship", "phone"] as const).map((k) => (
              <input
                key={k}
                aria-label={`Contact ${i + 1} ${k}`}
                placeholder={k}
                value={c[k]}
                onChange={(e) => setDraft({ ...draft, contacts: draft.contacts.map((x, j) => (j === i ? { ...x, [k]: e.target.value } : x)) })}
              />
            ))}
          </div>
        ))}
        <button type="button" className="btn btn--link" onClick={() => setDraft({ ...draft, contacts: [...draft.contacts, { name: "", relationship: "", phone: "" }] })}>
          Add contact
        </button>
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={() => setStage("open")}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" onClick={() => void saveVault()}>
            Save vault
          </button>
        </div>
      </div>
    );
  }
  const contactLabel = (i: number) => (i === 0 ? "Primary contact" : i === 1 ? "Backup contact" : `Contact ${i + 1}`);
  return (
    <div className="studioadmin-vault">
      <div className="studioadmin-vault__banner">
        {cloud ? "Restricted · auto-relocks on close" : "Restricted · viewing is logged · auto-relocks on close"}
        {!cloud && (
          <button
            type="button"
            className="btn"
            onClick={() => {
              setDraft({
                medical: vault.medical ?? "",
                contacts: vault.emergencyContacts.map((c) => ({ name: c.name ?? "", relationship: c.relationship ?? "", phone: c.phone ?? "" })),
              });
              setStage("edit");
            }}
          >
            Edit
          </button>
        )}
        <button
          type="button"
          className="btn"
          onClick={() => {
            append("relocked", "manual relock");
            lock();
          }}
        >
          Relock now
        </button>
      </div>
      <h4>Medical conditions / accommodations</h4>
      <p>{vault.medical || "None recorded."}</p>
      <h4>Emergency contacts</h4>
      <ul>
        {vault.emergencyContacts.map((c, i) => (
          <li key={i} className="studioadmin-vault__contact">
            <strong>{contactLabel(i)}</strong> {[c.name, c.relationship, c.phone].filter(Boolean).join(" · ")}
          </li>
        ))}
      </ul>
      {!cloud && (
        <>
          <h4>Access history</h4>
          <ul>
            {ledger.map((l) => (
              <li key={l.id}>
                {l.action} {l.actor} {formatDateTime(l.at)}
              </li>
            ))}
          </ul>
        </>
      )}
      <small>{displayName(p)}'s vault · admin-lane</small>
    </div>
  );
}
