// The browser cloud client against a fake cloud: sign-in by e-mail code,
// the session in tab storage, checks made before anything is sent, shared
// refreshes between tabs, storage paths and resumable uploads.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { withSeam } from "../harness/browser";
import { startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let fake: FakeCloud;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  fake = await startFakeCloud({ rpc: { get_me: (_a, _r, user) => ({ body: { id: user, role: "member" } }) } });
});
afterEach(async () => {
  await fake.close();
});
const query = () => ({ cloudUrl: `${fake.url}/`, cloudKey: fake.key });
const grabText = `async (f) => { try { await f(); return "sent"; } catch (e) { return e.code + " " + e.message; } }`;

describe("sign-in", () => {
  it("sends the e-mail trimmed and lower-cased and the code as digits; keeps the session in the tab", async () => {
    const page = await web.open({ query: query() });
    const out = await withSeam(page, async (s) => {
      await s.cloud.sendCode(" Ana@Studio.TEST ");
      const info = await s.cloud.verifyCode("ana@studio.test", "12 34-56");
      return {
        info,
        session: JSON.parse(sessionStorage.getItem("tovel.cloudWeb.session") ?? "null"),
        local: localStorage.getItem("tovel.cloudWeb.session"),
        config: JSON.parse(localStorage.getItem("tovel.cloudWeb") ?? "null"),
        me: await s.cloud.rpc("get_me"),
      };
    });
    expect(fake.requests("POST", "/auth/v1/otp")[0].json).toEqual({ email: "ana@studio.test", create_user: true });
    expect(fake.requests("POST", "/auth/v1/verify")[0].json).toEqual({ type: "email", email: "ana@studio.test", token: "123456" });
    expect(out.info).toMatchObject({ signedIn: true, email: "ana@studio.test" });
    expect(out.session).toMatchObject({ userId: out.info.userId, email: "ana@studio.test" });
    expect(out.local).toBeNull();
    expect(out.config).toEqual({ url: fake.url, key: fake.key });
    expect(out.me).toEqual({ id: out.info.userId, role: "member" });
    const rpc = fake.requests("POST", "/rest/v1/rpc/get_me")[0];
    expect(rpc.headers.apikey).toBe(fake.key);
    expect(rpc.headers.authorization).toBe(`Bearer ${out.session.access}`);
  });

  it("refuses a bad e-mail, a bad code and a procedure name with a capital before sending anything", async () => {
    const page = await web.open({ query: query() });
    const out = await withSeam(
      page,
      async (s, grab: string) => {
        const g = new Function(`return ${grab}`)();
        return {
          email: await g(() => s.cloud.sendCode("a@b.")),
          code: await g(() => s.cloud.verifyCode("a@b.test", "12345")),
          name: await g(() => s.cloud.rpc("Get_me")),
          list: await g(() => s.cloud.rpc("get_me", [1])),
        };
      },
      grabText,
    );
    expect(out).toEqual({
      email: "invalidArgument cloud:email_address_invalid: enter a valid email address",
      code: "invalidArgument cloud:otp_invalid: check the code and try again",
      name: "permissionDenied cloud: `Get_me` is not an allowed Tovel Cloud call",
      list: "invalidArgument cloud: rpc args must be an object",
    });
    expect(fake.log).toHaveLength(0);
  });

  it("takes a configuration only for https or a loopback http address", async () => {
    const page = await web.open({ query: { cloudUrl: "http://cloud.example.test", cloudKey: "k" } });
    const out = await withSeam(page, async (s) => ({
      stored: localStorage.getItem("tovel.cloudWeb"),
      call: await s.cloud.sendCode("a@b.test").then(() => "sent", (e: { code: string }) => e.code),
    }));
    expect(out.stored).toBeNull();
    // Without a configuration the connection is the (absent) engine.
    expect(out.call).toBe("internal");
  });
});

describe("refresh", () => {
  it("two pages whose tokens are due refresh once", async () => {
    fake.lifetimes.signIn = 30;
    const first = await web.open({ query: query() });
    await withSeam(first, async (s) => {
      localStorage.setItem("tovel.cloudWeb.keep", "1");
      await s.cloud.verifyCode("ana@studio.test", "123456");
    });
    const second = await web.open({ query: query(), context: first.context() });
    const both = await Promise.all(
      [first, second].map((p) => withSeam(p, async (s) => s.cloud.rpc("get_me").then((v: { id: string }) => v.id))),
    );
    expect(both[0]).toBe(both[1]);
    expect(fake.requests("POST", "/auth/v1/token")).toHaveLength(1);
    const calls = fake.requests("POST", "/rest/v1/rpc/get_me");
    expect(calls).toHaveLength(2);
    expect(calls[0].headers.authorization).toBe(calls[1].headers.authorization);
  });

  it("signing out in one tab ends the same session in the others", async () => {
    const first = await web.open({ query: query() });
    await withSeam(first, async (s) => {
      localStorage.setItem("tovel.cloudWeb.keep", "1");
      await s.cloud.verifyCode("ana@studio.test", "123456");
    });
    const second = await web.open({ query: query(), context: first.context() });
    expect(await withSeam(second, async (s) => s.cloud.session())).toMatchObject({ signedIn: true });
    await withSeam(first, async (s) => s.cloud.signOut());
    const after = await withSeam(second, async (s) => {
      while ((await s.cloud.session()).signedIn) await new Promise((r) => setTimeout(r, 20));
      return s.cloud.session();
    });
    expect(after).toEqual({ signedIn: false });
    expect(fake.requests("POST", "/auth/v1/logout")).toHaveLength(1);
  });

  it("a refused refresh token ends the session", async () => {
    fake.lifetimes.signIn = 30;
    fake.routes.push((r) => (r.path.startsWith("/auth/v1/token") ? { status: 400, body: { error_code: "refresh_token_not_found", msg: "no" } } : undefined));
    const page = await web.open({ query: query() });
    const out = await withSeam(page, async (s) => {
      await s.cloud.verifyCode("ana@studio.test", "123456");
      const err = await s.cloud.rpc("get_me").then(() => null, (e: Error) => e.message);
      return { err, session: await s.cloud.session(), stored: sessionStorage.getItem("tovel.cloudWeb.session") };
    });
    expect(out.err).toBe("cloud:not_signed_in: sign in first");
    expect(out.session).toEqual({ signedIn: false });
    expect(out.stored).toBeNull();
  });
});

describe("storage", () => {
  const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
  it("uploads resumably to its own project only, and checks downloads against their hash", async () => {
    const page = await web.open({ query: query() });
    const out = await withSeam(
      page,
      async (s, org: string) => {
        const info = await s.cloud.verifyCode("ana@studio.test", "123456");
        const bytes = new TextEncoder().encode("hello tovel");
        const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
        const sha = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
        const file = { orgId: org, bucket: "flow-files", sha256: sha, size: bytes.length };
        const created = await s.cloud.uploadCreate(file);
        const before = await s.cloud.uploadOffset(file, created.url);
        const after = await s.cloud.uploadChunk(created.url, 0, bytes);
        const foreign = await s.cloud.uploadChunk("https://elsewhere.test/storage/v1/upload/resumable/abc", 0, bytes).catch((e: Error) => e.message);
        const got = await s.cloud.flowFileDownload(org, created.path, sha);
        const wrongSha = "0".repeat(64);
        const mismatch = await s.cloud.flowFileDownload(org, `${org}/${info.userId}/${wrongSha}`, wrongSha).catch((e: Error) => e.message);
        const outside = await s.cloud.flowFileDownload("11111111-2222-4333-8444-555555555555", created.path, sha).catch((e: Error) => e.message);
        return { created, before, after, foreign, got: new TextDecoder().decode(got), mismatch, outside, userId: info.userId, sha };
      },
      org,
    );
    expect(out.created.path).toBe(`${org}/${out.userId}/${out.sha}`);
    expect(out.created.url).toMatch(new RegExp(`^${fake.url}/storage/v1/upload/resumable/`));
    expect([out.before, out.after]).toEqual([0, 11]);
    expect(out.foreign).toBe("cloud: not an upload of this project");
    expect(out.got).toBe("hello tovel");
    expect(out.mismatch).toMatch(/^storage:400: |the stored file does not match its hash/);
    expect(out.outside).toBe("file path is not in this company");
    expect(fake.requests(undefined, /elsewhere/)).toHaveLength(0);
    const create = fake.requests("POST", "/storage/v1/upload/resumable")[0];
    expect(create.headers["upload-length"]).toBe("11");
    expect(create.headers["tus-resumable"]).toBe("1.0.0");
  });

  it("refuses a created upload whose location points elsewhere", async () => {
    fake.routes.push((r) =>
      r.path === "/storage/v1/upload/resumable" && r.method === "POST"
        ? { status: 201, headers: { location: "https://evil.test/storage/v1/upload/resumable/x" } }
        : undefined,
    );
    const page = await web.open({ query: query() });
    const out = await withSeam(
      page,
      async (s, org: string) => {
        await s.cloud.verifyCode("ana@studio.test", "123456");
        return s.cloud.uploadCreate({ orgId: org, bucket: "flow-files", sha256: "a".repeat(64), size: 5 }).catch((e: Error) => e.message);
      },
      org,
    );
    expect(out).toBe("cloud: not an upload of this project");
  });
});
