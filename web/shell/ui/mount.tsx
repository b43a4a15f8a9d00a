// Start-up in order: the move to the cloud sign-in and the address hand-off
// before anything renders, then the root, then the background pushes.
import { createRoot } from "react-dom/client";
import { startAccountState } from "../account-state";
import { cloud } from "../cloud";
import { cloudSession } from "../session";
import { startDeviceSecondFactor } from "../step-up";
import { startAppBridge } from "../app-bridge";
import { startCatalogue } from "../catalogue";
import { chipWindowParams } from "../chip-window";
import { startChips } from "../chips";
import { installSdk } from "../sdk";
import { startSignOutWatch } from "../signed-out";
import { adoptSnapshotServerUrl, moveFromStudio, startAgentCompanyPush, startSessionPush, takeHandOff } from "../startup";
import { refreshIntro } from "../intro";
import { startPrefSync } from "../pref-sync";
import { App } from "./app";
import { ChipWindowPage } from "./chip-window-page";
import "./shell.css";

export function mountShell(root: HTMLElement) {
  moveFromStudio();
  refreshIntro();
  startPrefSync();
  takeHandOff();
  installSdk();
  const chipWindow = chipWindowParams(window.__tovelPluginWin, location.search);
  createRoot(root).render(chipWindow ? <ChipWindowPage params={chipWindow} /> : <App />);
  startChips();
  void adoptSnapshotServerUrl();
  startSessionPush();
  if (chipWindow) return;
  startAppBridge();
  startAccountState();
  startDeviceSecondFactor(cloudSession, cloud as unknown as Parameters<typeof startDeviceSecondFactor>[1]);
  startCatalogue();
  startAgentCompanyPush();
  startSignOutWatch();
}
