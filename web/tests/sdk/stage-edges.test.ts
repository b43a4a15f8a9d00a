// The stage's edge overlay: every modelled edge, quad diagonals left out.
import * as THREE from "three";
import { describe, expect, it } from "vitest";
import { quadEdges } from "../../sdk/kit/stage-impl/edges";

const segments = (g: THREE.BufferGeometry, deg = 40) => quadEdges(g, deg).length / 6;

describe("quadEdges", () => {
  it.each([
    // A 2 x 2 grid: three lines each way, two segments each.
    ["a 2 x 2 plane", new THREE.PlaneGeometry(2, 2, 2, 2), 40, 12],
    // Faces meet at 90°: the cube's own twelve edges, welded across faces.
    ["a cube", new THREE.BoxGeometry(1, 1, 1), 40, 12],
    ["a cube as loose triangles", new THREE.BoxGeometry(1, 1, 1).toNonIndexed(), 40, 12],
    // 8 meridians over 6 rows and 5 rings of 8: the pole rows are
    // triangles and keep both sides.
    ["a smooth sphere", new THREE.SphereGeometry(1, 8, 6), 40, 88],
  ])("%s", (_name, geometry, deg, want) => {
    expect(segments(geometry, deg)).toBe(want);
  });

  it("keeps a fold between two triangles sharper than the angle, and every edge of a lone triangle", () => {
    const fold = new THREE.BufferGeometry().setAttribute("position", new THREE.Float32BufferAttribute([0, 0, 0, 2, 0, 0, 0, 1, 0, 2, 0, 0, 2, 1, 0.5, 0, 1, 0], 3));
    // The faces turn by 29°: one quad at 40°, two triangles at 20°.
    expect(segments(fold, 40)).toBe(4);
    expect(segments(fold, 20)).toBe(4 + 1);
    const lone = new THREE.BufferGeometry().setAttribute("position", new THREE.Float32BufferAttribute([0, 0, 0, 1, 0, 0, 0, 1, 0], 3));
    expect(segments(lone)).toBe(3);
  });
});
