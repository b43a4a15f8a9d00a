// The web interface's shell clients in the real program's webview: a page
// served beside the embedded bundle imports its test module and drives the
// engine client against the real command table, the same cases the web
// tests' bridge stand-in answers, so the stand-in is held to the real
// bridge.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "program_page.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// Runs small pages in the program's webview and judges what they report back. Each test makes its
// own data directory, opens a ProgramPage, serves one or more of the pages below, runs the
// program's loop until it ends with a code, and only then reads the results. The pages do the
// calling, catch their own errors and send everything as one JSON value, so most expectations are
// on the C++ side. Two tests use the harness's serve() and run(); the other two register their own
// scheme handler and commands because they need another page, another window or another end to the
// run.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>shell seam</title></head><body>
<script type="module">
const report = (results) => window.__TOVEL__.invoke("test_report", { results });
try {
  const s = await import("/testing/shell.js");
  const out = {};
  const grab = async (f) => {
    try { return { ok: await f() }; }
    catch (e) { return { name: e.name, isEngineError: e instanceof s.EngineApiError, code: e.code, message: e.message, retryable: e.retryable ?? null }; }
  };
  out.hasEngine = s.hasEngine();
  out.version = await grab(() => s.api.version());
  out.apiError = await grab(() => s.callEngine("caps_secrets_list", { pluginId: "nope" }));
  out.unknown = await grab(() => s.callEngine("no_such_command"));
  out.missing = await grab(() => s.callEngine("hub_open_surface", {}));
  out.rawUnknown = await grab(() => s.api.cloud.uploadChunk("https://x.test/u", 0, new Uint8Array([1, 2])));
  // A file of several pieces is hashed in WebAssembly: it must load in this
  // webview and agree with the browser's one-shot digest.
  out.hash = await grab(async () => {
    const bytes = new Uint8Array(2 * 6 * 1024 * 1024 + 1).map((_, i) => (i * 7 + (i >> 11)) & 0xff);
    const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, "0")).join("");
    const ours = await s.hashFile(new Blob([bytes]));
    return ours === hex(await crypto.subtle.digest("SHA-256", bytes)) ? "same" : ours;
  });
  const states = [];
  s.stores.subscribe("settings", (st) => states.push(st.status));
  const events = [];
  await s.onEngineEvent((e) => events.push(e));
  await s.api.hubOpenSurface("home");
  const t0 = Date.now();
  while ((s.stores.getState("settings").status !== "live" || events.length === 0) && Date.now() - t0 < 20000) {
    await new Promise((r) => setTimeout(r, 20));
  }
  out.settings = s.stores.getState("settings");
  out.states = states;
  out.events = events;
  await report(out);
} catch (e) {
  await report({ crashed: String(e && e.stack ? e.stack : e) });
}
</script></body></html>)HTML";

// Ctrl+= on the page: the display scale grows by one step and the program
// sets it as the webview's own zoom, so the page's CSS viewport shrinks.
constexpr const char* kZoomPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>zoom</title></head><body>
<script type="module">
const report = (results) => window.__TOVEL__.invoke("test_report", { results });
try {
  const s = await import("/testing/shell.js");
  // The webview keeps its local storage between runs: start from no scale.
  localStorage.removeItem("tovel.ui.scale");
  const before = window.innerHeight;
  s.startAppearance();
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "=", ctrlKey: true, bubbles: true }));
  const t0 = Date.now();
  while ((window.innerHeight >= before - 1 || localStorage.getItem("tovel.ui.scale") === null) && Date.now() - t0 < 10000) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await report({
    before,
    after: window.innerHeight,
    scale: s.currentScale(),
    appH: getComputedStyle(document.documentElement).getPropertyValue("--app-h").trim(),
    stored: localStorage.getItem("tovel.ui.scale"),
  });
} catch (e) {
  await report({ crashed: String(e && e.stack ? e.stack : e) });
}
</script></body></html>)HTML";

// The chip window's page: a chip's command naming another chip, then its own.
constexpr const char* kChipPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>chip</title></head><body>
<script type="module">
const grab = async (f) => { try { return { ok: await f() }; } catch (e) { return e; } };
const other = await grab(() => window.__TOVEL__.invoke("caps_secrets_list", { pluginId: "b" }));
const own = await grab(() => window.__TOVEL__.invoke("caps_secrets_list", { pluginId: "a" }));
const closeMain = await grab(() => window.__TOVEL__.invoke("plugin:window|close", { label: "main" }));
const rawOther = await grab(() => window.__TOVEL__.invoke("test_raw", new Uint8Array([1]), { headers: { "X-Tovel-Plugin": "b" } }));
const rawOwn = await grab(() => window.__TOVEL__.invoke("test_raw", new Uint8Array([1]), { headers: { "X-Tovel-Plugin": "a" } }));
await window.__TOVEL__.invoke("test_chip", { results: { other, own, closeMain, rawOther, rawOwn } });
</script></body></html>)HTML";

// The main window's page: waits for the chip window's report, then closes
// that window by its label as a company switch does.
constexpr const char* kMainPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>main</title></head><body>
<script type="module">
const T = window.__TOVEL__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = {};
try {
  while (!(await T.invoke("test_chip_done", {}))) await sleep(50);
  out.before = await T.invoke("plugin:window|list", {});
  await T.invoke("plugin:window|close", { label: "pluginwin-a-chip" });
  const t0 = Date.now();
  do { out.after = await T.invoke("plugin:window|list", {}); await sleep(50); }
  while (out.after.includes("pluginwin-a-chip") && Date.now() - t0 < 20000);
} catch (e) { out.crashed = String(e); }
await T.invoke("test_report", { results: out });
</script></body></html>)HTML";

// A page saves bytes it holds as a file, as the shell does for records and
// recovery codes; a window.open to an address outside the opener scope
// makes no window.
constexpr const char* kDownloadPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>download</title></head><body>
<script type="module">
const opened = window.open("tovel://localhost/elsewhere.html");
const a = document.createElement("a");
a.href = URL.createObjectURL(new Blob(["new records"], { type: "application/json" }));
a.download = "records.json";
document.body.appendChild(a);
a.click();
await window.__TOVEL__.invoke("test_report", { results: { opened: opened === null, windows: await window.__TOVEL__.invoke("plugin:window|list", {}) } });
</script></body></html>)HTML";

}  // namespace

// The page starts a download and a window.open together. The run may end only when both the page's
// report and the whole file are there, whichever comes first, so this test drives the loop itself
// with a timer.
TEST(ShellSeam, APageDownloadTakesAFreeNameAndANewContextMakesNoWebview) {
  char tmpl[] = "/tmp/tovel-seam-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
  fs::path downloads = dir / "Downloads";
  // The folder gets a records.json before the page runs. The page's download asks for that same
  // name, so it must land in "records (1).json" and leave the old file alone.
  fs::create_directories(downloads);
  { std::ofstream(downloads / "records.json") << "old records"; }
  setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
  // page_report is off because this test adds its own test_report below. That one only stores the
  // results and does not end the run, since the file may still be on its way.
  auto program = tovel::testing::ProgramPage::open("shell_seam_test",
                                                  {.app_id = "com.tovel.test3", .shell_host = true, .page_report = false});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  // The path is not looked at: each request gets the download page.
  d.register_scheme(kAppScheme, [](const desktop::SchemeRequest&, std::shared_ptr<desktop::SchemeResponder> out) {
    std::string page = kDownloadPage;
    out->respond(200, "text/html", {}, std::vector<std::uint8_t>(page.begin(), page.end()));
  });
  Json& results = p.results;
  // Results stay null until the page has reported, and the timer below relies on that. A report
  // without the argument leaves them null too.
  p.table->add("test_report", CommandKind::Sync, [&](Call& c) -> Reply {
    if (auto r = c.arg<Json>("results")) results = *r;
    return Json(nullptr);
  });
  // The commands are added before connecting, and the page that calls them is loaded only once
  // run() creates its window.
  p.connect();
  // What the timer needs, passed as one pointer. It lives on this function's stack, which is fine
  // because the timer fires only while run() below is still going.
  struct Watch {
    desktop::Application* d;
    fs::path file;
    const Json* results;
    int ticks = 0;
  } watch{&d, downloads / "records (1).json", &results};
  // Ends the run once the page reported and the download has its whole
  // content, or after 60 s.
  g_timeout_add(100, +[](gpointer p) -> gboolean {
    auto* w = static_cast<Watch*>(p);
    std::error_code ec;
    // "new records" is 11 bytes long. Waiting for that size, and not just for the file, keeps the
    // run from ending on a half-written download.
    if (!w->results->is_null() && fs::exists(w->file, ec) && fs::file_size(w->file, ec) == 11) {
      w->d->exit(0);
      return G_SOURCE_REMOVE;
    }
    // 600 ticks of 100 ms make the 60 s. The code 3 differs from the 0 of success, so the check
    // after run() can tell them apart.
    if (++w->ticks > 600) {
      w->d->exit(3);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &watch);
  auto spec = tovel::testing::ProgramPage::window("main", "/download.html", "download");
  // ASSERT_TRUE returns only from this lambda. If the window cannot be made, the loop goes on and
  // the timer ends it with 3.
  int code = d.run([&d, spec] { ASSERT_TRUE(d.create_window(spec)); }, nullptr);
  ASSERT_EQ(code, 0) << "the download did not arrive";
  std::ifstream old(downloads / "records.json");
  std::string kept((std::istreambuf_iterator<char>(old)), {});
  // The download must not have overwritten or added to the file that was there first.
  EXPECT_EQ(kept, "old records");
  std::ifstream fresh(downloads / "records (1).json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(fresh)), {}), "new records");
  // The page reports whether window.open gave null, so true means that it got no window; the list
  // on the next line confirms this from the program's side.
  EXPECT_EQ(results["opened"], true);
  EXPECT_EQ(results["windows"], Json::array({"main"}));
  unsetenv("XDG_DOWNLOAD_DIR");
  fs::remove_all(dir);
}

// Two windows run side by side. The chip page tries calls for itself and for another chip and
// reports through test_chip; the main page polls test_chip_done, then closes the chip window and
// lists the windows before and after. Without that order the chip window could be closed before it
// had reported.
TEST(ShellSeam, ChipWindowSpeaksOnlyForItsChipAndMainClosesItByLabel) {
  char tmpl[] = "/tmp/tovel-seam-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
  auto program = tovel::testing::ProgramPage::open("shell_seam_test", {.app_id = "com.tovel.test2", .shell_host = true});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  d.register_scheme(kAppScheme, [](const desktop::SchemeRequest& req, std::shared_ptr<desktop::SchemeResponder> out) {
    // Only /chip.html gets the chip page; any other path gets the main page.
    std::string page = req.path == "/chip.html" ? kChipPage : kMainPage;
    out->respond(200, "text/html", {}, std::vector<std::uint8_t>(page.begin(), page.end()));
  });
  // Filled by one window and watched for by the other: it is null until the chip page reports, and
  // test_chip_done answers from that alone.
  Json chip;
  const Json& results = p.results;
  p.table->add("test_chip", CommandKind::Sync, [&](Call& c) -> Reply {
    if (auto r = c.arg<Json>("results")) chip = *r;
    return Json(nullptr);
  });
  // The handler itself refuses nothing, so "ran" shows that a call reached it and a refusal shows
  // that the call was stopped before it.
  p.table->add("test_raw", CommandKind::Sync, [](Call&) -> Reply { return Json("ran"); });
  p.table->add("test_chip_done", CommandKind::Sync, [&](Call&) -> Reply { return Json(!chip.is_null()); });
  p.connect();
  // A limit for the whole run, in case a page never reports: after 90 s the loop ends with 3.
  g_timeout_add_seconds(90, +[](gpointer d) -> gboolean {
    static_cast<desktop::Application*>(d)->exit(3);
    return G_SOURCE_REMOVE;
  }, &d);
  auto main_spec = tovel::testing::ProgramPage::window("main", "/main.html", "main");
  // The label carries the chip's id: a window called "pluginwin-a-chip" may act for "a", and the
  // page's calls for "b" must be refused.
  auto chip_spec = tovel::testing::ProgramPage::window("pluginwin-a-chip", "/chip.html", "chip");
  int code = d.run([&d, main_spec, chip_spec] {
    ASSERT_TRUE(d.create_window(main_spec));
    ASSERT_TRUE(d.create_window(chip_spec));
  }, nullptr);
  ASSERT_EQ(code, 0) << "the pages did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results;
  // The whole object is compared, so an extra or missing field fails as well as a wrong value.
  EXPECT_EQ(chip["other"], Json({{"code", "permissionDenied"},
                                 {"message", "window 'pluginwin-a-chip' may not act for chip 'b'"},
                                 {"retryable", false}}));
  // Its own chip reaches the capability gate (which knows no chip "a").
  EXPECT_EQ(chip["own"]["code"], "invalidArgument");
  // This refusal comes from a later check than the one for "b": the window was allowed to ask, and
  // only then was the chip found not to be installed.
  EXPECT_EQ(chip["own"]["message"], "plugin 'a' is not installed / not compatible");
  // This refusal is a plain string and not an object with a code. The page hands on whatever it
  // caught, so the difference is still visible here.
  EXPECT_EQ(chip["closeMain"], "only the main window closes other windows");
  // A raw body's chip header is held to the same rule.
  EXPECT_EQ(chip["rawOther"]["code"], "permissionDenied");
  // With its own id in the header, the same raw call gets through to the handler.
  EXPECT_EQ(chip["rawOwn"]["ok"], "ran");
  // The chip window must be in the first list, otherwise its absence from the second would not
  // show that the close worked.
  EXPECT_EQ(results["before"], Json::array({"main", "pluginwin-a-chip"}));
  EXPECT_EQ(results["after"], Json::array({"main"}));
  fs::remove_all(dir);
}

// One page makes all the calls in a single run, and each outcome is kept under its own key. A call
// that fails is recorded as data by the page's grab(), so the calls after it still take place.
TEST(ShellSeam, EngineClientAgainstTheRealCommandTable) {
  char tmpl[] = "/tmp/tovel-seam-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);

  auto program = tovel::testing::ProgramPage::open("shell_seam_test", {.shell_host = true});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  p.serve("/seam-test.html", kPage);
  int code = p.run("/seam-test.html", "seam", 90);
  const Json& results = p.results;
  ASSERT_EQ(code, 0) << "the page did not report in time";
  // When the page has thrown, the keys read below are missing, and reading a missing key from a
  // const Json is undefined. The test must stop here.
  ASSERT_FALSE(results.contains("crashed")) << results;

  EXPECT_EQ(results["hasEngine"], true);
  // The version is written out in full, so a new program version needs this line changed too.
  EXPECT_EQ(results["version"], Json({{"ok", "0.28.0"}}));
  // A command's ApiError arrives as EngineApiError with its three values.
  EXPECT_EQ(results["apiError"], Json({{"name", "EngineApiError"}, {"isEngineError", true}, {"code", "invalidArgument"},
                                       {"message", "plugin 'nope' is not installed / not compatible"}, {"retryable", false}}));
  // The bridge's own refusals are plain strings, normalised to "internal":
  // the texts the bridge stand-in of the web tests gives.
  EXPECT_EQ(results["unknown"], Json({{"name", "EngineApiError"}, {"isEngineError", true}, {"code", "internal"},
                                      {"message", "Command no_such_command not found"}, {"retryable", nullptr}}));
  // The page left out the one argument this command needs; the text must name both the command and
  // the key.
  EXPECT_EQ(results["missing"]["message"], "command hub_open_surface missing required key surface");
  // The page sends a chunk for an upload it has not begun. The refusal's text must arrive
  // complete, with its "storage:409:" prefix.
  EXPECT_EQ(results["rawUnknown"]["message"], "storage:409: the upload must be resumed first");
  // The page hashes 2 * 6 MiB + 1 = 12582913 bytes, so the last byte falls outside the two full
  // blocks. On a mismatch it reports its own digest in place of "same", which then shows in the
  // failure.
  EXPECT_EQ(results["hash"], Json({{"ok", "same"}}));
  // The data directory is new, so this is the setting's default and not something an earlier run
  // stored.
  EXPECT_EQ(results["settings"], Json({{"data", {{"launchAtLogin", false}}}, {"live", true}, {"status", "live"}, {"error", nullptr}}));
  // The exact sequence is required: a repeated or additional status change would fail here.
  EXPECT_EQ(results["states"], Json::array({"loading", "live"}));
  // Reading the first element of an empty array is undefined, so an empty list has to stop the
  // test.
  ASSERT_FALSE(results["events"].empty());
  // This event is the answer to the page's own hubOpenSurface("home") call, made after it had
  // subscribed.
  EXPECT_EQ(results["events"][0], Json({{"type", "openSurface"}, {"surface", "home"}}));
  fs::remove_all(dir);
}

// The page sends the key press to itself and waits until its viewport has shrunk and the scale is
// stored. The heights are then compared by ratio, since the window's real size depends on the
// display.
TEST(ShellSeam, CtrlEqualsSetsTheWebviewZoomAndTheAppHeight) {
  char tmpl[] = "/tmp/tovel-zoom-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);

  auto program = tovel::testing::ProgramPage::open("shell_seam_test", {.shell_host = true});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  p.serve("/zoom-test.html", kZoomPage);
  int code = p.run("/zoom-test.html", "zoom", 90);
  const Json& results = p.results;
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results;

  // One step up from no stored scale gives 1.05; the stored text must say the same.
  EXPECT_EQ(results["scale"], 1.05);
  EXPECT_EQ(results["stored"], "1.05");
  // For example, a viewport 800 high becomes 800 / 1.05, about 762. The tolerance of 2 leaves room
  // for heights rounded to whole pixels.
  const double before = results["before"].get<double>();
  const double after = results["after"].get<double>();
  // The webview's zoom shrinks the page's viewport by the scale.
  EXPECT_NEAR(after, before / 1.05, 2.0) << results;
  const std::string app_h = results["appH"].get<std::string>();
  // stod reads the number and stops at the unit, so the unit is checked separately first.
  ASSERT_TRUE(app_h.ends_with("px")) << app_h;
  // The app height is divided by the scale once more, starting from the shrunken viewport: 762 /
  // 1.05 is about 725.7.
  EXPECT_NEAR(std::stod(app_h), after / 1.05, 1.0) << results;
  fs::remove_all(dir);
}
