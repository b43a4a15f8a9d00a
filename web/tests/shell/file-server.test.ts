// @vitest-environment happy-dom
// The company file server in a cloud company: the pairing sign-in, against
// a fake server on loopback (the chips whose storage stays there are
// tested in a page, tests/browser/cloud-files.test.ts).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { activeCompanyId } from "../../shell/cells";
import { fileServerSignIn, keys, storeCloudIdentity, normaliseRoles } from "../../shell/server-client";

const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
let files: FakeTeamServer;
beforeAll(async () => {
  files = await startFakeTeamServer({ users: [{ username: "Ana", password: "pw" }, { username: "bo", password: "pw" }] });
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
});
