// A generated sky as a texture three can light with and prefilter.
import * as THREE from "three";
import { SKIES, SKY_H, SKY_W, skyTexels, type SkyId } from "../stage-rules";

export function skyTexture(id: SkyId): THREE.DataTexture {
  // The map's rows run from the zenith down; a texture's first row is its
  // bottom.
  const top = skyTexels(SKIES[id]);
  const data = new Float32Array(top.length);
  const row = SKY_W * 4;
  for (let r = 0; r < SKY_H; r++) data.set(top.subarray(r * row, (r + 1) * row), (SKY_H - 1 - r) * row);
  const t = new THREE.DataTexture(data, SKY_W, SKY_H, THREE.RGBAFormat, THREE.FloatType);
  t.mapping = THREE.EquirectangularReflectionMapping;
  t.colorSpace = THREE.LinearSRGBColorSpace;
  t.minFilter = THREE.LinearFilter;
  t.magFilter = THREE.LinearFilter;
  t.needsUpdate = true;
  return t;
}
