// @vitest-environment happy-dom
// The System pivot's rules as tables: versions and what each platform has
// published, the publish checks in their order, the deploy log's upload
// line, the storage array's capacity and attention list, and the backup
// records sent to the server.
import { describe, expect, it } from "vitest";
import {
  appendProgress,
  attentionItems,
  attentionLabel,
  authorizeCommand,
  backupRecord,
  backupTargetOf,
  capacityFor,
  compareVersions,
  formOf,
  isVersion,
  latestByPlatform,
  liveVersion,
  newTarget,
  progressLine,
  publishProblem,
  recencyBars,
  restoreRecord,
  statusOf,
  type ProgressEntry,
} from "../../surfaces/company-admin/sections/system/rules";

describe("versions", () => {
  it.each([
    ["0.2.11", true],
    [" 1.0.0 ", true],
    ["1.0", false],
    ["1.0.0.1", false],
    ["v1.0.0", false],
    ["1.0.x", false],
    ["", false],
  ])("%j is a version: %s", (v, ok) => expect(isVersion(v)).toBe(ok));

  it.each([
    ["0.10.0", "0.9.9", 1],
    ["1.2", "1.2.0", 0],
    ["1.2.1", "1.2", 1],
    ["2.0.0", "10.0.0", -1],
  ])("%s against %s is %i", (a, b, want) => expect(compareVersions(a, b)).toBe(want));

  it("takes the highest version per platform, and the highest of those as live", () => {
    const latest = latestByPlatform([
      { target: "windows-x86_64", version: "0.9.9", size: 1 },
      { target: "windows-x86_64", version: "0.10.0", size: 2 },
      { target: "darwin-aarch64", version: "0.10.1", size: 3 },
      { target: "darwin-aarch64", version: "0.2.0", size: 4 },
    ]);
    expect(latest.get("windows-x86_64")?.version).toBe("0.10.0");
    expect(latest.get("darwin-aarch64")?.size).toBe(3);
    expect(latest.has("darwin-x86_64")).toBe(false);
    expect(liveVersion(latest)).toBe("0.10.1");
    expect(liveVersion(new Map())).toBeNull();
  });
});

describe("publish checks, in order", () => {
  const pick = (version: string | null) => ({ name: "Tovel.app.tar.gz", size: 10, version, signature: "sig" });
  it.each([
    [{ version: "0.3", password: "", pick: null }, "Enter a version as MAJOR.MINOR.PATCH (e.g. 0.2.11)"],
    [{ version: "0.3.5", password: "", pick: null }, "Enter your admin password to publish"],
    [{ version: "0.3.5", password: "pw", pick: null }, "Choose the Windows build first"],
    [{ version: "0.3.5", password: "pw", pick: pick("0.3.4") }, "The file is 0.3.4 but the version says 0.3.5 — fix one of them"],
    [{ version: " 0.3.5 ", password: "pw", pick: pick("0.3.5") }, null],
    [{ version: "0.3.5", password: "pw", pick: pick(null) }, null],
  ])("%j → %s", (p, want) => expect(publishProblem({ ...p, label: "Windows" })).toBe(want));
});

describe("the deploy log", () => {
  const e = (step: string, sent?: number, total?: number): ProgressEntry => ({ targetId: "t1", step, message: step, sent, total });

  it("keeps one upload line that advances between other steps", () => {
    let log: ProgressEntry[] = [];
    for (const x of [e("backup"), e("upload", 0, 4), e("upload", 1, 4), e("upload", 4, 4), e("switch"), e("upload", 1, 2)]) log = appendProgress(log, x);
    expect(log.map((x) => `${x.step}:${x.sent ?? ""}`)).toEqual(["backup:", "upload:4", "switch:", "upload:1"]);
  });

  it("4,096 chunks stay one line", () => {
    let log: ProgressEntry[] = [e("check")];
    for (let i = 1; i <= 4096; i++) log = appendProgress(log, e("upload", i * 262144, 4096 * 262144));
    expect(log).toHaveLength(2);
    expect(progressLine(log[1])).toBe("upload · 1073741824 of 1073741824");
  });

  it.each([
    [e("check"), "check"],
    [e("upload", 262144, 1048576), "upload · 262144 of 1048576"],
    [e("restart", 1, 3), "restart · 1 of 3"],
  ])("%j reads %j", (x, want) => expect(progressLine(x)).toBe(want));
});

describe("deploy targets and status", () => {
  it("a new target takes its host from the default server address", () => {
    expect(newTarget("http://nas.studio.test:8787")).toEqual({
      id: "",
      label: "Team server",
      serverUrl: "http://nas.studio.test:8787",
      sshHost: "nas.studio.test",
      sshPort: 22,
      sshUser: "",
      projectDir: "/volume1/docker/tovel-server",
    });
  });

  it("the authorize command names the user or a stand-in", () => {
    const cmd = authorizeCommand({ sshPort: 2222, sshUser: "", sshHost: "nas" }, "ssh-ed25519 AAAA tovel\n");
    expect(cmd).toBe(
      `ssh -p 2222 <user>@nas "mkdir -p ~/.ssh && chmod 700 ~/.ssh && echo 'ssh-ed25519 AAAA tovel' >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys"`,
    );
  });

  it("reads the status the back end answers, and an unreachable one", () => {
    const s = statusOf({
      liveTag: "v0.4.1",
      host: { project: true, compose: true, tag: "v0.4.1", prevTag: "v0.4.0", legacy: [{ name: "tovel", image: "tovel-server:0.3" }], images: ["v0.4.0", "v0.4.1"], backups: ["a", "b"] },
    });
    expect(s).toMatchObject({ liveTag: "v0.4.1", project: true, prevTag: "v0.4.0", backups: ["a", "b"] });
    expect(statusOf({ liveTag: null, host: {} })).toMatchObject({ liveTag: null, project: false, compose: false, prevTag: null, legacy: [] });
  });
});

describe("storage array", () => {
  it.each([
    ["abc", 40, 10, { kind: "invalid", message: "Capacity must be a positive number" }],
    ["0", 40, 10, { kind: "invalid" }],
    ["-2", 40, 10, { kind: "invalid" }],
    ["0.04", 40, 0, { kind: "invalid" }],
    ["40", 40, 10, { kind: "unchanged" }],
    ["40.04", 40, 10, { kind: "unchanged" }],
    ["55.55", 40, 10, { kind: "save", value: 55.6, message: "Storage capacity set to 55.6 TB" }],
    ["5", 40, 12.34, { kind: "save", value: 12.4, message: "Capacity raised to 12.4 TB — 12.3 TB is already allocated" }],
    ["5", 40, 12.3, { kind: "save", value: 12.3 }],
    ["12.3", 40, 12.3, { kind: "save", value: 12.3, message: "Storage capacity set to 12.3 TB" }],
  ])("%j with capacity %d and %d allocated", (typed, cap, alloc, want) => expect(capacityFor(typed, cap, alloc)).toMatchObject(want));

  it.each([
    [[], 10, 40, [], "ALL CLEAR", "ok"],
    [[], 40, 40, ["error:Storage array full:40.0 / 40 TB allocated — raise capacity or reclaim space"], "1 ISSUE", "error"],
    [[], 34, 40, ["warning:Storage nearing capacity:85% of the 40 TB array allocated"], "1 ISSUE", "warning"],
    [[], 33.9, 40, [], "ALL CLEAR", "ok"],
    [["Shots"], 50, 40, ["warning:Shots:Suspended — offline for everyone", "error:Storage array full:50.0 / 40 TB allocated — raise capacity or reclaim space"], "2 ISSUES", "error"],
  ])("suspended %j, %d of %d TB", (suspended, alloc, cap, want, text, tone) => {
    const items = attentionItems(suspended as string[], alloc, cap);
    expect(items.map((i) => `${i.severity}:${i.title}:${i.detail}`)).toEqual(want);
    expect(attentionLabel(items)).toEqual({ text, tone });
  });

  it("bars the six newest chips from 20 % up by recency", () => {
    const rows = [10, 20, 30, 40, 50, 60, 70].map((t) => ({ id: `c${t}`, updatedAt: t }));
    const bars = recencyBars(rows);
    expect(bars.map((b) => [b.id, b.bar])).toEqual([
      ["c70", 100],
      ["c60", 84],
      ["c50", 68],
      ["c40", 52],
      ["c30", 36],
      ["c20", 20],
    ]);
    expect(recencyBars([{ id: "only", updatedAt: 5 }])[0].bar).toBe(100);
  });
});

describe("backup records", () => {
  const stored = backupTargetOf({ bucket: "b", endpoint: "", configured: true, accessKeyHint: "AK…XY", hasSecretKey: true });

  it("fills the defaults the server leaves out", () => {
    expect(stored).toMatchObject({ region: "us-east-1", pathStyle: true, scheduleHours: 0 });
    expect(backupTargetOf({ pathStyle: false }).pathStyle).toBe(false);
  });

  it("sends a key only when one was typed, trimmed", () => {
    const form = formOf(stored);
    expect(backupRecord(form)).toEqual({ bucket: "b", region: "us-east-1", endpoint: "", prefix: "", pathStyle: true, scheduleHours: 0 });
    expect(backupRecord({ ...form, accessKey: "  AKNEW ", secretKey: " s3cret" })).toMatchObject({ accessKey: "AKNEW", secretKey: " s3cret" });
  });

  it.each([
    ["", { confirm: true }],
    ["   ", { confirm: true }],
    [" /srv/restore ", { confirm: true, targetDir: "/srv/restore" }],
  ])("restore into %j", (dir, want) => expect(restoreRecord(dir)).toEqual(want));
});
