// The 3D stage itself: one WebGL renderer per stage, the model framed under
// a key light and the chosen environment, orbit controls, shading modes,
// still renders, the library's thumbnail bake and the path-traced "Beauty"
// view. Frames are drawn on demand (a change of view or setting), never on
// a free-running clock, so an idle stage costs nothing.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as THREE from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import type { WebGLPathTracer } from "three-gpu-pathtracer";
import { bakeCanvas, meshStats, type BakeTarget, type StageMesh } from "../../../src/chips/vault/bake-preview";
import { CLICK_SLOP_PX, DEFAULT_PEN, RESOLVED_COLOR, reviewItems, validPose, type Annotation, type CameraPose, type Comment, type Resolutions } from "../../review-items";
import type { StageProps } from "../stage";
import {
  ANIM_REPORT_MS,
  asBytes,
  DEFAULT_FPS,
  frameSphere,
  hdriEntry,
  listStageEnvironments,
  modelFormat,
  NOTICE_MS,
  readViewerPrefs,
  renderSettingsPrefs,
  resolveEnv,
  STAGE_FOV,
  STILL_SIZES,
  writeViewerPref,
  type ModelFormat,
  type StageEnvId,
  type ViewerPrefs,
} from "../stage-rules";
import { loadHdriList } from "../stage-hdri";
import type { Denoiser } from "./denoise";
import type { StageEffects } from "./effects";
import { edgeOverlay, type EdgeOverlay } from "./edges";
import { EffectsPanel, RenderPanel } from "./effects-panel";
import { createCrisp, type Crisp } from "./crisp";
import { backgroundFor, environmentFor, loadEnvironment, releaseEnvironments, tracerEnvironment } from "./environment";
import { createPlainFloor, type PlainFloor, type StageFloor } from "./floor";
import { groupResolver, loadModel, meshesOf, triangleCount, type Resolver } from "./loaders";
import { CHANNEL_LABELS, resolveViewChannel, VIEW_CHANNELS } from "../stage-materials";
import { MaterialEditor, useSlotEditing } from "./material-editor";
import { useSlotDressing, type Dressing } from "./slot-dressing";
import { useReflectiveFloor, useStageEffects } from "./use-effects";

type Shading = "shaded" | "wireframe" | "edges";
// The soft boxes: where each stands from the model's centre, in model
// radii, and how bright it is.
const SOFTBOXES: [[number, number, number], number][] = [
  [[-1.6, 1.6, 1.3], 4],
  [[1.8, 0.9, -1.2], 2.5],
];
// Edge lines are this many CSS pixels wide.
const EDGE_WIDTH = 2;
type Phase = { state: "loading" } | { state: "ready" } | { state: "error"; reason: string };

const store = () => {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
};

const TONEMAPS: Record<string, THREE.ToneMapping> = {
  filmic: THREE.AgXToneMapping,
  punchy: THREE.ACESFilmicToneMapping,
  neutral: THREE.NeutralToneMapping,
};

function cssVar(el: Element, name: string): string {
  return getComputedStyle(el).getPropertyValue(name).trim();
}

const extOf = (name: unknown) => {
  const s = typeof name === "string" ? name.split(/[?#]/)[0] : "";
  const dot = s.lastIndexOf(".");
  return dot >= 0 ? s.slice(dot + 1) : "";
};

export function hasFloatTargets(renderer: THREE.WebGLRenderer): boolean {
  const gl = renderer.getContext();
  return typeof WebGL2RenderingContext !== "undefined" && gl instanceof WebGL2RenderingContext && !!gl.getExtension("EXT_color_buffer_float");
}

// A render target to build programs against: only whether one is bound
// counts, not its size.
let probe: THREE.WebGLRenderTarget | null = null;
const compileTarget = () => (probe ??= new THREE.WebGLRenderTarget(1, 1, { depthBuffer: false }));

function proceduralShape(name: unknown): THREE.BufferGeometry {
  switch (name) {
    case "cube":
    case "box":
      return new THREE.BoxGeometry(1.4, 1.4, 1.4);
    case "plane":
      return new THREE.PlaneGeometry(2, 2);
    case "torus":
      return new THREE.TorusKnotGeometry(0.7, 0.25, 160, 24);
    case "cylinder":
      return new THREE.CylinderGeometry(0.8, 0.8, 1.6, 64);
    default:
      return new THREE.SphereGeometry(1, 96, 64);
  }
}

async function readModel(props: StageProps): Promise<{ bytes: Uint8Array; format: ModelFormat; base: string | null }> {
  const meta = (props.meta ?? {}) as Record<string, unknown>;
  const given = asBytes(props.model);
  let url: string | null = typeof props.url === "string" ? props.url : null;
  if (!given && !url && props.source?.resolveModelUrl && props.meta) url = await props.source.resolveModelUrl(props.meta);
  const ext = props.ext ?? (meta.ext as string | undefined) ?? extOf(meta.relPath ?? meta.name) ?? extOf(url);
  const format = modelFormat(ext) ?? modelFormat(extOf(url));
  if (!format) throw new Error(`unsupported model format: ${String(ext ?? "")}`);
  if (given) return { bytes: given, format, base: url };
  if (!url) throw new Error("no model to show");
  const r = await fetch(url);
  if (!r.ok) throw new Error(`the model could not be read (${r.status})`);
  return { bytes: new Uint8Array(await r.arrayBuffer()), format, base: url };
}

function modelSignature(p: StageProps): string {
  const bytes = asBytes(p.model);
  let sig = "";
  if (bytes) {
    const head = Array.from(bytes.subarray(0, 32)).join(",");
    const tail = Array.from(bytes.subarray(Math.max(0, bytes.length - 32))).join(",");
    sig = `${bytes.length}:${head}:${tail}`;
  }
  const meta = (p.meta ?? {}) as { id?: unknown; relPath?: unknown; mtimeMs?: unknown };
  return JSON.stringify([p.kind ?? "model", p.url ?? "", p.ext ?? "", String(meta.id ?? ""), String(meta.relPath ?? ""), String(meta.mtimeMs ?? ""), p.procedural ?? "", String(p.texturesKey ?? ""), sig]);
}

export default function StageView(props: StageProps) {
  const chrome = props.chrome ?? "dock";
  const host = useRef<HTMLDivElement>(null);
  const [phase, setPhase] = useState<Phase>({ state: "loading" });
  // The device's preferences, laid under the caller's `renderSettings`; a
  // setting the person changes here wins over the caller's until the
  // caller gives other settings.
  const [own, setOwn] = useState<ViewerPrefs>(() => readViewerPrefs(store()));
  const settingsKey = JSON.stringify(props.renderSettings ?? null);
  const given = useMemo(() => renderSettingsPrefs(props.renderSettings), [settingsKey]);
  const [touched, setTouched] = useState<{ key: string; names: Set<string> }>({ key: settingsKey, names: new Set() });
  const changedHere = touched.key === settingsKey ? touched.names : null;
  const prefs = useMemo<ViewerPrefs>(() => {
    const out = { ...own } as Record<string, unknown>;
    for (const [k, v] of Object.entries(given)) if (!changedHere?.has(k)) out[k] = v;
    return out as ViewerPrefs;
  }, [own, given, changedHere]);
  const [ownEnv, setOwnEnv] = useState<string>(() => prefs.env);
  // The lighting pack's list, read once per page: ids it names resolve to
  // its images once it has arrived.
  const [, setListed] = useState(0);
  useEffect(() => {
    let on = true;
    void loadHdriList().then(() => on && setListed((n) => n + 1));
    return () => {
      on = false;
    };
  }, []);
  const env = resolveEnv(props.env ?? ownEnv);
  // A pack image is drawn once fetched; until then, and when it cannot be
  // read, the studio room is.
  const [hdriReady, setHdriReady] = useState<string | null>(null);
  useEffect(() => {
    if (!env.startsWith("hdri:")) return;
    let on = true;
    void loadEnvironment(env).then((id) => {
      if (on && id === env) setHdriReady(env);
    });
    return () => {
      on = false;
    };
  }, [env]);
  const shownEnv: StageEnvId = env.startsWith("hdri:") && hdriReady !== env ? "studio" : env;
  const envRef = useRef(shownEnv);
  envRef.current = shownEnv;
  const [shading, setShading] = useState<Shading>("shaded");
  const [beauty, setBeauty] = useState<"off" | "building" | "on" | "unavailable">("off");
  const [beautyError, setBeautyError] = useState<string | null>(null);
  const [samples, setSamples] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);
  const [clips, setClips] = useState<THREE.AnimationClip[]>([]);
  const [playing, setPlaying] = useState(false);
  const [floatOk, setFloatOk] = useState<boolean | null>(null);
  // The view channel: the caller's when it gives one, else the stage's own.
  const [ownChannel, setOwnChannel] = useState<string>("lit");
  const channel = resolveViewChannel(props.viewChannel ?? ownChannel);
  const [editorOpen, setEditorOpen] = useState(false);
  const format = useRef<ModelFormat | null>(null);
  // The loaded clips' frame rate: the file's, else 30.
  const fps = useRef(DEFAULT_FPS);
  const bakeDue = useRef(false);
  const withLit = useRef<Dressing["withLit"]>((draw) => draw());
  // Everything three.js holds for this stage.
  const world = useRef<{
    renderer: THREE.WebGLRenderer;
    scene: THREE.Scene;
    camera: THREE.PerspectiveCamera;
    controls: OrbitControls;
    model: THREE.Group;
    edges: THREE.Group;
    overlays: EdgeOverlay[];
    wireframe: boolean;
    grid: THREE.GridHelper | null;
    tracer: WebGLPathTracer | null;
    mixer: THREE.AnimationMixer | null;
    fx: StageEffects | null;
    floor: StageFloor | null;
    plainFloor: PlainFloor | null;
    softboxes: THREE.Group | null;
    // The floor's height offset, in model radii.
    lift: number;
    // The grid and floors put under the model.
    ground: () => void;
    denoiser: Denoiser | null;
    // One frame of the view, through the post effects when they are on.
    render: () => void;
    // A single map is on show: drawn as it is, past the post effects.
    unlit: boolean;
    modelBox: () => THREE.Box3;
    draw: () => void;
    // Crisp stills, on while the preference is, held off while a clip plays.
    crisp: Crisp;
    sharpen: boolean;
    playing: boolean;
    frame: () => void;
    place: () => void;
  } | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;

  const say = useCallback((text: string) => {
    setNotice(text);
    setTimeout(() => setNotice((n) => (n === text ? null : n)), NOTICE_MS);
  }, []);

  const setPref = useCallback(
    <K extends keyof ViewerPrefs>(k: K, v: ViewerPrefs[K]) => {
      writeViewerPref(store(), k, v);
      setOwn((p) => ({ ...p, [k]: v }));
      setTouched((t) => ({ key: settingsKey, names: new Set(t.key === settingsKey ? [...t.names, k] : [k]) }));
    },
    [settingsKey],
  );

  // The renderer and scene, once per stage.
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let renderer: THREE.WebGLRenderer;
    try {
      renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true, alpha: true });
    } catch (e) {
      setPhase({ state: "error", reason: e instanceof Error && e.message ? e.message : "WebGL is not available" });
      return;
    }
    setFloatOk(hasFloatTargets(renderer));
    renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    renderer.outputColorSpace = THREE.SRGBColorSpace;
    renderer.domElement.className = "kit-stage__canvas";
    // Hidden until its first frame (see `render`).
    renderer.domElement.style.visibility = "hidden";
    el.prepend(renderer.domElement);
    const scene = new THREE.Scene();
    const camera = new THREE.PerspectiveCamera(STAGE_FOV, 1, 0.01, 1000);
    const key = new THREE.DirectionalLight(0xffffff, 1.4);
    key.position.set(1, 1, 1);
    scene.add(key);
    const model = new THREE.Group();
    const edges = new THREE.Group();
    scene.add(model, edges);
    const controls = new OrbitControls(camera, renderer.domElement);
    // A wireframe hides the model from the passes that show colour only:
    // depth of field and occlusion still see the surface the lines lie on.
    scene.onBeforeRender = () => {
      const override = !!scene.overrideMaterial;
      for (const o of w.overlays) o.forPass(override);
      model.visible = override || !w.wireframe;
    };
    const w = {
      renderer,
      scene,
      camera,
      controls,
      model,
      edges,
      overlays: [] as EdgeOverlay[],
      wireframe: false,
      grid: null as THREE.GridHelper | null,
      tracer: null as WebGLPathTracer | null,
      mixer: null as THREE.AnimationMixer | null,
      fx: null as StageEffects | null,
      floor: null as StageFloor | null,
      plainFloor: null as PlainFloor | null,
      softboxes: null as THREE.Group | null,
      lift: 0,
      ground: () => {},
      denoiser: null as Denoiser | null,
      unlit: false,
      render: () => {
        // A canvas on show is read into every frame of the page, and that
        // read waits on whatever its GPU is still doing (the environment's
        // prefiltering), holding up the page, and the model's fetch and
        // parse with it. So it shows with the first frame drawn, hidden
        // until then by its visibility: WebKitGTK reads a canvas that was
        // out of the layout ("display: none") back wrong.
        if (renderer.domElement.style.visibility) renderer.domElement.style.visibility = "";
        if (w.fx && !w.unlit) w.fx.render();
        else renderer.render(scene, camera);
      },
      modelBox: () => new THREE.Box3().setFromObject(model),
      draw: () => {},
      // Crisp stills ("vault.viewer.crisp"), held off while a clip plays.
      crisp: null as unknown as Crisp,
      sharpen: prefs.crisp,
      playing: false,
      frame: () => {},
      place: () => {},
    };
    let queued = 0;
    w.draw = () => {
      w.crisp.stop();
      if (queued) return;
      queued = requestAnimationFrame(() => {
        queued = 0;
        w.place();
        // Until the first model or shape arrives there is nothing to show
        // (the backdrop is the page's), and a frame presented now would
        // hold the page until the environment's prefiltering is done.
        if (w.tracer || !model.children.length) return;
        w.render();
        if (w.sharpen) w.crisp.start();
      });
    };
    w.crisp = createCrisp(renderer, camera, () => w.render(), () => w.sharpen && !w.tracer && !w.playing);
    w.frame = () => {
      const box = new THREE.Box3().setFromObject(model);
      const sphere = box.isEmpty() ? new THREE.Sphere(new THREE.Vector3(), 1) : box.getBoundingSphere(new THREE.Sphere());
      const f = frameSphere([sphere.center.x, sphere.center.y, sphere.center.z], sphere.radius, propsRef.current.chrome ?? "dock");
      camera.position.set(...f.position);
      camera.up.set(0, 1, 0);
      controls.target.set(...f.target);
      camera.near = f.near;
      camera.far = f.far;
      camera.updateProjectionMatrix();
      camera.lookAt(controls.target);
      controls.update();
      w.ground();
      w.draw();
    };
    w.ground = () => {
      const box = new THREE.Box3().setFromObject(model);
      const r = box.isEmpty() ? 1 : Math.max(1e-4, box.getBoundingSphere(new THREE.Sphere()).radius);
      w.grid?.position.setY((box.isEmpty() ? 0 : box.min.y) + w.lift * r);
      w.floor?.fit(box, w.lift);
      w.plainFloor?.fit(box, w.lift);
      if (w.softboxes) {
        const c = box.isEmpty() ? new THREE.Vector3() : box.getCenter(new THREE.Vector3());
        for (const l of w.softboxes.children as THREE.RectAreaLight[]) {
          const at = l.userData.at as [number, number, number];
          l.position.set(c.x + at[0] * r, c.y + at[1] * r, c.z + at[2] * r);
          l.width = l.height = 2 * r;
          l.lookAt(c);
        }
      }
    };
    let size = "";
    // The view's box is sized by its own layout alone: the canvas lies over
    // it out of flow (see kit.css), so a drawing buffer of a new size cannot
    // grow the box it is measured from.
    const resize = () => {
      const { clientWidth: cw, clientHeight: ch } = el;
      const width = Math.max(1, cw);
      const height = Math.max(1, ch);
      if (`${width}x${height}` === size) return;
      size = `${width}x${height}`;
      renderer.setSize(width, height, false);
      camera.aspect = width / height;
      camera.updateProjectionMatrix();
      w.fx?.setSize(width, height);
      w.tracer?.updateCamera();
      w.draw();
    };
    controls.addEventListener("change", () => {
      if (w.tracer) w.tracer.updateCamera();
      w.draw();
    });
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(resize) : null;
    ro?.observe(el);
    resize();
    world.current = w;
    return () => {
      ro?.disconnect();
      controls.dispose();
      w.crisp.dispose();
      w.tracer?.dispose();
      releaseEnvironments(renderer);
      renderer.dispose();
      renderer.domElement.remove();
      world.current = null;
    };
  }, []);

  // Loading the model (or the material's shape).
  // Chips build their props anew on each render: the model is reloaded only
  // when what it names changes.
  const modelKey = modelSignature(props);
  useEffect(() => {
    const w = world.current;
    if (!w) return;
    let gone = false;
    let resolver: Resolver | null = null;
    setPhase({ state: "loading" });
    (async () => {
      const p = propsRef.current;
      let root: THREE.Object3D;
      let animations: THREE.AnimationClip[] = [];
      let rate = DEFAULT_FPS;
      if (p.kind === "material") {
        root = new THREE.Mesh(proceduralShape(p.procedural), new THREE.MeshPhysicalMaterial({ color: 0xc8c8c8, roughness: 0.45 }));
      } else {
        const m = await readModel(p);
        format.current = m.format;
        resolver = groupResolver(p.group ?? [], m.base);
        const loaded = await loadModel(m.format, m.bytes, resolver, w.renderer);
        root = loaded.root;
        animations = loaded.animations;
        rate = loaded.fps ?? DEFAULT_FPS;
      }
      if (gone) return;
      const aniso = Math.min(16, Math.max(1, w.renderer.capabilities.getMaxAnisotropy()));
      root.traverse((o) => {
        const mesh = o as THREE.Mesh;
        if (!mesh.isMesh) return;
        for (const mat of ([] as THREE.Material[]).concat(mesh.material)) {
          for (const v of Object.values(mat)) if (v instanceof THREE.Texture) v.anisotropy = aniso;
        }
      });
      // The programs are built before the first frame, off the page's
      // thread where the browser allows, so that frame does not stall on
      // them; the model joins the scene only then, so that no frame drawn
      // meanwhile builds them on the spot. With the post effects on, the
      // scene is drawn into a target, which takes other programs than the
      // canvas does.
      try {
        const before = w.renderer.getRenderTarget();
        if (prefsRef.current.fx) w.renderer.setRenderTarget(compileTarget());
        let compiled: Promise<unknown>;
        try {
          compiled = w.renderer.compileAsync(root, w.camera, w.scene);
        } finally {
          w.renderer.setRenderTarget(before);
        }
        await compiled;
      } catch {
        // The first frame builds what is missing.
      }
      if (gone) return;
      w.model.clear();
      w.model.add(root);
      w.mixer = animations.length ? new THREE.AnimationMixer(root) : null;
      fps.current = rate;
      setClips(animations);
      w.frame();
      setPhase({ state: "ready" });
      const meshes = meshesOf(root);
      p.onModelInfo?.({
        tris: meshes.reduce((s, m) => s + triangleCount(m), 0),
        meshCount: meshes.length,
        hasMesh: meshes.some((m) => triangleCount(m) > 0),
        clips: animations.map((c) => ({ name: c.name || "clip", duration: c.duration, fps: rate })),
      });
      const meta = p.meta as { id?: string; thumbState?: string } | undefined;
      // Baked once the slots show their texture sets.
      bakeDue.current = !!(p.source?.canBake && meta?.id && meta.thumbState !== "ready");
    })().catch((e) => {
      if (!gone) setPhase({ state: "error", reason: e instanceof Error && e.message ? e.message : "model failed to parse" });
    });
    return () => {
      gone = true;
      resolver?.release();
    };
  }, [modelKey]);

  // Look: environment, tone mapping, backdrop, grid, shading.
  useEffect(() => {
    const w = world.current;
    const el = host.current;
    if (!w || !el) return;
    const e = environmentFor(w.renderer, shownEnv);
    w.scene.environment = w.tracer ? tracerEnvironment(w.renderer, shownEnv) : e.lighting;
    w.scene.environmentIntensity = prefs.envint;
    w.scene.environmentRotation.set(0, THREE.MathUtils.degToRad(prefs.envrot), 0);
    w.scene.backgroundRotation.set(0, THREE.MathUtils.degToRad(prefs.envrot), 0);
    w.renderer.toneMapping = TONEMAPS[prefs.tonemap] ?? THREE.AgXToneMapping;
    w.renderer.toneMappingExposure = prefs.exposure;
    if (prefs.envbg) {
      w.scene.background = backgroundFor(e, prefs.eyeheight);
      el.style.background = "";
    } else {
      w.scene.background = null;
      const bg = chrome === "metro" ? prefs["bg.metro"] : chrome === "dock" ? prefs.bg : "transparent";
      el.style.background = bg === "radial" ? "radial-gradient(circle at 50% 40%, #2a2e38, #0b0c10 75%)" : bg;
    }
    const wantGrid = prefs.grid && chrome !== "bare";
    if (wantGrid && !w.grid) {
      w.grid = new THREE.GridHelper(10, 20, 0x4b5160, 0x2a2e38);
      w.scene.add(w.grid);
      w.frame();
    } else if (!wantGrid && w.grid) {
      w.scene.remove(w.grid);
      w.grid.dispose();
      w.grid = null;
    }
    // The plain floor, where the reflective one does not replace it.
    const wantPlain = prefs.floor && !prefs.floorreflect && chrome !== "bare";
    if (w.plainFloor && (!wantPlain || w.plainFloor.object.userData.prop !== prefs.floorprop)) {
      w.scene.remove(w.plainFloor.object);
      w.plainFloor.dispose();
      w.plainFloor = null;
    }
    if (wantPlain && !w.plainFloor) {
      w.plainFloor = createPlainFloor(prefs.floorprop);
      w.plainFloor.object.userData.prop = prefs.floorprop;
      w.scene.add(w.plainFloor.object);
      if (w.tracer) w.tracer.setScene(w.scene, w.camera);
    }
    w.lift = prefs.floorheight;
    w.ground();
    if (w.tracer) {
      w.tracer.updateEnvironment();
      w.tracer.reset();
    }
    w.draw();
  }, [shownEnv, prefs, chrome]);

  useEffect(() => {
    const w = world.current;
    const el = host.current;
    if (!w || !el || phase.state !== "ready") return;
    // A model shown shaded, as its first frame drew it, needs no new frame.
    let changed = w.overlays.length > 0 || w.wireframe !== (shading === "wireframe");
    for (const o of w.overlays) {
      w.edges.remove(o.object);
      o.dispose();
    }
    w.overlays = [];
    const accent = cssVar(el, "--sos-vault-accent") || cssVar(el, "--accent") || "#ff805e";
    const color = shading === "edges" ? accent : chrome === "metro" ? "#c9ced3" : "#3b82f6";
    w.model.updateMatrixWorld(true);
    for (const mesh of meshesOf(w.model)) {
      for (const mat of ([] as THREE.Material[]).concat(mesh.material)) {
        if (mat.polygonOffset !== (shading === "edges")) changed = true;
        mat.polygonOffset = shading === "edges";
        mat.polygonOffsetFactor = 1;
        mat.polygonOffsetUnits = 1;
      }
      if (shading === "shaded") continue;
      const o = edgeOverlay(mesh, prefs.quadmerge, color, shading === "wireframe" ? 0.95 : 0.85, EDGE_WIDTH * w.renderer.getPixelRatio());
      w.overlays.push(o);
      w.edges.add(o.object);
      changed = true;
    }
    w.wireframe = shading === "wireframe";
    if (changed) w.draw();
  }, [shading, phase, chrome, prefs.quadmerge]);

  // Beauty: path tracing the current view until the sample limit; one
  // tracer from "building" through "on", let go when Beauty is left.
  const tracing = beauty === "building" || beauty === "on";
  useEffect(() => {
    const w = world.current;
    if (!w || !tracing) return;
    if (!hasFloatTargets(w.renderer)) {
      setBeautyError("no float render targets");
      setBeauty("unavailable");
      return;
    }
    let stop = false;
    let raf = 0;
    // Let "Building ray tracer…" paint before the blocking build.
    let start: ReturnType<typeof setTimeout> | undefined;
    const begin = ({ WebGLPathTracer, attachDenoiser }: typeof import("./tracing")) => {
      if (stop) return;
      try {
        const t = new WebGLPathTracer(w.renderer);
        t.bounces = prefs.beautybounces;
        t.minSamples = prefs.beautymin;
        t.renderDelay = 0;
        t.fadeDuration = 0;
        t.tiles.set(1, 1);
        w.scene.environment = tracerEnvironment(w.renderer, envRef.current);
        w.floor?.setTracing(true);
        t.setScene(w.scene, w.camera);
        w.denoiser = attachDenoiser(t, w.renderer);
        w.denoiser.set(prefs.beautydenoise, prefs.beautydamt);
        w.tracer = t;
        w.mixer?.stopAllAction();
        setPlaying(false);
        setBeauty("on");
        const step = () => {
          if (stop) return;
          if (t.samples < prefsRef.current.beautymax) {
            t.renderSample();
            setSamples(Math.floor(t.samples));
          }
          raf = requestAnimationFrame(step);
        };
        step();
      } catch (e) {
        console.error("stage: ray tracer failed", e);
        setBeautyError(e instanceof Error ? e.message : String(e));
        setBeauty("unavailable");
      }
    };
    import("./tracing").then(
      (m) => void (start = setTimeout(() => begin(m), 30)),
      (e) => {
        if (stop) return;
        setBeautyError(e instanceof Error ? e.message : String(e));
        setBeauty("unavailable");
      },
    );
    return () => {
      stop = true;
      clearTimeout(start);
      cancelAnimationFrame(raf);
      w.floor?.setTracing(false);
      if (!w.tracer) return;
      w.denoiser?.dispose();
      w.denoiser = null;
      w.tracer.dispose();
      w.tracer = null;
      w.scene.environment = environmentFor(w.renderer, envRef.current).lighting;
      setSamples(0);
      w.draw();
    };
  }, [tracing]);

  useEffect(() => {
    const w = world.current;
    if (!w?.denoiser) return;
    w.denoiser.set(prefs.beautydenoise, prefs.beautydamt);
    w.tracer?.reset();
  }, [prefs.beautydenoise, prefs.beautydamt]);
  // New limits while tracing: the samples start over under them (a higher
  // sample limit alone lets the tracing go on).
  useEffect(() => {
    const t = world.current?.tracer;
    if (!t || (t.bounces === prefs.beautybounces && t.minSamples === prefs.beautymin)) return;
    t.bounces = prefs.beautybounces;
    t.minSamples = prefs.beautymin;
    t.reset();
  }, [prefs.beautybounces, prefs.beautymin]);

  // Soft boxes: two area lights beside the model, over the environment.
  useEffect(() => {
    const w = world.current;
    if (!w || !prefs.softbox) return;
    let gone = false;
    let group: THREE.Group | null = null;
    void import("three/examples/jsm/lights/RectAreaLightUniformsLib.js").then((m) => {
      if (gone) return;
      m.RectAreaLightUniformsLib.init();
      group = new THREE.Group();
      group.name = "stage-softboxes";
      for (const [at, intensity] of SOFTBOXES) {
        const l = new THREE.RectAreaLight(0xffffff, intensity, 1, 1);
        l.userData.at = at;
        group.add(l);
      }
      w.softboxes = group;
      w.scene.add(group);
      w.ground();
      if (w.tracer) {
        w.tracer.setScene(w.scene, w.camera);
        w.tracer.reset();
      }
      w.draw();
    });
    return () => {
      gone = true;
      if (!group) return;
      w.scene.remove(group);
      for (const l of group.children as THREE.RectAreaLight[]) l.dispose();
      if (w.softboxes === group) w.softboxes = null;
      if (w.tracer) {
        w.tracer.setScene(w.scene, w.camera);
        w.tracer.reset();
      }
      w.draw();
    };
  }, [prefs.softbox]);

  useEffect(() => {
    const w = world.current;
    if (!w || w.sharpen === prefs.crisp) return;
    w.sharpen = prefs.crisp;
    w.draw();
  }, [prefs.crisp, phase.state]);
  const fx = useStageEffects(world, prefs);
  useReflectiveFloor(world, prefs.floor && prefs.floorreflect && chrome !== "bare");

  // Animation playback, reporting its state at most every 66 ms.
  useEffect(() => {
    const w = world.current;
    if (!w?.mixer || !playing || !clips.length) return;
    const action = w.mixer.clipAction(clips[0]);
    action.play();
    w.playing = true;
    w.crisp.stop();
    let raf = 0;
    let last = performance.now();
    let reported = 0;
    const tick = (now: number) => {
      w.mixer!.update((now - last) / 1000);
      last = now;
      w.render();
      if (now - reported >= ANIM_REPORT_MS) {
        reported = now;
        const t = action.time;
        propsRef.current.animation?.onState?.({ clip: 0, t, frame: Math.round(t * fps.current), fps: fps.current, playing: true });
      }
      raf = requestAnimationFrame(tick);
    };
    raf = requestAnimationFrame(tick);
    return () => {
      cancelAnimationFrame(raf);
      action.paused = true;
      w.playing = false;
      w.draw();
    };
  }, [playing, clips]);

  const bake = useCallback(async () => {
    const w = world.current;
    const p = propsRef.current;
    const meta = p.meta as { id?: string } | undefined;
    if (!w || !p.source?.bakePreview || !meta?.id) return;
    try {
      // The thumbnail stays cheap: drawn without the post effects, and the
      // view drawn again as it was once it is taken.
      if (!w.tracer) requestAnimationFrame(() => w.draw());
      const png = withLit.current(() => {
        w.renderer.render(w.scene, w.camera);
        return bakeCanvas(w.renderer.domElement, (width, height) => Object.assign(document.createElement("canvas"), { width, height }) as BakeTarget);
      });
      if (png === null) return;
      const meshes: StageMesh[] = meshesOf(w.model).map((m) => ({
        vertexCount: m.geometry.userData.sourceVertexCount ?? m.geometry.getAttribute("position")?.count ?? 0,
        indexCount: m.geometry.getIndex()?.count ?? null,
        instanceCount: (m as THREE.InstancedMesh).isInstancedMesh ? (m as THREE.InstancedMesh).count : 1,
      }));
      const box = new THREE.Box3().setFromObject(w.model);
      const bounds = box.isEmpty() ? null : { min: box.min.toArray() as [number, number, number], max: box.max.toArray() as [number, number, number] };
      await p.source.bakePreview(meta.id, png, meshStats(meshes, bounds));
    } catch {
      // A failed bake leaves the stored thumbnail as it was.
    }
  }, []);

  const editing = useSlotEditing(props);
  const dressing = useSlotDressing({
    world,
    loaded: phase.state === "ready" ? phase : null,
    modelKey,
    props,
    bindings: editing.bindings,
    materials: editing.materials,
    channel,
    flipY: props.kind === "material" || (format.current !== "gltf" && format.current !== "glb"),
    onSettled: () => {
      if (!bakeDue.current) return;
      bakeDue.current = false;
      requestAnimationFrame(() => void bake());
    },
  });
  withLit.current = dressing.withLit;
  useEffect(() => {
    const w = world.current;
    if (!w) return;
    w.unlit = channel !== "lit";
    w.draw();
  }, [channel]);
  const chooseChannel = (c: string) => {
    props.onViewChannelChange?.(c);
    if (props.viewChannel === undefined) setOwnChannel(c);
  };

  // A still is drawn at its own size, not scaled from the view: the drawing
  // buffer becomes px × px for it, the camera sees the square at the
  // centre of the view, and edge lines keep their share of the picture.
  // Through the post effects when they are on; with Beauty on, the tracer
  // samples the still's size up to the sample limit first.
  const [stillBusy, setStillBusy] = useState<string | null>(null);
  const still = useCallback(
    async (label: string, px: number) => {
      const w = world.current;
      const el = host.current;
      if (!w || !el) return;
      const { renderer, camera } = w;
      const ratio = renderer.getPixelRatio();
      const cw = Math.max(1, el.clientWidth);
      const ch = Math.max(1, el.clientHeight);
      const side = Math.min(cw, ch);
      const lines: [{ linewidth: number }, number][] = [];
      w.edges.traverse((o) => {
        const m = (o as THREE.Mesh).material as unknown as { isLineMaterial?: boolean; linewidth: number } | undefined;
        if (m?.isLineMaterial) lines.push([m, m.linewidth]);
      });
      const atStill = () => {
        w.crisp.stop();
        renderer.setPixelRatio(1);
        renderer.setSize(px, px, false);
        camera.setViewOffset(cw, ch, (cw - side) / 2, (ch - side) / 2, side, side);
        w.fx?.setSize(px, px);
        for (const [m, width] of lines) m.linewidth = (width / ratio) * (px / side);
      };
      const back = () => {
        camera.clearViewOffset();
        renderer.setPixelRatio(ratio);
        renderer.setSize(cw, ch, false);
        w.fx?.setSize(cw, ch);
        for (const [m, width] of lines) m.linewidth = width;
      };
      // The GPU may give a smaller drawing buffer than asked for; the still
      // is then that size, and the person is told so.
      let drawn = [px, px];
      const measure = () => {
        const gl = renderer.getContext();
        drawn = [gl.drawingBufferWidth, gl.drawingBufferHeight];
      };
      setStillBusy(label);
      let image: string | null = null;
      try {
        const tracer = w.tracer;
        if (tracer) {
          atStill();
          measure();
          tracer.updateCamera();
          tracer.reset();
          // Beauty's own loop samples the still; it is taken at the limit.
          while (w.tracer === tracer && tracer.samples < prefsRef.current.beautymax) {
            await new Promise((ok) => setTimeout(ok, 50));
          }
          if (w.tracer === tracer) image = renderer.domElement.toDataURL("image/png");
          back();
          if (w.tracer === tracer) {
            tracer.updateCamera();
            tracer.reset();
          } else w.render();
        } else {
          atStill();
          measure();
          try {
            w.render();
            image = renderer.domElement.toDataURL("image/png");
          } finally {
            back();
            // Drawn again at once, so the view never shows an empty buffer.
            w.render();
            w.draw();
          }
        }
      } finally {
        setStillBusy(null);
      }
      const take = propsRef.current.onCaptureRender;
      if (image === null || !take) return;
      try {
        take(image, label);
      } catch (e) {
        say(`Could not keep the ${label} still: ${e instanceof Error ? e.message : String(e)}`);
        return;
      }
      say(drawn[0] < px || drawn[1] < px ? `Rendered ${label} still at ${drawn[0]} × ${drawn[1]} pixels, the largest this GPU draws` : `Rendered ${label} still`);
    },
    [say],
  );

  const pose = (): CameraPose | null => {
    const w = world.current;
    if (!w) return null;
    return { position: w.camera.position.toArray() as CameraPose["position"], target: w.controls.target.toArray() as CameraPose["target"], fovDeg: STAGE_FOV };
  };

  // Review pins on the model: those of items seen from a 3D view, and the
  // draft's, kept over their points as the view moves.
  const [pinTool, setPinTool] = useState(false);
  const [note, setNote] = useState("");
  const pinLayer = useRef<HTMLDivElement>(null);
  const items = useMemo(
    () => (props.review ? reviewItems(props.review.annotations as Annotation[], props.review.comments as Comment[], props.review.resolutions as Resolutions) : []),
    [props.review?.annotations, props.review?.comments, props.review?.resolutions],
  );
  const pins3d = useMemo(() => {
    const out: { key: string; label: string; color: string; pos: number[] }[] = [];
    for (const it of items) {
      if (!it.view || !validPose(it.view)) continue;
      for (const p of it.pins) if (p.pos.length === 3) out.push({ key: p.id, label: String(p.num), color: it.resolved ? RESOLVED_COLOR : (p.color ?? DEFAULT_PEN.color), pos: p.pos });
    }
    for (const m of props.draft?.marks ?? []) if (m.kind === "pin" && m.pos?.length === 3) out.push({ key: m.id, label: "+", color: String(m.color ?? DEFAULT_PEN.color), pos: m.pos });
    return out;
  }, [items, props.draft?.marks]);
  useEffect(() => {
    const w = world.current;
    if (!w) return;
    w.place = () => {
      const layer = pinLayer.current;
      if (!layer) return;
      const cw = layer.clientWidth;
      const ch = layer.clientHeight;
      const v = new THREE.Vector3();
      for (const el of Array.from(layer.children) as HTMLElement[]) {
        const p = (el.dataset.at ?? "").split(",").map(Number);
        v.set(p[0], p[1], p[2]).project(w.camera);
        const behind = v.z > 1;
        el.style.display = behind ? "none" : "";
        el.style.transform = `translate(${((v.x + 1) / 2) * cw}px, ${((1 - v.y) / 2) * ch}px) translate(-50%, -100%)`;
      }
    };
    w.place();
  }, [pins3d]);
  const press = useRef<[number, number] | null>(null);
  const onDown = (e: React.PointerEvent) => {
    press.current = [e.clientX, e.clientY];
  };
  const onUp = (e: React.PointerEvent) => {
    const w = world.current;
    const start = press.current;
    press.current = null;
    const d = props.draft;
    if (!w || !d || !pinTool || !start || Math.hypot(e.clientX - start[0], e.clientY - start[1]) > CLICK_SLOP_PX) return;
    const r = w.renderer.domElement.getBoundingClientRect();
    const ndc = new THREE.Vector2(((e.clientX - r.left) / r.width) * 2 - 1, -((e.clientY - r.top) / r.height) * 2 + 1);
    const ray = new THREE.Raycaster();
    ray.setFromCamera(ndc, w.camera);
    const hit = ray.intersectObject(w.model, true)[0];
    if (!hit) return;
    if (d.count === 0) d.setAnchor({ pose: pose(), canvas: { w: Math.round(r.width), h: Math.round(r.height) }, t: 0 });
    d.add({ id: typeof crypto !== "undefined" && crypto.randomUUID ? crypto.randomUUID() : `pin_${Date.now().toString(36)}`, kind: "pin", pos: hit.point.toArray(), color: DEFAULT_PEN.color, note: "" });
  };

  const chooseEnv = (id: string) => {
    if (props.onEnvChange) props.onEnvChange(id);
    if (props.env === undefined) setOwnEnv(id);
    setPref("env", id);
  };

  return (
    <div className={`kit-stage kit-stage--${chrome}`} data-stage-state={phase.state} data-beauty={beauty} data-beauty-samples={samples} data-beauty-error={beautyError ?? undefined} data-env={shownEnv} data-channel={channel} data-fx={fx}>
      <div ref={host} className="kit-stage__view" onPointerDown={onDown} onPointerUp={onUp} data-tool={pinTool ? "pin" : "select"}>
        <div ref={pinLayer} className="kit-stage__pins">
          {pins3d.map((p) => (
            <span key={p.key} className="kit-stage__pin" data-pin={p.label} data-at={p.pos.join(",")} style={{ background: p.color }}>
              {p.label}
            </span>
          ))}
        </div>
      </div>
      {phase.state === "loading" ? <div className="kit-stage__status">Loading model…</div> : null}
      {phase.state === "error" ? (
        <div className="kit-stage__status kit-stage__status--error" role="alert">
          Could not load: {phase.reason}
        </div>
      ) : null}
      {beauty === "building" ? <div className="kit-stage__status">Building ray tracer…</div> : null}
      {stillBusy && beauty === "on" ? (
        <div className="kit-stage__status" role="status">
          Rendering {stillBusy} still…
        </div>
      ) : null}
      {/* Over the view, not in the bar: a bar that wrapped anew would resize
          the view and start the samples over. */}
      {beauty === "on" ? <div className="kit-stage__samples">{samples} samples</div> : null}
      {beauty === "unavailable" ? <div className="kit-stage__status" role="status">Beauty unavailable — this GPU/WebView lacks the required WebGL2 float support</div> : null}
      {beauty === "on" && clips.length ? <div className="kit-stage__note">Playback is paused while Beauty is on</div> : null}
      {dressing.missing.length ? (
        <div className="kit-stage__note kit-stage__note--missing" role="status">
          No matching texture set found for this material.
        </div>
      ) : null}
      {editorOpen && chrome !== "bare" ? <MaterialEditor slots={dressing.slots} library={dressing.library} plans={dressing.plans} failed={dressing.failed} editing={editing} onClose={() => setEditorOpen(false)} /> : null}
      {notice ? (
        <div className="kit-stage__notice" role="status">
          {notice}
        </div>
      ) : null}
      {chrome === "bare" ? null : (
        <div className="kit-stage__bar" role="toolbar" aria-label="Viewer">
          <label>
            Shading{" "}
            <select aria-label="Shading" value={shading} onChange={(e) => setShading(e.target.value as Shading)}>
              <option value="shaded">Shaded</option>
              <option value="wireframe">Wireframe</option>
              <option value="edges">Edges</option>
            </select>
          </label>
          <label>
            Light{" "}
            <select aria-label="Environment" value={env} onChange={(e) => chooseEnv(e.target.value)}>
              {listStageEnvironments().map((id) => (
                <option key={id} value={id}>
                  {hdriEntry(id)?.name ?? id}
                </option>
              ))}
            </select>
          </label>
          <label>
            Channel{" "}
            <select aria-label="Channel" value={channel} onChange={(e) => chooseChannel(e.target.value)}>
              {VIEW_CHANNELS.map((c) => (
                <option key={c} value={c}>
                  {CHANNEL_LABELS[c]}
                </option>
              ))}
            </select>
          </label>
          <button type="button" onClick={() => world.current?.frame()}>
            Frame
          </button>
          <EffectsPanel prefs={prefs} setPref={setPref} chrome={chrome} />
          <RenderPanel prefs={prefs} setPref={setPref} />
          <button type="button" aria-pressed={editorOpen} disabled={phase.state !== "ready"} onClick={() => setEditorOpen((v) => !v)}>
            Materials
          </button>
          <button
            type="button"
            aria-pressed={beauty === "on" || beauty === "building"}
            disabled={floatOk === false}
            title={floatOk === false ? "Beauty unavailable — this GPU/WebView lacks the required WebGL2 float support" : undefined}
            onClick={() => setBeauty((b) => (b === "off" || b === "unavailable" ? "building" : "off"))}
          >
            Beauty
          </button>
          {clips.length ? (
            <button type="button" disabled={beauty === "on"} onClick={() => setPlaying((v) => !v)}>
              {playing ? "Pause" : "Play"}
            </button>
          ) : null}
          {/* Stills only where the caller takes them. */}
          {(props.onCaptureRender ? STILL_SIZES : []).map((s) => (
            <button key={s.label} type="button" onClick={() => void still(s.label, s.px)} disabled={phase.state !== "ready" || stillBusy !== null}>
              Render {s.label}
            </button>
          ))}
          {props.draft ? (
            <>
              <button type="button" aria-pressed={pinTool} title="Pin a comment to a spot" onClick={() => setPinTool((v) => !v)}>
                Pin
              </button>
              <input aria-label="Note" value={note} placeholder="Write a note…" onChange={(e) => setNote(e.target.value)} />
              <button
                type="button"
                disabled={!props.draft.count && !note.trim()}
                onClick={() => {
                  if (props.draft?.post({ note })) setNote("");
                }}
              >
                Post
              </button>
            </>
          ) : null}
          {props.source?.canBake && (props.meta as { id?: string } | undefined)?.id ? (
            <button type="button" onClick={() => void bake()} disabled={phase.state !== "ready"}>
              Re-bake thumbnail
            </button>
          ) : null}
        </div>
      )}
    </div>
  );
}
