// @vitest-environment happy-dom
// The notification list's rules: entries from server records, icons, time
// texts and groups; what the stream and a fetch leave; mutes; how read,
// dismiss and clear reach the server; the cloud merge of mutes; where a
// send goes; the panel's two-step "Clear all".
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: [string, ...unknown[]][] = [];
const record = (name: string) => (...a: unknown[]) => {
  calls.push([name, ...a]);
  return Promise.resolve(null);
};
vi.mock("../../shell/cloud-adapters", () => ({
  server: {
    notifications: {
      list: record("list"),
      markRead: record("markRead"),
      markOneRead: record("markOneRead"),
      dismiss: record("dismiss"),
      clear: record("clear"),
      send: record("send"),
      streamUrl: () => "http://127.0.0.1:9/v1/notifications/stream",
    },
  },
}));
vi.mock("../../shell/engine", async (orig) => ({ ...(await orig<object>()), hasEngine: () => engineThere }));
vi.mock("../../shell/engine-api", async (orig) => {
  const real = await orig<{ api: Record<string, unknown> }>();
  return {
    api: {
      ...real.api,
      caps: { notifySend: record("caps_notify_send") },
      notification: {
        permitted: () => {
          calls.push(["permitted"]);
          return Promise.resolve(true);
        },
        notify: record("notify"),
      },
    },
  };
});
let engineThere = false;

const n = await import("../../sdk/notifications");
const { activeCompanyId } = await import("../../shell/cells");
const { NotificationPanel, clearArmMillis } = await import("../../surfaces/notifications");

beforeEach(() => {
  localStorage.clear();
  calls.length = 0;
  engineThere = false;
  activeCompanyId.set(null);
  n.resetNotificationsForTest();
});

const srv = (id: number, more: Record<string, unknown> = {}) => ({ id, title: `n${id}`, createdAt: 1_000_000 + id, ...more });
const ids = () => n.notificationState().entries.map((e) => e.id);

describe("entries from server records", () => {
  it.each([
    ["timeoff.approved", "calendar"],
    ["perf_review", "star"],
    ["payslip", "briefcase"],
    ["incident.opened", "shield"],
    ["feedback", "chat"],
    ["settings", "link"],
    ["settings.changed", "bell"],
    [null, "bell"],
  ])("kind %s draws %s", (kind, icon) => {
    expect(n.iconForKind(kind)).toBe(icon);
  });

  it.each([
    [{ target: { kind: "core", surface: "profile" } }, { kind: "core", surface: "profile" }],
    [{ target: { kind: "url", url: "http://plain.test" }, pluginId: "hr", actionSurface: "leave/3" }, { kind: "chip", chipId: "hr", route: "leave/3" }],
    [{ refKind: "support_ticket", refId: "77" }, { kind: "core", surface: "support", route: "ticket/77" }],
    [{ kind: "settings", actionSurface: "settings:ai" }, { kind: "core", surface: "settings", route: "ai" }],
    [{ pluginId: "Not A Chip" }, { kind: "core", surface: "home" }],
  ])("target of %j", (more, target) => {
    const e = n.entryOf(srv(5, more))!;
    expect(e).toMatchObject({ id: "srv-5", serverId: 5, read: false, target });
  });

  it("a record without a numeric id is no entry", () => {
    expect(n.entryOf({ id: "x", title: "t" })).toBeNull();
    expect(n.entryOf(null)).toBeNull();
  });
});

describe("texts and groups", () => {
  const now = Date.parse("2026-02-10T09:00:00Z");
  it.each([
    [59, "just now"],
    [60, "1m ago"],
    [3599, "59m ago"],
    [3600, "1h ago"],
    [86399, "23h ago"],
    [86400, "yesterday"],
    [2 * 86400, "2d ago"],
    [7 * 86400 - 1, "6d ago"],
  ])("%i seconds ago reads %s", (s, text) => {
    expect(n.timeText(now - s * 1000, now)).toBe(text);
  });
  it("a week or more shows the date; service senders are left out of the meta line", () => {
    expect(n.timeText(now - 8 * 86400_000, now)).toMatch(/2026/);
    expect(n.metaText({ sender: "mia", ts: now - 120_000 }, now)).toBe("mia · 2m ago");
    expect(n.metaText({ sender: "system", ts: now }, now)).toBe("just now");
    expect(n.metaText({ sender: "webhook", ts: now }, now)).toBe("just now");
  });

  it("groups by chip, settings and workspaces under General, by the newest entry", () => {
    const e = (id: number, pluginId: string | null) => n.entryOf(srv(id, { pluginId }))!;
    const info = (id: string) => (id === "hr" ? { label: "People", icon: "people" } : null);
    const groups = n.groupEntries([e(1, "hr"), e(2, "settings"), e(3, "media-grab_tool"), e(4, null), e(5, "hr"), e(6, "workspaces")], info);
    expect(groups.map((g) => [g.label, g.icon, g.entries.map((x) => x.serverId)])).toEqual([
      ["General", "bell", [6, 4, 2]],
      ["People", "people", [5, 1]],
      ["Media Grab Tool", "bell", [3]],
    ]);
  });
});

describe("the list", () => {
  it("a streamed 41 survives a fetch whose newest is 40; only ids above the last seen reach listeners, once", () => {
    const heard: number[] = [];
    n.onServerNotification((x) => heard.push(x.id));
    n.applyFetched({ items: [srv(39)] });
    expect(n.applyStreamed(srv(41))).not.toBeNull();
    n.applyFetched({ items: [srv(40), srv(39)] });
    expect(ids()).toEqual(["srv-41", "srv-40", "srv-39"]);
    n.applyFetched([srv(41), srv(40)]);
    expect(ids()).toEqual(["srv-41", "srv-40"]);
    expect(heard).toEqual([39, 41]); // 40 is below what the stream already raised
    expect(n.lastSeen()).toBe(41);
  });

  it("a muted chip's notifications stay off the list but its listeners hear them", () => {
    const heard: number[] = [];
    n.onServerNotification((x) => heard.push(x.id));
    n.setMuted("vault", true);
    n.applyFetched({ items: [srv(1, { pluginId: "vault" }), srv(2, { pluginId: "hr" })] });
    expect(n.applyStreamed(srv(3, { pluginId: "vault" }))).toBeNull();
    expect(ids()).toEqual(["srv-2"]);
    expect(heard).toEqual([1, 2, 3]);
    expect(JSON.parse(localStorage.getItem(n.mutedKey)!)).toEqual(["vault"]);
  });

  it("mark all as read sends one call up to the highest id; ids alone go one by one; local marks stay on the device", () => {
    n.applyFetched({ items: [srv(7, { pluginId: "hr" }), srv(9, { pluginId: "vault" }), srv(8, { read: true })] });
    n.add({ id: "local-a", title: "mine", target: { kind: "core", surface: "home" } });
    n.markAllRead();
    expect(calls).toEqual([["markRead", 9, undefined]]);
    expect(n.notificationState().unread).toBe(0);
    expect(JSON.parse(localStorage.getItem(n.readKey)!)).toEqual(["local-a"]);

    n.applyFetched({ items: [srv(10, { pluginId: "hr" }), srv(11, { pluginId: "hr" }), srv(12, { pluginId: "vault" })] });
    calls.length = 0;
    n.markAllRead({ ids: new Set(["srv-10", "srv-12"]) });
    n.markAllRead({ ids: new Set(["srv-11"]), pluginId: "hr" });
    expect(calls).toEqual([["markOneRead", "12"], ["markOneRead", "10"], ["markRead", 11, "hr"]]);
  });

  it("a change whose request failed is not undone by the next fetch", () => {
    n.applyFetched({ items: [srv(1), srv(2)] });
    n.markRead("srv-1");
    n.dismiss("srv-2");
    n.applyFetched({ items: [srv(1), srv(2)] });
    expect(n.notificationState().entries.map((e) => [e.id, e.read])).toEqual([["srv-1", true]]);
    expect(calls).toEqual([["markOneRead", "1"], ["dismiss", "2"]]);
  });

  it("clear follows the same rule and remembers local entries as dismissed", () => {
    n.applyFetched({ items: [srv(3, { pluginId: "hr" }), srv(4, { pluginId: "hr" }), srv(5)] });
    n.add({ id: "local-b", title: "mine", target: { kind: "core", surface: "home" }, pluginId: "hr" });
    n.clear({ ids: new Set(["srv-3", "srv-4", "local-b"]), pluginId: "hr" });
    n.clear({ ids: new Set(["srv-5"]) });
    expect(calls).toEqual([["clear", 4, "hr"], ["dismiss", "5"]]);
    expect(ids()).toEqual([]);
    expect(JSON.parse(localStorage.getItem(n.dismissedKey)!)).toEqual(["local-b"]);
  });

  it("a dismissed update notification never comes back on this device; a listed id is not added twice", () => {
    const update = { id: "app-update-0.4.0", title: "Tovel 0.4.0 is ready", body: "Restart to install.", target: { kind: "core", surface: "settings", route: "updates" } } as const;
    expect(n.add(update)).toBe(true);
    expect(n.add(update)).toBe(false);
    n.dismiss(update.id);
    n.resetNotificationsForTest(); // the next page
    expect(n.add(update)).toBe(false);
    expect(n.add({ title: "other", target: { kind: "core", surface: "home" } })).toBe(true);
    expect(ids()).toEqual(["local-1"]);
    expect(calls).toEqual([]);
  });
});

describe("mutes across devices", () => {
  const company = { userId: "u1", companyId: "org1" };
  function fakeCloud(initial: string[]) {
    const sets: string[][] = [];
    let theirs = initial;
    return {
      sets,
      rpc: {
        get: async () => theirs,
        set: async (list: string[]) => {
          sets.push(list);
          theirs = list;
        },
      },
    };
  }

  it("the first merge on a device joins both sets; the next start takes the cloud's as it is", async () => {
    n.replaceMutes(["A", "B"]);
    const c = fakeCloud(["B", "C"]);
    const first = n.startMuteSync(() => company, c.rpc);
    await first.check();
    await vi.waitFor(() => expect(c.sets).toEqual([["A", "B", "C"]]));
    expect([...n.mutes()].sort()).toEqual(["A", "B", "C"]);
    expect(localStorage.getItem(n.mergedKey("u1", "org1"))).toBe("1");
    first.stop();

    n.replaceMutes(["A", "B", "C", "D"]); // changed while nobody listened
    const cloud2 = fakeCloud(["C"]);
    const second = n.startMuteSync(() => company, cloud2.rpc);
    await vi.waitFor(() => expect([...n.mutes()]).toEqual(["C"]));
    expect(cloud2.sets).toEqual([]);
    n.setMuted("E", true);
    n.setMuted("E", true);
    await vi.waitFor(() => expect(cloud2.sets).toEqual([["C", "E"]]));
    second.stop();
  });

  it("a failed read changes nothing", async () => {
    n.replaceMutes(["A"]);
    const s = n.startMuteSync(() => company, { get: () => Promise.reject(new Error("cloud:network: down")), set: async () => {} });
    await s.check();
    expect([...n.mutes()]).toEqual(["A"]);
    expect(localStorage.getItem(n.mergedKey("u1", "org1"))).toBeNull();
    s.stop();
  });
});

describe("sending", () => {
  const signInTeam = () => {
    localStorage.setItem("tovel.server.token", "t");
    localStorage.setItem("tovel.server.keep", "1");
  };
  it("cloud mode carries the target; a relayed chip send goes to the engine; else the team server gets the route only", async () => {
    activeCompanyId.set("org1");
    await n.sendNotification("hr", { to: "mia", title: "Leave", target: { kind: "chip", chipId: "hr", route: "approvals/1" } });
    activeCompanyId.set(null);
    signInTeam();
    engineThere = true;
    await n.sendNotification("hr", { to: "mia", title: "Leave", actionSurface: "approvals/2" }, { relay: true });
    await n.sendNotification("studioadmin", { to: "boss", title: "Flag", target: { kind: "core", surface: "companyAdmin", route: "people/directory" } });
    expect(calls).toEqual([
      ["send", { pluginId: "hr", to: "mia", title: "Leave", body: undefined, target: { kind: "chip", chipId: "hr", route: "approvals/1" }, actionSurface: "approvals/1" }],
      ["caps_notify_send", "hr", { to: "mia", title: "Leave", body: undefined, actionSurface: "approvals/2" }],
      ["send", { pluginId: "studioadmin", to: "boss", title: "Flag", body: undefined, actionSurface: null }],
    ]);
  });

  it.each([
    [{ target: { kind: "chip", chipId: "hr" } }, "notify.send: a chip may only target itself or a core surface"],
    [{ target: { kind: "url", url: "https://x.test" } }, "notify.send: a chip may only target itself or a core surface"],
    [{ target: { kind: "core", surface: "tools" } }, "notify.send: invalid target"],
    [{ actionSurface: "x".repeat(501) }, "notify.send: invalid target"],
  ])("%j is refused unsent", async (more, message) => {
    await expect(n.sendNotification("vault", { title: "t", ...more })).rejects.toThrow(message);
    expect(calls).toEqual([]);
  });
});

describe("system notifications", () => {
  it("show only while the window lacks focus, asking for permission once", async () => {
    engineThere = true;
    const focus = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    n.systemNotify("Tovel update ready", "Version 0.4.0 — restart to install.");
    focus.mockReturnValue(false);
    n.systemNotify("Tovel update ready", "Version 0.4.0 — restart to install.");
    n.systemNotify("Review due", "");
    await vi.waitFor(() => expect(calls.filter((c) => c[0] === "notify")).toHaveLength(2));
    expect(calls).toEqual([
      ["permitted"],
      ["notify", "Tovel update ready", "Version 0.4.0 — restart to install."],
      ["notify", "Review due", ""],
    ]);
    focus.mockRestore();
  });
});

describe("the panel", () => {
  let host: HTMLElement;
  let root: ReturnType<typeof createRoot>;
  beforeEach(() => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });
  const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

  it("Clear all arms for four seconds, falls back untouched, and clears on a second click", () => {
    vi.useFakeTimers();
    n.applyFetched({ items: [srv(1)] });
    act(() => root.render(createElement(NotificationPanel, { onClose: () => {} })));
    expect(host.textContent).toContain("1 new");
    act(() => button("Clear all")!.click());
    expect(button("Clear 1?")).toBeDefined();
    act(() => vi.advanceTimersByTime(clearArmMillis - 1));
    expect(button("Clear 1?")).toBeDefined();
    act(() => vi.advanceTimersByTime(1));
    expect(button("Clear all")).toBeDefined();
    expect(ids()).toEqual(["srv-1"]);
    act(() => button("Clear all")!.click());
    act(() => button("Clear 1?")!.click());
    expect(ids()).toEqual([]);
    expect(calls).toEqual([["clear", 1, undefined]]);
    expect(host.textContent).toContain("You’re all caught up");
    expect(button("Clear all")!.disabled).toBe(true);
  });

  it("a stack opens on click; the Unread filter has its own empty text", () => {
    n.applyFetched({ items: [srv(1, { pluginId: "hr" }), srv(2, { pluginId: "hr", read: true })] });
    act(() => root.render(createElement(NotificationPanel, { onClose: () => {} })));
    expect(host.querySelectorAll(".notif-row")).toHaveLength(1);
    act(() => button("Show HR")!.click());
    expect(host.querySelectorAll(".notif-row")).toHaveLength(2);
    act(() => button("Mark all as read")!.click());
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Unread"))!.click());
    expect(host.textContent).toContain("No unread notifications");
  });
});
