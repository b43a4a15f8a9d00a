// @vitest-environment happy-dom
// The review hooks in mounted components: two views of one asset share one
// load and see each other's changes; a draft's counts follow its marks.
import { act, createElement, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { createReviewStore, reviewApi, type ReviewServer } from "../../sdk/review";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("useReview and useDraft", () => {
  it("loads once for two views and shows a pin in both at once", async () => {
    const calls: string[] = [];
    const ok = (name: string, answer: unknown = null) => async () => {
      calls.push(name);
      return answer;
    };
    const server: ReviewServer = {
      list: ok("list", {
        annotations: [{ id: "x", assetId: "a1", author: "bo", kind: "pin", commentId: null, createdAt: 1, updatedAt: 1, payload: { note: "old", pos: [0.1, 0.1] } }],
        comments: [],
        resolutions: [],
      }),
      createAnnotation: ok("createAnnotation"),
      updateAnnotation: ok("updateAnnotation"),
      deleteAnnotation: ok("deleteAnnotation"),
      createComment: ok("createComment"),
      updateComment: ok("updateComment"),
      deleteComment: ok("deleteComment"),
      setResolution: ok("setResolution"),
    };
    const review = reviewApi(
      createReviewStore({ server: () => server, serverBacked: () => true, currentUser: () => "ana", storage: () => null, log: () => {} }),
    );
    const seen: Record<string, string[]> = { left: [], right: [] };
    let addPin: ((pos: number[], view?: unknown, note?: string) => unknown) | null = null;
    let draft: ReturnType<typeof review.useDraft> | null = null;
    function View({ name }: { name: string }) {
      const r = review.useReview("a1");
      const d = review.useDraft("a1");
      useEffect(() => {
        addPin = r.addPin;
        draft = d;
      });
      seen[name].push(r.annotations.map((a) => a.note).join(",") + "|" + r.resolveSupport);
      return null;
    }
    const host = document.createElement("div");
    const root = createRoot(host);
    await act(async () => {
      root.render([createElement(View, { name: "left", key: "l" }), createElement(View, { name: "right", key: "r" })]);
    });
    expect(calls).toEqual(["list"]);
    expect(seen.left.at(-1)).toBe("old|full");
    await act(async () => {
      addPin!([0.5, 0.5], undefined, "new");
    });
    expect([seen.left.at(-1), seen.right.at(-1)]).toEqual(["old,new|full", "old,new|full"]);
    expect(calls).toEqual(["list", "createAnnotation"]);

    await act(async () => {
      draft!.add({ id: "s", kind: "stroke", points: [1, 2, 3, 4, 5, 6] });
      draft!.add({ id: "p", kind: "pin", pos: [0.2, 0.2] });
    });
    expect(draft).toMatchObject({ count: 2, strokeCount: 1, pinCount: 1, canUndo: true, canRedo: false });
    await act(async () => draft!.undo());
    expect(draft).toMatchObject({ count: 1, canRedo: true });
    act(() => root.unmount());
  });
});
