// The cloud session store: who is signed in to the cloud, which companies
// they belong to and which one is active. The gate and the sign-in screens
// read it; the active company is mirrored into the shared cell that the
// cloud calls use.
import { activeCompanyId } from "./cells";
import { cloud, onCloudSessionChange } from "./cloud";
import type { SessionInfo } from "./cloud-web";
import { getKey, setKey } from "./server-client";

export type CloudStatus = "unknown" | "signedIn" | "signedOut";

export interface CompanyRow {
  org_id: string;
  name: string;
  slug: string;
  role: string;
  setup_completed: boolean;
}

export interface CloudSessionState {
  status: CloudStatus;
  email: string | null;
  userId: string | null;
  companies: CompanyRow[] | null;
  activeOrgId: string | null;
  setupDeferred: boolean;
  reopenStep: string | null;
  loadError: string | null;
}

const initial: CloudSessionState = {
  status: "unknown",
  email: null,
  userId: null,
  companies: null,
  activeOrgId: null,
  setupDeferred: false,
  reopenStep: null,
  loadError: null,
};

export const lastCompanyKey = (userId: string) => `tovel.cloud.org.${userId}`;

// Which company becomes active after the list arrives. `stored` is the last
// company this user made active here; a fresh code sign-in does not reuse
// it, and a single company is only taken when the stored one has not just
// vanished from the list (the person would want to be told).
export function chooseCompany(
  current: string | null,
  stored: string | null,
  list: { org_id: string }[],
  fresh: boolean,
): string | null {
  const has = (id: string | null) => !!id && list.some((c) => c.org_id === id);
  if (has(current)) return current;
  if (!fresh && has(stored)) return stored;
  if (list.length === 1 && (!stored || has(stored))) return list[0].org_id;
  return null;
}

function toRow(v: unknown): CompanyRow | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.org_id !== "string" || !r.org_id) return null;
  return {
    org_id: r.org_id,
    name: typeof r.name === "string" ? r.name : "",
    slug: typeof r.slug === "string" ? r.slug : "",
    role: typeof r.role === "string" ? r.role : "member",
    setup_completed: r.setup_completed === true,
  };
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : String((e as { message?: unknown })?.message ?? e);
}

function withTimeout<T>(p: Promise<T>, ms: number): Promise<T | undefined> {
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve(undefined), ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      () => {
        clearTimeout(t);
        resolve(undefined);
      },
    );
  });
}

function createStore() {
  let state = initial;
  let started = false;
  let fresh = false;
  const listeners = new Set<(s: CloudSessionState) => void>();
  const hooks = new Set<() => unknown>();

  function set(patch: Partial<CloudSessionState>) {
    state = { ...state, ...patch };
    activeCompanyId.set(state.status === "signedIn" ? state.activeOrgId : null);
    for (const l of Array.from(listeners)) {
      try {
        l(state);
      } catch {
        // a subscriber's failure is its own
      }
    }
  }

  function apply(info: SessionInfo | null | undefined) {
    if (!info || !info.signedIn) {
      fresh = false;
      set({ ...initial, status: "signedOut" });
      return;
    }
    const userId = info.userId ?? null;
    if (state.status === "signedIn" && state.userId === userId && state.email === (info.email ?? null)) {
      void refreshCompanies();
      return;
    }
    const sameUser = state.userId === userId;
    set({
      status: "signedIn",
      email: info.email ?? null,
      userId,
      ...(sameUser ? {} : { companies: null, activeOrgId: null }),
    });
    void refreshCompanies();
  }

  async function refreshCompanies(): Promise<void> {
    if (state.status !== "signedIn") return;
    const user = state.userId;
    try {
      const answer = await cloud.rpc("my_companies");
      if (state.status !== "signedIn" || state.userId !== user) return;
      const list = (Array.isArray(answer) ? answer : []).map(toRow).filter((r): r is CompanyRow => r !== null);
      const stored = user ? getKey(lastCompanyKey(user)) : null;
      const before = state.activeOrgId;
      const choice = chooseCompany(before, stored, list, fresh);
      if (choice) fresh = false;
      set({ companies: list, activeOrgId: choice, loadError: null });
      if (choice && choice !== before) {
        if (user) setKey(lastCompanyKey(user), choice);
        await cloud.rpc("set_active_org", { p_org: choice }).catch(() => {});
      }
    } catch (e) {
      if (state.status !== "signedIn" || state.userId !== user) return;
      set({ loadError: messageOf(e) });
    }
  }

  return {
    start() {
      if (started) return;
      started = true;
      onCloudSessionChange((info) => apply(info));
      void (async () => {
        const info = await withTimeout(cloud.session() as Promise<SessionInfo>, 3000);
        if (info) apply(info);
        else if (state.status === "unknown") set({ status: "signedOut" });
      })();
    },
    current: () => state,
    subscribe(l: (s: CloudSessionState) => void) {
      listeners.add(l);
      return () => {
        listeners.delete(l);
      };
    },
    refreshCompanies,
    async selectCompany(orgId: string): Promise<void> {
      await cloud.rpc("set_active_org", { p_org: orgId });
      if (state.userId) setKey(lastCompanyKey(state.userId), orgId);
      fresh = false;
      set({ activeOrgId: orgId, setupDeferred: false });
    },
    deferSetup(flag = true) {
      set({ setupDeferred: flag });
    },
    reopenSetup(step = "welcome") {
      set({ reopenStep: step });
    },
    clearReopen() {
      set({ reopenStep: null });
    },
    addSignOutHook(fn: () => unknown) {
      hooks.add(fn);
      return () => {
        hooks.delete(fn);
      };
    },
    async signOutCloud(): Promise<void> {
      await Promise.all(Array.from(hooks).map((h) => withTimeout(Promise.resolve().then(h), 4000)));
      let info: SessionInfo | undefined;
      try {
        info = (await cloud.signOut()) as SessionInfo;
      } catch {
        info = undefined;
      }
      apply(info && info.signedIn ? info : { signedIn: false });
    },
    // The code sign-in: the fresh flag keeps the last company from being
    // reused until the person (or a single company) has chosen.
    async sendCode(email: string): Promise<void> {
      await cloud.sendCode(email.trim());
    },
    async verifyCode(email: string, code: string): Promise<SessionInfo> {
      fresh = true;
      try {
        const info = (await cloud.verifyCode(email.trim(), code)) as SessionInfo;
        if (!info?.signedIn) fresh = false;
        apply(info);
        return info;
      } catch (e) {
        fresh = false;
        throw e;
      }
    },
  };
}

export const cloudSession = createStore();

