// A fake team server: users seeded per test, bearer tokens from sign-in,
// and any route a test wants answered differently through `routes`.
import { randomBytes } from "node:crypto";
import { startFakeHttp, type FakeHttp, type Handler, type LoggedRequest, type Reply } from "./fake-http";

export interface TeamUser {
  username: string;
  password: string;
  role?: string;
  mustChangePassword?: boolean;
}
export interface FakeTeamServer extends FakeHttp {
  tokens: Map<string, string>;
  // A test's own answers, tried before the built-in ones.
  routes: Handler[];
}

export async function startFakeTeamServer(seed: { users?: TeamUser[] } = {}): Promise<FakeTeamServer> {
  const users = new Map((seed.users ?? []).map((u) => [u.username, u]));
  const tokens = new Map<string, string>();
  const routes: Handler[] = [];
  const who = (r: LoggedRequest) => tokens.get((r.headers.authorization ?? "").replace(/^Bearer /, ""));
  const builtIn = (r: LoggedRequest): Reply | undefined => {
    const path = r.path.split("?")[0];
    const b = (r.json ?? {}) as Record<string, unknown>;
    if (r.method === "GET" && path === "/v1/health") return { body: { ok: true } };
    if (r.method === "POST" && path === "/v1/auth/login") {
      const u = users.get(String(b.username));
      if (!u || u.password !== b.password) return { status: 401, body: { error: "wrong username or password" } };
      const token = randomBytes(12).toString("hex");
      tokens.set(token, u.username);
      return { body: { token, username: u.username, role: u.role ?? "member", mustChangePassword: !!u.mustChangePassword } };
    }
    if (r.method === "POST" && path === "/v1/auth/logout") {
      tokens.delete((r.headers.authorization ?? "").replace(/^Bearer /, ""));
      return { status: 204 };
    }
    const user = who(r);
    if (!user) return { status: 401, body: { error: "not signed in" } };
    if (r.method === "GET" && path === "/v1/me") return { body: { username: user, role: users.get(user)?.role ?? "member" } };
    return undefined;
  };
  const http = await startFakeHttp(async (r) => {
    for (const h of routes) {
      const reply = await h(r);
      if (reply) return reply;
    }
    return builtIn(r);
  });
  return Object.assign(http, { tokens, routes });
}
