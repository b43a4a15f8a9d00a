// three's smallest model viewer (renderer, glTF loader, orbit controls),
// with the same three as the stage: the benchmark's reference. It draws the
// picture the stage draws by default, so that the two do the same work per
// pixel: the same key light, the same generated sky as its environment
// (handed to three as it is, which prefilters it on the first frame), the
// same tone mapping and the same framing.
import * as THREE from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import { frameSphere } from "../sdk/kit/stage-rules";
import { skyTexture } from "../sdk/kit/stage-impl/sky-texture";

export async function minimalViewer(into: HTMLElement, url: string) {
  const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setSize(into.clientWidth, into.clientHeight);
  renderer.toneMapping = THREE.AgXToneMapping;
  into.append(renderer.domElement);
  const scene = new THREE.Scene();
  scene.environment = skyTexture("noon");
  const camera = new THREE.PerspectiveCamera(35, into.clientWidth / into.clientHeight, 0.01, 100);
  const key = new THREE.DirectionalLight(0xffffff, 1.4);
  key.position.set(1, 1, 1);
  scene.add(key);
  const gltf = await new GLTFLoader().loadAsync(url);
  scene.add(gltf.scene);
  const sphere = new THREE.Box3().setFromObject(gltf.scene).getBoundingSphere(new THREE.Sphere());
  const f = frameSphere(sphere.center.toArray(), sphere.radius, "bare");
  camera.position.set(...f.position);
  camera.near = f.near;
  camera.far = f.far;
  camera.updateProjectionMatrix();
  const controls = new OrbitControls(camera, renderer.domElement);
  controls.target.set(...f.target);
  controls.update();
  const draw = () => renderer.render(scene, camera);
  controls.addEventListener("change", () => requestAnimationFrame(draw));
  draw();
  return renderer.domElement;
}
