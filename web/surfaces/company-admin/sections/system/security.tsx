// The company server's security: what happened to sessions and the secure
// vault, the server's security controls, and two-step sign-in for the
// people who need it. A failed audit list is shown as a failure, never as
// an empty list.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { formatDateTime } from "../../../../sdk/kit/dates";
import { Dialog } from "../../../../sdk/kit/aria";
import { showNotice } from "../../../../shell/notice";
import { deliverBlob } from "../../../../shell/transfers";
import { displayName, firstName, FUNCTION_ROLES, messageOf, ROLES_UNAVAILABLE, useAdminData, type Person } from "../../data";
import { Badge, SectionHeader } from "../../parts";

type Rec = Record<string, unknown>;
type View = "overview" | "controls" | "twostep";
const VIEWS: { id: View; label: string }[] = [
  { id: "overview", label: "Overview" },
  { id: "controls", label: "Controls" },
  { id: "twostep", label: "Two-step sign-in" },
];

export function SecuritySection() {
  const [view, setView] = useState<View>("overview");
  return (
    <section aria-label="Security">
      <SectionHeader eyebrow="System · Security" title="Security, Presence & Compliance" />
      <div role="tablist" aria-label="Security views" className="studioadmin__tabs">
        {VIEWS.map((v) => (
          <button key={v.id} type="button" role="tab" aria-selected={view === v.id} className="studioadmin__tab" onClick={() => setView(v.id)}>
            {v.label}
          </button>
        ))}
      </div>
      {view === "overview" && <Overview />}
      {view === "controls" && <Controls />}
      {view === "twostep" && <TwoStep />}
    </section>
  );
}

const list = (v: unknown): Rec[] => (Array.isArray(v) ? v.filter((x): x is Rec => !!x && typeof x === "object") : []);
const text = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));
function when(v: unknown): string {
  const t = typeof v === "number" ? v : Date.parse(text(v));
  return Number.isFinite(t) ? formatDateTime(t) : text(v);
}

type Loaded = { state: "loading" } | { state: "failed" } | { state: "ready"; rows: Rec[] };

function Overview() {
  const { api } = useAdminData();
  const [sessions, setSessions] = useState<Loaded>({ state: "loading" });
  const [ledger, setLedger] = useState<Loaded>({ state: "loading" });
  const load = useCallback(() => {
    api.admin.security.sessions.list().then(
      (v) => setSessions({ state: "ready", rows: list(v) }),
      () => setSessions({ state: "failed" }),
    );
    api.admin.vault.ledger.list().then(
      (v) => setLedger({ state: "ready", rows: list(v) }),
      () => setLedger({ state: "failed" }),
    );
  }, [api]);
  useEffect(() => {
    load();
    window.addEventListener("focus", load);
    return () => window.removeEventListener("focus", load);
  }, [load]);

  return (
    <div className="chips-columns">
      <div className="studioadmin-card-plain" role="group" aria-label="Session lifecycle">
        <strong>Session lifecycle</strong>
        {sessions.state === "failed" && <p className="studioadmin-amber">Couldn't load session events — check the server connection.</p>}
        {sessions.state === "ready" && !sessions.rows.length && <p className="chips-muted">No session events recorded.</p>}
        {sessions.state === "ready" && sessions.rows.length > 0 && (
          <ul className="chips-events">
            {sessions.rows.map((e, i) => {
              const kind = text(e.kind);
              return (
                <li key={text(e.id) || i}>
                  <span className={`chips-kind chips-kind--${kind === "login" ? "accent" : kind === "failed" ? "danger" : "muted"}`}>{kind}</span>{" "}
                  <span>{text(e.username) || "—"}</span>
                  <small className="chips-muted">
                    {e.ip ? `${text(e.ip)} · ` : ""}
                    {when(e.at)}
                    {kind === "failed" && e.detail ? ` · ${text(e.detail)}` : ""}
                  </small>
                </li>
              );
            })}
          </ul>
        )}
      </div>
      <div className="studioadmin-card-plain" role="group" aria-label="Secure Vault access ledger">
        <strong>Secure Vault access ledger</strong> <Badge tone="giga">GIGA</Badge>
        <p className="chips-muted">Immutable — entries cannot be edited or removed, by design. Unlocks from this session append live.</p>
        {ledger.state === "failed" && (
          <p className="studioadmin-amber">
            Couldn't load the vault ledger — this is an audit surface, so treat a load failure as unknown, not empty. Check the server connection.
          </p>
        )}
        {ledger.state === "ready" && !ledger.rows.length && <p className="chips-muted">No vault access yet.</p>}
        {ledger.state === "ready" && ledger.rows.length > 0 && (
          <ul className="chips-events">
            {ledger.rows.map((e, i) => {
              const action = text(e.action);
              return (
                <li key={text(e.id) || i}>
                  <span className={`chips-kind chips-kind--${action === "viewed" || action === "relocked" ? "info" : "danger"}`}>{action}</span>{" "}
                  <span>
                    {text(e.actor)} → {text(e.target)}
                    {e.detail ? ` · ${typeof e.detail === "string" ? e.detail : JSON.stringify(e.detail)}` : ""}
                  </span>
                  <small className="chips-muted">{when(e.at)}</small>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}

interface ControlValues {
  sessionTimeoutMins: number;
  logRetentionDays: number;
  nightlyBackup: boolean;
  webhookUrl: string;
}
const DEFAULTS: ControlValues = { sessionTimeoutMins: 30, logRetentionDays: 90, nightlyBackup: false, webhookUrl: "" };
const TIMEOUTS = [
  [15, "15m"],
  [30, "30m"],
  [60, "1h"],
  [240, "4h"],
] as const;
const RETENTION = [
  [30, "30d", "30 days"],
  [90, "90d", "90 days"],
  [365, "1y", "1 year"],
  [36500, "∞", "Forever"],
] as const;

// The controls the answer holds, over the defaults; `suspiciousAlerts` and
// `weeklyDigest` have no control here and are never sent.
export function readControls(v: unknown): ControlValues {
  const r = v && typeof v === "object" ? (v as Rec) : {};
  const num = (x: unknown, d: number) => (typeof x === "number" && Number.isFinite(x) ? x : d);
  return {
    sessionTimeoutMins: num(r.sessionTimeoutMins, DEFAULTS.sessionTimeoutMins),
    logRetentionDays: num(r.logRetentionDays, DEFAULTS.logRetentionDays),
    nightlyBackup: typeof r.nightlyBackup === "boolean" ? r.nightlyBackup : DEFAULTS.nightlyBackup,
    webhookUrl: typeof r.webhookUrl === "string" ? r.webhookUrl : DEFAULTS.webhookUrl,
  };
}

export const forcedLogoutText = (revoked: number) => `Forced logout · ${revoked} session${revoked === 1 ? "" : "s"} ended`;

function Controls() {
  const { api } = useAdminData();
  const [values, setValues] = useState<ControlValues>(DEFAULTS);
  const [webhook, setWebhook] = useState(DEFAULTS.webhookUrl);
  useEffect(() => {
    let live = true;
    api.admin.security.controls.get().then(
      (v) => {
        if (!live) return;
        const c = readControls(v);
        setValues(c);
        setWebhook(c.webhookUrl);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api]);

  const put = async <K extends keyof ControlValues>(field: K, value: ControlValues[K], success: string) => {
    setValues((v) => ({ ...v, [field]: value }));
    try {
      await api.admin.security.controls.put({ [field]: value });
      showNotice(success);
    } catch (e) {
      showNotice(messageOf(e, "Update failed"));
    }
  };
  const forceLogout = async () => {
    try {
      const r = (await api.admin.security.forceLogoutAll()) as Rec | undefined;
      showNotice(forcedLogoutText(Number(r?.revoked) || 0));
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
    }
  };
  const testAlert = async () => {
    try {
      const r = ((await api.admin.security.testWebhook()) ?? {}) as Rec;
      showNotice(r.ok === true ? "Test alert delivered" : r.error ? `Test failed: ${text(r.error)}` : "No webhook configured");
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
    }
  };
  const exportAll = async () => {
    try {
      const blob = await api.admin.security.export();
      deliverBlob(blob, { name: "company-export.json" });
      showNotice("Export bundle downloaded");
    } catch (e) {
      showNotice(messageOf(e, "Export failed"));
    }
  };

  return (
    <div className="chips-columns">
      <div className="studioadmin-card-plain" role="group" aria-label="Session controls">
        <strong>Session controls</strong>
        <Control label="Session timeout" hint="Idle sessions end after this window.">
          <div className="studioadmin-segmented" role="radiogroup" aria-label="Session timeout">
            {TIMEOUTS.map(([mins, label]) => (
              <button
                key={mins}
                type="button"
                role="radio"
                aria-checked={values.sessionTimeoutMins === mins}
                onClick={() => void put("sessionTimeoutMins", mins, "Session timeout updated")}
              >
                {label}
              </button>
            ))}
          </div>
        </Control>
        <Control label="Force logout" hint="Ends every active session on the server immediately, including this one.">
          <button type="button" className="btn btn--danger" onClick={() => void forceLogout()}>
            Force logout all sessions
          </button>
        </Control>
      </div>
      <div className="studioadmin-card-plain" role="group" aria-label="Audit & alerting">
        <strong>Audit &amp; alerting</strong>
        <Control label="Alert webhook" hint="POST security events to this endpoint.">
          <input
            type="url"
            aria-label="Alert webhook"
            placeholder="https://hooks.example.com/security"
            value={webhook}
            onChange={(e) => setWebhook(e.target.value)}
            onBlur={() => {
              if (webhook !== values.webhookUrl) void put("webhookUrl", webhook, "Webhook saved");
            }}
          />
          <button type="button" className="btn btn--small" disabled={!webhook.trim()} onClick={() => void testAlert()}>
            Send test alert
          </button>
        </Control>
      </div>
      <div className="studioadmin-card-plain" role="group" aria-label="Data controls">
        <strong>Data controls</strong>
        <Control label="Log retention" hint="How long audit logs are kept.">
          <div className="studioadmin-segmented" role="radiogroup" aria-label="Log retention">
            {RETENTION.map(([daysKept, label, long]) => (
              <button
                key={daysKept}
                type="button"
                role="radio"
                title={long}
                aria-label={long}
                aria-checked={values.logRetentionDays === daysKept}
                onClick={() => void put("logRetentionDays", daysKept, "Retention updated")}
              >
                {label}
              </button>
            ))}
          </div>
        </Control>
        <Control label="Nightly backup" hint="Automatic backup of stores + logs.">
          <input
            type="checkbox"
            role="switch"
            aria-label="Nightly backup"
            checked={values.nightlyBackup}
            onChange={(e) => void put("nightlyBackup", e.target.checked, "Backup updated")}
          />
        </Control>
        <Control label="Full data export" hint="Bundle rosters + logs + ledger (.json)">
          <button type="button" className="btn btn--small" onClick={() => void exportAll()}>
            Export .json
          </button>
        </Control>
      </div>
    </div>
  );
}

function Control(props: { label: string; hint: string; children: ReactNode }) {
  return (
    <div className="chips-control">
      <div>
        <div>{props.label}</div>
        <small className="chips-muted">{props.hint}</small>
      </div>
      <div className="chips-control__value">{props.children}</div>
    </div>
  );
}

// The function roles of a person that need two-step sign-in.
export function twoStepRoles(roles: string[]): string[] {
  return FUNCTION_ROLES.filter((r) => r.twoStep && roles.includes(r.id)).map((r) => r.label);
}

function TwoStep() {
  const data = useAdminData();
  const { roster, roles } = data;
  const [q, setQ] = useState("");
  const [confirm, setConfirm] = useState<Person | null>(null);
  const active = useMemo(() => roster.profiles.filter((p) => !p.disabled), [roster.profiles]);
  const needle = q.trim().toLowerCase();
  const shown = active
    .filter((p) => !needle || `${displayName(p)} ${p.id}`.toLowerCase().includes(needle))
    .sort((a, b) => displayName(a).localeCompare(displayName(b)));

  return (
    <div className="chips-columns">
      <div className="studioadmin-card-plain" role="group" aria-label="Two-step sign-in">
        <strong>Two-step sign-in</strong>
        <p>
          Payroll approvers, and anyone who moves money in Bookkeeping, must use two-step sign-in (an authenticator app code). Sensitive actions ask for
          a fresh code every 12 hours.
        </p>
        {!roles.live && <p className="studioadmin-note">{ROLES_UNAVAILABLE}</p>}
        <Control label="Grace window" hint="Days people who now need two-step get to set it up before sensitive actions require it.">
          {roles.live ? (
            <select
              aria-label="Grace window"
              value={roles.mfaGraceDays}
              onChange={(e) => {
                const n = Number(e.target.value);
                void data.setMfaPolicy({ mfaGraceDays: n }, `Grace window set to ${n} days`);
              }}
            >
              {[7, 14, 30].map((n) => (
                <option key={n} value={n}>
                  {n} days
                </option>
              ))}
            </select>
          ) : (
            <span>{roles.mfaGraceDays} days</span>
          )}
        </Control>
      </div>
      <div className="studioadmin-card-plain" role="group" aria-label="People">
        <strong>People</strong>
        <input type="search" aria-label="Find a person…" placeholder="Find a person…" value={q} onChange={(e) => setQ(e.target.value)} />
        {!active.length ? (
          <p className="chips-muted">No people on the roster yet.</p>
        ) : !shown.length ? (
          <p className="chips-muted">No one matches that search.</p>
        ) : (
          <ul className="chips-events" aria-label="Two-step status">
            {shown.map((p) => {
              const required = twoStepRoles(roles.functions.get(p.id) ?? []);
              const enrolled = roles.mfaByUser.get(p.id) === true;
              const canReset = roles.live && enrolled;
              return (
                <li key={p.id} aria-label={displayName(p)}>
                  <span>{displayName(p)}</span> <small className="chips-muted">{required.length ? `Required · ${required.join(", ")}` : "Optional"}</small>{" "}
                  <Badge tone={roles.live ? (enrolled ? undefined : "amber") : undefined}>
                    {roles.live ? (enrolled ? "Set up" : "Not set up") : "Status unavailable"}
                  </Badge>
                  <button
                    type="button"
                    className="btn btn--small"
                    disabled={!canReset}
                    title={canReset ? undefined : roles.live ? "Nothing to reset" : ROLES_UNAVAILABLE}
                    onClick={() => setConfirm(p)}
                  >
                    Reset two-step
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
      {confirm && (
        <Dialog isOpen isDismissable onOpenChange={(o) => !o && setConfirm(null)} aria-label="Reset two-step sign-in">
          <p>Reset {firstName(confirm)}'s two-step? They set it up again at next sign-in.</p>
          <div className="chips-dialog__actions">
            <button type="button" className="btn" onClick={() => setConfirm(null)}>
              Cancel
            </button>
            <button
              type="button"
              className="btn btn--danger"
              onClick={() => {
                const p = confirm;
                setConfirm(null);
                void data.resetMfa(p.id, `Two-step sign-in reset for ${displayName(p)}`);
              }}
            >
              Confirm — reset
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
