// Whether the signed-in person may still work here: blocked everywhere, or
// gone from the active company. Read from the cloud for one user and
// company; an answer for another pair is dropped.
import { cell } from "./cells";
import { cloud, onMembershipLost } from "./cloud";
import { getKey } from "./server-client";
import { cloudSession, lastCompanyKey } from "./session";

export interface AccountState {
  userBlocked: boolean;
  supportEmail: string | null;
  company: { orgId: string; name: string; slug: string; role: string; notice: unknown } | null;
}

export const accountState = cell<{ key: string; state: AccountState } | null>(null);
export const blockedNotice = cell<{ supportEmail: string | null } | null>(null);
export const accountStateError = cell<string | null>(null);

function companyFor(): { userId: string; orgId: string } | null {
  const s = cloudSession.current();
  if (s.status !== "signedIn" || !s.userId) return null;
  const orgId = s.activeOrgId ?? getKey(lastCompanyKey(s.userId));
  return orgId ? { userId: s.userId, orgId } : null;
}

function parse(v: unknown): AccountState {
  const r = (v ?? {}) as Record<string, unknown>;
  const c = r.company as Record<string, unknown> | null | undefined;
  return {
    userBlocked: r.userBlocked === true,
    supportEmail: typeof r.supportEmail === "string" && r.supportEmail ? r.supportEmail : null,
    company:
      c && typeof c.orgId === "string"
        ? { orgId: c.orgId, name: String(c.name ?? ""), slug: String(c.slug ?? ""), role: String(c.role ?? ""), notice: c.notice ?? null }
        : null,
  };
}

export async function readAccountState(): Promise<void> {
  const who = companyFor();
  if (!who) {
    accountState.set(null);
    return;
  }
  const key = `${who.userId}|${who.orgId}`;
  try {
    const state = parse(await cloud.rpc("my_account_state", { p_org: who.orgId }));
    const now = companyFor();
    if (!now || `${now.userId}|${now.orgId}` !== key) return;
    accountStateError.set(null);
    if (state.userBlocked) {
      blockedNotice.set({ supportEmail: state.supportEmail });
      accountState.set(null);
      await cloudSession.signOutCloud();
      return;
    }
    accountState.set({ key, state });
  } catch (e) {
    // The last good state stays; the next trigger reads again.
    accountStateError.set(e instanceof Error ? e.message : String(e));
  }
}

// The company screen applies when the state is about the active company
// (or none is active) and the person has left it.
export function companyUnavailable(): AccountState["company"] {
  const a = accountState.get();
  const s = cloudSession.current();
  const c = a?.state.company;
  if (!c || c.role !== "alumni") return null;
  return !s.activeOrgId || s.activeOrgId === c.orgId ? c : null;
}

export function startAccountState(): void {
  let last = "";
  cloudSession.subscribe((s) => {
    const k = `${s.status}|${s.userId}|${s.activeOrgId}|${s.companies === null}`;
    if (k === last) return;
    last = k;
    void readAccountState();
  });
  let wait: ReturnType<typeof setTimeout> | null = null;
  onMembershipLost(() => {
    if (wait) clearTimeout(wait);
    wait = setTimeout(() => {
      wait = null;
      void readAccountState();
    }, 400);
  });
  setInterval(() => void readAccountState(), 5 * 60 * 1000);
  window.addEventListener("focus", () => void readAccountState());
}
