// The screens that replace the hub when the account says no: blocked on
// every device, or no longer in the active company.
import { Suspense, useEffect, useRef, useState } from "react";
import { accountState, blockedNotice, companyUnavailable, readAccountState } from "../../shell/account-state";
import { switchCompany } from "../../shell/company-switch";
import { cloud } from "../../shell/cloud";
import { friendlyError } from "../../shell/friendly-error";
import { cloudSession } from "../../shell/session";
import { fetchPayslip, listPayslips, payslipFileName, payslipHtml } from "../../shell/payslips";
import { deliverBlob } from "../../shell/transfers";
import { companyName } from "./company-picker";
import { useCell, useCloudSession } from "../../sdk/kit/use-store";
import { useKeepFocus } from "../../sdk/kit/keep-focus";
import { SupportDialog } from "./surfaces";

function Support({ email }: { email: string | null }) {
  if (!email) return null;
  return (
    <p>
      Support: <a href={`mailto:${email}`} target="_blank" rel="noopener noreferrer">{email}</a>
    </p>
  );
}

export function BlockedScreen() {
  const notice = useCell(blockedNotice);
  if (!notice) return null;
  return (
    <div className="overlay overlay--top" role="alertdialog" aria-modal="true" aria-labelledby="blocked-title">
      <div className="dialog">
        <div className="signin__kicker">SIGNED OUT</div>
        <h2 id="blocked-title">Your account has been blocked</h2>
        <p>You've been signed out of Tovel on every device. If you think this is a mistake, contact support.</p>
        <Support email={notice.supportEmail} />
        <div className="dialog__actions">
          <button type="button" className="btn btn--primary" onClick={() => blockedNotice.set(null)}>
            OK
          </button>
        </div>
      </div>
    </div>
  );
}

export function useCompanyUnavailable() {
  useCell(accountState);
  useCloudSession();
  return companyUnavailable();
}

function Payslips({ orgId, company }: { orgId: string; company: string }) {
  const [list, setList] = useState<Record<string, unknown>[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [saving, setSaving] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    listPayslips(orgId).then(
      (l) => live && setList(l),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [orgId]);
  if (failed) return <p>Couldn't load your payslips. Try again in a moment.</p>;
  if (!list) return <p>Loading your payslips…</p>;
  if (list.length === 0) return <p>No payslips have been sent to you.</p>;
  return (
    <ul className="payslips">
      {list.map((p) => {
        const id = String(p.id ?? "");
        return (
          <li key={id}>
            <span>{String(p.label ?? p.payDate ?? id)}</span>{" "}
            <button
              type="button"
              className="btn btn--link"
              disabled={saving === id}
              onClick={async () => {
                setSaving(id);
                try {
                  const full = await fetchPayslip(orgId, id);
                  if (full) {
                    deliverBlob(new Blob([payslipHtml(company, full)], { type: "text/html" }), { mode: "save" }, payslipFileName(full));
                  }
                } catch {
                  setFailed(true);
                } finally {
                  setSaving(null);
                }
              }}
            >
              {saving === id ? "Saving…" : "Download"}
            </button>
          </li>
        );
      })}
    </ul>
  );
}

export function CompanyUnavailableScreen({ company }: { company: NonNullable<ReturnType<typeof companyUnavailable>> }) {
  const s = useCloudSession();
  const state = useCell(accountState);
  const [busy, setBusy] = useState(false);
  const [showPayslips, setShowPayslips] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [contact, setContact] = useState(false);
  const others = (s.companies ?? []).filter((c) => c.org_id !== company.orgId && c.role !== "alumni");
  const box = useRef<HTMLDivElement | null>(null);
  useKeepFocus(box);

  async function records() {
    setBusy(true);
    setError(null);
    try {
      const answer = await cloud.rpc("my_self_service", { p_org: company.orgId });
      deliverBlob(new Blob([JSON.stringify(answer, null, 2)], { type: "application/json" }), { mode: "save" }, `${company.slug || "company"}-my-records.json`);
    } catch (e) {
      setError(friendlyError(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="overlay" role="dialog" aria-modal="true" aria-labelledby="left-title" ref={box}>
      <div className="dialog">
        <div className="signin__kicker">ACCESS ENDED</div>
        <h2 id="left-title">You've left {company.name || company.slug}</h2>
        <p>
          Your access to the company's workspace has ended. You can still download your own payslips and records here for a while.
        </p>
        <Support email={state?.state.supportEmail ?? null} />
        {error && (
          <div className="signin__banner" role="alert">
            {error}
          </div>
        )}
        <button type="button" className="btn" onClick={() => setShowPayslips(!showPayslips)}>
          {showPayslips ? "Hide my payslips" : "My payslips"}
        </button>
        {showPayslips && <Payslips orgId={company.orgId} company={company.name || company.slug} />}
        <button type="button" className="btn" disabled={busy} onClick={() => void records()}>
          {busy ? "Preparing…" : "Download my records"}
        </button>
        <button type="button" className="btn" onClick={() => setContact(true)}>
          Contact support
        </button>
        {contact && (
          <Suspense fallback={null}>
            <SupportDialog mode="contact" companyId={company.orgId} onClose={() => setContact(false)} />
          </Suspense>
        )}
        {others.length > 0 && (
          <div role="group" aria-label="YOUR OTHER COMPANIES">
            <div className="signin__kicker">YOUR OTHER COMPANIES</div>
            {others.map((c) => (
              <button
                type="button"
                key={c.org_id}
                className="picker__company"
                onClick={() => switchCompany(c.org_id).catch((e) => setError(friendlyError(e)))}
              >
                <span className="picker__name">{companyName(c)}</span>
              </button>
            ))}
          </div>
        )}
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={() => void readAccountState()}>
            Check again
          </button>
          <button type="button" className="btn" onClick={() => void cloudSession.signOutCloud()}>
            Sign out
          </button>
        </div>
      </div>
    </div>
  );
}
