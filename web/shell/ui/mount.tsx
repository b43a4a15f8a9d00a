// Start-up in order: the move to the cloud sign-in and the address hand-off
// before anything renders, then the root, then the background pushes.
import { createRoot } from "react-dom/client";
import { startChips } from "../chips";
import { installSdk } from "../sdk";
import { startSignOutWatch } from "../signed-out";
import { moveFromStudio, startAgentCompanyPush, startSessionPush, takeHandOff } from "../startup";
import { App } from "./app";
import "./shell.css";

export function mountShell(root: HTMLElement) {
  moveFromStudio();
  takeHandOff();
  installSdk();
  createRoot(root).render(<App />);
  startChips();
  startSessionPush();
  startAgentCompanyPush();
  startSignOutWatch();
}
