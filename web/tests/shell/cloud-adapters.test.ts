// @vitest-environment happy-dom
// The cloud data adapters in a cloud company, against the fake cloud and a
// fake team server: chip routes answered by procedures, envelope calls,
// conflicts, edge jobs and the sweep after deletes.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";

const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
let fake: FakeCloud;
let team: FakeTeamServer;
let shell: typeof import("../../testing/shell");

beforeAll(async () => {
  fake = await startFakeCloud();
  team = await startFakeTeamServer();
  localStorage.setItem("tovel.cloudWeb", JSON.stringify({ url: fake.url, key: fake.key }));
  shell = await import("../../testing/shell");
  shell.setServerUrl(team.url);
  await shell.cloud.verifyCode("ana@studio.test", "123456");
  shell.setActiveCompany(org);
});
afterAll(async () => {
  await fake.close();
  await team.close();
});
const rpcs = (name: string) => fake.requests("POST", `/rest/v1/rpc/${name}`).map((r) => r.json as Record<string, unknown>);

describe("chip routes in a cloud company", () => {
  it("answers hr routes from the route table, sends the rest to the team server, and refuses unknown table routes", async () => {
    fake.rpc.set("employee_list", () => ({ body: [{ handle: "ana" }] }));
    await expect(shell.server.domain.call("hr", "GET", "/v1/hr/people?former=1")).resolves.toEqual([{ handle: "ana" }]);
    expect(rpcs("employee_list")).toEqual([{ p_org: org, p_include_former: true }]);
    await expect(shell.server.domain.call("hr", "POST", "/v1/hr/people/ana/nope", {})).rejects.toMatchObject({
      status: 404,
      message: "no such route: POST /v1/hr/people/ana/nope",
    });
    await shell.server.domain.call("hr", "GET", "/v1/hr/reviews/1").catch(() => {});
    expect(team.requests("GET", "/v1/hr/reviews/1")).toHaveLength(1);
  });

  it("polls a bookkeeping edge job until its answer arrives", async () => {
    let polls = 0;
    fake.rpc.set("bk_http", (a) => {
      if (a.p_path === "/v1/bookkeeping/reports") return { body: { status: 202, body: { edgeJob: { id: "j1" } } } };
      polls++;
      return { body: polls < 2 ? { status: 202, body: { edgeJob: { id: "j1" } } } : { status: 200, body: { total: 42 } } };
    });
    await expect(shell.server.domain.call("bookkeeping", "GET", "/v1/bookkeeping/reports")).resolves.toEqual({ total: 42 });
    expect(rpcs("bk_http").map((a) => a.p_path)).toEqual([
      "/v1/bookkeeping/reports",
      "/v1/bookkeeping/_edge/jobs/j1",
      "/v1/bookkeeping/_edge/jobs/j1",
    ]);
  });
});

describe("chip documents and flow calls", () => {
  it("an outdated revision fails 412 with the current document", async () => {
    fake.rpc.set("pd_put", () => ({ body: { conflict: true, error: "revision is stale", current: { rev: 7 } } }));
    await expect(shell.server.pluginData.put("lists", "todo", "d1", { a: 1 }, null, 3)).rejects.toMatchObject({
      name: "ServerHttpError",
      status: 412,
      body: { error: "revision is stale", current: { rev: 7 } },
    });
    expect(rpcs("pd_put")[0]).toEqual({
      p_org: org, p_plugin: "lists", p_collection: "todo", p_id: "d1", p_body: { a: 1 }, p_acl: null, p_if_revision: 3,
    });
  });

  it("three deletes within a second schedule one sweep of orphaned files", async () => {
    fake.rpc.set("flow_http", (a) =>
      a.p_path === "/_files/gc" ? { body: { status: 200, body: { paths: [] } } } : { body: { status: 204, body: null } });
    for (const id of ["1", "2", "3"]) await shell.server.flow.call("DELETE", `/v1/flow/docs/${id}`);
    await new Promise((r) => setTimeout(r, 2500));
    const calls = rpcs("flow_http");
    expect(calls.filter((a) => a.p_path === "/_files/gc")).toHaveLength(1);
    expect(calls[0]).toMatchObject({ p_method: "DELETE", p_path: "/docs/1", p_query: {}, p_body: null });
  });
});

describe("lost membership", () => {
  it("tells the listeners when the cloud says the person left the company; the failure passes on", async () => {
    const { onMembershipLost } = await import("../../shell/cloud");
    let told = 0;
    const off = onMembershipLost(() => told++);
    fake.rpc.set("get_setup", () => ({ status: 403, body: { code: "42501", message: "You are not a member of this company" } }));
    await expect(shell.orgRpc("get_setup")).rejects.toMatchObject({ code: "permissionDenied" });
    fake.rpc.set("get_setup", () => ({ body: { status: 403, body: { message: "Not a member of this company" } } }));
    await expect(shell.orgRpc("get_setup")).resolves.toMatchObject({ status: 403 });
    fake.rpc.set("get_setup", () => ({ body: { ok: true } }));
    await shell.orgRpc("get_setup");
    off();
    expect(told).toBe(2);
  });
});

describe("member listings of the flow", () => {
  it("get the people's pictures from their avatar paths and the directory", async () => {
    const uid = "6f1c0a52-3d1e-4b7a-9c3e-0d2a4b5c6d7e";
    const photo = `${org}/people/${uid}/photo-1.png`;
    fake.rpc.set("list_directory", () => ({ body: [{ id: "Ana", photoPath: photo }] }));
    fake.rpc.set("flow_http", (a) =>
      a.p_path === "/projects/p1/members"
        ? { body: { status: 200, body: { items: [{ kind: "user", id: "ana" }, { username: "bo", avatar: photo }, { username: "cy", avatar: "https://x.test/a.png" }] } } }
        : { body: { status: 200, body: [{ kind: "user", id: "ana" }] } });
    const out = (await shell.server.flow.call("GET", "/v1/flow/projects/p1/members")) as { items: { avatar?: string }[] };
    const signed = `${fake.url}/storage/v1/object/sign/org-assets/${photo}?token=signed`;
    expect(out.items.map((x) => x.avatar)).toEqual([signed, signed, "https://x.test/a.png"]);
    // Not a member listing: left as it came.
    expect(await shell.server.flow.call("GET", "/v1/flow/projects/p1")).toEqual([{ kind: "user", id: "ana" }]);
  });
});

describe("storage in the browser client", () => {
  it("answers an upload of bytes already stored with the same blob id; a refused read is permissionDenied", async () => {
    const data = btoa("same bytes");
    const first = await shell.cloud.blobUpload(org, "vault", "PNG ", data);
    const again = await shell.cloud.blobUpload(org, "vault", "png", data);
    expect(again).toEqual(first);
    expect(first.blobId).toMatch(/^[0-9a-f]{64}\.png$/);
    fake.routes.push((r) => (r.path.includes("/authenticated/plugin-blobs/") ? { status: 403, body: { message: "no access" } } : undefined));
    await expect(shell.cloud.blobDownload(org, "vault", first.blobId)).rejects.toMatchObject({
      code: "permissionDenied",
      message: "storage:403: no access",
      retryable: false,
    });
  });
});
