// The 3D stage's look in Chromium on SwiftShader's WebGL 2: tone mapping
// once with or without the post effects, the reflective and plain floors,
// models without normals drawn lit, the wireframe of a smooth mesh, the
// floor, soft box and eye height preferences, and crisp stills. (In a file
// of its own so that it runs beside the other stage tests.)
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { b64, bareGltf, bareObj, bareStl, plainPage, shots } from "../harness/stage-page";
import { startWebSide, type WebSide } from "../harness/web-page";

// SwiftShader draws on the CPU, slowly on a machine busy with the rest of
// the suite.
vi.setConfig({ testTimeout: 180_000 });

let web: WebSide;
beforeAll(async () => {
  web = await startWebSide({ webgl: true, timeout: 90_000 });
});
afterAll(async () => {
  await web?.close();
});

// One page for the look checks: each mounts a fresh stage with the given
// viewer preferences, and takes its pictures in the page.
describe("the stage's post effects and reflective floor", () => {
  let page: Page;
  beforeAll(async () => {
    page = await plainPage(web);
    await page.evaluate(() => {
      const w = window as any;
      w.shots = {};
      w.mountStage = (props: Record<string, unknown>, prefs: Record<string, string>, size: [number, number]) => {
        const sdk = w.TovelSDK;
        w.stageRoot?.unmount();
        document.getElementById("look")?.remove();
        for (const k of Object.keys(localStorage)) if (k.startsWith("vault.viewer.")) localStorage.removeItem(k);
        // Pictures compared pixel for pixel are plain frames, unless a
        // test asks for crisp stills.
        for (const [k, v] of Object.entries({ crisp: "0", ...prefs })) localStorage.setItem(`vault.viewer.${k}`, v);
        const host = document.createElement("div");
        host.id = "look";
        host.style.cssText = `width:${size[0]}px;height:${size[1]}px`;
        document.body.prepend(host);
        w.stageRoot = sdk.reactDomClient.createRoot(host);
        const p = { ...props };
        if (typeof p.model === "string") p.model = Uint8Array.from(atob(p.model), (c) => c.charCodeAt(0));
        w.stageRoot.render(sdk.react.createElement(sdk.ui.Stage, p));
      };
      // The canvas as it is now, kept under a name.
      w.shoot = (name: string) => {
        const canvas = document.querySelector("#look canvas") as HTMLCanvasElement;
        const c = document.createElement("canvas");
        c.width = canvas.width;
        c.height = canvas.height;
        const g = c.getContext("2d")!;
        g.drawImage(canvas, 0, 0);
        w.shots[name] = g.getImageData(0, 0, c.width, c.height);
      };
      // Two pictures compared: the largest and the mean difference of a
      // channel, and the share of pixels that differ by more than 8; over
      // the rows from `top` (a fraction) down.
      w.compare = (a: string, b: string, top = 0) => {
        const x = w.shots[a] as ImageData;
        const y = w.shots[b] as ImageData;
        let max = 0;
        let sum = 0;
        let changed = 0;
        const from = Math.floor(top * x.height) * x.width * 4;
        for (let i = from; i < x.data.length; i += 4) {
          let px = 0;
          for (let k = 0; k < 4; k++) {
            const d = Math.abs(x.data[i + k] - y.data[i + k]);
            max = Math.max(max, d);
            sum += d;
            px = Math.max(px, d);
          }
          if (px > 8) changed++;
        }
        const n = (x.data.length - from) / 4;
        return { max, mean: sum / (n * 4), changed: changed / n };
      };
      // What a picture holds: the share of drawn (opaque) pixels, their
      // mean brightness, the colour at the centre, how far the pixels
      // within 3 of the centre stray from it, and the colour 30% down.
      w.stats = (name: string) => {
        const d = w.shots[name] as ImageData;
        let drawn = 0;
        let light = 0;
        for (let i = 0; i < d.data.length; i += 4) {
          if (d.data[i + 3] < 250) continue;
          drawn++;
          light += (d.data[i] + d.data[i + 1] + d.data[i + 2]) / 3;
        }
        const at = (x: number, y: number) => Array.from(d.data.slice((y * d.width + x) * 4, (y * d.width + x) * 4 + 4));
        const cx = d.width >> 1;
        const cy = d.height >> 1;
        const centre = at(cx, cy);
        let stray = 0;
        for (let y = cy - 3; y <= cy + 3; y++) for (let x = cx - 3; x <= cx + 3; x++) stray = Math.max(stray, ...at(x, y).map((v, k) => Math.abs(v - centre[k])));
        const top = at(cx, Math.floor(d.height * 0.3));
        return { drawn: drawn / (d.width * d.height), light: drawn ? light / drawn : 0, centre, stray, top };
      };
      w.frames = (n = 2) => new Promise<void>((ok) => {
        const step = (left: number) => (left ? requestAnimationFrame(() => step(left - 1)) : ok());
        step(n);
      });
    });
  });
  afterAll(async () => {
    await page?.close();
  });

  const mount = async (props: Record<string, unknown>, prefs: Record<string, string>, size: [number, number] = [280, 240]) => {
    await page.evaluate(({ props, prefs, size }) => (window as any).mountStage(props, prefs, size), { props, prefs, size });
    await page.locator('#look .kit-stage[data-stage-state="ready"]').waitFor();
  };
  const fxState = () => page.locator("#look .kit-stage").getAttribute("data-fx");
  const shoot = async (name: string) => {
    await page.evaluate(() => (window as any).frames());
    await page.evaluate((n) => (window as any).shoot(n), name);
  };
  const stats = (name: string): Promise<{ drawn: number; light: number; centre: number[]; stray: number; top: number[] }> => page.evaluate((n) => (window as any).stats(n), name);
  const compare = (a: string, b: string, top = 0): Promise<{ max: number; mean: number; changed: number }> => page.evaluate(({ a, b, top }) => (window as any).compare(a, b, top), { a, b, top });
  const effects = () => page.locator("#look").getByRole("group", { name: "Effects", exact: true });
  const openEffects = async () => {
    await page.locator("#look summary", { hasText: "Effects" }).click();
    await effects().waitFor();
  };
  // The stage alone, its panel closed.
  const picture = async (name: string) => {
    if (await effects().isVisible()) await page.locator("#look summary", { hasText: "Effects" }).click();
    await page.locator("#look").screenshot({ path: join(shots, name) });
  };

  it("tone-maps once with or without the chain, honours each switch, and draws differently with the effects on", async () => {
    // Every effect off: the chain is then the scene and its tone mapping.
    // A non-default curve and exposure show a second application at once.
    await mount({ kind: "material", chrome: "dock" }, { fx: "0", aoon: "0", dof: "0", bloomon: "0", aa: "0", grid: "0", tonemap: "punchy", exposure: "1.6" });
    expect(await fxState()).toBe("off");
    await shoot("plain");
    await openEffects();
    await effects().getByLabel("Post effects").check();
    await expect.poll(fxState).toBe("on");
    await shoot("chain");
    const same = await compare("plain", "chain");
    const centre = await page.evaluate(() => {
      const s = (window as any).shots;
      const at = (d: ImageData) => Array.from(d.data.slice(((d.height >> 1) * d.width + (d.width >> 1)) * 4, ((d.height >> 1) * d.width + (d.width >> 1)) * 4 + 4));
      return { plain: at(s.plain), chain: at(s.chain) };
    });
    // The sphere's grey, where the plain view and the chain agree.
    expect(centre.plain[0], JSON.stringify(centre)).toBeGreaterThan(60);
    expect(centre.plain[0]).toBeLessThan(250);
    for (let k = 0; k < 4; k++) expect(Math.abs(centre.plain[k] - centre.chain[k]), JSON.stringify(centre)).toBeLessThanOrEqual(2);
    // Only the silhouette's edge smoothing may differ.
    expect(same.mean, JSON.stringify(same)).toBeLessThan(1);
    expect(same.changed).toBeLessThan(0.02);

    // One switch at a time: bloom on changes the picture, and off again
    // gives the chain's picture back.
    await effects().getByLabel("Bloom", { exact: true }).check();
    await expect.poll(async () => (await shoot("bloom"), (await compare("chain", "bloom")).changed)).toBeGreaterThan(0.02);
    expect(await page.evaluate(() => localStorage.getItem("vault.viewer.bloomon"))).toBe("1");
    await effects().getByLabel("Bloom", { exact: true }).uncheck();
    await expect.poll(async () => (await shoot("again"), (await compare("chain", "again")).max)).toBeLessThanOrEqual(1);

    // The stored defaults: every effect on (the far grid blurs). The
    // backdrop still shows through above the horizon.
    await mount({ kind: "model", model: b64("cube.glb"), ext: "glb", chrome: "dock" }, { fx: "0" });
    await shoot("cube-plain");
    await mount({ kind: "model", model: b64("cube.glb"), ext: "glb", chrome: "dock" }, {});
    await expect.poll(fxState).toBe("on");
    await shoot("cube-fx");
    expect((await compare("cube-plain", "cube-fx")).changed).toBeGreaterThan(0.02);
    const corners = await page.evaluate(() => ["cube-plain", "cube-fx"].map((n) => (window as any).shots[n].data[3]));
    expect(corners).toEqual([0, 0]);
    await picture("stage-effects.png");
  });

  it("draws the reflective floor under the model when asked, the same through the chain as without it", async () => {
    const cube = { kind: "model", model: b64("cube.glb"), ext: "glb", chrome: "dock" };
    for (const fx of ["0", "1"]) {
      await mount(cube, { fx, aoon: "0", dof: "0", bloomon: "0", aa: "0", grid: "0" });
      if (fx === "1") await expect.poll(fxState).toBe("on");
      await shoot(`floor-none-${fx}`);
      await openEffects();
      await effects().getByLabel("Reflective floor").check();
      expect(await page.evaluate(() => localStorage.getItem("vault.viewer.floorreflect"))).toBe("1");
      // The cube's reflection lies below it, in the lower part of the view.
      await expect.poll(async () => (await shoot(`floor-${fx}`), (await compare(`floor-none-${fx}`, `floor-${fx}`, 0.6)).changed)).toBeGreaterThan(0.03);
      await picture(`stage-floor-fx${fx}.png`);
    }
    // The half-covered floor keeps its light through the chain: tone
    // mapping works on the reflection, not on it weighted by its coverage.
    const floor = await compare("floor-0", "floor-1", 0.6);
    expect(floor.mean, JSON.stringify(floor)).toBeLessThan(1);
    expect(floor.changed).toBeLessThan(0.02);
    // A bare stage has no floor.
    await mount({ ...cube, chrome: "bare" }, { fx: "0", floorreflect: "0" });
    await shoot("bare-none");
    await mount({ ...cube, chrome: "bare" }, { fx: "0", floorreflect: "1" });
    await shoot("bare-floor");
    expect((await compare("bare-none", "bare-floor")).max).toBe(0);
  });

  it("lights models that come without normals: a glTF gets flat ones, as do an STL with blank facet normals and an OBJ without any", async () => {
    for (const [name, ext, data] of [
      ["gltf", "gltf", bareGltf],
      ["stl", "stl", bareStl],
      ["obj", "obj", bareObj],
    ] as const) {
      for (const fx of ["0", "1"]) {
        await mount({ kind: "model", model: data.toString("base64"), ext, chrome: "bare" }, { fx });
        if (fx === "1") await expect.poll(fxState).toBe("on");
        await shoot(`bare-${name}-${fx}`);
        const got = await stats(`bare-${name}-${fx}`);
        const seen = `${name} fx ${fx}: ${JSON.stringify(got)}`;
        expect(got.drawn, seen).toBeGreaterThan(0.05);
        expect(got.light, seen).toBeGreaterThan(50);
        // One flat face fills the middle of the view, and the top face is
        // lit differently.
        expect(got.stray, seen).toBeLessThanOrEqual(6);
        const sum = (c: number[]) => c[0] + c[1] + c[2];
        expect(Math.abs(sum(got.top) - sum(got.centre)), seen).toBeGreaterThan(30);
        if (name === "gltf") expect(got.centre[1], seen).toBeGreaterThan(got.centre[0] + 30);
      }
      await picture(`stage-no-normals-${name}.png`);
    }
  });

  it("draws the wireframe of the smooth default sphere as its rings and meridians, with or without the effects", async () => {
    for (const fx of ["0", "1"]) {
      await mount({ kind: "material", chrome: "dock" }, { fx, grid: "0" });
      if (fx === "1") await expect.poll(fxState).toBe("on");
      await page.locator("#look").getByLabel("Shading").selectOption("wireframe");
      // The lines' blue ("#3b82f6") over much of the sphere's disc.
      const blue = async () => {
        await shoot(`wire-${fx}`);
        return page.evaluate((n) => {
          const d = (window as any).shots[n] as ImageData;
          let hit = 0;
          for (let i = 0; i < d.data.length; i += 4) if (d.data[i + 3] > 100 && d.data[i + 2] > d.data[i] + 60) hit++;
          return hit / (d.width * d.height);
        }, `wire-${fx}`);
      };
      await expect.poll(blue).toBeGreaterThan(0.03);
      await picture(`stage-wireframe-fx${fx}.png`);
    }
  });

  it("draws the plain floor when the reflective one is off, and follows the floor, soft box and floor height preferences", async () => {
    const cube = { kind: "model", model: b64("cube.glb"), ext: "glb", chrome: "dock" };
    const base = { fx: "0", grid: "0" };
    await mount(cube, { ...base, floor: "0" });
    await shoot("no-floor");
    await mount(cube, base);
    await shoot("studio-floor");
    // Each against the studio floor at its own height, without soft boxes:
    // which rows must change (from a fraction of the height down).
    for (const [name, prefs, top] of [
      ["no floor", { floor: "0" }, 0.6],
      ["sci-fi floor", { floorprop: "TT_Scifi.fbx" }, 0.6],
      ["floor lowered", { floorheight: "-1" }, 0.6],
      ["soft boxes", { softbox: "1" }, 0],
    ] as const) {
      await mount(cube, { ...base, ...prefs });
      await expect.poll(async () => (await shoot(name), (await compare("studio-floor", name, top)).changed), { message: name }).toBeGreaterThan(0.02);
    }
    await picture("stage-softboxes.png");
    // An unknown floor model is the studio floor.
    await mount(cube, { ...base, floorprop: "Elsewhere.fbx" });
    await shoot("unknown-floor");
    expect((await compare("studio-floor", "unknown-floor")).max).toBeLessThanOrEqual(1);
  });

  it("raises and lowers the background image by the eye height, and never moves the model", async () => {
    const sphere = { kind: "material", chrome: "dock" };
    const base = { fx: "0", grid: "0", floor: "0", envbg: "1", env: "sunset" };
    await mount(sphere, base);
    await shoot("eye-level");
    for (const h of ["0.3", "-0.3"]) {
      await mount(sphere, { ...base, eyeheight: h });
      await expect.poll(async () => (await shoot(`eye ${h}`), (await compare("eye-level", `eye ${h}`)).changed), { message: h }).toBeGreaterThan(0.05);
      // The sphere at the centre is lit by the same environment.
      expect((await stats(`eye ${h}`)).centre).toEqual((await stats("eye-level")).centre);
    }
    // Out of range is the default.
    await mount(sphere, { ...base, eyeheight: "0.5" });
    await shoot("eye out of range");
    expect((await compare("eye-level", "eye out of range")).max).toBeLessThanOrEqual(1);
  });

  it("refines a still view's edges to many levels of coverage when crisp, and leaves the plain frame when not", async () => {
    const cube = { kind: "model", model: b64("cube.glb"), ext: "glb", chrome: "bare" };
    const base = { fx: "0", grid: "0", floor: "0" };
    // How many partial coverages the edges show: multisampling alone gives
    // a handful of steps.
    const levels = () =>
      page.evaluate(() => {
        const d = (window as any).shots.edges as ImageData;
        const seen = new Set<number>();
        for (let i = 3; i < d.data.length; i += 4) if (d.data[i] > 0 && d.data[i] < 255) seen.add(d.data[i]);
        return seen.size;
      });
    await mount(cube, { ...base, crisp: "0" });
    await shoot("edges");
    const plain = await levels();
    expect(plain).toBeLessThanOrEqual(8);
    await mount(cube, { ...base, crisp: "1" });
    await expect.poll(async () => (await shoot("edges"), await levels())).toBeGreaterThan(2 * plain + 8);
  });
});

// A text FBX with one triangle sliding along x for 2 seconds, its global
// settings naming time mode `mode` (11 is 24 frames a second, 0 the
// application's default, which names no rate).
const slidingFbx = (mode: number) => `; FBX 7.4.0 project file
FBXHeaderExtension:  {
	FBXHeaderVersion: 1003
	FBXVersion: 7400
}
GlobalSettings:  {
	Version: 1000
	Properties70:  {
		P: "TimeMode", "enum", "", "",${mode}
	}
}
Objects:  {
	Geometry: 1000, "Geometry::tri", "Mesh" {
		Vertices: *9 {
			a: 0,0,0,1,0,0,0,1,0
		}
		PolygonVertexIndex: *3 {
			a: 0,1,-3
		}
		GeometryVersion: 124
	}
	Model: 2000, "Model::tri", "Mesh" {
		Version: 232
		Properties70:  {
		}
	}
	AnimationStack: 3000, "AnimStack::slide", "" {
		Properties70:  {
			P: "LocalStop", "KTime", "Time", "",92372316000
		}
	}
	AnimationLayer: 4000, "AnimLayer::BaseLayer", "" {
	}
	AnimationCurveNode: 5000, "AnimCurveNode::T", "" {
		Properties70:  {
			P: "d|X", "Number", "", "A",0
			P: "d|Y", "Number", "", "A",0
			P: "d|Z", "Number", "", "A",0
		}
	}
	AnimationCurve: 6000, "AnimCurve::", "" {
		Default: 0
		KeyVer: 4008
		KeyTime: *2 {
			a: 0,92372316000
		}
		KeyValueFloat: *2 {
			a: 0,1
		}
	}
}
Connections:  {
	C: "OO",2000,0
	C: "OO",1000,2000
	C: "OO",4000,3000
	C: "OO",5000,4000
	C: "OP",5000,2000, "Lcl Translation"
	C: "OP",6000,5000, "d|X"
}
`;

describe("the stage's stills and its viewer preferences", () => {
  let page: Page;
  beforeAll(async () => {
    page = await plainPage(web);
  });
  afterAll(async () => {
    await page?.close();
  });
  // `keep` leaves the stored preferences as the last stage left them; a
  // prop `capture: false` mounts a stage whose caller takes no stills.
  // Every notice the stage shows is kept in `notices` (they vanish after
  // a while, which a busy machine could outlast).
  const mount = async (props: Record<string, unknown>, prefs: Record<string, string>, size: [number, number], keep = false) => {
    await page.evaluate(
      ({ props, prefs, size, keep }) => {
        const w = window as any;
        const sdk = w.TovelSDK;
        w.stageRoot?.unmount();
        document.getElementById("look")?.remove();
        if (!keep) for (const k of Object.keys(localStorage)) if (k.startsWith("vault.viewer.") || k.startsWith("tovel.vault.")) localStorage.removeItem(k);
        for (const [k, v] of Object.entries({ crisp: "0", ...prefs })) localStorage.setItem(k.startsWith("tovel.") ? k : `vault.viewer.${k}`, v);
        const host = document.createElement("div");
        host.id = "look";
        host.style.cssText = `width:${size[0]}px;height:${size[1]}px`;
        document.body.prepend(host);
        w.captured = [];
        w.info = null;
        w.states = [];
        w.notices = [];
        new MutationObserver(() => {
          const text = host.querySelector(".kit-stage__notice")?.textContent;
          if (text && w.notices.at(-1) !== text) w.notices.push(text);
        }).observe(host, { subtree: true, childList: true, characterData: true });
        const { capture = true, ...p } = props as Record<string, unknown>;
        if (typeof p.model === "string") p.model = new TextEncoder().encode(p.model);
        w.stageRoot = sdk.reactDomClient.createRoot(host);
        w.stageRoot.render(
          sdk.react.createElement(sdk.ui.Stage, {
            ...p,
            ...(capture ? { onCaptureRender: (image: string, label: string) => w.captured.push({ image, label }) } : {}),
            onModelInfo: (info: unknown) => (w.info = info),
            animation: { onState: (state: unknown) => w.states.push(state) },
          }),
        );
      },
      { props, prefs, size, keep },
    );
    await page.locator('#look .kit-stage[data-stage-state="ready"]').waitFor();
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  };
  // The canvas as drawn now: its alpha channel, row by row.
  const viewAlpha = () =>
    page.evaluate(() => {
      const canvas = document.querySelector("#look canvas") as HTMLCanvasElement;
      const c = Object.assign(document.createElement("canvas"), { width: canvas.width, height: canvas.height });
      const g = c.getContext("2d")!;
      g.drawImage(canvas, 0, 0);
      return { width: c.width, height: c.height, alpha: Array.from(g.getImageData(0, 0, c.width, c.height).data.filter((_, i) => i % 4 === 3)) };
    });

  it("renders a 4K still 4096 × 4096 pixels, drawn at that size: its edges as sharp as the view's, not the view scaled up", async () => {
    // A wide view: the still is the square at its centre.
    await mount({ kind: "material", chrome: "dock" }, { fx: "0", grid: "0", floor: "0" }, [300, 200]);
    const view = await viewAlpha();
    await page.locator("#look").getByRole("button", { name: "Render 4K" }).click();
    await expect.poll(() => page.evaluate(() => (window as any).captured.length), { timeout: 150_000 }).toBe(1);
    await expect.poll(() => page.evaluate(() => (window as any).notices)).toEqual(["Rendered 4K still"]);
    const got = await page.evaluate(async (view) => {
      const [{ image, label }] = (window as any).captured as { image: string; label: string }[];
      const img = new Image();
      img.src = image;
      await img.decode();
      const read = (draw: (g: CanvasRenderingContext2D) => void, side: number) => {
        const c = Object.assign(document.createElement("canvas"), { width: side, height: side });
        const g = c.getContext("2d")!;
        draw(g);
        return g.getImageData(0, 0, side, side).data;
      };
      // The sharpest step of coverage between neighbours along the middle
      // row, and the share of covered pixels.
      const measure = (d: Uint8ClampedArray, side: number) => {
        let step = 0;
        const row = (side >> 1) * side * 4;
        for (let x = 0; x + 1 < side; x++) step = Math.max(step, Math.abs(d[row + x * 4 + 3] - d[row + (x + 1) * 4 + 3]));
        let covered = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i] > 127) covered++;
        return { step, covered: covered / (side * side) };
      };
      const still = read((g) => g.drawImage(img, 0, 0), 4096);
      // The view's centre square scaled up to the same size.
      const src = Object.assign(document.createElement("canvas"), { width: view.width, height: view.height });
      const sg = src.getContext("2d")!;
      const px = sg.createImageData(view.width, view.height);
      view.alpha.forEach((a, i) => {
        px.data[i * 4] = px.data[i * 4 + 1] = px.data[i * 4 + 2] = 128;
        px.data[i * 4 + 3] = a;
      });
      sg.putImageData(px, 0, 0);
      const side = Math.min(view.width, view.height);
      const scaled = read((g) => g.drawImage(src, (view.width - side) / 2, (view.height - side) / 2, side, side, 0, 0, 4096, 4096), 4096);
      const inView = read((g) => g.drawImage(src, (view.width - side) / 2, (view.height - side) / 2, side, side, 0, 0, side, side), side);
      return { label, width: img.naturalWidth, height: img.naturalHeight, still: measure(still, 4096), scaled: measure(scaled, 4096), view: measure(inView, side) };
    }, view);
    const seen = JSON.stringify({ ...got, view: got.view });
    expect({ label: got.label, width: got.width, height: got.height }).toEqual({ label: "4K", width: 4096, height: 4096 });
    // The same picture: the sphere covers as much of the still as of the
    // view's centre square.
    expect(Math.abs(got.still.covered - got.view.covered), seen).toBeLessThan(0.02);
    // Its silhouette goes from clear to covered within a pixel or two; the
    // view scaled up smears it over twenty.
    expect(got.still.step, seen).toBeGreaterThan(100);
    expect(got.scaled.step, seen).toBeLessThan(60);
    // The view is drawn again as it was.
    const after = await viewAlpha();
    expect({ width: after.width, height: after.height }).toEqual({ width: view.width, height: view.height });
    expect(after.alpha.filter((a, i) => Math.abs(a - view.alpha[i]) > 8).length).toBeLessThan(view.alpha.length * 0.01);
  });

  it("offers stills only to a caller that takes them, and says when the GPU drew one smaller than asked", async () => {
    await mount({ kind: "material", chrome: "dock", capture: false }, { fx: "0", grid: "0", floor: "0" }, [120, 90]);
    expect(await page.locator("#look").getByRole("button", { name: /^Render / }).count()).toBe(0);

    await mount({ kind: "material", chrome: "dock" }, { fx: "0", grid: "0", floor: "0" }, [120, 90]);
    // A GPU whose drawing buffers stop at 512 pixels.
    await page.evaluate(() => {
      const proto = WebGL2RenderingContext.prototype as any;
      for (const k of ["drawingBufferWidth", "drawingBufferHeight"]) {
        const real = Object.getOwnPropertyDescriptor(proto, k)!;
        (window as any)[`real_${k}`] = real;
        Object.defineProperty(proto, k, { configurable: true, get() { return Math.min(512, real.get!.call(this)); } });
      }
    });
    try {
      await page.locator("#look").getByRole("button", { name: "Render 1K" }).click();
      await expect.poll(() => page.evaluate(() => (window as any).notices)).toEqual(["Rendered 1K still at 512 × 512 pixels, the largest this GPU draws"]);
      expect(await page.evaluate(() => (window as any).captured.map((c: { label: string }) => c.label))).toEqual(["1K"]);
    } finally {
      await page.evaluate(() => {
        for (const k of ["drawingBufferWidth", "drawingBufferHeight"]) Object.defineProperty(WebGL2RenderingContext.prototype, k, (window as any)[`real_${k}`]);
      });
    }
  });

  it("with Beauty on, traces a still at its own size up to the sample limit", async () => {
    await mount({ kind: "material", chrome: "dock", renderSettings: { beautymax: 16, beautybounces: 1, beautymin: 1 } }, { fx: "0", grid: "0", floor: "0" }, [120, 90]);
    await page.locator("#look").getByRole("button", { name: "Beauty" }).click();
    await expect.poll(() => page.locator("#look .kit-stage").getAttribute("data-beauty"), { timeout: 150_000 }).toBe("on");
    // Clicked from the page: a mouse click waits for the browser to take
    // the input, which on SwiftShader waits on the first of the still's
    // frames of a million traced pixels, minutes on a busy machine.
    await page.locator("#look").getByRole("button", { name: "Render 1K" }).dispatchEvent("click");
    await page.locator("#look").getByRole("status").filter({ hasText: "Rendering 1K still…" }).waitFor();
    await expect.poll(() => page.evaluate(() => (window as any).captured.length), { timeout: 150_000 }).toBe(1);
    const got = await page.evaluate(async () => {
      const img = new Image();
      img.src = (window as any).captured[0].image;
      await img.decode();
      const c = Object.assign(document.createElement("canvas"), { width: img.naturalWidth, height: img.naturalHeight });
      const g = c.getContext("2d")!;
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      let step = 0;
      const row = (c.height >> 1) * c.width * 4;
      for (let x = 0; x + 1 < c.width; x++) for (let k = 0; k < 3; k++) step = Math.max(step, Math.abs(d[row + x * 4 + k] - d[row + (x + 1) * 4 + k]));
      return { width: c.width, height: c.height, step };
    });
    expect({ width: got.width, height: got.height }).toEqual({ width: 1024, height: 1024 });
    expect(got.step, JSON.stringify(got)).toBeGreaterThan(40);
    // The view is traced at its own size again.
    await expect.poll(() => page.evaluate(() => (document.querySelector("#look canvas") as HTMLCanvasElement).width)).toBe(120);
    // Building the tracer and 16 samples of a million pixels on the CPU
    // take well over a minute.
  }, 400_000);

  it("offers a control for each viewer preference, takes the caller's render settings without storing them, and remembers the render options panel", async () => {
    await mount({ kind: "material", chrome: "dock", renderSettings: { tonemap: "neutral", exposure: 2, beautymax: 500, quadmerge: 120 } }, { fx: "0" }, [640, 520]);
    const look = page.locator("#look");
    await look.locator("summary", { hasText: "Effects" }).click();
    const effects = look.getByRole("group", { name: "Effects", exact: true });
    // The caller's settings show; one out of range leaves the device's.
    expect(await effects.getByLabel("Tone mapping").inputValue()).toBe("neutral");
    expect(await effects.getByRole("slider", { name: "Exposure" }).inputValue()).toBe("2");
    expect(await effects.getByRole("slider", { name: "Quad merge angle" }).inputValue()).toBe("40");
    expect(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("vault.viewer.") && !["vault.viewer.crisp", "vault.viewer.fx"].includes(k)))).toEqual([]);
    for (const name of ["Environment intensity", "Environment rotation"]) await effects.getByRole("slider", { name }).waitFor();
    for (const name of ["Environment as background", "Grid"]) await effects.getByRole("checkbox", { name, exact: true }).waitFor();
    const swatches = effects.getByRole("group", { name: "Backdrop colour" }).getByRole("button");
    expect(await swatches.evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")))).toEqual(
      ["#0d0f14", "#1a1d26", "#3a3f4b", "#6b7280", "#c9c4ba", "#f4f2ee"].map((c) => `Backdrop ${c}`),
    );

    // The person's changes are stored and shown.
    await effects.getByLabel("Tone mapping").selectOption("punchy");
    await effects.getByRole("button", { name: "Backdrop #f4f2ee" }).click();
    await effects.getByRole("checkbox", { name: "Grid", exact: true }).uncheck();
    expect(await page.evaluate(() => ["tonemap", "bg", "grid"].map((k) => localStorage.getItem(`vault.viewer.${k}`)))).toEqual(["punchy", "#f4f2ee", "0"]);
    expect(await page.locator("#look .kit-stage__view").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(244, 242, 238)");
    expect(await effects.getByRole("button", { name: "Backdrop #f4f2ee" }).getAttribute("aria-pressed")).toBe("true");

    // Beauty's limits, in the render options panel that stays as it was left.
    await look.locator("summary", { hasText: "Render options" }).click();
    const render = look.getByRole("group", { name: "Render options" });
    expect(await render.getByLabel("Sample limit").inputValue()).toBe("500");
    await page.locator("#look").screenshot({ path: join(shots, "stage-panels.png") });
    await render.getByLabel("Light bounces").fill("8");
    await render.getByLabel("Samples before the first image").fill("0");
    expect(await page.evaluate(() => ["beautybounces", "beautymin"].map((k) => localStorage.getItem(`vault.viewer.${k}`)))).toEqual(["8", null]);
    // The panel's toggle event comes a task after the panel opens.
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tovel.vault.renderAdvancedOpen"))).toBe("1");
    await mount({ kind: "material", chrome: "dock" }, {}, [640, 520], true);
    await page.locator("#look").getByRole("group", { name: "Render options" }).waitFor();
    await page.locator("#look summary", { hasText: "Render options" }).click();
    await expect.poll(() => page.locator("#look").getByRole("group", { name: "Render options" }).isVisible()).toBe(false);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tovel.vault.renderAdvancedOpen"))).toBe("0");
  });

  it("plays a clip at the file's frame rate, and at 30 when the file gives none", async () => {
    for (const [mode, fps] of [[11, 24], [0, 30]]) {
      await mount({ kind: "model", model: slidingFbx(mode), ext: "fbx", chrome: "dock" }, { fx: "0" }, [200, 160]);
      await expect.poll(() => page.evaluate(() => (window as any).info?.clips)).toEqual([{ name: "slide", duration: 2, fps }]);
      await page.locator("#look").getByRole("button", { name: "Play" }).click();
      await expect.poll(() => page.evaluate(() => (window as any).states.filter((s: { t: number }) => s.t > 0.2).length)).toBeGreaterThan(0);
      const states: { t: number; frame: number; fps: number }[] = await page.evaluate(() => (window as any).states);
      for (const s of states) expect(s, `TimeMode ${mode}`).toMatchObject({ fps, frame: Math.round(s.t * fps) });
    }
  });

  it("draws with the caller's render settings", async () => {
    const shot = () =>
      page.evaluate(() => {
        const canvas = document.querySelector("#look canvas") as HTMLCanvasElement;
        const c = Object.assign(document.createElement("canvas"), { width: canvas.width, height: canvas.height });
        const g = c.getContext("2d")!;
        g.drawImage(canvas, 0, 0);
        const d = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
        return d[0] + d[1] + d[2];
      });
    await mount({ kind: "material", chrome: "bare" }, { fx: "0" }, [160, 160]);
    const plain = await shot();
    await mount({ kind: "material", chrome: "bare", renderSettings: { exposure: 0.3 } }, { fx: "0" }, [160, 160]);
    expect(await shot()).toBeLessThan(plain - 60);
  });
});

describe("the environment, prefiltered once per page", () => {
  it("a second stage, beside the first or after it, lights with the first one's prefiltered map and draws the same", async () => {
    const page = await plainPage(web);
    const run = (name: string) =>
      page.evaluate(async (name) => {
        const w = window as any;
        const sdk = w.TovelSDK;
        w.roots ??= {};
        if (!w.counting) {
          // Every draw call of every context, to tell prefiltering (dozens of
          // passes) from a copy (none).
          w.counting = true;
          w.draws = 0;
          for (const f of ["drawArrays", "drawElements"]) {
            const own = WebGL2RenderingContext.prototype[f as "drawArrays"] as (...a: unknown[]) => void;
            (WebGL2RenderingContext.prototype as any)[f] = function (this: unknown, ...a: unknown[]) {
              w.draws++;
              return own.apply(this, a);
            };
          }
          for (const k of ["fx", "crisp", "grid", "floor"]) localStorage.setItem(`vault.viewer.${k}`, "0");
        }
        const host = document.createElement("div");
        host.id = name;
        host.style.cssText = "width:160px;height:120px";
        document.body.prepend(host);
        const before = w.draws;
        w.roots[name] = sdk.reactDomClient.createRoot(host);
        w.roots[name].render(sdk.react.createElement(sdk.ui.Stage, { kind: "material", chrome: "bare", env: "sunset" }));
        while (host.querySelector(".kit-stage")?.getAttribute("data-stage-state") !== "ready") await new Promise((ok) => setTimeout(ok, 10));
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        const canvas = host.querySelector("canvas")!;
        const c = document.createElement("canvas");
        c.width = canvas.width;
        c.height = canvas.height;
        const g = c.getContext("2d")!;
        g.drawImage(canvas, 0, 0);
        return { draws: w.draws - before, pixels: Array.from(g.getImageData(0, 0, c.width, c.height).data) };
      }, name);
    const maxDiff = (a: number[], b: number[]) => a.reduce((m, v, i) => Math.max(m, Math.abs(v - b[i])), a.length === b.length ? 0 : 255);
    const first = await run("a");
    const beside = await run("b");
    await page.evaluate(() => (window as any).roots.a.unmount());
    const after = await run("c");
    const seen = { first: first.draws, beside: beside.draws, after: after.draws, differBeside: maxDiff(first.pixels, beside.pixels), differAfter: maxDiff(first.pixels, after.pixels) };
    expect(first.pixels.some((v, i) => i % 4 === 3 && v > 0)).toBe(true);
    expect(seen.first, JSON.stringify(seen)).toBeGreaterThan(15);
    expect(Math.max(seen.beside, seen.after), JSON.stringify(seen)).toBeLessThan(8);
    expect(Math.max(seen.differBeside, seen.differAfter), JSON.stringify(seen)).toBeLessThanOrEqual(2);
    await page.close();
  });
});
