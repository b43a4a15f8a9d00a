// three's smallest model viewer (renderer, glTF loader, orbit controls, one
// light), with the same three as the stage: the benchmark's reference.
import * as THREE from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";

export async function minimalViewer(into: HTMLElement, url: string) {
  const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setSize(into.clientWidth, into.clientHeight);
  into.append(renderer.domElement);
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(35, into.clientWidth / into.clientHeight, 0.01, 100);
  camera.position.set(1, 0.8, 1.4);
  scene.add(new THREE.DirectionalLight(0xffffff, 2));
  const gltf = await new GLTFLoader().loadAsync(url);
  scene.add(gltf.scene);
  const controls = new OrbitControls(camera, renderer.domElement);
  const draw = () => renderer.render(scene, camera);
  controls.addEventListener("change", () => requestAnimationFrame(draw));
  draw();
  return renderer.domElement;
}
