// The kit's 3D stage, model check and picture review stage in Chromium on
// SwiftShader's WebGL 2: a chip's stage draws the cube after "preparing
// viewer…" and names a broken file's reason; the model check counts every
// fixture as the library does and never fetches what lies elsewhere; pins
// placed on a picture reach the team server at once, and a server without
// shared resolutions falls back to resolving one's own.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { startFakeHttp } from "../harness/fake-http";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { b64, fixture, plainPage, probeWebGl, readStage, shots } from "../harness/stage-page";
import { startWebSide, type WebSide } from "../harness/web-page";

const REMOTE = "https://assets.example.invalid/skin.png";

// SwiftShader draws on the CPU: a first stage (its chunks, environment and
// programs) takes tens of seconds on a machine busy with the rest of the
// suite, past the suite's default minute.
vi.setConfig({ testTimeout: 180_000 });

let web: WebSide;
let team: FakeTeamServer & { review: Map<string, unknown> };
beforeAll(async () => {
  // Past the first-run wizard, which would cover the page for "ana".
  web = await startWebSide({ webgl: true, timeout: 90_000, storage: { "tovel.onboarded.ana": "1" } });
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  team = await startFakeTeamServer({ users: [{ username: "ana", password: "secret1" }] });
  team.tokens.set("t", "ana");
  team.routes.push((r) => {
    const m = /^\/fixtures\/([\w.-]+)$/.exec(r.path);
    if (r.method === "GET" && m) return { body: fixture(m[1]) };
    return undefined;
  });
});
afterEach(async () => {
  await team.close();
});

// A chip that shows one model on the kit's stage, and records what the
// stage tells it.
function stageChip(models: Record<string, string>) {
  return `data:text/javascript,${encodeURIComponent(`
const { react: R, ui } = window.TovelSDK;
const h = R.createElement;
const models = ${JSON.stringify(models)};
const bytes = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
function Detail() {
  const [name, setName] = R.useState(null);
  const [info, setInfo] = R.useState(null);
  const [baked, setBaked] = R.useState([]);
  const source = R.useMemo(() => ({ kind: "model", canBake: true, bakePreview: async (id, png, stats) => setBaked((b) => [...b, { id, png: png.length, stats }]) }), []);
  return h("div", { style: { width: "480px", height: "420px" } },
    h("h2", null, "Stage chip"),
    Object.keys(models).map((n) => h("button", { key: n, type: "button", onClick: () => setName(n) }, "Show " + n)),
    h("output", { "aria-label": "model info" }, info ? JSON.stringify(info) : ""),
    h("output", { "aria-label": "bakes" }, JSON.stringify(baked)),
    name ? h(ui.Stage, { kind: "model", model: bytes(models[name]), ext: name.split(".").pop(), meta: { id: "a1", thumbState: "pending" }, source, onModelInfo: setInfo, key: name }) : null);
}
export default { Detail };
`)}`;
}

describe("a chip's stage", () => {
  it("prepares the viewer on first use, draws the cube, bakes it once and names why a broken file failed", async () => {
    const shim = new BridgeShim({
      ...desktopShellAnswers(),
      plugins_list_installed: () => [
        { id: "hr", version: "1.0.0", status: "ok", uiUrl: stageChip({ "cube.glb": b64("cube.glb"), "broken.glb": b64("broken.glb") }), manifest: { id: "hr", label: "Models", surfaces: { tile: { label: "Models" } } } },
      ],
      get_modules_state: () => ({ active: ["hr"] }),
    });
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await probeWebGl(page);
    const scripts: string[] = [];
    page.on("request", (r) => scripts.push(r.url()));
    await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Models" }).click();
    await page.getByRole("heading", { name: "Stage chip" }).waitFor();
    // three.js is not part of the page until a stage is shown.
    expect(scripts.filter((u) => /\/assets\/(view|loaders)-/.test(u))).toEqual([]);

    // Hold the viewer's code back to see what is shown meanwhile.
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    await page.route(/\/assets\/view-.*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.getByRole("button", { name: "Show cube.glb" }).click();
    await page.getByText("preparing viewer…").waitFor();
    await page.screenshot({ path: join(shots, "stage-preparing.png") });
    release();
    await page.locator('.kit-stage[data-stage-state="ready"]').waitFor();
    await expect.poll(() => page.getByLabel("model info").textContent()).toBe(JSON.stringify({ tris: 12, meshCount: 1, hasMesh: true, clips: [] }));
    await expect.poll(async () => (await readStage(page)).lit).toBeGreaterThan(0.05);
    const drawn = await readStage(page);
    // The cube's orange face sits in the middle of the view, on the backdrop.
    expect(drawn.centre[0], JSON.stringify(drawn)).toBeGreaterThan(drawn.centre[2] + 40);
    expect(drawn.centre).not.toEqual(drawn.corner);
    await page.screenshot({ path: join(shots, "stage-cube.png") });

    // The record is not "ready": one bake of 256 x 256 PNG with its counts.
    await expect.poll(async () => JSON.parse((await page.getByLabel("bakes").textContent()) ?? "[]").length).toBe(1);
    const [bake] = JSON.parse((await page.getByLabel("bakes").textContent())!);
    expect(bake).toMatchObject({ id: "a1", stats: { verts: 24, tris: 12, bbox: [1, 1, 1] } });
    expect(bake.png).toBeGreaterThan(100);
    await page.getByRole("button", { name: "Re-bake thumbnail" }).click();
    await expect.poll(async () => JSON.parse((await page.getByLabel("bakes").textContent()) ?? "[]").length).toBe(2);

    await page.getByRole("button", { name: "Show broken.glb" }).click();
    await page.getByRole("alert").filter({ hasText: "Could not load: " }).waitFor();
    expect(await page.getByRole("alert").textContent()).toMatch(/^Could not load: \S/);
    await page.screenshot({ path: join(shots, "stage-broken.png") });
  });
});


// A Radiance picture of one deep red, (1, 0.2, 0.05) in linear light,
// written flat (no run-length coding), 128 x 64 (the smallest size
// prefiltering handles is about a 64-texel-wide map).
function warmHdr(): Buffer {
  const head = Buffer.from("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 128\n");
  const px = Buffer.from([128, 26, 6, 129]);
  return Buffer.concat([head, ...Array.from({ length: 128 * 64 }, () => px)]);
}

describe("the lighting pack's environments", () => {
  it("lists the pack's images after the built-in ones and lights the model with them; a missing image, a bad entry and no pack at all show the studio", async () => {
    const manifest = [
      { id: "ember", name: "Ember room", file: "ember.hdr" },
      { id: "gone", name: "Gone", file: "gone.hdr" },
      { id: "away", file: "../../sky.hdr" },
    ];
    const pack = await startFakeHttp((r) => {
      if (r.path === "/chips/vault-lighting/assets/hdri/manifest.json") return { body: manifest };
      if (r.path === "/chips/vault-lighting/assets/hdri/ember.hdr") return { body: warmHdr(), headers: { "content-type": "application/octet-stream" } };
      return undefined;
    });
    try {
      const shim = new BridgeShim({
        ...desktopShellAnswers(),
        plugins_list_installed: () => [
          { id: "hr", version: "1.0.0", status: "ok", uiUrl: stageChip({ "cube.glb": b64("cube.glb") }), manifest: { id: "hr", label: "Models", surfaces: { tile: { label: "Models" } } } },
          { id: "vault-lighting", version: "1.0.0", status: "ok", uiUrl: `${pack.url}/chips/vault-lighting/ui-FmFgRqLi.js`, manifest: { id: "vault-lighting", assetPack: true } },
        ],
        get_modules_state: () => ({ active: ["hr"] }),
      });
      // Plain frames, compared pixel for pixel.
      const storage = { "vault.viewer.fx": "0", "vault.viewer.crisp": "0", "vault.viewer.grid": "0", "vault.viewer.floor": "0", "vault.viewer.env": "studio" };
      const page = await web.open({ shim, storage, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
      const warnings: string[] = [];
      page.on("console", (m) => void (m.type() === "warning" && warnings.push(m.text())));
      await probeWebGl(page);
      await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Models" }).click();
      await page.getByRole("button", { name: "Show cube.glb" }).click();
      await page.locator('.kit-stage[data-stage-state="ready"]').waitFor();
      const choose = page.getByRole("combobox", { name: "Environment" });
      await expect.poll(() => choose.locator("option").evaluateAll((os) => os.map((o) => `${(o as HTMLOptionElement).value}=${o.textContent}`))).toEqual([
        "studio=studio", "softbox=softbox", "noon=noon", "sunset=sunset", "overcast=overcast", "dramatic=dramatic", "hdri:ember=Ember room", "hdri:gone=Gone",
      ]);
      expect(warnings.join("\n")).toMatch(/manifest\.json: entry 3 \("away"\) names a file outside the pack's folder; left out/);
      const stage = page.locator(".kit-stage");
      await expect.poll(async () => (await readStage(page)).lit).toBeGreaterThan(0.05);
      const studio = await readStage(page);

      await choose.selectOption("hdri:ember");
      await expect.poll(() => stage.getAttribute("data-env")).toBe("hdri:ember");
      // The red light takes the blue and green out of the cube's face.
      let ember: number[] = [];
      await expect.poll(async () => {
        ember = (await readStage(page)).centre;
        return ember[0] - ember[2] - (studio.centre[0] - studio.centre[2]);
      }, { message: `studio ${JSON.stringify(studio.centre)}, ember ${JSON.stringify(ember)}` }).toBeGreaterThan(30);
      await page.screenshot({ path: join(shots, "stage-hdri.png") });

      // Listed, but its image is not in the pack: the studio, and why.
      await choose.selectOption("hdri:gone");
      await expect.poll(() => warnings.join("\n")).toMatch(/environment "hdri:gone" could not be read from http:\/\/[^ ]+\/gone\.hdr .*showing "studio"/);
      expect(await stage.getAttribute("data-env")).toBe("studio");
      await expect.poll(async () => (await readStage(page)).centre).toEqual(studio.centre);
      await page.close();
    } finally {
      await pack.close();
    }

    // No pack installed: nothing listed past the built-in ones, and a
    // stored image id is the studio.
    const bare = await plainPage(web);
    const seen = await bare.evaluate(async () => {
      const sdk = (window as any).TovelSDK;
      const host = document.createElement("div");
      host.style.cssText = "width:200px;height:200px";
      document.body.prepend(host);
      sdk.reactDomClient.createRoot(host).render(sdk.react.createElement(sdk.ui.Stage, { kind: "material", chrome: "bare", env: "hdri:ember" }));
      while (host.querySelector(".kit-stage")?.getAttribute("data-stage-state") !== "ready") await new Promise((ok) => setTimeout(ok, 10));
      return { env: host.querySelector(".kit-stage")!.getAttribute("data-env"), list: sdk.ui.listStageEnvironments() };
    });
    expect(seen).toEqual({ env: "studio", list: ["studio", "softbox", "noon", "sunset", "overcast", "dramatic"] });
    await bare.close();
  });
});

describe("the kit's stage members", () => {
  it("are all there, and a video's timeline shows one tick per stamped item", async () => {
    const page = await plainPage(web);
    const out = await page.evaluate(async () => {
      const sdk = (window as any).TovelSDK;
      const R = sdk.react;
      const names = ["Stage", "ImageStage", "VideoStage", "ReviewThumb", "VideoFrameStrip", "validateModel", "listStageEnvironments"];
      const review = {
        annotations: [
          { id: "p1", assetId: "v", kind: "pin", author: "ana", createdAt: 1, updatedAt: 1, normVersion: 2, note: "flicker", pos: [0.5, 0.5, 1], color: "#2fa36b", anim: { clip: 0, take: "", t: 1, frame: 30 } },
          { id: "p2", assetId: "v", kind: "pin", author: "ana", createdAt: 2, updatedAt: 2, normVersion: 2, note: "other clip", pos: [0.2, 0.2, 3], anim: { clip: 1, take: "", t: 3, frame: 90 } },
        ],
        comments: [],
        resolutions: { p1: { by: "bo", at: 5 } },
      };
      const host = document.createElement("div");
      document.body.prepend(host);
      sdk.reactDomClient.createRoot(host).render(R.createElement(sdk.ui.VideoStage, { src: "data:video/webm;base64,", review }));
      // Rendering takes its time on a busy machine: wait for the timeline's ticks.
      while (!host.querySelector(".kit-media__tick")) await new Promise((ok) => setTimeout(ok, 50));
      const ticks = [...host.querySelectorAll(".kit-media__tick")].map((t) => ({ tip: t.getAttribute("title"), colour: getComputedStyle(t).backgroundColor }));
      return { missing: names.filter((n) => typeof sdk.ui[n] !== "function"), envs: sdk.ui.listStageEnvironments(), ticks, hint: host.querySelector(".kit-media__hint")?.textContent };
    });
    expect(out).toEqual({
      missing: [],
      envs: ["studio", "softbox", "noon", "sunset", "overcast", "dramatic"],
      ticks: [{ tip: "Jump to comment at F31 · 1.00s", colour: "rgb(92, 96, 100)" }],
      hint: "Pick a tool on the left to mark up this video",
    });
  });
});

describe("the model check", () => {
  it("counts every fixture as the library does, and says what is missing", async () => {
    const page = await plainPage(web);
    const want = JSON.parse(fixture("model-stats.json").toString("utf8")) as Record<string, { tris: number; meshCount: number }>;
    const files: Record<string, string> = {};
    for (const n of [...Object.keys(want), "textured.bin", "checker.png", "two-objects.mtl"]) files[n] = b64(n);
    files["remote-image.gltf"] = Buffer.from(fixture("remote-image.gltf").toString("utf8").replace(REMOTE, `${team.url}/skin.png`)).toString("base64");
    const got = await page.evaluate(async ({ files, names }) => {
      const { validateModel } = (window as any).TovelSDK.ui;
      const bytes = (s: string) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
      const out: Record<string, unknown> = {};
      const companions = ["textured.bin", "checker.png", "two-objects.mtl"].map((name) => ({ name, data: bytes(files[name]).buffer }));
      for (const n of names) out[n] = await validateModel({ ext: n.split(".").pop(), model: bytes(files[n]), group: companions });
      out["textured alone"] = await validateModel({ ext: "gltf", model: bytes(files["textured.gltf"]), group: [{ name: "textured.bin", data: bytes(files["textured.bin"]) }] });
      out.xyz = await validateModel({ ext: "xyz", model: new Uint8Array(4) });
      out.broken = await validateModel({ ext: "glb", model: bytes(files["cube.glb"]).slice(0, 40) });
      return out;
    }, { files, names: Object.keys(want) });
    for (const [name, counts] of Object.entries(want)) {
      expect(got[name], name).toMatchObject({ ok: true, tris: counts.tris, meshCount: counts.meshCount, hasMesh: true });
    }
    expect(got["animated.glb"]).toMatchObject({ clipCount: 2, clips: [{ name: "spin", duration: 2, tracks: 1, validTracks: 1 }, { name: "clip", duration: 2, tracks: 1, validTracks: 1 }] });
    expect(got["textured.gltf"]).toMatchObject({ unresolved: 0, materials: [{ slot: "cube", channels: { baseColor: { name: "checker.png", embedded: false } } }] });
    expect(got["textured alone"]).toMatchObject({ ok: true, unresolved: 1, unresolvedNames: ["checker.png"] });
    expect(got["remote-image.gltf"]).toMatchObject({ ok: true, unresolved: 2, unresolvedNames: [`${team.url}/skin.png`, "/etc/tovel-absolute.png"] });
    expect(got["two-objects.obj"]).toMatchObject({ unresolved: 1, unresolvedNames: ["missing-normal.png"] });
    expect(got.xyz).toEqual({ ok: false, error: "unsupported model format: xyz" });
    expect(got.broken).toMatchObject({ ok: false });
    expect((got.broken as { error: string }).error).not.toBe("");
    // The Draco and meshopt cubes decoded with the decoders shipped beside the page.
    expect(got["cube-draco.glb"]).toMatchObject({ ok: true, hasMesh: true });
    expect(team.requests("GET", "/skin.png")).toEqual([]);
  });

  it("the stage shows a model from its URL with the texture beside it, and never asks another host", async () => {
    const page = await plainPage(web);
    await page.evaluate(({ url }) => {
      const sdk = (window as any).TovelSDK;
      const R = sdk.react;
      const host = document.createElement("div");
      host.style.cssText = "width:400px;height:360px";
      document.body.prepend(host);
      sdk.reactDomClient.createRoot(host).render(R.createElement(sdk.ui.Stage, { kind: "model", url, chrome: "bare" }));
    }, { url: `${team.url}/fixtures/textured.gltf` });
    await page.locator('.kit-stage[data-stage-state="ready"]').waitFor();
    await expect.poll(() => team.requests("GET", "/fixtures/checker.png").length).toBe(1);
    await expect.poll(async () => (await readStage(page)).lit).toBeGreaterThan(0.05);
    expect(team.requests("GET", "/fixtures/textured.bin")).toHaveLength(1);
    await page.screenshot({ path: join(shots, "stage-textured.png") });
  });
});

describe("pins on a model", () => {
  it("a click with the pin tool lands on the cube, and the posted pin keeps its point and the view", async () => {
    const page = await plainPage(web);
    await page.evaluate((model) => {
      const sdk = (window as any).TovelSDK;
      const R = sdk.react;
      const bytes = Uint8Array.from(atob(model), (c) => c.charCodeAt(0));
      function View() {
        const review = sdk.review.useReview("model-1");
        const draft = sdk.review.useDraft("model-1");
        R.useEffect(() => {
          (window as any).reviewView = review;
        });
        return R.createElement("div", { style: { width: "420px", height: "380px" } }, R.createElement(sdk.ui.Stage, { kind: "model", model: bytes, ext: "glb", review, draft }));
      }
      const host = document.createElement("div");
      document.body.prepend(host);
      sdk.reactDomClient.createRoot(host).render(R.createElement(View));
    }, b64("cube.glb"));
    await page.locator('.kit-stage[data-stage-state="ready"]').waitFor();
    await page.getByRole("button", { name: "Pin" }).click();
    const box = (await page.locator(".kit-stage canvas").boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.locator('.kit-stage__pin[data-pin="+"]').waitFor();
    await page.getByLabel("Note").fill("chipped corner");
    await page.getByRole("button", { name: "Post" }).click();
    await page.locator('.kit-stage__pin[data-pin="1"]').waitFor();
    const [a] = await page.evaluate(() => (window as any).reviewView.annotations);
    expect(a).toMatchObject({ kind: "pin", note: "chipped corner", author: "You", view: { fovDeg: 35 } });
    expect(a.pos).toHaveLength(3);
    // On the unit cube's surface.
    expect(Math.max(...a.pos.map((v: number) => Math.abs(v)))).toBeCloseTo(0.5, 3);
  });
});

// A stage whose props the test sets from outside (window.stageProps(p)),
// with a source in the library's shape: texture sets of {asset, url}, and
// saves recorded (the first one may be made to fail).
async function mountSlotStage(page: Page, model: string, textures: string) {
  await page.evaluate(
    ({ model, textures }) => {
      const sdk = (window as any).TovelSDK;
      const R = sdk.react;
      const w = window as any;
      w.saves = [];
      w.records = [];
      w.gathers = 0;
      w.failNextSave = "";
      const bytes = Uint8Array.from(atob(model), (c) => c.charCodeAt(0));
      const file = (n: string) => ({ asset: { id: n, kind: "texture", relPath: `props/crate/${n}` }, url: `${textures}/${n}` });
      const source = {
        kind: "model",
        async gatherTextureSets() {
          w.gathers++;
          return { sets: [{ stem: "crate", maps: { baseColor: file("crate_basecolor.png"), normal: file("crate_normal.png"), orm: file("crate_orm.png") } }], loose: [] };
        },
        async setSlots(id: string, slots: unknown) {
          if (w.failNextSave) {
            const why = w.failNextSave;
            w.failNextSave = "";
            throw new Error(why);
          }
          w.saves.push([id, slots]);
        },
        async updateMaterial(m: unknown) {
          w.records.push(m);
        },
      };
      function View() {
        const [extra, setExtra] = R.useState({});
        w.stageProps = setExtra;
        return R.createElement("div", { id: "slots", style: { width: "360px", height: "300px" } }, R.createElement(sdk.ui.Stage, { kind: "model", model: bytes, ext: "glb", meta: { id: "crate-1" }, source, ...extra }));
      }
      const host = document.createElement("div");
      document.body.prepend(host);
      sdk.reactDomClient.createRoot(host).render(R.createElement(View));
    },
    { model, textures },
  );
  await page.locator('#slots .kit-stage[data-stage-state="ready"]').waitFor();
}

const near = (got: number[], want: number[], tol = 4) => got.slice(0, 3).every((v, i) => Math.abs(v - want[i]) <= tol);

describe("material slots on the stage", () => {
  it("a bound texture set repaints the cube, a channel shows one map alone, a missing set says so, and the editor saves the whole slot map", async () => {
    const page = await plainPage(web);
    await mountSlotStage(page, b64("cube.glb"), `${team.url}/fixtures`);
    const centre = async () => (await readStage(page, "#slots")).centre;
    await expect.poll(async () => (await readStage(page, "#slots")).lit).toBeGreaterThan(0.05);
    const own = await centre();
    // The model's own orange.
    expect(own[0], JSON.stringify(own)).toBeGreaterThan(own[2] + 40);

    const spare = { set: "elsewhere", roughness: 0.5 };
    await page.evaluate((spare) => (window as any).stageProps({ slotBindings: { cube: { set: "crate" }, spare } }), spare);
    await expect.poll(async () => { const c = await centre(); return c[2] - c[0]; }).toBeGreaterThan(40);
    expect(team.requests("GET", "/fixtures/crate_basecolor.png")).toHaveLength(1);
    await page.screenshot({ path: join(shots, "stage-slot-bound.png") });

    // Unlit, one map: the flat normal's colour, then the green of the
    // packed orm file (roughness), as the numbers they hold.
    await page.getByLabel("Channel").selectOption("normal");
    await expect.poll(async () => near(await centre(), [128, 128, 255])).toBe(true);
    await page.getByLabel("Channel").selectOption("roughness");
    await expect.poll(async () => near(await centre(), [200, 200, 200])).toBe(true);
    await page.getByLabel("Channel").selectOption("baseColor");
    await expect.poll(async () => near(await centre(), [0, 0, 255])).toBe(true);
    await page.getByLabel("Channel").selectOption("lit");
    await expect.poll(async () => { const c = await centre(); return c[2] - c[0] > 40 && !near(c, [0, 0, 255]); }).toBe(true);

    // A new textures key gathers the sets again.
    const gathered = await page.evaluate(() => (window as any).gathers);
    await page.evaluate((spare) => (window as any).stageProps({ slotBindings: { cube: { set: "crate" }, spare }, texturesKey: 2 }), spare);
    await expect.poll(() => page.evaluate(() => (window as any).gathers)).toBeGreaterThan(gathered);

    await page.evaluate((spare) => (window as any).stageProps({ slotBindings: { cube: { set: "barrel" }, spare }, texturesKey: 2 }), spare);
    await page.getByText("No matching texture set found for this material.").first().waitFor();
    await expect.poll(async () => { const c = await centre(); return c[0] - c[2]; }).toBeGreaterThan(40);
    await page.screenshot({ path: join(shots, "stage-slot-missing.png") });

    // The editor binds the set back and changes roughness on the model;
    // a failed save keeps all of it and says why, the next one sends it.
    await page.getByRole("button", { name: "Materials" }).click();
    const editor = page.getByRole("region", { name: "Material editor" });
    await editor.getByText("No matching texture set found for this material.").waitFor();
    await editor.getByLabel("Texture set").selectOption("crate");
    await expect.poll(async () => { const c = await centre(); return c[2] - c[0]; }).toBeGreaterThan(40);
    await expect.poll(() => page.getByText("No matching texture set found for this material.").count()).toBe(0);
    await editor.getByLabel("Roughness", { exact: true }).fill("0.8");
    await page.evaluate(() => ((window as any).failNextSave = "disk full"));
    await editor.getByRole("button", { name: "Save materials" }).click();
    await editor.getByRole("alert").filter({ hasText: "Could not save: disk full" }).waitFor();
    expect(await editor.getByLabel("Texture set").inputValue()).toBe("crate");
    expect(await editor.getByLabel("Roughness", { exact: true }).inputValue()).toBe("0.8");
    await page.screenshot({ path: join(shots, "stage-slot-save-failed.png") });
    await editor.getByRole("button", { name: "Save materials" }).click();
    await editor.getByText("Saved").waitFor();
    expect(await page.evaluate(() => (window as any).saves)).toEqual([
      ["crate-1", { cube: { set: "crate", transparent: false, emissive: false, roughness: 0.8 }, spare: { set: "elsewhere", transparent: false, emissive: false, roughness: 0.5 } }],
    ]);
    expect(await page.evaluate(() => (window as any).records)).toEqual([]);

    // Repacking the orm file: roughness now in red, metalness nowhere. The
    // channel reads the new place; the lit model still draws with the
    // patched shader; saving sends the set's record before the slots.
    await editor.getByText("Channel packing of crate_orm.png").click();
    await editor.getByLabel("Packing R").selectOption("roughness");
    await editor.getByLabel("Packing G").selectOption("");
    await editor.getByLabel("Packing B").selectOption("");
    await expect.poll(async () => { const c = await centre(); return c[2] - c[0]; }).toBeGreaterThan(40);
    await page.getByLabel("Channel").selectOption("roughness");
    await expect.poll(async () => near(await centre(), [255, 255, 255])).toBe(true);
    await page.getByLabel("Channel").selectOption("metallic");
    await expect.poll(async () => near(await centre(), [0, 0, 0])).toBe(true);
    await editor.getByRole("button", { name: "Save materials" }).click();
    await expect.poll(() => page.evaluate(() => (window as any).saves.length)).toBe(2);
    expect(await page.evaluate(() => (window as any).records)).toEqual([
      {
        id: "set:crate",
        key: "crate",
        name: "crate",
        maps: { baseColor: "crate_basecolor.png", normal: "crate_normal.png", orm: "crate_orm.png" },
        packing: { "crate_orm.png": { r: "roughness" } },
        source: "textures",
      },
    ]);
  });

  it("a model given as bytes takes its sets from its image companions and its stored slots from its detail; the caller may hold the channel", async () => {
    const page = await plainPage(web);
    await page.evaluate(
      ({ model, files }) => {
        const sdk = (window as any).TovelSDK;
        const R = sdk.react;
        const bytes = (s: string) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
        const w = window as any;
        w.asked = [];
        const group = Object.entries(files).map(([name, data]) => ({ name, data: bytes(data as string) }));
        // The slots as stored for the asset; nothing to save them with.
        // The thumbnail it bakes lands in window.baked, decoded.
        const centreOf = (png: string) =>
          new Promise<number[]>((ok) => {
            const img = new Image();
            img.onload = () => {
              const c = document.createElement("canvas");
              c.width = img.width;
              c.height = img.height;
              const g = c.getContext("2d")!;
              g.drawImage(img, 0, 0);
              ok(Array.from(g.getImageData(img.width >> 1, img.height >> 1, 1, 1).data));
            };
            img.src = `data:image/png;base64,${png}`;
          });
        const source = {
          kind: "model",
          canBake: true,
          bakePreview: async (_id: string, png: string) => void (w.baked = await centreOf(png)),
          fetchDetail: async (id: string) => ({ meta: { id }, slotBindings: { cube: { set: "Crate" } } }),
        };
        function View() {
          const [channel, setChannel] = R.useState("normal");
          w.setChannel = setChannel;
          return R.createElement(
            "div",
            { id: "bytes", style: { width: "240px", height: "220px" } },
            R.createElement(sdk.ui.Stage, { kind: "model", model: bytes(model), ext: "glb", group, meta: { id: "b1" }, source, viewChannel: channel, onViewChannelChange: (c: string) => w.asked.push(c) }),
          );
        }
        const host = document.createElement("div");
        document.body.prepend(host);
        sdk.reactDomClient.createRoot(host).render(R.createElement(View));
      },
      { model: b64("cube.glb"), files: { "crate_basecolor.png": b64("crate_basecolor.png"), "crate_normal.png": b64("crate_normal.png"), "crate_orm.png": b64("crate_orm.png") } },
    );
    await page.locator('#bytes .kit-stage[data-stage-state="ready"]').waitFor();
    const centre = async () => (await readStage(page, "#bytes")).centre;
    await expect.poll(async () => near(await centre(), [128, 128, 255])).toBe(true);
    // The thumbnail is of the lit model, bound set and all, not of the channel shown.
    const baked: number[] = await page.waitForFunction(() => (window as any).baked).then((h) => h.jsonValue());
    expect(baked[2] - baked[0], JSON.stringify(baked)).toBeGreaterThan(40);
    expect(near(baked, [128, 128, 255])).toBe(false);
    // Held by the caller: choosing asks, and the view stays until it answers.
    await page.getByLabel("Channel").selectOption("lit");
    expect(await page.evaluate(() => (window as any).asked)).toEqual(["lit"]);
    expect(await page.locator("#bytes .kit-stage").getAttribute("data-channel")).toBe("normal");
    await page.evaluate(() => (window as any).setChannel("no-such-map"));
    await expect.poll(() => page.locator("#bytes .kit-stage").getAttribute("data-channel")).toBe("lit");
    await expect.poll(async () => { const c = await centre(); return c[2] - c[0] > 40 && !near(c, [128, 128, 255]); }).toBe(true);
    // A material on its shape wears the set it comes with.
    await page.evaluate((files) => {
      const sdk = (window as any).TovelSDK;
      const R = sdk.react;
      const bytes = (s: string) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
      const group = Object.entries(files).map(([name, data]) => ({ name, data: bytes(data as string) }));
      const host = document.createElement("div");
      host.id = "shape";
      host.style.cssText = "width:160px;height:160px";
      document.body.prepend(host);
      sdk.reactDomClient.createRoot(host).render(R.createElement(sdk.ui.Stage, { kind: "material", group, chrome: "bare", viewChannel: "baseColor" }));
    }, { "crate_basecolor.png": b64("crate_basecolor.png") });
    await page.locator('#shape .kit-stage[data-stage-state="ready"]').waitFor();
    await expect.poll(async () => near((await readStage(page, "#shape")).centre, [0, 0, 255])).toBe(true);
    // Without a source that saves, the editor only shows.
    expect(await page.getByRole("button", { name: "Re-bake thumbnail" }).count()).toBe(1);
    await page.getByRole("button", { name: "Materials" }).click();
    const editor = page.getByRole("region", { name: "Material editor" });
    await editor.getByText("Read-only: this viewer cannot save material slots.").waitFor();
    expect(await editor.getByLabel("Texture set").isDisabled()).toBe(true);
    expect(await editor.getByRole("button", { name: "Save materials" }).count()).toBe(0);
  });
});

// An image review stage of one asset, mounted in the page.
async function mountImageStage(page: Page, assetId: string, count = 1) {
  await page.evaluate(
    ({ assetId, count }) => {
      const sdk = (window as any).TovelSDK;
      const R = sdk.react;
      const c = document.createElement("canvas");
      c.width = 200;
      c.height = 100;
      const g = c.getContext("2d")!;
      g.fillStyle = "#3a6";
      g.fillRect(0, 0, 200, 100);
      const src = c.toDataURL();
      function View() {
        const review = sdk.review.useReview(assetId);
        const draft = sdk.review.useDraft(assetId);
        R.useEffect(() => {
          (window as any).reviewView = review;
        });
        return R.createElement("div", { style: { width: "400px", height: "360px", marginBottom: "16px" } }, R.createElement(sdk.ui.ImageStage, { src, review, draft }));
      }
      const host = document.createElement("div");
      document.body.prepend(host);
      sdk.reactDomClient.createRoot(host).render(R.createElement(R.Fragment, null, ...Array.from({ length: count }, (_, i) => R.createElement(View, { key: i }))));
    },
    { assetId, count },
  );
  await page.locator(".kit-media__marks").first().waitFor();
}

describe("reviewing a picture against the team server", () => {
  it("a pin shows at once and reaches the server; two views of the asset load it once", async () => {
    const page = await plainPage(web, { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" });
    await mountImageStage(page, "asset-1", 2);
    await expect.poll(() => team.requests("GET", "/v1/vault/assets/asset-1/review").length).toBe(1);
    const stage = page.locator(".kit-media").first();
    await page.keyboard.press("c");
    expect(await stage.getAttribute("data-tool")).toBe("pin");
    const box = (await stage.locator(".kit-media__marks").boundingBox())!;
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
    await stage.locator("[data-draft-pin]").waitFor();
    // Typing a note never switches tools.
    await stage.getByLabel("Note").fill("crack in the paint");
    // Ctrl+Z in the field is the field's own undo, not the draft's.
    await page.keyboard.press("Control+z");
    expect(await stage.getAttribute("data-tool")).toBe("pin");
    expect(await stage.locator("[data-draft-pin]").count()).toBe(1);
    await stage.getByLabel("Note").fill("crack in the paint");
    await stage.getByRole("button", { name: "Post" }).click();
    // Both views show pin 1 before the server answers anything more.
    await expect.poll(() => page.locator('[data-pin="1"]').count()).toBe(2);
    await expect.poll(() => team.requests("POST", "/v1/vault/assets/asset-1/annotations").length).toBe(1);
    const sent = team.requests("POST", "/v1/vault/assets/asset-1/annotations")[0].json as { kind: string; payload: { pos: number[]; note: string; author: string } };
    expect(sent.kind).toBe("pin");
    expect(sent.payload.note).toBe("crack in the paint");
    expect(sent.payload.pos[0]).toBeCloseTo(0.25, 1);
    expect(sent.payload.pos[1]).toBeCloseTo(0.5, 1);
    expect(team.requests("GET", "/v1/vault/assets/asset-1/review")).toHaveLength(1);
  });

  it("a 404 on the resolution switches to resolving one's own; somebody else's pin stays open", async () => {
    team.review.set("asset-2", {
      annotations: [{ id: "bo-pin", assetId: "asset-2", author: "bo", kind: "pin", commentId: null, createdAt: 1, updatedAt: 1, payload: { kind: "pin", pos: [0.2, 0.2], note: "bo's", normVersion: 2 } }],
      comments: [],
      resolutions: [],
    });
    // This server lists resolutions but has no route for them.
    team.routes.push((r) => (r.method === "PUT" && r.path.includes("/resolutions/") ? { status: 404, body: { error: "not found" } } : undefined));
    const page = await plainPage(web, { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" });
    await mountImageStage(page, "asset-2");
    await page.locator('.kit-media__pin[data-pin="1"]').waitFor();
    expect(await page.evaluate(() => (window as any).reviewView.resolveSupport)).toBe("full");
    await page.evaluate(() => (window as any).reviewView.addPin([0.5, 0.5], undefined, "mine"));
    await expect.poll(() => team.requests("POST", "/v1/vault/assets/asset-2/annotations").length).toBe(1);
    const mine = await page.evaluate(() => (window as any).reviewView.annotations.find((a: any) => a.author === "ana").id);
    await page.evaluate((id) => (window as any).reviewView.setResolved(id, true), mine);
    await expect.poll(() => page.evaluate(() => (window as any).reviewView.resolveSupport)).toBe("own");
    await expect.poll(() => page.evaluate((id) => (window as any).reviewView.annotations.find((a: any) => a.id === id).resolvedLocal?.by, mine)).toBe("ana");
    await expect.poll(() => page.locator('.kit-media__pin[data-pin="2"]').evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(92, 96, 100)");
    await expect.poll(() => team.requests("PUT", /\/resolutions\//).length).toBe(1);
    // Now own-only: somebody else's pin cannot be resolved, and nothing is sent.
    await page.evaluate(() => (window as any).reviewView.setResolved("bo-pin", true));
    expect(await page.evaluate(() => (window as any).reviewView.annotations.find((a: any) => a.id === "bo-pin").resolvedLocal)).toBeUndefined();
    expect(await page.evaluate(() => Object.keys((window as any).reviewView.resolutions))).toEqual([]);
    expect(team.requests("PUT", /\/resolutions\//)).toHaveLength(1);
  });
});

