// Start-up in order: the move to the cloud sign-in and the address hand-off
// before anything renders, then the root, then the background pushes.
import { createRoot } from "react-dom/client";
import { startSignOutWatch } from "../signed-out";
import { moveFromStudio, startAgentCompanyPush, startSessionPush, takeHandOff } from "../startup";
import { App } from "./app";
import "./shell.css";

export function mountShell(root: HTMLElement) {
  moveFromStudio();
  takeHandOff();
  createRoot(root).render(<App />);
  startSessionPush();
  startAgentCompanyPush();
  startSignOutWatch();
}
