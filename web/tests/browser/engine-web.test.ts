// The engine client in a plain browser (no bridge) and behind the bridge
// shim, through the test seam of the built bundle.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ApiErrorReply, BridgeShim } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});

describe("engine client in web mode", () => {
  it("has no engine: stores stay on their built-in values, calls reject as internal, events never come", async () => {
    const page = await web.open();
    const seen = await withSeam(page, async (s) => {
      const out: Record<string, unknown> = { hasEngine: s.hasEngine() };
      const heard: unknown[] = [];
      s.stores.subscribe("settings", (st: unknown) => heard.push(st));
      out.settings = s.stores.getState("settings");
      try {
        await s.callEngine("engine_api_version");
        out.call = "resolved";
      } catch (e) {
        const err = e as { name: string; code: string; message: string };
        out.call = { isEngineError: e instanceof s.EngineApiError, name: err.name, code: err.code, message: err.message };
      }
      const unlisten = await s.onEngineEvent(() => heard.push("event"));
      out.unlisten = typeof unlisten;
      unlisten();
      out.heard = heard.length;
      return out;
    });
    expect(seen.hasEngine).toBe(false);
    expect(seen.settings).toEqual({ data: { launchAtLogin: false }, live: false, status: "mock", error: null });
    expect(seen.call).toMatchObject({ isEngineError: true, name: "EngineApiError", code: "internal" });
    expect(seen.unlisten).toBe("function");
    expect(seen.heard).toBe(0);
  });
});

describe("engine client behind the bridge shim", () => {
  it("normalises rejections, goes live from fetches and follows events", async () => {
    const shim = new BridgeShim({
      get_settings: () => ({ launchAtLogin: true, serverUrl: null }),
      get_modules_state: () => ({ active: ["vault"], source: "local", updatedAt: 5 }),
      fail_record: () => {
        throw new ApiErrorReply("notFound", "no such thing", true);
      },
      fail_string: () => {
        throw "boom";
      },
      cloud_rt_send: (a) => a,
      cloud_files_set: (a) => a,
      caps_files_set_asset_meta: (a) => a,
      cloud_rpc: (a) => a,
      cloud_download_to_file: async (a, call) => {
        for (const received of [4, 8]) await call.progress(a.onProgress, { received, total: 8 });
        return { path: "/tmp/x", keys: Object.keys(a) };
      },
      cloud_upload_chunk: (_a, call) => ({ bytes: Array.from(call.raw ?? []), headers: call.headers }),
    });
    const page = await web.open({ shim });
    const seen = await withSeam(page, async (s) => {
      const grab = async (f: () => Promise<unknown>) => {
        try {
          return { ok: await f() };
        } catch (e) {
          const err = e as { name: string; code: string; message: string; retryable?: boolean };
          return { name: err.name, code: err.code, message: err.message, retryable: err.retryable };
        }
      };
      const states: string[] = [];
      s.stores.subscribe("settings", (st: { status: string }) => states.push(st.status));
      await new Promise((r) => setTimeout(r, 200));
      return {
        hasEngine: s.hasEngine(),
        record: await grab(() => s.callEngine("fail_record")),
        string: await grab(() => s.callEngine("fail_string")),
        unknown: await grab(() => s.callEngine("no_such_command")),
        settings: s.stores.getState("settings"),
        states,
        sendNoTyping: await s.api.cloudRt.send("r1", { a: 1 }),
        sendTyping: await s.api.cloudRt.send("r1", null, false),
        meta: await s.api.caps.files.setAssetMeta("p", "a1", { rating: 3 }),
        rpc: await s.api.cloud.rpc("get_me"),
        progress: await (async () => {
          const seen: number[][] = [];
          const answer = await s.api.cloud.fileToDisk(
            { id: "d1", orgId: "o", bucket: "flow-files", path: "p", sha256: "h", size: 8, name: "n" },
            { onProgress: (r: number, t: number) => seen.push([r, t]) },
          );
          return { answer, seen };
        })(),
        chunk: await s.api.cloud.uploadChunk("https://c.test/u/1", 5, new Uint8Array([7, 8])),
      };
    });
    expect(seen.hasEngine).toBe(true);
    expect(seen.record).toEqual({ name: "EngineApiError", code: "notFound", message: "no such thing", retryable: true });
    expect(seen.string).toMatchObject({ name: "EngineApiError", code: "internal", message: "boom" });
    expect(seen.unknown).toMatchObject({ code: "internal", message: "Command no_such_command not found" });
    expect(seen.settings).toMatchObject({ data: { launchAtLogin: true }, live: true, status: "live" });
    expect(seen.states).toEqual(["loading", "live"]);
    expect(seen.sendNoTyping).toEqual({ room: "r1", data: { a: 1 } });
    expect(seen.sendTyping).toEqual({ room: "r1", data: null, typing: false });
    expect(seen.meta).toEqual({ pluginId: "p", id: "a1", rating: 3 });
    expect(seen.rpc).toEqual({ name: "get_me", args: {} });
    expect(seen.progress.seen).toEqual([[4, 8], [8, 8]]);
    expect(seen.progress.answer.keys).toEqual(["id", "orgId", "bucket", "path", "sha256", "size", "name", "open", "ask", "onProgress"]);
    expect(seen.chunk).toEqual({ bytes: [7, 8], headers: { "x-tovel-upload-url": "https://c.test/u/1", "x-tovel-upload-offset": "5" } });

    // Events from the back end: settingsChanged replaces the data; a
    // storeChanged for a store nobody watches changes nothing.
    // (The page's shell follows the modules store itself.)
    const modulesReads = shim.commands("get_modules_state").length;
    await shim.emit(page, "engine-event", { type: "settingsChanged", settings: { launchAtLogin: false, x: 1 } });
    await shim.emit(page, "engine-event", { type: "storeChanged", store: "vault" });
    const after = await withSeam(page, async (s) => s.stores.getState("settings"));
    expect(after.data).toEqual({ launchAtLogin: false, x: 1 });
    expect(shim.commands("get_settings")).toHaveLength(1);
    expect(shim.commands("get_modules_state").length).toBeLessThanOrEqual(modulesReads + 1);
  });
});
