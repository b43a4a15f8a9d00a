// Crisp stills: once the view has stopped changing, the same view is drawn
// again with the camera moved by less than a pixel each time, and the
// running average of those frames is shown. Edges settle to their true
// coverage instead of the few steps multisampling gives. Any change of view
// or setting starts over from a plain frame.
import * as THREE from "three";
import { FullScreenQuad } from "three/examples/jsm/postprocessing/Pass.js";

// Frames averaged into a still.
export const CRISP_SAMPLES = 16;
// How long a view must stay as it is, after its frame is on screen, before
// averaging begins: an orbit's next step comes sooner, and a sample drawn
// between two steps would only hold the next one up.
export const CRISP_STILL_MS = 200;

export interface Crisp {
  // Begin averaging the view just drawn, frame by frame.
  start(): void;
  // A new frame is coming: what was averaged no longer holds.
  stop(): void;
  dispose(): void;
}

// Sub-pixel offsets from the 2,3 Halton sequence, centred on the pixel.
function halton(i: number, base: number): number {
  let f = 1;
  let r = 0;
  for (let n = i; n > 0; n = Math.floor(n / base)) {
    f /= base;
    r += f * (n % base);
  }
  return r;
}

const blend = new THREE.ShaderMaterial({
  uniforms: { prev: { value: null }, frame: { value: null }, weight: { value: 1 } },
  vertexShader: "varying vec2 vUv; void main() { vUv = uv; gl_Position = vec4(position.xy, 0.0, 1.0); }",
  fragmentShader:
    "uniform sampler2D prev; uniform sampler2D frame; uniform float weight; varying vec2 vUv;\n" +
    "void main() { gl_FragColor = mix(texture2D(prev, vUv), texture2D(frame, vUv), weight); }",
  blending: THREE.NoBlending,
  depthTest: false,
  depthWrite: false,
});
const show = new THREE.ShaderMaterial({
  uniforms: { src: { value: null } },
  vertexShader: blend.vertexShader,
  fragmentShader: "uniform sampler2D src; varying vec2 vUv; void main() { gl_FragColor = texture2D(src, vUv); }",
  blending: THREE.NoBlending,
  depthTest: false,
  depthWrite: false,
});

export function createCrisp(renderer: THREE.WebGLRenderer, camera: THREE.PerspectiveCamera, render: () => void, canRun: () => boolean): Crisp {
  // The canvas holds display values with their coverage already applied:
  // they are averaged as they are and written back untouched.
  const type = renderer.extensions.has("EXT_color_buffer_float") || renderer.extensions.has("EXT_color_buffer_half_float") ? THREE.HalfFloatType : THREE.UnsignedByteType;
  const quad = new FullScreenQuad();
  const size = new THREE.Vector2();
  let frame: THREE.FramebufferTexture | null = null;
  let sums: THREE.WebGLRenderTarget[] = [];
  let w = 0;
  let h = 0;
  let run = 0;
  let raf = 0;
  let wait: ReturnType<typeof setTimeout> | undefined;

  const fit = () => {
    renderer.getDrawingBufferSize(size);
    if (frame && size.x === w && size.y === h) return;
    w = size.x;
    h = size.y;
    frame?.dispose();
    for (const t of sums) t.dispose();
    frame = new THREE.FramebufferTexture(w, h);
    sums = [0, 1].map(() => new THREE.WebGLRenderTarget(w, h, { type, depthBuffer: false, minFilter: THREE.NearestFilter, magFilter: THREE.NearestFilter }));
  };

  const step = (me: number, n: number) => {
    raf = 0;
    if (me !== run || !canRun()) return;
    fit();
    const jx = halton(n + 1, 2) - 0.5;
    const jy = halton(n + 1, 3) - 0.5;
    camera.setViewOffset(w, h, jx, jy, w, h);
    try {
      render();
    } finally {
      camera.clearViewOffset();
    }
    const before = renderer.getRenderTarget();
    renderer.setRenderTarget(null);
    renderer.copyFramebufferToTexture(frame!);
    const into = sums[n % 2];
    blend.uniforms.prev.value = sums[(n + 1) % 2].texture;
    blend.uniforms.frame.value = frame;
    blend.uniforms.weight.value = 1 / (n + 1);
    quad.material = blend;
    renderer.setRenderTarget(into);
    quad.render(renderer);
    show.uniforms.src.value = into.texture;
    quad.material = show;
    renderer.setRenderTarget(null);
    quad.render(renderer);
    renderer.setRenderTarget(before);
    if (n + 1 < CRISP_SAMPLES) raf = requestAnimationFrame(() => step(me, n + 1));
  };

  const stop = () => {
    run++;
    if (raf) cancelAnimationFrame(raf);
    raf = 0;
    clearTimeout(wait);
  };
  return {
    start() {
      stop();
      const me = run;
      // The next animation frame comes once the frame just drawn is shown.
      raf = requestAnimationFrame(() => {
        raf = 0;
        wait = setTimeout(() => {
          if (me === run) raf = requestAnimationFrame(() => step(me, 0));
        }, CRISP_STILL_MS);
      });
    },
    stop,
    dispose() {
      stop();
      frame?.dispose();
      for (const t of sums) t.dispose();
      quad.dispose();
    },
  };
}
