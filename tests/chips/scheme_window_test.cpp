// The "tovel-plugin" scheme in a real WebKitGTK webview: a page of the
// application imports a chip's ui module, reads a large package file, a blob
// by id, and sees 404 for paths that try to leave the package.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "artist_vault/vault_library.h"
#include "chip_scheme.h"
#include "tovel/caps/blob_pool.h"
#include "program_page.h"
#include "tovel/desktop/application.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// The probes fill `out`, which goes off in one test_report before the chip window is opened, so
// the results are in place before the route step can end the run. `status` gives an object when
// the fetch is answered and the string "refused" when it is rejected. An error outside the guarded
// probes reaches the last catch and is reported as `crashed`. The text `T.blobId` is a placeholder
// that the test replaces before serving the page.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const T = window.__TOVEL__;
  const base = "tovel-plugin://localhost/";
  const out = {};
  // A 404 carries no CORS header, so to this page (another scheme) it is a
  // failed load.
  const status = async (p) => { try { const r = await fetch(base + p); return { status: r.status, body: await r.text() }; } catch (e) { return "refused"; } };
  try { out.ui = (await import(base + "chip-a/1.0.0/ui.js")).value; } catch (e) { out.ui = String(e); }
  const big = await fetch(base + "chip-a/1.0.0/big.bin");
  out.big = { status: big.status, type: big.headers.get("content-type"), size: (await big.arrayBuffer()).byteLength };
  // The webview resolves dot segments, encoded or not, before asking.
  out.dotdot = await status("chip-a/1.0.0/%2E%2E/%2E%2E/%2E%2E/secret.txt");
  out.slash = await status("chip-a/1.0.0%2Fui.js");
  out.missing = await status("chip-a/1.0.0/none.js");
  const bound = await fetch(base + "__fs__/chip-a/refs/big.png");
  out.bound = { status: bound.status, type: bound.headers.get("content-type"), size: (await bound.arrayBuffer()).byteLength };
  const blob = await fetch(base + "blob/" + T.blobId);
  out.blob = { status: blob.status, text: await blob.text(), type: blob.headers.get("content-type") };
  await T.invoke("test_report", { results: out });
  await T.invoke("chip_window_open", { chipId: "chip-a", title: "Chip A" });
})().catch((e) => window.__TOVEL__.invoke("test_report", { results: { crashed: String(e) } }));
</script></body></html>)HTML";

// The application's page as a chip window shows it: it reports what its init
// script set, asks for its own chip again with a route, and reports the route
// event it then hears.
constexpr const char* kChipPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const T = window.__TOVEL__;
  await T.listen("tovel-chip-route", (e) => T.invoke("test_route", { init: window.__tovelPluginWin, event: e.payload }));
  await T.invoke("chip_window_open", { chipId: "chip-a", title: "Again", route: "/inbox" });
})().catch((e) => window.__TOVEL__.invoke("test_route", { init: null, event: String(e) }));
</script></body></html>)HTML";

// A person's SVG with a script that, if it ran, would read the vault, the
// chip's and another chip's bound folders and another chip's package, and
// tell the page that framed it. Synchronous reads, so all of it would happen
// while the document is parsed, before its frame reports it loaded.
constexpr const char* kScriptSvg = R"SVG(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">
<rect width="8" height="8" fill="red"/>
<script><![CDATA[
const read = (u) => { try { const x = new XMLHttpRequest(); x.open("GET", u, false); x.send(); return x.status + ":" + x.responseText; } catch (e) { return "refused"; } };
parent.postMessage({ ran: location.href, vault: read("tovel-plugin://assetROOT/vault/secret.txt"),
  own: read("tovel-plugin://localhost/__fs__/chip-a/refs/notes.txt"),
  peerBound: read("tovel-plugin://localhost/__fs__/chip-b/brefs/secret.txt"),
  peerPackage: read("tovel-plugin://localhost/chip-b/1.0.0/ui.js") }, "*");
]]></script></svg>)SVG";

// The chip's page frames its bound folder's SVG and the same SVG from the
// blob pool, shows both as images, and last frames an SVG of its own package
// (the chip's code, whose script runs) whose message closes the run: a
// message from either framed file would have come before it.
constexpr const char* kFramingPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const T = window.__TOVEL__;
  const base = "tovel-plugin://localhost/";
  const messages = [];
  let done;
  const control = new Promise((r) => { done = r; });
  addEventListener("message", (e) => { if (e.data && e.data.control) done(); else messages.push(e.data); });
  const frame = (src) => new Promise((r) => { const f = document.createElement("iframe"); f.onload = () => r(); f.src = src; document.body.append(f); });
  const image = (src) => new Promise((r) => { const i = new Image(); i.onload = () => r(i.naturalWidth); i.onerror = () => r("failed"); i.src = src; });
  await frame(base + "__fs__/chip-a/refs/evil.svg");
  await frame(base + "blob/BLOB");
  const images = { bound: await image(base + "__fs__/chip-a/refs/evil.svg"), blob: await image(base + "blob/BLOB") };
  await frame(base + "chip-a/1.0.0/probe.svg");
  await control;
  await T.invoke("test_report", { results: { messages, images } });
})().catch((e) => window.__TOVEL__.invoke("test_report", { results: { crashed: String(e) } }));
</script></body></html>)HTML";

// Parent folders are made first because ofstream does not create them. The stream is a temporary,
// so it is flushed and closed at the end of the statement and the next step can read the file.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// The run passes through two windows. The main page reports its probes and opens the chip's
// window; the page there listens for its route event, opens the same chip again with "/inbox", and
// sends what it hears to test_route, which ends the run with code 0.
TEST(ChipSchemeWindow, WebviewLoadsChipFilesAndBlobs) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tovel-chip-scheme-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Set before blobs_dir() is asked for and before the program is opened; keep it ahead of both.
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
  // The alias `refs` ties three things together: the grant fs:read:refs, the fsRoots entry, and
  // the folder named for it in roots.json. The page's __fs__/chip-a/refs/ address uses the same
  // alias.
  write(dir / "plugins/chip-a/1.0.0/manifest.json",
        R"({"schemaVersion":1,"id":"chip-a","version":"1.0.0","engineApiRange":"0.25.0","entry":{"ui":"ui.js"},)"
        R"("capabilities":{"grants":["fs:read:refs"],"fsRoots":[{"alias":"refs"}]}})");
  // A bound folder's file, sent through the descriptor it was opened with.
  write(dir / "refs/big.png", std::string(3 << 20, 'p'));
  // Binds `refs` to a folder outside the chip's package, so big.png is reached through the binding
  // and not as a package file.
  write(dir / "plugins-data/chip-a/roots.json", Json{{"refs", (dir / "refs").string()}}.dump());
  write(dir / "plugins/chip-a/1.0.0/ui.js", "export const value = 'chip ui';\n");
  // 6 << 20 is 6 × 1,048,576 = 6,291,456 bytes, the size the page must count in the body it
  // receives.
  write(dir / "plugins/chip-a/1.0.0/big.bin", std::string(6 << 20, 'x'));
  write(dir / "plugins/chip-a/current", R"({"version":"1.0.0"})");
  // A real file three folders above the package: from plugins/chip-a/1.0.0, one step up is chip-a,
  // two is plugins, three is the data folder. The page's path climbs exactly that far, so its
  // refusal cannot be put down to a file that is not there.
  write(dir / "secret.txt", "not a chip file");
  const std::string blob = "blob text";
  // The id has to exist before the page is built, because it is written into the page's script.
  auto blob_id = caps::blob_put(caps::blobs_dir(),
                                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()),
                                "txt");
  ASSERT_TRUE(blob_id);

  // The page_report option is off because this test adds its own test_report below, one that does
  // not end the run on success.
  auto program = tovel::testing::ProgramPage::open("chip_scheme_test", {.page_report = false});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  App& app = *p.app;
  auto& table = p.table;
  // 8 is the length of `T.blobId`. The quotes make the id a string literal, so the script reads
  // "blob/" + "<id>".
  const std::string page = std::string(kPage).replace(std::string(kPage).find("T.blobId"), 8, "\"" + *blob_id + "\"");
  // The path decides the page: /index.html, which the chip's window loads, gets kChipPage, and
  // other paths, the main window's /chip-scheme-test.html among them, get the probing page. The
  // handler holds its own copy of the page text.
  d.register_scheme(kAppScheme, [page](const desktop::SchemeRequest& req, std::shared_ptr<desktop::SchemeResponder> out) {
    const std::string body = req.path == "/index.html" ? std::string(kChipPage) : page;
    out->respond(200, "text/html", {}, std::vector<std::uint8_t>(body.begin(), body.end()));
  });

  // Both are registered before the window runs, since the page uses the tovel-plugin scheme and
  // chip_window_open as soon as its script starts.
  register_chip_scheme(d, app);
  register_chip_windows(d, app);

  Json results;
  // A good report leaves the application running, because the page still has to open the chip's
  // window. A crash report ends the run with code 4, so the test fails at once and does not wait
  // for the time limit.
  table->add("test_report", CommandKind::Sync, [&](Call& c) -> Reply {
    if (auto r = c.arg<Json>("results")) results = *r;
    if (results.contains("crashed")) d.exit(4);
    return Json(nullptr);
  });
  Json route;
  std::vector<std::string> labels;
  // The payload is kept whole, with both `init` and `event`. The labels are read before exit is
  // called, while the windows are still open.
  table->add("test_route", CommandKind::Sync, [&](Call& c) -> Reply {
    route = std::get<Json>(c.invocation().payload);
    labels = d.window_labels();
    d.exit(0);
    return Json(nullptr);
  });
  p.connect();
  desktop::WindowSpec spec;
  spec.label = "main";
  spec.title = "chip scheme";
  spec.url = std::string(kAppScheme) + "://localhost/chip-scheme-test.html";
  // Blocks until a command calls exit or the time limit passes. The commands above write to local
  // variables by reference, so those must be declared before this call and are read only after it.
  int code = tovel::testing::run_test_window(d, spec, 60);
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results;
  EXPECT_EQ(results["ui"], "chip ui");
  EXPECT_EQ(results["big"], Json({{"status", 200}, {"type", "application/octet-stream"}, {"size", 6 << 20}}));
  // Comparing with the plain string is strict: had the webview been given any readable answer,
  // even an error status with a body, `status` would have returned an object.
  EXPECT_EQ(results["dotdot"], "refused");
  // The path would name the existing ui.js if %2F were taken as a separator, so the refusal shows
  // that an encoded slash does not split the path.
  EXPECT_EQ(results["slash"], "refused");
  EXPECT_EQ(results["missing"], "refused");
  // The blob was stored as "txt", yet it is served as application/octet-stream; the bound .png
  // below does get a type from its extension.
  EXPECT_EQ(results["blob"], Json({{"status", 200}, {"text", blob}, {"type", "application/octet-stream"}}));
  EXPECT_EQ(results["bound"], Json({{"status", 200}, {"type", "image/png"}, {"size", 3 << 20}}));
  // One window per chip: the second opening sent the route instead.
  EXPECT_EQ(route["init"], Json({{"plugin", "chip-a"}, {"surface", "chip"}, {"params", Json::object()}}));
  // The route given on the second opening arrives as an event, while `init` above still has the
  // empty params of the first opening.
  EXPECT_EQ(route["event"], Json({{"chipId", "chip-a"}, {"route", "/inbox"}}));
  // Two openings, but one chip label: "pluginwin-", the chip's id, then "-chip".
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "pluginwin-chip-a-chip"}));
  fs::remove_all(dir);
}

// Proves that something does not happen, so it needs a control. The page frames the scripted SVG
// from two places, then frames the package's own SVG and waits for its message. Messages that came
// earlier from the first two frames would be in `messages`, which must end up empty.
TEST(ChipSchemeWindow, APersonsScriptSvgFramedByItsChipRunsNothing) {
  char tmpl[] = "/tmp/tovel-chip-content-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
  // Lays out an installed chip with one bound folder. For example, chip("chip-b", "brefs") writes
  // a manifest with the grant fs:read:brefs and a roots.json that binds brefs to the `brefs`
  // folder in the test's directory. The second chip exists so that the SVG's reads of a peer have
  // real targets.
  auto chip = [&](const std::string& id, const std::string& alias) {
    write(dir / "plugins" / id / "1.0.0/manifest.json",
          R"({"schemaVersion":1,"id":")" + id + R"(","version":"1.0.0","engineApiRange":"0.25.0","entry":{"ui":"ui.js"},)" +
              R"("capabilities":{"grants":["fs:read:)" + alias + R"("],"fsRoots":[{"alias":")" + alias + R"("}]}})");
    write(dir / "plugins" / id / "1.0.0/ui.js", "export const secret = '" + id + " code';\n");
    write(dir / "plugins" / id / "current", R"({"version":"1.0.0"})");
    write(dir / "plugins-data" / id / "roots.json", Json{{alias, (dir / alias).string()}}.dump());
  };
  chip("chip-a", "refs");
  chip("chip-b", "brefs");
  std::string svg = kScriptSvg;
  // The directory is absolute, so "assetROOT/vault" becomes "asset/tmp/.../vault": host `asset`,
  // then the full path. This has to come before the SVG is written and pooled, so that both copies
  // carry the real path.
  svg.replace(svg.find("ROOT"), 4, dir.string());
  write(dir / "refs/evil.svg", svg);
  // These files exist so that each read in the SVG's script has something to find if the script
  // ever runs.
  write(dir / "refs/notes.txt", "chip-a's bound file");
  write(dir / "brefs/secret.txt", "chip-b's bound file");
  write(dir / "vault/secret.txt", "a vault file");
  // The control: a framed SVG whose script does run and does reach the parent. Without it, an
  // empty message list could also mean that messages from frames never arrive. If this script did
  // not run, the page would wait on `control` and the run would time out.
  write(dir / "plugins/chip-a/1.0.0/probe.svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg"><script>parent.postMessage({ control: true }, "*");</script></svg>)");
  // The same bytes as evil.svg, so the bound folder and the blob pool are tested with one
  // document.
  auto blob = caps::blob_put(caps::blobs_dir(),
                             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()),
                             "svg");
  ASSERT_TRUE(blob);

  auto program = tovel::testing::ProgramPage::open("chip_content_test");
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  std::string page = kFramingPage;
  // The id is needed twice, in a frame and in an image, so the loop runs until no placeholder is
  // left. It ends because an id does not contain the text BLOB itself.
  for (std::size_t at; (at = page.find("BLOB")) != std::string::npos;) page.replace(at, 4, *blob);
  p.desktop->register_scheme(kAppScheme, [page](const desktop::SchemeRequest&, std::shared_ptr<desktop::SchemeResponder> out) {
    out->respond(200, "text/html", {}, std::vector<std::uint8_t>(page.begin(), page.end()));
  });
  register_chip_scheme(*p.desktop, *p.app);
  auto allow = p.app->get<vault::FolderAllowList>();
  ASSERT_TRUE(allow);
  // Puts the vault folder on the allow list, so a missing permission for the folder is not what
  // would stop the SVG's vault read.
  allow->allow_recursive(dir / "vault");
  int code = p.run("/chip-content-test.html", "chip content", 60);
  ASSERT_EQ(code, 0) << "the page did not report in time";
  const Json& results = p.results;
  ASSERT_FALSE(results.contains("crashed")) << results;
  EXPECT_EQ(results["messages"], Json::array()) << "a framed file ran its script";
  // 8 is the SVG's own width; an image that did not load would give "failed". Keeping the script
  // from running must not stop the file from being shown as a picture.
  EXPECT_EQ(results["images"], Json({{"bound", 8}, {"blob", 8}}));
  fs::remove_all(dir);
}
