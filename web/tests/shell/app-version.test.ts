// @vitest-environment happy-dom
// The program's version as the page reports it: the back end's answer,
// asked once, never a number of the page's own.
import { describe, expect, it } from "vitest";

const asked: string[] = [];
(window as unknown as Record<string, unknown>).__TOVEL__ = {
  invoke: (cmd: string) => {
    asked.push(cmd);
    return cmd === "plugin:app|version" ? Promise.resolve("9.8.7") : Promise.resolve(null);
  },
  listen: () => Promise.resolve(() => Promise.resolve()),
  Channel: class {},
};
const { appVersion, loadAppVersion } = await import("../../shell/app-version");

describe("app version", () => {
  it("is the back end's, asked once", async () => {
    expect(await loadAppVersion()).toBe("9.8.7");
    expect(appVersion()).toBe("9.8.7");
    await loadAppVersion();
    expect(asked.filter((c) => c === "plugin:app|version")).toHaveLength(1);
  });
});
