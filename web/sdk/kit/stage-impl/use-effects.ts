// The viewer's hooks for its post effects and reflective floor. The effect
// chain's code is fetched the first time post effects are on; until it has
// arrived, and whenever they are off, the stage draws straight to the
// canvas.
import { useEffect, useRef, useState, type RefObject } from "react";
import type * as THREE from "three";
import type { ViewerPrefs } from "../stage-rules";
import type { StageEffects } from "./effects";
import { createFloor, type StageFloor } from "./floor";

export interface EffectsWorld {
  renderer: THREE.WebGLRenderer;
  scene: THREE.Scene;
  camera: THREE.PerspectiveCamera;
  controls: { target: THREE.Vector3 };
  model: THREE.Object3D;
  fx: StageEffects | null;
  floor: StageFloor | null;
  tracer: { setScene(scene: THREE.Scene, camera: THREE.Camera): unknown; reset(): void } | null;
  draw(): void;
  modelBox(): THREE.Box3;
  lift: number;
}

export type FxState = "off" | "loading" | "on" | "unavailable";

let chain: Promise<typeof import("./effects")> | null = null;
const loadChain = () => (chain ??= import("./effects"));

// Half-float targets carry the scene's light past 1 into bloom and tone
// mapping; without them the chain is not built.
function canChain(renderer: THREE.WebGLRenderer): boolean {
  return renderer.extensions.has("EXT_color_buffer_half_float") || renderer.extensions.has("EXT_color_buffer_float");
}

export function useStageEffects(world: RefObject<EffectsWorld | null>, prefs: ViewerPrefs): FxState {
  const [state, setState] = useState<FxState>(prefs.fx ? "loading" : "off");
  const latest = useRef(prefs);
  latest.current = prefs;
  useEffect(() => {
    const w = world.current;
    if (!w) return;
    if (!prefs.fx) {
      w.fx?.dispose();
      w.fx = null;
      setState("off");
      w.draw();
      return;
    }
    if (!canChain(w.renderer)) {
      setState("unavailable");
      return;
    }
    let gone = false;
    setState((s) => (s === "on" && w.fx ? s : "loading"));
    loadChain()
      .then(async (m) => {
        if (gone || world.current !== w) return;
        if (!w.fx) {
          const fx = m.createEffects(w.renderer, w.scene, w.camera, w.model, w.controls.target);
          fx.configure(latest.current);
          // Until its programs are built the stage draws without it.
          try {
            await fx.warm();
          } catch {
            // Its first frame builds what is missing.
          }
          if (gone || world.current !== w) {
            fx.dispose();
            return;
          }
          w.fx = fx;
        }
        setState("on");
        w.draw();
      })
      .catch((e) => {
        console.error("stage: post effects unavailable", e);
        if (!gone) setState("unavailable");
      });
    return () => {
      gone = true;
    };
  }, [prefs.fx]);

  // Switches and strengths, on a chain already built or about to be.
  useEffect(() => {
    const w = world.current;
    if (!w?.fx) return;
    w.fx.configure(prefs);
    w.draw();
  }, [state, prefs.aoon, prefs.ao, prefs.dof, prefs.dofstr, prefs.bloomon, prefs.bloomamt, prefs.aa]);

  useEffect(() => {
    const w = world.current;
    return () => {
      w?.fx?.dispose();
      if (w) w.fx = null;
    };
  }, []);
  return state;
}

// The reflective floor replaces the plain one: shown when the floor is on
// and reflective, never on a bare stage.
export function useReflectiveFloor(world: RefObject<EffectsWorld | null>, want: boolean) {
  useEffect(() => {
    const w = world.current;
    if (!w || !want) return;
    const floor = createFloor(w.renderer);
    floor.fit(w.modelBox(), w.lift);
    floor.setTracing(!!w.tracer);
    w.scene.add(floor.object);
    w.floor = floor;
    if (w.tracer) {
      w.tracer.setScene(w.scene, w.camera);
      w.tracer.reset();
    }
    w.draw();
    return () => {
      w.scene.remove(floor.object);
      floor.dispose();
      if (w.floor === floor) w.floor = null;
      if (w.tracer) {
        w.tracer.setScene(w.scene, w.camera);
        w.tracer.reset();
      }
      w.draw();
    };
  }, [want]);
}
