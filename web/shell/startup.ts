// What the page does before and around its first render: the team-server
// hand-off from the address, the one-time move to the cloud sign-in, and
// the pushes that keep the back end's idea of the sessions current.
import { api } from "./engine-api";
import { hasEngine } from "./engine";
import {
  getKey,
  isLoggedIn,
  keys,
  normaliseUrl,
  onFileServerChange,
  onLogin,
  onLogout,
  onServerUrlChange,
  serverUrl,
  sessionToken,
  setKey,
  setServerUrl,
  signOut as endTeamSession,
  storageSession,
  storeToken,
} from "./server-client";
import { cloudSession } from "./session";

const handOffParams = ["_tvToken", "_tvUser", "_tvRole", "_tvServer"];

// The program (or the web build's own first load) may carry the
// team-server session in the address of a top-level page. It is stored and
// then taken out of the address at once, so it never stays in history or
// reaches anything that logs the location. A framed copy never takes it:
// the page framing it could otherwise choose the server the session goes
// to and the storage every window shares.
export function takeHandOff(
  loc: Location = location,
  history: History = window.history,
  framed: boolean = window.top !== window.self,
) {
  if (framed) return;
  const q = new URLSearchParams(loc.search);
  if (!handOffParams.some((p) => q.has(p))) return;
  const server = q.get("_tvServer");
  if (server) setServerUrl(normaliseUrl(server));
  const token = q.get("_tvToken");
  const user = q.get("_tvUser");
  if (token && user) {
    storeToken(token);
    setKey(keys.user, user);
    setKey(keys.role, "member");
    setKey(keys.lastAuth, String(Date.now()));
    setKey(keys.keep, "1");
  }
  for (const p of handOffParams) q.delete(p);
  const rest = q.toString();
  history.replaceState(history.state, "", `${loc.pathname}${rest ? `?${rest}` : ""}${loc.hash}`);
}

export const moveKey = "tovel.cloud.moveFromStudio";
export interface MoveRecord {
  at: number;
  email: string | null;
  intro?: "pending" | "seen";
}

export function moveRecord(): MoveRecord | null {
  try {
    const v = JSON.parse(getKey(moveKey) ?? "null");
    return v && typeof v === "object" ? (v as MoveRecord) : null;
  } catch {
    return null;
  }
}
export function writeMoveRecord(r: MoveRecord) {
  setKey(moveKey, JSON.stringify(r));
}

// Once per device: a person still signed in to the team server is moved to
// the cloud sign-in, with their e-mail offered there.
export function moveFromStudio() {
  if (getKey(moveKey) !== null) return;
  const token = getKey(keys.token);
  if (!token) {
    writeMoveRecord({ at: Date.now(), email: null });
    return;
  }
  const user = getKey(keys.user) ?? "";
  writeMoveRecord({ at: Date.now(), email: user.includes("@") ? user.toLowerCase() : null, intro: "pending" });
  void endTeamSession();
}

export function startSessionPush(): () => void {
  if (!hasEngine()) return () => {};
  const pushServer = () => {
    const token = isLoggedIn() ? (sessionToken() ?? "") : "";
    void api.caps.setServerSession(serverUrl(), token).catch(() => {});
  };
  const pushStorage = () => {
    const s = storageSession();
    void api.caps.setStorageSession(s?.url ?? "", s?.token ?? "").catch(() => {});
  };
  const offs = [
    onLogin(pushServer),
    onServerUrlChange(pushServer),
    onLogout(() => void api.caps.setServerSession("", "").catch(() => {})),
    onFileServerChange(pushStorage),
  ];
  pushServer();
  pushStorage();
  return () => offs.forEach((f) => f());
}

// The agent access side learns the active cloud company; only a changed
// tuple is sent again, and a failed send is repeated at the next change.
export function startAgentCompanyPush(): () => void {
  if (!hasEngine()) return () => {};
  let sent: string | null = null;
  const push = () => {
    const s = cloudSession.current();
    const row = s.companies?.find((c) => c.org_id === s.activeOrgId) ?? null;
    const tuple = [s.userId, row?.org_id ?? null, row?.name ?? null, row?.role ?? null];
    const key = JSON.stringify(tuple);
    if (key === sent) return;
    sent = key;
    api.agentMcp.setCloudCompany(tuple[1], tuple[2], tuple[3]).catch(() => {
      sent = null;
    });
  };
  push();
  return cloudSession.subscribe(push);
}

// The back end's settings may name the team server; a stored address is
// never replaced by it.
export async function adoptSnapshotServerUrl(): Promise<void> {
  if (!hasEngine() || getKey(keys.url)) return;
  try {
    const snap = (await api.snapshot()) as { settings?: { serverUrl?: unknown } } | null;
    const url = snap?.settings?.serverUrl;
    if (typeof url === "string" && url.trim() && !getKey(keys.url)) setServerUrl(url);
  } catch {
    // the address stays as it is
  }
}
