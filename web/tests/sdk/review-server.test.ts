// @vitest-environment happy-dom
// The review store over the shell's own team-server client, against two
// loopback team servers: a current one with shared resolutions and an
// older one without them.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeTeamServer } from "../harness/fake-team-server";

type Team = Awaited<ReturnType<typeof startFakeTeamServer>>;
let current: Team;
let older: Team;
let shell: typeof import("../../testing/shell");
let review: typeof import("../../sdk/review");

const users = [
  { username: "ana", password: "pw-ana" },
  { username: "bo", password: "pw-bo" },
];

beforeAll(async () => {
  current = await startFakeTeamServer({ users });
  older = await startFakeTeamServer({ users, reviewResolutions: false });
  shell = await import("../../testing/shell");
  review = await import("../../sdk/review");
});
afterAll(async () => {
  await current.close();
  await older.close();
});

async function signIn(team: Team, user: string) {
  shell.setServerUrl(team.url);
  await shell.server.login(user, users.find((u) => u.username === user)!.password);
}

function pageStore(logs: string[] = []) {
  return review.createReviewStore({
    server: () => shell.server.review,
    serverBacked: shell.isLoggedIn,
    currentUser: () => localStorage.getItem("tovel.server.user"),
    storage: () => localStorage,
    log: (m) => logs.push(m),
  });
}
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 10));
};

describe("review on the team server", () => {
  it("sends a pin at once, and a second page reads it and resolves it for the team", async () => {
    await signIn(current, "ana");
    const ana = pageStore();
    ana.subscribe("asset 1", () => {});
    ana.subscribe("asset 1", () => {});
    await settle();
    expect(current.requests("GET", "/v1/vault/assets/asset%201/review")).toHaveLength(1);
    const pin = ana.ops.addPin("asset 1", [0.25, 0.75], undefined, "seam here");
    expect(ana.get("asset 1").annotations.map((a) => a.id)).toEqual([pin.id]);
    await settle();
    const post = current.requests("POST", "/v1/vault/assets/asset%201/annotations");
    expect(post.map((r) => r.json)).toEqual([{ id: pin.id, kind: "pin", commentId: null, payload: pin }]);
    expect(localStorage.getItem(review.storageKey("asset 1"))).toBeNull();

    await signIn(current, "bo");
    const bo = pageStore();
    await bo.load("asset 1");
    expect(bo.get("asset 1").annotations[0]).toMatchObject({ id: pin.id, author: "ana", note: "seam here", pos: [0.25, 0.75] });
    await bo.ops.setResolved("asset 1", pin.id, true);
    expect(bo.get("asset 1").resolutions[pin.id]).toMatchObject({ by: "bo" });
    await ana.load("asset 1");
    expect(ana.get("asset 1").resolutions[pin.id]).toMatchObject({ by: "bo" });
  });

  it("falls back to resolving one's own items on a server without shared resolutions", async () => {
    await signIn(older, "bo");
    const bo = pageStore();
    const bosPin = bo.ops.addPin("a2", [0.1, 0.1], undefined, "bo's");
    await settle();
    await signIn(older, "ana");
    const logs: string[] = [];
    const ana = pageStore(logs);
    await ana.load("a2");
    expect(ana.resolveSupport("a2")).toBe("own");
    const before = ana.get("a2");
    await ana.ops.setResolved("a2", bosPin.id, true);
    expect(ana.get("a2")).toBe(before);
    const mine = ana.ops.addPin("a2", [0.2, 0.2], undefined, "ana's");
    await ana.ops.setResolved("a2", mine.id, true);
    await settle();
    expect(older.requests("PUT", /\/resolutions\//)).toHaveLength(0);
    const fresh = pageStore();
    await fresh.load("a2");
    expect(fresh.get("a2").annotations.find((a) => a.id === mine.id)?.resolvedLocal).toMatchObject({ by: "ana" });
    expect(logs).toEqual(["annotations: resolving someone else's item needs tovel-server >= v0.1.38"]);
  });

  it("switches to own-only when the resolution route answers 404 though the review answer had a list", async () => {
    await signIn(older, "ana");
    older.routes.push((r) =>
      r.method === "GET" && r.path === "/v1/vault/assets/a3/review" ? { body: { annotations: [], comments: [], resolutions: [] } } : undefined,
    );
    const logs: string[] = [];
    const ana = pageStore(logs);
    await ana.load("a3");
    expect(ana.resolveSupport("a3")).toBe("full");
    const pin = ana.ops.addPin("a3", [0.5, 0.5], undefined, "x");
    await settle();
    await ana.ops.setResolved("a3", pin.id, true);
    expect(logs).toEqual(["annotations: server has no team resolve (< v0.1.38); using own-only resolve"]);
    expect(ana.resolveSupport("a3")).toBe("own");
    expect(ana.get("a3").resolutions).toEqual({});
    expect(ana.get("a3").annotations[0].resolvedLocal).toMatchObject({ by: "ana" });
  });

  it("without a session keeps a note in this browser, under You, across a reload", async () => {
    localStorage.removeItem("tovel.server.token");
    expect(shell.isLoggedIn()).toBe(false);
    const sent = () => current.requests().length + older.requests().length;
    const before = sent();
    const note = pageStore().ops.addPin("a4", [0.3, 0.3], undefined, "offline note");
    const reloaded = pageStore();
    reloaded.subscribe("a4", () => {});
    await settle();
    expect(reloaded.get("a4").annotations).toEqual([note]);
    expect(note.author).toBe("You");
    expect(sent()).toBe(before);
  });
});
