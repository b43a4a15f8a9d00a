// Start-up in order: the move to the cloud sign-in and the address hand-off
// before anything renders, then the root, then the background pushes.
import { createRoot } from "react-dom/client";
import { startAccountState } from "../../shell/account-state";
import { cloud } from "../../shell/cloud";
import { cloudSession } from "../../shell/session";
import { startDeviceSecondFactor } from "../../shell/step-up";
import { startAppBridge } from "../../sdk/app-bridge";
import { startCatalogue, syncCatalogue } from "../../sdk/catalogue";
import { startNotifications, streamWillOpen } from "../../sdk/notifications";
import { chipWindowParams } from "../../sdk/chip-window";
import { startChips } from "../../sdk/chips";
import { installSdk } from "../../sdk/sdk";
import { startSignOutWatch } from "../../shell/signed-out";
import { adoptSnapshotServerUrl, moveFromStudio, startAgentCompanyPush, startSessionPush, takeHandOff } from "../../shell/startup";
import { refreshIntro } from "./intro";
import { startPrefSync } from "../../shell/pref-sync";
import { App } from "./app";
import { ChipWindowPage } from "./chip-window-page";
import { startNetGate } from "../../shell/net-gate";
import { startAppearance } from "../services/appearance";
import { startUpdateChecker } from "../services/app-update";
import { startErrorReports } from "../services/error-reports";
import { startUsage } from "../services/usage";
import { startPressWatch } from "../../shell/genie-request";
import { startWheelRouting } from "./scroll-region";
import { HomeSurface, SignInScreen } from "./surfaces";
import { hasDataServer } from "../../shell/server-client";
import { loadKit } from "../../sdk/kit-loader";
import { prepareDateFormats } from "../../sdk/kit/dates";
import "./shell.css";

export function mountShell(root: HTMLElement) {
  moveFromStudio();
  refreshIntro();
  startPrefSync();
  takeHandOff();
  // With a session the hub opens on Home: its code is asked for before the
  // rest of the start-up work below.
  const chipWindow = chipWindowParams(window.__tovelPluginWin, location.search);
  const toHome = !chipWindow && hasDataServer();
  // Without one it most likely opens on the sign-in screen, whose code is
  // small; in both cases the first render waits for that code.
  const first = chipWindow ? null : toHome ? HomeSurface : SignInScreen;
  first?.preload();
  installSdk();
  startAppearance();
  startErrorReports();
  startPressWatch();
  startWheelRouting();
  const start = () => {
    createRoot(root).render(chipWindow ? <ChipWindowPage params={chipWindow} /> : <App />);
    startBackground(chipWindow);
  };
  // The root renders once the first screen's code is in, and for Home its
  // first reads (the page's splash shows meanwhile, at most a second):
  // Home's code starts Home's reads as it loads, so they go out before the
  // hub's first render rather than after it, Home renders once with them,
  // and a screen whose code is in renders at once, never behind a fallback
  // (which React would hold for its 300 ms).
  if (!first) return start();
  let started = false;
  const once = () => {
    if (started) return;
    started = true;
    start();
  };
  first.ready().then(once, once);
  setTimeout(once, 1000);
}

function startBackground(chipWindow: ReturnType<typeof chipWindowParams>) {
  startChips();
  void adoptSnapshotServerUrl();
  startSessionPush();
  startNetGate();
  // Chips wait for the kit themselves; without any it comes once the page
  // is idle, so that TovelSDK.ui is whole soon after start.
  if (typeof requestIdleCallback === "function") requestIdleCallback(() => void loadKit(), { timeout: 5000 });
  else setTimeout(() => void loadKit(), 2000);
  // The first date format made in a page loads the locale data, tens of
  // milliseconds: the first screen needs none, so it loads once that screen
  // is up and the page is idle, before a surface writes a date.
  setTimeout(() => {
    if (typeof requestIdleCallback === "function") requestIdleCallback(prepareDateFormats, { timeout: 2000 });
    else prepareDateFormats();
  }, 1000);
  if (chipWindow) return startUsage(chipWindow.plugin || undefined);
  startAppBridge();
  startAccountState();
  startDeviceSecondFactor(cloudSession, cloud as unknown as Parameters<typeof startDeviceSecondFactor>[1]);
  startCatalogue({ streamOpens: streamWillOpen() });
  startNotifications({ syncCatalogue: () => void syncCatalogue() });
  startAgentCompanyPush();
  startSignOutWatch();
  startUpdateChecker();
  startUsage();
}
