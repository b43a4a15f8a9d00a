// The "tovel-plugin" scheme's answers for package files, development and
// side-loaded chips, folder roots and blobs.
#include <unistd.h>

#include <algorithm>
#include <map>

#include "chip_fixture.h"
#include "chips/chips.h"
#include "tovel/caps/blob_pool.h"

using namespace chip_tests;
using tovel::Json;
namespace chips = tovel::chips;

namespace {

// Lays out one data folder in which the same chip id exists as installed, development and
// side-loaded copies, next to an incompatible chip and one named "blob". File bodies differ from
// copy to copy, so the text that comes back tells which file was served.
class Scheme : public ChipApp {
 protected:
  void SetUp() override {
    ChipApp::SetUp();
    // Two folder roots are declared but only "refs" has a read grant. Both are bound to the same
    // folder further down, so a refusal of "undeclared-read" can only come from the missing grant.
    chip("plugins/chip-a/1.0.0", "chip-a", "1.0.0",
         {{"grants", {"fs:read:refs"}}, {"fsRoots", {{{"alias", "refs"}}, {{"alias", "undeclared-read"}}}}});
    // Version 2.0.0 has neither a manifest nor a mention in "current"; it is just a folder beside
    // the installed version.
    write_file(path("plugins/chip-a/2.0.0/ui.js"), "v2");
    write_file(path("plugins/chip-a/1.0.0/my file.js"), "spaced");
    write_file(path("plugins/chip-a/1.0.0/index.html"), "<p>");
    write_file(path("plugins/chip-a/1.0.0/ui.JS"), "upper");
    write_file(path("plugins/chip-a/1.0.0/ui.mjs"), "m");
    write_file(path("plugins/chip-a/1.0.0/data.map"), "{}");
    write_file(path("plugins/chip-a/1.0.0/.hidden"), "h");
    write_file(path("outside.js"), "secret");
    // Three links with three outcomes: out.js leaves "plugins" and is refused, in.js stays inside
    // its own version folder and is served, and peer.js stays inside "plugins" but crosses into
    // another chip and is refused.
    fs::create_symlink(path("outside.js"), path("plugins/chip-a/1.0.0/out.js"));
    fs::create_symlink(path("plugins/chip-a/1.0.0/ui.mjs"), path("plugins/chip-a/1.0.0/in.js"));
    fs::create_symlink(path("plugins/blob/1.0.0/ui.js"), path("plugins/chip-a/1.0.0/peer.js"));
    write_file(path("plugins-dev/chip-a/ui.js"), "dev");
    fs::create_symlink(path("plugins/blob"), path("plugins-dev/chip-a/peer"));
    chip("plugins-sideload/chip-a/3.0.0", "chip-a", "3.0.0",
         {{"grants", {"fs:read:refs"}}, {"fsRoots", {{{"alias", "refs"}}, {{"alias", "undeclared-read"}}}}});
    write_file(path("plugins-sideload/chip-a/3.0.0/ui.js"), "side");
    // An incompatible chip: its files exist but are not served.
    Json old = web_manifest("chip-old", "1.0.0");
    // The range is changed after the manifest is built, so this chip is written by hand instead of
    // through chip(). It still gets a "current" file like the others, which leaves the range as
    // the reason for refusing it.
    old["engineApiRange"] = "9.0.0";
    write_file(path("plugins/chip-old/1.0.0/manifest.json"), old.dump());
    write_file(path("plugins/chip-old/1.0.0/ui.js"), "old");
    write_file(path("plugins/chip-old/current"), R"({"version":"1.0.0"})");
    chip("plugins/blob/1.0.0", "blob", "1.0.0");
    // Folder roots of chip-a: "refs" bound and read-granted.
    write_file(path("refs/a.png"), "png");
    fs::create_directories(path("refs/sub"));
    fs::create_directories(path("plugins-data/chip-a"));
    write_file(path("plugins-data/chip-a/roots.json"),
               Json{{"refs", path("refs").string()}, {"undeclared-read", path("refs").string()}}.dump());
    // The length of 4 leaves out the literal's closing zero byte, so the blob reads back as
    // exactly "gif!".
    auto blob = tovel::caps::blob_put(tovel::caps::blobs_dir(), std::span<const std::uint8_t>(
                                          reinterpret_cast<const std::uint8_t*>("gif!"), 4), "gif");
    ASSERT_TRUE(blob);
    blob_id = *blob;
    // Comes last, so that the registry reads the tree after every folder, link and binding is in
    // place.
    tovel::plugin_registry(*app_->app)->reload();
  }
  // Writes a manifest, a ui.js whose body is "v" plus the version, and the "current" file one
  // level up: "plugins/chip-a/1.0.0" gives "plugins/chip-a/current" naming 1.0.0. A second call
  // under the same parent would move "current" to its own version.
  void chip(const std::string& folder, const std::string& id, const std::string& version, Json caps = nullptr) {
    write_file(path(folder + "/manifest.json"), web_manifest(id, version, caps).dump());
    write_file(path(folder + "/ui.js"), "v" + version);
    write_file(path(fs::path(folder).parent_path().string() + "/current"), Json{{"version", version}}.dump());
  }
  // The body served, or nullopt for a 404 (checked to be bare). A chip's
  // package file carries no header of its own (which origins may read the
  // answer is the webview side's to say); a person's content carries the
  // sandbox.
  std::optional<std::string> get(const std::string& p, std::string* mime = nullptr) {
    auto r = chips::serve_plugin_scheme(*app_->app, "tovel-plugin://localhost" + p);
    if (r.status == 404) {
      EXPECT_TRUE(r.headers.empty() && r.mime.empty() && r.file.empty()) << p;
      return std::nullopt;
    }
    EXPECT_EQ(r.status, 200);
    // Counting slashes separates the two meanings of "/blob/": "/blob/x.gif" has two and is a
    // person's content, while "/blob/1.0.0/ui.js" has three and is a package file.
    const bool content = p.starts_with("/__fs__/") || (p.starts_with("/blob/") && std::count(p.begin(), p.end(), '/') == 2);
    const std::map<std::string, std::string> sandboxed = {{"Content-Security-Policy", "sandbox"},
                                                          {"X-Content-Type-Options", "nosniff"}};
    const std::map<std::string, std::string> want = content ? sandboxed : std::map<std::string, std::string>{};
    // The whole map is compared, so an extra header fails just as a missing one does.
    EXPECT_EQ(r.headers, want) << p;
    if (mime) *mime = r.mime;
    return read_file(r.file);
  }
  std::string blob_id;
};

}  // namespace

TEST_F(Scheme, ServesPackageFilesAndRefusesEverythingElse) {
  // Repeated slashes collapse, and the query and fragment are dropped. Escapes are decoded, so %20
  // finds the file with a space, but an encoded slash, backslash or zero byte is refused. So is
  // "..", plain or encoded, even where it would lead back into the chip's own folder.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", std::nullopt},
      {"/chip-a", std::nullopt},
      {"//chip-a//1.0.0///ui.js?x=1#f", "v1.0.0"},
      {"/chip-a/1.0.0/my%20file.js", "spaced"},
      {"/chip-a/2.0.0/ui.js", "v2"},  // any version folder of a known chip
      {"/chip-a/1.0.0/../1.0.0/ui.js", std::nullopt},
      {"/chip-a/1.0.0/%2E%2E/1.0.0/ui.js", std::nullopt},
      {"/chip-a/1.0.0%2Fui.js", std::nullopt},
      {"/chip-a/1.0.0/ui.js%00", std::nullopt},
      {"/chip-a/1.0.0/a%5Cb", std::nullopt},
      {"/../chip-a/1.0.0/ui.js", std::nullopt},
      {"/chip-a/1.0.0", std::nullopt},  // a folder
      {"/chip-a/1.0.0/out.js", std::nullopt},  // a link out of "plugins"
      {"/chip-a/1.0.0/in.js", "m"},
      {"/chip-a/1.0.0/peer.js", std::nullopt},  // a link into another chip's folder
      {"/chip-a/__dev__/peer/1.0.0/ui.js", std::nullopt},
      {"/chip-a/__side__/ui.js", std::nullopt},
      {"/chip-a/__side__/3.0.0/ui.js", "side"},
      {"/chip-a/__dev__/ui.js", "dev"},
      {"/chip-old/1.0.0/ui.js", std::nullopt},
      {"/ghost/1.0.0/ui.js", std::nullopt},
      {"/blob/1.0.0/ui.js", "v1.0.0"},  // three segments: a chip called "blob"
  };
  // Were chip-a itself not accepted, the rows expecting nullopt would pass for the wrong reason,
  // so its status is settled first.
  ASSERT_EQ(status_of("chip-a")["status"], "ok") << status_of("chip-a");
  for (const auto& [p, body] : cases) EXPECT_EQ(get(p), body) << p;

  // The type follows the extension, and case matters: ui.js is a script while ui.JS is plain
  // bytes. HTML from a package also goes out as bytes, not as a page.
  const std::pair<std::string, std::string> mimes[] = {
      {"/chip-a/1.0.0/ui.js", "text/javascript"},       {"/chip-a/1.0.0/index.html", "application/octet-stream"},
      {"/chip-a/1.0.0/ui.JS", "application/octet-stream"}, {"/chip-a/1.0.0/ui.mjs", "text/javascript"},
      {"/chip-a/1.0.0/data.map", "application/json"},   {"/chip-a/1.0.0/.hidden", "application/octet-stream"},
      {"/chip-a/1.0.0/in.js", "text/javascript"},
  };
  for (const auto& [p, mime] : mimes) {
    std::string got;
    ASSERT_TRUE(get(p, &got)) << p;
    EXPECT_EQ(got, mime) << p;
  }
}

TEST_F(Scheme, FolderRootsAndBlobs) {
  std::string mime;
  EXPECT_EQ(get("/__fs__/chip-a/refs/a.png", &mime), "png");
  EXPECT_EQ(mime, "image/png");
  EXPECT_EQ(get("/blob/" + blob_id, &mime), "gif!");
  EXPECT_EQ(mime, "image/gif");
  // A person's script is text, never a script, in either form.
  write_file(path("refs/run.mjs"), "alert(1)");
  auto js = tovel::caps::blob_put(tovel::caps::blobs_dir(),
                                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1), "js");
  ASSERT_TRUE(js);
  // The same extensions give text/javascript when they belong to a chip's package. The assertion
  // inside the loop matters because get() leaves mime untouched on a 404, and the type from the
  // previous pass would then be compared.
  for (const std::string& p : std::vector<std::string>{"/__fs__/chip-a/refs/run.mjs", "/blob/" + *js}) {
    ASSERT_TRUE(get(p, &mime)) << p;
    EXPECT_EQ(mime, "text/plain") << p;
  }
  // In order: the root itself, a subfolder, a missing file, a bound alias without a grant, an
  // alias nobody declared, an unknown chip, an unknown blob, and a parent step in place of a blob
  // id.
  const std::string refused[] = {
      "/__fs__/chip-a/refs",            "/__fs__/chip-a/refs/sub",        "/__fs__/chip-a/refs/missing.png",
      "/__fs__/chip-a/undeclared-read/a.png", "/__fs__/chip-a/other/a.png", "/__fs__/ghost/refs/a.png",
      "/blob/nosuchblob.gif",           "/blob/..",
  };
  for (const auto& p : refused) EXPECT_EQ(get(p), std::nullopt) << p;
  // Without the grant, or once the bound folder is gone.
  fs::remove_all(path("refs"));
  // This address gave "png" above. The binding in roots.json is unchanged and the registry is not
  // reloaded, so the refusal shows that the folder is looked at on each request.
  EXPECT_EQ(get("/__fs__/chip-a/refs/a.png"), std::nullopt);
}

// Covers a link at two moments: one in place before the request is refused, and one that appears
// after the answer was made does not change what is read.
TEST_F(Scheme, ABoundFolderFileIsServedAsItWasCheckedWhateverReplacesIt) {
  write_file(path("refs/swap.png"), "mine");
  write_file(path("secret.txt"), "secret");
  fs::create_symlink(path("secret.txt"), path("refs/link.png"));
  EXPECT_EQ(get("/__fs__/chip-a/refs/link.png"), std::nullopt) << "a link out of the folder";
  // Calls the scheme directly because get() reads the body at once, and this test needs a gap
  // between the answer and the reading.
  auto r = chips::serve_plugin_scheme(*app_->app, "tovel-plugin://localhost/__fs__/chip-a/refs/swap.png");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.mime, "image/png");
  // A link to a file outside takes the file's place before the answer is sent.
  fs::rename(path("refs/swap.png"), path("refs/gone.png"));
  fs::create_symlink(path("secret.txt"), path("refs/swap.png"));
  // By now the name refs/swap.png leads to "secret", while the original bytes live on as gone.png.
  // An answer that merely remembered the name would return "secret" here.
  EXPECT_EQ(read_file(r.file), "mine");
}
