// The edge overlay of the "wireframe" and "edges" views: every edge of the
// mesh as it was modelled. Most models arrive as triangles, each quad split
// by a diagonal; two neighbouring triangles whose shared edge is the longest
// side of both, and whose faces turn by less than the quad-merge angle, are
// taken for one quad and that diagonal is left out. Every other edge is
// drawn, however smooth the surface, so a sphere shows its rings and
// meridians. Lines are drawn as screen-space quads (WebGL draws every
// `linewidth` as 1 pixel), and only in the passes that show colour: the
// depth and normal passes of the post effects see the surface under them.
import * as THREE from "three";
import { LineMaterial } from "three/examples/jsm/lines/LineMaterial.js";
import { LineSegments2 } from "three/examples/jsm/lines/LineSegments2.js";
import { LineSegmentsGeometry } from "three/examples/jsm/lines/LineSegmentsGeometry.js";

// Corners closer than this (in model units, per axis) are one corner: seams
// where a texture or a face normal splits the vertices are not edges.
const WELD = 1e-4;
// The diagonal must be longer than both other sides by this share.
const LONGEST = 1 + 1e-6;

// The segments to draw, as pairs of points (x, y, z, x, y, z, …).
export function quadEdges(geometry: THREE.BufferGeometry, mergeDeg: number): Float32Array {
  const pos = geometry.getAttribute("position");
  if (!pos) return new Float32Array(0);
  const index = geometry.getIndex();
  const corners = index ? index.count : pos.count;
  const tris = Math.floor(corners / 3);

  // Welded corner ids.
  const ids = new Int32Array(pos.count);
  const byKey = new Map<string, number>();
  const points: number[] = [];
  for (let i = 0; i < pos.count; i++) {
    const x = pos.getX(i);
    const y = pos.getY(i);
    const z = pos.getZ(i);
    const key = `${Math.round(x / WELD)},${Math.round(y / WELD)},${Math.round(z / WELD)}`;
    let id = byKey.get(key);
    if (id === undefined) {
      id = points.length / 3;
      byKey.set(key, id);
      points.push(x, y, z);
    }
    ids[i] = id;
  }
  const n = points.length / 3;
  const corner = (t: number, k: number) => ids[index ? index.getX(t * 3 + k) : t * 3 + k];

  // Each triangle's unit normal and the edge (0, 1 or 2: the side opposite
  // corner k+2) that is clearly its longest, or -1.
  const normals = new Float32Array(tris * 3);
  const longest = new Int8Array(tris).fill(-1);
  const live = new Uint8Array(tris);
  const a = new THREE.Vector3();
  const b = new THREE.Vector3();
  const c = new THREE.Vector3();
  const at = (v: THREE.Vector3, id: number) => v.set(points[id * 3], points[id * 3 + 1], points[id * 3 + 2]);
  for (let t = 0; t < tris; t++) {
    const i0 = corner(t, 0);
    const i1 = corner(t, 1);
    const i2 = corner(t, 2);
    if (i0 === i1 || i1 === i2 || i2 === i0) continue;
    at(a, i0);
    at(b, i1);
    at(c, i2);
    const l = [a.distanceToSquared(b), b.distanceToSquared(c), c.distanceToSquared(a)];
    for (let k = 0; k < 3; k++) if (l[k] > l[(k + 1) % 3] * LONGEST * LONGEST && l[k] > l[(k + 2) % 3] * LONGEST * LONGEST) longest[t] = k;
    c.sub(b);
    a.sub(b);
    c.cross(a);
    const len = c.length();
    if (len === 0) continue;
    c.divideScalar(len);
    normals.set([c.x, c.y, c.z], t * 3);
    live[t] = 1;
  }

  // The triangles on each edge, in the order met.
  const edges = new Map<number, number[]>();
  for (let t = 0; t < tris; t++) {
    if (!live[t]) continue;
    for (let k = 0; k < 3; k++) {
      const p = corner(t, k);
      const q = corner(t, (k + 1) % 3);
      const key = Math.min(p, q) * n + Math.max(p, q);
      const on = edges.get(key);
      if (on) on.push(t * 3 + k);
      else edges.set(key, [t * 3 + k]);
    }
  }

  const cos = Math.cos(THREE.MathUtils.degToRad(mergeDeg));
  const merged = new Uint8Array(tris);
  const out: number[] = [];
  for (const [key, on] of edges) {
    if (on.length === 2) {
      const [s, u] = on;
      const t0 = (s / 3) | 0;
      const t1 = (u / 3) | 0;
      const dot = normals[t0 * 3] * normals[t1 * 3] + normals[t0 * 3 + 1] * normals[t1 * 3 + 1] + normals[t0 * 3 + 2] * normals[t1 * 3 + 2];
      if (t0 !== t1 && !merged[t0] && !merged[t1] && longest[t0] === s % 3 && longest[t1] === u % 3 && dot >= cos) {
        merged[t0] = merged[t1] = 1;
        continue;
      }
    }
    const p = Math.floor(key / n);
    const q = key - p * n;
    out.push(points[p * 3], points[p * 3 + 1], points[p * 3 + 2], points[q * 3], points[q * 3 + 1], points[q * 3 + 2]);
  }
  return new Float32Array(out);
}

export interface EdgeOverlay {
  object: THREE.Object3D;
  // Before each pass: `override` when the pass draws with one material.
  forPass(override: boolean): void;
  dispose(): void;
}

// One mesh's edge lines, `width` drawing-buffer pixels wide, placed where
// the mesh is.
export function edgeOverlay(mesh: THREE.Mesh, mergeDeg: number, color: string, opacity: number, width: number): EdgeOverlay {
  const segments = quadEdges(mesh.geometry as THREE.BufferGeometry, mergeDeg);
  const fatGeometry = new LineSegmentsGeometry().setPositions(segments);
  const material = new LineMaterial({ color: new THREE.Color(color).getHex(), linewidth: width, transparent: opacity < 1, opacity, worldUnits: false });
  const fat = new LineSegments2(fatGeometry, material);
  const viewport = new THREE.Vector4();
  fat.onBeforeRender = (renderer) => {
    renderer.getCurrentViewport(viewport);
    material.resolution.set(viewport.z, viewport.w);
  };
  const object = new THREE.Group();
  object.matrixAutoUpdate = false;
  object.matrix.copy(mesh.matrixWorld);
  object.add(fat);
  return {
    object,
    // A pass that draws the scene with one material for all (depth,
    // normals) would draw the fat lines' bare quads: they sit it out.
    forPass(override) {
      fat.visible = !override;
    },
    dispose() {
      fatGeometry.dispose();
      material.dispose();
    },
  };
}
