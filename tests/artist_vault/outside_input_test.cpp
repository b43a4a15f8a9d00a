// A shared library folder is outside input: other machines, or a hostile
// local process, can put links and odd names in it. Each case runs through
// the headless driver, as the program runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "../support/invoke_driver.h"
#include "tovel/core/base64.h"
#include "tovel/core/state_doc.h"
#include "tovel/core/text.h"
#include "tovel/core/time.h"
#include "tovel/stores/index_entry.h"
#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"
#include "tovel/stores/vault_store.h"
#include "vault_fixture.h"

using namespace tovel;
using testing_support::DriverProcess;
using DJson = nlohmann::ordered_json;

namespace {

class OutsideInput : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-vault-outside-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Json m = {{"schemaVersion", 1},         {"id", "vault"},
              {"version", "1.0.0"},         {"engineApiRange", "0.25.0"},
              {"entry", {{"ui", "ui.js"}}}, {"capabilities", {{"grants", {"files:library"}}}}};
    write_file(data() / "plugins/vault/1.0.0/manifest.json", m.dump());
    write_file(data() / "plugins/vault/1.0.0/ui.js", "export default {};\n");
    fs::create_directories(lib());
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "data"; }
  fs::path lib() const { return dir_ / "lib"; }
  fs::path store() const { return data() / "artistvault/scopes/vault"; }

  std::unique_ptr<DriverProcess> start() {
    return std::make_unique<DriverProcess>(TOVEL_INVOKE_BIN, dir_ / "work", data());
  }
  static DJson ask(DriverProcess& d, const std::string& cmd, const DJson& args) {
    DJson line = {{"cmd", cmd}, {"args", args}};
    line["args"]["pluginId"] = "vault";
    auto r = d.request(line.dump());
    EXPECT_TRUE(r) << cmd << ": no answer";
    return r ? *r : DJson();
  }
  static void add_root(DriverProcess& d, const fs::path& path) {
    auto r = ask(d, "caps_files_add_root", {{"path", path.string()}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }
  static void scan(DriverProcess& d) {
    auto r = ask(d, "caps_files_scan", DJson::object());
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    auto done = d.wait_for(
        [](const DJson& j) {
          return j.is_object() && j.value("event", "") == "engine-event" && j["payload"]["type"] == "taskProgress" &&
                 j["payload"]["task"]["label"] == "Scan complete";
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(done) << "the scan never ended";
  }
  std::vector<IndexEntry> index() const {
    std::vector<IndexEntry> all;
    for (auto& e : fs::directory_iterator(store() / "index")) {
      if (e.path().extension() != ".json") continue;
      auto list = parse_vault_index(read_file(e.path()));
      EXPECT_TRUE(list) << e.path();
      if (list) all.insert(all.end(), list->begin(), list->end());
    }
    return all;
  }
  std::string id_of(const std::string& rel) const {
    for (const auto& e : index()) {
      if (e.relPath == rel) return e.id;
    }
    return {};
  }

  fs::path dir_;
};

// Every file and folder below root, links and all, without following any.
std::vector<fs::path> everything_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

// Links at every temporary name a writer could be guessed to use (the old
// "{name}.tmp-{pid}" beside every file, the pool's numbered names for the
// thumbnails a scan will make) while edits, scans and saves run: no target
// is touched, and no link is replaced by what was meant for it.
TEST_F(OutsideInput, NoWriteFollowsAPlantedLink) {
  write_file(lib() / "a.png", tiny_png());
  write_file(lib() / "m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  age(lib() / "a.png");
  age(lib() / "m.obj");
  {
    auto d = start();
    add_root(*d, lib());
    scan(*d);
    auto r = ask(*d, "caps_files_set_asset_meta", {{"id", id_of("a.png")}, {"rating", 3}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    ASSERT_EQ(d->finish(), 0) << d->err;
  }
  const fs::path victim = dir_ / "victim";
  write_file(victim / "target", "precious");
  ::chmod((victim / "target").c_str(), 0644);

  // A new file for the next scan, whose thumbnail name is known in advance.
  write_file(lib() / "c.png", tiny_png() + "x");
  age(lib() / "c.png");
  const std::string hash = b3sum(lib() / "c.png");

  auto d = start();
  const std::string pid = std::to_string(d->pid());
  std::vector<fs::path> planted;
  auto plant = [&](const fs::path& at) {
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    fs::create_symlink(victim / "target", at, ec);
    if (!ec) planted.push_back(at);
  };
  for (const fs::path& root : {data(), lib()}) {
    for (const auto& p : everything_below(root)) {
      if (fs::is_regular_file(fs::symlink_status(p))) plant(p.string() + ".tmp-" + pid);
    }
  }
  for (const char* name : {"device.json", "roots.json"}) plant(store() / (std::string(name) + ".tmp-" + pid));
  const fs::path shard = library_thumbs_dir(lib()) / hash.substr(0, 2);
  for (const char* ext : {"png", "jpg"}) {
    for (int n = 1; n <= 8; ++n) plant(shard / ("." + hash + "." + ext + ".tmp-" + pid + "-" + std::to_string(n)));
  }
  ASSERT_GT(planted.size(), 10u);

  scan(*d);
  EXPECT_FALSE(id_of("c.png").empty());
  auto r = ask(*d, "caps_files_set_asset_meta", {{"id", id_of("c.png")}, {"rating", 5}, {"favorite", true}});
  EXPECT_TRUE(r.contains("ok")) << r.dump();
  r = ask(*d, "caps_files_set_tags", {{"ids", {id_of("a.png")}}, {"add", {"wood"}}});
  EXPECT_TRUE(r.contains("ok") || r.contains("err")) << r.dump();
  ASSERT_EQ(d->finish(), 0) << d->err;

  EXPECT_EQ(read_file(victim / "target"), "precious");
  struct stat st {};
  ASSERT_EQ(::stat((victim / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
  for (const auto& p : planted) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p))) << p;
  // What the program itself left: no temporary file of its own.
  for (const fs::path& root : {data(), lib()}) {
    for (const auto& p : everything_below(root)) {
      if (fs::is_symlink(fs::symlink_status(p))) continue;
      EXPECT_EQ(p.filename().string().find(".tmp-"), std::string::npos) << p;
    }
  }
}

// A temporary file that an ended writer left behind is swept when its folder
// is next written; a live writer's stays.
TEST_F(OutsideInput, LeftoverTemporaryFilesAreSwept) {
  write_file(lib() / "a.png", tiny_png());
  age(lib() / "a.png");
  {
    auto d = start();
    add_root(*d, lib());
    ASSERT_EQ(d->finish(), 0) << d->err;
  }
  // A process that has ended, and one that runs (this test).
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const fs::path dead = store() / ("roots.json.tmp-" + std::to_string(gone) + "-0123456789abcdef");
  const fs::path live = store() / ("roots.json.tmp-" + std::to_string(getpid()) + "-0123456789abcdef");
  write_file(dead, "half");
  write_file(live, "half");
  auto d = start();
  scan(*d);
  ASSERT_EQ(d->finish(), 0) << d->err;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
}

// Thumbnail folders swapped for links to another folder: the scan writes
// nothing there, and the thumbnails fail with a clear error.
TEST_F(OutsideInput, ThumbnailFoldersThatAreLinksAreRefused) {
  write_file(lib() / "a.png", tiny_png());
  age(lib() / "a.png");
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  auto d = start();
  add_root(*d, lib());
  const fs::path thumbs = library_thumbs_dir(lib());
  fs::create_directories(thumbs);
  for (int i = 0; i < 256; ++i) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", i);
    fs::remove_all(thumbs / name);
    fs::create_directory_symlink(elsewhere, thumbs / name);
  }
  scan(*d);
  ASSERT_EQ(d->finish(), 0) << d->err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  auto list = index();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].thumbState, ThumbState::failed);
  ASSERT_TRUE(list[0].error);
  EXPECT_NE(list[0].error->find("is not a real folder of this user"), std::string::npos) << *list[0].error;
}

// The shared library folder or its "state" swapped for a link: adding the
// library, editing and scanning refuse, and nothing lands where the link
// points.
TEST_F(OutsideInput, LibraryFoldersThatAreLinksAreRefused) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, lib() / ".artistvault");
  {
    auto d = start();
    auto r = ask(*d, "caps_files_add_root", {{"path", lib().string()}});
    ASSERT_TRUE(r.contains("err")) << r.dump();
    EXPECT_NE(r.dump().find("is not a real folder of this user"), std::string::npos) << r.dump();
    ASSERT_EQ(d->finish(), 0) << d->err;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::remove(lib() / ".artistvault");
  write_file(lib() / "a.png", tiny_png());
  age(lib() / "a.png");
  auto d = start();
  add_root(*d, lib());
  scan(*d);
  const std::string id = id_of("a.png");
  ASSERT_FALSE(id.empty());
  const fs::path state = library_state_dir(lib());
  fs::rename(state, dir_ / "old-state");
  fs::create_directory_symlink(elsewhere, state);
  auto r = ask(*d, "caps_files_set_asset_meta", {{"id", id}, {"rating", 3}});
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_NE(r.dump().find("is not a real folder of this user"), std::string::npos) << r.dump();
  ASSERT_EQ(d->finish(), 0) << d->err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A file (or a folder above it) replaced by a link after it was indexed is
// no longer the asset: no road reads through the link.
TEST_F(OutsideInput, AnAssetSwappedForALinkIsNotOnDisk) {
  write_file(lib() / "a.png", tiny_png());
  write_file(lib() / "sub/b.png", tiny_png() + "b");
  write_file(lib() / "c.png", tiny_png() + "c");
  for (const char* f : {"a.png", "sub/b.png", "c.png"}) age(lib() / f);
  const fs::path outside = dir_ / "outside";
  write_file(outside / "secret.png", tiny_png() + "secret");
  write_file(outside / "sub/b.png", tiny_png() + "secret");
  {
    auto d = start();
    add_root(*d, lib());
    scan(*d);
    ASSERT_EQ(d->finish(), 0) << d->err;
  }
  const std::string a = id_of("a.png"), b = id_of("sub/b.png"), c = id_of("c.png");
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  fs::remove(lib() / "a.png");
  fs::create_symlink(outside / "secret.png", lib() / "a.png");
  fs::remove_all(lib() / "sub");
  fs::create_directory_symlink(outside / "sub", lib() / "sub");
  // A link that stays beneath the root: only the media commands take it.
  fs::remove(lib() / "c.png");
  write_file(lib() / "inner/c.png", tiny_png() + "c");
  fs::create_symlink(lib() / "inner/c.png", lib() / "c.png");

  auto d = start();
  for (const auto& [id, linked_out] : {std::pair{a, true}, {b, true}, {c, false}}) {
    for (const char* cmd : {"caps_files_read_file", "caps_files_file_path"}) {
      auto r = ask(*d, cmd, {{"id", id}});
      ASSERT_TRUE(r.contains("err")) << cmd << " " << r.dump();
      EXPECT_EQ(r["err"]["message"], "asset " + id + " is not on disk") << cmd << " " << r.dump();
    }
    auto probe = ask(*d, "caps_files_probe_media", {{"assetId", id}});
    if (linked_out) {
      ASSERT_TRUE(probe.contains("err")) << probe.dump();
      EXPECT_EQ(probe["err"]["message"], "asset " + id + " is not on disk") << probe.dump();
    } else {
      EXPECT_FALSE(probe.contains("err") && probe["err"].value("message", "").ends_with("is not on disk"))
          << probe.dump();
    }
  }
  ASSERT_EQ(d->finish(), 0) << d->err;
}

// Names spelled otherwise than they are stored: decomposed (as a Mac writes
// them) or not UTF-8 at all. The index holds the composed, lossy text, and
// every road from an id still reaches the file.
TEST_F(OutsideInput, NamesInAnotherFormAreFoundByEveryLookup) {
  struct Case {
    std::string on_disk;  // bytes
    std::string stored;   // relPath
  };
  const std::vector<Case> cases = {
      {"Cafe\xCC\x81/Re\xCC\x81sume\xCC\x81.png", "Caf\xC3\xA9/R\xC3\xA9sum\xC3\xA9.png"},
      {"bad\xff.png", "bad\xEF\xBF\xBD.png"},
      {"bad\xfe/inner.png", "bad\xEF\xBF\xBD/inner.png"},
      {"plain.png", "plain.png"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) write_file(lib() / cases[i].on_disk, tiny_png() + std::to_string(i));
  for (const auto& p : everything_below(lib())) {
    if (fs::is_regular_file(p)) age(p);
  }
  auto d = start();
  add_root(*d, lib());
  scan(*d);
  EXPECT_EQ(index().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.stored);
    const std::string id = id_of(c.stored);
    ASSERT_FALSE(id.empty()) << "not indexed under its stored form";
    const std::string bytes = tiny_png() + std::to_string(i);
    auto read = ask(*d, "caps_files_read_file", {{"id", id}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    auto decoded = base64_decode(read["ok"].get<std::string>());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
    auto probe = ask(*d, "caps_files_probe_media", {{"assetId", id}});
    EXPECT_TRUE(probe.contains("ok")) << probe.dump();
    auto where = ask(*d, "caps_files_file_path", {{"id", id}});
    ASSERT_TRUE(where.contains("ok")) << where.dump();
    auto detail = ask(*d, "caps_files_get_asset", {{"id", id}});
    ASSERT_TRUE(detail.contains("ok")) << detail.dump();
    // A path answered as text names the file wherever text can spell it.
    if (is_valid_utf8(c.on_disk)) {
      EXPECT_EQ(where["ok"]["path"], (lib() / c.on_disk).string());
      EXPECT_EQ(detail["ok"]["filePath"], (lib() / c.on_disk).string());
    }
  }
  ASSERT_EQ(d->finish(), 0) << d->err;
}

// Two names in one folder stored the same way: the index can hold one of
// them, the one every lookup finds (the exact spelling); the other is left
// out and reported.
TEST_F(OutsideInput, NamesStoredTheSameWayKeepTheExactOne) {
  write_file(lib() / "\xC3\xA9.png", tiny_png() + "composed");
  write_file(lib() / "e\xCC\x81.png", tiny_png() + "decomposed");
  write_file(lib() / "e\xCC\x81/inner.png", tiny_png() + "below");
  write_file(lib() / "\xC3\xA9/inner.png", tiny_png() + "composed below");
  for (const auto& p : everything_below(lib())) {
    if (fs::is_regular_file(p)) age(p);
  }
  auto d = start();
  add_root(*d, lib());
  scan(*d);
  ASSERT_EQ(d->finish(), 0) << d->err;
  std::map<std::string, IndexEntry> by;
  for (auto& e : index()) by[e.relPath] = e;
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by["\xC3\xA9.png"].id, "blake3:" + b3sum(lib() / "\xC3\xA9.png"));
  EXPECT_EQ(by["\xC3\xA9/inner.png"].id, "blake3:" + b3sum(lib() / "\xC3\xA9/inner.png"));
  EXPECT_NE(d->err.find("scan skipped lib/e\xCC\x81.png: another name in its folder is stored the same way"),
            std::string::npos)
      << d->err;
  EXPECT_NE(d->err.find("scan skipped lib/e\xCC\x81: another name in its folder is stored the same way"),
            std::string::npos)
      << d->err;
}

namespace {

bool scan_complete(const DJson& j) {
  return j.is_object() && j.value("event", "") == "engine-event" && j["payload"]["type"] == "taskProgress" &&
         j["payload"]["task"]["label"] == "Scan complete";
}

}  // namespace

// A file that arrives in a content root while the program watches is
// scanned with that root alone, and its thumbnail lands where its record
// points: in the library's pool. A full scan makes a thumbnail that has gone
// again.
TEST_F(OutsideInput, ThumbnailsLandWhereTheirPathPoints) {
  const fs::path content = dir_ / "content";
  fs::create_directories(content);
  auto d = start();
  add_root(*d, lib());
  add_root(*d, content);
  // Written under a hidden name and aged, then moved into view: the watcher
  // meets a file that has settled.
  write_file(content / ".new.png", tiny_png());
  age(content / ".new.png");
  fs::rename(content / ".new.png", content / "new.png");
  auto find_new = [&]() -> std::optional<DJson> {
    auto listed = ask(*d, "caps_files_list_assets", {{"query", DJson::object()}});
    for (const auto& item : listed["ok"]["items"]) {
      if (item["relPath"] == "new.png") return item;
    }
    return std::nullopt;
  };
  auto completed = [&] { return std::count_if(d->seen.begin(), d->seen.end(), scan_complete); };
  std::optional<DJson> asset;
  for (;;) {
    const auto before = completed();
    if ((asset = find_new())) break;
    // A scan that ended while the listing was asked for is looked at again.
    if (completed() == before) {
      ASSERT_TRUE(d->wait_for(scan_complete, std::chrono::minutes(2))) << "no scan came";
    }
  }
  ASSERT_TRUE(asset->contains("thumbPath")) << asset->dump();
  const fs::path thumb = (*asset)["thumbPath"].get<std::string>();
  EXPECT_EQ(thumb.parent_path().parent_path(), library_thumbs_dir(lib()));
  EXPECT_TRUE(fs::exists(thumb)) << thumb;
  EXPECT_EQ((*asset)["thumbState"], "ready");

  fs::remove(thumb);
  scan(*d);
  EXPECT_TRUE(fs::exists(thumb)) << "a full scan leaves the missing thumbnail missing";
  ASSERT_EQ(d->finish(), 0) << d->err;
}

// A library folder another user of the machine (or of the share) made is
// used by this one: adding it, edits, the merge, the scan and thumbnails.
// Where this user may not write, edits and opening it are refused with a
// clear text, and what is there is still read.
TEST_F(OutsideInput, ALibraryMadeByAnotherUserIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  constexpr uid_t kColleague = 4321;
  write_file(lib() / "a.png", tiny_png());
  age(lib() / "a.png");
  {
    auto d = start();  // the colleague's machine makes the library
    add_root(*d, lib());
    scan(*d);
    ASSERT_EQ(d->finish(), 0) << d->err;
  }
  ASSERT_TRUE(fs::exists(library_thumbs_dir(lib())));
  for (const auto& p : everything_below(lib() / ".artistvault")) {
    ASSERT_EQ(::lchown(p.c_str(), kColleague, kColleague), 0) << p;
  }
  ASSERT_EQ(::lchown((lib() / ".artistvault").c_str(), kColleague, kColleague), 0);
  for (const auto& thumb : everything_below(library_thumbs_dir(lib()))) {
    if (fs::is_regular_file(thumb)) fs::remove(thumb);
  }

  // This user's machine: its own data folder, the same library folder.
  const fs::path mine = dir_ / "mine";
  fs::create_directories(mine);
  fs::copy(data() / "plugins", mine / "plugins", fs::copy_options::recursive);
  auto open_mine = [&](std::vector<std::string> args = {}, const std::string& binary = TOVEL_INVOKE_BIN) {
    return std::make_unique<DriverProcess>(binary, dir_ / "work", mine, std::move(args));
  };
  std::string id;
  fs::path thumb;
  {
    auto d = open_mine();
    add_root(*d, lib());
    scan(*d);
    auto listed = ask(*d, "caps_files_list_assets", {{"query", DJson::object()}});
    ASSERT_EQ(listed["ok"]["items"].size(), 1u) << listed.dump();
    const DJson a = listed["ok"]["items"][0];
    id = a["id"];
    ASSERT_TRUE(a.contains("thumbPath")) << a.dump();
    thumb = a["thumbPath"].get<std::string>();
    EXPECT_TRUE(fs::exists(thumb));
    auto rated = ask(*d, "caps_files_set_asset_meta", {{"id", id}, {"rating", 4}});
    EXPECT_TRUE(rated.contains("ok")) << rated.dump();
    auto merged = ask(*d, "caps_files_get_merged_state", {{"id", id}});
    EXPECT_EQ(merged["ok"]["rating"], 4) << merged.dump();
    ASSERT_EQ(d->finish(), 0) << d->err;
  }

  // The library mounted read-only, in a mount namespace of the driver's own.
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private mount namespace here to make the library read-only for root";
  }
  fs::remove(thumb);  // for the scan to make again, where it may not write
  auto d = open_mine({"-m", "--propagation", "private", "/bin/sh", "-c",
                      "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\"", lib().string(), TOVEL_INVOKE_BIN},
                     "/usr/bin/unshare");
  const std::string refused =
      "library folder " + (lib() / ".artistvault").string() + " cannot be written by this user (Read-only file system)";
  auto rated = ask(*d, "caps_files_set_asset_meta", {{"id", id}, {"rating", 1}});
  ASSERT_TRUE(rated.contains("err")) << rated.dump();
  EXPECT_EQ(rated["err"]["message"], refused);
  auto reopened = ask(*d, "caps_files_set_library_root", {{"path", lib().string()}});
  ASSERT_TRUE(reopened.contains("err")) << reopened.dump();
  EXPECT_EQ(reopened["err"]["message"], refused);
  auto merged = ask(*d, "caps_files_get_merged_state", {{"id", id}});
  EXPECT_EQ(merged["ok"]["rating"], 4) << merged.dump();
  scan(*d);
  auto listed = ask(*d, "caps_files_list_assets", {{"query", DJson::object()}});
  ASSERT_EQ(listed["ok"]["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"]["items"][0]["thumbState"], "failed");
  EXPECT_NE(listed["ok"]["items"][0].value("error", "").find("thumbnail folder " + thumb.parent_path().parent_path().string() +
                                                              " cannot be written by this user"),
            std::string::npos)
      << listed.dump();
  ASSERT_EQ(d->finish(), 0) << d->err;
}
