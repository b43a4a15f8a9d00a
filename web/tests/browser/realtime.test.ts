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
    const t0 = Date.now();
    while (joins().length < 2 && Date.now() - t0 < 20000) await new Promise((r) => setTimeout(r, 50));
    expect(joins()).toHaveLength(2);
    expect(Date.now() - dropped).toBeGreaterThanOrEqual(1900);
    expect(team.realtime.connections).toBe(2);
  });
});
