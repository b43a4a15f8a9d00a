// The floors under the model. The plain floor is one of two floor props
// ("vault.viewer.floorprop"): "Floor_Basic.fbx" (the studio floor, a matte
// disc) or "TT_Scifi.fbx" (the sci-fi floor, dark panels with lit seams);
// both are built here, as no floor model files ship with the program, and
// any other name is the studio floor. Both fade out towards their rim.
//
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
  // Under the model's box, sized to it, `lift` model radii higher.
  fit(box: THREE.Box3, lift?: number): void;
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
    fit: (box, lift = 0) => place(object, box, lift),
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

// Where a floor lies: under the model's box, a hair below the grid (which
// sits on the same height), `lift` model radii up or down.
function place(object: THREE.Object3D, box: THREE.Box3, lift: number) {
  if (box.isEmpty()) {
    object.position.set(0, lift, 0);
    object.scale.setScalar(SPAN);
    return;
  }
  const s = box.getBoundingSphere(new THREE.Sphere());
  const r = Math.max(1e-4, s.radius);
  object.position.set(s.center.x, box.min.y + lift * r - r * 1e-3, s.center.z);
  object.scale.setScalar(SPAN * r);
}

export const FLOOR_PROPS = [
  { file: "Floor_Basic.fbx", label: "Studio floor" },
  { file: "TT_Scifi.fbx", label: "Sci-fi" },
] as const;

const TEX = 256;
// The studio floor's fade, or the sci-fi floor's panels: the disc's texture,
// alpha falling off from half the radius to the rim.
function floorTexture(scifi: boolean): THREE.DataTexture {
  const data = new Uint8Array(TEX * TEX * 4);
  for (let y = 0; y < TEX; y++) {
    for (let x = 0; x < TEX; x++) {
      const u = (x + 0.5) / TEX * 2 - 1;
      const v = (y + 0.5) / TEX * 2 - 1;
      const r = Math.hypot(u, v);
      const fade = 1 - THREE.MathUtils.smoothstep(r, 0.5, 1);
      let shade = 255;
      if (scifi) {
        // Square panels with thin seams and a ring every quarter radius.
        const pu = Math.abs(((u * 6) % 1 + 1) % 1 - 0.5);
        const pv = Math.abs(((v * 6) % 1 + 1) % 1 - 0.5);
        const ring = Math.abs(((r * 4) % 1) - 0.5);
        shade = pu > 0.47 || pv > 0.47 ? 90 : ring > 0.485 ? 140 : 255;
      }
      const o = (y * TEX + x) * 4;
      data[o] = data[o + 1] = data[o + 2] = shade;
      data[o + 3] = Math.round(fade * 255);
    }
  }
  const t = new THREE.DataTexture(data, TEX, TEX, THREE.RGBAFormat);
  t.colorSpace = THREE.SRGBColorSpace;
  t.magFilter = THREE.LinearFilter;
  t.minFilter = THREE.LinearMipmapLinearFilter;
  t.generateMipmaps = true;
  t.needsUpdate = true;
  return t;
}

export interface PlainFloor {
  object: THREE.Object3D;
  fit(box: THREE.Box3, lift?: number): void;
  dispose(): void;
}

export function createPlainFloor(prop: string): PlainFloor {
  const scifi = prop === "TT_Scifi.fbx";
  const geometry = new THREE.CircleGeometry(1, 96);
  const map = floorTexture(scifi);
  const material = new THREE.MeshStandardMaterial({
    color: scifi ? 0x30343c : 0x3a3d44,
    roughness: scifi ? 0.35 : 0.9,
    metalness: scifi ? 0.6 : 0,
    map,
    transparent: true,
    depthWrite: false,
  });
  const disc = new THREE.Mesh(geometry, material);
  disc.rotation.x = -Math.PI / 2;
  disc.renderOrder = -1;
  const object = new THREE.Group();
  object.name = scifi ? "stage-floor-scifi" : "stage-floor-studio";
  object.add(disc);
  return {
    object,
    fit: (box, lift = 0) => place(object, box, lift),
    dispose() {
      geometry.dispose();
      material.dispose();
      map.dispose();
    },
  };
}
