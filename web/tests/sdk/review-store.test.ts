// The review store against an in-memory stand-in of the vault's review
// routes and an in-memory local storage: optimistic writes, reconciling,
// resolutions on servers with and without shared ones, drafts.
import { describe, expect, it } from "vitest";
import { createReviewStore, storageKey, AUTHOR_KEY, type ReviewServer, type KeyStore } from "../../sdk/review";
import { reviewItems, pinNumbers } from "../../sdk/review-items";
import { ServerHttpError } from "../../shell/server-client";

type Rec = Record<string, unknown>;

// The review routes as the team server keeps them, recording each call.
function fakeReview(opts: { sharedResolutions?: boolean; fail?: (name: string) => Error | null } = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const annotations = new Map<string, Rec[]>();
  const comments = new Map<string, Rec[]>();
  const resolutions = new Map<string, Rec[]>();
  const of = <T>(m: Map<string, T[]>, k: string) => {
    if (!m.has(k)) m.set(k, []);
    return m.get(k)!;
  };
  let clock = 1000;
  const call = async (name: string, args: unknown[], run: () => unknown) => {
    calls.push({ name, args });
    await Promise.resolve();
    const e = opts.fail?.(name);
    if (e) throw e;
    return run();
  };
  const server: ReviewServer = {
    list: (assetId) =>
      call("list", [assetId], () => ({
        annotations: of(annotations, assetId),
        comments: of(comments, assetId),
        ...(opts.sharedResolutions ? { resolutions: of(resolutions, assetId) } : {}),
      })),
    createAnnotation: (assetId, r) =>
      call("createAnnotation", [assetId, r], () => {
        const x = r as Rec;
        const p = x.payload as Rec;
        of(annotations, assetId).push({ id: x.id, assetId, author: p.author, kind: x.kind, commentId: x.commentId, createdAt: p.createdAt, updatedAt: p.updatedAt, payload: p });
      }),
    updateAnnotation: (assetId, id, r) =>
      call("updateAnnotation", [assetId, id, r], () => {
        const row = of(annotations, assetId).find((a) => a.id === id);
        if (row) row.payload = (r as Rec).payload;
      }),
    deleteAnnotation: (assetId, id) => call("deleteAnnotation", [assetId, id], () => annotations.set(assetId, of(annotations, assetId).filter((a) => a.id !== id))),
    createComment: (assetId, r) => call("createComment", [assetId, r], () => of(comments, assetId).push({ ...(r as Rec), assetId, author: "ana", createdAt: clock, updatedAt: clock })),
    updateComment: (assetId, id, r) => call("updateComment", [assetId, id, r], () => undefined),
    deleteComment: (assetId, id) => call("deleteComment", [assetId, id], () => undefined),
    setResolution: (assetId, id, resolved) =>
      call("setResolution", [assetId, id, resolved], () => {
        clock += 1;
        resolutions.set(assetId, [...of(resolutions, assetId).filter((r) => r.itemId !== id), { itemId: id, resolved, by: "server-ana", at: clock }]);
        return { resolved, by: "server-ana", at: clock };
      }),
  };
  return { server, calls, annotations, names: () => calls.map((c) => c.name) };
}

function memoryStorage(failWrites = false) {
  const m = new Map<string, string>();
  const s: KeyStore = {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => {
      if (failWrites) throw new Error("QuotaExceededError");
      m.set(k, v);
    },
  };
  return { s, m };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function store(over: Partial<Parameters<typeof createReviewStore>[0]> & { fake?: ReturnType<typeof fakeReview> } = {}) {
  const logs: string[] = [];
  const fake = over.fake ?? fakeReview();
  let n = 0;
  let t = 100;
  const st = createReviewStore({
    server: () => fake.server,
    serverBacked: () => false,
    currentUser: () => "ana",
    storage: () => null,
    log: (m) => logs.push(m),
    now: () => (t += 10),
    newId: (p) => `${p}${++n}`,
    ...over,
  });
  return { st, logs, fake };
}

describe("without a server", () => {
  it("keeps notes in local storage under You, and they survive a reload", () => {
    const { s, m } = memoryStorage();
    const { st } = store({ storage: () => s });
    st.ops.addPin("a1", [0.2, 0.3], undefined, "too dark");
    st.ops.addComment("a1", "agreed", "ann1");
    const stored = JSON.parse(m.get(storageKey("a1"))!);
    expect(stored.annotations[0]).toMatchObject({ id: "ann1", author: "You", kind: "pin", note: "too dark", normVersion: 2 });
    const again = store({ storage: () => s }).st;
    expect(again.get("a1").annotations.map((a) => a.note)).toEqual(["too dark"]);
    expect(again.get("a1").comments.map((c) => [c.body, c.annotationId])).toEqual([["agreed", "ann1"]]);
    expect(again.resolveSupport("a1")).toBe("full");
  });

  it("writes under the stored author name when there is one", () => {
    const { s, m } = memoryStorage();
    m.set(AUTHOR_KEY, "Ana K");
    const { st } = store({ storage: () => s });
    expect(st.ops.addPin("a1", [0, 0], undefined, "x").author).toBe("Ana K");
  });

  it.each([["not json {"], ['"a text"'], ["null"], ['{"annotations": 3, "comments": [{"id": 1}]}']])("a stored %s reads as empty", (text) => {
    const { s, m } = memoryStorage();
    m.set(storageKey("a1"), text);
    const { st } = store({ storage: () => s });
    expect(st.get("a1")).toEqual({ annotations: [], comments: [], resolutions: {} });
    st.ops.addPin("a1", [0, 0], undefined, "new");
    expect(JSON.parse(m.get(storageKey("a1"))!).annotations).toHaveLength(1);
  });

  it("keeps the view when the browser refuses the write, and logs", () => {
    const { s } = memoryStorage(true);
    const { st, logs } = store({ storage: () => s });
    let told = 0;
    st.subscribe("a1", () => told++);
    st.ops.addPin("a1", [0, 0], undefined, "kept");
    expect(st.get("a1").annotations.map((a) => a.note)).toEqual(["kept"]);
    expect(told).toBe(1);
    expect(logs).toEqual(["annotations: local write failed"]);
  });

  it("resolves anybody's item in the local record and un-resolves the author's own mark too", async () => {
    const { s } = memoryStorage();
    const { st } = store({ storage: () => s });
    const a = st.ops.addPin("a1", [0, 0], undefined, "mine");
    st.ops.updateAnnotation("a1", a.id, { resolvedLocal: { by: "You", at: 1 } });
    await st.ops.setResolved("a1", a.id, true);
    expect(st.get("a1").resolutions[a.id]).toMatchObject({ by: "You" });
    await st.ops.setResolved("a1", a.id, false);
    expect(st.get("a1").resolutions).toEqual({});
    expect(st.get("a1").annotations[0].resolvedLocal).toBeUndefined();
  });
});

describe("on the team server", () => {
  it("shows a pin at once, sends the whole annotation, and loads an asset once for two views", async () => {
    const fake = fakeReview({ sharedResolutions: true });
    const { st } = store({ fake, serverBacked: () => true });
    st.subscribe("a1", () => {});
    st.subscribe("a1", () => {});
    await settle();
    expect(fake.names()).toEqual(["list"]);
    const pin = st.ops.addPin("a1", [0.5, 0.5, 1.2], undefined, "here");
    expect(st.get("a1").annotations.map((a) => a.id)).toEqual([pin.id]);
    expect(pin.author).toBe("ana");
    await settle();
    expect(fake.calls[1]).toEqual({ name: "createAnnotation", args: ["a1", { id: pin.id, kind: "pin", commentId: null, payload: pin }] });

    // A fresh page reads it back from the server's record.
    const other = store({ fake, serverBacked: () => true }).st;
    await other.load("a1");
    expect(other.get("a1").annotations).toEqual([pin]);
  });

  it("keeps a pin placed while the first load was on its way, whose answer predates it", async () => {
    const fake = fakeReview();
    // The first answer is read at once and held back until the pin is shown.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const list = fake.server.list;
    let first = true;
    fake.server.list = async (assetId) => {
      const answer = structuredClone(await list(assetId));
      if (first) {
        first = false;
        await held;
      }
      return answer;
    };
    const { st } = store({ fake, serverBacked: () => true });
    st.subscribe("a1", () => {});
    const pin = st.ops.addPin("a1", [0, 0], undefined, "early");
    await settle();
    release();
    await st.load("a1");
    expect(fake.names()).toEqual(["list", "createAnnotation", "list"]);
    expect(st.get("a1").annotations.map((a) => a.id)).toEqual([pin.id]);
  });

  it("logs a failed write and reloads the asset from the server", async () => {
    const fake = fakeReview({ fail: (n) => (n === "createComment" ? new ServerHttpError(500, "boom") : null) });
    const { st, logs } = store({ fake, serverBacked: () => true });
    st.ops.addComment("a1", "lost");
    expect(st.get("a1").comments).toHaveLength(1);
    await settle();
    await settle();
    expect(logs).toEqual(["annotations: server write failed; reconciling"]);
    expect(fake.names()).toEqual(["createComment", "list"]);
    expect(st.get("a1").comments).toEqual([]);
  });

  it("keeps what it holds when loading fails", async () => {
    const fake = fakeReview({ fail: (n) => (n === "list" ? new ServerHttpError(503, "down") : null) });
    const { st, logs } = store({ fake, serverBacked: () => true });
    st.ops.addPin("a1", [0, 0], undefined, "kept");
    await st.load("a1");
    expect(logs).toContain("annotations: server hydrate failed");
    expect(st.get("a1").annotations).toHaveLength(1);
  });

  it("maps the server's resolutions and takes its answer when resolving", async () => {
    const fake = fakeReview({ sharedResolutions: true });
    const { st } = store({ fake, serverBacked: () => true, currentUser: () => "bo" });
    await st.load("a1");
    expect(st.resolveSupport("a1")).toBe("full");
    const pin = st.ops.addPin("a1", [0, 0], undefined, "x");
    const pending = st.ops.setResolved("a1", pin.id, true);
    expect(st.get("a1").resolutions[pin.id].by).toBe("bo");
    await pending;
    expect(st.get("a1").resolutions[pin.id]).toEqual({ by: "server-ana", at: 1001 });
    await st.ops.setResolved("a1", pin.id, false);
    await st.load("a1");
    expect(st.get("a1").resolutions).toEqual({});
  });

  it("switches to own-only resolving on a 404 from an older server, for the rest of the page", async () => {
    const fake = fakeReview({ sharedResolutions: true, fail: (n) => (n === "setResolution" ? new ServerHttpError(404, "not found") : null) });
    const { st, logs } = store({ fake, serverBacked: () => true });
    await st.load("a1");
    const pin = st.ops.addPin("a1", [0, 0], undefined, "mine");
    await st.ops.setResolved("a1", pin.id, true);
    expect(logs).toEqual(["annotations: server has no team resolve (< v0.1.38); using own-only resolve"]);
    expect(st.resolveSupport("a1")).toBe("own");
    expect(st.resolveSupport("a2")).toBe("own");
    const s = st.get("a1");
    expect(s.resolutions).toEqual({});
    expect(s.annotations[0].resolvedLocal?.by).toBe("ana");
    await settle();
    expect(fake.names().filter((n) => n === "setResolution")).toHaveLength(1);
    expect(fake.names().at(-1)).toBe("updateAnnotation");
    expect(reviewItems(s.annotations, s.comments, s.resolutions)[0].resolved).toBe(true);
  });

  it("reconciles a 404 that names a missing item instead of switching", async () => {
    const fake = fakeReview({ sharedResolutions: true, fail: (n) => (n === "setResolution" ? new ServerHttpError(404, "review item not found") : null) });
    const { st, logs } = store({ fake, serverBacked: () => true });
    await st.load("a1");
    await st.ops.setResolved("a1", "gone", true);
    expect(logs).toEqual(["annotations: resolve failed; reconciling"]);
    expect(st.resolveSupport("a1")).toBe("full");
    expect(st.get("a1").resolutions).toEqual({});
  });

  it("on a server without shared resolutions, resolving somebody else's pin changes nothing", async () => {
    const fake = fakeReview();
    const bo = store({ fake, serverBacked: () => true, currentUser: () => "bo" }).st;
    const pin = bo.ops.addPin("a1", [0, 0], undefined, "bo's");
    await settle();
    const { st, logs } = store({ fake, serverBacked: () => true });
    await st.load("a1");
    expect(st.resolveSupport("a1")).toBe("own");
    const before = st.get("a1");
    await st.ops.setResolved("a1", pin.id, true);
    expect(st.get("a1")).toBe(before);
    expect(logs).toEqual(["annotations: resolving someone else's item needs tovel-server >= v0.1.38"]);
  });

  it("removing an annotation detaches its answers, drops its resolution and tells the server", async () => {
    const fake = fakeReview({ sharedResolutions: true });
    const { st } = store({ fake, serverBacked: () => true });
    const pin = st.ops.addPin("a1", [0, 0], undefined, "x");
    const c = st.ops.addComment("a1", "answer", pin.id);
    await st.ops.setResolved("a1", pin.id, true);
    fake.calls.length = 0;
    await st.ops.removeAnnotation("a1", pin.id);
    const s = st.get("a1");
    expect(s.annotations).toEqual([]);
    expect(s.comments[0].annotationId).toBeUndefined();
    expect(s.resolutions).toEqual({});
    expect(fake.calls).toEqual([
      { name: "updateComment", args: ["a1", c.id, { id: c.id, body: "answer", annotationId: null }] },
      { name: "deleteAnnotation", args: ["a1", pin.id] },
    ]);
  });

  it("removes a group's members with its root, and a free comment by its id", async () => {
    const { st } = store({ serverBacked: () => true });
    st.draft.add("a1", { id: "m1", kind: "pin", pos: [0.1, 0.1] });
    st.draft.add("a1", { id: "m2", kind: "pin", pos: [0.2, 0.2] });
    const posted = st.draft.post("a1")!;
    const other = st.ops.addPin("a1", [0, 0], undefined, "stays");
    const c = st.ops.addComment("a1", "free");
    await st.ops.removeGroup("a1", posted.rootId);
    await st.ops.removeGroup("a1", c.id);
    expect(st.get("a1").annotations.map((a) => a.id)).toEqual([other.id]);
    expect(st.get("a1").comments).toEqual([]);
  });
});

describe("drafts", () => {
  it("sixteen marks in a row can be undone fifteen times, and redone", () => {
    const { st } = store();
    for (let i = 0; i < 16; i++) st.draft.add("a1", { id: `s${i}`, kind: "stroke", points: [] });
    let undos = 0;
    for (let i = 0; i < 20; i++) {
      const before = st.draft.get("a1").marks.length;
      st.draft.undo("a1");
      if (st.draft.get("a1").marks.length < before) undos++;
    }
    expect([undos, st.draft.get("a1").marks.length]).toEqual([15, 1]);
    st.draft.redo("a1");
    st.draft.redo("a1");
    expect(st.draft.get("a1").marks.map((m) => m.id)).toEqual(["s0", "s1", "s2"]);
    st.draft.add("a1", { id: "new", kind: "pin" });
    expect(st.draft.get("a1").redo).toEqual([]);
  });

  it("removing a mark caps the undo count; update keeps id and kind", () => {
    const { st } = store();
    st.draft.add("a1", { id: "a", kind: "stroke", points: [] });
    st.draft.add("a1", { id: "b", kind: "pin" });
    st.draft.remove("a1", "a");
    st.draft.update("a1", "b", { id: "zz", kind: "stroke", note: "n" });
    expect(st.draft.get("a1")).toMatchObject({ marks: [{ id: "b", kind: "pin", note: "n" }], undoable: 1 });
  });

  it("posts two pins and a stroke as one item with the ink as root, the server getting the root first", async () => {
    const fake = fakeReview();
    const { st, logs } = store({ fake, serverBacked: () => true });
    const earlier = st.ops.addPin("a1", [0.9, 0.9], undefined, "earlier");
    await settle();
    fake.calls.length = 0;
    st.draft.add("a1", { id: "s", kind: "stroke", points: [1, 2, 3, 4, 5, 6] });
    st.draft.add("a1", { id: "p1", kind: "pin", pos: [0.1, 0.2], note: "left", color: "#2fa36b" });
    st.draft.add("a1", { id: "p2", kind: "pin", pos: [0.3, 0.4], note: "right" });
    st.draft.setAnchor("a1", { pose: { position: [0, 0, 0], target: [0, 0, 0], fovDeg: 0 }, canvas: { w: 800, h: 0 }, t: 2.5 });
    const r = st.draft.post("a1", { note: "", assetVer: 4, anim: { clip: 0, t: 2.5, frame: 75 } })!;
    const s = st.get("a1");
    const posted = s.annotations.filter((a) => a.id !== earlier.id);
    expect(posted.map((a) => [a.kind, a.note, a.pos, a.groupId ?? null])).toEqual([
      ["ink", "left · right", [0, 0, 2.5], null],
      ["pin", "left", [0.1, 0.2, 2.5], r.rootId],
      ["pin", "right", [0.3, 0.4, 2.5], r.rootId],
    ]);
    expect(posted[0].draw).toMatchObject({ version: 2, normVersion: 2, canvas: { w: 800, h: 1 } });
    expect(posted.map((a) => a.createdAt)).toEqual([posted[0].createdAt, posted[0].createdAt + 1, posted[0].createdAt + 2]);
    expect(posted.every((a) => a.assetVer === 4 && (a.anim as { frame: number }).frame === 75)).toBe(true);
    expect(r.pinIds).toEqual([posted[1].id, posted[2].id]);
    const [, item] = reviewItems(s.annotations, s.comments, s.resolutions);
    expect([item.id, item.pins.map((p) => p.num)]).toEqual([r.rootId, [2, 3]]);
    expect(pinNumbers(s.annotations).get(earlier.id)).toBe(1);
    expect(st.draft.get("a1")).toEqual({ marks: [], redo: [], undoable: 0, anchor: null });
    await settle();
    expect(fake.calls.map((c) => (c.args[1] as { id: string }).id)).toEqual([r.rootId, posted[1].id, posted[2].id]);
    expect(logs).toEqual([]);
  });

  it.each([
    ["one pin with a note", [{ id: "p", kind: "pin" as const, pos: [0.1, 0.1], note: "own" }], "fix", ["fix — own"]],
    ["one pin without a note", [{ id: "p", kind: "pin" as const, pos: [0.1, 0.1], note: "own" }], "", ["own"]],
    [
      "two pins without a note",
      [
        { id: "p", kind: "pin" as const, pos: [0.1, 0.1], note: "a" },
        { id: "q", kind: "pin" as const, pos: [0.2, 0.2], note: "b" },
      ],
      "",
      ["2 pins", "b"],
    ],
  ])("notes: %s", (_, marks, note, want) => {
    const { st } = store();
    for (const m of marks) st.draft.add("a1", m);
    st.draft.post("a1", { note });
    expect(st.get("a1").annotations.map((a) => a.note)).toEqual(want);
  });

  it("posts pins with the 3D view when the anchor has one, and strokes without anchor at 520 and logs", () => {
    const { st, logs } = store();
    const view = { position: [1, 2, 3], target: [0, 0, 0], fovDeg: 40 };
    st.draft.add("a1", { id: "p", kind: "pin", pos: [0.1, 0.2, 0.3] });
    st.draft.setAnchor("a1", { pose: view as never, canvas: { w: 300, h: 200 } });
    st.draft.post("a1");
    expect(st.get("a1").annotations[0]).toMatchObject({ pos: [0.1, 0.2, 0.3], view });
    st.draft.add("a1", { id: "s", kind: "stroke", points: [1, 2, 3, 4, 5, 6, 7] });
    st.draft.post("a1");
    expect(st.get("a1").annotations[1]).toMatchObject({ kind: "ink", note: "1 mark", draw: { canvas: { w: 520, h: 520 } } });
    expect(logs).toEqual(["review draft: posting strokes without an anchor; replay scale may be off"]);
  });

  it("posts a shape as a mark, and drops a stray tap", () => {
    const { st } = store();
    st.draft.add("a1", { id: "arrow", kind: "stroke", shape: { a: [0, 0], b: [1, 1] } });
    st.draft.add("a1", { id: "tap", kind: "stroke", points: [0, 0] });
    st.draft.post("a1");
    expect(st.get("a1").annotations.map((a) => [a.kind, a.note, a.draw?.strokes.length])).toEqual([["ink", "1 mark", 1]]);
    st.draft.add("a1", { id: "tap", kind: "stroke", points: [0, 0] });
    const r = st.draft.post("a1", { note: "just this" })!;
    expect(st.get("a1").comments.map((c) => [c.id, c.body])).toEqual([[r.rootId, "just this"]]);
    expect(st.draft.get("a1").marks).toEqual([]);
  });

  it("posts a lone note as a free comment, and nothing as null", () => {
    const { st } = store();
    expect(st.draft.post("a1", { note: "  " })).toBeNull();
    const r = st.draft.post("a1", { note: "looks good" })!;
    expect(r).toMatchObject({ memberIds: [], pinIds: [] });
    expect(st.get("a1").comments.map((c) => [c.id, c.body])).toEqual([[r.rootId, "looks good"]]);
  });
});
