// A link that names another team server or another cloud than the one the
// person is signed in to: the stored session of the old one is dropped
// before anything is sent, the new one never sees a token, a stream
// "?token=" or a refresh token of the person's, and the sign-in screen
// names the new host.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { withSeam } from "../harness/browser";
import { startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import type { LoggedRequest } from "../harness/fake-http";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
const fakes: { close(): Promise<void> }[] = [];
beforeAll(async () => {
  web = await startWebSide({ storage: { "tovel.onboarded.ana": "1" } });
});
afterAll(async () => {
  await web?.close();
});
afterEach(async () => {
  await Promise.all(fakes.splice(0).map((f) => f.close()));
});

async function teamServer(users: { username: string; password: string }[] = []): Promise<FakeTeamServer> {
  const t = await startFakeTeamServer({ users });
  fakes.push(t);
  return t;
}
async function cloud(): Promise<FakeCloud> {
  const c = await startFakeCloud();
  fakes.push(c);
  return c;
}

// Every place a credential could ride on a request: headers, the address
// (a stream's or socket's "?token="), the body.
function carrying(log: LoggedRequest[], secrets: string[]): string[] {
  return log.flatMap((r) => {
    const where = `${r.method} ${r.path} ${JSON.stringify(r.headers)} ${r.text}`;
    return secrets.filter((s) => where.includes(s) || where.includes(encodeURIComponent(s))).map((s) => `${r.method} ${r.path} carries ${s}`);
  });
}

const host = (url: string) => new URL(url).host;

// A team-server session as an older build kept it: no record of the
// server that issued the token beside the token itself.
const teamSession = (url: string) => ({
  "tovel.cloud.moveFromStudio": JSON.stringify({ at: 0, email: null }),
  "tovel.server.url": url,
  "tovel.server.token": "tok-ana",
  "tovel.server.user": "ana",
  "tovel.server.keep": "1",
  "tovel.server.lastAuth": String(Date.now()),
});

describe("a team-server session goes only to its own server", () => {
  it("a link naming another server drops the session there unsent, ends it at its own server and signs in at the new one", async () => {
    const home = await teamServer([{ username: "ana", password: "pw" }]);
    home.tokens.set("tok-ana", "ana");
    const elsewhere = await teamServer([{ username: "ana", password: "pw2pw2" }]);
    const page = await web.open({ storage: teamSession(home.url), query: { _tvServer: elsewhere.url } });

    // No hub: the sign-in screen, and the company server pane names the
    // new host; its public settings are asked for there, without a token.
    await page.getByRole("button", { name: "Sign in to a company server instead" }).click();
    await page.getByText(`Signing in to ${host(elsewhere.url)}`).waitFor();
    await expect.poll(() => elsewhere.requests("GET", "/v1/settings/public").length).toBeGreaterThan(0);
    expect(await page.getByRole("navigation", { name: "Main navigation" }).count()).toBe(0);
    // The old session ended at the server that issued it.
    await expect.poll(() => home.requests("POST", "/v1/auth/logout").map((r) => r.headers.authorization)).toEqual(["Bearer tok-ana"]);
    const stored = await page.evaluate(() => ({ token: localStorage.getItem("tovel.server.token"), url: localStorage.getItem("tovel.server.url") }));
    expect(stored).toEqual({ token: null, url: elsewhere.url });

    // Signing in there knowingly gives a token of its own, bound to it.
    await page.getByLabel("Work email").fill("ana");
    await page.locator('input[type="password"]').fill("pw2pw2");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    await expect.poll(() => elsewhere.requests("GET", "/v1/notifications/stream").length).toBeGreaterThan(0);
    expect(carrying(elsewhere.log, ["tok-ana"])).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem("tovel.server.tokenServer"))).toBe(elsewhere.url);
  });

  it("a link naming the same server, spelt another way, keeps the session", async () => {
    const home = await teamServer([{ username: "ana", password: "pw" }]);
    home.tokens.set("tok-ana", "ana");
    const page = await web.open({ storage: teamSession(home.url), query: { _tvServer: `${home.url.replace("http://", "HTTP://")}/` } });
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    await expect.poll(() => home.log.filter((r) => r.headers.authorization === "Bearer tok-ana").length).toBeGreaterThan(0);
    expect(home.requests("POST", "/v1/auth/logout")).toEqual([]);
  });
});

describe("a cloud session goes only to its own cloud", () => {
  // A session made in this tab by this build, and one an older build kept
  // in local storage ("keep") without naming its cloud.
  const cases: { name: string; seed(page: Page, own: FakeCloud): Promise<void> }[] = [
    {
      name: "kept in the tab",
      async seed(page) {
        await withSeam(page, async (s) => void (await s.cloud.verifyCode("ana@studio.test", "123456")));
      },
    },
    {
      name: "kept on the device by an older build",
      async seed(page, own) {
        const res = await fetch(`${own.url}/auth/v1/verify`, {
          method: "POST",
          headers: { apikey: own.key, "content-type": "application/json" },
          body: JSON.stringify({ type: "email", email: "ana@studio.test", token: "123456" }),
        });
        const answer = await res.json();
        await page.evaluate((a) => {
          localStorage.setItem("tovel.cloudWeb.keep", "1");
          localStorage.setItem(
            "tovel.cloudWeb.session",
            JSON.stringify({ access: a.access_token, refresh: a.refresh_token, expiry: Date.now() / 1000 + 3600, userId: a.user.id, email: a.user.email }),
          );
        }, answer);
      },
    },
  ];

  it.each(cases)("a session $name is dropped when a link names another cloud", async ({ seed }) => {
    const own = await cloud();
    const other = await cloud();
    const page = await web.open({ query: { cloudUrl: own.url, cloudKey: own.key } });
    await seed(page, own);
    const secrets = await page.evaluate(() => {
      const raw = sessionStorage.getItem("tovel.cloudWeb.session") ?? localStorage.getItem("tovel.cloudWeb.session");
      const s = JSON.parse(raw ?? "{}") as { access: string; refresh: string };
      return [s.access, s.refresh];
    });
    expect(secrets.every((s) => typeof s === "string" && s.length > 0)).toBe(true);
    // The session was good at its own cloud: this page starts signed in there.
    await page.reload();
    await expect.poll(() => own.requests("POST", "/rest/v1/rpc/my_companies").length).toBeGreaterThan(0);

    await page.goto(`${web.bundleUrl}/index.html?${new URLSearchParams({ cloudUrl: other.url, cloudKey: other.key })}`);
    await page.getByText(`Signing in to ${host(other.url)}`).waitFor();
    const left = await page.evaluate(() => [sessionStorage.getItem("tovel.cloudWeb.session"), localStorage.getItem("tovel.cloudWeb.session")]);
    expect(left).toEqual([null, null]);
    // A sign-in there is the person's own choice, with a session of its own.
    await withSeam(page, async (s) => void (await s.cloudSession.verifyCode("ana@studio.test", "123456")));
    await expect.poll(() => other.requests("POST", "/rest/v1/rpc/my_companies").length).toBeGreaterThan(0);
    expect(carrying(other.log, secrets)).toEqual([]);
  });
});
