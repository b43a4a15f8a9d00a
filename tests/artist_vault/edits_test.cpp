// The root commands and the edits of this device's state document, through
// the command table.
#include "artist_vault/sync_state.h"
#include "artist_vault/vault_watchers.h"
#include "artist_vault/vault_library.h"
#include "tovel/core/time.h"
#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"
#include "vault_fixture.h"

using namespace tovel;

// Runs commands as the vault plugin and then looks at what they left: the roots and clock in the
// shared store, and this device's state document on disk. Reading both sides shows what a command
// changed and what it left alone.
class VaultCommands : public VaultFixture {
 protected:
  Json ok(const std::string& cmd, Json args) {
    // Added here so that tests list just a command's own arguments. args is a copy, so the
    // caller's object stays as it was.
    args["pluginId"] = "vault";
    auto a = call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  Json err(const std::string& cmd, Json args) {
    args["pluginId"] = "vault";
    auto a = call(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  StoreHandle& store() { return *the_app().core().vault_scopes.scope_store("vault"); }
  // The path follows from the current library root and the device id, so a library root must
  // exist, and the path must be asked for again once that root changes. This takes the store lock
  // itself; call it without holding the lock.
  fs::path own_doc() {
    std::lock_guard l(store().mu);
    return state_doc_path(find_library_root(store().store.roots)->path, store().store.identity.deviceId);
  }
  StateDoc doc() { return *load_state_doc(own_doc(), DocOwner::ThisDevice); }
  std::int64_t clock() {
    // Read under the lock because a sync running in the background moves this value too.
    std::lock_guard l(store().mu);
    return store().store.identity.hlc;
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(path(name));
    return path(name);
  }
};

TEST_F(VaultCommands, RootsAndStatus) {
  // Comparing the whole text also shows that lastSyncedMs is absent, not null, before the first
  // sync.
  EXPECT_EQ(ok("caps_files_status", Json::object()).dump(), R"({"configured":false,"roots":[],"totalAssets":0})");
  // The first root becomes the library and gets a manifest and this device's state document; the
  // second is a content root without a libraryId.
  Json lib = ok("caps_files_add_root", {{"path", folder("lib").string()}});
  EXPECT_EQ(lib["kind"], "library");
  EXPECT_TRUE(lib.contains("libraryId"));
  EXPECT_TRUE(fs::exists(vault_manifest_path(path("lib"))));
  EXPECT_TRUE(fs::exists(own_doc()));
  Json other = ok("caps_files_add_root", {{"path", folder("other").string()}});
  EXPECT_EQ(other["kind"], "content");
  EXPECT_FALSE(other.contains("libraryId"));
  // Adding a folder that is already a root answers the existing root, id included, and makes no
  // second one.
  EXPECT_EQ(ok("caps_files_add_root", {{"path", path("other").string()}}), other);

  EXPECT_EQ(err("caps_files_add_root", {{"path", path("missing").string()}}),
            (Json{{"code", "invalidArgument"}, {"message", "not a folder: " + path("missing").string()}}));
  EXPECT_EQ(err("caps_files_add_root", {{"path", "/"}})["code"], "invalidArgument");
  EXPECT_EQ(err("caps_files_remove_root", {{"id", "zzz"}}),
            (Json{{"code", "notFound"}, {"message", "no root with id zzz"}}));

  // The library root goes: the next status promotes the remaining root.
  EXPECT_EQ(ok("caps_files_remove_root", {{"id", lib["id"]}}), nullptr);
  Json status = ok("caps_files_status", Json::object());
  EXPECT_EQ(status["configured"], true);
  ASSERT_EQ(status["roots"].size(), 1u);
  EXPECT_EQ(status["roots"][0]["id"], other["id"]);
  EXPECT_EQ(status["roots"][0]["kind"], "library");

  // lib was removed, so it joins again at the end of the list, behind other, which goes back to
  // being a content root.
  Json set = ok("caps_files_set_library_root", {{"path", path("lib").string()}});
  EXPECT_EQ(set["roots"][0]["kind"], "content");
  EXPECT_EQ(set["roots"][1]["kind"], "library");
  EXPECT_EQ(set["roots"][1]["libraryId"], lib["libraryId"]) << "the folder keeps its library id";
}

TEST_F(VaultCommands, EditsWithoutALibraryRootChangeNothing) {
  const std::int64_t before = clock();
  // The arguments are well formed in each case, so the refusal comes from the absent library root
  // and not from parsing.
  for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"caps_files_set_asset_meta", {{"id", "a"}, {"rating", 1}}},
           {"caps_files_set_tags", {{"assetIds", {"a"}}, {"add", {"t"}}, {"remove", Json::array()}}},
           {"caps_files_set_slots", {{"id", "a"}, {"slots", Json::object()}}},
           {"caps_files_update_material",
            {{"material", {{"id", "m"}, {"key", "k"}, {"name", "n"}, {"maps", Json::object()}, {"source", "s"}}}}}}) {
    EXPECT_EQ(err(cmd, args), (Json{{"code", "io"}, {"message", "no library root configured"}})) << cmd;
  }
  // A refused edit uses up no stamp and announces no change.
  EXPECT_EQ(clock(), before);
  EXPECT_EQ(store_changes(), 0);
}

TEST_F(VaultCommands, EditsWriteTheirCellsAndActivity) {
  ok("caps_files_add_root", {{"path", folder("lib").string()}});
  const int changes = store_changes();
  // A rating of 0 is a real value and is stored, whereas a null favorite counts as not given: the
  // log entry for this call names just the rating.
  ok("caps_files_set_asset_meta", {{"id", "a"}, {"rating", 0}, {"favorite", nullptr}});
  ok("caps_files_set_asset_meta", {{"id", "a"}, {"favorite", false}, {"description", ""}});
  // y is in both lists and x is given twice. The removal wins, so y ends off, and c gets an off
  // cell although it was never on.
  ok("caps_files_set_tags", {{"assetIds", {"a", "b"}}, {"add", {"x", "y", "x"}}, {"remove", {"y", "c"}}});
  // With no assets there is no tag cell to write, yet the call leaves a log entry, with an empty
  // target and d as its tag although z was listed first.
  ok("caps_files_set_tags", {{"assetIds", Json::array()}, {"add", Json::array()}, {"remove", {"z", "d"}}});
  ok("caps_files_set_slots", {{"id", "a"}, {"slots", {{"body", {{"set", "s"}, {"roughness", 0.1}}}, {"glass", {{"set", ""}}}}}});
  // This call sends glass alone, so body from the call before is gone afterwards; the log counts 2
  // slots, then 1.
  ok("caps_files_set_slots", {{"id", "a"}, {"slots", {{"glass", {{"set", "g"}, {"uvTiling", 1}}}}}});
  Json mat = {{"id", "m"}, {"key", "k"}, {"name", "n"}, {"maps", {{"b", "x"}}}, {"packing", Json::object()}, {"source", "s"}};
  Json echoed = ok("caps_files_update_material", {{"material", mat}});
  // The echo is not simply what was sent: the empty packing has been dropped.
  EXPECT_EQ(echoed.dump(), R"({"id":"m","key":"k","name":"n","maps":{"b":"x"},"source":"s"})");
  // Seven edits succeeded since the count was taken, so at least seven more changes are due.
  EXPECT_GE(store_changes(), changes + 7);  // a sync of the state folder may add its own

  StateDoc d = doc();
  const AssetState& a = d.assets.at("a");
  EXPECT_EQ(a.fields.rating->v, 0);
  EXPECT_FALSE(a.fields.favorite->v);
  EXPECT_EQ(a.fields.description->v, "");
  EXPECT_TRUE(a.tags.at("x").on);
  EXPECT_FALSE(a.tags.at("y").on) << "a tag both added and removed ends off";
  EXPECT_FALSE(a.tags.at("c").on);
  EXPECT_TRUE(d.assets.at("b").tags.at("x").on);
  ASSERT_EQ(a.fields.slots->v.size(), 1u) << "a slot map is replaced whole";
  EXPECT_EQ(a.fields.slots->v.at("glass").uvTiling, 1.0f);
  EXPECT_EQ(d.materials.at("m").v.name, "n");

  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> log;
  for (const auto& e : d.activity) log.emplace_back(e.op, e.e, e.d);
  // The log has one entry per command, not per cell: the tag call on a and b logs just a with x,
  // and the second meta call logs favorite but not the description. The material entry has no
  // detail.
  EXPECT_EQ(log, (decltype(log){{"meta.set", "a", "rating=0"},
                                {"meta.set", "a", "favorite=false"},
                                {"tag.add", "a", "x"},
                                {"tag.remove", "", "d"},
                                {"slots.set", "a", "2 slots"},
                                {"slots.set", "a", "1 slots"},
                                {"material.set", "m", std::nullopt}}));
  // Stamps must rise strictly, even for edits made within the same millisecond. The document's
  // stamp and the device clock both rest at the last one.
  for (std::size_t k = 1; k < d.activity.size(); ++k) EXPECT_GT(d.activity[k].hlc, d.activity[k - 1].hlc);
  EXPECT_EQ(d.hlc, d.activity.back().hlc);
  EXPECT_EQ(clock(), d.hlc);

  // Floats are written as their shortest form.
  ok("caps_files_set_slots", {{"id", "a"}, {"slots", {{"body", {{"set", "s"}, {"roughness", 0.1}}}}}});
  // The newline in the search text matters: it rejects a longer tail such as 0.10000000149, which
  // a float 0.1 shows once widened to double.
  EXPECT_NE(read_file(own_doc()).find("\"roughness\": 0.1\n"), std::string::npos);

  // Arguments that do not parse answer a plain string, not an object with code and message. The
  // text names the slot at fault, here body.
  auto bad = call("caps_files_set_slots", {{"pluginId", "vault"}, {"id", "a"}, {"slots", {{"body", {{"roughness", 1}}}}}});
  EXPECT_EQ(bad.value, "invalid args `slots` for command `caps_files_set_slots`: field `body`: missing field `set`");
  // 256 fails in the same way, so it is neither clamped nor wrapped round to 0.
  auto big = call("caps_files_set_asset_meta", {{"pluginId", "vault"}, {"id", "a"}, {"rating", 256}});
  EXPECT_FALSE(big.ok);
  EXPECT_TRUE(big.value.is_string());
}

TEST_F(VaultCommands, TheActivityLogKeepsTheNewest300) {
  ok("caps_files_add_root", {{"path", folder("lib").string()}});
  StateDoc d = doc();
  // 450 old entries and the one new edit make 451. Keeping 300 drops the oldest 151, numbers 0 to
  // 150, so 151 is the first one left.
  for (int i = 0; i < 450; ++i) d.activity.push_back(ActivityEntry{"old", std::to_string(i), std::nullopt, i, i});
  ASSERT_TRUE(save_state_doc(own_doc(), d));
  // An edit that names no field still adds an entry, one without a detail.
  ok("caps_files_set_asset_meta", {{"id", "a"}});
  StateDoc after = doc();
  ASSERT_EQ(after.activity.size(), 300u);
  EXPECT_EQ(after.activity.front().e, "151");
  EXPECT_EQ(after.activity.back().op, "meta.set");
  EXPECT_FALSE(after.activity.back().d);
}

TEST_F(VaultCommands, ACorruptOwnDocumentRefusesTheEdit) {
  ok("caps_files_add_root", {{"path", folder("lib").string()}});
  // Cut off after the comma, the text is 7 characters long, which is where the message places the
  // error: column 7.
  write_file(own_doc(), "{\"v\":1,");
  Json e = err("caps_files_set_asset_meta", {{"id", "a"}, {"rating", 3}});
  EXPECT_EQ(e["code"], "io");
  EXPECT_EQ(e["message"], "state document " + own_doc().string() + " is corrupt (EOF while parsing an object at line 1 column 7)");
  EXPECT_EQ(read_file(own_doc()), "{\"v\":1,") << "the document is left for its owner to mend";
}

TEST_F(VaultCommands, OpeningALibraryLeavesACorruptOwnDocumentInPlace) {
  Json lib = ok("caps_files_add_root", {{"path", folder("lib").string()}});
  ASSERT_EQ(ok("caps_files_add_root", {{"path", folder("other").string()}})["kind"], "content");
  const fs::path lib_doc = own_doc();
  // The file name without its extension is the device id, so the same name under the other folder
  // is this device's document there, planted before that folder becomes the library.
  const fs::path other_doc = state_doc_path(path("other"), lib_doc.stem().string());
  const std::string bad = "{\"v\":1,";
  write_file(lib_doc, bad);
  write_file(other_doc, bad);
  const std::string why = " is corrupt (EOF while parsing an object at line 1 column 7)";

  // Asked for by a command: refused, nothing changed.
  EXPECT_EQ(err("caps_files_set_library_root", {{"path", path("lib").string()}}),
            (Json{{"code", "io"}, {"message", "state document " + lib_doc.string() + why}}));
  EXPECT_EQ(err("caps_files_set_library_root", {{"path", path("other").string()}})["code"], "io");
  {
    // Neither refused call demoted lib. The block ends the lock before the next command, which
    // needs the store as well.
    std::lock_guard l(store().mu);
    EXPECT_EQ(store().store.roots.at(0).kind, "library");
  }

  // Opened on its own (the status promoting the remaining root): the library
  // opens, and the document is neither moved nor rewritten.
  EXPECT_EQ(ok("caps_files_remove_root", {{"id", lib["id"]}}), nullptr);
  Json status = ok("caps_files_status", Json::object());
  ASSERT_EQ(status["roots"].size(), 1u);
  EXPECT_EQ(status["roots"][0]["kind"], "library");
  for (const auto& f : {lib_doc, other_doc}) {
    EXPECT_EQ(read_file(f), bad) << f;
    EXPECT_FALSE(fs::exists(f.string() + ".corrupt")) << f;
  }
}

TEST_F(VaultCommands, TheSyncTimerFollowsLocalEditsAndForeignStamps) {
  ok("caps_files_add_root", {{"path", folder("lib").string()}});
  EXPECT_FALSE(ok("caps_files_status", Json::object()).contains("lastSyncedMs"));
  // Another device's document, its clock an hour ahead of this one.
  const std::int64_t ahead = static_cast<std::int64_t>(now_ms()) + 3'600'000;
  write_file(library_state_dir(path("lib")) / "peer.json",
             R"({"v":1,"deviceId":"peer","user":"p","hlc":)" + std::to_string(ahead) + "}");
  ok("caps_files_set_asset_meta", {{"id", "a"}, {"rating", 2}});
  // Read after the edit, so a later rise is not the edit's own change.
  const int changes = store_changes();
  // Synced once the edit has settled (5 s), within the timer's next tick.
  wait_for([&] { return ok("caps_files_status", Json::object()).contains("lastSyncedMs"); }, "the sync");
  EXPECT_GT(store_changes(), changes);
  // Syncing lifts the clock to the highest stamp seen. Wall time is still about an hour behind, so
  // the next edit gets ahead + 1 and not the current time.
  EXPECT_EQ(clock(), ahead);
  ok("caps_files_set_asset_meta", {{"id", "a"}, {"rating", 3}});
  EXPECT_EQ(doc().assets.at("a").fields.rating->hlc, ahead + 1) << "the next edit is stamped above it";

  // Spawning again starts no second timer.
  vault::spawn_sync_worker(the_app(), "vault");
  vault::spawn_sync_worker(the_app(), "vault");
  EXPECT_TRUE(vault::sync_state(the_app(), "vault")->timerStarted.load());
}

TEST_F(VaultCommands, AnotherDevicesDocumentArrivingSyncsTheScope) {
  ok("caps_files_add_root", {{"path", folder("lib").string()}});
  const fs::path state = library_state_dir(path("lib"));
  // As a sync service delivers it: a temporary name, then a rename.
  const std::int64_t ahead = static_cast<std::int64_t>(now_ms()) + 7'200'000;
  write_file(state / ".peer.json.part", R"({"v":1,"deviceId":"peer","user":"p","hlc":)" + std::to_string(ahead) + "}");
  fs::rename(state / ".peer.json.part", state / "peer.json");
  // No local edit is made before this wait, so the sync has to be set off by the file's arrival.
  wait_for([&] { return ok("caps_files_status", Json::object()).contains("lastSyncedMs"); }, "the sync");
  EXPECT_EQ(clock(), ahead);
  ok("caps_files_set_asset_meta", {{"id", "a"}, {"favorite", true}});
  EXPECT_EQ(doc().assets.at("a").fields.favorite->hlc, ahead + 1);
}

TEST_F(VaultCommands, SavedFilesAreScannedWithoutBeingAsked) {
  ok("caps_files_add_root", {{"path", folder("lib").string()}});
  Json root = ok("caps_files_add_root", {{"path", folder("art").string()}});
  // Spawning again replaces the watchers: still one scan per change.
  vault::spawn_scan_watcher(the_app(), "vault");
  vault::spawn_scan_watcher(the_app(), "vault");
  // new/deeper does not exist when the watchers start, so they must also hear of changes in
  // folders made later.
  write_file(path("art/new/deeper/tex_n.png"), tiny_png());
  // Nearly settled already, so the look once it has settled comes soon.
  fs::last_write_time(path("art/new/deeper/tex_n.png"), fs::file_time_type::clock::now() - std::chrono::seconds(5));
  wait_for([&] { return find(index(root["id"].get<std::string>()), "new/deeper/tex_n.png") != nullptr; }, "the saved file in the index");
  // The file may be indexed after the first scan already, so the second is waited for before
  // counting; a doubled watcher would show as more than 2.
  wait_scans(2);
  EXPECT_EQ(count_label("Scanning…"), 2) << "one scan for the change, one once the file settled";
}

TEST_F(VaultCommands, AChangeInNestedRootsIsHeardByEachOfThem) {
  ok("caps_files_add_root", {{"path", folder("lib").string()}});
  Json outer = ok("caps_files_add_root", {{"path", folder("outer").string()}});
  // inner is a root of its own inside outer, so one file belongs in two indexes: as tex_n.png and
  // as inner/tex_n.png.
  Json inner = ok("caps_files_add_root", {{"path", folder("outer/inner").string()}});
  vault::spawn_scan_watcher(the_app(), "vault");
  write_file(path("outer/inner/tex_n.png"), tiny_png());
  // Dated 30 seconds back, the file no longer looks freshly written, so neither index has to wait
  // for it to settle.
  fs::last_write_time(path("outer/inner/tex_n.png"), fs::file_time_type::clock::now() - std::chrono::seconds(30));
  wait_for([&] { return find(index(inner["id"].get<std::string>()), "tex_n.png") != nullptr; }, "the inner index");
  // Checking the outer index as well shows that a change heard by the inner root is not kept from
  // the one around it.
  wait_for([&] { return find(index(outer["id"].get<std::string>()), "inner/tex_n.png") != nullptr; }, "the outer index");
}
