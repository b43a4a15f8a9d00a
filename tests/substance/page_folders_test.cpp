// What the page may load: the allow list's check of one request, and the
// cook opening only its material's entry folder for maps kept on disk.
#include <gtest/gtest.h>

#include "plugins/plugins_app.h"
#include "sbsar_fixtures.h"
#include "standin.h"
#include "substance/allowed_folders.h"
#include "team_server.h"
#include "test_app.h"
#include "ui_chip.h"

using namespace tovel;
using namespace tovel::substance::testing;
namespace fx = tovel::sbsar::fixtures;

namespace {

// Every path goes through both allowed_file and open_file, which must give the same answer. The
// cases cover links, `..`, encoded names and folders, so a change that loosens only one of the two
// calls still fails here.
TEST(AllowedFolders, OnlyRegularFilesBelowAnAllowedFolder) {
  const fs::path root = make_dir("allow");
  put(root / "ok/a b.png", "x");
  put(root / "ok/sub/c.png", "x");
  // This name begins with the same letters as the allowed folder, so a plain string prefix test
  // would let it through. The comparison has to stop at a path separator.
  put(root / "ok-other/d.png", "x");
  put(root / "secret.txt", "x");
  // The link's own path lies below the folder but its target does not, so the answer has to depend
  // on where the link leads.
  fs::create_symlink(root / "secret.txt", root / "ok/link.txt");
  fs::create_symlink(root / "ok", root / "via");
  fs::create_symlink("sub/c.png", root / "ok/inner.png");  // a link inside the folder still serves
  vault::AllowedFolders allowed;
  allowed.allow_recursive(root / "via");  // resolved to the folder itself
  const std::string r = root.string();
  // Paths arrive percent-encoded: `a%20b.png` names the file `a b.png`, while an encoded zero byte
  // is refused. A folder, a relative path and a missing file get no answer either.
  const std::vector<std::pair<std::string, bool>> cases = {
      {r + "/ok/a%20b.png", true},      {r + "/ok/sub/c.png", true},    {r + "/via/sub/c.png", true},
      {r + "/ok/../secret.txt", false}, {r + "/ok/link.txt", false},    {r + "/ok-other/d.png", false},
      {r + "/ok/sub", false},           {"ok/a%20b.png", false},        {r + "/ok/a%00b.png", false},
      {r + "/ok/missing.png", false},   {r + "/ok/inner.png", true},
  };
  for (const auto& [path, ok] : cases) {
    EXPECT_EQ(allowed.allowed_file(path).has_value(), ok) << path;
    // What the page is sent: the same file, opened beneath its folder.
    auto opened = allowed.open_file(path);
    // A fatal check, because the lines below dereference the result whenever the case expects a
    // file.
    ASSERT_EQ(opened.has_value(), ok) << path;
    if (ok) {
      EXPECT_EQ(slurp(opened->fd_path()), "x") << path;
    }
  }
  fs::remove_all(root);
}

// Notes each requested folder in call order and grants nothing, so the test can see exactly what a
// cook asks to have opened.
class RecordingAllowList : public vault::FolderAllowList {
 public:
  void allow_recursive(const fs::path& folder) override { folders.push_back(folder); }
  std::vector<fs::path> folders;
};

TEST(CookFolders, LargeMapsOpenOnlyTheirEntryFolder) {
  const fs::path root = make_dir("pages");
  Standin standin(root / "ctl");
  // The cache folder is expected below this temporary folder, which is what the entry's parent
  // path is compared with at the end.
  ScopedEnv tmp("TMPDIR", (root / "tmp").c_str());
  fs::create_directories(root / "tmp");
  ScopedEnv data("TOVEL_DATA_DIR", (root / "data").c_str());
  ScopedEnv renderer("TOVEL_SBSRENDER", Standin::program().c_str());
  ScopedEnv ctl("SBS_STANDIN_DIR", standin.dir().c_str());
  tovel::testing_support::write_ui_chip(root / "data", "vault", {"substance"});
  VersionedServer server;
  const char* xml = "<sbsdescription><graphs><graph pkgurl='pkg://g'><outputs><output identifier='diffuse'>"
                    "<outputgui><channels><channel names='baseColor'/></channels></outputgui></output></outputs>"
                    "</graph></graphs></sbsdescription>";
  auto pkg = fx::archive_bytes(fx::pack_files({{"d.xml", std::string(xml)}}, fx::Method::lzma2));
  server.put(VersionedServer::path("vault", "bundles", "m"), 1, tar_gz({{"m.sbsar", std::string(pkg.begin(), pkg.end())}}));

  tovel::testing_support::TestApp app;
  install_plugin_services(*app.app);
  auto recorder = std::make_shared<RecordingAllowList>();
  // Registered under the interface type, while the test keeps its own shared pointer to read the
  // folders afterwards.
  app.app->manage<vault::FolderAllowList>(recorder);
  *app.state->server_session = ServerSession{server.url(), server.token};
  auto table = build_command_table();
  Json target = {{"coll", "bundles"}, {"fileId", "m"}};
  // The two requests differ only in size: 11 means 2048 pixels a side and must open no folder, 12
  // means 4096 and must open one.
  auto small = app.call(*table, "caps_substance_cook", {{"pluginId", "vault"}, {"req", {{"target", target}, {"sizeLog2", 11}}}});
  ASSERT_TRUE(small && small->ok) << small->value.dump();
  EXPECT_TRUE(recorder->folders.empty());
  auto big = app.call(*table, "caps_substance_cook", {{"pluginId", "vault"}, {"req", {{"target", target}, {"sizeLog2", 12}}}});
  ASSERT_TRUE(big && big->ok) << big->value.dump();
  // No earlier call asked for this size, so the flag does not depend on a repeated request.
  EXPECT_EQ(big->value["cached"], true);
  ASSERT_EQ(recorder->folders.size(), 1u);
  const fs::path entry = recorder->folders[0];
  // The entry must be a direct child of the cache folder. Opening the cache folder itself would
  // expose the other materials' entries too.
  EXPECT_EQ(entry.parent_path(), root / "tmp/tovel-sbs-cache");
  const std::string path = big->value["maps"][0]["path"];
  EXPECT_TRUE(path.starts_with(entry.string() + "/cooks/")) << path;
  fs::remove_all(root);
}

}  // namespace
