// The root: computes the gate from both sessions and shows the splash, the
// sign-in screen or the hub with its overlay.
import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import { switchingTo } from "../../shell/company-switch";
import { computeGate, type Gate } from "./gate";
import { introPending, markIntroSeen } from "./intro";
import { getKey, isLoggedIn, keys, onLogin, onLogout } from "../../shell/server-client";
import { previewAllChips, readKey, writeKey } from "../../shell/prefs";
import { cloudSession } from "../../shell/session";
import { BlockedScreen, CompanyUnavailableScreen, useCompanyUnavailable } from "./account-screens";
import { BridgeConfirm } from "./bridge-confirm";
import { CompanyPicker } from "./company-picker";
import { Hub } from "./hub";
import { CompanySetupOverlay, FirstRunOverlay, SignInScreen, StepUpDialog } from "./surfaces";
import { BusyPill, Toasts } from "./toasts";
import { useCell } from "../../sdk/kit/use-store";
import { updateState } from "../../shell/app-update";
import { RequiredUpdateScreen } from "./required-update";
import { glassTunerOpen } from "../../shell/appearance-store";
import { deviceRemoval } from "../../shell/signed-out";
import { stepUpRequest } from "../../shell/step-up";

const GlassTuner = lazy(() => import("../../sdk/kit/glass-tuner").then((m) => ({ default: m.GlassTuner })));

function currentGate(): Gate {
  const s = cloudSession.current();
  const row = s.companies?.find((c) => c.org_id === s.activeOrgId) ?? null;
  return computeGate({
    suppressed: previewAllChips(),
    nasAuthed: isLoggedIn(),
    mustChangePw: getKey(keys.mustChangePw) === "1",
    onboarded: readKey(onboardedKey()) === "1",
    cloudStatus: s.status,
    companyCount: s.companies ? s.companies.length : null,
    companyActive: !!s.activeOrgId,
    activeRole: row?.role ?? null,
    setupCompleted: row?.setup_completed ?? false,
    setupDeferred: s.setupDeferred,
    setupReopened: s.reopenStep !== null,
  });
}

const sameGate = (a: Gate, b: Gate) => a.kind === b.kind && a.overlay === b.overlay && a.passwordOnly === b.passwordOnly;

const onboardedKey = () => `tovel.onboarded.${getKey(keys.user) ?? "__anon__"}`;

function useGate(): [Gate, () => void] {
  const [gate, setGate] = useState(currentGate);
  const recompute = useCallback(() => setGate((g) => {
    const next = currentGate();
    return sameGate(g, next) ? g : next;
  }), []);
  useEffect(() => {
    // "Welcome tour" from Settings: the first run shows again.
    const reonboard = () => {
      writeKey(onboardedKey(), null);
      recompute();
    };
    const offs = [cloudSession.subscribe(recompute), onLogin(recompute), onLogout(recompute)];
    window.addEventListener("focus", recompute);
    document.addEventListener("visibilitychange", recompute);
    window.addEventListener("tovel:reonboard", reonboard);
    const timer = setInterval(recompute, 60000);
    cloudSession.start();
    recompute();
    return () => {
      offs.forEach((f) => f());
      window.removeEventListener("focus", recompute);
      document.removeEventListener("visibilitychange", recompute);
      window.removeEventListener("tovel:reonboard", reonboard);
      clearInterval(timer);
    };
  }, [recompute]);
  return [gate, recompute];
}

export function Splash() {
  return (
    <div className="tovel-splash" role="progressbar" aria-busy="true" aria-label="Starting Tovel">
      <div className="tovel-splash__mark">Tovel</div>
      <div className="tovel-splash__spinner" />
    </div>
  );
}

const LaunchIntro = lazy(() => import("./launch-intro"));

const removalGate: Gate = { kind: "hub", overlay: "none", passwordOnly: false };

export function App() {
  const removing = useCell(deviceRemoval) !== null;
  const [realGate, recomputeGate] = useGate();
  const gate = removing ? removalGate : realGate;
  const intro = useCell(introPending);
  const switching = useCell(switchingTo);
  const leftCompany = useCompanyUnavailable();
  const update = useCell(updateState).phase;
  const tuner = useCell(glassTunerOpen);
  // The dialog's code comes with the first request, not with the hub's
  // first render (which a lazy part still loading would make React redo).
  const stepUp = useCell(stepUpRequest) !== null;
  if (gate.kind === "hub" && (update === "ready" || update === "installing")) return <RequiredUpdateScreen />;
  if (gate.kind === "hub" && leftCompany) {
    // The screen offers the person's other companies: a switch from it
    // shows its splash, and a refused one its toast, as from the hub.
    return (
      <>
        <BlockedScreen />
        <CompanyUnavailableScreen company={leftCompany} />
        {/* The once-per-device code is asked here too: this screen still
            reaches the person's records and payslips. */}
        {stepUp && (
          <Suspense fallback={null}>
            <StepUpDialog />
          </Suspense>
        )}
        <Toasts />
        <SwitchSplash name={switching} />
      </>
    );
  }
  if (intro) {
    return (
      <>
        <BlockedScreen />
        <Suspense fallback={<Splash />}>
          <LaunchIntro onDone={markIntroSeen} />
        </Suspense>
      </>
    );
  }
  if (gate.kind === "splash") return <Splash />;
  if (gate.kind === "login") {
    return (
      <>
        <BlockedScreen />
        <Suspense fallback={<Splash />}>
          <SignInScreen hideCancel />
        </Suspense>
      </>
    );
  }
  // Step-up requests come from surfaces and chips, so only with the hub.
  return (
    <>
      <Hub />
      {gate.overlay === "companyPicker" && <CompanyPicker />}
      <Suspense fallback={null}>
        {gate.overlay === "firstRun" && <FirstRunOverlay passwordOnly={gate.passwordOnly} onFinish={recomputeGate} />}
        {gate.overlay === "companySetup" && <CompanySetupOverlay />}
      </Suspense>
      <BlockedScreen />
      {stepUp && (
        <Suspense fallback={null}>
          <StepUpDialog />
        </Suspense>
      )}
      <BridgeConfirm />
      <Toasts />
      <BusyPill />
      {tuner && (
        <Suspense fallback={null}>
          <GlassTuner />
        </Suspense>
      )}
      <SwitchSplash name={switching} />
    </>
  );
}

function SwitchSplash({ name }: { name: string | null }) {
  if (name === null) return null;
  return (
    <div className="switch-splash" role="status">
      Opening {name}…
    </div>
  );
}
