// The pure rules of review annotations: pins, views, groups, threads, stamps.
import { describe, expect, it } from "vitest";
import {
  animStamp,
  animStampLabel,
  draftKey,
  pinNumbers,
  reviewItems,
  rootOf,
  stampAt,
  timelineMarkers,
  viewLabels,
  type Annotation,
  type Comment,
} from "../../sdk/review-items";

const pose = (x: number, fovDeg = 45) => ({ position: [x, 0, 5], target: [0, 0, 0], fovDeg });
const ann = (id: string, createdAt: number, more: Partial<Annotation> = {}): Annotation => ({
  id,
  assetId: "a1",
  kind: "pin",
  author: "ana",
  createdAt,
  updatedAt: createdAt,
  normVersion: 2,
  note: id,
  pos: [0.5, 0.5],
  ...more,
});
const cmt = (id: string, createdAt: number, annotationId?: string, more: Partial<Comment> = {}): Comment => ({
  id,
  assetId: "a1",
  author: "bo",
  body: id,
  createdAt,
  updatedAt: createdAt,
  ...(annotationId ? { annotationId } : {}),
  ...more,
});

describe("pin numbers and view labels", () => {
  it("numbers live pins by creation, whatever the list order", () => {
    const list = [ann("c", 30), ann("a", 10), ann("x", 15, { deleted: true }), ann("ink", 5, { kind: "ink" }), ann("b", 20)];
    expect([...pinNumbers(list)]).toEqual([["a", 1], ["b", 2], ["c", 3]]);
  });

  it("labels distinct poses in order of first use, to three decimals, ignoring non-poses", () => {
    const list = [
      ann("a", 1, { view: pose(1) }),
      ann("b", 2, { view: pose(2) }),
      ann("c", 3, { view: pose(1.0001) }),
      ann("d", 4, { view: pose(3, 0) }),
      ann("e", 5, { view: { position: [0, 0], target: [0, 0, 0], fovDeg: 30 } }),
    ];
    expect([...viewLabels(list)]).toEqual([["a", "View 1"], ["b", "View 2"], ["c", "View 1"]]);
  });
});

describe("groups and threads", () => {
  it("posts two pins and an ink mark as one item, the ink as root and pins numbered after earlier ones", () => {
    const list = [
      ann("p0", 1),
      ann("p2", 12, { groupId: "ink" }),
      ann("ink", 10, { kind: "ink", view: pose(1), draw: undefined }),
      ann("p1", 11, { groupId: "ink", color: "#2fa36b" }),
    ];
    const items = reviewItems(list, []);
    expect(items.map((i) => i.id)).toEqual(["p0", "ink"]);
    const post = items[1];
    expect(post.rootKind).toBe("ink");
    expect(post.members.map((m) => m.id)).toEqual(["ink", "p1", "p2"]);
    expect(post.pins).toEqual([
      { id: "p1", num: 2, color: "#2fa36b", pos: [0.5, 0.5] },
      { id: "p2", num: 3, color: undefined, pos: [0.5, 0.5] },
    ]);
    expect(post.hasInk).toBe(true);
    expect(post.view).toEqual(pose(1));
  });

  it.each([
    ["groupId names a member of another group", ann("m", 3, { groupId: "child" }), "m"],
    ["groupId names a missing annotation", ann("m", 3, { groupId: "gone" }), "m"],
    ["groupId names itself", ann("m", 3, { groupId: "m" }), "m"],
    ["groupId names a root", ann("m", 3, { groupId: "root" }), "root"],
  ])("%s", (_, m, root) => {
    const list = [ann("root", 1), ann("child", 2, { groupId: "root" }), m];
    expect(rootOf(list, "m")).toBe(root);
    const items = reviewItems(list, []);
    expect(items.find((i) => i.members.some((x) => x.id === "m"))!.id).toBe(root);
  });

  it("rootOf answers an unknown id itself", () => {
    expect(rootOf([ann("a", 1)], "nope")).toBe("nope");
  });

  it("follows answer chains to the pin's thread, and starts free threads for the rest", () => {
    const comments = [
      cmt("c1", 2, "pin"),
      cmt("c2", 3, "c1"),
      cmt("c3", 4, "c2"),
      cmt("free", 5),
      cmt("reply", 6, "free"),
      cmt("self", 7, "self"),
      cmt("lost", 8, "nowhere"),
      cmt("gone", 9, "pin", { deleted: true }),
    ];
    const items = reviewItems([ann("pin", 1)], comments);
    expect(items.map((i) => [i.id, i.rootKind, i.comments.map((c) => c.id)])).toEqual([
      ["pin", "pin", ["c1", "c2", "c3"]],
      ["free", "comment", ["reply"]],
      ["self", "comment", []],
      ["lost", "comment", []],
    ]);
    expect(items[1]).toMatchObject({ note: "free", members: [], pins: [], hasInk: false });
  });

  it("stops following a chain that loops between comments", () => {
    const items = reviewItems([], [cmt("a", 1, "b"), cmt("b", 2, "a")]);
    expect(items.map((i) => [i.id, i.comments.length])).toEqual([["a", 0], ["b", 0]]);
  });

  it("takes the resolution from the shared record, else the root's own", () => {
    const list = [ann("a", 1, { resolvedLocal: { by: "ana", at: 5 } }), ann("b", 2, { resolvedLocal: { by: "ana", at: 5 } }), ann("c", 3)];
    const items = reviewItems(list, [], { b: { by: "bo", at: 9 } });
    expect(items.map((i) => [i.id, i.resolved, i.resolvedBy ?? null])).toEqual([
      ["a", true, "ana"],
      ["b", true, "bo"],
      ["c", false, null],
    ]);
  });

  it("takes time, stamp and version from the first member that has them", () => {
    const list = [
      ann("root", 1, { kind: "ink", pos: [0, 0, 2.5], anim: { clip: -1, t: 1, frame: 1 } }),
      ann("p", 2, { groupId: "root", pos: [0.1, 0.2, 9], anim: { clip: 0, t: 1.5, frame: 45 }, assetVer: 3 }),
    ];
    const [item] = reviewItems(list, []);
    expect([item.t, item.anim, item.assetVer, item.view]).toEqual([2.5, { clip: 0, take: "", t: 1.5, frame: 45 }, 3, undefined]);
    expect(timelineMarkers([item], 0)).toEqual([{ id: "root", t: 1.5, color: "#ff4d6d", resolved: false, tip: "Jump to comment at F46 · 1.50s" }]);
    expect(timelineMarkers([item], 1)).toEqual([]);
  });
});

describe("animation stamps", () => {
  it.each([
    [{ clip: 0, take: "run", t: 1.25, frame: 37.6 }, { clip: 0, take: "run", t: 1.25, frame: 38 }],
    [{ clip: 2, t: 0, frame: 0 }, { clip: 2, take: "", t: 0, frame: 0 }],
    [{ clip: 1.5, t: 0, frame: 0 }, null],
    [{ clip: 0, t: -1, frame: 0 }, null],
    [{ clip: 0, t: Infinity, frame: 0 }, null],
    [{ clip: 0, t: 1, frame: -2 }, null],
    [{ clip: 0, take: 4, t: 1, frame: 2 }, null],
    ["F1", null],
  ])("%j reads as %j", (v, want) => {
    expect(animStamp(v)).toEqual(want);
  });

  it("makes a stamp from a time at the given rate, else 30 per second", () => {
    expect(stampAt(0, 2)).toEqual({ clip: 0, take: "", t: 2, frame: 60 });
    expect(stampAt(1, 2, 24, "walk")).toEqual({ clip: 1, take: "walk", t: 2, frame: 48 });
  });

  it.each([
    [{ frame: 0, t: 0 }, "F1 · 0.00s"],
    [{ frame: 44, t: 1.466 }, "F45 · 1.47s"],
    [{ frame: -3, t: -2 }, "F1 · 0.00s"],
    [{}, "F1 · 0.00s"],
    [null, "F1 · 0.00s"],
  ])("labels %j as %s", (s, want) => {
    expect(animStampLabel(s)).toBe(want);
  });
});

describe("draft keys", () => {
  it.each([
    [{ key: "z", ctrlKey: true }, "undo"],
    [{ key: "z", metaKey: true }, "undo"],
    [{ key: "Z", ctrlKey: true, shiftKey: true }, "redo"],
    [{ key: "y", ctrlKey: true }, "redo"],
    [{ key: "z", ctrlKey: true, altKey: true }, null],
    [{ key: "y", ctrlKey: true, altKey: true }, null],
    [{ key: "z" }, null],
  ])("%j is %s", (e, want) => {
    expect(draftKey(e)).toBe(want);
  });
});
