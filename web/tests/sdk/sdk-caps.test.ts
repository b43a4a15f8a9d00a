// @vitest-environment happy-dom
// The chip SDK's own behaviour against a stand-in bridge that records every
// command and lets a test fire events: versions, bus reference counting,
// schedules, file drops, server file members, chip routes and notifications.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
const listeners = new Map<string, Set<(m: { payload: unknown }) => void>>();
(window as unknown as Record<string, unknown>).__TOVEL__ = {
  invoke: (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    return Promise.resolve(cmd === "caps_version" ? 7 : null);
  },
  listen: (event: string, fn: (m: { payload: unknown }) => void) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(fn);
    return Promise.resolve(() => {
      set.delete(fn);
      return Promise.resolve();
    });
  },
  Channel: class {},
};
// A script that ran first and set its own object keeps it.
const foreign = { mine: true };
(window as unknown as Record<string, unknown>).TovelSDK = foreign;

const { buildSdk, installSdk } = await import("../../sdk/sdk");
const { activeCompanyId } = await import("../../shell/cells");
const { fileServerSignIn, storeCloudIdentity, normaliseRoles, forgetStorageSession } = await import("../../shell/server-client");
const { openChipRoute, deliverNotification, decideTarget } = await import("../../sdk/chip-routes");

const sdk = buildSdk();
const tick = () => new Promise((r) => setTimeout(r, 0));
const fire = (event: string, payload: unknown) => {
  for (const fn of Array.from(listeners.get(event) ?? [])) fn({ payload });
};
const sent = (cmd: string) => calls.filter((c) => c.cmd === cmd);

describe("the global object", () => {
  it("leaves an object another script assigned first in place", () => {
    installSdk();
    expect(window.TovelSDK).toBe(foreign);
  });

  it("answers the domain and mfa versions itself and asks the engine for the rest", async () => {
    calls.length = 0;
    expect(await sdk.caps.version("domain")).toBe(2);
    expect(await sdk.caps.version("mfa")).toBe(1);
    expect(calls).toEqual([]);
    expect(await sdk.caps.version("http")).toBe(7);
    expect(calls).toEqual([{ cmd: "caps_version", args: { ns: "http" } }]);
  });

  it("announces the kit once it has loaded, its stages and review", async () => {
    // The kit is filled into the same object when it first loads.
    const before = sdk.ui;
    expect(before.kitVersion).toBeUndefined();
    const { loadKit } = await import("../../sdk/kit-loader");
    await loadKit();
    expect(sdk.ui).toBe(before);
    expect(sdk.ui.kitVersion).toBe(2);
    expect(sdk.ui.kitFeatures).toContain("nonModal");
    expect(sdk.ui.stageKinds).toEqual(["model", "material"]);
    expect((sdk.ui.listStageEnvironments as () => string[])()).toEqual(["studio", "softbox", "noon", "sunset", "overcast", "dramatic"]);
    expect([sdk.ui.richEditorSupportsHtml, sdk.ui.richEditorFiles, sdk.ui.richEditorRemote]).toEqual([true, 1, 1]);
    const ui = sdk.ui as Record<string, unknown>;
    for (const k of ["Stage", "ImageStage", "VideoStage", "ReviewThumb", "VideoFrameStrip", "validateModel", "listStageEnvironments"]) {
      expect(typeof ui[k]).toBe("function");
    }
    expect(sdk.caps.review).toBe(sdk.review);
    expect(sdk.review.NORM_VERSION).toBe(2);
    expect(sdk.review.features).toEqual(["draft", "shapes", "groups", "resolve", "threads", "hideOthers", "ticks", "thumb"]);
  });
});

describe("bus and schedules", () => {
  it("subscribes on the engine for every subscription and unsubscribes with the last handler", async () => {
    calls.length = 0;
    const got: unknown[] = [];
    const off1 = sdk.caps.bus.subscribe("flow", "task.done", (m) => got.push(["one", m]));
    const off2 = sdk.caps.bus.subscribe("flow", "task.done", (m) => got.push(["two", m]));
    sdk.caps.bus.subscribe("flow", "task.other", () => {
      throw new Error("a chip's own fault");
    });
    expect(sent("caps_bus_subscribe")).toHaveLength(3);
    await tick();
    fire("engine-event", { type: "pluginEvent", pluginId: "flow", payload: { __tovelBus: { topic: "task.done", data: 1 } } });
    fire("engine-event", { type: "pluginEvent", pluginId: "flow", payload: { __tovelBus: { topic: "task.other" } } });
    fire("engine-event", { type: "pluginEvent", pluginId: "hr", payload: { __tovelBus: { topic: "task.done", data: 2 } } });
    expect(got).toEqual([
      ["one", { topic: "task.done", data: 1 }],
      ["two", { topic: "task.done", data: 1 }],
    ]);
    off1();
    off1();
    expect(sent("caps_bus_unsubscribe")).toHaveLength(0);
    off2();
    expect(sent("caps_bus_unsubscribe")).toEqual([{ cmd: "caps_bus_unsubscribe", args: { pluginId: "flow", topic: "task.done" } }]);
  });

  it("delivers schedule firings by chip alone", async () => {
    const got: unknown[] = [];
    const off = sdk.caps.schedule.on("hr", (m) => got.push(m));
    await tick();
    fire("engine-event", { type: "pluginEvent", pluginId: "hr", payload: { __tovelSchedule: { id: "s1" } } });
    fire("engine-event", { type: "pluginEvent", pluginId: "flow", payload: { __tovelSchedule: { id: "s2" } } });
    off();
    fire("engine-event", { type: "pluginEvent", pluginId: "hr", payload: { __tovelSchedule: { id: "s3" } } });
    expect(got).toEqual([{ id: "s1" }]);
  });
});

describe("files dropped on the window", () => {
  it("subscribes once and hands every handler the non-empty path lists of drops", async () => {
    const a: string[][] = [];
    const b: string[][] = [];
    const offA = sdk.caps.files.onFileDrop((p) => a.push(p));
    sdk.caps.files.onFileDrop((p) => {
      b.push(p);
      throw new Error("ignored");
    });
    await tick();
    expect(listeners.get("tovel://drag-drop")?.size).toBe(1);
    fire("tovel://drag-drop", { type: "drop", paths: ["/tmp/a.png", "/tmp/b c.exr"], position: { x: 1, y: 2 } });
    fire("tovel://drag-drop", { type: "drop", paths: [] });
    fire("tovel://drag-drop", { type: "enter", paths: ["/tmp/x"] });
    fire("tovel://drag-drop", { type: "drop", paths: ["", 7] });
    offA();
    fire("tovel://drag-drop", { type: "drop", paths: ["/tmp/late"] });
    expect(a).toEqual([["/tmp/a.png", "/tmp/b c.exr"]]);
    expect(b).toEqual([["/tmp/a.png", "/tmp/b c.exr"], ["/tmp/late"]]);
  });
});

describe("server file members", () => {
  const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
  let files: FakeTeamServer;
  beforeAll(async () => {
    files = await startFakeTeamServer({ users: [{ username: "ana", password: "pw" }] });
  });
  afterAll(async () => {
    forgetStorageSession();
    activeCompanyId.set(null);
    await files.close();
  });

  it("names the active cloud company on transfers and offers ingest only with a file server session", async () => {
    expect(typeof sdk.caps.files.ingestStart).toBe("function");
    calls.length = 0;
    await sdk.caps.files.downloadServerFile("vault", "assets", "f1", {});
    expect(calls[0].args.cloudOrg).toBeNull();

    activeCompanyId.set(org);
    storeCloudIdentity({ org, handle: "ana", role: "member", roles: normaliseRoles(null) });
    expect(sdk.caps.files.ingestStart).toBeUndefined();
    expect(sdk.caps.files.ingestAck).toBeUndefined();
    calls.length = 0;
    await sdk.caps.files.uploadAssetToServer("vault", "a1", "assets", "f1", {});
    expect(calls[0]).toEqual({
      cmd: "caps_files_upload_asset_to_server",
      args: { pluginId: "vault", assetId: "a1", coll: "assets", fileId: "f1", opts: {}, cloudOrg: org },
    });

    // The company change reads the identity again through the engine; the
    // person's own handle is what the file server account must match.
    await tick();
    storeCloudIdentity({ org, handle: "ana", role: "member", roles: normaliseRoles(null) });
    await fileServerSignIn(files.url, "ana", "pw");
    expect(typeof sdk.caps.files.ingestStart).toBe("function");
    await sdk.caps.files.ingestList!("vault");
    expect(calls.at(-1)).toEqual({ cmd: "caps_ingest_list", args: { pluginId: "vault" } });
  });
});

describe("chip routes", () => {
  it("keeps a route for a chip not listening yet and delivers it once when it registers", async () => {
    openChipRoute("papers", "doc/7");
    expect(sdk.session.take("papers.actionSurface")).toBe("doc/7");
    openChipRoute("papers", "doc/8");
    const got: string[] = [];
    const off = sdk.caps.notify.onOpenRoute("papers", (r) => got.push(r));
    expect(got).toEqual([]);
    await tick();
    expect(got).toEqual(["doc/8"]);
    expect(sdk.session.take("papers.actionSurface")).toBeUndefined();
    sdk.caps.notify.onOpenRoute("papers", () => {});
    await tick();
    expect(got).toEqual(["doc/8"]);
    openChipRoute("papers", "doc/9");
    expect(got).toEqual(["doc/8", "doc/9"]);
    off();
  });

  it("ignores the event echo of the shell's own opening and lets an empty route clear the pending one", () => {
    const got: string[] = [];
    openChipRoute("wiki", "page/1", { byShell: true, now: 10000 });
    openChipRoute("wiki", "page/1", { now: 11000 });
    openChipRoute("wiki", "", { now: 20000 });
    sdk.caps.notify.onOpenRoute("wiki", (r) => got.push(r));
    openChipRoute("wiki", "page/2", { now: 20000 });
    expect(got).toEqual(["page/2"]);
    const thrower = sdk.caps.notify.onOpenRoute("wiki", () => {
      throw new Error("broken chip");
    });
    openChipRoute("wiki", "page/3", { now: 30000 });
    expect(got).toEqual(["page/2", "page/3"]);
    thrower();
  });
});

describe("notifications", () => {
  it("delivers each id once to the sending chip's handlers, with a target", () => {
    const got: unknown[] = [];
    sdk.caps.notify.on("hr", (n) => got.push([n.id, n.target]));
    deliverNotification({ id: 1, pluginId: "hr", title: "Leave approved", actionSurface: "leave/3" });
    deliverNotification({ id: 1, pluginId: "hr", title: "again" });
    deliverNotification({ id: 2, pluginId: "flow", title: "not for hr" });
    deliverNotification({ id: 3, pluginId: "hr", title: "own", target: { kind: "core", surface: "profile" } });
    expect(got).toEqual([
      [1, { kind: "chip", chipId: "hr", route: "leave/3" }],
      [3, { kind: "core", surface: "profile" }],
    ]);
    for (let id = 10; id < 10 + 600; id++) deliverNotification({ id, pluginId: "none" });
    deliverNotification({ id: 1, pluginId: "hr", title: "forgotten, so new again" });
    expect(got).toHaveLength(3);
  });

  it.each([
    [{ refKind: "support_ticket", refId: "T9" }, { kind: "core", surface: "support", route: "ticket/T9" }],
    [{ refKind: "support_ticket" }, { kind: "core", surface: "support" }],
    [{ refKind: "account", refId: "u1", pluginId: "hr" }, { kind: "core", surface: "companyAdmin" }],
    // `kind` only picks the icon; a kind named like a surface leads nowhere new.
    [{ kind: "account", pluginId: "hr", actionSurface: "leave/2" }, { kind: "chip", chipId: "hr", route: "leave/2" }],
    [{ actionSurface: "settings:privacy", pluginId: "hr" }, { kind: "core", surface: "settings", route: "privacy" }],
    [{ kind: "settings" }, { kind: "core", surface: "settings", route: "integrations" }],
    [{ pluginId: "flow", refId: "t1" }, { kind: "chip", chipId: "flow", route: "t1" }],
    [{ refKind: "wiki" }, { kind: "chip", chipId: "wiki" }],
    [{ pluginId: "Not A Chip" }, { kind: "core", surface: "home" }],
    [{ pluginId: "hr", target: { kind: "url", url: "http://x" } }, { kind: "chip", chipId: "hr" }],
  ])("%o leads to %o", (n, want) => {
    expect(decideTarget({ id: 0, ...n })).toEqual(want);
  });
});
