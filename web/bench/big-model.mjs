// Writes a GLB of 2 n² triangles (a rippled n x n quad sheet with normals and
// texture coordinates; n = 500 gives 500,000 triangles, about 14 MB) for the
// 3D stage's benchmark.
// Run: node bench/big-model.mjs OUT.glb [n]
import { Document, NodeIO } from "@gltf-transform/core";
import { writeFileSync } from "node:fs";

export async function bigModel(n = 500) {
  const verts = (n + 1) * (n + 1);
  const pos = new Float32Array(verts * 3);
  const nrm = new Float32Array(verts * 3);
  const uv = new Float32Array(verts * 2);
  for (let j = 0; j <= n; j++) {
    for (let i = 0; i <= n; i++) {
      const k = (j * (n + 1) + i) * 3;
      const x = i / n - 0.5;
      const z = j / n - 0.5;
      const y = 0.04 * Math.sin(x * 40) * Math.cos(z * 40);
      pos.set([x, y, z], k);
      uv.set([i / n, j / n], (j * (n + 1) + i) * 2);
      const dx = 0.04 * 40 * Math.cos(x * 40) * Math.cos(z * 40);
      const dz = -0.04 * 40 * Math.sin(x * 40) * Math.sin(z * 40);
      const l = Math.hypot(dx, 1, dz);
      nrm.set([-dx / l, 1 / l, -dz / l], k);
    }
  }
  const idx = new Uint32Array(n * n * 6);
  let o = 0;
  for (let j = 0; j < n; j++) {
    for (let i = 0; i < n; i++) {
      const a = j * (n + 1) + i;
      const b = a + 1;
      const c = a + n + 1;
      const d = c + 1;
      idx.set([a, c, b, b, c, d], o);
      o += 6;
    }
  }
  const doc = new Document();
  const buf = doc.createBuffer();
  const prim = doc
    .createPrimitive()
    .setAttribute("POSITION", doc.createAccessor().setType("VEC3").setArray(pos).setBuffer(buf))
    .setAttribute("NORMAL", doc.createAccessor().setType("VEC3").setArray(nrm).setBuffer(buf))
    .setAttribute("TEXCOORD_0", doc.createAccessor().setType("VEC2").setArray(uv).setBuffer(buf))
    .setIndices(doc.createAccessor().setType("SCALAR").setArray(idx).setBuffer(buf))
    .setMaterial(doc.createMaterial("sheet").setBaseColorFactor([0.8, 0.5, 0.3, 1]).setRoughnessFactor(0.6));
  doc.createScene().addChild(doc.createNode("sheet").setMesh(doc.createMesh("sheet").addPrimitive(prim)));
  return new NodeIO().writeBinary(doc);
}

if (process.argv[2]) writeFileSync(process.argv[2], await bigModel(Number(process.argv[3] ?? 500)));
