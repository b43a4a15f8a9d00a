// Company Admin's System pivot as an admin meets it in a real browser:
// publishing a desktop build (its bytes, signature and password going to
// the fake team server), the server update view behind the bridge
// stand-in with its key, target editor, live log and quiet cancellations,
// and in web mode the backup target, backup, restore and the storage array.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { adminDesktopHandlers, openCompanyAdmin, openSection, recordToasts, signInToTeam, toast, toastsSeen } from "../harness/admin-page";
import { ApiErrorReply, BridgeShim } from "../harness/bridge-shim";
import { deployFake, type DeployFake } from "../harness/deploy-fake";
import { seedAdmin, seedChips, seedSystem, startFakeTeamServer, type FakeAdminData, type FakeSystemData, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let team: FakeTeamServer;
let admin: FakeAdminData;
let system: FakeSystemData;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  team = await startFakeTeamServer({ users: [{ username: "ana@studio.test", password: "pw", role: "admin" }] });
  admin = seedAdmin(team, {
    profiles: [
      { id: "ana@studio.test", displayName: "Ana Lima", role: "admin", storageTb: 3.5 },
      { id: "bo@studio.test", displayName: "Bo Chen", role: "member", storageTb: 6 },
    ],
    settings: { storageCapacityTb: 10 },
  });
  system = seedSystem(team);
});
afterEach(async () => {
  await team.close();
});

async function openSystem(page: Page, section: string) {
  await signInToTeam(page, team.url, "ana@studio.test");
  await openCompanyAdmin(page);
  await recordToasts(page);
  await openSection(page, "System", section);
}

function desktop(seed: Partial<DeployFake> = {}) {
  const d = deployFake(seed);
  return { ...d, shim: new BridgeShim({ ...adminDesktopHandlers(), ...d.handlers }) };
}

describe("app update", () => {
  it("desktop mode: a mismatched file is refused; publishing sends the bytes with their signature and password, and notes of blanks are not sent", async () => {
    system.artifacts.push({ target: "darwin-aarch64", version: "0.3.2", size: 2048 });
    const bytes = Buffer.from("MZ-installer-bytes-\u0000\u0001\u00ff");
    const { shim, fake } = desktop({
      builds: { "windows-x86_64": { name: "Tovel_0.3.4_x64-setup.exe", size: bytes.length, version: "0.3.4", signature: "c2lnbmF0dXJl", bytes } },
    });
    const page = await web.open({ shim });
    await openSystem(page, "App update");
    const live = page.getByRole("group", { name: "Live version" });
    await live.getByText("0.3.2").waitFor();
    const windows = page.getByRole("group", { name: "Builds" }).getByRole("group", { name: "Windows", exact: true });
    await windows.getByText("Nothing published").waitFor();
    await windows.getByRole("button", { name: "Choose build…" }).click();
    await windows.getByText("· signature found ✓ · version 0.3.4", { exact: false }).waitFor();
    expect(await page.getByLabel("Version", { exact: true }).inputValue()).toBe("0.3.4");

    await page.getByLabel("Version", { exact: true }).fill("0.3.5");
    await page.getByLabel("Admin password", { exact: true }).fill("pw");
    await page.getByLabel("Release notes (optional)", { exact: true }).fill("   ");
    await windows.getByRole("button", { name: "Publish Windows" }).click();
    await toast(page, "The file is 0.3.4 but the version says 0.3.5 — fix one of them");
    expect(system.uploads).toHaveLength(0);

    // A build that knows no version goes up under the field's.
    fake.builds["windows-x86_64"]!.version = null;
    await windows.getByRole("button", { name: "Tovel_0.3.4_x64-setup.exe" }).click();
    await windows.getByRole("button", { name: "Publish Windows" }).click();
    await toast(page, "Published Windows 0.3.5");
    expect(system.uploads).toHaveLength(1);
    const up = system.uploads[0];
    expect([up.target, up.version]).toEqual(["windows-x86_64", "0.3.5"]);
    expect(up.bytes.equals(bytes)).toBe(true);
    expect(up.headers["x-tovel-signature"]).toBe("c2lnbmF0dXJl");
    expect(up.headers["x-tovel-password"]).toBe("pw");
    expect(team.requests("PUT", /\/notes$/)).toHaveLength(0);
    await live.getByText("0.3.5").waitFor();
    await windows.getByText("Published 0.3.5", { exact: false }).waitFor();
    await windows.getByRole("button", { name: "Choose build…" }).waitFor();
  });

  it("desktop mode: publishing checks the version, then the password, then the pick; a refused upload toasts the server's text", async () => {
    const bytes = Buffer.from("MZ");
    const { shim } = desktop({
      builds: { "windows-x86_64": { name: "Tovel_0.3.4_x64-setup.exe", size: bytes.length, version: null, signature: "c2ln", bytes } },
    });
    const page = await web.open({ shim });
    await openSystem(page, "App update");
    const windows = page.getByRole("group", { name: "Builds" }).getByRole("group", { name: "Windows", exact: true });
    const publish = windows.getByRole("button", { name: "Publish Windows" });
    const version = page.getByLabel("Version", { exact: true });
    const password = page.getByLabel("Admin password", { exact: true });
    // Every toast is kept as it shows, so none is missed while it fades.
    const said = (text: string) => expect.poll(() => toastsSeen(page)).toContain(text);
    await version.fill("0.3");
    await page.getByText("Must be MAJOR.MINOR.PATCH").waitFor();
    await password.fill("pw");
    await publish.click();
    await said("Enter a version as MAJOR.MINOR.PATCH (e.g. 0.2.11)");
    await version.fill("0.3.5");
    await password.fill("");
    await publish.click();
    await said("Enter your admin password to publish");
    await password.fill("wrong");
    await publish.click();
    await said("Choose the Windows build first");
    await windows.getByRole("button", { name: "Choose build…" }).click();
    await publish.click();
    await said("Wrong password");
    expect(system.uploads).toHaveLength(0);
    expect(await toastsSeen(page)).not.toContain("Published Windows 0.3.5");
  });

  it("web mode: every pick and publish button is disabled", async () => {
    const page = await web.open();
    await openSystem(page, "App update");
    await page.getByRole("button", { name: "Publish Windows" }).waitFor();
    const buttons = page.getByRole("button", { name: /^(Choose build…|Publish )/ });
    expect(await buttons.count()).toBe(6);
    for (const b of await buttons.all()) expect(await b.isDisabled()).toBe(true);
  });
});

describe("server update", () => {
  it("desktop mode: with no targets the editor opens with the defaults, then key, save, install with one advancing upload line", async () => {
    const chunk = 262144;
    const { shim, fake } = desktop({
      image: null,
      installEvents: [
        { step: "backup", message: "Backing up the databases" },
        ...Array.from({ length: 64 }, (_, i) => ({ step: "upload", message: "Uploading the image", sent: (i + 1) * chunk, total: 64 * chunk })),
        { step: "switch", message: "Switching the container" },
      ],
    });
    const page = await web.open({ shim });
    await openSystem(page, "Server update");

    const editor = page.getByRole("form", { name: "Add a server" });
    await editor.waitFor();
    expect(await editor.getByLabel("Name", { exact: true }).inputValue()).toBe("Team server");
    expect(await editor.getByLabel("Server address", { exact: true }).inputValue()).toBe("http://tovel-server.studio.example:8787");
    expect(await editor.getByLabel("SSH host", { exact: true }).inputValue()).toBe("tovel-server.studio.example");
    expect(await editor.getByLabel("SSH port", { exact: true }).inputValue()).toBe("22");
    expect(await editor.getByLabel("Project folder on the host", { exact: true }).inputValue()).toBe("/volume1/docker/tovel-server");
    await editor.getByLabel("SSH port", { exact: true }).fill("22a2");
    expect(await editor.getByLabel("SSH port", { exact: true }).inputValue()).toBe("222");
    await editor.getByLabel("SSH user", { exact: true }).fill("deploy");

    await page.getByRole("button", { name: "Create Tovel's key" }).click();
    await page.getByText("Connect · Tovel's key is ready").waitFor();

    fake.status.t1 = { liveTag: "v0.4.0", host: { project: true, compose: true, prevTag: "v0.3.9", legacy: [], images: ["v0.4.0", "v0.5.0"], backups: ["a", "b"] } };
    await editor.getByRole("button", { name: "Save" }).click();
    const panel = page.getByRole("group", { name: "Team server", exact: true });
    await panel.getByRole("group", { name: "Live version" }).getByText("v0.4.0").waitFor();
    await panel.getByRole("group", { name: "Backups kept" }).getByText("2").waitFor();
    expect(fake.targets[0]).toMatchObject({ sshPort: 222, sshUser: "deploy", sshHost: "tovel-server.studio.example" });
    await page.getByText("Connect · Tovel's key is ready").click();
    await page
      .getByText(`ssh -p 222 deploy@tovel-server.studio.example "mkdir -p ~/.ssh && chmod 700 ~/.ssh && echo 'ssh-ed25519 AAAAC3Nza tovel@desk' >>`, { exact: false })
      .waitFor();

    // A closed picker is no pick and says nothing.
    await panel.getByRole("button", { name: "Choose image…" }).click();
    await expect.poll(() => shim.commands("server_deploy_pick_image").length).toBe(1);
    expect(await panel.getByRole("button", { name: "Update", exact: true }).isDisabled()).toBe(true);

    fake.image = { name: "tovel-server-v0.5.0.tar", tag: "v0.5.0", size: 64 * chunk };
    await panel.getByRole("button", { name: "Choose image…" }).click();
    await panel.getByText("v0.5.0 · 16.0 MB · already on the host").waitFor();
    fake.status.t1 = { liveTag: "v0.5.0", host: { project: true, compose: true, prevTag: "v0.4.0", legacy: [], images: ["v0.4.0", "v0.5.0"], backups: ["a", "b", "c"] } };
    // While the change runs every action waits, "Add server" too.
    let release = () => {};
    fake.installHold = new Promise<void>((r) => (release = r));
    await panel.getByRole("button", { name: "Update to v0.5.0" }).click();
    await panel.getByRole("button", { name: "Working…" }).waitFor();
    expect(await page.getByRole("button", { name: "Add server" }).isDisabled()).toBe(true);
    for (const name of ["Refresh", "Edit", "Remove", "Switch back to v0.3.9"]) expect(await panel.getByRole("button", { name }).isDisabled()).toBe(true);
    release();
    fake.installHold = null;
    await toast(page, "Team server is on v0.5.0");
    expect(await page.getByRole("button", { name: "Add server" }).isDisabled()).toBe(false);
    const log = panel.getByRole("list", { name: "Deploy log" });
    await log.getByText("Switching the container").waitFor();
    expect(await log.getByRole("listitem").allTextContents()).toEqual([
      "Backing up the databases",
      "Uploading the image · 16777216 of 16777216",
      "Switching the container",
    ]);
    await panel.getByRole("group", { name: "Live version" }).getByText("v0.5.0").waitFor();

    // A dismissed confirmation fails with "Cancelled." and is never toasted;
    // the state is read again all the same.
    fake.rollbackError = new ApiErrorReply("cancelled", "Cancelled.");
    const before = shim.commands("server_deploy_status").length;
    await panel.getByRole("button", { name: "Switch back to v0.4.0" }).click();
    await expect.poll(() => shim.commands("server_deploy_status").length).toBe(before + 1);
    fake.installError = new ApiErrorReply("internal", "The new version didn't answer; the old one is back");
    fake.installEvents = [];
    fake.image = { name: "tovel-server-v0.6.0.tar", tag: "v0.6.0", size: 10 };
    await panel.getByRole("button", { name: "Choose image…" }).click();
    await panel.getByRole("button", { name: "Update to v0.6.0" }).click();
    await toast(page, "The new version didn't answer; the old one is back");
    expect(await toastsSeen(page)).not.toContain("Cancelled.");
    expect((await toastsSeen(page)).some((t) => t.includes("Cancelled"))).toBe(false);
    expect(shim.listens("server-deploy-progress")).toBe(1);
  });

  it("desktop mode: a host whose key changed offers Forget host key; an unmanaged host offers its containers", async () => {
    const { shim, fake } = desktop({
      targets: [
        { id: "a", label: "Studio NAS", serverUrl: "http://nas:8787", sshHost: "nas", sshPort: 22, sshUser: "ana", projectDir: "/volume1/docker/tovel-server" },
        { id: "b", label: "Backup NAS", serverUrl: "http://nas2:8787", sshHost: "nas2", sshPort: 22, sshUser: "ana", projectDir: "/volume1/docker/tovel-server" },
      ],
      publicKey: "ssh-ed25519 AAAA tovel",
      status: {
        a: new ApiErrorReply("internal", "The host's identity changed since the last connection"),
        b: { liveTag: "v0.3.0", host: { project: false, compose: false, legacy: [{ name: "tovel-server", image: "tovel-server:0.3.0" }], images: [], backups: [] } },
      },
    });
    const page = await web.open({ shim });
    await openSystem(page, "Server update");
    const alert = page.getByRole("group", { name: "Studio NAS" }).getByRole("alert");
    await alert.getByText("The host's identity changed since the last connection").waitFor();
    fake.status.a = { liveTag: "v0.4.0", host: { project: true, compose: true, legacy: [], images: [], backups: [] } };
    await alert.getByRole("button", { name: "Forget host key" }).click();
    await toast(page, "Forgot the host key; the next connection remembers the new one.");
    expect(fake.forgotten).toEqual(["a"]);
    await page.getByRole("group", { name: "Managed by Tovel" }).getByText("Yes").waitFor();

    await page.getByLabel("Server target", { exact: true }).selectOption({ label: "Backup NAS" });
    const setUp = page.getByRole("group", { name: "Set up" });
    await setUp.getByText("Docker Compose isn't installed on this host.").waitFor();
    expect(await setUp.getByRole("button", { name: "Manage tovel-server (tovel-server:0.3.0)" }).isDisabled()).toBe(true);
  });

  it("web mode: the view needs the desktop app", async () => {
    const page = await web.open();
    await openSystem(page, "Server update");
    await page.getByText("Server Update needs the desktop app.").waitFor();
    expect(await page.getByRole("button", { name: "Add server" }).isDisabled()).toBe(true);
  });
});

describe("cloud backup and system ops (web mode)", () => {
  it("saving without keys keeps the stored ones; backup and restore need a configured target; restore needs the switch", async () => {
    system.backup = { bucket: "", configured: false };
    const page = await web.open();
    await openSystem(page, "Cloud backup");
    await page.getByText("Not fully configured").waitFor();
    expect(await page.getByRole("button", { name: "Back up now" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Restore from bucket" }).isDisabled()).toBe(true);

    await page.getByLabel("Bucket", { exact: true }).fill("tovel-team-backups");
    await page.getByLabel("Access key ID", { exact: true }).fill("  AKIAFIRST  ");
    await page.getByLabel("Secret access key", { exact: true }).fill("s3cret");
    await page.getByRole("radio", { name: "12h" }).click();
    await page.getByRole("button", { name: "Save target" }).click();
    await toast(page, "Backup target saved");
    await page.getByText("Configured · by ana@studio.test").waitFor();
    expect(team.requests("POST", "/v1/admin/backup/config")[0].json).toMatchObject({ bucket: "tovel-team-backups", accessKey: "AKIAFIRST", secretKey: "s3cret", scheduleHours: 12, pathStyle: true, region: "us-east-1" });
    expect(await page.getByLabel("Access key ID", { exact: true }).inputValue()).toBe("");
    await page.getByText("Stored: AK…ST — leave blank to keep.").waitFor();

    await page.getByLabel("Key prefix", { exact: true }).fill("team-a/");
    await page.getByRole("button", { name: "Save target" }).click();
    await expect.poll(() => team.requests("POST", "/v1/admin/backup/config").length).toBe(2);
    const second = team.requests("POST", "/v1/admin/backup/config")[1].json as Record<string, unknown>;
    expect(second.prefix).toBe("team-a/");
    expect("accessKey" in second || "secretKey" in second).toBe(false);

    await page.getByRole("button", { name: "Back up now" }).click();
    await toast(page, "Backup complete · 3 uploaded, 7 already present");
    await page.getByText("Blobs: 3 uploaded · 7 already present · 10 total").waitFor();

    expect(await page.getByRole("button", { name: "Restore from bucket" }).isDisabled()).toBe(true);
    await page.getByLabel("Target directory", { exact: true }).fill("  /srv/fresh  ");
    await page.getByRole("switch", { name: "Confirm destructive restore" }).check();
    await page.getByRole("button", { name: "Restore from bucket" }).click();
    await toast(page, "Restored 10 blobs → /tmp/restore/tovel-server.db");
    expect(team.requests("POST", "/v1/admin/backup/restore")[0].json).toEqual({ confirm: true, targetDir: "/srv/fresh" });
    expect(await page.getByRole("switch", { name: "Confirm destructive restore" }).isChecked()).toBe(false);
  });

  it("a target that fails to load can't be saved over", async () => {
    system.failing.add("/v1/admin/backup/config");
    const page = await web.open();
    await openSystem(page, "Cloud backup");
    await page.getByText("Couldn't load the current target — saving is disabled to avoid overwriting it.").waitFor();
    expect(await page.getByRole("button", { name: "Save target" }).isDisabled()).toBe(true);
  });

  it("system ops: a full array and a suspended chip need attention; a capacity below the allocation is raised to it", async () => {
    seedChips(team, {
      plugins: [
        { id: "shots", name: "Shots", stage: "live", suspended: true, updatedAt: 2000 },
        { id: "notes", name: "Notes", stage: "demo", suspended: false, updatedAt: 1000 },
        // A change time written as a date text ranks as the registry ranks it.
        { id: "dailies", name: "Dailies", stage: "loaded", suspended: false, updatedAt: "2026-12-01T10:00:00Z" },
      ],
    });
    admin.settings.storageCapacityTb = 9.5;
    const page = await web.open();
    await openSystem(page, "System ops");
    const attention = page.getByRole("group", { name: "Attention needed" });
    await attention.getByText("2 ISSUES").waitFor();
    await attention.getByText("9.5 / 9.5 TB allocated — raise capacity or reclaim space").waitFor();
    await attention.getByText("Suspended — offline for everyone").waitFor();
    expect(await page.getByRole("group", { name: "Over 3 TB" }).textContent()).toContain("2");
    expect(await page.getByRole("group", { name: "Recent module changes" }).getByRole("listitem").allTextContents()).toEqual(["DailiesTesting", "ShotsLive", "NotesEarly access"]);

    // Raised to the allocation, which is what it already is: nothing to save.
    const cap = page.getByLabel("Capacity (TB)", { exact: true });
    await cap.fill("4");
    await cap.press("Enter");
    await expect.poll(() => cap.inputValue()).toBe("9.5");
    await cap.fill("11.04");
    await cap.press("Enter");
    await toast(page, "Storage capacity set to 11 TB");
    expect(admin.settings.storageCapacityTb).toBe(11);
    await attention.getByText("86% of the 11 TB array allocated").waitFor();
    await cap.fill("4");
    await cap.press("Enter");
    await toast(page, "Capacity raised to 9.5 TB — 9.5 TB is already allocated");
    expect(admin.settings.storageCapacityTb).toBe(9.5);
    await cap.fill("-1");
    await cap.press("Enter");
    await toast(page, "Capacity must be a positive number");
    expect(await cap.inputValue()).toBe("9.5");
    expect(team.requests("PUT", "/v1/settings")).toHaveLength(2);

    await attention.getByRole("button", { name: "Review in Chips" }).click();
    expect(await page.getByRole("searchbox", { name: "Search chips" }).inputValue()).toBe("Shots");
  });

  it("a capacity the server refuses is put back with one toast in words; an answer without the capacity keeps what was sent", async () => {
    const page = await web.open();
    await openSystem(page, "System ops");
    const cap = page.getByLabel("Capacity (TB)", { exact: true });
    await expect.poll(() => cap.inputValue()).toBe("10");
    admin.failing.add("/v1/settings");
    await cap.fill("12");
    await cap.press("Enter");
    await toast(page, "Couldn't update capacity — check the server connection");
    await expect.poll(() => cap.inputValue()).toBe("10");
    expect((await toastsSeen(page)).filter((t) => t.includes("the list broke"))).toEqual([]);

    admin.failing.delete("/v1/settings");
    team.routes.unshift((r) => (r.method === "PUT" && r.path === "/v1/settings" ? { body: { ok: true } } : undefined));
    await cap.fill("14");
    await cap.press("Enter");
    await toast(page, "Storage capacity set to 14 TB");
    await page.getByRole("group", { name: "Capacity", exact: true }).getByText("14 TB").waitFor();
    expect(await cap.inputValue()).toBe("14");
  });
});
