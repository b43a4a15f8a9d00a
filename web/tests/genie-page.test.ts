// The overlay page's script against a stand-in for the native bridge.
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeDocument, FakeElement } from "./fake-dom";

type Handler = (message: { event: string; payload: unknown }) => void;

function deferred() {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<() => Promise<void>>((ok, fail) => {
    resolve = () => ok(async () => undefined);
    reject = fail;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

async function load(bridge: { listen?: unknown; invoke?: unknown } | undefined) {
  const stage = new FakeElement(new FakeDocument());
  const frames: (() => void)[] = [];
  vi.stubGlobal("document", { getElementById: (id: string) => (id === "stage" ? stage : null) });
  vi.stubGlobal("window", {
    __TOVEL__: bridge,
    innerWidth: 1280,
    requestAnimationFrame: (cb: () => void) => frames.push(cb),
    cancelAnimationFrame: () => undefined,
  });
  vi.resetModules();
  await import("../src/genie");
  return { stage, frames };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("overlay page", () => {
  it("reports ready only once both subscriptions stand", async () => {
    const subs = new Map<string, ReturnType<typeof deferred>>();
    const invoke = vi.fn(async () => null);
    await load({
      listen: (event: string) => {
        const d = deferred();
        subs.set(event, d);
        return d.promise;
      },
      invoke,
    });
    expect([...subs.keys()].sort()).toEqual(["genie-clear", "genie-play"]);

    subs.get("genie-play")!.resolve();
    await settle();
    expect(invoke).not.toHaveBeenCalled();
    subs.get("genie-clear")!.resolve();
    await settle();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith("genie_ready", undefined, undefined);
  });

  it.each([
    ["a subscription is refused", () => Promise.reject(new Error("no")), async () => null, false],
    ["subscribing throws", () => { throw new Error("no"); }, async () => null, false],
    ["genie_ready fails", async () => async () => undefined, () => Promise.reject(new Error("no")), true],
    ["genie_ready throws", async () => async () => undefined, () => { throw new Error("no"); }, true],
  ])("swallows the failure when %s", async (_, listen, fails, readyCalled) => {
    const invoke = vi.fn(fails);
    await load({ listen, invoke });
    await settle();
    expect(invoke.mock.calls.length > 0).toBe(readyCalled);
  });

  it("plays, reports the end quietly and clears on request", async () => {
    const handlers = new Map<string, Handler>();
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === "genie_finished") throw new Error("back end gone");
      return null;
    });
    const { stage, frames } = await load({
      listen: async (event: string, handler: Handler) => {
        handlers.set(event, handler);
        return async () => undefined;
      },
      invoke,
    });
    await settle();

    handlers.get("genie-play")!({
      event: "genie-play",
      payload: { id: 12, closing: true, title: "Mail", source: { x: 10, y: 10 }, target: { x: 100, y: 50, width: 300, height: 200 }, values: { closeMs: 0 } },
    });
    expect(stage.children).toHaveLength(1);
    frames.shift()!();
    await settle();
    expect(invoke).toHaveBeenLastCalledWith("genie_finished", { id: 12 }, undefined);

    handlers.get("genie-clear")!({ event: "genie-clear", payload: null });
    expect(stage.children).toEqual([]);
  });

  it("does nothing without the native bridge", async () => {
    const { stage } = await load(undefined);
    expect(stage.children).toEqual([]);
  });
});
