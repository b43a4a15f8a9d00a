// @vitest-environment happy-dom
// A page without WebGL: the stage says why it cannot show the model, and the
// model check still reads what an STL or OBJ holds.
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import StageView from "../../sdk/kit/stage-impl/view";
import { validateModel } from "../../sdk/kit/stage-impl/validate";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("shows \"Could not load: \" and the reason, and checks models without a renderer", async () => {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => {
    root.render(createElement(StageView, { kind: "model", model: new Uint8Array(10), ext: "glb" }));
  });
  const alert = host.querySelector('[role="alert"]');
  expect(alert?.textContent).toMatch(/^Could not load: \S/);
  expect(host.querySelector(".kit-stage")?.getAttribute("data-stage-state")).toBe("error");
  await act(async () => root.unmount());

  const obj = new TextEncoder().encode("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\no quad\nf 1 2 3 4\n");
  expect(await validateModel({ ext: "OBJ", model: obj })).toMatchObject({ ok: true, tris: 2, meshCount: 1, hasMesh: true, unresolved: 0 });
  expect(await validateModel({ ext: "stl", model: new TextEncoder().encode("neither") })).toEqual({ ok: false, error: "unrecognized STL (neither valid binary nor ASCII 'solid')" });
  expect(await validateModel({ ext: "blend", model: new Uint8Array(4) })).toEqual({ ok: false, error: "unsupported model format: blend" });
  expect(await validateModel({ ext: "glb", model: "not bytes" as never })).toEqual({ ok: false, error: "model failed to parse" });
});
