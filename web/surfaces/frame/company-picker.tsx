// The company picker above the hub: no company yet, or more than one and
// none chosen.
import { useEffect, useState } from "react";
import { friendlyError } from "../../shell/friendly-error";
import { signUpUrl as hostSignUpUrl } from "../../shell/host-config";
import { StepFrame } from "../../sdk/kit/step-frame";
import { cloudSession, type CompanyRow } from "../../shell/session";
import { useCloudSession } from "../../sdk/kit/use-store";

const roleLabels: Record<string, string> = { owner: "Owner", admin: "Admin", member: "Member", guest: "Guest" };

export function companyDetail(c: CompanyRow): string {
  const role = roleLabels[c.role] ?? c.role;
  const manager = c.role === "owner" || c.role === "admin";
  return manager && !c.setup_completed ? `${role} · Setup not finished` : role;
}
export const companyName = (c: CompanyRow) => (c.name.trim() ? c.name : c.slug);
export const companyInitial = (c: CompanyRow) => (companyName(c).trim().charAt(0) || "?").toUpperCase();

export function CompanyPicker({ signUpUrl: given }: { signUpUrl?: string }) {
  const s = useCloudSession();
  const [signUpUrl, setSignUpUrl] = useState(given);
  useEffect(() => {
    if (given) return;
    let live = true;
    void hostSignUpUrl().then((u) => live && setSignUpUrl(u));
    return () => {
      live = false;
    };
  }, [given]);
  const [opening, setOpening] = useState<string | null>(null);
  const [banner, setBanner] = useState<string | null>(null);
  const list = s.companies ?? [];
  const step = list.length === 0 ? "Create a company" : "Choose a company";

  async function pick(orgId: string) {
    setOpening(orgId);
    setBanner(null);
    try {
      await cloudSession.selectCompany(orgId);
    } catch (e) {
      setBanner(friendlyError(e));
    } finally {
      setOpening(null);
    }
  }

  return (
    <StepFrame
      railLabel="Your companies"
      listLabel="Your companies"
      steps={[{ key: "pick", label: step, state: "active" }]}
      stepKey={step}
      caption={`Signed in as ${s.email}.`}
    >
      <div className="signin__kicker">YOUR COMPANIES</div>
      {banner && (
        <div className="signin__banner" role="alert">
          {banner}
        </div>
      )}
      {list.length === 0 ? (
        <>
          <h1>You're not in a company yet</h1>
          <p>
            Create your company on our website, or ask your admin for an invite. Then come back and you'll go straight in.
          </p>
          {signUpUrl && (
            <a className="btn btn--primary" href={signUpUrl} target="_blank" rel="noopener noreferrer">
              Create a company
            </a>
          )}
          <button type="button" className="btn" onClick={() => void cloudSession.refreshCompanies()}>
            I've created one — check again
          </button>
        </>
      ) : (
        <>
          <h1>Which company?</h1>
          <p>
            You belong to more than one company. Pick the one to open. You can switch any time from your picture at the
            foot of the sidebar.
          </p>
          <div className="picker__list">
            {list.map((c) => (
              <button
                key={c.org_id}
                type="button"
                className="picker__company"
                disabled={opening !== null}
                onClick={() => void pick(c.org_id)}
                data-usage="picker.company"
              >
                <span className="picker__initial" aria-hidden="true">
                  {companyInitial(c)}
                </span>
                <span className="picker__name">{companyName(c)}</span>
                <span className="picker__detail">
                  {companyDetail(c)}
                  {opening === c.org_id ? " · opening…" : ""}
                </span>
              </button>
            ))}
          </div>
        </>
      )}
      <button type="button" className="btn btn--link" onClick={() => void cloudSession.signOutCloud()}>
        Sign out
      </button>
    </StepFrame>
  );
}
