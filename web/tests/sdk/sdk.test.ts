// The chip SDK's small rules: engine protocol ranges and notification
// targets.
import { describe, expect, it } from "vitest";
import { checkExport } from "../../sdk/chips";
import { notifyTarget, protocolSatisfied } from "../../sdk/sdk";

describe("protocolSatisfied", () => {
  it.each([
    ["", "0.28.0", true],
    ["0.13.0", "0.28.0", true],
    ["0.28.0", "0.28.0", true],
    ["0.28.1", "0.28.0", false],
    ["0.29.0", "0.28.0", false],
    ["1.0.0", "0.28.0", false],
    ["0.27.9", "0.28.0", true],
    ["0.x.0", "0.28.0", true],
    ["0.28", "0.28.0", true],
    ["0.28.0", "1.28.0", false],
  ])("%s on %s: %s", (required, current, want) => {
    expect(protocolSatisfied(required, current)).toBe(want);
  });
});

describe("notification targets", () => {
  const invalid = { ok: false, error: "notify.send: invalid target" };
  const foreign = { ok: false, error: "notify.send: a chip may only target itself or a core surface" };
  it.each([
    ["no target: the chip itself at its route", { actionSurface: "tasks/1" }, { ok: true, target: { kind: "chip", chipId: "flow", route: "tasks/1" } }],
    ["a chip target without id is this chip", { target: { kind: "chip" } }, { ok: true, target: { kind: "chip", chipId: "flow" } }],
    ["an empty route means none", { target: { kind: "chip", route: "" } }, { ok: true, target: { kind: "chip", chipId: "flow" } }],
    ["a core surface", { target: { kind: "core", surface: "settings", route: "privacy" } }, { ok: true, target: { kind: "core", surface: "settings", route: "privacy" } }],
    ["an unknown core surface", { target: { kind: "core", surface: "tools" } }, invalid],
    ["another chip", { target: { kind: "chip", chipId: "hr" } }, foreign],
    ["a bad chip id", { target: { kind: "chip", chipId: "Bad Id" } }, invalid],
    ["a long route", { target: { kind: "chip", route: "r".repeat(501) } }, invalid],
    ["an https URL is still not the chip's own", { target: { kind: "url", url: "https://x.test" } }, foreign],
    ["a plain http URL", { target: { kind: "url", url: "http://x.test" } }, invalid],
    ["nonsense", { target: 7 }, invalid],
  ] as [string, Record<string, unknown>, unknown][])("%s", (_, request, want) => {
    expect(notifyTarget("flow", request)).toEqual(want);
  });
});

describe("chip modules", () => {
  it.each([
    [null, "ui.js default export is not an object"],
    [{ activate() {} }, "ui.js exports no Detail, Tab, settingsViews, or Admin"],
    [{ Tab: () => null }, null],
  ])("%o", (mod, want) => {
    expect(checkExport(mod)).toBe(want);
  });
});

import { chipRegistry } from "../../sdk/chip-registry";
import { loadChips, loadErrors, setCompiledChips } from "../../sdk/chips";
import { sdkUi } from "../../sdk/kit-loader";

describe("compiled-in chips in a plain page", () => {
  it("registers the valid ones and records why the others did not load", async () => {
    let kitSeen: unknown;
    setCompiledChips([
      // A chip's code reads the kit as it runs, so the kit is in before it.
      {
        id: "hr",
        manifest: { label: "People", surfaces: { tile: { label: "People" } } },
        load: async () => {
          kitSeen = sdkUi.kitVersion;
          return { default: { Detail: () => null } };
        },
      },
      { id: "nobundle", manifest: { label: "Nothing" } },
      { id: "art", manifest: { assetPack: true } },
      { id: "bad", manifest: { label: "Bad" }, load: async () => ({ default: { activate() {} } }) },
      { id: "broken", manifest: { label: "Broken" }, load: async () => Promise.reject(new Error("syntax error")) },
    ]);
    await loadChips();
    expect(chipRegistry.get().map((c) => [c.id, c.label])).toEqual([["hr", "People"]]);
    expect(kitSeen).toBe(2);
    expect(Object.fromEntries(loadErrors)).toEqual({
      nobundle: "fixture has no ui.js",
      bad: "ui.js exports no Detail, Tab, settingsViews, or Admin",
      broken: "syntax error",
    });
    setCompiledChips([]);
  });
});

import { presentationOf } from "../../sdk/catalogue";

describe("catalogue presentation", () => {
  const sha = "a".repeat(64);
  const catalog = {
    modules: [
      { id: "flow", iconPath: `icons/flow/${sha}.png`, icon: "grid" },
      { id: "hr", iconPath: "icons/../x.png", icon: "people", teamConfig: { tier: "mega", beta: true, icon: "book" } },
      { id: "wiki", icon: "no-such-icon", teamConfig: { tier: "huge", beta: "yes" } },
    ],
  };
  it("uses the art image, else a known icon in cloud mode; the team's icon only outside it", () => {
    const cloud = presentationOf(catalog, "https://cloud.test", true);
    expect(cloud.images).toEqual([["img:flow", `https://cloud.test/storage/v1/object/public/platform-art/icons/flow/${sha}.png`]]);
    expect(Object.fromEntries(cloud.icons)).toEqual({ flow: "img:flow", hr: "people" });
    const team = presentationOf(catalog, "", false);
    expect(Object.fromEntries(team.icons)).toEqual({ hr: "book" });
    expect(Object.fromEntries(team.tiers)).toEqual({ hr: "mega", wiki: "huge" });
    expect(Object.fromEntries(team.beta)).toEqual({ hr: true });
  });
});

import { entriesOf } from "../../sdk/chips";
import { chipByKey, chipByLabel, registerChips, tileKey } from "../../sdk/chip-registry";

describe("chip entries", () => {
  const View = () => null;
  const chip = { id: "flow", label: "Spaces", View, baseIcon: "grid", order: 3, num: 10, tab: { label: "Spaces", order: 1 } };
  const entries = entriesOf(chip, [
    { id: "docs", label: " Docs ", route: "docs", subtitle: "Pages" },
    { id: "Bad Id", label: "x", route: "x" },
    { id: "blank", label: "  ", route: "y" },
    { id: "noroute", label: "No route" },
    { id: "boards", label: "dashboards", route: "dash", icon: "chart" },
  ]);
  it("keeps valid entries, each a tile of its own", () => {
    expect(entries.map((e) => [tileKey(e), e.label, e.letter, e.order, e.num, e.subtitle, e.route, e.tab])).toEqual([
      ["flow#docs", "Docs", "D", 3.01, 10.01, "Pages", "docs", undefined],
      ["flow#boards", "dashboards", "D", 3.02, 10.02, "", "dash", undefined],
    ]);
  });
  it("finds a chip by tile label before an entry label, and entries by their key", () => {
    registerChips([{ ...chip, entries }, { id: "wiki", label: "Docs", View }]);
    expect(chipByLabel("Docs")?.id).toBe("wiki");
    expect(chipByLabel("dashboards")?.entry).toEqual({ moduleId: "flow", id: "boards", route: "dash" });
    expect(chipByKey("flow#boards")?.icon).toBe("chart");
    expect(chipByKey("flow#docs")?.icon).toBe("grid");
    expect(chipByKey("flow#gone")).toBeNull();
    expect(chipByKey("flow")?.label).toBe("Spaces");
    registerChips([]);
  });
});
