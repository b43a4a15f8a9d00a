// The library as chips browse it, through the headless driver after a real
// scan: listing pages and queries, the grid's bundles, one asset's detail,
// merged state, path and bytes, baked previews and imports.
#include <sys/stat.h>

#include <set>

#include "../support/invoke_driver.h"
#include "tovel/core/base64.h"
#include "tovel/core/state_doc.h"
#include "tovel/stores/index_entry.h"
#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"
#include "vault_fixture.h"

using namespace tovel;
using testing_support::DriverProcess;

namespace {

// The 33 bytes the header reader looks at, for a w x h image, then `pad`
// bytes: enough for the index's facts (no thumbnail can be made of it).
std::string png_header(std::uint32_t w, std::uint32_t h, std::size_t pad = 0) {
  // The explicit lengths matter from here on: the later literals contain zero bytes, and without a
  // count the string would end at the first of them.
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (std::uint32_t v : {w, h}) {
    // PNG stores numbers with the high byte first: a width of 300 is 0x12c and goes out as 00 00
    // 01 2c.
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  }
  // Eight bits per channel, RGBA, then zeros, with four more zeros in the place of the chunk's
  // checksum. That makes 8 + 8 + 8 + 5 + 4 = 33 bytes, so png_header(50, 50, 100) is 133 bytes
  // long.
  s += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
  return s + std::string(pad, 'x');
}

// Runs the driver on a temporary data folder with two plugins, one granted the library and one
// not. A test writes its files, calls start(), then add_library_and_scan() if it needs an index;
// the commands go through call(), which needs a started driver.
class LibraryView : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-vault-view-XXXXXX";
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    dir_ = mkdtemp(tmpl);
    lib_ = dir_ / "lib";
    Json m = {{"schemaVersion", 1},         {"id", "vault"},
              {"version", "1.0.0"},         {"engineApiRange", "0.25.0"},
              {"entry", {{"ui", "ui.js"}}}, {"capabilities", {{"grants", {"files:library"}}}}};
    write_file(data() / "plugins/vault/1.0.0/manifest.json", m.dump());
    write_file(data() / "plugins/vault/1.0.0/ui.js", "export default {};\n");
    // The same manifest under another id and with another grant, for the commands that must answer
    // permissionDenied.
    m["id"] = "nogrant";
    m["capabilities"]["grants"] = {"data:doc"};
    write_file(data() / "plugins/nogrant/1.0.0/manifest.json", m.dump());
    write_file(data() / "plugins/nogrant/1.0.0/ui.js", "export default {};\n");
  }
  void TearDown() override {
    // The driver goes first, so that its process object is gone before the folders it works in are
    // removed.
    driver_.reset();
    unsetenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
    fs::remove_all(dir_);
  }
  fs::path data() const { return dir_ / "data"; }

  // Apart from SetUp because a process takes over its environment when it is launched: a test that
  // sets TOVEL_VAULT_FAKE_PLACEHOLDER has to do so before this call.
  void start() { driver_ = std::make_unique<DriverProcess>(TOVEL_INVOKE_BIN, dir_, data()); }

  // The answer line of one command ({"ok": ...} or {"err": ...}).
  Json call(const std::string& cmd, Json args) {
    // A test may name another plugin, such as nogrant; otherwise the granted one is meant.
    if (!args.contains("pluginId")) args["pluginId"] = "vault";
    Json req = {{"cmd", cmd}, {"args", std::move(args)}};
    auto a = driver_->request(req.dump());
    EXPECT_TRUE(a) << cmd << ": no answer";
    return a ? *a : Json();
  }
  // Gives what stands under "ok". That can be null, as a bake answers, so null here is not a
  // failure.
  Json ok(const std::string& cmd, Json args) {
    Json a = call(cmd, std::move(args));
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
    return a.value("ok", Json());
  }
  // Gives what stands under "err": a plain string when the arguments do not read, an object with
  // code and message when the command itself refuses.
  Json err(const std::string& cmd, Json args) {
    Json a = call(cmd, std::move(args));
    EXPECT_TRUE(a.contains("err")) << cmd << ": " << a.dump();
    return a.value("err", Json());
  }
  Json list(Json query) { return ok("caps_files_list_assets", {{"query", std::move(query)}}); }

  // The library folder as the scope's library root, every file aged past
  // the scanner's recent window, then one scan to its end.
  void add_library_and_scan() {
    for (auto& e : fs::recursive_directory_iterator(lib_)) {
      if (e.is_regular_file()) age(e.path());
    }
    // Kept for queries by rootId and for finding the root's index file, which is named after it.
    root_id_ = ok("caps_files_add_root", {{"path", lib_.string()}})["id"];
    ok("caps_files_scan", Json::object());
    // The scan command answers while the scan is still running. A listing made before this label
    // could see only part of the library.
    auto done = driver_->wait_for(
        [](const Json& j) {
          return j.value("event", "") == "engine-event" && j["payload"]["type"] == "taskProgress" &&
                 j["payload"]["task"]["label"] == "Scan complete";
        },
        std::chrono::seconds(120));
    // A failed ASSERT leaves only this helper; the test body carries on and will then fail in its
    // own checks as well.
    ASSERT_TRUE(done) << "no end of scan";
  }

  std::map<std::string, Json> by_rel(const Json& items) {
    std::map<std::string, Json> out;
    for (const auto& it : items) out[it["relPath"]] = it;
    return out;
  }
  // Keeps the order of the answer, unlike by_rel, so it serves the checks on sorting.
  std::vector<std::string> rels(const Json& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it["relPath"]);
    return out;
  }
  // Every asset of the library, by relPath.
  std::map<std::string, Json> all() { return by_rel(list({{"limit", 500}})["items"]); }

  // Another device's document in the shared library folder.
  void peer_doc(const std::function<void(StateDoc&)>& fill) {
    StateDoc d;
    d.deviceId = "peer";
    d.user = "someone";
    // Milliseconds far ahead of any present clock, so what the peer says wins over a value stamped
    // at today's time.
    d.hlc = 4'000'000'000'000;
    fill(d);
    ASSERT_TRUE(save_state_doc(state_doc_path(lib_, "peer"), d));
  }

  fs::path dir_, lib_;
  std::string root_id_;
  std::unique_ptr<DriverProcess> driver_;
};

// The same number as the hlc that peer_doc gives its document, so no cell is stamped later than
// the document holding it.
constexpr std::int64_t kPeerStamp = 4'000'000'000'000;

TEST_F(LibraryView, ListingPagesFiltersAndOrders) {
  // Each model has its own vertex, hence its own bytes and its own id. With the six images below
  // this makes 526 files, and 525 assets once gone.png is deleted.
  for (int i = 0; i < 520; ++i) write_file(lib_ / "bulk" / ("m" + std::to_string(1000 + i) + ".obj"),
                                           "v 0 0 " + std::to_string(i) + "\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  write_file(lib_ / "img/a.png", tiny_png());                 // 2 x 1, 69 bytes
  write_file(lib_ / "img/B.png", png_header(50, 50, 100));    // 133 bytes
  write_file(lib_ / "img/big.png", png_header(300, 200, 5000));
  // Two files of the same name in different folders, to show how ties are ordered. Padding gives
  // each image its own size: 43 and 53 bytes here.
  write_file(lib_ / "x/dup.png", png_header(10, 10, 10));
  write_file(lib_ / "y/dup.png", png_header(20, 20, 20));
  write_file(lib_ / "gone.png", png_header(5, 5, 1));
  start();
  add_library_and_scan();
  auto every = all();
  ASSERT_EQ(every.size(), 500u);
  // The id has to be read before the peer deletes the asset, as the listing leaves deleted ones
  // out afterwards.
  const std::string gone = list({{"text", "gone"}})["items"][0]["id"];
  peer_doc([&](StateDoc& d) { d.assets[gone].deleted = Lww<bool>{true, kPeerStamp}; });
  const std::string b_id = list({{"text", "b.png"}})["items"][0]["id"];
  ok("caps_files_set_tags", {{"assetIds", {b_id}}, {"add", {"wood"}}, {"remove", Json::array()}});
  const std::string big_id = list({{"text", "big"}})["items"][0]["id"];
  ok("caps_files_set_asset_meta", {{"id", big_id}, {"description", "Sunset over the bay"}});

  // Pages: 200 without a limit, at most 500, an offset past the end.
  struct Page {
    Json query;
    std::size_t items;
    std::uint64_t offset;
  };
  // The total counts matches before paging, so it stays 525 in every row. Offset 500 leaves 25
  // items whatever the limit, and an offset of 10000 comes back as 525, cut to the total.
  for (const auto& p : std::vector<Page>{{Json::object(), 200, 0},
                                        {{{"limit", 1000}}, 500, 0},
                                        {{{"offset", 500}, {"limit", 500}}, 25, 500},
                                        {{{"limit", 0}}, 0, 0},
                                        {{{"offset", 10000}}, 0, 525}}) {
    SCOPED_TRACE(p.query.dump());
    Json page = list(p.query);
    EXPECT_EQ(page["items"].size(), p.items);
    EXPECT_EQ(page["total"], 525) << "the deleted asset counts nowhere";
    EXPECT_EQ(page["offset"], p.offset);
  }

  // Tests, each alone.
  struct Filter {
    Json query;
    std::vector<std::string> rels;  // sorted by name, as answered
  };
  // The order ignores case, otherwise B.png would come before a.png. The two dup.png are told
  // apart by their folders.
  const std::vector<std::string> images{"img/a.png", "img/B.png", "img/big.png", "x/dup.png", "y/dup.png"};
  // Text and extensions match in either case, tags only exactly: "Wood" finds nothing. Empty text
  // filters nothing, while two spaces are searched for as they stand. Bounds are inclusive and all
  // of them must hold: widths 10 to 50 with a height up to 20 take the 10 x 10 and 20 x 20 images,
  // and drop B.png for its height of 50.
  for (const auto& f : std::vector<Filter>{
           {{{"text", "PNG"}}, images},
           {{{"text", "  "}}, {}},
           {{{"text", ""}, {"kinds", {"image"}}}, images},
           {{{"text", "WOO"}}, {"img/B.png"}},          // a merged tag
           {{{"text", "sunset"}}, {"img/big.png"}},     // the merged description
           {{{"text", "gone"}}, {}},                    // deleted
           {{{"tags", {"wood"}}}, {"img/B.png"}},
           {{{"tags", {"Wood"}}}, {}},
           {{{"exts", {"PNG"}}}, images},
           {{{"minWidth", 100}}, {"img/big.png"}},
           {{{"minWidth", 10}, {"maxWidth", 50}, {"maxHeight", 20}}, {"x/dup.png", "y/dup.png"}},
           {{{"minHeight", 1}, {"maxHeight", 1}}, {"img/a.png"}},
           {{{"rootId", "no-such-root"}}, {}},
           {{{"kinds", {"video", "texture"}}}, {}},
           {{{"hydration", "placeholder"}}, {}},
       }) {
    SCOPED_TRACE(f.query.dump());
    Json page = list(f.query);
    EXPECT_EQ(rels(page["items"]), f.rels);
    EXPECT_EQ(page["total"], f.rels.size());
  }
  EXPECT_EQ(list({{"kinds", {"model"}}})["total"], 520);
  // Assets without a width pass an upper bound and fail a lower one.
  EXPECT_EQ(list({{"maxWidth", 20}})["total"], 520 + 3);
  EXPECT_EQ(list({{"rootId", root_id_}})["total"], 525);
  EXPECT_EQ(list({{"text", "b.png"}})["items"][0]["tags"], Json({"wood"}));

  // Orders, among the images.
  struct Order {
    Json query;
    std::vector<std::string> rels;
  };
  // An unknown sort or direction is no error and falls back to names ascending; "DESC" is unknown
  // because case counts here. Sizes run 43, 53, 69, 133, 5033 and pixel counts 2, 100, 400, 2500,
  // 60000. Descending turns the two dup.png around as well.
  for (const auto& o : std::vector<Order>{
           {{{"sortDir", "desc"}}, {"y/dup.png", "x/dup.png", "img/big.png", "img/B.png", "img/a.png"}},
           {{{"sortDir", "DESC"}}, images},
           {{{"sort", "color"}}, images},
           {{{"sort", "size"}}, {"x/dup.png", "y/dup.png", "img/a.png", "img/B.png", "img/big.png"}},
           {{{"sort", "resolution"}}, {"img/a.png", "x/dup.png", "y/dup.png", "img/B.png", "img/big.png"}},
           {{{"sort", "resolution"}, {"sortDir", "desc"}},
            {"img/big.png", "img/B.png", "y/dup.png", "x/dup.png", "img/a.png"}},
       }) {
    SCOPED_TRACE(o.query.dump());
    Json q = o.query;
    q["kinds"] = {"image"};
    EXPECT_EQ(rels(list(q)["items"]), o.rels);
  }
  // Without dimensions a model counts as 0 pixels, before every image.
  EXPECT_EQ(list({{"sort", "resolution"}, {"limit", 1}})["items"][0]["kind"], "model");
  EXPECT_EQ(list({{"sort", "resolution"}, {"sortDir", "desc"}, {"limit", 1}})["items"][0]["relPath"], "img/big.png");

  // A record as the listing writes it: keys in order, absent fields left out.
  Json a = list({{"text", "img/a.png"}})["items"][0];
  // The check needs a Json type that keeps the order of insertion; a sorted one would put bitDepth
  // first. The tags key is written even though this asset has no tags.
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "relPath", "rootId", "sizeBytes", "mtimeMs", "hydration", "kind", "ext",
                                            "thumbState", "width", "height", "channels", "bitDepth", "hdr", "thumbPath",
                                            "tags"}));
  EXPECT_EQ(a["rootId"], root_id_);
  EXPECT_TRUE(fs::exists(a["thumbPath"].get<std::string>()));
  // A thumbnail lies one folder below the pool, so the pool is two steps up from the file.
  EXPECT_EQ(fs::path(a["thumbPath"].get<std::string>()).parent_path().parent_path(), library_thumbs_dir(lib_));

  // A query that does not read is the handler's argument error.
  auto dup = driver_->request(
      R"({"cmd":"caps_files_list_assets","args":{"pluginId":"vault","query":{"sort":"size","sort":"name"}}})");
  // The request was sent as text because a Json object cannot hold sort twice.
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["err"], "invalid args for command `caps_files_list_assets`: duplicate field `sort`");
  // Unlike an unknown sort, an unknown kind or hydration is refused, and so are a null offset, a
  // negative limit and a query that is no object.
  for (const Json& bad : {Json{{"kinds", {"picture"}}}, Json{{"offset", nullptr}}, Json{{"limit", -1}},
                          Json{{"hydration", "wet"}}, Json("all")}) {
    SCOPED_TRACE(bad.dump());
    Json e = err("caps_files_list_assets", {{"query", bad}});
    ASSERT_TRUE(e.is_string()) << e.dump();
    EXPECT_TRUE(e.get<std::string>().starts_with("invalid args `query` for command `caps_files_list_assets`"))
        << e.dump();
  }
  EXPECT_TRUE(err("caps_files_list_assets", Json::object()).is_string()) << "the query is required";
  EXPECT_EQ(err("caps_files_list_assets", {{"pluginId", "nogrant"}, {"query", Json::object()}})["code"], "permissionDenied");
}

TEST_F(LibraryView, GridDetailBytesAndBakedPreviews) {
  write_file(lib_ / "props/chair/chair.fbx", "fbx bytes");
  write_file(lib_ / "props/chair/chair.glb", "glb bytes");
  write_file(lib_ / "props/chair/chair_render.png", tiny_png());
  write_file(lib_ / "props/chair/textures/wood_basecolor.png", png_header(4, 4));
  write_file(lib_ / "props/chair/turntable.mp4", "mp4 bytes");
  write_file(lib_ / "props/shelf.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // One vertex differs from shelf.obj. Ids come from the content, so equal files would share one
  // and the lookups by id would be ambiguous.
  write_file(lib_ / "b/chair/chair.obj", "v 0 0 1\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  write_file(lib_ / "loose/photo.png", png_header(8, 8));
  write_file(lib_ / "loose/clip.mp4", "another clip");
  write_file(lib_ / "loose/gone.png", png_header(9, 9));
  write_file(lib_ / "cloud/far.png", png_header(7, 7));
  // Files with /cloud/ in their path are now taken for placeholders whose bytes are not on this
  // disk.
  setenv("TOVEL_VAULT_FAKE_PLACEHOLDER", "/cloud/", 1);
  start();
  add_library_and_scan();
  auto every = all();
  ASSERT_EQ(every.size(), 11u);
  // Looks in the listing taken before the peer's document exists, so gone.png can still be named
  // after its deletion. An unknown path throws.
  auto id = [&](const std::string& rel) { return every.at(rel)["id"].get<std::string>(); };
  peer_doc([&](StateDoc& d) {
    d.assets[id("loose/gone.png")].deleted = Lww<bool>{true, kPeerStamp};
    d.assets[id("loose/photo.png")].tags["fav"] = TagCell{true, kPeerStamp};
    AssetState& glb = d.assets[id("props/chair/chair.glb")];
    glb.tags["hero"] = TagCell{true, kPeerStamp};
    // A tag cell set to false is a removed tag; it must not show in the merged tags. The favorite
    // set to false below is different: a value that was given, and so it is reported.
    glb.tags["old"] = TagCell{false, kPeerStamp};
    glb.fields.favorite = Lww<bool>{false, kPeerStamp};
    SlotConfig body;
    body.set = "wood";
    body.roughness = 0.1f;
    glb.fields.slots = Lww<std::map<std::string, SlotConfig>>{{{"body", body}}, kPeerStamp};
  });

  Json grid = ok("caps_files_list_grid", {{"query", Json::object()}});
  // A folder holding a model makes a bundle: b/chair, props and props/chair. The textures folder
  // has no model and falls to the chair above it.
  ASSERT_EQ(grid["bundles"].size(), 3u) << grid.dump(1);
  std::vector<std::string> keys, names;
  for (const auto& b : grid["bundles"]) {
    keys.push_back(b["key"]);
    names.push_back(b["name"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"b/chair", "props", "props/chair"}));
  // Names come from the last part of the key, and a repeated one is numbered in key order, so
  // props/chair becomes "chair 2".
  EXPECT_EQ(names, (std::vector<std::string>{"chair", "props", "chair 2"}));
  const Json& chair = grid["bundles"][2];
  // The glb leads although the fbx would come first by name, and the first model is also the
  // primary one.
  EXPECT_EQ(chair["modelIds"], Json({id("props/chair/chair.glb"), id("props/chair/chair.fbx")}));
  EXPECT_EQ(chair["primaryModelId"], id("props/chair/chair.glb"));
  EXPECT_EQ(chair["renderIds"], Json({id("props/chair/chair_render.png")}));
  EXPECT_EQ(chair["textureIds"], Json({id("props/chair/textures/wood_basecolor.png")}));
  // Two models, one render, one texture and the video.
  EXPECT_EQ(chair["memberCount"], 5) << "the video counts, in no list";
  EXPECT_EQ(chair["thumbPath"], every.at("props/chair/chair_render.png")["thumbPath"]);
  EXPECT_EQ(grid["bundles"][1]["modelIds"], Json({id("props/shelf.obj")}));
  EXPECT_EQ(grid["bundles"][1]["memberCount"], 1) << "the deeper bundle takes what lies below it";
  EXPECT_FALSE(grid["bundles"][1].contains("thumbPath"));
  auto loose = by_rel(grid["loose"]);
  // The photo, the clip and the cloud image; gone.png is deleted and appears nowhere. With the
  // three bundles the total is 6.
  EXPECT_EQ(loose.size(), 3u);
  EXPECT_EQ(loose["loose/photo.png"]["tags"], Json({"fav"}));
  EXPECT_TRUE(loose.contains("loose/clip.mp4") && loose.contains("cloud/far.png"));
  EXPECT_EQ(grid["total"], 6);
  // Of the query only rootId counts.
  EXPECT_EQ(ok("caps_files_list_grid", {{"query", {{"text", "photo"}, {"limit", 1}, {"kinds", {"video"}}}}}), grid);
  EXPECT_EQ(ok("caps_files_list_grid", {{"query", {{"rootId", "other"}}}})["total"], 0);

  // Detail and merged state.
  const std::string glb = id("props/chair/chair.glb");
  Json detail = ok("caps_files_get_asset", {{"id", glb}});
  // The meta part is the record without merged state, so its tags are empty while the peer's tag
  // stands beside it in the detail. In a listing the merged tags are in the record itself.
  EXPECT_EQ(detail["meta"]["tags"], Json::array());
  EXPECT_EQ(detail["meta"]["relPath"], "props/chair/chair.glb");
  EXPECT_EQ(detail["filePath"], (lib_ / "props/chair/chair.glb").string());
  EXPECT_EQ(detail["tags"], Json({"hero"}));
  EXPECT_EQ(detail["favorite"], false);
  // The detail leaves unset fields out, whereas the merged state below writes them as null. A
  // reader of the detail has to test for the key.
  EXPECT_FALSE(detail.contains("rating") || detail.contains("description") || detail.contains("materialId"));
  EXPECT_EQ(detail["slotBindings"].dump(), R"({"body":{"set":"wood","transparent":false,"emissive":false,"roughness":0.1}})");
  Json merged = ok("caps_files_get_merged_state", {{"id", glb}});
  // Compared as text to hold the key order as well, and to see that the float 0.1f is written as
  // 0.1 and not with its rounding digits.
  EXPECT_EQ(merged.dump(), R"({"tags":["hero"],"favorite":false,"rating":null,"description":null,"thumb":null,)"
                           R"("stats":null,"deleted":false,"slots":{"body":{"set":"wood","transparent":false,)"
                           R"("emissive":false,"roughness":0.1}}})");
  // No document mentions the shelf, so there is no state to merge and the answer is null. An
  // unknown id gets null here too, while caps_files_get_asset answers it with notFound.
  EXPECT_EQ(ok("caps_files_get_merged_state", {{"id", id("props/shelf.obj")}}), Json(nullptr));
  EXPECT_EQ(ok("caps_files_get_merged_state", {{"id", id("loose/gone.png")}})["deleted"], true);
  // Deletion hides an asset from listings only; asked for by id it is still found.
  EXPECT_EQ(ok("caps_files_get_asset", {{"id", id("loose/gone.png")}})["meta"]["relPath"], "loose/gone.png");
  Json texture = ok("caps_files_get_asset", {{"id", id("props/chair/textures/wood_basecolor.png")}});
  ASSERT_TRUE(texture["meta"].contains("materialKey")) << texture.dump();
  EXPECT_TRUE(texture["materialId"].get<std::string>().starts_with("matauto:"));
  // The prefix "matauto:" is 8 characters, followed by 16 more.
  EXPECT_EQ(texture["materialId"].get<std::string>().size(), 8u + 16u);
  EXPECT_EQ(texture["tags"], Json::array());
  EXPECT_FALSE(texture.contains("favorite") || texture.contains("slotBindings"));
  Json missing = err("caps_files_get_asset", {{"id", "blake3:nope"}});
  EXPECT_EQ(missing, (Json{{"code", "notFound"}, {"message", "no asset blake3:nope"}}));
  EXPECT_EQ(ok("caps_files_get_merged_state", {{"id", "blake3:nope"}}), Json(nullptr));

  // Path and bytes.
  const std::string far = id("cloud/far.png");
  EXPECT_EQ(ok("caps_files_file_path", {{"id", far}}),
            (Json{{"path", (lib_ / "cloud/far.png").string()}, {"hydration", "placeholder"}}));
  // The path of a placeholder can be asked for, but reading it is refused instead of starting a
  // download.
  EXPECT_EQ(err("caps_files_read_file", {{"id", far}}),
            (Json{{"code", "invalidState"},
                  {"message", "asset " + far + " is cloud-only (dataless) — hydrate it first (M5)"}}));
  EXPECT_EQ(ok("caps_files_read_file", {{"id", id("loose/photo.png")}}), base64_encode(png_header(8, 8)));
  EXPECT_EQ(err("caps_files_read_file", {{"id", "blake3:nope"}}),
            (Json{{"code", "notFound"}, {"message", "no asset blake3:nope"}}));
  EXPECT_EQ(err("caps_files_file_path", {{"id", "blake3:nope"}})["message"], "no asset blake3:nope");
  // A FIFO where the file was is refused, not waited on.
  const std::string clip = id("loose/clip.mp4");
  fs::remove(lib_ / "loose/clip.mp4");
  // Opening a FIFO for reading normally blocks until someone writes to it, so the file's type has
  // to be settled without such a wait.
  ASSERT_EQ(::mkfifo((lib_ / "loose/clip.mp4").c_str(), 0644), 0);
  EXPECT_EQ(err("caps_files_read_file", {{"id", clip}}),
            (Json{{"code", "io"}, {"message", "read " + clip + ": not a regular file"}}));
  fs::remove(lib_ / "loose/clip.mp4");
  // The index still lists the clip, so the error is that of the read and not "no asset".
  EXPECT_EQ(err("caps_files_read_file", {{"id", clip}})["message"], "read " + clip + ": No such file or directory");

  // Refused previews write nothing.
  const fs::path own = [&] {
    // The state folder holds the peer's document and this device's own, whose name is not known
    // beforehand; whatever is not the peer's is taken.
    for (auto& e : fs::directory_iterator(library_state_dir(lib_))) {
      if (e.path().stem() != "peer") return e.path();
    }
    return fs::path();
  }();
  const std::string own_before = read_file(own);
  const std::string png64 = base64_encode(tiny_png());
  struct Refused {
    Json args;
    std::string prefix;
  };
  // A data URL's prefix is not stripped, so it fails as base64. The others decode but are no PNG,
  // or one of zero size. The last is 12 MiB of text, which stands for 9 MiB of bytes and is over
  // the 8 MiB limit.
  for (const auto& r : std::vector<Refused>{
           {{{"pngBase64", "data:image/png;base64," + png64}}, "bad base64: "},
           {{{"pngBase64", base64_encode("GIF89a not a png at all, but long enough")}}, "not a PNG preview: "},
           {{{"pngBase64", base64_encode(png_header(0, 0))}}, "not a PNG preview: "},
           {{{"pngBase64", std::string(12 * 1024 * 1024, 'A')}}, "preview larger than the 8388608-byte limit"},
       }) {
    Json args = r.args;
    args["id"] = glb;
    Json e = err("caps_files_bake_preview", args);
    EXPECT_EQ(e["code"], "invalidArgument") << e.dump();
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(r.prefix)) << e.dump();
  }
  EXPECT_TRUE(err("caps_files_bake_preview", {{"id", glb}, {"pngBase64", png64}, {"stats", {{"verts", 1}, {"tris", 1}}}})
                  .is_string())
      << "statistics without bbox are an argument error";
  EXPECT_FALSE(fs::exists(library_thumbs_dir(lib_) / "props")) << "nothing but the scan's thumbnails";
  EXPECT_EQ(read_file(own), own_before);

  // A bake with statistics.
  EXPECT_EQ(ok("caps_files_bake_preview",
               {{"id", glb}, {"pngBase64", png64}, {"stats", {{"verts", 10}, {"tris", 12}, {"bbox", {1, 2, 3}}}}}),
            Json(nullptr));
  // Written to a file only so that b3sum can hash it. These are the bytes sent as the preview, so
  // the digest is the name the bake must give it.
  write_file(dir_ / "preview.png", tiny_png());
  const std::string digest = b3sum(dir_ / "preview.png");
  // The pool sorts thumbnails into folders by the first two digits of the digest; the file name
  // carries the whole digest.
  const fs::path baked = lib_ / ".artistvault/thumbs" / digest.substr(0, 2) / (digest + ".png");
  EXPECT_EQ(read_file(baked), tiny_png());
  auto doc = state_doc_deserialize(read_file(own));
  ASSERT_TRUE(doc) << doc.error();
  const AssetState& st = doc->assets.at(glb);
  ASSERT_TRUE(st.thumb && st.stats);
  EXPECT_EQ(st.thumb->v, digest);
  EXPECT_EQ(st.thumb->source, "ui");
  EXPECT_EQ(st.stats->v, (VaultBakedStats{10, 12, {1, 2, 3}}));
  // One bake writes two cells with separate stamps, the thumbnail first. The activity list has
  // them in the same order, as its last two entries.
  EXPECT_GT(st.stats->hlc, st.thumb->hlc);
  ASSERT_GE(doc->activity.size(), 2u);
  const auto& a1 = doc->activity[doc->activity.size() - 2];
  const auto& a2 = doc->activity.back();
  // The entry's own ts is put into the expected value, so the time is left unchecked and
  // everything else is compared.
  EXPECT_EQ(a1, (ActivityEntry{"bake", glb, std::string("ui"), st.thumb->hlc, a1.ts}));
  EXPECT_EQ(a2, (ActivityEntry{"bake.stats", glb, std::nullopt, st.stats->hlc, a2.ts}));
  auto index = parse_vault_index(read_file(data() / "artistvault/scopes/vault/index" / (root_id_ + ".json")));
  ASSERT_TRUE(index);
  auto entry = std::find_if(index->begin(), index->end(), [&](const IndexEntry& e) { return e.id == glb; });
  ASSERT_NE(entry, index->end());
  EXPECT_EQ(entry->thumbRel, digest.substr(0, 2) + "/" + digest + ".png");
  EXPECT_EQ(entry->thumbState, ThumbState::ready);
  // The triangle count is taken from the statistics. They carry no number of meshes, yet the entry
  // has 1.
  EXPECT_EQ(entry->triCount, 12u);
  EXPECT_EQ(entry->meshCount, 1u);
  // The listing and the merged state show it at once.
  Json listed = list({{"text", "chair.glb"}})["items"][0];
  EXPECT_EQ(listed["thumbState"], "ready");
  EXPECT_EQ(listed["thumbPath"], baked.string());
  Json after = ok("caps_files_get_merged_state", {{"id", glb}});
  EXPECT_EQ(after["thumb"], digest);
  EXPECT_EQ(after["stats"], (Json{{"verts", 10}, {"tris", 12}, {"bbox", {1.0, 2.0, 3.0}}}));
}

TEST_F(LibraryView, ImportsCopyIntoTheInboxAndGetIndexed) {
  const fs::path src = dir_ / "picked";
  write_file(src / "chair.fbx", "fbx");
  write_file(src / "chair_basecolor.png", tiny_png());
  write_file(src / "chair_normal.png", png_header(4, 4));
  write_file(src / "notes.txt", "no asset");
  write_file(src / "one/a.png", png_header(1, 1));
  write_file(src / "two/a.png", png_header(2, 2));
  write_file(src / "three/a.png", png_header(3, 3));
  // Has an image's extension but is no regular file, so it must be skipped without being opened
  // for a copy that would wait.
  ASSERT_EQ(::mkfifo((src / "pipe.png").c_str(), 0644), 0);
  start();
  const fs::path inbox = data() / "plugins-data/vault/inbox";
  auto s = [&](const char* rel) { return (src / rel).string(); };

  Json first = ok("caps_files_import_files",
                  {{"paths", {s("chair_basecolor.png"), s("chair.fbx"), s("chair_normal.png"), s("notes.txt"),
                              s("pipe.png"), s("missing.obj")}}});
  // Unusable paths do not fail the import. A type that is not wanted is listed by its bare name,
  // the others with a reason, and the copied files keep the order of the paths. The folder is
  // chair although chair_basecolor.png came first.
  EXPECT_EQ(first, (Json{{"copied", {"chair_basecolor.png", "chair.fbx", "chair_normal.png"}},
                         {"skipped", {"notes.txt", "pipe.png (not a regular file)",
                                      "missing.obj (No such file or directory)"}},
                         {"folder", "chair"},
                         {"separate", false}}));
  EXPECT_EQ(read_file(inbox / "chair/chair_basecolor.png"), tiny_png());
  EXPECT_FALSE(fs::exists(inbox / "chair/pipe.png") || fs::exists(inbox / "chair/missing.obj"));
  // The first import into a scope without roots made the inbox its library.
  Json status = ok("caps_files_status", Json::object());
  ASSERT_EQ(status["roots"].size(), 1u) << status.dump();
  EXPECT_EQ(status["roots"][0]["path"], inbox.string());
  EXPECT_EQ(status["roots"][0]["kind"], "library");

  // A null separate counts as not given. The folder chair is taken, so the next one is numbered
  // from 2.
  EXPECT_EQ(ok("caps_files_import_files", {{"paths", {s("chair.fbx")}}, {"separate", nullptr}})["folder"], "chair-2");
  Json same_names = ok("caps_files_import_files", {{"paths", {s("one/a.png"), s("two/a.png"), s("three/a.png")}}});
  // Files of one name in one import are numbered from 1, unlike folders: the third source becomes
  // a-2.png.
  EXPECT_EQ(same_names["copied"], Json({"a.png", "a-1.png", "a-2.png"}));
  EXPECT_EQ(same_names["folder"], "a");
  EXPECT_EQ(read_file(inbox / "a/a-2.png"), png_header(3, 3));
  // Each file gets a folder of its own inside the import's folder and keeps its name; the clash of
  // the two a.png moves to the folders, a and a-2.
  Json separate = ok("caps_files_import_files",
                     {{"paths", {s("chair.fbx"), s("chair_basecolor.png"), s("one/a.png"), s("two/a.png")}},
                      {"separate", true}});
  EXPECT_EQ(separate["folder"], "chair-3");
  EXPECT_EQ(separate["separate"], true);
  EXPECT_EQ(separate["copied"], Json({"chair.fbx", "chair_basecolor.png", "a.png", "a.png"}));
  for (const char* rel : {"chair/chair.fbx", "chair_basecolor/chair_basecolor.png", "a/a.png", "a-2/a.png"}) {
    EXPECT_TRUE(fs::is_regular_file(inbox / "chair-3" / rel)) << rel;
  }
  Json nothing = ok("caps_files_import_files", {{"paths", Json::array()}});
  EXPECT_EQ(nothing["copied"], Json::array());
  EXPECT_TRUE(nothing["folder"].get<std::string>().starts_with("import-"));
  // The prefix is 7 characters and the rest 36, the length of a written UUID. The name is answered
  // although no such folder is made.
  EXPECT_EQ(nothing["folder"].get<std::string>().size(), 7u + 36u);
  EXPECT_FALSE(fs::exists(inbox / nothing["folder"].get<std::string>()));
  Json refused = ok("caps_files_import_files", {{"paths", {s("notes.txt")}}});
  EXPECT_EQ(refused["skipped"], Json({"notes.txt"}));
  EXPECT_FALSE(fs::exists(inbox / "notes")) << "an import that copied nothing leaves no folder";
  EXPECT_EQ(err("caps_files_import_files", {{"pluginId", "nogrant"}, {"paths", Json::array()}})["code"],
            "permissionDenied");
  // The grant is checked before anything is created, so a refused plugin does not even get an
  // inbox.
  EXPECT_FALSE(fs::exists(data() / "plugins-data/nogrant/inbox"));

  // The copies are new files: the scan leaves them until they have settled,
  // then its re-check indexes them all.
  const std::set<std::string> want{"chair/chair_basecolor.png", "chair/chair.fbx", "chair/chair_normal.png",
                                   "chair-2/chair.fbx", "a/a.png", "a/a-1.png", "a/a-2.png",
                                   "chair-3/chair/chair.fbx", "chair-3/chair_basecolor/chair_basecolor.png",
                                   "chair-3/a/a.png", "chair-3/a-2/a.png"};
  // Compared by relPath, because the same bytes lie under several names: chair.fbx is there three
  // times, with one id.
  std::set<std::string> got;
  // Up to 120 looks half a second apart, about a minute. The set is emptied each time and must
  // match exactly, so an extra file fails the test as a missing one does.
  for (int i = 0; i < 120 && got != want; ++i) {
    got.clear();
    // The page needs a name: looping straight over the items of a temporary answer would leave the
    // loop with a destroyed object.
    const Json page = list(Json::object());
    for (const auto& it : page["items"]) got.insert(it["relPath"].get<std::string>());
    if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(got, want);
  // The text is matched against the path. With "chair/" in front it fits only the first import,
  // not the copy below chair-3.
  Json chair = list({{"text", "chair/chair_basecolor"}})["items"][0];
  EXPECT_EQ(chair["id"], "blake3:" + b3sum(src / "chair_basecolor.png"));
}

}  // namespace
