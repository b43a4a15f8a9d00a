// Large cooked maps as the page loads them: a real WebKitGTK page of the
// application fetches files on "tovel-plugin://asset/" from an allowed folder
// and is refused everything else.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "artist_vault/vault_library.h"
#include "chip_scheme.h"
#include "program_page.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// The script reduces a fetch to status, type and size, or to "refused" when the fetch itself
// rejects, so an HTTP error status would show up as an object and not as "refused". ROOT is
// replaced with the absolute test folder before the page is served; that path starts with a slash,
// which is why base ends without one. A crash is reported through the same command, so the test
// sees its text instead of running into the timeout.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const T = window.__TOVEL__;
  const base = "tovel-plugin://asset";
  const get = async (p) => {
    try { const r = await fetch(base + p); return { status: r.status, type: r.headers.get("content-type"), size: (await r.arrayBuffer()).byteLength }; }
    catch (e) { return "refused"; }
  };
  const out = {};
  out.map = await get("ROOT/cache/entry/cooks/1/diffuse.png");
  out.spaced = await get("ROOT/cache/entry/a%20b.png");
  out.sibling = await get("ROOT/cache/other/x.png");
  out.outside = await get("ROOT/secret.txt");
  await T.invoke("test_report", { results: out });
})().catch((e) => window.__TOVEL__.invoke("test_report", { results: { crashed: String(e) } }));
</script></body></html>)HTML";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(AssetSchemeWindow, ThePageLoadsOnlyAllowedFolders) {
  char tmpl[] = "/tmp/tovel-asset-scheme-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  // 3 << 20 is 3145728 bytes. They are all 'p' with no PNG signature, so the image/png expected
  // below cannot come from looking at the contents.
  write(dir / "cache/entry/cooks/1/diffuse.png", std::string(3 << 20, 'p'));
  write(dir / "cache/entry/a b.png", "png");
  write(dir / "cache/other/x.png", "other material");
  write(dir / "secret.txt", "not a map");

  auto program = tovel::testing::ProgramPage::open("asset_scheme_test");
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  std::string page = kPage;
  // Must run before the handler below captures its copy of page; a ROOT left in at that point
  // would be served as it stands.
  for (std::size_t at; (at = page.find("ROOT")) != std::string::npos;) page.replace(at, 4, dir.string());
  p.desktop->register_scheme(kAppScheme, [page](const desktop::SchemeRequest&, std::shared_ptr<desktop::SchemeResponder> out) {
    out->respond(200, "text/html", {}, std::vector<std::uint8_t>(page.begin(), page.end()));
  });
  register_chip_scheme(*p.desktop, *p.app);
  auto allow = p.app->get<vault::FolderAllowList>();
  ASSERT_TRUE(allow);
  // Only entry is allowed: cooks/1/diffuse.png lies two levels below it and needs the recursive
  // form, while cache/other is beside it and secret.txt is above.
  allow->allow_recursive(dir / "cache" / "entry");
  int code = p.run("/asset-scheme-test.html", "asset scheme", 60);
  const Json& results = p.results;
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results;
  EXPECT_EQ(results["map"], Json({{"status", 200}, {"type", "image/png"}, {"size", 3 << 20}}));
  EXPECT_EQ(results["spaced"]["status"], 200);
  EXPECT_EQ(results["sibling"], "refused");
  EXPECT_EQ(results["outside"], "refused");
  fs::remove_all(dir);
}
