// The cloud call layer and the cloud data adapters in a page: retries of
// what is safe to repeat, the company-scoped call, the desktop program's
// connection, and team-server members answered by the cloud in a cloud
// company.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BridgeShim } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
let web: WebSide;
let fake: FakeCloud;
let team: FakeTeamServer;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  fake = await startFakeCloud();
  team = await startFakeTeamServer({ users: [{ username: "ana", password: "pw" }] });
});
afterEach(async () => {
  await fake.close();
  await team.close();
});
const query = () => ({ cloudUrl: fake.url, cloudKey: fake.key });

async function signedIn(companyActive: boolean) {
  const page = await web.open({ query: query() });
  await withSeam(
    page,
    async (s, o: string | null) => {
      await s.cloud.verifyCode("ana@studio.test", "123456");
      if (o) s.setActiveCompany(o);
    },
    companyActive ? org : null,
  );
  return page;
}

describe("retries", () => {
  it("repeats a read-only procedure the cloud refused, never a send that may have happened", async () => {
    let lists = 0;
    // The page fetches its own list (after 0) at the company's start; this
    // test's calls ask after 5.
    fake.rpc.set("notif_list", (a) => (a.p_after !== 5 ? { body: [] } : ++lists === 1 ? { status: 503, body: { message: "busy" } } : { body: [{ id: 1 }] }));
    fake.rpc.set("notif_send", () => ({ status: 502, body: { message: "bad gateway" } }));
    const page = await signedIn(true);
    const out = await withSeam(page, async (s) => ({
      list: await s.server.notifications.list(5),
      send: await s.server.notifications.send({ pluginId: "vault", title: "hi" }).then(
        () => "sent",
        (e: { name: string; status: number }) => ({ name: e.name, status: e.status }),
      ),
    }));
    expect(out.list).toEqual([{ id: 1 }]);
    const asked = fake.requests("POST", "/rest/v1/rpc/notif_list").filter((r) => (r.json as { p_after: number }).p_after === 5);
    expect(asked).toHaveLength(2);
    expect(asked[1].json).toEqual({ p_org: org, p_after: 5 });
    expect(fake.requests("POST", "/rest/v1/rpc/notif_send")).toHaveLength(1);
    expect(fake.requests("POST", "/rest/v1/rpc/notif_send")[0].json).toEqual({
      p_org: org, p_plugin: "vault", p_to: "@me", p_title: "hi", p_body: null, p_action_surface: null, p_target: null,
    });
    expect(out.send).toEqual({ name: "ServerHttpError", status: 500 });
  });

  it("orgRpc without an active company rejects unsent", async () => {
    const page = await signedIn(false);
    const out = await withSeam(page, async (s) => s.orgRpc("get_me").then(() => "sent", (e: Error) => e.message));
    expect(out).toBe("cloud:not_signed_in: no Tovel Cloud company is active");
    expect(fake.requests("POST", /^\/rest\//)).toHaveLength(0);
  });
});

describe("desktop mode", () => {
  it("goes to the engine's cloud_rpc even when the page has a cloud configuration", async () => {
    const shim = new BridgeShim({ cloud_rpc: (a) => ({ echoed: a }) });
    const page = await web.open({ query: query(), shim });
    const out = await withSeam(page, async (s) => s.cloud.rpc("get_me", { p_x: 1 }));
    expect(out).toEqual({ echoed: { name: "get_me", args: { p_x: 1 } } });
    expect(shim.commands("cloud_rpc")).toHaveLength(1);
    expect(fake.log).toHaveLength(0);
  });
});

describe("cloud company", () => {
  it("maps procedure failures to the team server's errors; unsupported members fail unsent", async () => {
    fake.rpc.set("create_team", () => ({ status: 409, body: { code: "23505", message: "duplicate key value violates unique constraint" } }));
    fake.rpc.set("pd_get", () => ({ status: 404, body: { code: "P0002", message: "doc_not_found" } }));
    const page = await signedIn(true);
    const out = await withSeam(page, async (s) => {
      const grab = (p: Promise<unknown>) =>
        p.then(
          () => "resolved",
          (e: { name: string; status: number; message: string; code?: string }) => ({
            isServerError: e instanceof s.ServerHttpError, status: e.status, message: e.message, code: e.code,
          }),
        );
      return {
        create: await grab(s.server.teams.create("Paint", "")),
        get: await grab(s.server.pluginData.get("vault", "c", "d")),
        adminCreate: await grab(s.server.adminCreateUser({ username: "x", password: "y" })),
      };
    });
    expect(out.create).toEqual({ isServerError: true, status: 409, message: "duplicate key value violates unique constraint", code: "23505" });
    expect(out.get).toEqual({ isServerError: true, status: 404, message: "doc_not_found", code: "doc_not_found" });
    expect(out.adminCreate).toEqual({
      isServerError: true, status: 501, message: "pg:0A000: Creating an account with a password isn't available in the cloud", code: "0A000",
    });
    expect(fake.requests("POST", "/rest/v1/rpc/create_team")[0].json).toEqual({ p_org: org, p_name: "Paint", p_description: "", p_sub: true });
    expect(fake.log.filter((r) => r.path.includes("user"))).toHaveLength(0);
    expect(team.log).toHaveLength(0);
  });

  it("activating a company signs out a stored team-server token", async () => {
    fake.rpc.set("get_me", (_a, _r, user) => ({ body: { id: user, role: "admin", functions: ["it", "nope"] } }));
    const page = await web.open({ query: query() });
    const out = await withSeam(
      page,
      async (s, a: { org: string; url: string }) => {
        s.setServerUrl(a.url);
        await s.cloud.verifyCode("ana@studio.test", "123456");
        const { token } = await s.server.login("ana", "pw");
        let logouts = 0;
        s.onLogout(() => logouts++);
        s.setActiveCompany(a.org);
        while (localStorage.getItem("tovel.server.token")) await new Promise((r) => setTimeout(r, 20));
        while (!localStorage.getItem("tovel.cloud.identity")) await new Promise((r) => setTimeout(r, 20));
        return { token, logouts, stored: localStorage.getItem("tovel.server.token"), identity: JSON.parse(localStorage.getItem("tovel.cloud.identity") ?? "null") };
      },
      { org, url: team.url },
    );
    expect(out.stored).toBeNull();
    expect(out.logouts).toBe(1);
    const logout = team.requests("POST", "/v1/auth/logout");
    expect(logout).toHaveLength(1);
    expect(logout[0].headers.authorization).toBe(`Bearer ${out.token}`);
    expect(out.identity).toMatchObject({ org, role: "admin", roles: { functions: ["it"] } });
  });
});
