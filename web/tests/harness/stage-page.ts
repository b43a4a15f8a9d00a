// What the stage tests share: the model fixtures, the cube without normals
// in three formats, the WebGL probe, a reading of the stage's canvas and a
// plain page with the SDK.
import { mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { expect } from "vitest";
import type { WebSide } from "./web-page";

const fixtures = new URL("../fixtures/models/", import.meta.url);
export const fixture = (name: string) => readFileSync(new URL(name, fixtures));
// Screenshots of what the stage drew, for a person to look at.
export const shots = join(tmpdir(), "tovel-stage-shots");
mkdirSync(shots, { recursive: true });

// Every stage test first makes sure the page has what the stage needs, and
// names what it found when it has not.
export async function probeWebGl(page: Page) {
  const found = await page.evaluate(() => {
    const gl = document.createElement("canvas").getContext("webgl2");
    if (!gl) return { webgl2: false, floatTargets: false, renderer: "" };
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    return {
      webgl2: true,
      floatTargets: !!gl.getExtension("EXT_color_buffer_float"),
      renderer: String(info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER)),
    };
  });
  expect({ webgl2: found.webgl2, floatTargets: found.floatTargets }, `WebGL probe answered ${JSON.stringify(found)}`).toEqual({ webgl2: true, floatTargets: true });
}

// The stage canvas' pixel at a fraction of its size, and the share of
// pixels that differ from the corner's backdrop.
export function readStage(page: Page, root = ".kit-stage") {
  return page.evaluate((sel) => {
    const canvas = document.querySelector(`${sel} canvas`) as HTMLCanvasElement;
    const c = document.createElement("canvas");
    c.width = canvas.width;
    c.height = canvas.height;
    const ctx = c.getContext("2d")!;
    ctx.drawImage(canvas, 0, 0);
    const px = (fx: number, fy: number) => Array.from(ctx.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data);
    const data = ctx.getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0 && data[i] + data[i + 1] + data[i + 2] > 60) lit++;
    return { centre: px(0.5, 0.5), corner: px(0.02, 0.02), lit: lit / (data.length / 4) };
  }, root);
}

export const b64 = (name: string) => fixture(name).toString("base64");

// A unit cube as eight shared corners and twelve outward triangles, written
// without normals in the three formats that may leave them out. It is
// turned 30° about the vertical so that the key light, from (1, 1, 1),
// meets its front and top faces at different angles.
const CORNERS = [[-0.5, -0.5, -0.5], [0.5, -0.5, -0.5], [0.5, 0.5, -0.5], [-0.5, 0.5, -0.5], [-0.5, -0.5, 0.5], [0.5, -0.5, 0.5], [0.5, 0.5, 0.5], [-0.5, 0.5, 0.5]].map(([x, y, z]) => [
  x * Math.cos(Math.PI / 6) + z * Math.sin(Math.PI / 6),
  y,
  -x * Math.sin(Math.PI / 6) + z * Math.cos(Math.PI / 6),
]);
const FACES = [[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4], [3, 7, 6], [3, 6, 2], [0, 4, 7], [0, 7, 3], [1, 2, 6], [1, 6, 5]];
// glTF: positions and indices only, a green base colour.
export const bareGltf = (() => {
  const bin = Buffer.alloc(8 * 12 + 36 * 2);
  CORNERS.flat().forEach((v, i) => bin.writeFloatLE(v, i * 4));
  FACES.flat().forEach((v, i) => bin.writeUInt16LE(v, 96 + i * 2));
  return Buffer.from(JSON.stringify({
    asset: { version: "2.0" },
    buffers: [{ byteLength: bin.length, uri: `data:application/octet-stream;base64,${bin.toString("base64")}` }],
    bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: 96 }, { buffer: 0, byteOffset: 96, byteLength: 72 }],
    accessors: [
      { bufferView: 0, componentType: 5126, count: 8, type: "VEC3", min: [0, 1, 2].map((k) => Math.min(...CORNERS.map((c) => c[k]))), max: [0, 1, 2].map((k) => Math.max(...CORNERS.map((c) => c[k]))) },
      { bufferView: 1, componentType: 5123, count: 36, type: "SCALAR" },
    ],
    materials: [{ pbrMetallicRoughness: { baseColorFactor: [0.1, 0.7, 0.2, 1], metallicFactor: 0, roughnessFactor: 0.6 } }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 }, indices: 1, material: 0 }] }],
    nodes: [{ mesh: 0 }],
    scenes: [{ nodes: [0] }],
    scene: 0,
  }));
})();
// Binary STL whose facet normals are all zero, as many exporters write them.
export const bareStl = (() => {
  const out = Buffer.alloc(84 + 50 * FACES.length);
  out.writeUInt32LE(FACES.length, 80);
  FACES.forEach((f, i) => f.forEach((c, k) => CORNERS[c].forEach((v, j) => out.writeFloatLE(v, 84 + i * 50 + 12 + k * 12 + j * 4))));
  return out;
})();
// OBJ with corners and faces, no "vn".
export const bareObj = Buffer.from([...CORNERS.map((c) => `v ${c.join(" ")}`), ...FACES.map((f) => `f ${f.map((c) => c + 1).join(" ")}`)].join("\n") + "\n");

// A plain page (web mode) with the SDK: mounts a kit component with props
// built in the page by `props` (source text).
export async function plainPage(web: WebSide, query?: Record<string, string>) {
  const page = await web.open({ query });
  await page.waitForFunction(() => !!(window as any).TovelSDK?.ui?.Stage);
  await probeWebGl(page);
  return page;
}
