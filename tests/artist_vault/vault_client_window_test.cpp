// The vault chip's library client in the program's real webview, against
// the real command table and a real fixture folder: a page served beside
// the embedded bundle adds the folder, waits for its scan, reloads, edits a
// description and tags and reloads again, reads a file and stops watching
// the folder, reaching the library only as the chip does.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "artist_vault/scan_state.h"
#include "program_page.h"
#include "ui_chip.h"
#include "vault_fixture.h"

using namespace tovel;

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>vault client</title></head><body>
<script type="module">
const report = (results) => window.__TOVEL__.invoke("test_report", { results });
try {
  const s = await import("/testing/shell.js");
  const said = [];
  const lib = new s.VaultLibrary({ files: s.api.caps.files, host: { desktop: s.hasEngine() }, say: (m) => said.push(m) });
  const snap = () => {
    const st = lib.getState();
    return {
      error: st.error,
      roots: [...st.roots.values()],
      items: st.items.map((i) => ({ id: i.id, name: i.name, type: i.type, description: i.description ?? null, tags: i.tags, members: i.members.map((m) => m.name) })),
    };
  };
  const out = { said };
  const added = await lib.watchFolder(window.FIXTURE);
  out.added = added !== null;
  await lib.waitForScanEnd();
  out.first = snap();
  const chair = lib.getState().items.find((i) => i.name === "chair");
  out.saved = chair ? await lib.setDescription(chair.id, "oak chair") : null;
  out.tagged = chair ? await lib.setTags(chair.id, ["wood", "seat"]) : null;
  out.afterEdit = snap();
  await lib.reload();
  out.second = snap();
  const wall = [...lib.getState().assets.values()].find((a) => a.relPath === "wall.png");
  if (wall) {
    const h = await lib.fileUrl(wall);
    out.via = h.via;
    out.bytes = Array.from(new Uint8Array(await (await fetch(h.url)).arrayBuffer()).slice(0, 4));
    h.release();
  }
  const rootId = [...lib.getState().roots.keys()][0];
  await lib.removeFolder(rootId);
  out.removed = snap();
  await report(out);
} catch (e) {
  await report({ crashed: String(e && e.stack ? e.stack : e) });
}
</script></body></html>)HTML";

std::string js_string(const std::string& s) { return Json(s).dump(); }

}  // namespace

TEST(VaultClientWindow, AddsAFolderScansEditsADescriptionAndReloads) {
  char tmpl[] = "/tmp/tovel-vault-client-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  testing_support::write_ui_chip(dir / "data", "vault", Json::array({"files:library"}));
  fs::path fixture = dir / "art";
  // Out of the scanner's window of recent files. The two images differ in a
  // byte past their end, so they are two assets and not one.
  for (auto [rel, bytes] : {std::pair<const char*, std::string>{"chair/chair.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"},
                            {"chair/chair_render.png", tiny_png()},
                            {"wall.png", tiny_png() + "\n"}}) {
    write_file(fixture / rel, bytes);
    age(fixture / rel);
  }

  auto program = tovel::testing::ProgramPage::open("vault_client_window_test", {.app_id = "com.tovel.test.vault"});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  std::string page = std::string(kPage);
  page.insert(page.find("<script type=\"module\">"), "<script>window.FIXTURE = " + js_string(fixture.string()) + ";</script>");
  p.serve("/vault-client.html", page);
  int code = p.run("/vault-client.html", "vault client", 120);
  const Json& results = p.results;

  // Scan threads hold the application handle until they end.
  vault::scan_registry(*p.app)->stop_later();
  for (int i = 0; i < 600 && !vault::scan_registry(*p.app)->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results.dump(2);
  EXPECT_EQ(results["added"], true) << results.dump(2);
  const Json& first = results["first"];
  EXPECT_TRUE(first["error"].is_null()) << results.dump(2);
  EXPECT_EQ(first["roots"], Json::array({fixture.string()}));
  Json names = Json::array();
  for (const auto& i : first["items"]) names.push_back(i["name"]);
  EXPECT_EQ(names, Json::array({"chair", "wall.png"})) << results.dump(2);
  if (first["items"].size() == 2) {
    EXPECT_EQ(first["items"][0]["type"], "3d");
    EXPECT_EQ(first["items"][0]["members"], Json::array({"chair.obj", "chair_render.png"}));
    EXPECT_TRUE(first["items"][0]["description"].is_null());
  }
  EXPECT_EQ(results["saved"], true) << results.dump(2);
  EXPECT_TRUE(results["afterEdit"]["error"].is_null()) << results.dump(2);
  const Json& second = results["second"];
  EXPECT_TRUE(second["error"].is_null()) << results.dump(2);
  ASSERT_EQ(second["items"].size(), 2u) << results.dump(2);
  EXPECT_EQ(second["items"][0]["description"], "oak chair");
  EXPECT_EQ(results["tagged"], true);
  EXPECT_EQ(second["items"][0]["tags"], Json::array({"seat", "wood"}));
  EXPECT_TRUE(second["items"][1]["description"].is_null());
  // No asset URL scheme on this host: the bytes come through the library.
  EXPECT_EQ(results["via"], "bytes");
  EXPECT_EQ(results["bytes"], Json::array({0x89, 0x50, 0x4e, 0x47}));
  // Stopped watching: the library is empty again, the files stay.
  EXPECT_EQ(results["said"], Json::array({"Stopped watching " + fixture.string() + " — files stay on disk"}));
  EXPECT_EQ(results["removed"]["items"], Json::array()) << results.dump(2);
  EXPECT_TRUE(fs::exists(fixture / "wall.png"));
  unsetenv("TOVEL_DATA_DIR");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
