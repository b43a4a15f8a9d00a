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

// The kernel's radius grows with the strength (two sigmas): past this the
// cost, not the look, changes.
const MAX_SIGMA = 8;
// How different two neighbours may be and still be averaged.
const THRESHOLD = 0.1;

export function attachDenoiser(tracer: WebGLPathTracer, renderer: THREE.WebGLRenderer): Denoiser {
  const material = new DenoiseMaterial({ sigma: 1.5, kSigma: 2, threshold: THRESHOLD, premultipliedAlpha: renderer.getContextAttributes()?.premultipliedAlpha ?? true });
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
      material.sigma = Math.min(MAX_SIGMA, Math.max(0.01, strength));
    },
    dispose() {
      tracer.renderToCanvasCallback = plain;
      material.dispose();
    },
  };
}
