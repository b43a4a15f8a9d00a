// The grid's naming and ordering rules and the detail's material ids, on
// hand-made index entries through the real command table.
#include <gtest/gtest.h>

#include "artist_vault/asset_detail.h"
#include "artist_vault/asset_grid.h"
#include "vault_fixture.h"

using namespace tovel;

namespace {

// Writes index entries straight to the store, so grouping can be tested on paths and kinds that
// need no files on disk.
class AssetViews : public VaultFixture {
 protected:
  // Entries of root r1, in order; ids "pv1:" and their position.
  void index_entries(const std::vector<std::pair<AssetKind, std::string>>& entries) {
    set_roots({{"r1", path("art")}});
    std::vector<IndexEntry> list;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      IndexEntry e;
      char id[32];
      // Sixteen zero-padded hex digits: i = 4 gives pv1:0000000000000004. With the prefix and the
      // closing zero that is 21 bytes, within the buffer's 32.
      std::snprintf(id, sizeof id, "pv1:%016zx", i);
      e.id = id;
      e.kind = entries[i].first;
      e.relPath = entries[i].second;
      list.push_back(std::move(e));
    }
    auto h = the_app().core().vault_scopes.scope_store("vault");
    std::lock_guard lock(h->mu);
    ASSERT_TRUE(save_vault_index(h->store, "r1", std::move(list)));
  }
  Json grid() {
    auto a = call("caps_files_list_grid", {{"pluginId", "vault"}, {"query", Json::object()}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
};

TEST_F(AssetViews, AModelAtTheRootTakesEveryFile) {
  // A model's folder gathers what lies beneath it. Here that folder is the root, with the empty
  // key, so the files in shots and deep/er belong to it as well.
  index_entries({{AssetKind::image, "shots/a.png"},
                 {AssetKind::model, "Chair.final.glb"},
                 {AssetKind::model, "Chair"},
                 {AssetKind::model, "chair.fbx"},
                 {AssetKind::video, "deep/er/clip.mp4"}});
  Json g = grid();
  ASSERT_EQ(g["bundles"].size(), 1u) << g.dump();
  const Json& b = g["bundles"][0];
  EXPECT_EQ(b["key"], "");
  // The root has no folder name to offer, so the name comes from a model file, Chair.final.glb,
  // less its last extension only.
  EXPECT_EQ(b["name"], "Chair.final");
  // glb, then fbx, then a name without an extension.
  EXPECT_EQ(b["modelIds"], Json({"pv1:0000000000000001", "pv1:0000000000000003", "pv1:0000000000000002"}));
  EXPECT_EQ(b["textureIds"], Json({"pv1:0000000000000000"}));
  // Three models, one image and one video make 5; the video is counted although it is in neither
  // id list.
  EXPECT_EQ(b["memberCount"], 5);
  EXPECT_EQ(g["loose"], Json::array());
  // A bundle counts as one item however many files it holds: 1 bundle + 0 loose = 1.
  EXPECT_EQ(g["total"], 1);
  EXPECT_FALSE(b.contains("thumbPath")) << "no library root, no thumbnail folder";
}

TEST_F(AssetViews, RepeatedBundleNamesAndLibrariesWithoutModels) {
  index_entries({{AssetKind::model, "b/chair/x.obj"},
                 {AssetKind::model, "a/chair/x.obj"},
                 {AssetKind::model, "c/chair 2/x.obj"},
                 {AssetKind::model, ".hidden/.glb"},
                 {AssetKind::image, "z/loose.png"}});
  Json g = grid();
  std::vector<std::string> names;
  // Key and name are joined so that one comparison checks both, and the order too: bundles come
  // sorted by key, not as indexed.
  for (const auto& b : g["bundles"]) names.push_back(b["key"].get<std::string>() + "=" + b["name"].get<std::string>());
  // The second "chair" in folder order is numbered; a folder named "chair 2" keeps its name.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden=.hidden", "a/chair=chair", "b/chair=chair 2",
                                             "c/chair 2=chair 2"}));
  EXPECT_EQ(g["loose"].size(), 1u);
  EXPECT_EQ(g["total"], 5);

  // Saving replaces the earlier list of r1, so no model remains and both files are loose.
  index_entries({{AssetKind::image, "a.png"}, {AssetKind::video, "b/c.mp4"}});
  Json flat = grid();
  EXPECT_EQ(flat["bundles"], Json::array());
  EXPECT_EQ(flat["loose"].size(), 2u);
  EXPECT_EQ(flat["total"], 2);
}

TEST(AssetViewRules, PathPiecesRanksAndMaterialIds) {
  EXPECT_EQ(vault::parent_folder("a/b/c.png"), "a/b");
  EXPECT_EQ(vault::parent_folder("c.png"), "");
  EXPECT_EQ(vault::last_segment("a/b"), "b");
  EXPECT_EQ(vault::last_segment("b"), "b");
  // Lower ranks come first in modelIds. Case is ignored, glb and gltf share rank 0, and blend
  // ranks the same as no extension.
  for (const auto& [rel, rank] : std::vector<std::pair<std::string, int>>{
           {"x.GLB", 0}, {"x.gltf", 0}, {"a.b/x.obj", 1}, {"x.stl", 2}, {"x.Fbx", 3}, {"x.blend", 4}, {"x", 4}}) {
    EXPECT_EQ(vault::model_format_rank(rel), rank) << rel;
  }
  // Exact ids are compared, so a change in how an id is derived from its key fails here.
  EXPECT_EQ(vault::auto_material_id("abc"), "matauto:e71fa2190541574b");
  EXPECT_EQ(vault::auto_material_id(""), "matauto:cbf29ce484222325");
}

}  // namespace
