// What a sign-out leaves on this device: once the person goes from signed
// in to signed out in the desktop program, the page's stored data goes
// (appearance survives), the back end wipes its own, and the page reloads.
import { api } from "./engine-api";
import { hasEngine } from "./engine";
import { isLoggedIn, onLogin, onLogout, signOut as endTeamSession } from "./server-client";
import { cloudSession } from "./session";
import { cell } from "./cells";
import { blockedNotice } from "./account-state";

// A removal of the device's data under way, done, or failed: while it is
// set the frame keeps the hub (and the removal dialog) on screen although
// the sessions have ended. The dialog clears a failure when it closes.
export const deviceRemoval = cell<"removing" | "removed" | "failed" | null>(null);

const keepPrefix = "tovel.metro.";

function clearLocal(keep: (key: string) => boolean) {
  try {
    const doomed: string[] = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k !== null && !keep(k)) doomed.push(k);
    }
    for (const k of doomed) localStorage.removeItem(k);
  } catch {
    // blocked storage
  }
  try {
    sessionStorage.clear();
  } catch {
    // blocked storage
  }
}

async function clearDatabases() {
  try {
    const list = (await indexedDB.databases?.()) ?? [];
    await Promise.all(
      list.map(
        (db) =>
          new Promise<void>((resolve) => {
            if (!db.name) return resolve();
            const t = setTimeout(resolve, 1500);
            const r = indexedDB.deleteDatabase(db.name);
            r.onsuccess = r.onerror = r.onblocked = () => {
              clearTimeout(t);
              resolve();
            };
          }),
      ),
    );
  } catch {
    // no database listing here
  }
  try {
    if (typeof caches !== "undefined") for (const k of await caches.keys()) await caches.delete(k);
  } catch {
    // no cache storage here
  }
}

let wiping = false;
export async function signOutWipe(reload: () => void = () => location.reload()): Promise<void> {
  if (wiping) return;
  wiping = true;
  try {
    clearLocal((k) => k.startsWith(keepPrefix));
    await clearDatabases();
    await api.localData.signOutWipe().catch(() => {});
    reload();
  } finally {
    wiping = false;
  }
}

const signedIn = () => cloudSession.current().status === "signedIn" || isLoggedIn();

export function startSignOutWatch(): () => void {
  if (!hasEngine()) return () => {};
  let was = signedIn();
  // A blocked person is signed out and must read why: the data still goes,
  // but the page reloads only once they have closed the blocked screen.
  let reloadAfterNotice = false;
  const check = () => {
    const now = signedIn();
    if (was && !now) {
      if (blockedNotice.get()) void signOutWipe(() => (reloadAfterNotice = true));
      else void signOutWipe();
    }
    was = now;
  };
  const offNotice = blockedNotice.subscribe((n) => {
    if (n === null && reloadAfterNotice) {
      reloadAfterNotice = false;
      location.reload();
    }
  });
  const offs = [cloudSession.subscribe(check), onLogin(check), onLogout(check), offNotice];
  return () => offs.forEach((f) => f());
}

// Ends both sessions, clears everything the page stored (appearance too)
// and asks the back end to remove the rest; it quits shortly after
// answering. Should the program still run `reloadAfterMs` later, the page
// reloads so that it does not stay on a signed-out screen.
export async function removeFromDevice(options: { reloadAfterMs?: number } = {}): Promise<unknown> {
  if (!hasEngine()) throw new Error("Removing local data needs the desktop app");
  // The sign-outs below must not start the ordinary wipe, whose reload
  // would cut the removal short.
  wiping = true;
  deviceRemoval.set("removing");
  let answer: unknown;
  try {
    void endTeamSession().catch(() => {});
    await cloudSession.signOutCloud().catch(() => {});
    clearLocal(() => false);
    await clearDatabases();
    // The back end moves only an installed AppImage to the trash.
    answer = await api.localData.removeDevice(true);
    deviceRemoval.set("removed");
  } catch (e) {
    deviceRemoval.set("failed");
    throw e;
  } finally {
    wiping = false;
  }
  setTimeout(() => location.reload(), options.reloadAfterMs ?? 0);
  return answer;
}
