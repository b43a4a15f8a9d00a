// @vitest-environment happy-dom
// Preferences kept in step between windows: a change goes out once with this
// window's origin, another window's change is written and announced here,
// this window's own echo and keys that are not kept in step are ignored.
import { describe, expect, it } from "vitest";
import { introKey } from "../../surfaces/frame/intro";

const emitted: unknown[] = [];
const listeners = new Map<string, (m: { payload: unknown }) => void>();
(window as unknown as Record<string, unknown>).__TOVEL__ = {
  invoke: (cmd: string, args: { event?: string; payload?: unknown }) => {
    if (cmd === "plugin:event|emit") emitted.push(args);
    return Promise.resolve(null);
  },
  listen: (event: string, fn: (m: { payload: unknown }) => void) => {
    listeners.set(event, fn);
    return Promise.resolve(() => Promise.resolve());
  },
  Channel: class {},
};
const { onPrefChanged, startPrefSync, windowOrigin, writePref } = await import("../../shell/pref-sync");

describe("preference sync", () => {
  it("announces, sends and receives changes of the kept keys", async () => {
    startPrefSync();
    await new Promise((r) => setTimeout(r, 0));
    const heard: unknown[] = [];
    const off = onPrefChanged((c) => heard.push(c));
    writePref("tovel.chips.openIn", "window");
    expect(localStorage.getItem("tovel.chips.openIn")).toBe("window");
    expect(emitted).toEqual([{ event: "tovel:pref-changed", payload: { key: "tovel.chips.openIn", value: "window", origin: windowOrigin } }]);

    const fromOther = listeners.get("tovel:pref-changed")!;
    fromOther({ payload: { key: "tovel.chips.openIn", value: "window", origin: windowOrigin } });
    fromOther({ payload: { key: "tovel.chips.openIn", value: null, origin: "other-window" } });
    fromOther({ payload: { key: "tovel.cloud.token", value: "x", origin: "other-window" } });
    expect(localStorage.getItem("tovel.chips.openIn")).toBeNull();
    expect(localStorage.getItem("tovel.cloud.token")).toBeNull();
    window.dispatchEvent(new StorageEvent("storage", { key: "tovel.chips.openIn", newValue: "window" }));
    window.dispatchEvent(new StorageEvent("storage", { key: "tovel.other", newValue: "1" }));
    expect(heard).toEqual([
      { key: "tovel.chips.openIn", value: "window", origin: windowOrigin },
      { key: "tovel.chips.openIn", value: null, origin: "other-window" },
      { key: "tovel.chips.openIn", value: "window", origin: "storage" },
    ]);
    off();
  });
});

describe("launch intro keys", () => {
  it.each([
    ["Escape", 2, "end"],
    ["ArrowRight", 2, 3],
    [" ", 6, "end"],
    ["ArrowLeft", 0, 0],
    ["ArrowLeft", 4, 3],
    ["r", 5, "replay"],
    ["p", 1, "pause"],
    ["x", 1, null],
  ] as const)("%j on scene %i", (key, at, want) => {
    expect(introKey(key, at, 7)).toBe(want);
  });
});
