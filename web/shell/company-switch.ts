// Switching the active cloud company: chip windows of the old company close
// and the page starts again under the new one.
import { cell } from "./cells";
import { api } from "./engine-api";
import { hasEngine } from "./engine";
import { showNotice } from "./notice";
import { cloudSession } from "./session";

// The name shown on the switch splash while a switch runs.
export const switchingTo = cell<string | null>(null);

export async function closeChipWindows(): Promise<void> {
  if (!hasEngine()) return;
  try {
    const labels = await api.windows.list();
    await Promise.all(
      (Array.isArray(labels) ? labels : []).filter((l) => l.startsWith("pluginwin-")).map((l) => api.windows.close(l).catch(() => {})),
    );
  } catch {
    // no window list: nothing to close
  }
}

let switching = false;
export async function switchCompany(orgId: string, reload: () => void = () => location.reload()): Promise<void> {
  const s = cloudSession.current();
  if (s.status !== "signedIn") throw new Error("Not signed in");
  if (s.activeOrgId === orgId) return;
  const row = s.companies?.find((c) => c.org_id === orgId);
  if (!row) throw new Error("You are not a member of that company");
  if (switching) return;
  switching = true;
  switchingTo.set(row.name || row.slug);
  try {
    await cloudSession.selectCompany(orgId);
  } catch (e) {
    switching = false;
    switchingTo.set(null);
    showNotice(`Couldn't switch company. ${e instanceof Error ? e.message : String(e)}`);
    return;
  }
  await closeChipWindows();
  try {
    const doomed: string[] = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k?.startsWith("tovel.home.layout.")) doomed.push(k);
    }
    for (const k of doomed) localStorage.removeItem(k);
  } catch {
    // blocked storage
  }
  reload();
}
