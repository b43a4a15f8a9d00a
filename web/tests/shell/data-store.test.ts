// @vitest-environment happy-dom
// The chips' shared cache of the engine's document store: of two fetches
// only the later one's answer is kept, and a failure keeps the documents.
import { describe, expect, it } from "vitest";

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
const pending: Pending[] = [];
(window as unknown as Record<string, unknown>).__TOVEL__ = {
  invoke: (cmd: string) => (cmd === "caps_data_query" ? new Promise((resolve, reject) => pending.push({ resolve, reject })) : Promise.resolve(null)),
  listen: () => Promise.resolve(() => Promise.resolve()),
  Channel: class {},
};
const { fetchStore, storeSnapshot } = await import("../../sdk/sdk-hooks");
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("data.useStore's cache", () => {
  it("keeps the latest fetch's answer whichever settles first; a failure keeps the documents", async () => {
    const first = fetchStore("hr", "people");
    const second = fetchStore("hr", "people");
    expect(storeSnapshot("hr", "people").loading).toBe(true);
    pending[1].resolve([{ id: "new" }]);
    await tick();
    pending[0].resolve([{ id: "old" }]);
    await Promise.all([first, second]);
    expect(storeSnapshot("hr", "people")).toEqual({ docs: [{ id: "new" }], loading: false, error: null });
    const third = fetchStore("hr", "people");
    pending[2].reject({ code: "io", message: "store unreadable" });
    await third;
    expect(storeSnapshot("hr", "people")).toEqual({ docs: [{ id: "new" }], loading: false, error: "store unreadable" });
    expect(storeSnapshot("hr", "other")).toEqual({ docs: [], loading: false, error: null });
  });
});
