// Chips' documents and files in a cloud company, in a page against the fake
// cloud, the fake company file server and a fake team server at the stored
// team-server address, which nothing of a cloud company may reach.
import { createHash } from "node:crypto";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { seedFileRpc, startFakeCloud, type FakeCloud, type FakeCloudFiles } from "../harness/fake-cloud";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
const MiB = 1024 * 1024;
let web: WebSide;
let fake: FakeCloud;
let files: FakeCloudFiles;
let fileServer: FakeTeamServer;
let teamAddress: FakeTeamServer;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  fake = await startFakeCloud();
  files = seedFileRpc(fake, org);
  fake.rpc.set("get_me", () => ({ body: { id: "ana", role: "member" } }));
  fileServer = await startFakeTeamServer({ users: [{ username: "ana", password: "pw" }] });
  teamAddress = await startFakeTeamServer({ users: [{ username: "ana", password: "pw" }] });
});
afterEach(async () => {
  await fake.close();
  await fileServer.close();
  await teamAddress.close();
});

const sha = (b: Buffer) => createHash("sha256").update(b).digest("hex");
const pattern = (size: number) => {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 31 + 7) & 255;
  return b;
};

// Signed in to the cloud with the company active and its identity known;
// a team-server address is stored from earlier.
async function cloudCompany(): Promise<Page> {
  const page = await web.open({ query: { cloudUrl: fake.url, cloudKey: fake.key }, storage: { "tovel.server.url": teamAddress.url } });
  await withSeam(
    page,
    async (s, o: string) => {
      await s.cloud.verifyCode("ana@studio.test", "123456");
      s.setActiveCompany(o);
      while (!localStorage.getItem("tovel.cloud.identity")) await new Promise((r) => setTimeout(r, 20));
    },
    org,
  );
  return page;
}

// Loads the chips `vault` (its manifest keeps its data on the company
// server) and `wiki` (no storage setting) as the shell loads compiled-in
// chips, and shows the vault's view, whose button places a review pin.
async function loadTwoChips(page: Page) {
  await withSeam(page, async (s) => {
    const vault = `const { react, review } = window.TovelSDK; const h = react.createElement;
export default { Detail: () => { const r = review.useReview("asset-1");
  return h("div", { id: "vault-under-test" }, h("button", { onClick: () => r.addPin([0, 0, 0], null, "check") }, "Pin"), h("p", null, "pins " + r.annotations.length)); } };`;
    const wiki = `export default { Detail: () => null };`;
    // Built from text so that the test runner's transform leaves the import alone.
    const load = new Function("src", 'return import("data:text/javascript," + encodeURIComponent(src))') as (src: string) => Promise<unknown>;
    s.setCompiledChips([
      {
        id: "vault",
        manifest: { id: "vault", label: "Vault", version: "1.0.0", capabilities: { grants: ["data:doc"], storage: { server: "company", required: true } } },
        load: () => load(vault),
      },
      { id: "wiki", manifest: { id: "wiki", label: "Wiki", version: "1.0.0", capabilities: { grants: ["data:doc"] } }, load: () => load(wiki) },
    ]);
    await s.loadChips();
    const sdk = (window as any).TovelSDK;
    const entry = s.chipRegistry.get().find((c: { id: string }) => c.id === "vault");
    if (!entry) throw new Error(`vault did not load: ${JSON.stringify([...s.loadErrors])}`);
    const host = document.createElement("div");
    document.body.appendChild(host);
    sdk.reactDomClient.createRoot(host).render(sdk.react.createElement(entry.View));
  });
}

describe("a chip whose manifest keeps its data on the company server", () => {
  it("writes its documents, a file and a review pin to the file server; the cloud sees none of them", async () => {
    fake.rpc.set("pd_put", (a) => ({ body: { id: a.p_id, revision: 1 } }));
    const page = await cloudCompany();
    await loadTwoChips(page);
    const out = await withSeam(
      page,
      async (s, a: { url: string }) => {
        const caps = (window as any).TovelSDK.caps;
        const before = caps.storage.status("vault").state;
        await s.fileServerSignIn(a.url, "ana", "pw");
        const status = caps.storage.status("vault");
        await caps.serverData.put("vault", "assets", "a1", { title: "Hero prop" }, { mode: "team" });
        await caps.serverFiles.upload("vault", "library", "f1", new TextEncoder().encode("mesh bytes"), "hero.obj", "first cut");
        const back = await caps.serverFiles.download("vault", "library", "f1");
        await caps.serverData.put("wiki", "pages", "p1", { title: "Home" }, { mode: "team" });
        return {
          before,
          state: status.state,
          url: status.url,
          serverId: caps.storage.serverId("vault"),
          wikiId: caps.storage.serverId("wiki"),
          wikiState: caps.storage.status("wiki").state,
          back: await back.text(),
        };
      },
      { url: fileServer.url },
    );
    expect(out).toEqual({
      before: "not-paired",
      state: "connected",
      url: fileServer.url,
      serverId: `storage:${fileServer.url}`,
      wikiId: `cloud:${org}`,
      wikiState: "not-paired",
      back: "mesh bytes",
    });
    await page.locator("#vault-under-test button").click();
    await page.locator("#vault-under-test").getByText("pins 1").waitFor();
    await expect.poll(() => fileServer.requests("POST", "/v1/vault/assets/asset-1/annotations").length).toBe(1);

    expect(fileServer.requests("PUT", "/v1/plugin-data/vault/assets/a1")[0].json).toEqual({ body: { title: "Hero prop" }, acl: { mode: "team" } });
    const posted = fileServer.pluginFiles.get("vault/library/f1")!;
    expect(posted.map((f) => [f.bytes.toString(), f.name, f.note])).toEqual([["mesh bytes", "hero.obj", "first cut"]]);
    const token = (await page.evaluate(() => JSON.parse(localStorage.getItem("tovel.storage.session") ?? "{}").token)) as string;
    for (const r of fileServer.log.filter((x) => !x.path.startsWith("/v1/auth/") && x.path !== "/v1/health")) {
      expect(r.headers.authorization).toBe(`Bearer ${token}`);
    }
    // Only the chip without a storage setting reaches the cloud's documents.
    expect(fake.requests("POST", /^\/rest\/v1\/rpc\/(pd_|pf_)/).map((r) => [r.path, (r.json as { p_plugin: string }).p_plugin])).toEqual([
      ["/rest/v1/rpc/pd_put", "wiki"],
    ]);
    expect(fake.requests(undefined, /^\/storage\//)).toHaveLength(0);
    expect(teamAddress.log).toHaveLength(0);

    // A failed health check marks the server unreachable; its next answer
    // marks it reachable again.
    fileServer.routes.push((r) => (r.path === "/v1/health" ? { status: 503, body: { error: "down" } } : undefined));
    const states = await withSeam(page, async () => (await (window as any).TovelSDK.caps.storage.refresh("vault")).state);
    fileServer.routes.length = 0;
    const after = await withSeam(page, async () => {
      const caps = (window as any).TovelSDK.caps;
      await caps.serverData.list("vault", "assets");
      return caps.storage.status("vault").state;
    });
    expect([states, after]).toEqual(["unreachable", "connected"]);
  });
});

describe("team-server uploads in a cloud company", () => {
  it("fail unsent: no file goes to the stored team-server address", async () => {
    const page = await cloudCompany();
    const out = await withSeam(page, async (s) =>
      s.server.timeoffAttachments.upload("r1", "note.pdf", new Uint8Array([1, 2, 3])).then(
        () => "sent",
        (e: { name: string; status: number; message: string }) => ({ name: e.name, status: e.status, message: e.message }),
      ),
    );
    expect(out).toEqual({ name: "ServerHttpError", status: 401, message: "not signed in to a team server" });
    expect(teamAddress.log).toHaveLength(0);
  });
});

describe("flow files in a cloud company", () => {
  it("an upload is checked, goes to the cloud's storage with the bearer in chunks and is filed; the download comes back", async () => {
    const page = await cloudCompany();
    const size = 6 * MiB + 1;
    const out = await withSeam(
      page,
      async (_s, a: { size: number }) => {
        const bytes = new Uint8Array(a.size);
        for (let i = 0; i < a.size; i++) bytes[i] = (i * 31 + 7) & 255;
        const flow = (window as any).TovelSDK.caps.flow;
        const filed = await flow.upload("/v1/flow/docs/d1/attachments", new Blob([bytes], { type: "image/png" }), "shot.png");
        const blob: Blob = await flow.download(`/v1/flow/docs/d1/attachments/${filed.id}`);
        const back = new Uint8Array(await blob.arrayBuffer());
        let same = back.length === bytes.length;
        for (let i = 0; same && i < back.length; i++) same = back[i] === bytes[i];
        return { filed, type: blob.type, same };
      },
      { size },
    );
    expect(out).toEqual({ filed: { id: "f1", name: "shot.png", size, mime: "image/png" }, type: "image/png", same: true });
    const flowCalls = fake.requests("POST", "/rest/v1/rpc/flow_http").map((r) => r.json as Record<string, any>);
    expect(flowCalls.map((c) => [c.p_method, c.p_path, c.p_body?.upload ?? null])).toEqual([
      ["POST", "/docs/d1/attachments", { size, name: "shot.png", mime: "image/png", probe: true }],
      ["POST", "/docs/d1/attachments", { size, name: "shot.png", mime: "image/png", sha256: sha(pattern(size)) }],
      ["GET", "/docs/d1/attachments/f1", null],
    ]);
    const storage = fake.requests(undefined, /^\/storage\/v1\/upload\/resumable/);
    expect(storage.map((r) => r.method)).toEqual(["POST", "PATCH", "PATCH"]);
    for (const r of storage) expect(r.headers.authorization).toMatch(/^Bearer [^.]+\.[^.]+\.sig$/);
    expect(teamAddress.log).toHaveLength(0);
  });
});

describe("chip files in a cloud company", () => {
  it("an upload goes through the check, the upload and the register; the same bytes again are unchanged", async () => {
    const page = await cloudCompany();
    const out = await withSeam(page, async () => {
      const files = (window as any).TovelSDK.caps.serverFiles;
      const bytes = new TextEncoder().encode("chapter one");
      const phases: string[] = [];
      const first = await files.upload("wiki", "pages", "p1", bytes, "one.md", "draft", "not-a-hash", {
        onProgress: (_d: number, _t: number, phase: string) => phases.push(phase),
      });
      const again = await files.upload("wiki", "pages", "p1", bytes, "one.md", "draft");
      return { first, again, phases: [...new Set(phases)] };
    });
    const hash = sha(Buffer.from("chapter one"));
    expect(out.first).toEqual({ fileId: "p1", v: 1, sha256: hash, size: 11, name: "one.md", note: "draft" });
    expect(out.again).toEqual({ unchanged: true, v: 1 });
    expect(out.phases).toEqual(["hashing", "uploading"]);
    const calls = fake.log
      .filter((r) => r.path.startsWith("/rest/v1/rpc/pf_") || r.path.startsWith("/storage/"))
      .map((r) => `${r.method} ${r.path.split("?")[0]}`);
    const user = [...files.chipFiles.values()][0][0].path.split("/")[2];
    expect(calls).toEqual([
      "POST /rest/v1/rpc/pf_upload_check",
      `POST /storage/v1/object/plugin-files/${org}/wiki/${user}/${hash}`,
      "POST /rest/v1/rpc/pf_register",
      "POST /rest/v1/rpc/pf_upload_check",
    ]);
    expect(fake.requests("POST", "/rest/v1/rpc/pf_register")[0].json).toEqual({
      p_org: org, p_plugin: "wiki", p_collection: "pages", p_file_id: "p1", p_sha256: hash, p_size: 11, p_name: "one.md", p_note: "draft", p_base_sha256: null,
    });
    expect(teamAddress.log).toHaveLength(0);
  });

  it("a download is bytes, a stream address, a saved file or an opened tab; a file over 50 MiB is never loaded whole", async () => {
    const page = await cloudCompany();
    await withSeam(page, async () => {
      await (window as any).TovelSDK.caps.serverFiles.upload("wiki", "pages", "p1", new TextEncoder().encode("chapter one"), "one.md", "");
    });
    const path = [...files.chipFiles.values()][0][0].path;
    const bigPath = path.replace(/[0-9a-f]{64}$/, "b".repeat(64));
    files.chipFiles.set("wiki/reels/big", [{ v: 1, sha256: "b".repeat(64), size: 60 * MiB, name: "reel.mov", note: null, path: bigPath }]);
    fake.objects.set(`plugin-files/${bigPath}`, Buffer.from("reel"));
    const dl = (mode: string | undefined, file = "p1", collection = "pages") =>
      withSeam(
        page,
        async (_s, a: { mode?: string; file: string; collection: string }) => {
          const got = await (window as any).TovelSDK.caps.serverFiles
            .download("wiki", a.collection, a.file, null, a.mode ? { mode: a.mode } : undefined)
            .catch((e: Error) => ({ error: e.message }));
          if (got instanceof Blob) return { bytes: await got.text() };
          if (got && typeof got.url === "string") return { ...got, fetched: await (await fetch(got.url)).text() };
          return got;
        },
        { mode, file, collection },
      );
    expect(await dl(undefined)).toEqual({ bytes: "chapter one" });
    expect(await dl("blob")).toEqual({ bytes: "chapter one" });
    const streamed = (await dl("stream")) as Record<string, unknown>;
    expect(streamed).toMatchObject({ name: "one.md", mime: "application/octet-stream", size: 11, fetched: "chapter one" });
    const [saved, answer] = await Promise.all([page.waitForEvent("download"), dl("save")]);
    expect(saved.suggestedFilename()).toBe("one.md");
    expect(answer).toEqual({ path: null });
    const signedGets = () => fake.requests("GET", /^\/storage\/v1\/object\/sign\//).map((r) => r.path);
    expect(signedGets().filter((p) => p.includes("download="))).toEqual([`/storage/v1/object/sign/plugin-files/${path}?token=signed&download=one.md`]);
    await Promise.all([page.waitForEvent("popup"), dl("open")]);
    await expect.poll(() => signedGets().filter((p) => !p.includes("download="))).toContain(`/storage/v1/object/sign/plugin-files/${path}?token=signed`);
    expect(await dl(undefined, "big", "reels")).toEqual({
      error: `file:too_large: this file is ${60 * MiB} bytes; files over 52428800 bytes are played, saved or opened (download mode "stream" | "save" | "open"), never loaded whole`,
    });
    expect(await dl("stream", "big", "reels")).toMatchObject({ name: "reel.mov", size: 60 * MiB, fetched: "reel" });
    // The whole loads fetched only the small file's object.
    expect(fake.requests("GET", /^\/storage\/v1\/object\/authenticated\//).map((r) => r.path)).toEqual([
      `/storage/v1/object/authenticated/plugin-files/${path}`,
      `/storage/v1/object/authenticated/plugin-files/${path}`,
    ]);
  });

  it("an upload whose stored bytes are not the ones sent fails before it is registered", async () => {
    const shim = new BridgeShim({
      ...desktopShellAnswers(),
      cloud_rpc: (a) => (a.name === "pf_upload_check" ? { unchanged: false } : null),
      cloud_upload_small: (_a, call) => ({ sha256: "0".repeat(64), size: call.raw!.length, path: "stored" }),
    });
    const page = await web.open({ shim });
    const out = await withSeam(
      page,
      async (s, o: string) => {
        s.setActiveCompany(o);
        return (window as any).TovelSDK.caps.serverFiles.upload("wiki", "pages", "p1", new TextEncoder().encode("chapter one"), "one.md", "").then(
          () => "registered",
          (e: { name: string; status: number; code: string; message: string }) => ({ name: e.name, status: e.status, code: e.code, message: e.message }),
        );
      },
      org,
    );
    expect(out).toEqual({ name: "ServerHttpError", status: 400, code: "upload_mismatch", message: "the stored bytes are not the ones sent" });
    expect(shim.commands("cloud_upload_small")[0].headers).toMatchObject({ "x-tovel-org": org, "x-tovel-bucket": "plugin-files", "x-tovel-plugin": "wiki" });
    expect(shim.commands("cloud_rpc").map((c) => (c.args as { name: string }).name)).not.toContain("pf_register");
  });

  it("in the desktop program a save is the back end's verified download to a file, a stream its own address", async () => {
    const stored = { path: `${org}/wiki/${"1".repeat(8)}-1111-4111-8111-${"1".repeat(12)}/${"c".repeat(64)}`, sha256: "c".repeat(64), size: 70 * MiB, name: "cut.mov" };
    const shim = new BridgeShim({
      ...desktopShellAnswers(),
      cloud_rpc: (a) => (a.name === "pf_download" ? { storage: stored } : null),
      cloud_download_to_file: () => "/home/ana/Downloads/cut.mov",
      cloud_file_stream_url: () => "tovel-file://localhost/6f1c2a4e-0000-4000-8000-000000000000",
    });
    const page = await web.open({ shim });
    const out = await withSeam(
      page,
      async (s, o: string) => {
        s.setActiveCompany(o);
        const files = (window as any).TovelSDK.caps.serverFiles;
        const saved = await files.download("wiki", "reels", "cut", 2, { mode: "save", ask: false });
        const streamed = await files.download("wiki", "reels", "cut", null, { mode: "stream" });
        return { saved: saved.path, streamed };
      },
      org,
    );
    expect(out).toEqual({
      saved: "/home/ana/Downloads/cut.mov",
      streamed: { url: "tovel-file://localhost/6f1c2a4e-0000-4000-8000-000000000000", name: "cut.mov", mime: "application/octet-stream", size: 70 * MiB },
    });
    expect(shim.commands("cloud_rpc").map((c) => c.args)).toContainEqual({
      name: "pf_download", args: { p_org: org, p_plugin: "wiki", p_collection: "reels", p_file_id: "cut", p_v: 2 },
    });
    const [save] = shim.commands("cloud_download_to_file");
    expect(save.args).toMatchObject({ orgId: org, bucket: "plugin-files", ...stored, open: false, ask: false });
    expect(String(save.args!.id)).toMatch(/^dl-[0-9a-z]+-\d+$/);
    expect(shim.commands("cloud_file_stream_url")[0].args).toEqual({
      orgId: org, bucket: "plugin-files", path: stored.path, sha256: stored.sha256, size: stored.size, mime: "application/octet-stream",
    });
  });
});

describe("team-server files", () => {
  it("a download is handed over in each mode from the bytes the server sent", async () => {
    const page = await web.open({ query: { _tvServer: teamAddress.url, _tvToken: "t", _tvUser: "ana" } });
    teamAddress.tokens.set("t", "ana");
    teamAddress.pluginFiles.set("wiki/pages/p1", [{ v: 1, bytes: Buffer.from("chapter one"), name: "one.md", note: "", baseSha256: null, by: "ana" }]);
    const dl = (mode?: string) =>
      withSeam(
        page,
        async (_s, m: string | null) => {
          const got = await (window as any).TovelSDK.caps.serverFiles.download("wiki", "pages", "p1", undefined, m ? { mode: m, name: "one.md" } : undefined);
          if (got instanceof Blob) return { bytes: await got.text() };
          return got.url ? { ...got, url: got.url.slice(0, 5), fetched: await (await fetch(got.url)).text() } : got;
        },
        mode ?? null,
      );
    expect(await dl()).toEqual({ bytes: "chapter one" });
    expect(await dl("stream")).toEqual({ path: null, url: "blob:", name: "one.md", type: "application/octet-stream", size: 11, fetched: "chapter one" });
    const [saved] = await Promise.all([page.waitForEvent("download"), dl("save")]);
    expect(saved.suggestedFilename()).toBe("one.md");
  });
});
