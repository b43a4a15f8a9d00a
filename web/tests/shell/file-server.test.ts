// @vitest-environment happy-dom
// The company file server in a cloud company: the pairing sign-in and the
// chips whose storage stays there, against a fake server on loopback.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { activeCompanyId } from "../../shell/cells";
import { fileServerSignIn, keys, setChipStorage, storeCloudIdentity, normaliseRoles } from "../../shell/server-client";
import { server } from "../../shell/cloud-adapters";

const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
let files: FakeTeamServer;
beforeAll(async () => {
  files = await startFakeTeamServer({ users: [{ username: "Ana", password: "pw" }, { username: "bo", password: "pw" }] });
  files.routes.push((r) => (r.path.startsWith("/v1/plugin-data/") ? { body: [{ id: "d1" }] } : undefined));
  activeCompanyId.set(org);
  storeCloudIdentity({ org, handle: "ana", role: "member", roles: normaliseRoles(null) });
});
afterAll(async () => {
  await files.close();
});

describe("company file server", () => {
  it("refuses another person's account and takes one that differs only by case", async () => {
    await expect(fileServerSignIn(files.url, "bo", "pw")).rejects.toMatchObject({
      kind: "identity",
      message: "That file server account is bo, but you are signed in as ana.",
    });
    await expect(fileServerSignIn(files.url, "Ana", "nope")).rejects.toMatchObject({ kind: "credentials" });
    await expect(fileServerSignIn("ftp://x", "Ana", "pw")).rejects.toMatchObject({ message: "That is not a valid server address." });
    await expect(fileServerSignIn(files.url, " Ana ", "pw")).resolves.toEqual({ ok: true });
    expect(JSON.parse(localStorage.getItem(keys.storageSession) ?? "{}")).toMatchObject({ org, url: files.url, username: "Ana" });
    expect(files.requests("POST", "/v1/auth/logout")).toHaveLength(1);
  });

  it("sends a chip that keeps its storage on company premises there, even in a cloud company", async () => {
    setChipStorage("vault", "company");
    const list = await server.pluginData.list("vault", "notes");
    expect(list).toEqual([{ id: "d1" }]);
    const sent = files.requests("GET", "/v1/plugin-data/vault/notes");
    expect(sent).toHaveLength(1);
    const token = JSON.parse(localStorage.getItem(keys.storageSession) ?? "{}").token;
    expect(sent[0].headers.authorization).toBe(`Bearer ${token}`);
  });
});
