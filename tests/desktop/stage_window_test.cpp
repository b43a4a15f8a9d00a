// The kit's 3D stage in the program's real webview (WebKitGTK on the
// display's software GL): models come over "tovel-plugin://asset/", the
// Draco and meshopt ones are decoded with the decoders the program serves
// itself, the drawn pixels are read back, and Beauty shows "Building ray
// tracer…", its first path-traced sample, and with the denoiser switched
// on a smoother image.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "artist_vault/vault_library.h"
#include "chip_scheme.h"
#include "program_page.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// The script collects its findings in one object and reports it at the end. When WebGL2 or float
// render targets are lacking it reports the probe alone, so the other fields are then absent. Each
// wait that runs out yields null and leaves a state in the results instead of hanging. The colour
// patch is 16 x 16 = 256 pixels, hence the division by 256 for its mean. Since beautymax is 16, a
// sample count that drops below 16 and climbs back to it shows that the denoiser's click started
// the image over.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>stage</title></head><body style="margin:0;background:#000">
<script type="module">
const T = window.__TOVEL__;
const report = (results) => T.invoke("test_report", { results });
const base = "tovel-plugin://asset" + "MODELS/";
const until = async (fn, ms) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 50));
  }
};
const frames = (n) => new Promise((r) => { const f = () => (n-- <= 0 ? r() : requestAnimationFrame(f)); f(); });
// The centre (the mean of a 16 x 16 patch: Beauty's first samples are
// noisy), a corner pixel and the share of pixels brighter than the dark
// backdrop.
const pixels = (root) => {
  const canvas = root.querySelector("canvas");
  const c = document.createElement("canvas");
  c.width = canvas.width;
  c.height = canvas.height;
  const ctx = c.getContext("2d");
  ctx.drawImage(canvas, 0, 0);
  const d = ctx.getImageData(0, 0, c.width, c.height).data;
  const at = (fx, fy) => { const i = (Math.floor(fy * c.height) * c.width + Math.floor(fx * c.width)) * 4; return [d[i], d[i + 1], d[i + 2], d[i + 3]]; };
  let lit = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 90) lit++;
  const mean = [0, 0, 0, 0];
  const cx = Math.floor(c.width / 2) - 8;
  const cy = Math.floor(c.height / 2) - 8;
  for (let y = cy; y < cy + 16; y++) for (let x = cx; x < cx + 16; x++) for (let k = 0; k < 4; k++) mean[k] += d[(y * c.width + x) * 4 + k] / 256;
  // Noise: the mean difference between neighbours in the patch, on the
  // cube's flat face.
  let step = 0;
  for (let y = cy; y < cy + 16; y++) for (let x = cx; x < cx + 15; x++) for (let k = 0; k < 3; k++) step += Math.abs(d[(y * c.width + x) * 4 + k] - d[(y * c.width + x + 1) * 4 + k]);
  const noise = Math.round((step / (16 * 15 * 3)) * 100) / 100;
  return { centre: mean.map(Math.round), corner: at(0.02, 0.02), lit: Math.round((lit / (d.length / 4)) * 1000) / 1000, noise };
};
(async () => {
  const out = {};
  const gl = document.createElement("canvas").getContext("webgl2");
  out.probe = gl
    ? { webgl2: true, floatTargets: !!gl.getExtension("EXT_color_buffer_float"), renderer: String(gl.getParameter(gl.RENDERER)) }
    : { webgl2: false, floatTargets: false, renderer: "" };
  if (!out.probe.webgl2 || !out.probe.floatTargets) return report(out);
  localStorage.setItem("vault.viewer.grid", "0");
  localStorage.setItem("vault.viewer.beautymin", "1");
  localStorage.setItem("vault.viewer.beautymax", "16");
  localStorage.setItem("vault.viewer.beautybounces", "1");
  localStorage.setItem("vault.viewer.beautydenoise", "0");
  const shell = await import("/testing/shell.js");
  const show = async (name) => {
    const host = document.createElement("div");
    host.style.cssText = "width:256px;height:256px;display:inline-block";
    document.body.append(host);
    shell.mountStage(host, { kind: "model", url: base + name, chrome: "dock" });
    const root = await until(() => host.querySelector('.kit-stage[data-stage-state="ready"], .kit-stage[data-stage-state="error"]'), 40000);
    if (!root) return { host, result: { state: "timeout" } };
    if (root.dataset.stageState === "error") return { host, result: { state: "error", text: root.textContent } };
    await frames(3);
    return { host, root, result: { state: "ready", ...pixels(root) } };
  };
  const cube = await show("cube.glb");
  out.cube = cube.result;
  out.cubeMs = Math.round(performance.now());
  out.draco = (await show("cube-draco.glb")).result;
  out.meshopt = (await show("cube-meshopt.glb")).result;
  out.modelsMs = Math.round(performance.now());
  // What the Draco cube was decoded with, as the program serves it.
  const wasm = await fetch("/vendor/three/draco/gltf/draco_decoder.wasm");
  out.decoder = { status: wasm.status, bytes: (await wasm.arrayBuffer()).byteLength };
  if (cube.root) {
    const beauty = [...cube.root.querySelectorAll("button")].find((b) => b.textContent === "Beauty");
    beauty.click();
    out.building = !!(await until(() => cube.root.textContent.includes("Building ray tracer…"), 5000));
    out.buildingMs = Math.round(performance.now());
    const first = await until(() => Number(cube.root.dataset.beautySamples) >= 1, 90000);
    out.firstSampleMs = first ? Math.round(performance.now()) : null;
    const sampled = first && (await until(() => Number(cube.root.dataset.beautySamples) >= 4, 60000));
    out.beauty = sampled
      ? { samples: Number(cube.root.dataset.beautySamples), ...pixels(cube.root) }
      : { state: cube.root.dataset.beauty, error: cube.root.dataset.beautyError ?? "" };
    // The finished image, then the denoiser switched on in the Effects
    // panel: the samples start over and end less noisy.
    const samples = () => Number(cube.root.dataset.beautySamples);
    if (sampled && (await until(() => samples() >= 16, 60000))) {
      await frames(2);
      const noisy = pixels(cube.root).noise;
      cube.root.querySelector(".kit-stage__menu summary").click();
      const toggle = [...cube.root.querySelectorAll("label")].find((l) => l.textContent.trim() === "Denoise");
      toggle.querySelector("input").click();
      const again = (await until(() => samples() < 16, 10000)) && (await until(() => samples() >= 16, 60000));
      await frames(2);
      // A read on a loaded machine once met a frame less smooth than the
      // finished one; the image is read again for a while before judging.
      let denoised = pixels(cube.root).noise;
      if (again) await until(() => (denoised = pixels(cube.root).noise) < noisy * 0.6, 5000);
      out.denoise = again
        ? { noisy, denoised, stored: localStorage.getItem("vault.viewer.beautydenoise") }
        : { state: "timeout", samples: samples() };
    }
  }
  out.endMs = Math.round(performance.now());
  report(out);
})().catch((e) => report({ crashed: String(e && e.stack ? e.stack : e) }));
</script></body></html>)HTML";

}  // namespace

// Runs the page in the program's window on three copied fixtures and judges the JSON it sent back.
// The checks follow the order in which the page fills its results, and each ASSERT stops the test
// before fields the page may have left out are read.
TEST(StageWindow, DrawsModelsFromTheAssetSchemeAndTracesBeauty) {
  char tmpl[] = "/tmp/tovel-stage-window-XXXXXX";
  // mkdtemp writes the folder's final name over the X's, so the template has to be a writable
  // array and not a string literal.
  fs::path dir = mkdtemp(tmpl);
  // Set before the program opens, so that it is in the environment from the program's start. It
  // belongs to the whole process, which is why the end of the test takes it back.
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  fs::path models = dir / "models";
  fs::create_directories(models);
  for (const char* name : {"cube.glb", "cube-draco.glb", "cube-meshopt.glb"}) {
    // This overload throws when a fixture is missing or cannot be read, so the test fails here and
    // not later as a model that would not load.
    fs::copy_file(fs::path(TOVEL_MODEL_FIXTURES) / name, models / name);
  }

  auto program = tovel::testing::ProgramPage::open("stage_window_test", {.app_id = "com.tovel.test.stage"});
  ASSERT_TRUE(program) << program.error();
  // The first star unwraps the result of open, the second the pointer inside it, which is why the
  // ASSERT has to come first.
  auto& p = **program;
  std::string page = kPage;
  page.replace(page.find("MODELS"), 6, models.string());
  p.serve("/stage-window.html", page);
  register_chip_scheme(*p.desktop, *p.app);
  auto allow = p.app->get<vault::FolderAllowList>();
  ASSERT_TRUE(allow);
  // The models lie outside the data folder, so their folder is put on the allow list before the
  // page asks the asset scheme for them.
  allow->allow_recursive(models);
  int code = p.run("/stage-window.html", "stage", 170);
  const Json& r = p.results;

  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(r.contains("crashed")) << r.dump(2);
  // Without WebGL2 or float targets the page reports nothing but the probe, so both answers are
  // settled before a model's fields are read.
  ASSERT_EQ(r["probe"]["webgl2"], true) << "WebGL probe answered " << r["probe"].dump();
  ASSERT_EQ(r["probe"]["floatTargets"], true) << "WebGL probe answered " << r["probe"].dump();
  for (const char* k : {"cube", "draco", "meshopt"}) {
    const Json& m = r[k];
    // A stage that failed or timed out carries a state and perhaps a text, but no pixel fields;
    // those exist for "ready" alone.
    ASSERT_EQ(m["state"], "ready") << k << ": " << r.dump(2);
    // The orange cube fills the middle of the view; the corner is backdrop.
    EXPECT_GT(m["centre"][0].get<int>(), m["centre"][2].get<int>() + 30) << k << ": " << m.dump();
    // The sum of red, green and blue is held against 90, the same limit above which the page
    // counts a pixel as lit.
    EXPECT_LT(m["corner"][0].get<int>() + m["corner"][1].get<int>() + m["corner"][2].get<int>(), 90) << k << ": " << m.dump();
    // The page rounds the share to thousandths, so 0.051 is the least that passes: about one pixel
    // in twenty belongs to something brighter than the backdrop.
    EXPECT_GT(m["lit"].get<double>(), 0.05) << k << ": " << m.dump();
  }
  EXPECT_EQ(r["decoder"]["status"], 200) << r["decoder"].dump();
  // The size tells a real decoder from a short or empty answer that also came with status 200.
  EXPECT_GT(r["decoder"]["bytes"].get<int>(), 100000) << r["decoder"].dump();
  EXPECT_EQ(r["building"], true);
  // "samples" is there only if the count reached 4 in time. Otherwise the object holds the stage's
  // Beauty state and error, which the dump then shows.
  ASSERT_TRUE(r["beauty"].contains("samples")) << r.dump();
  EXPECT_GE(r["beauty"]["samples"].get<int>(), 1);
  EXPECT_GT(r["beauty"]["lit"].get<double>(), 0.05) << r["beauty"].dump();
  // The same orange test as for the plain models, now on the path-traced image: red has to lead
  // blue by more than 30 in the mean of the centre patch.
  EXPECT_GT(r["beauty"]["centre"][0].get<int>(), r["beauty"]["centre"][2].get<int>() + 30) << r["beauty"].dump();
  // "denoise" is missing when the first image never reached 16 samples, and has a state but no
  // "denoised" when the samples did not start over and finish in time.
  ASSERT_TRUE(r.contains("denoise") && r["denoise"].contains("denoised")) << r.dump();
  // The page stored "0" before mounting the stage, so "1" shows that the click on the toggle
  // changed the stored setting too.
  EXPECT_EQ(r["denoise"]["stored"], "1") << r["denoise"].dump();
  // A noise of 5.00 has to fall below 3.00, for example. The page rereads the image for up to 5
  // seconds against the same factor of 0.6, so the two have to change together.
  EXPECT_LT(r["denoise"]["denoised"].get<double>(), r["denoise"]["noisy"].get<double>() * 0.6) << r["denoise"].dump();
  unsetenv("TOVEL_DATA_DIR");
  std::error_code ec;
  // The program is still open here, as it is destroyed at the end of the scope. With an error code
  // the removal does not throw, so leftovers cannot fail the test.
  fs::remove_all(dir, ec);
}
