// The update checker's schedule in the main window and what a downloaded
// update announces.
import {
  checkEveryMillis,
  engineUpdateCommands,
  firstCheckDelay,
  setPageChecker,
  UpdateChecker,
  type AvailableUpdate,
} from "../../shell/app-update";
import { hasEngine } from "../../shell/engine";
import { showNotice } from "../../shell/notice";
import { add as addNotification, systemNotify } from "../../sdk/notifications";

// Hooks that later parts of the page (the notification list) fill in.
const announceHooks = new Set<(u: AvailableUpdate) => void>();
export function onUpdateAnnounced(h: (u: AvailableUpdate) => void): () => void {
  announceHooks.add(h);
  return () => announceHooks.delete(h);
}

function announce(u: AvailableUpdate) {
  showNotice(`Tovel ${u.version} downloaded — restart to install`);
  systemNotify("Tovel update ready", `Version ${u.version} — restart to install.`);
  // Dismissed once, this version's entry never comes back on this device.
  addNotification({
    id: `app-update-${u.version}`,
    title: `Tovel ${u.version} is ready`,
    body: "Restart to install.",
    target: { kind: "core", surface: "settings", route: "updates" },
  });
  for (const h of Array.from(announceHooks)) h(u);
}

export const checker = new UpdateChecker(engineUpdateCommands, announce);
setPageChecker(checker);

export const checkForUpdate = () => checker.check(true);
export const installUpdate = () => checker.install();

let started = false;
export function startUpdateChecker() {
  if (started || !hasEngine()) return;
  started = true;
  setTimeout(function tick() {
    void checker.check(false);
    setTimeout(tick, checkEveryMillis);
  }, firstCheckDelay());
}
