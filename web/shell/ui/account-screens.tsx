// The screens that replace the hub when the account says no: blocked on
// every device, or no longer in the active company.
import { useState } from "react";
import { accountState, blockedNotice, companyUnavailable, readAccountState } from "../account-state";
import { switchCompany } from "../company-switch";
import { cloud } from "../cloud";
import { friendlyError } from "../friendly-error";
import { cloudSession } from "../session";
import { deliverBlob } from "../transfers";
import { companyName } from "./company-picker";
import { useCell, useCloudSession } from "./use-store";

function Support({ email }: { email: string | null }) {
  if (!email) return null;
  return (
    <p>
      Support: <a href={`mailto:${email}`}>{email}</a>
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

export function CompanyUnavailableScreen({ company }: { company: NonNullable<ReturnType<typeof companyUnavailable>> }) {
  const s = useCloudSession();
  const state = useCell(accountState);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const others = (s.companies ?? []).filter((c) => c.org_id !== company.orgId && c.role !== "alumni");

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
    <div className="overlay" role="dialog" aria-modal="true" aria-labelledby="left-title">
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
        <button type="button" className="btn" disabled={busy} onClick={() => void records()}>
          {busy ? "Preparing…" : "Download my records"}
        </button>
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
