// The stage's post effects: the scene drawn into a half-float target, then
// ambient occlusion, depth of field, bloom, tone mapping with the output
// colour space, and anti-aliasing last (it works on display values). Each
// effect follows its own preference; with every one of them off the chain
// draws what the plain renderer draws. This file is loaded only once post
// effects are on, so a stage without them never fetches it.
//
// Tone mapping and exposure are applied exactly once: the scene is rendered
// into targets, where three.js applies neither, and the output pass applies
// the renderer's tone mapping and exposure on the way to the canvas.
import * as THREE from "three";
import { BokehPass } from "three/examples/jsm/postprocessing/BokehPass.js";
import { EffectComposer } from "three/examples/jsm/postprocessing/EffectComposer.js";
import { FXAAPass } from "three/examples/jsm/postprocessing/FXAAPass.js";
import { GTAOPass } from "three/examples/jsm/postprocessing/GTAOPass.js";
import { OutputPass } from "three/examples/jsm/postprocessing/OutputPass.js";
import { RenderPass } from "three/examples/jsm/postprocessing/RenderPass.js";
import { UnrealBloomPass } from "three/examples/jsm/postprocessing/UnrealBloomPass.js";
import type { ViewerPrefs } from "../stage-rules";

export type EffectPrefs = Pick<ViewerPrefs, "aoon" | "ao" | "dof" | "dofstr" | "bloomon" | "bloomamt" | "aa">;

export interface StageEffects {
  // The drawing size in CSS pixels (the renderer's pixel ratio applies).
  setSize(width: number, height: number): void;
  configure(prefs: EffectPrefs): void;
  render(): void;
  // Builds every pass's programs, off the page's thread where the browser
  // allows, so that the first frame through the chain does not stall on
  // them. (Drawing the chain once ahead as well only adds a frame of GPU
  // work before the first one.)
  warm(): Promise<void>;
  dispose(): void;
}

// Depth of field: blur per unit of distance from the focus, as a share of
// the view, scaled by the focus distance so that a model looks the same
// at any size; and the most any pixel is blurred.
const DOF_APERTURE = 0.1;
const DOF_MAXBLUR = 0.02;
const BLOOM_RADIUS = 0.4;
// Linear light above which a pixel blooms: highlights, not lit surfaces.
const BLOOM_THRESHOLD = 0.9;

// Where the scene leaves the backdrop showing through (the canvas is
// transparent over the page's backdrop), the target holds light already
// weighted by its coverage. Tone mapping and the sRGB curve belong to the
// light itself, as the plain renderer applies them before blending: the
// output pass takes the coverage out first and puts it back after.
function keepCoverage(material: THREE.ShaderMaterial) {
  const read = "gl_FragColor = texture2D( tDiffuse, vUv );";
  if (!material.fragmentShader.includes(read)) return;
  material.fragmentShader = material.fragmentShader
    .replace(read, `${read}\n\t\t\tfloat coverage = gl_FragColor.a;\n\t\t\tif ( coverage > 0.0 ) gl_FragColor.rgb /= coverage;`)
    .replace(/\}\s*$/, "\tgl_FragColor.rgb *= coverage;\n\t\t}");
  material.needsUpdate = true;
}

// The mesh is drawn once for the colour and once for occlusion's normals
// and depth; depth of field reads that same depth instead of drawing the
// mesh a third time into its own. Only with occlusion off does it draw
// its own depth.
type BokehInside = BokehPass & { _fsQuad: { render(r: THREE.WebGLRenderer): void }; _renderTargetDepth: THREE.WebGLRenderTarget };
function shareDepth(dof: BokehPass, ao: GTAOPass, camera: THREE.PerspectiveCamera) {
  const inside = dof as BokehInside;
  const own = dof.render.bind(dof);
  const u = dof.uniforms as Record<string, THREE.IUniform>;
  const use = (shared: boolean) => {
    const packing = shared ? 0 : 1;
    if (dof.materialBokeh.defines.DEPTH_PACKING !== packing) {
      dof.materialBokeh.defines.DEPTH_PACKING = packing;
      dof.materialBokeh.needsUpdate = true;
    }
    u.tDepth.value = shared ? ao.depthTexture : inside._renderTargetDepth.texture;
  };
  dof.render = (renderer, writeBuffer, readBuffer, ...rest) => {
    if (!ao.enabled) {
      use(false);
      own(renderer, writeBuffer, readBuffer, ...rest);
      return;
    }
    use(true);
    u.tColor.value = readBuffer.texture;
    u.nearClip.value = camera.near;
    u.farClip.value = camera.far;
    renderer.setRenderTarget(dof.renderToScreen ? null : writeBuffer);
    inside._fsQuad.render(renderer);
  };
}

export function createEffects(renderer: THREE.WebGLRenderer, scene: THREE.Scene, camera: THREE.PerspectiveCamera, model: THREE.Object3D, target: THREE.Vector3): StageEffects {
  const composer = new EffectComposer(renderer);
  composer.setPixelRatio(renderer.getPixelRatio());
  const size = renderer.getSize(new THREE.Vector2());
  composer.setSize(size.x, size.y);

  const scenePass = new RenderPass(scene, camera);
  const ao = new GTAOPass(scene, camera, size.x, size.y);
  ao.output = GTAOPass.OUTPUT.Default;
  const dof = new BokehPass(scene, camera, { focus: 1, aperture: 0, maxblur: DOF_MAXBLUR });
  // Three's depth-of-field shader writes an opaque alpha, which would
  // cover the stage's backdrop (drawn by the page behind a transparent
  // canvas): keep the blurred alpha instead.
  dof.materialBokeh.fragmentShader = dof.materialBokeh.fragmentShader.replace("gl_FragColor.a = 1.0;", "");
  dof.materialBokeh.needsUpdate = true;
  shareDepth(dof, ao, camera);
  const bloom = new UnrealBloomPass(new THREE.Vector2(size.x, size.y), 0.18, BLOOM_RADIUS, BLOOM_THRESHOLD);
  const output = new OutputPass();
  keepCoverage(output.material);
  const aa = new FXAAPass();
  for (const p of [scenePass, ao, dof, bloom, output, aa]) composer.addPass(p);

  const box = new THREE.Box3();
  const clip = new THREE.Box3();
  const sphere = new THREE.Sphere();
  let aoStrength = 1;
  let aoSet = "";
  let dofStrength = 0.35;
  return {
    setSize(width, height) {
      composer.setPixelRatio(renderer.getPixelRatio());
      composer.setSize(width, height);
    },
    configure(p) {
      ao.enabled = p.aoon;
      aoStrength = p.ao;
      dof.enabled = p.dof;
      dofStrength = p.dofstr;
      (dof.uniforms as Record<string, THREE.IUniform>).maxblur.value = Math.min(DOF_MAXBLUR, DOF_MAXBLUR * p.dofstr);
      bloom.enabled = p.bloomon;
      bloom.strength = p.bloomamt;
      aa.enabled = p.aa;
    },
    render() {
      // Occlusion reaches a quarter of the model's size and stays near it;
      // the focus is the framed target, wherever the orbit has taken it.
      box.setFromObject(model);
      const r = box.isEmpty() ? 1 : Math.max(1e-4, box.getBoundingSphere(sphere).radius);
      if (ao.enabled) {
        // Only on a change: some of these rebuild the material.
        const want = `${r}:${aoStrength}`;
        if (want !== aoSet) ao.updateGtaoMaterial({ radius: 0.25 * r, thickness: r, scale: aoStrength });
        aoSet = want;
        if (!box.isEmpty()) ao.setSceneClipBox(clip.copy(box).expandByScalar(0.5 * r));
      }
      if (dof.enabled) {
        const focus = Math.max(1e-4, camera.position.distanceTo(target));
        const u = dof.uniforms as Record<string, THREE.IUniform>;
        u.focus.value = focus;
        u.aperture.value = (DOF_APERTURE * dofStrength) / focus;
      }
      composer.render();
    },
    async warm() {
      // The chain run once with each draw replaced by building its programs
      // for the target the pass has bound: the same programs its frames use.
      const materials = new Set<THREE.Material>();
      const draw = renderer.render;
      renderer.render = (object, cam) => {
        for (const m of renderer.compile(object, cam)) materials.add(m as THREE.Material);
      };
      composer.renderToScreen = false;
      try {
        this.render();
      } finally {
        renderer.render = draw;
        composer.renderToScreen = true;
      }
      const ready = () => [...materials].every((m) => (renderer.properties.get(m) as { currentProgram?: { isReady(): boolean } }).currentProgram?.isReady() !== false);
      while (!ready()) await new Promise((ok) => setTimeout(ok, 10));
    },
    dispose() {
      for (const p of composer.passes) p.dispose();
      composer.dispose();
    },
  };
}
