// @vitest-environment happy-dom
// Engine-backed stores against a stand-in bridge whose answers settle in
// the order a test chooses.
import { describe, expect, it } from "vitest";

type Pending = { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void };
const pending: Pending[] = [];
const listeners = new Map<string, (m: unknown) => void>();
(window as unknown as Record<string, unknown>).__TOVEL__ = {
  invoke: (cmd: string) =>
    cmd === "plugin:event|listen" ? Promise.resolve(null) : new Promise((resolve, reject) => pending.push({ cmd, resolve, reject })),
  listen: (event: string, fn: (m: unknown) => void) => {
    listeners.set(event, fn);
    return Promise.resolve(() => Promise.resolve());
  },
  Channel: class {},
};
const { stores } = await import("../../shell/engine-stores");
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("engine-backed stores", () => {
  it("keeps only the later of two overlapping fetches, whichever settles first", async () => {
    stores.subscribe("settings", () => {});
    stores.refresh("settings");
    expect(pending.map((p) => p.cmd)).toEqual(["get_settings", "get_settings"]);
    pending[1].resolve({ launchAtLogin: true });
    await tick();
    pending[0].resolve({ launchAtLogin: false, old: true });
    await tick();
    expect(stores.getState("settings")).toEqual({ data: { launchAtLogin: true }, live: true, status: "live", error: null });
  });

  it("keeps the data on a failed fetch and refetches watched stores only once fetched", async () => {
    stores.register("vaultIndex", { fetch: () => (window as any).__TOVEL__.invoke("vault_list"), mock: [], watch: ["vault"] });
    const before = pending.length;
    stores.handleEvent({ type: "storeChanged", store: "vault" });
    expect(pending.length).toBe(before);
    stores.subscribe("vaultIndex", () => {});
    pending[pending.length - 1].reject({ code: "io", message: "disk gone" });
    await tick();
    expect(stores.getState("vaultIndex")).toMatchObject({ data: [], status: "error", error: "disk gone" });
    stores.handleEvent({ type: "storeChanged", store: "vault" });
    stores.handleEvent({ type: "storeChanged", store: "other" });
    expect(pending.length).toBe(before + 2);
    expect(() => stores.getState("nope")).toThrow("data domain not registered: nope");
  });
});
