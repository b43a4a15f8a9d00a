// Beauty's denoiser: the path tracer's accumulated image smoothed where
// neighbouring pixels are alike (edges are kept), on its way to the canvas.
// The smoothing works on the linear image; tone mapping and the output
// colour space follow once, in the same draw, as they do without it.
import type * as THREE from "three";
import { DenoiseMaterial, type WebGLPathTracer } from "three-gpu-pathtracer";
import type { FullScreenQuad } from "three/examples/jsm/postprocessing/Pass.js";

export interface Denoiser {
  set(on: boolean, strength: number): void;
  dispose(): void;
}

// The strength widens the kernel (its radius is two sigmas; past the
// largest sigma the cost, not the look, changes) and how different two
// neighbours may be and still be averaged: the traced light is linear and
// unbounded, so a fixed tolerance would keep the very noise it is meant to
// smooth whenever the noise is larger than it.
const MAX_SIGMA = 8;
const TOLERANCE = 0.2;

export function attachDenoiser(tracer: WebGLPathTracer, renderer: THREE.WebGLRenderer): Denoiser {
  const material = new DenoiseMaterial({ sigma: 1.5, kSigma: 2, threshold: 1.5 * TOLERANCE, premultipliedAlpha: renderer.getContextAttributes()?.premultipliedAlpha ?? true });
  const plain = tracer.renderToCanvasCallback;
  let on = false;
  tracer.renderToCanvasCallback = (target, r, quad: FullScreenQuad) => {
    if (!on) return plain(target, r, quad);
    const shown = quad.material;
    const opacity = (shown as THREE.ShaderMaterial).uniforms?.opacity?.value ?? 1;
    material.map = target.texture;
    material.uniforms.opacity.value = opacity;
    quad.material = material;
    try {
      plain(target, r, quad);
    } finally {
      quad.material = shown;
    }
  };
  return {
    set(want, strength) {
      on = want;
      const s = Math.min(MAX_SIGMA, Math.max(0.01, strength));
      material.sigma = s;
      material.threshold = s * TOLERANCE;
    },
    dispose() {
      tracer.renderToCanvasCallback = plain;
      material.dispose();
    },
  };
}
