// The update checker's schedule in the main window and what a downloaded
// update announces.
import {
  checkEveryMillis,
  engineUpdateCommands,
  firstCheckDelay,
  UpdateChecker,
  type AvailableUpdate,
} from "../../shell/app-update";
import { api } from "../../shell/engine-api";
import { hasEngine } from "../../shell/engine";
import { showNotice } from "../../shell/notice";

let permission: Promise<boolean> | null = null;
const permitted = () => (permission ??= api.notification.permitted().then((v) => v === true, () => false));

// Hooks that later parts of the page (the notification list) fill in.
const announceHooks = new Set<(u: AvailableUpdate) => void>();
export function onUpdateAnnounced(h: (u: AvailableUpdate) => void): () => void {
  announceHooks.add(h);
  return () => announceHooks.delete(h);
}

function announce(u: AvailableUpdate) {
  showNotice(`Tovel ${u.version} downloaded — restart to install`);
  if (!document.hasFocus()) {
    void permitted().then((ok) => {
      if (ok) void api.notification.notify("Tovel update ready", `Version ${u.version} — restart to install.`).catch(() => {});
    });
  }
  for (const h of Array.from(announceHooks)) h(u);
}

export const checker = new UpdateChecker(engineUpdateCommands, announce);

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
