// What a sign-out leaves on this device: once the person goes from signed
// in to signed out in the desktop program, the page's stored data goes
// (appearance survives), the back end wipes its own, and the page reloads.
import { api } from "./engine-api";
import { hasEngine } from "./engine";
import { isLoggedIn, onLogin, onLogout, signOut as endTeamSession } from "./server-client";
import { cloudSession } from "./session";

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
  const check = () => {
    const now = signedIn();
    if (was && !now) void signOutWipe();
    was = now;
  };
  const offs = [cloudSession.subscribe(check), onLogin(check), onLogout(check)];
  return () => offs.forEach((f) => f());
}

export async function removeFromDevice(): Promise<void> {
  if (!hasEngine()) throw new Error("Removing local data needs the desktop app");
  // The sign-outs below must not start the ordinary wipe, whose reload
  // would cut the removal short.
  wiping = true;
  try {
    void endTeamSession().catch(() => {});
    await cloudSession.signOutCloud().catch(() => {});
    clearLocal(() => false);
    await clearDatabases();
    // The back end moves only an installed AppImage to the trash.
    await api.localData.removeDevice(true);
  } finally {
    wiping = false;
  }
  location.reload();
}
