// Company Admin, opened as the shell's own module "studioadmin": who may
// enter, the pivots and sub-sections of the current mode, deep links, and
// the shared data every section reads.
import { Suspense, useCallback, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { passesAdminGate } from "../../sdk/chips";
import { onOpenRoute } from "../../sdk/chip-routes";
import { sessionStore } from "../../sdk/hand-off";
import { COMPANY_ADMIN_MODULE } from "../../sdk/navigation";
import { ErrorBoundary } from "../../sdk/kit/error-boundary";
import { SurfaceSignInGate } from "../../sdk/kit/surface-gate";
import { cloudSession } from "../../shell/session";
import { currentUser, isCloudMode, isLoggedIn, onLogin, onLogout, onRoleChange, signOut } from "../../shell/server-client";
import { AdminDataProvider, AdminViewContext, pivotsFor, resolveView, useAdminData, type Mode, type View } from "./data";
import { PeopleSection } from "./people";
import { RolesSection } from "./roles";
import { ChipsSection } from "./sections/chips";
import { CompanyDetailsSection } from "./sections/company-details";
import { SkillsSection } from "./sections/skills";
import { SystemSection } from "./sections/system";
import { TeamsSection } from "./sections/teams";
import "./company-admin.css";

export const INITIAL_VIEW_KEY = "studioadmin.initialView";

interface Access {
  signedIn: boolean;
  admin: boolean;
  mode: Mode;
  user: string;
  // The active cloud company: another company is another roster.
  org: string | null;
}
function readAccess(): Access {
  const cloud = isCloudMode();
  return {
    signedIn: isLoggedIn() || cloud,
    admin: passesAdminGate(),
    mode: cloud ? "cloud" : "server",
    user: currentUser() ?? cloudSession.current().email ?? "",
    org: cloud ? (cloudSession.current().activeOrgId ?? null) : null,
  };
}
let accessSnapshot = readAccess();
const sameAccess = (a: Access, b: Access) =>
  a.signedIn === b.signedIn && a.admin === b.admin && a.mode === b.mode && a.user === b.user && a.org === b.org;
function subscribeAccess(notify: () => void) {
  const check = () => {
    const next = readAccess();
    if (!sameAccess(next, accessSnapshot)) {
      accessSnapshot = next;
      notify();
    }
  };
  const offs = [onLogin(check), onLogout(check), onRoleChange(check), cloudSession.subscribe(check)];
  window.addEventListener("focus", check);
  check();
  return () => {
    offs.forEach((f) => f());
    window.removeEventListener("focus", check);
  };
}
const useAccess = () => useSyncExternalStore(subscribeAccess, () => accessSnapshot);

export function CompanyAdmin(props: { route?: string }) {
  const access = useAccess();
  if (!access.signedIn) return <SurfaceSignInGate chip="Company Admin" />;
  if (!access.admin) return <AccessNotice user={access.user} mode={access.mode} />;
  // A change of mode, or of the cloud company, builds the view again from
  // scratch: nothing of the company before stays on screen.
  return (
    <AdminDataProvider key={`${access.mode}:${access.org ?? ""}`} mode={access.mode}>
      <Frame mode={access.mode} route={props.route} />
    </AdminDataProvider>
  );
}

function AccessNotice(props: { user: string; mode: Mode }) {
  const [busy, setBusy] = useState(false);
  const switchAccount = async () => {
    setBusy(true);
    try {
      if (props.mode === "cloud") await cloudSession.signOutCloud();
      else await signOut();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="studioadmin studioadmin--denied" role="region" aria-label="Company Admin">
      <p>Admin access required — you're signed in as {props.user} (member).</p>
      <button type="button" className="btn btn--link" disabled={busy} onClick={() => void switchAccount()}>
        Switch account
      </button>
    </div>
  );
}

function Frame(props: { mode: Mode; route?: string }) {
  const data = useAdminData();
  const pivots = useMemo(() => pivotsFor(props.mode), [props.mode]);
  const [view, setView] = useState<View>(() => {
    const wanted = sessionStore.take(INITIAL_VIEW_KEY) ?? props.route;
    return resolveView(wanted, props.mode) ?? { pivot: "people", section: "directory" };
  });
  // The last sub-section chosen in each pivot, while the view lives.
  const [last, setLast] = useState<Record<string, string>>({});

  const go = useCallback(
    (to: View | string) => {
      const next = typeof to === "string" ? resolveView(to, props.mode) : resolveView(`${to.pivot}/${to.section}`, props.mode);
      if (!next) return;
      setView(next);
      setLast((l) => ({ ...l, [next.pivot]: next.section }));
    },
    [props.mode],
  );

  // Later routes of the module (openTarget, module routes) move the view.
  useEffect(() => onOpenRoute(COMPANY_ADMIN_MODULE, (route) => go(route)), [go]);
  useEffect(
    () =>
      sessionStore.on(INITIAL_VIEW_KEY, () => {
        const v = sessionStore.take(INITIAL_VIEW_KEY);
        if (typeof v === "string") go(v);
      }),
    [go],
  );

  const pivot = pivots.find((p) => p.id === view.pivot) ?? pivots[0];
  const failed = [...(data.roster.error ? ["listProfiles"] : []), ...data.roster.warnings];
  const viewState = useMemo(() => ({ ...view, go }), [view, go]);

  return (
    <AdminViewContext.Provider value={viewState}>
      <div className="studioadmin">
        <nav className="studioadmin__pivots" aria-label="Company Admin">
          {pivots.map((p) => (
            <button
              key={p.id}
              type="button"
              className="studioadmin__pivot"
              aria-current={p.id === pivot.id ? "page" : undefined}
              data-usage={`studioadmin.pivot.${p.id}`}
              onClick={() => go({ pivot: p.id, section: last[p.id] ?? p.sections[0].id })}
            >
              {p.label}
            </button>
          ))}
        </nav>
        {pivot.sections.length > 1 && (
          <div className="studioadmin__tabs" role="tablist" aria-label={`${pivot.label} sections`}>
            {pivot.sections.map((s) => (
              <button
                key={s.id}
                type="button"
                role="tab"
                aria-selected={s.id === view.section}
                className="studioadmin__tab"
                onClick={() => go({ pivot: pivot.id, section: s.id })}
              >
                {s.label}
              </button>
            ))}
          </div>
        )}
        {failed.length > 0 && (
          <div className="studioadmin__notice" role="alert">
            {`Couldn't load: ${failed.join(", ")}. Some data may be missing — retry, or check the server connection.`}
          </div>
        )}
        <ErrorBoundary label="Company Admin" resetKey={`${view.pivot}/${view.section}`}>
          <Suspense fallback={<div className="surface-loading" role="status" aria-label="Loading" />}>
            <div className="studioadmin__section">{sectionFor(view)}</div>
          </Suspense>
        </ErrorBoundary>
      </div>
    </AdminViewContext.Provider>
  );
}

function sectionFor(view: View): ReactNode {
  switch (view.pivot) {
    case "people":
      return <PeopleSection />;
    case "organisation":
      return view.section === "details" ? <CompanyDetailsSection /> : <TeamsSection />;
    case "roles":
      return <RolesSection />;
    case "skills":
      return <SkillsSection />;
    case "chips":
      return <ChipsSection />;
    default:
      return <SystemSection />;
  }
}
