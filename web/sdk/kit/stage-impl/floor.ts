// The reflective floor: a mirror disc under the model whose reflection
// fades towards its rim and leaves the backdrop showing where nothing is
// reflected. The path tracer cannot run a mirror's shader, so while Beauty
// traces, a glossy plane of the same size stands in and the tracer makes
// the reflection itself.
import * as THREE from "three";
import { Reflector } from "three/examples/jsm/objects/Reflector.js";

// How much of the reflection covers the backdrop.
const REFLECTANCE = 0.35;
// The disc's radius, in model radii.
const SPAN = 4;

const shader = {
  name: "StageFloor",
  uniforms: {
    color: { value: null },
    reflectance: { value: REFLECTANCE },
    tDiffuse: { value: null },
    textureMatrix: { value: null },
  },
  vertexShader: /* glsl */ `
    uniform mat4 textureMatrix;
    varying vec4 vUv;
    varying vec2 vLocal;
    #include <common>
    #include <logdepthbuf_pars_vertex>
    void main() {
      vUv = textureMatrix * vec4(position, 1.0);
      vLocal = position.xy;
      gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
      #include <logdepthbuf_vertex>
    }`,
  fragmentShader: /* glsl */ `
    uniform vec3 color;
    uniform float reflectance;
    uniform sampler2D tDiffuse;
    varying vec4 vUv;
    varying vec2 vLocal;
    #include <logdepthbuf_pars_fragment>
    void main() {
      #include <logdepthbuf_fragment>
      vec4 base = texture2DProj(tDiffuse, vUv);
      float fade = 1.0 - smoothstep(0.45, 1.0, length(vLocal));
      gl_FragColor = vec4(base.rgb * color, base.a * fade * reflectance);
      #include <tonemapping_fragment>
      #include <colorspace_fragment>
    }`,
};

export interface StageFloor {
  object: THREE.Object3D;
  // Under the model's box, sized to it.
  fit(box: THREE.Box3): void;
  setTracing(on: boolean): void;
  dispose(): void;
}

export function createFloor(renderer: THREE.WebGLRenderer): StageFloor {
  const geometry = new THREE.CircleGeometry(1, 96);
  const px = renderer.getDrawingBufferSize(new THREE.Vector2());
  const side = THREE.MathUtils.clamp(Math.max(px.x, px.y), 256, 1024);
  const mirror = new Reflector(geometry, { textureWidth: side, textureHeight: side, multisample: 0, color: 0xffffff, shader });
  const material = mirror.material as THREE.ShaderMaterial;
  material.transparent = true;
  material.depthWrite = false;
  // The depth, normal and occlusion passes draw the scene with one
  // material in place of all: the reflection is not theirs to redraw.
  const reflect = mirror.onBeforeRender;
  mirror.onBeforeRender = function (r, scene, ...rest) {
    if (scene.overrideMaterial) return;
    reflect.call(this, r, scene, ...rest);
  };
  const standIn = new THREE.Mesh(geometry, new THREE.MeshPhysicalMaterial({ color: 0x1a1a1a, roughness: 0.08, metalness: 0 }));
  standIn.visible = false;
  const object = new THREE.Group();
  object.name = "stage-floor";
  object.rotation.x = -Math.PI / 2;
  object.add(mirror, standIn);
  return {
    object,
    fit(box) {
      if (box.isEmpty()) {
        object.position.set(0, 0, 0);
        object.scale.setScalar(SPAN);
        return;
      }
      const s = box.getBoundingSphere(new THREE.Sphere());
      const r = Math.max(1e-4, s.radius);
      // A hair below the grid, which sits on the same height.
      object.position.set(s.center.x, box.min.y - r * 1e-3, s.center.z);
      object.scale.setScalar(SPAN * r);
    },
    setTracing(on) {
      mirror.visible = !on;
      standIn.visible = on;
    },
    dispose() {
      mirror.dispose();
      (standIn.material as THREE.Material).dispose();
      geometry.dispose();
    },
  };
}
