// The team server client against a fake team server on loopback: the
// session keys, refused tokens, the error record and the guards that keep
// a request from reaching another route.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { withSeam } from "../harness/browser";
import { adminOnly, startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let team: FakeTeamServer;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  team = await startFakeTeamServer({ users: [{ username: "ana", password: "pw", role: "admin" }] });
});
afterEach(async () => {
  await team.close();
});

describe("team server session", () => {
  it("login without staying signed in stores the session with keep 0; a wrong password signs nobody out", async () => {
    const page = await web.open();
    const out = await withSeam(
      page,
      async (s, url: string) => {
        s.setServerUrl(`  ${url}///  `);
        let logouts = 0;
        s.onLogout(() => logouts++);
        const answer = await s.server.login("ana", "pw", false);
        const keys: Record<string, string | null> = {};
        for (const k of ["url", "token", "user", "role", "lastAuth", "keep", "mustChangePw"]) {
          keys[k] = localStorage.getItem(`tovel.server.${k}`);
        }
        let wrong: unknown;
        try {
          await s.server.login("ana", "nope");
        } catch (e) {
          const err = e as { name: string; status: number; message: string };
          wrong = { name: err.name, status: err.status, message: err.message };
        }
        return { answer, keys, wrong, loggedIn: s.isLoggedIn(), logouts, serverUrl: s.serverUrl() };
      },
      team.url,
    );
    expect(out.serverUrl).toBe(team.url);
    expect(out.keys).toMatchObject({ url: team.url, token: out.answer.token, user: "ana", role: "admin", keep: "0", mustChangePw: "0" });
    expect(Math.abs(Number(out.keys.lastAuth) - Date.now())).toBeLessThan(60000);
    expect(out.wrong).toEqual({ name: "ServerHttpError", status: 401, message: "wrong username or password" });
    expect(out.loggedIn).toBe(true);
    expect(out.logouts).toBe(0);
    expect(team.requests("POST", "/v1/auth/login")[0].json).toEqual({ username: "ana", password: "pw", keepSignedIn: false });
  });

  it("right after sign-in, with no surface opened, the shell knows the person's role record and the server's session time-out", async () => {
    const other = await startFakeTeamServer({
      users: [
        {
          username: "bo",
          password: "pw",
          functions: ["hr_manager", "finance", "astronaut"],
          teamLeadOf: { teams: ["t1"], subTeams: ["s1"] },
          isLeadership: true,
          mfa: { enrolled: false, verifiedRecently: false, required: true, graceEndsAt: null },
        },
      ],
    });
    other.publicSettings.sessionTimeoutMins = 45;
    try {
      const page = await web.open();
      const out = await withSeam(
        page,
        async (s, url: string) => {
          s.setServerUrl(url);
          await s.server.login("bo", "pw", false);
          while ((!localStorage.getItem("tovel.server.idleMins") || !s.hasFunction("hr_manager"))) {
            await new Promise((r) => setTimeout(r, 50));
          }
          const known = {
            functions: s.currentFunctions(),
            payroll: s.hasFunction("payroll_approver"),
            lead: s.teamLeadScope(),
            leadership: s.isLeadership(),
            idleMins: localStorage.getItem("tovel.server.idleMins"),
          };
          // Signed in 50 minutes ago: past the server's 45, well inside 720.
          localStorage.setItem("tovel.server.lastAuth", String(Date.now() - 50 * 60000));
          return { ...known, loggedIn: s.isLoggedIn() };
        },
        other.url,
      );
      expect(out).toEqual({
        functions: ["hr_manager", "finance"],
        payroll: false,
        lead: { teams: ["t1"], subTeams: ["s1"] },
        leadership: true,
        idleMins: "45",
        loggedIn: false,
      });
      expect(other.requests("GET", "/v1/me").length).toBeGreaterThan(0);
    } finally {
      await other.close();
    }
  });

  it("three calls refused together reject 401 and end the session once, without asking the server", async () => {
    const page = await web.open();
    const out = await withSeam(
      page,
      async (s, url: string) => {
        s.setServerUrl(url);
        await s.server.login("ana", "pw");
        localStorage.setItem("tovel.server.token", "stale-token");
        let logouts = 0;
        s.onLogout(() => logouts++);
        const results = await Promise.allSettled([s.server.me(), s.server.me(), s.server.me()]);
        return {
          results: results.map((r: PromiseSettledResult<unknown>) =>
            r.status === "rejected" ? { name: (r.reason as Error).name, status: (r.reason as { status: number }).status } : "resolved"),
          logouts,
          token: localStorage.getItem("tovel.server.token"),
          loggedIn: s.isLoggedIn(),
        };
      },
      team.url,
    );
    expect(out.results).toEqual(Array(3).fill({ name: "ServerHttpError", status: 401 }));
    expect(out.logouts).toBe(1);
    expect(out.token).toBeNull();
    expect(out.loggedIn).toBe(false);
    // The profile button and the identity refresh read the person's own
    // record on the sign-in too, and those reads may go out before or after
    // the stale token is set.
    const me = team.requests("GET", "/v1/me").filter((r) => r.headers.authorization === "Bearer stale-token");
    expect(me.length).toBeGreaterThanOrEqual(3);
    expect(me.length).toBeLessThanOrEqual(5);
    expect(team.requests("POST", "/v1/auth/logout")).toHaveLength(0);
  });

  it("reads the error text from the body as the server gives it", async () => {
    team.routes.push((r) => {
      if (r.path === "/v1/teams") return { status: 409, body: { error: { message: "", code: "conflict" } } };
      if (r.path === "/v1/workspaces") return { status: 500, body: "not json" };
      return undefined;
    });
    const page = await web.open();
    const out = await withSeam(
      page,
      async (s, url: string) => {
        s.setServerUrl(url);
        await s.server.login("ana", "pw");
        const grab = async (f: () => Promise<unknown>) => {
          try {
            await f();
            return "resolved";
          } catch (e) {
            const err = e as { status: number; message: string; code?: string };
            return { status: err.status, message: err.message, code: err.code };
          }
        };
        return { teams: await grab(() => s.server.teams.list()), ws: await grab(() => s.server.workspaces.list()) };
      },
      team.url,
    );
    expect(out.teams).toEqual({ status: 409, message: "conflict", code: "conflict" });
    expect(out.ws).toEqual({ status: 500, message: "HTTP 500", code: undefined });
  });
});

describe("requests that would reach another route", () => {
  it("refuse flow paths that climb, chip routes that are the server's own, and ids that are dots, unsent", async () => {
    team.routes.push((r) => (r.path.startsWith("/v1/flow/docs") ? { body: { ok: true } } : undefined));
    const page = await web.open();
    const out = await withSeam(
      page,
      async (s, url: string) => {
        s.setServerUrl(url);
        await s.server.login("ana", "pw");
        const msg = async (f: () => Promise<unknown>) => {
          try {
            await f();
            return "sent";
          } catch (e) {
            return (e as Error).message;
          }
        };
        return {
          climb: await msg(() => s.server.flow.call("GET", "/v1/flow/../x")),
          encoded: await msg(() => s.server.flow.call("GET", "/v1/flow/%2e%2E/x")),
          space: await msg(() => s.server.flow.call("GET", "/v1/flow/a b")),
          sibling: await msg(() => s.server.flow.call("GET", "/v1/flowx/a")),
          fine: await msg(() => s.server.flow.call("get", "/v1/flow/docs?x=1", undefined, { Authorization: "x", "X-Keep": "y" })),
          routeName: await msg(() => s.server.domain.call("users", "GET", "/v1/users/x")),
          upper: await msg(() => s.server.domain.call("Flow", "GET", "/v1/Flow/x")),
          dotdot: await msg(() => s.server.teams.remove("..")),
          dot: await msg(() => s.server.workspaces.get(".")),
          chipDots: await msg(() => s.server.pluginData.get("vault", "..", "x")),
        };
      },
      team.url,
    );
    expect(out).toEqual({
      climb: "caps.flow: path must start with /v1/flow/",
      encoded: "caps.flow: path must start with /v1/flow/",
      space: "caps.flow: path must start with /v1/flow/",
      sibling: "caps.flow: path must start with /v1/flow/",
      fine: "sent",
      routeName: "caps.domain: invalid plugin id",
      upper: "caps.domain: invalid plugin id",
      dotdot: 'server: ".." is not a valid path parameter',
      dot: 'server: "." is not a valid path parameter',
      chipDots: 'server: ".." is not a valid path parameter',
    });
    // The page's shell reads the module catalogue, the notifications, the person's own record and the server's
    // session time-out after the sign-in (with the people list for a name the record lacks), whenever it gets to them.
    const shell = new Set(["/v1/auth/login", "/v1/modules", "/v1/me", "/v1/profiles", "/v1/settings/public"]);
    const sent = team.log.filter((r) => !shell.has(r.path) && !r.path.startsWith("/v1/notifications"));
    expect(sent.map((r) => `${r.method} ${r.path}`)).toEqual(["GET /v1/flow/docs?x=1"]);
    expect(sent[0].headers.authorization).toMatch(/^Bearer [0-9a-f]+$/);
    expect(sent[0].headers["x-keep"]).toBe("y");
  });
});

describe("operations with their own answers", () => {
  it("pluginFiles.remove of a missing file resolves, getConfig without the route is null, streamUrl has no token query when signed out", async () => {
    const page = await web.open();
    const out = await withSeam(
      page,
      async (s, url: string) => {
        s.setServerUrl(url);
        const signedOut = s.server.notifications.streamUrl();
        await s.server.login("ana", "pw");
        return {
          signedOut,
          removed: await s.server.pluginFiles.remove("vault", "c", "f1"),
          config: await s.server.pluginFiles.getConfig("vault"),
          set: await s.server.pluginFiles.setConfig("vault", 3),
          longReason: await s.server.pluginData.delete("vault", "c", "d1", { adminOverride: true, reason: "r".repeat(300) }).catch(() => "failed"),
          balance: await s.server.timeoff.myBalance().catch(() => "failed"),
        };
      },
      team.url,
    );
    expect(out.signedOut).toBe(`${team.url}/v1/notifications/stream`);
    expect(out.removed).toBeUndefined();
    expect(out.config).toBeNull();
    expect(out.set).toBe(false);
    const del = team.requests("DELETE", /^\/v1\/plugin-data\//)[0];
    expect(new URL(del.path, "http://x").searchParams.get("reason")).toHaveLength(200);
    expect(new URL(del.path, "http://x").searchParams.get("adminOverride")).toBe("1");
    expect(team.requests("GET", /^\/v1\/timeoff\/balance/)[0].path).toBe("/v1/timeoff/balance");
  });
});

describe("the stand-in guards an admin's routes", () => {
  // Every member of the client that reaches an admin's route: the whole
  // `admin` group and the account, team, module and report members beside it.
  const beside = [
    "adminGetSettings", "adminPutSettings", "auditLog", "adminUpdate", "adminCreateUser", "adminDeleteUser", "resetPassword", "renameUser",
    "teams.create", "teams.update", "teams.remove", "modules.adminUpdate", "modules.adminSetUserAvailable", "modules.adminMatrix",
    "pluginData.adminStats", "pluginData.adminMetrics", "pluginData.adminAllMetrics",
  ];
  const walk = (page: Page, as: string) =>
    withSeam(
      page,
      async (s, a: { url: string; as: string; beside: string[] }) => {
        s.setServerUrl(a.url);
        await s.server.login(a.as, "pw");
        const members: [string, (...args: unknown[]) => Promise<unknown>, unknown][] = [];
        const collect = (o: Record<string, unknown>, at: string) => {
          for (const [k, v] of Object.entries(o)) {
            if (typeof v === "function") members.push([`${at}${k}`, v as (...args: unknown[]) => Promise<unknown>, o]);
            else if (v && typeof v === "object") collect(v as Record<string, unknown>, `${at}${k}.`);
          }
        };
        collect(s.server.admin, "admin.");
        for (const name of a.beside) {
          const parts = name.split(".");
          const owner = parts.slice(0, -1).reduce((o: Record<string, unknown>, k: string) => o[k] as Record<string, unknown>, s.server);
          members.push([name, owner[parts.at(-1)!] as (...args: unknown[]) => Promise<unknown>, owner]);
        }
        const out: Record<string, unknown> = {};
        for (const [name, fn, owner] of members) {
          // Every argument a plain word: ids, names, bodies and bytes alike.
          const args = Array.from({ length: Math.max(fn.length, 2) }, (_, i) => `x${i}`);
          try {
            await fn.apply(owner, args);
            out[name] = "ok";
          } catch (e) {
            const err = e as { status?: number; message: string };
            out[name] = err.status === 403 ? `403 ${err.message}` : "other";
          }
        }
        return { out, loggedIn: s.isLoggedIn() };
      },
      { url: team.url, as, beside },
    );

  it("refuses a member on every admin route with 403, and lets an admin through on each", async () => {
    team.users.set("bo", { username: "bo", password: "pw", role: "member" });
    const member = await walk(await web.open(), "bo");
    const names = Object.keys(member.out);
    expect(names.length).toBeGreaterThan(60);
    expect(Object.entries(member.out).filter(([, v]) => v !== "403 admin access required")).toEqual([]);
    // A refusal is not a refused token: the member stays signed in.
    expect(member.loggedIn).toBe(true);
    // Each went to the server: one request to an admin's route per member.
    const refused = team.log.filter((r) => team.tokens.get((r.headers.authorization ?? "").slice(7)) === "bo" && adminOnly(r.method, r.path.split("?")[0]));
    expect(refused).toHaveLength(names.length);
    const admin = await walk(await web.open(), "ana");
    expect(Object.entries(admin.out).filter(([, v]) => String(v).startsWith("403 admin"))).toEqual([]);
  });

  it("keeps a person's role, job title and team when they save their own profile", async () => {
    team.users.set("bo", { username: "bo", password: "pw", role: "member" });
    team.profiles.push({ id: "bo", role: "member", title: "Painter", teamId: "t-art", displayName: "Bo" });
    const out = await withSeam(
      await web.open(),
      async (s, url: string) => {
        s.setServerUrl(url);
        await s.server.login("bo", "pw");
        return s.server.updateMe({ displayName: "Bo Chen", role: "admin", title: "Director", teamId: "t-boss" });
      },
      team.url,
    );
    expect(out).toMatchObject({ id: "bo", displayName: "Bo Chen", role: "member", title: "Painter", teamId: "t-art" });
    expect(team.profiles.find((p) => p.id === "bo")).toMatchObject({ role: "member", title: "Painter", teamId: "t-art" });
  });
});

describe("the stand-in's plug-in data access", () => {
  it("answers canEdit by the document's access record and refuses changes from readers who may not edit", async () => {
    const other = await startFakeTeamServer({
      users: [
        { username: "ana", password: "pw", role: "admin" },
        { username: "bo", password: "pw", role: "member" },
        { username: "cy", password: "pw", role: "member", functions: ["hr_manager"] },
      ],
    });
    try {
      for (const u of ["ana", "bo", "cy"]) other.tokens.set(`t-${u}`, u);
      const call = async (user: string, method: string, id: string, body?: unknown) => {
        const r = await fetch(`${other.url}/v1/plugin-data/hr/personal/${id}`, {
          method,
          headers: { authorization: `Bearer t-${user}`, "content-type": "application/json" },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        return { status: r.status, json: r.status === 204 ? null : ((await r.json()) as { canEdit?: boolean }) };
      };
      // Ana's record readable by Bo alone; one scoped to HR managers that its readers may change.
      expect((await call("ana", "PUT", "a", { body: { n: 1 }, acl: { mode: "users", users: ["bo"] } })).json?.canEdit).toBe(true);
      expect((await call("ana", "PUT", "b", { body: { n: 1 }, acl: { mode: "scoped", users: ["bo"], functions: ["hr_manager"], write: "readers" } })).status).toBe(200);
      const cases: [string, string, number, boolean | undefined][] = [
        ["bo", "a", 200, false],
        ["cy", "a", 404, undefined],
        ["bo", "b", 200, true],
        ["cy", "b", 200, true],
      ];
      for (const [user, id, status, canEdit] of cases) {
        const got = await call(user, "GET", id);
        expect([user, id, got.status, got.json?.canEdit]).toEqual([user, id, status, canEdit]);
      }
      expect((await call("bo", "PUT", "a", { body: { n: 2 } })).status).toBe(403);
      expect((await call("bo", "DELETE", "a")).status).toBe(403);
      expect((await call("cy", "PUT", "b", { body: { n: 2 } })).status).toBe(200);
      // A reader who may change a scoped document changes its body, never who may see it.
      expect((await call("cy", "PUT", "b", { body: { n: 3 }, acl: { mode: "team" } })).json).toMatchObject({ body: { n: 3 }, acl: { mode: "scoped", users: ["bo"] } });
      expect((await call("bo", "GET", "b")).json?.canEdit).toBe(true);
      expect((await call("ana", "PUT", "b", { body: { n: 4 }, acl: { mode: "private" } })).json).toMatchObject({ acl: { mode: "private" } });
      expect((await call("bo", "GET", "b")).status).toBe(404);
      expect((await call("ana", "GET", "a")).json).toMatchObject({ body: { n: 1 }, canEdit: true });
    } finally {
      await other.close();
    }
  });
});
