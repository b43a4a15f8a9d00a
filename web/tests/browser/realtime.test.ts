// Rooms on the team server's socket: joining, presence, messages between
// two people, and the rejoin after the server drops every connection.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { withSeam } from "../harness/browser";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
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
  team = await startFakeTeamServer({ users: [{ username: "ana", password: "pw" }, { username: "ben", password: "pw" }] });
});
afterEach(async () => {
  await team.close();
});

async function signedIn(user: string) {
  const page = await web.open();
  await withSeam(page, async (s, a: { url: string; user: string }) => {
    s.setServerUrl(a.url);
    await s.server.login(a.user, "pw");
    (window as any).__events = [];
  }, { url: team.url, user });
  return page;
}

describe("team-server rooms", () => {
  it("joining while signed out fails before any socket opens", async () => {
    const page = await web.open();
    const out = await withSeam(page, async (s) => s.realtime.join("doc:1").then(() => "joined", (e: Error) => e.message));
    expect(out).toBe("not signed in");
    expect(team.realtime.connections).toBe(0);
  });

  it("two people see each other, exchange messages and typing", async () => {
    const ana = await signedIn("ana");
    const ben = await signedIn("ben");
    expect(await withSeam(ana, async (s) => {
      s.realtime.on("doc:1", (e: unknown) => (window as any).__events.push(e));
      return s.realtime.join("doc:1");
    })).toEqual(["ana"]);
    expect(await withSeam(ben, async (s) => s.realtime.join("doc:1"))).toEqual(["ana", "ben"]);
    await withSeam(ben, async (s) => {
      s.realtime.typing("doc:1", true);
      s.realtime.send("doc:1", { text: "hello" });
    });
    await ana.waitForFunction(() => (window as any).__events.some((e: any) => e.type === "message"));
    const events = await ana.evaluate(() => (window as any).__events.map((e: any) => ({ ...e, at: typeof e.at })));
    expect(events).toEqual(expect.arrayContaining([
      { type: "presence", room: "doc:1", members: ["ana", "ben"], at: "number" },
      { type: "typing", room: "doc:1", from: "ben", typing: true, at: "number" },
      { type: "message", room: "doc:1", from: "ben", data: { text: "hello" }, at: "number" },
    ]));
    expect(await withSeam(ana, async (s) => s.realtime.presence("doc:1"))).toEqual(["ana", "ben"]);
  });

  it("rejoins its rooms about 2 seconds after the server drops the connection", async () => {
    const ana = await signedIn("ana");
    await withSeam(ana, async (s) => s.realtime.join("doc:7"));
    const joins = () => team.realtime.received.filter((r) => r.message.type === "join" && r.message.room === "doc:7");
    expect(joins()).toHaveLength(1);
    const dropped = Date.now();
    team.realtime.restart();
    await expect.poll(() => joins().length, { timeout: 50_000 }).toBe(2);
    expect(Date.now() - dropped).toBeGreaterThanOrEqual(1900);
    expect(team.realtime.connections).toBe(2);
  });
});

describe("cloud rooms from the page", () => {
  const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
  let cloud: import("../harness/fake-cloud").FakeCloud;
  beforeEach(async () => {
    const { startFakeCloud } = await import("../harness/fake-cloud");
    cloud = await startFakeCloud();
  });
  afterEach(async () => {
    await cloud.close();
  });

  async function cloudPage(email: string) {
    const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    const me = await withSeam(page, async (s, a: { email: string; org: string }) => {
      const info = await s.cloud.verifyCode(a.email, "123456");
      s.setActiveCompany(a.org);
      (window as any).__events = [];
      return info.userId as string;
    }, { email, org });
    return { page, me };
  }

  it("a whiteboard room goes to the cloud: presence, broadcasts and the sorted member list", async () => {
    const ana = await cloudPage("ana@studio.test");
    const ben = await cloudPage("ben@studio.test");
    const notJoined = await withSeam(ana.page, async (s) => {
      try {
        s.realtime.send("wb:board", { x: 1 });
        return "sent";
      } catch (e) {
        return (e as Error).message;
      }
    });
    expect(notJoined).toBe("realtime: not in room wb:board");
    await withSeam(ana.page, async (s) => {
      s.realtime.on("wb:board", (e: unknown) => (window as any).__events.push(e));
      await s.realtime.join("wb:board");
    });
    await withSeam(ben.page, async (s) => {
      await s.realtime.join("wb:board");
      while (s.realtime.presence("wb:board").length < 2) await new Promise((r) => setTimeout(r, 20));
      s.realtime.send("wb:board", { stroke: [1, 2] });
    });
    await ana.page.waitForFunction(() => (window as any).__events.some((e: any) => e.type === "message"));
    const both = [ana.me, ben.me].sort();
    expect(await withSeam(ana.page, async (s) => s.realtime.presence("wb:board"))).toEqual(both);
    const message = await ana.page.evaluate(() => (window as any).__events.find((e: any) => e.type === "message"));
    expect(message).toMatchObject({ room: "wb:board", from: ben.me, data: { stroke: [1, 2] } });
    const join = cloud.realtime.received.find((m) => m.event === "phx_join") as any;
    expect(join.topic).toBe(`realtime:${org}:wb:board`);
    expect(join.payload.config).toEqual({ broadcast: { self: false, ack: false }, presence: { key: ana.me, enabled: true }, private: true });
    expect(team.realtime.connections).toBe(0);
  });

  it("a refused join fails with the service's reason", async () => {
    cloud.realtime.deny.set(`realtime:${org}:wb:secret`, "not a member");
    const ana = await cloudPage("ana@studio.test");
    const out = await withSeam(ana.page, async (s) => s.realtime.join("wb:secret").then(() => "joined", (e: Error) => e.message));
    expect(out).toBe('realtime_denied: "not a member"');
  });
});
